// The host boundary shared by every entry point: the exception barrier, the
// bounded copies and the scoped entry/leave lines, observed through the
// log's sink.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "boundary/HostBoundary.h"
#include "common/Log.h"
#include "host/sts_error_texts.h"
#include "host/sts_errors.h"
#include "records/Codes.h"

namespace {

using Nimbulon::copyBounded;
using Nimbulon::EntryContext;
using Nimbulon::FieldTail;
using Nimbulon::guarded;
using Nimbulon::ScopedEntryLog;
using Nimbulon::Common::Log;
using Nimbulon::Common::SEV_ERROR;
using Nimbulon::Common::SEV_PROGRESS;

// One captured log line. Equality covers severity and full text, so comparing vectors of these
// also pins the order and number of lines written.
struct Line {
  int severity;
  std::string text;
  bool operator==(const Line& o) const { return severity == o.severity && text == o.text; }
};

// googletest finds this by argument-dependent lookup and prints captured lines readably when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << "(" << line.severity << ") " << line.text;
}

// Every line the log writes while it lives.
class Lines {
 public:
  // The sink keeps a pointer to this object, so it has to stay where it was built for as long as
  // the sink is set.
  Lines() {
    Log::setSink([this](int severity, const std::string& text) {
      lines_.push_back({severity, text});
    });
  }
  // Without the reset, a line logged after the scope ends would be pushed into a destroyed vector.
  ~Lines() { Log::setSink(nullptr); }
  const std::vector<Line>& all() const { return lines_; }

 private:
  std::vector<Line> lines_;
};

// The function-local static gives every caller the same address for the whole run, so contexts and
// scopes can hold a plain pointer to it. Its "t: " prefix opens each expected line.
const Log& testLog() {
  static const Log log("t: ");
  return log;
}

// --- the barrier ---

struct BarrierCase {
  const char* name;
  // A plain function pointer, so only lambdas without captures fit in the table.
  void (*body)();
  sts_err_t code;
  const char* line;  // null: nothing is logged
};

// std::bad_alloc is itself a std::exception, so it has to be told apart before the general case,
// or the first row would yield 2060022 in place of 2060002. The thrown 42 has no what() text and
// gets the fixed wording.
TEST(Barrier, TurnsEveryExceptionIntoItsCodeAndOneErrorLine) {
  const BarrierCase cases[] = {
      {"memory", [] { throw std::bad_alloc(); }, STS_ENOMEM,
       "t: Error: memory allocation failed in stspi_x (rv = 2060002)"},
      {"standard", [] { throw std::runtime_error("disk on fire"); }, STS_ESOFTWARE,
       "t: Error: disk on fire in stspi_x (rv = 2060022)"},
      {"foreign", [] { throw 42; }, STS_ESOFTWARE,
       "t: Error: unknown exception in stspi_x (rv = 2060022)"},
  };
  for (const BarrierCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, so the comparison sees that case's line alone.
    Lines lines;
    const sts_err_t rv = guarded(EntryContext("stspi_x", &testLog(), nullptr), [&]() -> int {
      c.body();
      return 0;
    });
    EXPECT_EQ(c.code, rv);
    EXPECT_EQ(std::vector<Line>({{SEV_ERROR, c.line}}), lines.all());
  }
}

TEST(Barrier, PassesTheBodysCodeOnUntouched) {
  Lines lines;
  EXPECT_EQ(STS_ENOENT, guarded(EntryContext("stspi_x", &testLog(), nullptr),
                                [] { return Nimbulon::Codes::kNotFound; }));
  // A context built from the name alone is enough when nothing is thrown.
  EXPECT_EQ(0u, guarded(EntryContext("stspi_x"), [] { return 0; }));
  EXPECT_TRUE(lines.all().empty());
}

TEST(Barrier, WithoutALogStillReturnsTheCode) {
  Lines lines;
  // The body only throws, so its return type has to be spelled out; it would otherwise be deduced
  // as void.
  EXPECT_EQ(STS_ESOFTWARE, guarded(EntryContext("stspi_x"), []() -> int {
              throw std::logic_error("no log yet");
            }));
  EXPECT_TRUE(lines.all().empty());
}

// The context is read when the exception arrives: a body that found its log
// (as opening a server does) is reported through it.
TEST(Barrier, ReportsThroughALogTheBodyGaveItsContext) {
  Lines lines;
  // A named context, because the body changes it after guarded has been entered; a copy taken on
  // entry would still hold no log.
  EntryContext context("stspi_open_x");
  const sts_err_t rv = guarded(context, [&]() -> int {
    context.log = &testLog();
    throw std::runtime_error("late");
  });
  EXPECT_EQ(STS_ESOFTWARE, rv);
  EXPECT_EQ(std::vector<Line>({{SEV_ERROR, "t: Error: late in stspi_open_x (rv = 2060022)"}}),
            lines.all());
}

// --- the scoped entry/leave lines ---

TEST(ScopedEntryLog, WritesTheLeaveLineOnceWhenTheScopeReturns) {
  Lines lines;
  auto call = [](bool early) {
    const ScopedEntryLog scope(&testLog(), nullptr, "stspi_y", "()");
    // Logged between the two scope lines, which shows that the leave line comes at the end of the
    // scope and not with the entry line.
    testLog().logmsg(nullptr, SEV_PROGRESS, "working");
    if (early) return 1;
    return 0;
  };
  EXPECT_EQ(1, call(true));
  EXPECT_EQ(0, call(false));
  const std::vector<Line> once = {{SEV_PROGRESS, "t: entry stspi_y()"},
                                  {SEV_PROGRESS, "t: working"},
                                  {SEV_PROGRESS, "t: leave stspi_y()"}};
  // One early and one normal return give the same three lines each, six in order.
  std::vector<Line> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(twice, lines.all());
}

TEST(ScopedEntryLog, AnEarlyReturnThatDismissesLeavesWithoutALine) {
  Lines lines;
  auto call = [](bool refuse) {
    // Not const, unlike the other scopes, because dismissing the leave line changes it. The braces
    // supply complete entry and leave lines instead of a name.
    ScopedEntryLog scope(&testLog(), nullptr,
                         {Nimbulon::formatText("entry stspi_z cmd=(%d)", 13), "leave stspi_z"});
    // withoutLeave hands back the code it is given, so the dismissal takes place inside the return
    // expression, before the scope's destructor runs.
    if (refuse) return scope.withoutLeave(Nimbulon::Codes::kInvalid);
    return 0;
  };
  EXPECT_EQ(Nimbulon::Codes::kInvalid, call(true));
  EXPECT_EQ(std::vector<Line>({{SEV_PROGRESS, "t: entry stspi_z cmd=(13)"}}), lines.all());
}

TEST(ScopedEntryLog, AnExceptionLeavesWithTheBarriersLineOnly) {
  Lines lines;
  const sts_err_t rv = guarded(EntryContext("stspi_w", &testLog(), nullptr), []() -> int {
    // Unwinding destroys this scope before the barrier reports, so a leave line would show up
    // ahead of the error line.
    const ScopedEntryLog scope(&testLog(), nullptr, "stspi_w");
    throw std::runtime_error("cut");
  });
  EXPECT_EQ(STS_ESOFTWARE, rv);
  EXPECT_EQ(std::vector<Line>({{SEV_PROGRESS, "t: entry stspi_w"},
                               {SEV_ERROR, "t: Error: cut in stspi_w (rv = 2060022)"}}),
            lines.all());
}

// A scope that starts while another exception unwinds (a destructor's call)
// still writes its leave line.
TEST(ScopedEntryLog, ACallMadeDuringUnwindingStillLeaves) {
  Lines lines;
  struct CallsOnUnwind {
    // One exception is already in flight when this scope starts and still just that one when it
    // ends. A test for any exception in flight would wrongly suppress the leave line here.
    ~CallsOnUnwind() { const ScopedEntryLog scope(&testLog(), nullptr, "cleanup"); }
  };
  try {
    CallsOnUnwind c;
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(std::vector<Line>(
                {{SEV_PROGRESS, "t: entry cleanup"}, {SEV_PROGRESS, "t: leave cleanup"}}),
            lines.all());
}

TEST(ScopedEntryLog, ALeaveLineSetOnTheWayIsTheOneWritten) {
  Lines lines;
  {
    ScopedEntryLog scope(&testLog(), nullptr, "stspi_read");
    // Replaces the default "leave stspi_read", for results known only once the work is done.
    scope.setLeaveLine(Nimbulon::formatText("leave stspi_read; (%d) downloads", 4));
  }
  EXPECT_EQ(std::vector<Line>({{SEV_PROGRESS, "t: entry stspi_read"},
                               {SEV_PROGRESS, "t: leave stspi_read; (4) downloads"}}),
            lines.all());
}

TEST(ScopedEntryLog, WithoutALogWritesNothing) {
  // The sink is set even here, so a stray line would be caught.
  Lines lines;
  { const ScopedEntryLog scope(nullptr, nullptr, "stspi_q"); }
  EXPECT_TRUE(lines.all().empty());
}

// A "%" in a name or a formatted argument is text, not a format.
TEST(ScopedEntryLog, LinesAreWrittenAsText) {
  Lines lines;
  { const ScopedEntryLog scope(&testLog(), nullptr, "odd%s%n"); }
  EXPECT_EQ(std::vector<Line>(
                {{SEV_PROGRESS, "t: entry odd%s%n"}, {SEV_PROGRESS, "t: leave odd%s%n"}}),
            lines.all());
}

// --- bounded copies ---

struct CopyCase {
  const char* name;
  size_t width;
  std::string text;
  FieldTail tail;
  // The two bytes past the width reveal a write beyond the field.
  std::string expected;  // the first width + 2 bytes of the field after the copy
};

TEST(BoundedCopy, CutsTerminatesAndTreatsTheTailAsAsked) {
  // Same value as the fill below, so untouched bytes compare equal. The expected strings carry
  // explicit lengths because a plain literal would end at its first zero.
  const std::string guard = "\xAB\xAB";
  const CopyCase cases[] = {
      {"fits, tail kept", 6, "abc", FieldTail::Kept, std::string("abc\0\xAB\xAB", 6) + guard},
      {"fits, tail zeroed", 6, "abc", FieldTail::Zeroed, std::string("abc\0\0\0", 6) + guard},
      {"exactly width - 1", 4, "abc", FieldTail::Kept, std::string("abc\0", 4) + guard},
      {"cut", 4, "abcdef", FieldTail::Zeroed, std::string("abc\0", 4) + guard},
      {"empty", 3, "", FieldTail::Kept, std::string("\0\xAB\xAB", 3) + guard},
      {"width 1", 1, "abc", FieldTail::Kept, std::string("\0", 1) + guard},
      {"width 0", 0, "abc", FieldTail::Zeroed, guard},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The widest case needs 6 + 2 = 8 bytes, so the guard bytes stay inside the array.
    char field[16];
    std::memset(field, 0xAB, sizeof(field));
    // With width 4, "abcdef" becomes "abc" and a zero; width 1 leaves room for the zero alone, and
    // width 0 writes nothing at all.
    copyBounded(field, c.width, c.text, c.tail);
    EXPECT_EQ(c.expected, std::string(field, c.width + 2));
  }
  copyBounded(nullptr, 8, "abc");  // nothing to write to
}

TEST(BoundedCopy, ReadsAFieldUpToItsZeroOrItsWidth) {
  // No terminator, so only the width of 4 stops the read.
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ("abcd", Nimbulon::boundedText(unterminated, sizeof(unterminated)));
  EXPECT_EQ("ab", Nimbulon::boundedText("ab\0cd", 5));
  EXPECT_EQ("", Nimbulon::boundedText(nullptr, 8));
}

// --- codes ---

// The one constant without a host macro names the host's "busy" code.
TEST(Codes, BusyIsTheHostsBusyCode) {
  EXPECT_EQ(2060005, Nimbulon::Codes::kBusy);
  // The number alone would not show what the code means; the host's own text ties it to "busy".
  EXPECT_STREQ("object is busy, cannot be closed",
               sts_error_text(static_cast<sts_err_t>(Nimbulon::Codes::kBusy)));
}

}  // namespace
