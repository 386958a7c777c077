#pragma once
// Client core of the local RPC: one request socket per client, one request and one reply at a time.
// Every operation returns a zrpc_client_result.

#include <cstddef>
#include <cstdint>

enum zrpc_client_result : int {
  CLIENT_SUCCESS = 0,
  CLIENT_FAILED = 1,
  CLIENT_INVALID_ARGUMENT = 2,
  CLIENT_MEMORY_ERROR = 3,
  CLIENT_SOCKET_OPEN_FAILED = 4,
  CLIENT_SOCKET_SETOPT_FAILED = 5,
  CLIENT_CONNECTION_ERROR = 6,
  CLIENT_TIMEOUT = 7,  // a receive time-out is reported as CLIENT_RECV_ERROR
  CLIENT_SEND_ERROR = 8,
  CLIENT_RECV_ERROR = 9,
  CLIENT_RECV_TYPE_ERROR = 10,
  CLIENT_RECV_LENGTH_ERROR = 11,
  CLIENT_RECV_TYPE_NO_HASH_ERROR = 12,
};

// The status part of a reply: one heap block of 8 + len bytes; text is not terminated.
struct zrpc_status_msg {
  int32_t status;
  uint32_t len;
  char text[];
};

struct zrpc_client;

// The largest reply a new client takes: a status record with the longest text a server writes
// (1023 characters) and a typed result of up to 4096 bytes. A client that expects larger results
// says so with zrpc_client_set_max_reply.
constexpr size_t ZRPC_CLIENT_DEFAULT_MAX_RESULT = 4096;
constexpr size_t ZRPC_CLIENT_MAX_STATUS_RECORD = 8 + 1023;
constexpr size_t ZRPC_CLIENT_DEFAULT_MAX_REPLY = ZRPC_CLIENT_MAX_STATUS_RECORD + 4 + ZRPC_CLIENT_DEFAULT_MAX_RESULT;

// Gets the result bytes of a reply; returns 0 to accept them, or a zrpc_client_result.
typedef int (*zrpc_client_consumer)(void* consumerData, const void* data, size_t len);

int zrpc_client_initialize();
void zrpc_client_fini();

// receiveTimeoutMs <= 0 waits without limit. Dials synchronously: fails at once when nobody listens.
int zrpc_client_open(zrpc_client** client, const char* url, int receiveTimeoutMs);
void zrpc_client_close(zrpc_client* client);

// The largest reply, in bytes, this client takes (at least 8). A longer one fails the receive with
// CLIENT_RECV_ERROR; a server outside the process that announces one loses its connection before
// anything is allocated for it.
int zrpc_client_set_max_reply(zrpc_client* client, size_t bytes);

// The argument travels only when argumentTypeName and data are given and len > 0.
int zrpc_client_send(zrpc_client* client, const char* name, const char* argumentTypeName, const void* data, size_t len);
// On success *status owns a block to release with zrpc_client_release_status.
int zrpc_client_receive_cb(zrpc_client* client, zrpc_status_msg** status, const char* expectedType,
                           zrpc_client_consumer consumer, void* consumerData);
// Copies the first len result bytes to out; a shorter result is CLIENT_RECV_LENGTH_ERROR.
int zrpc_client_receive(zrpc_client* client, zrpc_status_msg** status, const char* expectedType, void* out, size_t len);
void zrpc_client_release_status(zrpc_status_msg* status);
