#pragma once
// Server core of the local RPC: one reply socket with eight request contexts and a table of
// handlers sorted by name hash. Handlers append the reply (status record, optional typed result).
// Every operation that can fail returns a zrpc_server_result.

#include <cstddef>
#include <cstdint>

struct zrpc_server;
// The reply being built for one request; valid only inside the handler that got it.
struct zrpc_reply;

constexpr int ZRPC_SERVER_CONTEXTS = 8;
constexpr size_t ZRPC_SERVER_MAX_URL = 64;
constexpr size_t ZRPC_SERVER_MAX_NAME = 63;
constexpr size_t ZRPC_SERVER_MAX_TEXT = 1023;
// The largest request (name hash, type hash and argument) a new server takes from a peer that is
// not in this process. Every fixed-size backend structure fits; a server with larger arguments
// says so with zrpc_server_set_max_request.
constexpr size_t ZRPC_SERVER_DEFAULT_MAX_REQUEST = 1024;

enum zrpc_server_result : int {
  ZRPC_SERVER_OK = 0,
  ZRPC_SERVER_INVALID_ARGUMENT = -1,  // a required argument missing, or a name no procedure has
  ZRPC_SERVER_URL_TOO_LONG = 1,       // longer than ZRPC_SERVER_MAX_URL characters
  ZRPC_SERVER_DUPLICATE_NAME = 2,     // an entry with the same name hash exists (same name, or a collision)
  ZRPC_SERVER_ALREADY_STARTED = 3,
  ZRPC_SERVER_LISTEN_FAILED = 4,      // nothing can listen on the URL
  ZRPC_SERVER_CONTEXT_FAILED = 1000,  // a request context cannot be made
  ZRPC_SERVER_SOCKET_FAILED = 1001,   // the reply socket cannot be opened
  ZRPC_SERVER_NO_MEMORY = 1002,
};

// A text for a zrpc_server_result ("URL longer than 64 characters"); "unknown result" otherwise.
const char* zrpc_server_strerror(int result);

typedef void (*zrpc_server_handler)(void* userData, const void* argument, size_t argumentLength, zrpc_reply* reply);
typedef void (*zrpc_server_handler_no_param)(void* userData, zrpc_reply* reply);
typedef void (*zrpc_server_logger)(void* userData, int level, const char* function, const char* text);

// Log levels of the core: 0 each request, 2 creation and start, 3 warnings, 4 errors, 5 fatal
// (the process aborts after the message).
void zrpc_server_set_logger(zrpc_server_logger logger, void* userData);  // null: write to stderr
void zrpc_server_set_log_level(int level);

int zrpc_server_initialize();
// Only for a process that is done with NNG altogether: every socket of every user must be closed.
void zrpc_server_fini();

int zrpc_server_create(zrpc_server** server, const char* url);
// Waits for handlers that are running; a null server is ignored.
void zrpc_server_close(zrpc_server* server);

// The largest request, in bytes, that a peer outside this process may send (at least 4). A peer
// that announces more loses its connection before anything is allocated for the message; the
// server goes on serving everyone else. May be called before or after the start.
int zrpc_server_set_max_request(zrpc_server* server, size_t bytes);

// Nothing changes on ZRPC_SERVER_DUPLICATE_NAME.
int zrpc_server_set_rpc_handler(zrpc_server* server, const char* name, const char* argumentTypeName,
                                zrpc_server_handler handler, void* userData);
int zrpc_server_set_rpc_handler_no_param(zrpc_server* server, const char* name, zrpc_server_handler_no_param handler,
                                         void* userData);
int zrpc_server_update_rpc_handler_set_user_data(zrpc_server* server, const char* name, void* userData);
// ZRPC_SERVER_OK also when no procedure has that name.
int zrpc_server_remove_rpc_handler(zrpc_server* server, const char* name);

int zrpc_server_start_server(zrpc_server* server);

// Appends a status record; a text longer than ZRPC_SERVER_MAX_TEXT characters is cut. format may
// be null.
int zrpc_server_set_status_msg(zrpc_reply* reply, int status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Appends a typed result after the status record.
int zrpc_server_append_data(zrpc_reply* reply, const char* typeName, const void* data, size_t len);

void zrpc_server_set_signal_handlers();
bool zrpc_server_is_signaled();
void zrpc_server_wait_for_signal_and_close(zrpc_server* server);
