// The plug-in's log: whole lines under one lock, to a file or standard error.
#include "common/Log.h"

#include <atomic>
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
#include "common/StringUtil.h"

namespace Nimbulon::Common {

namespace {

// Process-wide log state. Never destroyed, so that lines logged while the
// process exits (static destructors of the host) still find it.
struct LogState {
  std::mutex mutex;
  std::FILE* file = nullptr;  // nullptr until the first line
  bool ownsFile = false;
  std::string path;             // of the file owned
  uint64_t openedBy = 0;        // the process that opened it (a forked child reopens)
  bool rotationFailed = false;  // told once per file
  Log::Sink sink;
  Log::Identity identity;  // empty until the plug-in names the log
  // Read without the lock by every call, to drop a line before formatting.
  std::atomic<int> level{static_cast<int>(LogLevel::Progress)};
  uint64_t maxSize = 0;
  uint32_t maxFiles = 1;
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
  s.path.clear();
  s.rotationFailed = false;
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
    s.path = path;
    s.openedBy = Platform::processId();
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

int importance(int severity) {
  switch (severity) {
    case SEV_PROGRESS: return static_cast<int>(LogLevel::Progress);
    case SEV_WARNING: return static_cast<int>(LogLevel::Warning);
    default: return static_cast<int>(LogLevel::Error);
  }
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

std::string composeLine(int severity, const std::string& text) {
  char prefix[96];
  std::snprintf(prefix, sizeof(prefix), " %llu %llu %s ",
                static_cast<unsigned long long>(Platform::processId()),
                static_cast<unsigned long long>(Platform::threadId()), Log::severityName(severity));
  return timestamp() + prefix + asOneLine(text) + "\n";
}

void put(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

// name -> name.1 -> ... -> name.N, the oldest dropped. Caller holds both
// locks. False when the log file itself could not be moved.
bool rotate(LogState& s) {
  for (uint32_t i = s.maxFiles; i > 1; --i) {
    const std::string older = s.path + "." + std::to_string(i - 1);
    if (Platform::pathExists(older)) Platform::replaceFile(older, s.path + "." + std::to_string(i));
  }
  return Platform::replaceFile(s.path, s.path + ".1");
}

// Writes one line whole, under the lock of the file that the log's path
// names at that moment. Caller holds the log's mutex.
void writeLine(LogState& s, const std::string& line) {
  if (s.file != nullptr && s.ownsFile && s.openedBy != Platform::processId()) {
    // A forked child shares the parent's open file and with it the lock:
    // it takes a file of its own.
    closeDestination(s);
  }
  std::FILE* out = destination(s);
  // A few turns at most: each one follows a rotation, ours or another's.
  for (int turn = 0; turn < 8 && s.ownsFile; ++turn) {
    const bool locked = Platform::lockFile(out);
    if (!Platform::isSameFile(out, s.path)) {
      // Rotated (or removed) by another process: the line goes to the file
      // now at the path.
      if (locked) Platform::unlockFile(out);
      closeDestination(s);
      out = destination(s);
      continue;
    }
    if (s.maxSize > 0 && !s.rotationFailed) {
      const uint64_t size = Platform::openFileSize(out);
      if (size > 0 && size + line.size() > s.maxSize) {
        if (rotate(s)) {
          if (locked) Platform::unlockFile(out);
          closeDestination(s);
          out = destination(s);
          continue;
        }
        // Kept writing where it is rather than losing lines.
        s.rotationFailed = true;
        put(out, composeLine(SEV_WARNING, s.identity.component + "Warning: log file " + s.path +
                                              " cannot be rotated (" +
                                              Platform::errorText(errno) +
                                              "); it grows beyond LOG_MAX_SIZE"));
      }
    }
    put(out, line);
    if (locked) Platform::unlockFile(out);
    return;
  }
  put(out, line);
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
    if (!passes(severity)) return;
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);

    std::string text = name_ + message;
    std::string line = composeLine(severity, text);

    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    writeLine(s, line);
    if (s.sink) s.sink(severity, text);
  } catch (...) {
  }
}

bool Log::passes(int severity) {
  return importance(severity) >= state().level.load(std::memory_order_relaxed);
}

void Log::configure(const Settings& settings) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.level.store(static_cast<int>(settings.level), std::memory_order_relaxed);
  s.maxSize = settings.maxSize;
  s.maxFiles = settings.maxFiles < 1 ? 1 : (settings.maxFiles > kMaxMaxFiles ? kMaxMaxFiles
                                                                              : settings.maxFiles);
  s.rotationFailed = false;
}

Log::Settings Log::settings() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  Settings out;
  out.level = static_cast<LogLevel>(s.level.load(std::memory_order_relaxed));
  out.maxSize = s.maxSize;
  out.maxFiles = s.maxFiles;
  return out;
}

bool Log::isValidMaxSize(uint64_t bytes) { return bytes == 0 || bytes >= kMinMaxSize; }

const char* Log::levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Progress: break;
  }
  return "PROGRESS";
}

bool Log::parseLevel(const std::string& name, LogLevel& out) {
  for (LogLevel level : {LogLevel::Progress, LogLevel::Warning, LogLevel::Error}) {
    if (StringUtil::equalIgnoreCase(name, levelName(level))) {
      out = level;
      return true;
    }
  }
  return false;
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

}  // namespace Nimbulon::Common
