// The plug-in's log as nimbctl reads it: where it goes, the lines this
// process added since the plug-in was loaded, and what they say about the
// last failure and about retries in progress.
#ifndef NIMBCTL_PLUGINLOG_H
#define NIMBCTL_PLUGINLOG_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbctl {

// "<tmp>/nimbulon-<uid>.log": one log per user, so that one user's file
// never stands in another's way.
std::string defaultLogPath(const std::string& temporaryDirectory, unsigned long uid);

// One line of the log: "<time> <pid> <tid> <SEVERITY> <component><message>".
struct LogLine {
  unsigned long long pid = 0;
  std::string severity;
  std::string message;  // component included ("nimbulon: ...")
};
std::optional<LogLine> parseLogLine(const std::string& line);

// The cause of the last failure that the lines of process `pid` in `text`
// name: libcurl's own words where it gave them, else the last error line.
// Empty when they name none.
std::string lastFailureCause(const std::string& text, unsigned long long pid);

// When the lines of `pid` say that a request is being retried and the entry
// point that sends it has not returned yet, the cause of the retry; nullopt
// otherwise.
std::optional<std::string> retryCause(const std::string& text, unsigned long long pid);

// What the last login of `pid` in `text` said of its token: the expiry text
// of the identity service ("2027-01-03T10:00:00.000000Z"), "" for a login
// whose token has no expiry it knows (version 1.0), nullopt when the lines
// hold no login.
std::optional<std::string> tokenExpiry(const std::string& text, unsigned long long pid);

// The images that the deletion of `image`, logged in `text`, found using its
// data (its reference objects other than its deletion marker).
std::vector<std::string> imagesUsingDeleted(const std::string& text, const std::string& image);

// The log file from the moment nimbctl loaded the plug-in.
class PluginLog {
 public:
  // An empty path or "-" (standard error): nothing can be read back.
  explicit PluginLog(std::string path);
  const std::string& path() const { return path_; }
  bool readable() const { return readable_; }
  // What was appended since the start (at most its last `maxBytes`); when
  // the log was rotated since (LOG_MAX_SIZE), the rest of the file begun
  // with, now <path>.1, comes first.
  std::string newText(uint64_t maxBytes = 1 << 20) const;

 private:
  std::string path_;
  bool readable_ = false;
  uint64_t start_ = 0;
  std::optional<std::pair<uint64_t, uint64_t>> identity_;  // of the file begun with
};

// Watches the log while a transfer runs and reports retry causes as they
// come and go (nullopt: no retry any more). Polls in a thread of its own.
class RetryWatch {
 public:
  using Report = std::function<void(const std::optional<std::string>& cause)>;
  RetryWatch(const PluginLog* log, unsigned long long pid, Report report);
  ~RetryWatch();
  RetryWatch(const RetryWatch&) = delete;
  RetryWatch& operator=(const RetryWatch&) = delete;

 private:
  void loop();

  const PluginLog* log_;
  unsigned long long pid_;
  Report report_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace nimbctl

#endif
