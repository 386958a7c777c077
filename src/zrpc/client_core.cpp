#include "zrpc/client_core.h"

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zrpc/common.h"

struct zrpc_client {
  nng_socket socket = NNG_SOCKET_INITIALIZER;
  size_t maxReply = ZRPC_CLIENT_DEFAULT_MAX_REPLY;
};

namespace {

// What the transport adds in front of a reply: the request's id.
constexpr size_t kRequestIdBytes = 4;

// Frees the reply message on every way out of a receive.
struct MessageGuard {
  nng_msg* msg;
  ~MessageGuard() {
    if (msg) nng_msg_free(msg);
  }
};

int copyConsumer(void* consumerData, const void* data, size_t len) {
  auto* target = static_cast<std::pair<void*, size_t>*>(consumerData);
  if (len < target->second) return CLIENT_RECV_LENGTH_ERROR;
  if (target->second > 0) std::memcpy(target->first, data, target->second);
  return CLIENT_SUCCESS;
}

}  // namespace

int zrpc_client_initialize() {
  // This NNG registers its transports itself when the first socket is opened.
  return CLIENT_SUCCESS;
}

void zrpc_client_fini() {
  // Only for a process that is done with NNG altogether: every socket of every user must be closed.
  nng_fini();
}

int zrpc_client_open(zrpc_client** client, const char* url, int receiveTimeoutMs) {
  if (client == nullptr || url == nullptr) return CLIENT_INVALID_ARGUMENT;
  *client = nullptr;
  auto* c = new (std::nothrow) zrpc_client;
  if (c == nullptr) return CLIENT_MEMORY_ERROR;
  if (nng_req0_open(&c->socket) != 0) {
    delete c;
    return CLIENT_SOCKET_OPEN_FAILED;
  }
  // Without a bound NNG allocates whatever length a peer announces.
  if (nng_socket_set_size(c->socket, NNG_OPT_RECVMAXSZ, c->maxReply + kRequestIdBytes) != 0 ||
      (receiveTimeoutMs > 0 && nng_socket_set_ms(c->socket, NNG_OPT_RECVTIMEO, receiveTimeoutMs) != 0)) {
    nng_close(c->socket);
    delete c;
    return CLIENT_SOCKET_SETOPT_FAILED;
  }
  if (nng_dial(c->socket, url, nullptr, 0) != 0) {
    nng_close(c->socket);
    delete c;
    return CLIENT_CONNECTION_ERROR;
  }
  *client = c;
  return CLIENT_SUCCESS;
}

void zrpc_client_close(zrpc_client* client) {
  if (client == nullptr) return;
  nng_close(client->socket);
  delete client;
}

int zrpc_client_set_max_reply(zrpc_client* client, size_t bytes) {
  if (client == nullptr || bytes < 8 || bytes > SIZE_MAX - kRequestIdBytes) return CLIENT_INVALID_ARGUMENT;
  if (nng_socket_set_size(client->socket, NNG_OPT_RECVMAXSZ, bytes + kRequestIdBytes) != 0) {
    return CLIENT_SOCKET_SETOPT_FAILED;
  }
  client->maxReply = bytes;
  return CLIENT_SUCCESS;
}

int zrpc_client_send(zrpc_client* client, const char* name, const char* argumentTypeName, const void* data,
                     size_t len) {
  if (client == nullptr) return CLIENT_SEND_ERROR;
  nng_msg* msg = nullptr;
  if (nng_msg_alloc(&msg, 0) != 0) return CLIENT_MEMORY_ERROR;
  int rv = nng_msg_append_u32(msg, zrpc::get_hash(name));
  if (rv == 0 && argumentTypeName != nullptr && data != nullptr && len > 0) {
    rv = nng_msg_append_u32(msg, zrpc::get_hash(argumentTypeName));
    if (rv == 0) rv = nng_msg_append(msg, data, len);
  }
  if (rv == 0) rv = nng_sendmsg(client->socket, msg, 0);
  if (rv != 0) {
    nng_msg_free(msg);
    return CLIENT_SEND_ERROR;
  }
  return CLIENT_SUCCESS;
}

int zrpc_client_receive_cb(zrpc_client* client, zrpc_status_msg** status, const char* expectedType,
                           zrpc_client_consumer consumer, void* consumerData) {
  if (status == nullptr || consumer == nullptr) return CLIENT_INVALID_ARGUMENT;
  *status = nullptr;
  if (client == nullptr) return CLIENT_RECV_ERROR;

  MessageGuard reply{nullptr};
  if (nng_recvmsg(client->socket, &reply.msg, 0) != 0) return CLIENT_RECV_ERROR;
  // The transport drops what is too long from a server outside the process; the same holds inside.
  if (nng_msg_len(reply.msg) > client->maxReply) return CLIENT_RECV_ERROR;

  uint32_t rawStatus = 0;
  uint32_t textLength = 0;
  if (nng_msg_len(reply.msg) < 8 || nng_msg_trim_u32(reply.msg, &rawStatus) != 0 ||
      nng_msg_trim_u32(reply.msg, &textLength) != 0) {
    return CLIENT_RECV_ERROR;
  }
  // The length comes from the peer: it must be covered by the bytes that arrived before anything
  // is allocated for it.
  if (textLength > nng_msg_len(reply.msg)) return CLIENT_RECV_ERROR;

  auto* block = static_cast<zrpc_status_msg*>(std::malloc(sizeof(zrpc_status_msg) + textLength));
  if (block == nullptr) return CLIENT_MEMORY_ERROR;
  block->status = static_cast<int32_t>(rawStatus);
  block->len = textLength;
  if (textLength > 0) std::memcpy(block->text, nng_msg_body(reply.msg), textLength);
  nng_msg_trim(reply.msg, textLength);

  int result = CLIENT_SUCCESS;
  const size_t rest = nng_msg_len(reply.msg);
  if (rest > 0) {
    uint32_t typeHash = 0;
    if (rest < 4 || nng_msg_trim_u32(reply.msg, &typeHash) != 0) {
      result = CLIENT_RECV_TYPE_NO_HASH_ERROR;
    } else if (expectedType != nullptr && typeHash != zrpc::get_hash(expectedType)) {
      result = CLIENT_RECV_TYPE_ERROR;
    } else {
      result = consumer(consumerData, nng_msg_body(reply.msg), nng_msg_len(reply.msg));
    }
  }
  if (result != CLIENT_SUCCESS) {
    std::free(block);
    return result;
  }
  *status = block;
  return CLIENT_SUCCESS;
}

int zrpc_client_receive(zrpc_client* client, zrpc_status_msg** status, const char* expectedType, void* out,
                        size_t len) {
  std::pair<void*, size_t> target(out, out != nullptr ? len : 0);
  return zrpc_client_receive_cb(client, status, expectedType, copyConsumer, &target);
}

void zrpc_client_release_status(zrpc_status_msg* status) { std::free(status); }
