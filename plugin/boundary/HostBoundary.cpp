#include "boundary/HostBoundary.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Nimbulon {

void logUnexpected(const EntryContext& context, const char* what, int code) noexcept {
  if (context.log == nullptr) return;
  try {
    context.log->logmsg(context.session, Common::SEV_ERROR, "Error: %s in %s (rv = %u)",
                        what != nullptr ? what : "failure", context.name,
                        static_cast<unsigned>(code));
  } catch (...) {
    // Nothing more can be reported; the code still tells the host.
  }
}

void copyBounded(char* field, size_t width, const std::string& text, FieldTail tail) {
  if (field == nullptr || width == 0) return;
  // Width 0 has returned above, so width - 1 cannot wrap; a field of 8 keeps 7 characters of a
  // 10-character text.
  const size_t n = text.size() < width - 1 ? text.size() : width - 1;
  std::memcpy(field, text.data(), n);
  if (tail == FieldTail::Zeroed)
    std::memset(field + n, 0, width - n);
  else
    field[n] = '\0';
}

std::string boundedText(const char* field, size_t width) {
  if (field == nullptr) return std::string();
  size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  return std::string(field, n);
}

ScopedEntryLog::ScopedEntryLog(const Common::Log* log, const sts_session_def_v7_t* session,
                               const char* name, const char* suffix)
    : ScopedEntryLog(log, session,
                     Lines{std::string("entry ") + name + suffix,
                           std::string("leave ") + name + suffix}) {}

ScopedEntryLog::ScopedEntryLog(const Common::Log* log, const sts_session_def_v7_t* session,
                               Lines lines)
    : log_(log),
      session_(session),
      lines_(std::move(lines)),
      exceptionsAtStart_(std::uncaught_exceptions()) {
  if (log_ != nullptr) log_->logmsg(session_, Common::SEV_PROGRESS, "%s", lines_.entry.c_str());
}

ScopedEntryLog::~ScopedEntryLog() {
  // Compared with the count at construction, so a scope opened during unwinding still logs its
  // leave line.
  if (!active_ || log_ == nullptr || std::uncaught_exceptions() > exceptionsAtStart_) return;
  // Destructors are noexcept by default: an escaping exception would terminate the process.
  try {
    log_->logmsg(session_, Common::SEV_PROGRESS, "%s", lines_.leave.c_str());
  } catch (...) {
    // A leave line that cannot be written changes nothing for the host.
  }
}

std::string formatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass consumes args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  // Zero or a negative result (a formatting error) yields an empty string.
  if (needed > 0) {
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    text.assign(buffer.data(), static_cast<size_t>(needed));
  }
  va_end(again);
  return text;
}

}  // namespace Nimbulon
