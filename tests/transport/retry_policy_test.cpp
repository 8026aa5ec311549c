// The retry and back-off policies on their own: which outcomes are tried
// again, the budgets of each kind, the waits (fixed, doubling, the store's
// Retry-After and its cap) and the bound on the waits of one request.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records/Codes.h"
#include "transport/RetryPolicy.h"

namespace {

using Nimbulon::BackoffPolicy;
using Nimbulon::RetryCourse;
using Nimbulon::RetryDecision;
using Nimbulon::RetryPolicy;
using Nimbulon::TryOutcome;
namespace Codes = Nimbulon::Codes;

// One row of the judge table. The pairs of result and status are chosen to show which of the two
// decides when they disagree, so a row such as a network failure that also carries a 503 is
// deliberate.
struct JudgeCase {
  int result;
  int32_t status;
  bool isPut;
  TryOutcome expected;
};

// The rows fix an order of judgement. The transfer's result comes first: a network failure with
// status 503 on a PUT is still a SocketError, and a protocol failure with the same 503 is Final.
// The status counts only when the result is kOk. There 501 is Final although its neighbours 500
// and 502 are tried again, and 422 depends on whether the request was a PUT.
TEST(RetryPolicyJudge, TransientOutcomesAreToldFromAnswersToJudge) {
  const JudgeCase cases[] = {
      {Codes::kOk, 200, false, TryOutcome::Final},
      {Codes::kOk, 201, true, TryOutcome::Final},
      {Codes::kOk, 404, false, TryOutcome::Final},
      {Codes::kOk, 401, false, TryOutcome::Final},
      {Codes::kOk, 501, false, TryOutcome::Final},
      {Codes::kOk, 422, false, TryOutcome::Final},
      {Codes::kOk, 422, true, TryOutcome::ChecksumMismatch},
      {Codes::kNetwork, 0, false, TryOutcome::SocketError},
      {Codes::kNetwork, 503, true, TryOutcome::SocketError},
      {Codes::kAborted, 0, false, TryOutcome::Timeout},
      {Codes::kOk, 408, false, TryOutcome::TryAgainStatus},
      {Codes::kOk, 429, true, TryOutcome::TryAgainStatus},
      {Codes::kOk, 500, false, TryOutcome::TryAgainStatus},
      {Codes::kOk, 502, false, TryOutcome::TryAgainStatus},
      {Codes::kOk, 503, false, TryOutcome::TryAgainStatus},
      {Codes::kOk, 504, false, TryOutcome::TryAgainStatus},
      // A failure that is not the network's is the caller's to judge.
      {Codes::kProtocol, 503, false, TryOutcome::Final},
  };
  for (const JudgeCase& c : cases) {
    // The rows are checked with EXPECT under a trace, so a wrong row is named and the rows after
    // it still run.
    SCOPED_TRACE("result " + std::to_string(c.result) + " status " + std::to_string(c.status) +
                 (c.isPut ? " PUT" : " GET"));
    EXPECT_EQ(c.expected, RetryPolicy::judge(c.result, c.status, c.isPut));
  }
}

struct WaitCase {
  TryOutcome outcome;
  int64_t retryAfter;
  // Counts only the earlier retries that followed a "try again" status; it is the exponent of the
  // doubling and has no effect on the other outcomes.
  int earlierStatusRetries;
  uint32_t expected;
};

// Without a positive Retry-After a status waits 2 seconds doubled once per earlier status retry: 3
// earlier give 16, 4 give 32, and 5 would give 64 but stop at 32. The row with 1000 earlier
// retries demands that the doubling cannot overflow or wrap to a small wait. A positive
// Retry-After replaces the doubling even when it is shorter (1 second instead of 32), and has its
// own cap of 60.
TEST(BackoffPolicyWaits, FixedDoublingAndTheStoresRetryAfterCapped) {
  const WaitCase cases[] = {
      {TryOutcome::SocketError, 0, 0, 2},
      {TryOutcome::SocketError, 30, 5, 2},  // Retry-After only counts for "try again"
      {TryOutcome::Timeout, 0, 0, 2},
      {TryOutcome::ChecksumMismatch, 0, 3, 2},
      {TryOutcome::StoredOtherBytes, 0, 0, 2},
      {TryOutcome::CorruptBody, 0, 0, 2},
      {TryOutcome::TryAgainStatus, 0, 0, 2},
      {TryOutcome::TryAgainStatus, 0, 1, 4},
      {TryOutcome::TryAgainStatus, 0, 2, 8},
      {TryOutcome::TryAgainStatus, 0, 3, 16},
      {TryOutcome::TryAgainStatus, 0, 4, 32},
      {TryOutcome::TryAgainStatus, 0, 5, 32},
      {TryOutcome::TryAgainStatus, 0, 1000, 32},
      {TryOutcome::TryAgainStatus, 1, 4, 1},
      {TryOutcome::TryAgainStatus, 7, 0, 7},
      {TryOutcome::TryAgainStatus, 60, 0, 60},
      {TryOutcome::TryAgainStatus, 61, 0, 60},
      {TryOutcome::TryAgainStatus, 86400, 0, 60},
      {TryOutcome::TryAgainStatus, -5, 2, 8},  // a date in the past asks for nothing
      {TryOutcome::Final, 10, 0, 0},
  };
  const BackoffPolicy backoff = BackoffPolicy::standard();
  for (const WaitCase& c : cases) {
    SCOPED_TRACE("outcome " + std::to_string(static_cast<int>(c.outcome)) + " retry-after " +
                 std::to_string(c.retryAfter) + " earlier " +
                 std::to_string(c.earlierStatusRetries));
    EXPECT_EQ(c.expected, backoff.waitSeconds(c.outcome, c.retryAfter, c.earlierStatusRetries));
  }
  // The wait between logins is a setting of its own, apart from the 2-second fixed wait of the
  // requests.
  EXPECT_EQ(1u, backoff.loginWaitSeconds());
}

// One request's course: outcome after outcome, the decision of each.
struct Step {
  TryOutcome outcome;
  int64_t retryAfter;
  bool retry;
  // Tries left in the budget that this outcome draws on, not in the request as a whole, so the
  // number can go from 8 to 2 and back to 7 when outcomes of different kinds alternate.
  int left;
  uint32_t wait;
};

struct CourseCase {
  const char* name;
  // Zero stands for no deadline: the cases that pass 0 go on waiting until their tries run out.
  uint64_t deadlineSeconds;
  std::vector<Step> steps;
};

// Builds a run of equal outcomes with the tries left counting down by one. For the run to end
// exactly at the refusal, firstLeft must be count - 1: three time-outs starting at 2 give 2, 1, 0,
// and only the step at 0 has no retry and no wait.
std::vector<Step> repeated(TryOutcome outcome, int count, int firstLeft, uint32_t wait) {
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) {
    const int left = firstLeft - i;
    steps.push_back({outcome, 0, left > 0, left, left > 0 ? wait : 0});
  }
  return steps;
}

std::vector<CourseCase> courseCases() {
  std::vector<CourseCase> cases;
  cases.push_back({"ten socket errors", 0, repeated(TryOutcome::SocketError, 10, 9, 2)});
  cases.push_back({"three time-outs", 0, repeated(TryOutcome::Timeout, 3, 2, 2)});
  cases.push_back({"three corrupt bodies", 0, repeated(TryOutcome::CorruptBody, 3, 2, 2)});
  cases.push_back({"ten checksum refusals", 0, repeated(TryOutcome::ChecksumMismatch, 10, 9, 2)});
  cases.push_back({"try again: doubling up to 32",
                   0,
                   {{TryOutcome::TryAgainStatus, 0, true, 9, 2},
                    {TryOutcome::TryAgainStatus, 0, true, 8, 4},
                    {TryOutcome::TryAgainStatus, 0, true, 7, 8},
                    {TryOutcome::TryAgainStatus, 0, true, 6, 16},
                    {TryOutcome::TryAgainStatus, 0, true, 5, 32},
                    {TryOutcome::TryAgainStatus, 0, true, 4, 32},
                    {TryOutcome::TryAgainStatus, 0, true, 3, 32},
                    {TryOutcome::TryAgainStatus, 0, true, 2, 32},
                    {TryOutcome::TryAgainStatus, 0, true, 1, 32},
                    {TryOutcome::TryAgainStatus, 0, false, 0, 0}}});
  // Retry-After takes the place of a wait, but the back-off still doubles.
  cases.push_back({"Retry-After in between",
                   0,
                   {{TryOutcome::TryAgainStatus, 0, true, 9, 2},
                    {TryOutcome::TryAgainStatus, 90, true, 8, 60},
                    {TryOutcome::TryAgainStatus, 0, true, 7, 8}}});
  // Socket errors and "try again" answers share ten tries; a time-out has
  // its own three and does not touch the back-off.
  cases.push_back({"mixture",
                   0,
                   {{TryOutcome::SocketError, 0, true, 9, 2},
                    {TryOutcome::TryAgainStatus, 0, true, 8, 2},
                    {TryOutcome::Timeout, 0, true, 2, 2},
                    {TryOutcome::TryAgainStatus, 0, true, 7, 4},
                    {TryOutcome::StoredOtherBytes, 0, true, 6, 2},
                    {TryOutcome::Timeout, 0, true, 1, 2},
                    {TryOutcome::Timeout, 0, false, 0, 0}}});
  // With a deadline the request ends before a wait that would pass it.
  cases.push_back({"deadline of 9 seconds",
                   9,
                   {{TryOutcome::TryAgainStatus, 0, true, 9, 2},
                    {TryOutcome::TryAgainStatus, 0, true, 8, 4},
                    {TryOutcome::TryAgainStatus, 0, false, 7, 0}}});
  // The bound is inclusive: three waits of 2 seconds add up to the 6 allowed and are all granted,
  // while a fourth would make 8 and is refused with 6 tries still left.
  cases.push_back({"deadline met exactly",
                   6,
                   {{TryOutcome::SocketError, 0, true, 9, 2},
                    {TryOutcome::SocketError, 0, true, 8, 2},
                    {TryOutcome::SocketError, 0, true, 7, 2},
                    {TryOutcome::SocketError, 0, false, 6, 0}}});
  // The 45 seconds lie under the cap of 60, so they are not shortened, and they alone exceed the
  // 30 allowed. The request ends at its first outcome rather than waiting less than the store
  // asked for.
  cases.push_back({"Retry-After past the deadline",
                   30,
                   {{TryOutcome::TryAgainStatus, 45, false, 9, 0}}});
  return cases;
}

TEST(RetryCourseDecisions, TriesTimesOutcomeGiveTheNextWaitOrTheEnd) {
  const BackoffPolicy backoff = BackoffPolicy::standard();
  for (const CourseCase& c : courseCases()) {
    SCOPED_TRACE(c.name);
    RetryPolicy::Settings settings;
    settings.deadlineSeconds = c.deadlineSeconds;
    const RetryPolicy retry(settings);
    // Each case needs a fresh course, because the course carries the tries used, the doubling and
    // the seconds waited from one step to the next.
    RetryCourse course(retry, backoff);
    uint64_t waited = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      const RetryDecision decision = course.next(step.outcome, step.retryAfter);
      EXPECT_EQ(step.retry, decision.retry);
      EXPECT_EQ(step.left, decision.left);
      EXPECT_EQ(step.wait, decision.waitSeconds);
      // The deadline flag tells the two kinds of ending apart: it is set only when a retry is
      // refused although tries are left, and stays clear when the budget itself is used up.
      EXPECT_EQ(!step.retry && step.left > 0, decision.deadline);
      waited += decision.waitSeconds;
    }
    // The course's own total must match the sum of the waits it handed out; a refused step adds
    // nothing, since its wait is 0.
    EXPECT_EQ(waited, course.waitedSeconds());
  }
}

// A server opening logs in three times, one second apart; the warning after
// the last failed login still names the wait, but none follows. The login
// budget is apart from the tries of each login's request.
TEST(RetryCourseDecisions, TheLoginBudgetIsThreeLoginsOneSecondApart) {
  struct LoginStep {
    bool retry;
    int left;
  };
  // The fourth step asks once more after the budget is spent: the answer stays at no retry and 0
  // left, and does not go negative.
  const LoginStep steps[] = {{true, 2}, {true, 1}, {false, 0}, {false, 0}};
  const RetryPolicy retry = RetryPolicy::standard();
  const BackoffPolicy backoff = BackoffPolicy::standard();
  EXPECT_EQ(3, retry.loginAttempts());
  RetryCourse course(retry, backoff);
  // Takes one try off the request budget before the logins. The same call after them must give 8,
  // which shows that four calls of nextLogin took nothing from it.
  EXPECT_EQ(9, course.next(TryOutcome::SocketError, 0).left);
  for (const LoginStep& step : steps) {
    const RetryDecision decision = course.nextLogin();
    EXPECT_EQ(step.retry, decision.retry);
    EXPECT_EQ(step.left, decision.left);
    EXPECT_EQ(1u, decision.waitSeconds);
  }
  EXPECT_EQ(8, course.next(TryOutcome::SocketError, 0).left);
  // Compares addresses: the store-wide policy is one object handed out by reference, not one built
  // at each call.
  EXPECT_EQ(&Nimbulon::storeRetryPolicy(), &Nimbulon::storeRetryPolicy());
  EXPECT_EQ(3, Nimbulon::storeRetryPolicy().loginAttempts());
  EXPECT_EQ(2u, Nimbulon::storeBackoffPolicy().waitSeconds(TryOutcome::Timeout, 0, 0));
}

TEST(RetryCourseDecisions, AFinalOutcomeTakesNothingOffTheBudget) {
  const RetryPolicy retry = RetryPolicy::standard();
  const BackoffPolicy backoff = BackoffPolicy::standard();
  RetryCourse course(retry, backoff);
  // Twenty rounds are twice the ten tries of the standard policy, so a Final outcome that used up
  // a try would leave nothing for the socket error that follows.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(course.next(TryOutcome::Final, 0).retry);
  EXPECT_EQ(9, course.next(TryOutcome::SocketError, 0).left);
}

// Every value differs from the standard one, so a constant left in the policies would show.
TEST(RetryCourseDecisions, SettingsOtherThanTodaysAreHonoured) {
  RetryPolicy::Settings settings;
  settings.tries = 2;
  settings.timeoutTries = 1;
  BackoffPolicy::Settings waits;
  waits.fixedSeconds = 5;
  waits.baseSeconds = 3;
  waits.capSeconds = 10;
  waits.retryAfterCapSeconds = 4;
  const RetryPolicy retry(settings);
  const BackoffPolicy backoff(waits);
  RetryCourse course(retry, backoff);
  // With a single time-out try the first time-out already ends. It draws on its own budget, so
  // both shared tries remain for the steps below.
  EXPECT_FALSE(course.next(TryOutcome::Timeout, 0).retry);
  const RetryDecision first = course.next(TryOutcome::TryAgainStatus, 100);
  EXPECT_TRUE(first.retry);
  EXPECT_EQ(4u, first.waitSeconds);
  // The status before it used the first of the two shared tries and this socket error uses the
  // second, so nothing is left although the two outcomes differ in kind.
  EXPECT_FALSE(course.next(TryOutcome::SocketError, 0).retry);
  // From a base of 3 the waits run 3, 6, 12, 24; the fourth is cut to the cap of 10.
  EXPECT_EQ(10u, backoff.waitSeconds(TryOutcome::TryAgainStatus, 0, 3));
  EXPECT_EQ(5u, backoff.waitSeconds(TryOutcome::CorruptBody, 0, 0));
}

}  // namespace
