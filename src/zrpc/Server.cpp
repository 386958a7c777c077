/*
 * Wraps the C server core: the constructor creates it, registerHandler ties RPC names to
 * callbacks, and startServer starts it. m_handlers owns the tokens while the core is given bare
 * pointers to them as user data, so a token has to outlive its registration there. expectedLength
 * and runAndReply turn exceptions into a status on the reply.
 */
#include "zrpc/Server.h"

#include <mutex>

namespace zrpc {

namespace {
// Name hash and argument type hash in front of every argument.
constexpr size_t kRequestHeader = 8;
}  // namespace

Server::Server(const std::string& url) : m_url(url) {
  // NNG is shut down by nobody: other parts of the process (the REST server, other RPC users)
  // may still be using it when this process exits.
  static std::once_flag initialized;
  std::call_once(initialized, [] { zrpc_server_initialize(); });

  const int rv = zrpc_server_create(&m_server, url.c_str());
  if (rv != ZRPC_SERVER_OK)
    throw std::runtime_error(std::string("Failed to create server: ") + zrpc_server_strerror(rv));
}

Server::~Server() {
  // Closing comes first because the core was given pointers to the tokens that the next line
  // frees.
  zrpc_server_close(m_server);
  m_handlers.clear();
}

void Server::startServer() {
  const int rv = zrpc_server_start_server(m_server);
  if (rv != ZRPC_SERVER_OK)
    throw std::runtime_error(std::string("Failed to start server: ") + zrpc_server_strerror(rv));
}

void Server::registerHandler(const char* name, const char* argumentTypeName, zrpc_server_handler withArg,
                             zrpc_server_handler_no_param noArg, std::unique_ptr<HandlerTokenBase> token,
                             size_t maxArgumentLength) {
  if (name == nullptr) throw std::invalid_argument("RPC name missing");
  const auto failure = [name](int rv) {
    return std::runtime_error(std::string("Failed to register RPC '") + name + "': " + zrpc_server_strerror(rv));
  };
  // The token is in its place before the core can hand requests to it.
  const auto [slot, inserted] = m_handlers.emplace(name, std::move(token));
  if (!inserted) throw failure(ZRPC_SERVER_DUPLICATE_NAME);
  void* userData = slot->second.get();
  int rv = withArg != nullptr ? zrpc_server_set_rpc_handler(m_server, name, argumentTypeName, withArg, userData)
                              : zrpc_server_set_rpc_handler_no_param(m_server, name, noArg, userData);
  // The limit is shared by all handlers and only grows: an argument of 100 bytes needs 108, and a
  // later one of 20 needs 28 and leaves it alone.
  const size_t needed = kRequestHeader + maxArgumentLength;
  if (rv == ZRPC_SERVER_OK && needed > m_maxRequest) {
    rv = zrpc_server_set_max_request(m_server, needed);
    if (rv == ZRPC_SERVER_OK) {
      m_maxRequest = needed;
    } else {
      // The core has to drop the name before the erase below frees the token it was given.
      zrpc_server_remove_rpc_handler(m_server, name);
    }
  }
  if (rv == ZRPC_SERVER_OK) return;
  m_handlers.erase(slot);
  throw failure(rv);
}

// On false the reply already has its failure status and expected is unchanged. A ServerException's
// own code is not used here, unlike in runAndReply.
bool Server::expectedLength(zrpc_reply* reply, const ArgumentLength& rule, size_t& expected) {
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

void Server::runAndReply(zrpc_reply* reply, const std::function<void()>& work) {
  try {
    // The work gets its own thread, but get() blocks until it ends and rethrows its exception
    // here, so success is set only after the work has finished.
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
