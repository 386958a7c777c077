/*
 * Answers requests on an NNG reply socket with eight threads, one per request context.
 * Registration keeps a table sorted by name hash under a lock; starting listens on the URL and
 * sets each thread looping: receive, look up the handler, check the argument's type hash, run the
 * handler, send. The handler appends its status record and optional result to the emptied request
 * message, which goes back as the reply. Handlers may be added, changed or removed while serving,
 * because a request works on a copy of its entry. Closing joins the threads before it frees what
 * they use.
 */
#include "zrpc/server_core.h"

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/supplemental/util/platform.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "zrpc/common.h"

namespace {

// What the transport adds in front of a request: the reply protocol's route back to the
// requester, 4 bytes per hop, at most 8 hops.
constexpr size_t kRouteBytes = 32;

// Pause before receiving again after an unexpected receive failure, so that a failure that
// persists cannot turn into a busy loop.
constexpr nng_duration kReceiveRetryMs = 10;

}  // namespace

// The reply travels in the request's own message.
struct zrpc_reply {
  nng_msg* msg;
};

// One request context, served by a thread of its own that receives, runs the handler and
// replies. A slow handler therefore never holds one of NNG's shared callback threads: those are
// few (twice the CPU count) on a small machine, and every NNG user in the process needs them.
struct zrpc_work {
  nng_aio* aio = nullptr;  // no callback: the thread waits on it
  nng_ctx ctx = NNG_CTX_INITIALIZER;
  zrpc_server* server = nullptr;
  // True from a successful open until the close, so a context is closed once, whether a failed
  // start or the teardown gets to it first.
  bool ctxOpen = false;
  std::thread thread;
};

struct zrpc_entry {
  uint32_t nameHash;
  uint32_t argumentTypeHash;  // 0 for a procedure without argument
  zrpc_server_handler handler;
  zrpc_server_handler_no_param handlerNoParam;
  void* userData;
  // Cut to 63 characters and used for messages only; lookup goes by the hash, which covers the
  // whole name.
  char name[ZRPC_SERVER_MAX_NAME + 1];
  char argumentTypeName[ZRPC_SERVER_MAX_NAME + 1];
};

struct zrpc_server {
  nng_socket socket = NNG_SOCKET_INITIALIZER;
  bool socketOpen = false;
  nng_mtx* tableLock = nullptr;
  // Each thread keeps a pointer to its own element, so the array must stay where it is while
  // threads run.
  zrpc_work works[ZRPC_SERVER_CONTEXTS];
  // Sorted by ascending nameHash and guarded by tableLock. Entries are moved with realloc and
  // memmove, so zrpc_entry must stay trivially copyable.
  zrpc_entry* table = nullptr;
  size_t count = 0;
  // Counts both hashes and the argument: the default of 1024 leaves 1016 bytes for the argument
  // itself. Atomic because the bound may change while the serving threads read it.
  std::atomic<size_t> maxRequest{ZRPC_SERVER_DEFAULT_MAX_REQUEST};
  bool started = false;
  char url[ZRPC_SERVER_MAX_URL + 1] = {};
};

namespace {

// ---- core logging --------------------------------------------------------------------------

struct CoreLog {
  // Held while the logger runs, which keeps messages from different threads apart. A logger must
  // therefore neither install another logger nor cause a core message itself, or it would wait for
  // its own lock.
  std::mutex mutex;
  bool installed = false;
  zrpc_server_logger logger = nullptr;
  void* userData = nullptr;
};

CoreLog& coreLog() {
  static CoreLog* log = new CoreLog;  // never destroyed: NNG threads may log during process exit
  return *log;
}

// Messages below this level are skipped; at 4, only errors and fatal messages pass.
std::atomic<int> g_threshold{4};

void defaultLogger(void*, int, const char* function, const char* text) {
  std::fprintf(stderr, "[%s] %s\n", function, text);
}

__attribute__((format(printf, 3, 4))) void coreLogMessage(int level, const char* function, const char* format, ...) {
  if (level >= g_threshold.load(std::memory_order_relaxed)) {
    CoreLog& log = coreLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    if (log.installed) {
      // Longer messages are cut to 1022 characters plus the terminator.
      char text[1023];
      va_list args;
      va_start(args, format);
      std::vsnprintf(text, sizeof text, format, args);
      va_end(args);
      log.logger(log.userData, level, function, text);
    }
  }
  // Outside the threshold test on purpose of effect: level 5 ends the process even when the
  // message is hidden or no logger is installed, so the statements after such a CORE_LOG are not
  // reached.
  if (level >= 5) std::abort();
}

// A macro, so that __func__ names the function that logs and not coreLogMessage.
#define CORE_LOG(level, ...) coreLogMessage((level), __func__, __VA_ARGS__)

// ---- handler table -------------------------------------------------------------------------

bool findEntry(zrpc_server* s, uint32_t nameHash, zrpc_entry* out) {
  // The entry is copied out under the lock, so the handler later runs without it and may itself
  // add or remove procedures. out is written only when the result is true.
  nng_mtx_lock(s->tableLock);
  const zrpc_entry* begin = s->table;
  const zrpc_entry* end = begin + s->count;
  // Binary search for the first hash not below nameHash: with hashes 10, 20, 30, a search for 15
  // stops at 20 and the equality test below rejects it. An empty table gives begin == end, hence
  // not found.
  const zrpc_entry* it =
      std::lower_bound(begin, end, nameHash, [](const zrpc_entry& e, uint32_t hash) { return e.nameHash < hash; });
  const bool found = it != end && it->nameHash == nameHash;
  if (found) *out = *it;
  nng_mtx_unlock(s->tableLock);
  return found;
}

int addEntry(zrpc_server* s, const zrpc_entry& entry) {
  nng_mtx_lock(s->tableLock);
  // Compares hashes, not names, since a request carries only the hash: two names with one hash
  // could not be told apart. The same name registered twice ends here too.
  for (size_t i = 0; i < s->count; ++i) {
    if (s->table[i].nameHash == entry.nameHash) {
      CORE_LOG(4, "hash collision!! '%s' and '%s'", s->table[i].name, entry.name);
      nng_mtx_unlock(s->tableLock);
      return ZRPC_SERVER_DUPLICATE_NAME;
    }
  }
  // Grows by one entry. The result goes to a separate pointer because realloc leaves the old block
  // valid when it fails.
  auto* grown = static_cast<zrpc_entry*>(std::realloc(s->table, (s->count + 1) * sizeof(zrpc_entry)));
  if (grown == nullptr) {
    nng_mtx_unlock(s->tableLock);
    CORE_LOG(5, "handler allocation error!");
    return ZRPC_SERVER_NO_MEMORY;
  }
  s->table = grown;
  s->table[s->count++] = entry;
  // Restores the order that findEntry's binary search relies on: adding 20 to 10, 30 gives 10, 30,
  // 20 before the sort and 10, 20, 30 after it.
  std::sort(s->table, s->table + s->count,
            [](const zrpc_entry& a, const zrpc_entry& b) { return a.nameHash < b.nameHash; });
  nng_mtx_unlock(s->tableLock);
  return ZRPC_SERVER_OK;
}

zrpc_entry makeEntry(const char* name, const char* argumentTypeName, void* userData) {
  // Zeroing leaves both handler pointers null. The caller then sets exactly one, and handleRequest
  // tells the two kinds of procedure apart by which one it is.
  zrpc_entry e{};
  e.nameHash = zrpc::get_hash(name);
  e.argumentTypeHash = argumentTypeName != nullptr ? zrpc::get_hash(argumentTypeName) : 0;
  e.userData = userData;
  std::snprintf(e.name, sizeof e.name, "%s", name);
  std::snprintf(e.argumentTypeName, sizeof e.argumentTypeName, "%s", argumentTypeName ? argumentTypeName : "");
  return e;
}

// ---- request handling ----------------------------------------------------------------------

// Replaces the request body in msg with the reply.
void handleRequest(zrpc_server* s, nng_msg* msg) {
  zrpc_reply reply{msg};
  uint32_t nameHash = 0;
  // Takes the big-endian hash off the front of the body. serveContext has already dropped anything
  // shorter than 4 bytes, so this read has its bytes.
  nng_msg_trim_u32(msg, &nameHash);

  zrpc_entry entry;
  if (!findEntry(s, nameHash, &entry)) {
    CORE_LOG(3, "Unimplemented");
    nng_msg_clear(msg);
    zrpc_server_set_status_msg(&reply, zrpc::kStatusUnimplemented, nullptr);
    return;
  }
  CORE_LOG(0, "RPC: %s", entry.name);

  if (entry.handler == nullptr) {
    // The bytes after the name hash mean nothing to a procedure without argument.
    nng_msg_clear(msg);
    // The handler must append a status record through reply; nothing is added for it afterwards.
    entry.handlerNoParam(entry.userData, &reply);
    return;
  }

  uint32_t typeHash = 0;
  // Fewer than 4 bytes left means that no type hash was sent, as when a client calls the procedure
  // without an argument.
  if (nng_msg_len(msg) < 4 || nng_msg_trim_u32(msg, &typeHash) != 0) {
    CORE_LOG(4, "Argument type %s expected for %s", entry.argumentTypeName, entry.name);
    nng_msg_clear(msg);
    zrpc_server_set_status_msg(&reply, zrpc::kStatusBadArgument, "Argument type %s expected for %s",
                               entry.argumentTypeName, entry.name);
    return;
  }
  if (typeHash != entry.argumentTypeHash) {
    CORE_LOG(4, "Wrong argument type for %s: %s", entry.name, entry.argumentTypeName);
    nng_msg_clear(msg);
    zrpc_server_set_status_msg(&reply, zrpc::kStatusBadArgument, "Wrong argument type %s for %s",
                               entry.argumentTypeName, entry.name);
    return;
  }

  // The handler gets a block of its own, aligned for any structure, and exactly as long as what
  // arrived; checking that length against what it expects is the handler's part.
  const size_t len = nng_msg_len(msg);
  // Stays null for a type hash with no bytes behind it, so a handler must check the length before
  // it reads the argument.
  void* argument = nullptr;
  if (len > 0) {
    argument = std::malloc(len);
    if (argument == nullptr) {
      nng_msg_clear(msg);
      zrpc_server_set_status_msg(&reply, zrpc::kStatusHandlerFailed, "No memory for the argument of %s", entry.name);
      return;
    }
    std::memcpy(argument, nng_msg_body(msg), len);
  }
  // Possible only because the argument was copied out. The reply must start in an empty body, or
  // the client would read request bytes as the status.
  nng_msg_clear(msg);
  // argument is valid only until the handler returns. A handler must not let an exception out: it
  // would leave the thread function and terminate the process.
  entry.handler(entry.userData, argument, len, &reply);
  std::free(argument);
}

void serveContext(zrpc_work* w) {
  for (;;) {
    nng_ctx_recv(w->ctx, w->aio);
    nng_aio_wait(w->aio);
    const int rv = nng_aio_result(w->aio);
    // The regular way out of the loop: closing the context ends the waiting receive, and
    // destroyServer can then join this thread.
    if (rv == NNG_ECLOSED || rv == NNG_ECANCELED) {
      CORE_LOG(0, "nng_ctx closed");
      return;
    }
    if (rv != 0) {
      // One failed receive must not take the process, or even this context, down; the pause
      // keeps a failure that persists from becoming a busy loop.
      CORE_LOG(4, "nng_ctx_recv: %s", nng_strerror(rv));
      ZLOG_ERROR("zrpc server %s: nng_ctx_recv: %s", w->server->url, nng_strerror(rv));
      nng_msleep(kReceiveRetryMs);
      continue;
    }
    CORE_LOG(0, "Received message!");
    nng_msg* msg = nng_aio_get_msg(w->aio);
    // From here the message belongs to this loop. Leaving it in the aio would let destroyServer
    // free it a second time.
    nng_aio_set_msg(w->aio, nullptr);
    // Too short for a name hash, so there is nothing to look up; the request is dropped without a
    // reply and the context receives the next one.
    if (nng_msg_len(msg) < 4) {
      nng_msg_free(msg);
      continue;
    }
    // The transport drops what is too long from peers outside the process; this catches the same
    // from peers inside it, so a bound that is too small shows on every transport alike.
    if (nng_msg_len(msg) > w->server->maxRequest.load(std::memory_order_relaxed)) {
      CORE_LOG(4, "request of %zu bytes dropped", nng_msg_len(msg));
      ZLOG_ERROR("zrpc server %s: request of %zu bytes dropped, at most %zu expected", w->server->url, nng_msg_len(msg),
                 w->server->maxRequest.load(std::memory_order_relaxed));
      nng_msg_free(msg);
      continue;
    }
    handleRequest(w->server, msg);
    nng_aio_set_msg(w->aio, msg);
    nng_ctx_send(w->ctx, w->aio);
    nng_aio_wait(w->aio);
    // A successful send hands the message over to NNG; after a failed one it is still ours and
    // must be freed here. Either way the aio's pointer is stale and is cleared below.
    if (nng_aio_result(w->aio) != 0) {
      nng_msg_free(nng_aio_get_msg(w->aio));
      CORE_LOG(4, "error sending async message!");
    }
    nng_aio_set_msg(w->aio, nullptr);
  }
}

// Also takes a half-built server from zrpc_server_create: the flags and null pointers tell which
// parts exist. It must not be called from a handler, because that handler's thread would have to
// join itself.
void destroyServer(zrpc_server* s) {
  // Contexts close first, and the socket only once no thread can use them: closing the socket
  // under a context operation that has just begun frees the protocol state it locks.
  // A waiting receive ends with NNG_ECLOSED; a thread inside a handler finishes it and its reply
  // fails on the closed context.
  for (zrpc_work& w : s->works) {
    if (w.ctxOpen) nng_ctx_close(w.ctx);
    w.ctxOpen = false;
  }
  for (zrpc_work& w : s->works) {
    if (w.thread.joinable()) w.thread.join();
  }
  if (s->socketOpen) nng_close(s->socket);
  for (zrpc_work& w : s->works) {
    if (w.aio == nullptr) continue;
    // Finds a message only if a thread left one behind, as serveContext clears the pointer
    // whenever ownership moves on.
    if (nng_msg* left = nng_aio_get_msg(w.aio)) nng_msg_free(left);
    nng_aio_free(w.aio);
  }
  if (s->tableLock != nullptr) nng_mtx_free(s->tableLock);
  std::free(s->table);
  delete s;
}

// ---- signals ---------------------------------------------------------------------------------

volatile std::sig_atomic_t g_signaled = 0;
std::atomic<bool> g_signalHandlersSet{false};

// Only sets a flag, which is about all that a signal handler may do; the waiting thread notices it
// by polling. Nothing resets the flag, so one signal counts for every later check in the process.
void onSignal(int) { g_signaled = 1; }

}  // namespace

void zrpc_server_set_logger(zrpc_server_logger logger, void* userData) {
  CoreLog& log = coreLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.installed = true;
  // A null logger selects stderr. Before the first call to this function no message is written
  // anywhere.
  log.logger = logger != nullptr ? logger : defaultLogger;
  log.userData = userData;
}

void zrpc_server_set_log_level(int level) { g_threshold.store(level, std::memory_order_relaxed); }

int zrpc_server_initialize() {
  // This NNG registers its transports itself when the first socket is opened.
  return 0;
}

void zrpc_server_fini() { nng_fini(); }

const char* zrpc_server_strerror(int result) {
  switch (result) {
    case ZRPC_SERVER_OK:
      return "success";
    case ZRPC_SERVER_INVALID_ARGUMENT:
      return "invalid argument";
    case ZRPC_SERVER_URL_TOO_LONG:
      return "URL longer than 64 characters";
    case ZRPC_SERVER_DUPLICATE_NAME:
      return "a handler with the same name hash exists";
    case ZRPC_SERVER_ALREADY_STARTED:
      return "server already started";
    case ZRPC_SERVER_LISTEN_FAILED:
      return "cannot listen on the URL";
    case ZRPC_SERVER_CONTEXT_FAILED:
      return "cannot allocate the request contexts";
    case ZRPC_SERVER_SOCKET_FAILED:
      return "cannot open the reply socket";
    case ZRPC_SERVER_NO_MEMORY:
      return "out of memory";
    default:
      return "unknown result";
  }
}

int zrpc_server_create(zrpc_server** server, const char* url) {
  // A URL of exactly 64 characters still fits, as the buffer has one more byte for the terminator.
  // Once past the argument check, a failure leaves *server null.
  if (server == nullptr || url == nullptr) return ZRPC_SERVER_INVALID_ARGUMENT;
  *server = nullptr;
  if (std::strlen(url) > ZRPC_SERVER_MAX_URL) return ZRPC_SERVER_URL_TOO_LONG;

  auto* s = new (std::nothrow) zrpc_server;
  if (s == nullptr) {
    CORE_LOG(5, "server allocation failed");
    return ZRPC_SERVER_NO_MEMORY;
  }
  int rv = nng_rep0_open(&s->socket);
  if (rv != 0) {
    CORE_LOG(4, "nng_rep0_open %s", nng_strerror(rv));
    // The failure paths from here on go through destroyServer, so each resource must be recorded
    // in s as soon as it exists.
    destroyServer(s);
    return ZRPC_SERVER_SOCKET_FAILED;
  }
  s->socketOpen = true;
  // Without a bound NNG allocates whatever length a peer announces.
  rv = nng_socket_set_size(s->socket, NNG_OPT_RECVMAXSZ, ZRPC_SERVER_DEFAULT_MAX_REQUEST + kRouteBytes);
  if (rv != 0) {
    CORE_LOG(4, "nng_socket_set_size %s", nng_strerror(rv));
    destroyServer(s);
    return ZRPC_SERVER_SOCKET_FAILED;
  }

  for (zrpc_work& w : s->works) {
    w.server = s;
    rv = nng_aio_alloc(&w.aio, nullptr, nullptr);
    if (rv != 0) {
      // Makes sure the teardown skips this element instead of freeing an aio that was never made.
      w.aio = nullptr;
      CORE_LOG(4, "nng_aio_alloc %s", nng_strerror(rv));
      CORE_LOG(4, "alloc_work failed");
      destroyServer(s);
      return ZRPC_SERVER_CONTEXT_FAILED;
    }
    rv = nng_ctx_open(&w.ctx, s->socket);
    if (rv != 0) {
      CORE_LOG(5, "nng_ctx_open %s", nng_strerror(rv));
    } else {
      w.ctxOpen = true;
    }
  }

  rv = nng_mtx_alloc(&s->tableLock);
  if (rv != 0) {
    s->tableLock = nullptr;
    CORE_LOG(4, "nng_mtx_alloc %s", nng_strerror(rv));
    destroyServer(s);
    return ZRPC_SERVER_NO_MEMORY;
  }
  std::snprintf(s->url, sizeof s->url, "%s", url);
  CORE_LOG(2, "server created at %s", s->url);
  *server = s;
  return ZRPC_SERVER_OK;
}

void zrpc_server_close(zrpc_server* server) {
  if (server != nullptr) destroyServer(server);
}

int zrpc_server_set_max_request(zrpc_server* server, size_t bytes) {
  // 0 would mean no bound at all to NNG.
  if (server == nullptr || bytes < 4 || bytes > SIZE_MAX - kRouteBytes) return ZRPC_SERVER_INVALID_ARGUMENT;
  // NNG's limit includes the route, hence the extra 32 bytes: a bound of 4096 is set as 4128. The
  // check above keeps this sum from wrapping round. Our own bound changes only after NNG has
  // accepted the new one.
  const int rv = nng_socket_set_size(server->socket, NNG_OPT_RECVMAXSZ, bytes + kRouteBytes);
  if (rv != 0) {
    CORE_LOG(4, "nng_socket_set_size %s", nng_strerror(rv));
    return ZRPC_SERVER_INVALID_ARGUMENT;
  }
  server->maxRequest.store(bytes, std::memory_order_relaxed);
  return ZRPC_SERVER_OK;
}

int zrpc_server_set_rpc_handler(zrpc_server* server, const char* name, const char* argumentTypeName,
                                zrpc_server_handler handler, void* userData) {
  if (server == nullptr || name == nullptr || argumentTypeName == nullptr || handler == nullptr) {
    return ZRPC_SERVER_INVALID_ARGUMENT;
  }
  zrpc_entry e = makeEntry(name, argumentTypeName, userData);
  e.handler = handler;
  return addEntry(server, e);
}

int zrpc_server_set_rpc_handler_no_param(zrpc_server* server, const char* name, zrpc_server_handler_no_param handler,
                                         void* userData) {
  if (server == nullptr || name == nullptr || handler == nullptr) return ZRPC_SERVER_INVALID_ARGUMENT;
  zrpc_entry e = makeEntry(name, nullptr, userData);
  e.handlerNoParam = handler;
  return addEntry(server, e);
}

int zrpc_server_update_rpc_handler_set_user_data(zrpc_server* server, const char* name, void* userData) {
  if (server == nullptr || name == nullptr) return ZRPC_SERVER_INVALID_ARGUMENT;
  const uint32_t hash = zrpc::get_hash(name);
  int rv = ZRPC_SERVER_INVALID_ARGUMENT;
  nng_mtx_lock(server->tableLock);
  for (size_t i = 0; i < server->count; ++i) {
    if (server->table[i].nameHash == hash) {
      // Requests that have already copied their entry go on with the old userData, so the caller
      // must keep it alive until they end. The hash stays the same, so the order does too.
      server->table[i].userData = userData;
      rv = ZRPC_SERVER_OK;
      break;
    }
  }
  nng_mtx_unlock(server->tableLock);
  return rv;
}

int zrpc_server_remove_rpc_handler(zrpc_server* server, const char* name) {
  if (server == nullptr || name == nullptr) return ZRPC_SERVER_OK;
  const uint32_t hash = zrpc::get_hash(name);
  nng_mtx_lock(server->tableLock);
  for (size_t i = 0; i < server->count; ++i) {
    if (server->table[i].nameHash == hash) {
      // Closes the gap and keeps the order: removing index 1 of 5 moves 3 entries down. The block
      // keeps its size until the next addEntry. Removal does not wait for a running handler, whose
      // userData must outlive it.
      std::memmove(&server->table[i], &server->table[i + 1], (server->count - i - 1) * sizeof(zrpc_entry));
      --server->count;
      break;
    }
  }
  nng_mtx_unlock(server->tableLock);
  return ZRPC_SERVER_OK;
}

int zrpc_server_start_server(zrpc_server* server) {
  if (server == nullptr) return ZRPC_SERVER_INVALID_ARGUMENT;
  // started is a plain bool, so calls that start the same server must not overlap.
  if (server->started) {
    CORE_LOG(3, "server has already been started");
    return ZRPC_SERVER_ALREADY_STARTED;
  }
  // Comes before the threads, so that a URL that cannot be listened on fails with nothing to undo.
  const int rv = nng_listen(server->socket, server->url, nullptr, 0);
  if (rv != 0) {
    CORE_LOG(4, "nng_listen %s", nng_strerror(rv));
    return ZRPC_SERVER_LISTEN_FAILED;
  }
  try {
    for (zrpc_work& w : server->works) w.thread = std::thread(serveContext, &w);
  } catch (const std::system_error& e) {
    CORE_LOG(4, "cannot start the request threads: %s", e.what());
    // Some threads may already be running. Closing the contexts makes them return, and they must
    // be joined because destroying a joinable std::thread terminates the process. Clearing ctxOpen
    // keeps destroyServer from closing the contexts again.
    for (zrpc_work& w : server->works) {
      if (w.ctxOpen) nng_ctx_close(w.ctx);
      w.ctxOpen = false;
    }
    for (zrpc_work& w : server->works) {
      if (w.thread.joinable()) w.thread.join();
    }
    return ZRPC_SERVER_CONTEXT_FAILED;
  }
  server->started = true;
  CORE_LOG(2, "server started for url '%s'", server->url);
  return ZRPC_SERVER_OK;
}

int zrpc_server_set_status_msg(zrpc_reply* reply, int status, const char* format, ...) {
  if (reply == nullptr) return ZRPC_SERVER_INVALID_ARGUMENT;
  char text[ZRPC_SERVER_MAX_TEXT + 1];
  size_t length = 0;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) {
      const int m = std::snprintf(text, sizeof text, "error formatting message, format: %s", format);
      if (m < 0) std::snprintf(text, sizeof text, "%s", "error formatting message, format string too long");
    }
    // Measured afresh because vsnprintf returns the length the text would have had: for 2000
    // characters n is 2000, but text holds 1023.
    length = std::strlen(text);
  }
  // Both numbers go out big-endian. Status -96 with the text "abc" becomes FF FF FF A0, 00 00 00
  // 03, 61 62 63, 11 bytes in all; a null format gives length 0 and no text.
  int rv = nng_msg_append_u32(reply->msg, static_cast<uint32_t>(status));
  if (rv == 0) rv = nng_msg_append_u32(reply->msg, static_cast<uint32_t>(length));
  if (rv == 0 && length > 0) rv = nng_msg_append(reply->msg, text, length);
  return rv == 0 ? ZRPC_SERVER_OK : ZRPC_SERVER_NO_MEMORY;
}

int zrpc_server_append_data(zrpc_reply* reply, const char* typeName, const void* data, size_t len) {
  if (reply == nullptr) return ZRPC_SERVER_INVALID_ARGUMENT;
  // The client finds this hash right behind the status text, so the status record must have been
  // appended first. A null typeName is tagged 0.
  int rv = nng_msg_append_u32(reply->msg, zrpc::get_hash(typeName));
  if (rv == 0 && len > 0) rv = nng_msg_append(reply->msg, data, len);
  return rv == 0 ? ZRPC_SERVER_OK : ZRPC_SERVER_NO_MEMORY;
}

void zrpc_server_set_signal_handlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  g_signalHandlersSet = true;
}

bool zrpc_server_is_signaled() {
  // Without the handlers the flag could never be set and a waiting loop would not end, so this
  // level 5 message aborts the process instead.
  if (!g_signalHandlersSet) CORE_LOG(5, "zrpc_server_set_signal_handlers has not been called!");
  return g_signaled != 0;
}

void zrpc_server_wait_for_signal_and_close(zrpc_server* server) {
  while (!zrpc_server_is_signaled()) nng_msleep(50);
  // Runs on the waiting thread, not in the signal handler, since closing joins threads and frees
  // memory. server is invalid afterwards.
  zrpc_server_close(server);
}
