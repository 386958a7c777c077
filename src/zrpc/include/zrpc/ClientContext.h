#pragma once
// Calling named procedures of a local RPC server. One ClientContext is one connected request
// socket; it belongs to one thread at a time and its calls run strictly one after the other.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "zrpc/client_core.h"
#include "zrpc/common.h"

namespace zrpc {

// A failed call: the reply's negative status, or -92, -97, -100 for failures on this side.
class ClientException : public std::runtime_error {
 public:
  ClientException(int code, const std::string& text) : std::runtime_error(text), m_code(code) {}
  int code() const noexcept { return m_code; }

 private:
  int m_code;
};

// The name of a client core result ("CLIENT_RECV_ERROR"), or "UNKNOWN" for any other number.
const char* enum2str(int result);

struct StatusDeleter {
  void operator()(zrpc_status_msg* status) const noexcept { zrpc_client_release_status(status); }
};
using StatusPtr = std::unique_ptr<zrpc_status_msg, StatusDeleter>;

class ClientContext {
 public:
  // Throws ClientException -97 "Failed to connect to <url>" when nobody listens there, -100 for any
  // other failure. receiveTimeoutMs <= 0 waits for replies without limit. maxResult is the largest
  // result, in bytes, that a reply may carry; a longer reply fails its receive.
  ClientContext(const std::string& url, int receiveTimeoutMs, size_t maxResult = ZRPC_CLIENT_DEFAULT_MAX_RESULT);
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  void send_message(const char* name, const char* argumentTypeName, const void* data, size_t len);
  void send_message(const char* name);

  // Receives one reply; a result is copied into out (at most len bytes) after its type was checked
  // against expectedType (when given).
  StatusPtr receive_message(const char* expectedType, void* out, size_t len);
  StatusPtr receive() { return receive_message(nullptr, nullptr, 0); }
  // Receives a reply whose result is raw text and appends the text to out.
  StatusPtr receive_raw(std::string& out);

  // Throws ClientException for a negative status, std::runtime_error for a null one.
  static void throw_on_error(const zrpc_status_msg* status, const char* name);

  void call_rpc(const char* name) {
    send_message(name);
    auto status = receive();
    throw_on_error(status.get(), name);
  }

  template <typename T>
  void call_rpc(const char* name, const T& arg) {
    call_rpc(name, arg, sizeof(T));
  }

  // For structures that end in an array of variable length: len is the whole byte count.
  template <typename T>
  void call_rpc(const char* name, const T& arg, size_t len) {
    static_assert(std::is_trivially_copyable<T>::value, "arguments travel as raw bytes");
    const std::string type = type_name<T>();
    send_message(name, type.c_str(), &arg, len);
    auto status = receive();
    throw_on_error(status.get(), name);
  }

  // No argument; the result is received into out (at most len bytes).
  template <typename T>
  void call_rpc(const char* name, T* out, size_t len) {
    static_assert(std::is_trivially_copyable<T>::value, "results travel as raw bytes");
    const std::string type = type_name<T>();
    send_message(name);
    auto status = receive_message(type.c_str(), out, len);
    throw_on_error(status.get(), name);
  }

 private:
  zrpc_client* m_client = nullptr;
};

}  // namespace zrpc
