#pragma once
// The service's one status policy: every RPC that runs device or backend work turns its failure
// into a status here, logged at one level under the name of the RPC.

#include <grpcpp/grpcpp.h>

#include <utility>

#include "endpoint/service/StatusPolicy.h"

// Thrown by a task that finds its gRPC call cancelled; the RPC answers CANCELLED "cancelled".
// Deliberately not a std::exception, so that no handler of other failures swallows it.
struct GrpcCancelled {};

namespace endpoint_detail {

// What an RPC answers for a failure that is not a status of its own: a backend's failure
// (zrpc::ClientException) keeps its meaning through translate_code or counts as any other
// error; any other std::exception gets otherCode with its text.
struct FailureAnswer {
  bool translateBackend;
  grpc::StatusCode otherCode;
};
// The usual answer: a backend's code translated, anything else UNKNOWN.
constexpr FailureAnswer kTranslated{true, grpc::StatusCode::UNKNOWN};
// Every failure, a backend's too, answers otherCode.
constexpr FailureAnswer answerAll(grpc::StatusCode otherCode) { return {false, otherCode}; }

// The status for the exception being handled (call it only inside a catch block), logged under
// function: a cancellation (GrpcCancelled) answers CANCELLED "cancelled" and is logged at DEBUG;
// a grpc::Status thrown by a hook is answered unchanged; a zrpc::ClientException and any other
// std::exception as answer says; anything else UNKNOWN "Unknown exception". A thrown status that
// refuses the request (INVALID_ARGUMENT, OUT_OF_RANGE, FAILED_PRECONDITION, RESOURCE_EXHAUSTED) is
// logged at WARNING, all others but the cancellation at ERROR; either at most once a minute per
// function and code, through the limit for what remote clients cause.
grpc::Status statusOfFailure(const char* function, FailureAnswer answer);

// Runs work; OK, or the status of its failure.
template <typename F>
grpc::Status callHook(const char* function, FailureAnswer answer, F&& work) {
  try {
    std::forward<F>(work)();
    return grpc::Status::OK;
  } catch (...) {
    return statusOfFailure(function, answer);
  }
}

}  // namespace endpoint_detail
