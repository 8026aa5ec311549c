// Log: one line per call, "<UTC time> <pid> <tid> <SEVERITY> <component><message>".
// The plug-in names the log at start-up (setIdentity): the destination is the
// file named by the identity's environment variable ("-" for standard error);
// without it, the identity's file name in the system's temporary directory.
// Until the log is named, lines go to standard error. Safe to call from
// several threads at once: every line is written whole. A log file is
// written under a lock shared with other processes writing the same file,
// and is reopened when another process rotated it away.
#ifndef NIMBULON_COMMON_LOG_H
#define NIMBULON_COMMON_LOG_H

#include <cstdint>
#include <functional>
#include <string>

#include "common/Export.h"
#include "host/sts_types.h"

#if defined(__GNUC__)
#  define NIMB_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define NIMB_PRINTF(fmt, args)
#endif

namespace Nimbulon::Common {

enum Severity { SEV_WARNING = 2, SEV_PROGRESS = 3, SEV_ERROR = 4 };

// The least important lines written, in the order of meaning (the numeric
// severities are not in that order): PROGRESS writes every line.
enum class LogLevel { Progress = 0, Warning = 1, Error = 2 };

class PLUGIN_COMMON_API Log {
 public:
  explicit Log(const char* name);
  Log(const char* name, const sts_session_def_v7_t* session);

  // printf-style; severity 2 warning, 3 progress, 4 error.
  void logmsg(const sts_session_def_v7_t* session, int severity, const char* format, ...) const
      NIMB_PRINTF(4, 5);

  const std::string& name() const { return name_; }
  const sts_session_def_v7_t* session() const { return session_; }

  // "WARNING", "PROGRESS", "ERROR" (or "SEV<n>").
  static const char* severityName(int severity);

  // Tests observe log lines through a sink; it receives the severity and the
  // message text (component name included, no time stamp). Pass an empty
  // function to remove it. The sink is called under the log's lock, for the
  // lines that the level lets through.
  using Sink = std::function<void(int severity, const std::string& message)>;
  static void setSink(Sink sink);

  // Who the log speaks for, handed over by the plug-in that uses this
  // library: the component name that begins the lines the library writes of
  // its own (XML parser, libcurl trace, the log's own notices), the log
  // file's name in the temporary directory and the environment variable that
  // names another destination. A changed identity takes effect from the next
  // line on.
  struct Identity {
    std::string component;
    std::string fileName;
    std::string variable;
    // Where fileName lies; "" for the system's temporary directory.
    std::string directory;
  };
  static void setIdentity(const Identity& identity);
  // The component name of the identity ("" before the log is named).
  static std::string component();

  // Re-reads the identity's environment variable (tests change it between
  // cases).
  static void reopen();

  // What the log keeps, process-wide. The defaults write every line to one
  // file without a limit. With maxSize, a line that would take a non-empty
  // file beyond it first rotates the file: name.N-1 becomes name.N (the
  // oldest is dropped), ..., name becomes name.1, and a new name is begun.
  struct Settings {
    LogLevel level = LogLevel::Progress;
    uint64_t maxSize = 0;   // bytes; 0: no limit
    uint32_t maxFiles = 1;  // rotated files kept (name.1 ... name.maxFiles)
  };
  static void configure(const Settings& settings);
  static Settings settings();

  // The smallest limit taken: rotation for every few lines would scatter
  // the log over its files.
  static constexpr uint64_t kMinMaxSize = 64 * 1024;
  static constexpr uint32_t kMaxMaxFiles = 99;
  static bool isValidMaxSize(uint64_t bytes);

  // "PROGRESS", "WARNING", "ERROR"; parsing ignores case.
  static const char* levelName(LogLevel level);
  static bool parseLevel(const std::string& name, LogLevel& out);
  // Whether a line of `severity` is written at the current level; unknown
  // severities always are.
  static bool passes(int severity);

 private:
  std::string name_;
  const sts_session_def_v7_t* session_;
};

}  // namespace Nimbulon::Common

#endif
