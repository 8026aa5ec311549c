#include "PluginLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "System.h"

namespace nimbctl {
namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The message without the component and the "Error: " of error lines.
std::string bare(std::string message) {
  // The component stands before "Error: " in a line, so it has to be removed first.
  if (startsWith(message, "nimbulon: ")) message = message.substr(10);
  if (startsWith(message, "Error: ")) message = message.substr(7);
  return message;
}

std::vector<LogLine> linesOf(const std::string& text, unsigned long long pid) {
  std::vector<LogLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = parseLogLine(line);
    // Lines of other processes sharing the log are dropped, as are lines that do not parse.
    if (parsed && parsed->pid == pid) lines.push_back(std::move(*parsed));
  }
  return lines;
}

// The words that name a failure best: what a refusal of the store means,
// then libcurl's two lines of a failed transfer, then the plug-in's summary.
struct CauseTracker {
  std::string storeRefusal;
  std::string curlDetail;
  std::string curlError;
  std::string errorLine;

  void clear() {
    storeRefusal.clear();
    curlDetail.clear();
    curlError.clear();
    errorLine.clear();
  }
  void see(const LogLine& line) {
    static const std::string kRefused = "The store refused the request";
    std::string message = bare(line.message);
    if (startsWith(message, kRefused)) {
      // "... (HTTP code 400): <meaning>." -> "<meaning>"
      const size_t colon = message.find("): ");
      storeRefusal = colon == std::string::npos ? message : message.substr(colon + 3);
      if (!storeRefusal.empty() && storeRefusal.back() == '.') storeRefusal.pop_back();
    } else if (startsWith(message, "libcurl detail: ")) {
      curlDetail = message.substr(16);
    } else if (startsWith(message, "Error returned from libcurl: ")) {
      curlError = message.substr(29);
      // A detail line belongs to the libcurl error before it, so a new error discards the old
      // detail.
      curlDetail.clear();
    } else if (errorLine.empty() || (curlDetail.empty() && curlError.empty())) {
      // The latest such line wins until libcurl's words are held; after that, a line already kept
      // stays.
      errorLine = message;
    }
  }
  std::string best() const {
    if (!storeRefusal.empty()) return storeRefusal;
    if (!curlDetail.empty()) return curlDetail;
    if (!curlError.empty()) return curlError;
    return errorLine;
  }
};

}  // namespace

// Slashes at the end of the directory are dropped: /var/tmp/ and uid 1000 give
// /var/tmp/nimbulon-1000.log.
std::string defaultLogPath(const std::string& temporaryDirectory, unsigned long uid) {
  std::string dir = temporaryDirectory.empty() ? "/tmp" : temporaryDirectory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/nimbulon-" + std::to_string(uid) + ".log";
}

std::optional<LogLine> parseLogLine(const std::string& line) {
  // time, pid, tid, severity, then the message.
  size_t fields[4];
  size_t at = 0;
  // Finds the first four spaces; the message may contain more. In "T 42 7 ERROR text" they are at
  // 1, 4, 6 and 12, so the pid is the 2 characters from 2 and the severity the 5 from 7.
  for (int i = 0; i < 4; ++i) {
    at = line.find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    fields[i] = at++;
  }
  std::string pid = line.substr(fields[0] + 1, fields[1] - fields[0] - 1);
  // Nineteen digits fit in 64 bits, so stoull below cannot throw.
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 19)
    return std::nullopt;
  LogLine out;
  out.pid = std::stoull(pid);
  out.severity = line.substr(fields[2] + 1, fields[3] - fields[2] - 1);
  out.message = line.substr(fields[3] + 1);
  return out;
}

std::optional<std::string> tokenExpiry(const std::string& text, unsigned long long pid) {
  // The login's line after the token came: "Auth Token recevied: *HIDDEN*",
  // with " (expires <time>)" where the scheme gives one.
  static const std::string kLead = "Auth Token recevied: *HIDDEN*";
  static const std::string kExpires = " (expires ";
  std::optional<std::string> expiry;
  for (const auto& line : linesOf(text, pid)) {
    const std::string message = bare(line.message);
    if (!startsWith(message, kLead)) continue;
    const std::string rest = message.substr(kLead.size());
    if (startsWith(rest, kExpires) && rest.back() == ')')
      expiry = rest.substr(kExpires.size(), rest.size() - kExpires.size() - 1);
    else
      expiry = std::string();
  }
  return expiry;
}

std::string lastFailureCause(const std::string& text, unsigned long long pid) {
  // The failed entry point is the last one called other than a close (nimbctl
  // closes what a failure leaves open): its libcurl words of the last failed
  // try, else its last error line. An error of an earlier call, which
  // nimbctl took as a success, is never the cause.
  // A close that fails itself names its own cause.
  CauseTracker current;
  bool closing = false;
  for (const auto& line : linesOf(text, pid)) {
    const std::string message = bare(line.message);
    std::string entered;
    for (const char* lead : {"entry ", "enter ", "entering "})
      if (startsWith(message, std::string(lead) + "stspi_")) entered = message.substr(strlen(lead));
    if (!entered.empty()) {
      closing = startsWith(entered, "stspi_close_");
      if (!closing) current.clear();
      continue;
    }
    if (line.severity != "ERROR") continue;
    if (closing) {
      current.clear();
      closing = false;
    }
    current.see(line);
  }
  return current.best();
}

// Replays the lines in order, so what is left at the end is the present state: the last retry if
// it is still pending, otherwise nullopt.
std::optional<std::string> retryCause(const std::string& text, unsigned long long pid) {
  CauseTracker cause;
  std::optional<std::string> retrying;
  for (const auto& line : linesOf(text, pid)) {
    std::string message = bare(line.message);
    if (line.severity == "ERROR") {
      cause.see(line);
      continue;
    }
    size_t at = message.find(", retrying (max:");
    if (at != std::string::npos) {
      std::string what = message.substr(0, at);
      // "Curl socket error" says less than libcurl's own words before it.
      std::string detail = cause.best();
      // With "Connection refused" as the detail, "Curl socket error, retrying (max: 5) after 3
      // seconds" becomes "Connection refused (next try in 3 s)". A line without the seconds gives
      // the cause alone.
      if (startsWith(what, "Curl ") && !detail.empty()) what = detail;
      size_t after = message.find(" after ", at);
      size_t seconds = after == std::string::npos ? std::string::npos
                                                  : message.find(" seconds", after);
      if (seconds != std::string::npos)
        what += " (next try in " + message.substr(after + 7, seconds - after - 7) + " s)";
      retrying = what;
      // The next try collects its own errors; old ones must not explain a later retry.
      cause.clear();
      continue;
    }
    // The entry point that retried has returned, or another one began: the
    // retry is over. Other lines (a new try being sent) leave it shown.
    if (startsWith(message, "entry stspi_") || startsWith(message, "leave stspi_")) {
      retrying.reset();
      cause.clear();
    }
  }
  return retrying;
}

std::vector<std::string> imagesUsingDeleted(const std::string& text, const std::string& image) {
  const std::string lead = "Adding reference object from Nimbulon object... (";
  const std::string prefix = image + "/REFERENCES/";
  std::vector<std::string> users;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = parseLogLine(line);
    // The log may hold the same message from other processes, so this one's pid is required.
    if (!parsed || parsed->pid != sys::processId()) continue;
    std::string message = bare(parsed->message);
    if (!startsWith(message, lead) || message.back() != ')') continue;
    std::string name = message.substr(lead.size(), message.size() - lead.size() - 1);
    if (!startsWith(name, prefix)) continue;
    // For image A, the name "A/REFERENCES/B" gives B. The entry "A_DELETED" is the image's own and
    // is not counted as a user.
    std::string user = name.substr(prefix.size());
    if (user.empty() || user == image + "_DELETED") continue;
    bool seen = false;
    for (const auto& u : users) seen = seen || u == user;
    if (!seen) users.push_back(user);
  }
  return users;
}

PluginLog::PluginLog(std::string path) : path_(std::move(path)) {
  if (path_.empty() || path_ == "-") return;
  readable_ = true;
  start_ = sys::fileSize(path_).value_or(0);
  identity_ = sys::fileIdentity(path_);
}

namespace {

// The bytes of `path` from `from` on.
std::string readFrom(const std::string& path, uint64_t from) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string text;
  if (sys::seekTo(f, from)) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  }
  std::fclose(f);
  return text;
}

}  // namespace

std::string PluginLog::newText(uint64_t maxBytes) const {
  if (!readable_) return "";
  const auto identity = sys::fileIdentity(path_);
  std::string earlier;
  uint64_t from = start_;
  const bool known = identity_ && identity_->second != 0 && identity;
  if (known && *identity != *identity_) {
    // Rotated: the file begun with is <path>.1 now (unless rotated further).
    const std::string rotated = path_ + ".1";
    if (sys::fileIdentity(rotated) == identity_) {
      const uint64_t size = sys::fileSize(rotated).value_or(0);
      if (size > start_) earlier = readFrom(rotated, std::max(start_, size > maxBytes ? size - maxBytes : 0));
    }
    from = 0;
  } else {
    uint64_t size = sys::fileSize(path_).value_or(0);
    if (size < from) from = 0;  // the file was replaced
    if (size - from > maxBytes) from = size - maxBytes;
  }
  std::string text = earlier + readFrom(path_, from);
  if (text.size() > maxBytes) text.erase(0, text.size() - maxBytes);
  return text;
}

RetryWatch::RetryWatch(const PluginLog* log, unsigned long long pid, Report report)
    : log_(log), pid_(pid), report_(std::move(report)) {
  // Without a readable log no thread starts, and the destructor then has nothing to join.
  if (log_ != nullptr && log_->readable()) thread_ = std::thread([this] { loop(); });
}

RetryWatch::~RetryWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the loop cannot miss it between testing stop_ and starting to wait.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RetryWatch::loop() {
  std::optional<std::string> shown;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // Waits a quarter of a second between reads, but the destructor's notification ends the wait
    // at once.
    wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; });
    if (stop_) break;
    // Reading and reporting run unlocked, so the destructor can set stop_ meanwhile; its join
    // still waits for them to finish. The report is called on this thread, not the caller's.
    lock.unlock();
    std::optional<std::string> now = retryCause(log_->newText(64 * 1024), pid_);
    // shown starts empty, so nothing is reported before the first retry; the end of a retry is
    // reported as nullopt.
    if (now != shown) {
      shown = now;
      report_(now);
    }
    lock.lock();
  }
}

}  // namespace nimbctl
