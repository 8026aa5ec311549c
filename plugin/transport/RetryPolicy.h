// RetryPolicy and BackoffPolicy: when a request to the store is sent again,
// and how long the client waits before it does. Both are values built once
// (RetryPolicy::standard, BackoffPolicy::standard) and shared by every send;
// a RetryCourse is one request's way through them. The client logs and
// sleeps; the policies only decide.
#ifndef NIMBULON_TRANSPORT_RETRYPOLICY_H
#define NIMBULON_TRANSPORT_RETRYPOLICY_H

#include <cstdint>

namespace Nimbulon {

// What one try brought, as far as trying again is concerned.
enum class TryOutcome {
  Final,             // an answer (or a failure) for the caller to judge
  SocketError,       // no connection or a broken one
  Timeout,           // no answer in time, a stall included
  ChecksumMismatch,  // 422 to a PUT: the store received other bytes
  TryAgainStatus,    // an answer that says "try again"
  StoredOtherBytes,  // a PUT stored, but the answer's ETag is not the body's MD5
  CorruptBody,       // a whole object arrived whose MD5 is not its ETag
};

// How long the client waits before the next try.
class BackoffPolicy {
 public:
  struct Settings {
    // After socket errors, time-outs and bytes that did not match.
    uint32_t fixedSeconds = 2;
    // "Try again" answers without Retry-After: base, doubled per such try
    // up to cap.
    uint32_t baseSeconds = 2;
    uint32_t capSeconds = 32;
    // The most of the store's Retry-After that is waited for.
    int64_t retryAfterCapSeconds = 60;
    // Between two logins of a server opening.
    uint32_t loginSeconds = 1;
  };

  static BackoffPolicy standard() { return BackoffPolicy(Settings()); }
  explicit BackoffPolicy(const Settings& settings) : settings_(settings) {}

  // The wait in seconds after a try with outcome, the
  // `earlierStatusRetries`-th "try again" answer before it having been
  // retried already; retryAfterSeconds is what the answer asked for (0 for
  // none; a negative value counts as none). No jitter: the waits are
  // the same for every request.
  uint32_t waitSeconds(TryOutcome outcome, int64_t retryAfterSeconds,
                       int earlierStatusRetries) const;
  uint32_t loginWaitSeconds() const { return settings_.loginSeconds; }

 private:
  Settings settings_;
};

// Which outcomes are tried again, and how many tries each kind has.
class RetryPolicy {
 public:
  struct Settings {
    // Socket errors, "try again" answers and bytes the store did not take
    // as sent share one budget; time-outs and corrupt downloads have their
    // own, smaller ones. The first failure of any budget that is used up
    // ends the request.
    int tries = 10;
    int timeoutTries = 3;
    int corruptBodyTries = 3;
    // The most seconds of waiting one request may add up; 0: no bound
    // beyond the tries.
    uint64_t deadlineSeconds = 0;
    // A server opening logs in this many times before it gives up (each
    // login is a request with the budgets above).
    int loginAttempts = 3;
  };

  static RetryPolicy standard() { return RetryPolicy(Settings()); }
  explicit RetryPolicy(const Settings& settings) : settings_(settings) {}

  // The outcome of a try that gave result (0 or a host code) and status.
  // isPut: a PUT of a body or container (its 422 is a checksum refusal).
  static TryOutcome judge(int result, int32_t httpStatus, bool isPut);
  // 408, 429, 500, 502, 503, 504: overload and passing server or gateway
  // failures, after which the same request may succeed.
  static bool isTryAgainStatus(int32_t httpStatus);

  const Settings& settings() const { return settings_; }
  int loginAttempts() const { return settings_.loginAttempts; }

 private:
  Settings settings_;
};

// The policies every client of the plug-in follows, built once; there are
// no settings for them today, so they are the standard ones.
const RetryPolicy& storeRetryPolicy();
const BackoffPolicy& storeBackoffPolicy();

// What to do after a try that was not final.
struct RetryDecision {
  bool retry = false;      // false: give up, the last answer counts
  bool deadline = false;   // given up because the wait would pass the deadline
  int left = 0;            // the tries left of the outcome's budget
  uint32_t waitSeconds = 0;
};

// One request's tries: the budgets left and the back-off so far.
class RetryCourse {
 public:
  RetryCourse(const RetryPolicy& retry, const BackoffPolicy& backoff);

  // Takes a try of outcome (not Final) off its budget and says whether,
  // and after how long, the request is sent again.
  RetryDecision next(TryOutcome outcome, int64_t retryAfterSeconds);
  // Takes a login off the login budget after a login that failed (for any
  // reason: each login is a request with its own tries) and says whether,
  // and after how long, the client logs in again.
  RetryDecision nextLogin();
  uint64_t waitedSeconds() const { return waited_; }

 private:
  const RetryPolicy& retry_;
  const BackoffPolicy& backoff_;
  int tries_;
  int timeoutTries_;
  int corruptBodyTries_;
  int loginAttempts_;
  int statusRetries_ = 0;
  uint64_t waited_ = 0;
};

}  // namespace Nimbulon

#endif
