#pragma once
// How the service turns a failing hook into a status, shared by the RPCs of the endpoint service.

#include <exception>
#include <string>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "endpoint/service/StatusPolicy.h"
#include "log/log.h"
#include "zrpc/ClientContext.h"

namespace endpoint_detail {

// Logs text at level under the name of the operation that failed.
inline void logUnder(zolva::log::LogLevel level, const char* function, const std::string& text) {
  if (zolva::log::currentLogLevel() <= level)
    zolva::log::logMessage(level, __FILE__, __LINE__, function, "%s", text.c_str());
}

// Whether a backend's failure keeps its own meaning (translate_code) or counts as any other error.
enum class ClientErrors { Translate, AsOther };

// Runs a hook call. Failures are logged at ERROR under function and answered: a
// zrpc::ClientException through translate_code (or as any other error), a grpc::Status unchanged,
// any other std::exception with otherCode and its text.
template <typename F>
grpc::Status callHook(const char* function, ClientErrors clientErrors, grpc::StatusCode otherCode, F&& hook) {
  try {
    std::forward<F>(hook)();
    return grpc::Status::OK;
  } catch (const zrpc::ClientException& e) {
    logUnder(zolva::log::ERROR, function, e.what());
    if (clientErrors == ClientErrors::Translate) return translate_code(e);
    return grpc::Status(otherCode, e.what());
  } catch (const grpc::Status& status) {
    logUnder(zolva::log::ERROR, function, status.error_message());
    return status;
  } catch (const std::exception& e) {
    logUnder(zolva::log::ERROR, function, e.what());
    return grpc::Status(otherCode, e.what());
  } catch (...) {
    logUnder(zolva::log::ERROR, function, "Unknown exception");
    return grpc::Status(grpc::StatusCode::UNKNOWN, "Unknown exception");
  }
}

}  // namespace endpoint_detail
