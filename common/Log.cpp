// The plug-in's log: whole lines under one lock, to a file or standard error.
#include "common/Log.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "common/Platform.h"

namespace Quillon { namespace Plugin { namespace Common {

namespace {

// Process-wide log state. Never destroyed, so that lines logged while the
// process exits (static destructors of the host) still find it.
struct LogState {
  std::mutex mutex;
  std::FILE* file = nullptr;  // nullptr until the first line
  bool ownsFile = false;
  Log::Sink sink;
  Log::Identity identity;  // empty until the plug-in names the log
};

LogState& state() {
  static LogState* s = new LogState();
  return *s;
}

// Caller holds the lock.
void closeDestination(LogState& s) {
  if (s.file != nullptr && s.ownsFile) std::fclose(s.file);
  s.file = nullptr;
  s.ownsFile = false;
}

// Caller holds the lock.
std::FILE* destination(LogState& s) {
  if (s.file != nullptr) return s.file;
  if (s.identity.variable.empty() && s.identity.fileName.empty()) {
    s.file = stderr;
    s.ownsFile = false;
    return s.file;
  }
  const char* configured =
      s.identity.variable.empty() ? nullptr : std::getenv(s.identity.variable.c_str());
  std::string path;
  if (configured != nullptr && *configured != '\0') {
    if (std::string(configured) == "-") {
      s.file = stderr;
      s.ownsFile = false;
      return s.file;
    }
    path = configured;
  } else if (!s.identity.fileName.empty()) {
    const std::string& directory = s.identity.directory.empty() ? Platform::temporaryDirectory()
                                                                 : s.identity.directory;
    path = Platform::joinPath(directory, s.identity.fileName);
  } else {
    s.file = stderr;
    s.ownsFile = false;
    return s.file;
  }
  // A symbolic link, a FIFO or device, or a file of another user at the log
  // path is never written: another user could have put it there to make the
  // plug-in write (or block) where it should not.
  std::string reason;
  s.file = Platform::openForAppend(path, &reason);
  if (s.file != nullptr) {
    s.ownsFile = true;
  } else {
    // Losing the log silently would hide every later failure: the lines go
    // to standard error, after one line that says why.
    int error = errno;
    s.file = stderr;
    s.ownsFile = false;
    std::fprintf(stderr, "%slog file %s not used: %s (%s); logging to standard error\n",
                 s.identity.component.c_str(), path.c_str(), reason.empty() ? "it cannot be opened" : reason.c_str(),
                 Platform::errorText(error).c_str());
  }
  return s.file;
}

std::string formatMessage(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  char small[1024];
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (needed < 0) return std::string("(unformattable log message: ") + format + ")";
  if (static_cast<size_t>(needed) < sizeof(small)) return std::string(small, needed);
  std::vector<char> large(static_cast<size_t>(needed) + 1);
  va_copy(copy, args);
  std::vsnprintf(large.data(), large.size(), format, copy);
  va_end(copy);
  return std::string(large.data(), static_cast<size_t>(needed));
}

// One call gives one line: a trailing line end is dropped and inner ones are
// written as \n and \r, so that logged outside text cannot forge lines.
std::string asOneLine(const std::string& text) {
  std::string::size_type end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  std::string out;
  out.reserve(end);
  for (std::string::size_type i = 0; i < end; ++i) {
    char c = text[i];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string timestamp() {
  using namespace std::chrono;
  system_clock::time_point now = system_clock::now();
  auto sinceEpoch = duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000);
  int millis = static_cast<int>(sinceEpoch % 1000);
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::tm fields{};
  if (!Platform::utcTime(seconds, fields)) return "0000-00-00T00:00:00.000Z";
  char text[96];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                millis);
  return text;
}

}  // namespace

Log::Log(const char* name) : name_(name != nullptr ? name : ""), session_(nullptr) {}

Log::Log(const char* name, const sts_session_def_v7_t* session)
    : name_(name != nullptr ? name : ""), session_(session) {}

const char* Log::severityName(int severity) {
  switch (severity) {
    case SEV_WARNING: return "WARNING";
    case SEV_PROGRESS: return "PROGRESS";
    case SEV_ERROR: return "ERROR";
    default: break;
  }
  thread_local char other[24];
  std::snprintf(other, sizeof(other), "SEV%d", severity);
  return other;
}

void Log::logmsg(const sts_session_def_v7_t* /*session: the host's, never read*/, int severity,
                 const char* format, ...) const {
  // A log call must never throw into the caller, which may be a C callback.
  try {
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);

    std::string text = name_ + message;
    char prefix[96];
    std::snprintf(prefix, sizeof(prefix), " %llu %llu %s ",
                  static_cast<unsigned long long>(Platform::processId()),
                  static_cast<unsigned long long>(Platform::threadId()), severityName(severity));
    std::string line = timestamp() + prefix + asOneLine(text) + "\n";

    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::FILE* out = destination(s);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    if (s.sink) s.sink(severity, text);
  } catch (...) {
  }
}

void Log::setSink(Sink sink) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sink = std::move(sink);
}

void Log::setIdentity(const Identity& identity) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.identity.component == identity.component && s.identity.fileName == identity.fileName &&
      s.identity.variable == identity.variable && s.identity.directory == identity.directory)
    return;
  s.identity = identity;
  closeDestination(s);
}

std::string Log::component() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.identity.component;
}

void Log::reopen() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  closeDestination(s);
}

}}}  // namespace Quillon::Plugin::Common
