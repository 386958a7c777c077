#pragma once
// Server core of the local RPC: one reply socket with eight request contexts and a table of
// handlers sorted by name hash. Handlers append the reply (status record, optional typed result).

#include <cstddef>
#include <cstdint>

#include <nng/nng.h>

struct zrpc_server;

constexpr int kZrpcServerContexts = 8;
constexpr size_t kZrpcServerMaxUrl = 64;
constexpr size_t kZrpcServerMaxName = 63;
constexpr size_t kZrpcServerMaxText = 1023;

// Result of zrpc_server_set_rpc_handler*: the name hash is taken already (same name, or a collision).
constexpr int kZrpcServerDuplicateName = 2;

typedef void (*zrpc_server_handler)(void* userData, const void* argument, size_t argumentLength, nng_msg* reply);
typedef void (*zrpc_server_handler_no_param)(void* userData, nng_msg* reply);
typedef void (*zrpc_server_logger)(void* userData, int level, const char* function, const char* text);

// Log levels of the core: 0 each request, 2 creation and start, 3 warnings, 4 errors, 5 fatal
// (the process aborts after the message).
void zrpc_server_set_logger(zrpc_server_logger logger, void* userData);  // null: write to stderr
void zrpc_server_set_log_level(int level);

int zrpc_server_initialize();
// Only for a process that is done with NNG altogether: every socket of every user must be closed.
void zrpc_server_fini();

// 0 on success; -1 without output or URL, 1 for a URL longer than 64 characters, 1000 when a work
// context cannot be made, or the NNG code of the failing call.
int zrpc_server_create(zrpc_server** server, const char* url);
// Waits for handlers that are running; a null server is ignored.
void zrpc_server_close(zrpc_server* server);

// 0, or kZrpcServerDuplicateName when an entry with the same name hash exists (nothing changes).
int zrpc_server_set_rpc_handler(zrpc_server* server, const char* name, const char* argumentTypeName,
                                zrpc_server_handler handler, void* userData);
int zrpc_server_set_rpc_handler_no_param(zrpc_server* server, const char* name, zrpc_server_handler_no_param handler,
                                         void* userData);
int zrpc_server_update_rpc_handler_set_user_data(zrpc_server* server, const char* name, void* userData);
int zrpc_server_remove_rpc_handler(zrpc_server* server, const char* name);

// 0, or 1 when already started or when listening on the URL fails.
int zrpc_server_start_server(zrpc_server* server);

// Appends a status record; a text longer than 1023 characters is cut. format may be null.
int zrpc_server_set_status_msg(nng_msg* message, int status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Appends a typed result after the status record.
int zrpc_server_append_data(nng_msg* message, const char* typeName, const void* data, size_t len);

void zrpc_server_set_signal_handlers();
bool zrpc_server_is_signaled();
void zrpc_server_wait_for_signal_and_close(zrpc_server* server);
