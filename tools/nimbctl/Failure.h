// The two ways a command ends early: a failed step (a plug-in call, a file,
// a comparison) or a command line that cannot be carried out.
#ifndef NIMBCTL_FAILURE_H
#define NIMBCTL_FAILURE_H

#include <cstdint>
#include <stdexcept>
#include <string>

namespace nimbctl {

// The exit statuses a script can tell apart (docs/nimbctl.md lists them).
enum ExitCode {
  EXIT_OK = 0,
  EXIT_FAILED = 1,        // any other failure
  EXIT_USAGE = 2,
  EXIT_MISMATCH = 3,      // a comparison or an image check found a difference
  EXIT_NOT_FOUND = 4,     // no such storage unit or image
  EXIT_REFUSED = 5,       // the store refused the credentials
  EXIT_UNAVAILABLE = 6,   // the store or the network did not answer
  EXIT_LOCAL_IO = 7,      // a local file could not be read or written
  EXIT_INTERRUPTED = 130  // Ctrl-C (128 + SIGINT; SIGTERM ends with 143)
};

// A step that failed. `code` is the host error code the plug-in returned (0
// when the failure is nimbctl's own, e.g. a file that cannot be read);
// `detail` adds what the code alone does not say; `hint` is a suggestion for
// the administrator, printed on its own line.
class Failure : public std::runtime_error {
 public:
  // Without an exit code, the one the host code maps to (exitCodeFor).
  Failure(std::string step, uint32_t code, std::string detail = "", int exitCode = -1);

  const std::string& step() const { return step_; }
  uint32_t code() const { return code_; }
  const std::string& detail() const { return detail_; }
  const std::string& hint() const { return hint_; }
  int exitCode() const { return exitCode_; }

  Failure& withHint(std::string hint) {
    hint_ = std::move(hint);
    return *this;
  }
  Failure& withExitCode(int exitCode) {
    exitCode_ = exitCode;
    return *this;
  }

  // "<step> failed: <code> <text>[: <detail>]"
  static std::string format(const std::string& step, uint32_t code, const std::string& detail);

 private:
  std::string step_;
  uint32_t code_;
  std::string detail_;
  std::string hint_;
  int exitCode_;
};

// A command line that is complete for the parser but cannot be carried out
// (a missing server name, a malformed range, a value with a separator in it).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace nimbctl

#endif
