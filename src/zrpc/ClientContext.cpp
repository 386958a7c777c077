/*
 * Wraps the C client core in a class that owns one request socket and turns result codes into
 * ClientException. A call is a send_message followed by receive_message or receive_raw on the same
 * object. Transport failures throw at once, while a failure the server reports comes back as a
 * negative status in the returned record and throws only when that record goes through
 * throw_on_error.
 */
#include "zrpc/ClientContext.h"

#include <cstdint>
#include <mutex>
#include <new>

namespace zrpc {

const char* enum2str(int result) {
  switch (result) {
    case CLIENT_SUCCESS:
      return "CLIENT_SUCCESS";
    case CLIENT_FAILED:
      return "CLIENT_FAILED";
    case CLIENT_INVALID_ARGUMENT:
      return "CLIENT_INVALID_ARGUMENT";
    case CLIENT_MEMORY_ERROR:
      return "CLIENT_MEMORY_ERROR";
    case CLIENT_SOCKET_OPEN_FAILED:
      return "CLIENT_SOCKET_OPEN_FAILED";
    case CLIENT_SOCKET_SETOPT_FAILED:
      return "CLIENT_SOCKET_SETOPT_FAILED";
    case CLIENT_CONNECTION_ERROR:
      return "CLIENT_CONNECTION_ERROR";
    case CLIENT_TIMEOUT:
      return "CLIENT_TIMEOUT";
    case CLIENT_SEND_ERROR:
      return "CLIENT_SEND_ERROR";
    case CLIENT_RECV_ERROR:
      return "CLIENT_RECV_ERROR";
    case CLIENT_RECV_TYPE_ERROR:
      return "CLIENT_RECV_TYPE_ERROR";
    case CLIENT_RECV_LENGTH_ERROR:
      return "CLIENT_RECV_LENGTH_ERROR";
    case CLIENT_RECV_TYPE_NO_HASH_ERROR:
      return "CLIENT_RECV_TYPE_NO_HASH_ERROR";
    default:
      return "UNKNOWN";
  }
}

ClientContext::ClientContext(const std::string& url, int receiveTimeoutMs, size_t maxResult) {
  static std::once_flag initialized;
  std::call_once(initialized, [] { zrpc_client_initialize(); });
  int rv = zrpc_client_open(&m_client, url.c_str(), receiveTimeoutMs);
  if (rv == CLIENT_CONNECTION_ERROR) throw ClientException(kStatusConnectFailed, "Failed to connect to " + url);
  if (rv != CLIENT_SUCCESS) throw ClientException(kStatusTransportFailed, "");
  if (maxResult != ZRPC_CLIENT_DEFAULT_MAX_RESULT) {
    // The core limits the whole reply, so room for the status record and the 4-byte type hash is
    // added to the result size. A maxResult of SIZE_MAX would wrap that sum to a tiny limit, hence
    // the comparison by subtraction first.
    rv = maxResult > SIZE_MAX - ZRPC_CLIENT_MAX_STATUS_RECORD - 4
             ? CLIENT_INVALID_ARGUMENT
             : zrpc_client_set_max_reply(m_client, ZRPC_CLIENT_MAX_STATUS_RECORD + 4 + maxResult);
    if (rv != CLIENT_SUCCESS) {
      // The destructor does not run when the constructor throws, so the client is closed here.
      zrpc_client_close(m_client);
      throw ClientException(kStatusTransportFailed, std::string("zrpc_client_set_max_reply: ") + enum2str(rv));
    }
  }
}

ClientContext::~ClientContext() { zrpc_client_close(m_client); }

// With null data or a zero len the core sends the name hash alone, even when argumentTypeName is
// given.
void ClientContext::send_message(const char* name, const char* argumentTypeName, const void* data, size_t len) {
  const int rv = zrpc_client_send(m_client, name, argumentTypeName, data, len);
  if (rv == CLIENT_MEMORY_ERROR) throw ClientException(kStatusNoMemory, "");
  if (rv != CLIENT_SUCCESS) throw ClientException(kStatusTransportFailed, "");
}

void ClientContext::send_message(const char* name) { send_message(name, nullptr, nullptr, 0); }

// A null expectedType skips the type check. A payload shorter than len fails, a longer one is cut
// to len, and a reply without payload succeeds and leaves out untouched.
StatusPtr ClientContext::receive_message(const char* expectedType, void* out, size_t len) {
  zrpc_status_msg* status = nullptr;
  const int rv = zrpc_client_receive(m_client, &status, expectedType, out, len);
  if (rv != CLIENT_SUCCESS) {
    if (expectedType != nullptr) {
      throw ClientException(kStatusTransportFailed,
                            std::string("zrpc_client_receive (type='") + expectedType + "'): " + enum2str(rv));
    }
    throw ClientException(kStatusTransportFailed, std::string("zrpc_client_receive: ") + enum2str(rv));
  }
  return StatusPtr(status);
}

StatusPtr ClientContext::receive_raw(std::string& out) {
  zrpc_status_msg* status = nullptr;
  auto append = [](void* target, const void* data, size_t len) -> int {
    // An exception leaving this callback would skip the core's free of its status block, so
    // running out of memory goes back as a code.
    try {
      static_cast<std::string*>(target)->append(static_cast<const char*>(data), len);
    } catch (const std::bad_alloc&) {
      return CLIENT_MEMORY_ERROR;
    }
    return CLIENT_SUCCESS;
  };
  const int rv = zrpc_client_receive_cb(m_client, &status, kRawTextType, append, &out);
  if (rv != CLIENT_SUCCESS) {
    throw ClientException(kStatusTransportFailed, std::string("zrpc_client_receive: ") + enum2str(rv));
  }
  return StatusPtr(status);
}

void ClientContext::throw_on_error(const zrpc_status_msg* status, const char* name) {
  if (status == nullptr) throw std::runtime_error("zrpc: status null !?");
  if (status->status >= 0) return;
  // The core stores the text without a terminating zero, so len bounds it.
  std::string text(status->text, status->len);
  if (status->status == kStatusUnimplemented && name != nullptr) {
    // Text "busy" and name "f" give "busy, Unimplemented RPC:f".
    if (!text.empty()) text += ", ";
    text += "Unimplemented RPC:";
    text += name;
  }
  throw ClientException(status->status, text);
}

}  // namespace zrpc
