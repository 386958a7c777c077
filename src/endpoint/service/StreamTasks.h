#pragma once
// What the long-running RPCs of the endpoint service share: the cancellation they answer
// CANCELLED, and the capture task that streams a capture backend's blocks to a callback.

#include <atomic>
#include <functional>
#include <future>
#include <string>

#include <grpcpp/grpcpp.h>

#include "CallHook.h"

namespace endpoint_detail {

// Starts the capture task on a thread of its own: the capture backend at url streams blocks of
// channels x frames at rate to onBlock until *stop is set (never, without a stop flag). A failure,
// the call's cancellation (GrpcCancelled) included, first cancels the gRPC call and then ends the
// task with it; once the start succeeded the backend is stopped however the task ends.
std::future<void> makeCaptureFuture(grpc::ServerContext* context, std::atomic<bool>* stop, const std::string& url,
                                    int channels, int frames, int rate,
                                    std::function<void(const float* samples, int count)> onBlock);

// Cancels the call unless it is cancelled already.
inline void cancelCall(grpc::ServerContext* context) {
  if (!context->IsCancelled()) context->TryCancel();
}

}  // namespace endpoint_detail
