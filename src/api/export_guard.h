// The one entry guard every export passes: it refuses bad arguments before
// anything is touched, starts the thread's failure note afresh, runs the
// export's body, and records the thread's last result from how the body
// answered and what the layers below noted. Nothing is thrown across the C
// API: a body that throws fails with its failure value.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "common/failure_cause.h"

namespace ufdk::api {

void record_result(Result result);
Result recorded_result();

// The cause of a failed call: what was noted, else that nothing could tell.
inline Result failure_cause() {
  const Result noted = noted_failure();
  return noted == Result::kOk ? Result::kFailed : noted;
}

template <typename Answer, typename Failed, typename Body>
Answer guard_export(bool argumentsValid, Answer failureValue, Failed failed, Body&& body) {
  clear_failure();
  if (!argumentsValid) {
    record_result(Result::kBadArgument);
    return failureValue;
  }
  try {
    const Answer answer = body();
    record_result(failed(answer) ? failure_cause() : Result::kOk);
    return answer;
  } catch (const std::bad_alloc&) {
    record_result(Result::kNoMemory);
  } catch (...) {
    record_result(failure_cause());
  }
  return failureValue;
}

// An export that answers failureValue only when it failed (1/0 exports, sizes
// that are never 0, letters).
template <typename Answer, typename Body>
Answer guarded(bool argumentsValid, Answer failureValue, Body&& body) {
  return guard_export(
      argumentsValid, failureValue,
      [failureValue](Answer answer) { return answer == failureValue; }, body);
}

// A query whose failure value is also an answer ("no", none found): it failed
// only when a cause was noted on the way.
template <typename Answer, typename Body>
Answer guarded_query(bool argumentsValid, Answer failureValue, Body&& body) {
  return guard_export(
      argumentsValid, failureValue,
      [failureValue](Answer answer) {
        return answer == failureValue && noted_failure() != Result::kOk;
      },
      body);
}

// A count of what was found: none is an answer too, so only its arguments
// fail it.
template <typename Answer, typename Body>
Answer guarded_count(bool argumentsValid, Answer failureValue, Body&& body) {
  return guard_export(
      argumentsValid, failureValue, [](Answer) { return false; }, body);
}

// For an export whose every answer may be a success: it failed when a cause
// was noted.
inline bool cause_noted(uint32_t /*answer*/) {
  return noted_failure() != Result::kOk;
}

// An export without an answer: it only fails on its arguments.
template <typename Body>
void guarded_void(bool argumentsValid, Body&& body) {
  guard_export(
      argumentsValid, 0, [](int) { return false; },
      [&] {
        body();
        return 0;
      });
}

}  // namespace ufdk::api
