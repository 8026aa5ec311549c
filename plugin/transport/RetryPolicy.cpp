// RetryPolicy, BackoffPolicy and RetryCourse: the rules of trying again.
#include "transport/RetryPolicy.h"

#include <algorithm>

#include "records/Codes.h"

namespace Nimbulon {

using namespace Codes;

namespace {

// The store's answer to a PUT whose body does not match its ETag.
constexpr int32_t kChecksumMismatch = 422;

}  // namespace

uint32_t BackoffPolicy::waitSeconds(TryOutcome outcome, int64_t retryAfterSeconds,
                                    int earlierStatusRetries) const {
  if (outcome == TryOutcome::Final) return 0;
  if (outcome != TryOutcome::TryAgainStatus) return settings_.fixedSeconds;
  // The store's Retry-After wins over the back-off.
  if (retryAfterSeconds > 0)
    return static_cast<uint32_t>(std::min(retryAfterSeconds, settings_.retryAfterCapSeconds));
  uint64_t wait = settings_.baseSeconds;
  for (int i = 0; i < earlierStatusRetries && wait < settings_.capSeconds; ++i) wait *= 2;
  return static_cast<uint32_t>(std::min<uint64_t>(wait, settings_.capSeconds));
}

bool RetryPolicy::isTryAgainStatus(int32_t httpStatus) {
  switch (httpStatus) {
    case 408: case 429: case 500: case 502: case 503: case 504:
      return true;
    default:
      return false;
  }
}

TryOutcome RetryPolicy::judge(int result, int32_t httpStatus, bool isPut) {
  if (result == kOk && httpStatus == 200) return TryOutcome::Final;
  if (result == kNetwork) return TryOutcome::SocketError;
  if (result == kAborted) return TryOutcome::Timeout;
  if (result == kOk && isPut && httpStatus == kChecksumMismatch)
    return TryOutcome::ChecksumMismatch;
  if (result == kOk && isTryAgainStatus(httpStatus)) return TryOutcome::TryAgainStatus;
  return TryOutcome::Final;
}

const RetryPolicy& storeRetryPolicy() {
  static const RetryPolicy policy = RetryPolicy::standard();
  return policy;
}

const BackoffPolicy& storeBackoffPolicy() {
  static const BackoffPolicy policy = BackoffPolicy::standard();
  return policy;
}

RetryCourse::RetryCourse(const RetryPolicy& retry, const BackoffPolicy& backoff)
    : retry_(retry),
      backoff_(backoff),
      tries_(retry.settings().tries),
      timeoutTries_(retry.settings().timeoutTries),
      corruptBodyTries_(retry.settings().corruptBodyTries),
      loginAttempts_(retry.settings().loginAttempts) {}

RetryDecision RetryCourse::nextLogin() {
  RetryDecision decision;
  loginAttempts_ = std::max(loginAttempts_ - 1, 0);
  decision.left = loginAttempts_;
  // The wait is named even for the last login: the warning that follows
  // every failed login gives it.
  decision.waitSeconds = backoff_.loginWaitSeconds();
  decision.retry = decision.left > 0;
  return decision;
}

RetryDecision RetryCourse::next(TryOutcome outcome, int64_t retryAfterSeconds) {
  RetryDecision decision;
  int* budget = nullptr;
  switch (outcome) {
    case TryOutcome::Final:
      return decision;
    case TryOutcome::Timeout:
      budget = &timeoutTries_;
      break;
    case TryOutcome::CorruptBody:
      budget = &corruptBodyTries_;
      break;
    case TryOutcome::SocketError:
    case TryOutcome::ChecksumMismatch:
    case TryOutcome::TryAgainStatus:
    case TryOutcome::StoredOtherBytes:
      budget = &tries_;
      break;
  }
  *budget = std::max(*budget - 1, 0);
  decision.left = *budget;
  if (decision.left == 0) return decision;
  decision.waitSeconds = backoff_.waitSeconds(outcome, retryAfterSeconds, statusRetries_);
  if (outcome == TryOutcome::TryAgainStatus) ++statusRetries_;
  const uint64_t deadline = retry_.settings().deadlineSeconds;
  if (deadline != 0 && waited_ + decision.waitSeconds > deadline) {
    decision.deadline = true;
    decision.waitSeconds = 0;
    return decision;
  }
  waited_ += decision.waitSeconds;
  decision.retry = true;
  return decision;
}

}  // namespace Nimbulon
