#pragma once
// A local RPC server: callables bound to procedure names, each request run on a thread of its own
// (at most eight at a time), the reply built from how the callable ended. A peer outside the process
// that sends a request longer than the largest argument of the procedures (plus the two hashes)
// loses its connection before anything is allocated for it.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "zrpc/common.h"
#include "zrpc/server_core.h"

namespace zrpc {

// Thrown by a handler to choose its reply's status and text.
class ServerException {
 public:
  ServerException(int code_, std::string text_) : code(code_), text(std::move(text_)) {}
  int code;
  std::string text;
};

class Server {
 public:
  // Byte count that an argument must have exactly, asked for each request.
  using ArgumentLength = std::function<size_t()>;

  // Throws std::runtime_error "Failed to create server: ..." .
  explicit Server(const std::string& url);
  // Stops serving; waits for handlers that are running, then drops them.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Throws std::runtime_error "Failed to start server".
  void startServer();

  // Binds callable(const T&) to name. The argument must be exactly sizeof(T) bytes, otherwise the
  // request is answered -96 and the callable is not called. Throws std::runtime_error when the
  // name (or its hash) is taken already.
  template <typename T, typename F>
  void setHandlerWithArg(const char* name, F callable) {
    registerWithArg<T>(name, std::move(callable), nullptr, sizeof(T));
  }

  // For structures that end in an array of variable length: the argument must be exactly
  // argumentLength() bytes (and at least sizeof(T)). argumentLength runs for each request, on the
  // server's threads and beside running handlers. maxLength bounds what argumentLength can ever
  // ask for: a peer outside the process that sends a longer argument loses its connection before
  // the server allocates anything for it.
  template <typename T, typename F>
  void setHandlerWithArg(const char* name, F callable, ArgumentLength argumentLength, size_t maxLength) {
    registerWithArg<T>(name, std::move(callable), std::move(argumentLength), std::max(maxLength, sizeof(T)));
  }

  // Binds callable() to name; bytes after the name hash are ignored.
  template <typename F>
  void setHandler(const char* name, F callable) {
    auto token = std::make_unique<HandlerToken<F>>(name, std::move(callable), nullptr);
    registerHandler(name, nullptr, nullptr, &invokeNoArg<F>, std::move(token), 0);
  }

  // One bound callable; lives as long as the server.
  struct HandlerTokenBase {
    virtual ~HandlerTokenBase() = default;
  };
  template <typename F>
  struct HandlerToken : HandlerTokenBase {
    HandlerToken(std::string name_, F callable_, ArgumentLength argumentLength_)
        : name(std::move(name_)), callable(std::move(callable_)), argumentLength(std::move(argumentLength_)) {}
    std::string name;
    F callable;
    ArgumentLength argumentLength;
  };

 private:
  template <typename T, typename F>
  void registerWithArg(const char* name, F callable, ArgumentLength argumentLength, size_t maxLength) {
    static_assert(std::is_trivially_copyable<T>::value, "arguments travel as raw bytes");
    auto token = std::make_unique<HandlerToken<F>>(name, std::move(callable), std::move(argumentLength));
    const std::string type = type_name<T>();
    registerHandler(name, type.c_str(), &invokeWithArg<T, F>, nullptr, std::move(token), maxLength);
  }

  // Registers the core entry and raises the request bound to what the argument needs.
  void registerHandler(const char* name, const char* argumentTypeName, zrpc_server_handler withArg,
                       zrpc_server_handler_no_param noArg, std::unique_ptr<HandlerTokenBase> token,
                       size_t maxArgumentLength);

  // Asks a length rule; a rule that throws answers the request as a failed handler would.
  static bool expectedLength(zrpc_reply* reply, const ArgumentLength& rule, size_t& expected);

  // Runs work on a thread of its own, waits for it and appends the status record.
  static void runAndReply(zrpc_reply* reply, const std::function<void()>& work);

  template <typename T, typename F>
  static void invokeWithArg(void* userData, const void* argument, size_t length, zrpc_reply* reply) {
    auto* token = static_cast<HandlerToken<F>*>(userData);
    size_t expected = sizeof(T);
    if (token->argumentLength && !expectedLength(reply, token->argumentLength, expected)) return;
    if (length != expected || length < sizeof(T)) {
      zrpc_server_set_status_msg(reply, kStatusBadArgument, "Wrong argument length %zu for %s, expected %zu", length,
                                 token->name.c_str(), expected);
      return;
    }
    const T& value = *static_cast<const T*>(argument);
    runAndReply(reply, [token, &value] { token->callable(value); });
  }

  template <typename F>
  static void invokeNoArg(void* userData, zrpc_reply* reply) {
    auto* token = static_cast<HandlerToken<F>*>(userData);
    runAndReply(reply, [token] { token->callable(); });
  }

  std::map<std::string, std::unique_ptr<HandlerTokenBase>> m_handlers;
  std::string m_url;
  zrpc_server* m_server = nullptr;
  size_t m_maxRequest = ZRPC_SERVER_DEFAULT_MAX_REQUEST;
};

}  // namespace zrpc
