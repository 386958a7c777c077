#include "zrpc/Server.h"

#include <mutex>

namespace zrpc {

Server::Server(const std::string& url) : m_url(url) {
  // NNG is shut down by nobody: other parts of the process (the REST server, other RPC users)
  // may still be using it when this process exits.
  static std::once_flag initialized;
  std::call_once(initialized, [] { zrpc_server_initialize(); });

  const int rv = zrpc_server_create(&m_server, url.c_str());
  if (rv == 0) return;
  std::string reason;
  if (rv == -1) {
    reason = "invalid arguments";
  } else if (url.size() > kZrpcServerMaxUrl) {
    reason = "URL longer than " + std::to_string(kZrpcServerMaxUrl) + " characters";
  } else if (rv == 1000) {
    reason = "cannot allocate the request contexts";
  } else {
    reason = nng_strerror(rv);
  }
  throw std::runtime_error("Failed to create server: " + reason);
}

Server::~Server() {
  zrpc_server_close(m_server);
  m_handlers.clear();
}

void Server::startServer() {
  if (zrpc_server_start_server(m_server) != 0) throw std::runtime_error("Failed to start server");
}

void Server::registerHandler(const char* name, const char* argumentTypeName, zrpc_server_handler withArg,
                             zrpc_server_handler_no_param noArg, std::unique_ptr<HandlerTokenBase> token) {
  if (name == nullptr) throw std::invalid_argument("RPC name missing");
  const auto duplicate = [name] {
    return std::runtime_error(std::string("Failed to register RPC '") + name +
                              "': a handler with the same name hash exists");
  };
  // The token is in its place before the core can hand requests to it.
  const auto [slot, inserted] = m_handlers.emplace(name, std::move(token));
  if (!inserted) throw duplicate();
  void* userData = slot->second.get();
  const int rv = withArg != nullptr ? zrpc_server_set_rpc_handler(m_server, name, argumentTypeName, withArg, userData)
                                    : zrpc_server_set_rpc_handler_no_param(m_server, name, noArg, userData);
  if (rv == 0) return;
  m_handlers.erase(slot);
  if (rv == kZrpcServerDuplicateName) throw duplicate();
  throw std::runtime_error(std::string("Failed to register RPC '") + name + "'");
}

bool Server::expectedLength(nng_msg* reply, const ArgumentLength& rule, size_t& expected) {
  try {
    expected = rule();
    return true;
  } catch (const std::exception& e) {
    zrpc_server_set_status_msg(reply, kStatusHandlerFailed, "%s", e.what());
  } catch (...) {
    zrpc_server_set_status_msg(reply, kStatusHandlerFailed, "Unknown exception");
  }
  return false;
}

void Server::runAndReply(nng_msg* reply, const std::function<void()>& work) {
  try {
    std::async(std::launch::async, work).get();
    zrpc_server_set_status_msg(reply, kStatusOk, nullptr);
  } catch (const ServerException& e) {
    zrpc_server_set_status_msg(reply, e.code, "%s", e.text.c_str());
  } catch (const std::exception& e) {
    zrpc_server_set_status_msg(reply, kStatusHandlerFailed, "%s", e.what());
  } catch (...) {
    zrpc_server_set_status_msg(reply, kStatusHandlerFailed, "Unknown exception");
  }
}

}  // namespace zrpc
