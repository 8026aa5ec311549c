// The host boundary shared by every entry point: the exception barrier, the
// bounded copies between host records and strings, and the scoped
// "entry"/"leave" log lines of a call. Nothing here keeps state, so any host
// thread may use it.
#ifndef NIMBULON_BOUNDARY_HOSTBOUNDARY_H
#define NIMBULON_BOUNDARY_HOSTBOUNDARY_H

#include <cstddef>
#include <exception>
#include <new>
#include <string>

#include "records/Codes.h"
#include "common/Log.h"
#include "host/sts_types.h"

namespace Nimbulon {

// What the exception barrier needs to report a failure: the entry point's
// name and, once there is one, the log and the host session to log with.
struct EntryContext {
  const char* name;
  const Nimbulon::Common::Log* log = nullptr;
  const sts_session_def_v7_t* session = nullptr;

  explicit EntryContext(const char* entryName) : name(entryName) {}
  EntryContext(const char* entryName, const Nimbulon::Common::Log* entryLog,
               const sts_session_def_v7_t* entrySession)
      : name(entryName), log(entryLog), session(entrySession) {}
};

// Logs "Error: <what> in <entry> (rv = <code>)" when the context has a log;
// never throws.
void logUnexpected(const EntryContext& context, const char* what, int code) noexcept;

// Runs an entry point's body so that no exception reaches the host: memory
// exhaustion gives 2060002, anything else 2060022, each with a log line.
// The context is read when the exception arrives, so a body may give it its
// log once it has one.
template <typename Body>
sts_err_t guarded(const EntryContext& context, Body&& body) noexcept {
  try {
    return static_cast<sts_err_t>(body());
  } catch (const std::bad_alloc&) {
    logUnexpected(context, "memory allocation failed", Codes::kNoMemory);
    return static_cast<sts_err_t>(Codes::kNoMemory);
  } catch (const std::exception& e) {
    logUnexpected(context, e.what(), Codes::kSoftware);
  } catch (...) {
    logUnexpected(context, "unknown exception", Codes::kSoftware);
  }
  return static_cast<sts_err_t>(Codes::kSoftware);
}

// What a bounded copy does with the bytes of the field behind the
// terminating zero: leave them as the host wrote them, or zero them (a
// record the plug-in hands back whole, such as a listed image definition).
enum class FieldTail { Kept, Zeroed };

// Copies text into a host field of `width` bytes: at most width - 1
// characters, always terminated (nothing is written when the field is null
// or its width 0).
void copyBounded(char* field, size_t width, const std::string& text,
                 FieldTail tail = FieldTail::Kept);

// The text of a host field that may lack its terminating zero (empty for a
// null field).
std::string boundedText(const char* field, size_t width);

// The "entry" line of a call, written when the scope starts, and its "leave"
// line, written once when the scope ends by a return. An early return that
// leaves without a line calls dismiss() first; an exception leaves without
// one too (the barrier writes its own line instead). Without a log the scope
// writes nothing. Both lines are progress lines.
class ScopedEntryLog {
 public:
  // "entry <name><suffix>" and "leave <name><suffix>".
  ScopedEntryLog(const Nimbulon::Common::Log* log, const sts_session_def_v7_t* session,
                 const char* name, const char* suffix = "");
  // Lines of their own wording (a call's arguments in its entry line,
  // "enter"/"leaving" spellings).
  struct Lines {
    std::string entry;
    std::string leave;
  };
  ScopedEntryLog(const Nimbulon::Common::Log* log, const sts_session_def_v7_t* session,
                 Lines lines);
  ~ScopedEntryLog();

  ScopedEntryLog(const ScopedEntryLog&) = delete;
  ScopedEntryLog& operator=(const ScopedEntryLog&) = delete;

  // The scope ends without a leave line.
  void dismiss() { active_ = false; }
  // Dismisses and passes the code on: `return scope.withoutLeave(rv);`.
  template <typename Code>
  Code withoutLeave(Code code) {
    dismiss();
    return code;
  }
  // Replaces the leave line's text (for a leave line that reports a result).
  void setLeaveLine(std::string line) { lines_.leave = std::move(line); }

 private:
  const Nimbulon::Common::Log* log_;
  const sts_session_def_v7_t* session_;
  Lines lines_;
  int exceptionsAtStart_;
  bool active_ = true;
};

// printf-style text, for the lines of a ScopedEntryLog.
std::string formatText(const char* format, ...) NIMB_PRINTF(1, 2);

}  // namespace Nimbulon

#endif
