// The server against hand-made requests and against the client, over inproc and ipc.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zrpc/ClientContext.h"
#include "zrpc/Server.h"

using namespace zrpc_test;

// Argument structures travel as raw bytes tagged with their bare names, so they live at global
// scope.
struct info_msg {
  int32_t channels;
  int32_t frames;
  int32_t sample_rate;
};
// Has the same layout and size as info_msg, so only the type tag can tell the two apart.
struct other_info_msg {
  int32_t channels;
  int32_t frames;
  int32_t sample_rate;
};
// sizeof covers just the 4 bytes of frames, so whoever sends or registers this type has to give
// the real length.
struct block_msg {
  int32_t frames;
  float samples[];
};
using namespace std::chrono_literals;

namespace {

// A request begins with these 4 bytes. For a procedure with an argument, 4 bytes of type hash and
// the raw argument follow.
Bytes nameHash(const char* name) { return be32(zrpc::get_hash(name)); }

// Gives each test its own running server on the transport named by the parameter. The handlers
// cover the ways a call can end: normal return, the server's own exception, a standard one and
// something that is no exception class at all.
class ServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    url = uniqueUrl(GetParam());
    server = std::make_unique<zrpc::Server>(url);
    server->setHandlerWithArg<info_msg>("takes_info", [this](const info_msg& info) {
      // Handlers do not run on the test's thread, so received and noArgCalls are touched only
      // under the mutex.
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(info);
    });
    server->setHandler("no_arg", [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++noArgCalls;
    });
    server->setHandler("throws_server_exception",
                       [] { throw zrpc::ServerException(-99, "timeout waiting for fifo draining"); });
    server->setHandler("throws_std", [] { throw std::runtime_error("bad thing"); });
    server->setHandler("throws_other", [] { throw 42; });
    // 2000 characters lie well beyond the 1023 that a status record keeps.
    server->setHandler("long_text", [] { throw zrpc::ServerException(-5, std::string(2000, 'x')); });
    // Would be garbled, or read arguments that do not exist, if the text were ever used as a
    // format string.
    server->setHandler("percent_text", [] { throw zrpc::ServerException(-7, "100% %s %n"); });
    server->startServer();
  }

  std::string url;
  std::unique_ptr<zrpc::Server> server;
  std::mutex mutex;
  std::vector<info_msg> received;
  int noArgCalls = 0;
};

}  // namespace

TEST_P(ServerTest, AnswersEveryRequestShapeWithItsStatusRecord) {
  const info_msg info{1, 512, 48000};
  const Bytes infoHash = be32(zrpc::get_hash("info_msg"));
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
  };
  // Each reply is compared byte for byte. info_msg has three 4-byte fields, hence "expected 12":
  // the first 8 bytes alone report length 8, and four extra bytes report 16. Two bytes of a type
  // hash count as no type at all. A procedure without argument ignores whatever follows its name.
  const std::vector<Case> cases{
      {"unknown procedure", nameHash("nope"), statusRecord(-98)},
      {"argument missing", nameHash("takes_info"), statusRecord(-96, "Argument type info_msg expected for takes_info")},
      {"type hash cut short", nameHash("takes_info") + "ab",
       statusRecord(-96, "Argument type info_msg expected for takes_info")},
      {"other type", nameHash("takes_info") + be32(zrpc::get_hash("other_info_msg")) + raw(info),
       statusRecord(-96, "Wrong argument type info_msg for takes_info")},
      {"argument cut short", nameHash("takes_info") + infoHash + raw(info).substr(0, 8),
       statusRecord(-96, "Wrong argument length 8 for takes_info, expected 12")},
      {"argument too long", nameHash("takes_info") + infoHash + raw(info) + "xyzw",
       statusRecord(-96, "Wrong argument length 16 for takes_info, expected 12")},
      {"type hash without argument", nameHash("takes_info") + infoHash,
       statusRecord(-96, "Wrong argument length 0 for takes_info, expected 12")},
      {"good call", nameHash("takes_info") + infoHash + raw(info), statusRecord(0)},
      {"extra bytes for a procedure without argument", nameHash("no_arg") + "junk", statusRecord(0)},
      {"server exception", nameHash("throws_server_exception"), statusRecord(-99, "timeout waiting for fifo draining")},
      {"standard exception", nameHash("throws_std"), statusRecord(-99, "bad thing")},
      {"anything else", nameHash("throws_other"), statusRecord(-99, "Unknown exception")},
      {"text cut to 1023", nameHash("long_text"), statusRecord(-5, std::string(1023, 'x'))},
      {"text is never a format", nameHash("percent_text"), statusRecord(-7, "100% %s %n")},
  };
  // One peer sends all the requests, so an error reply must also leave the connection usable for
  // the next case.
  RawRequester peer(url);
  for (const Case& c : cases) EXPECT_EQ(peer.request(c.request), c.reply) << c.what;

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(received.size(), 1u);  // only the good call reached the handler
  EXPECT_EQ(received[0].frames, 512);
  EXPECT_EQ(received[0].sample_rate, 48000);
  EXPECT_EQ(noArgCalls, 1);
}

TEST_P(ServerTest, RequestShorterThanANameGetsNoReplyAndServingGoesOn) {
  RawRequester impatient(url, 200);
  Bytes reply;
  // Two bytes cannot hold the 4-byte name hash, so there is no procedure to look up and no status
  // record comes back.
  EXPECT_FALSE(impatient.request("ab", reply));
  RawRequester peer(url);
  EXPECT_EQ(peer.request(nameHash("no_arg")), statusRecord(0));
}

TEST_P(ServerTest, ClientSeesTheServersVerdicts) {
  zrpc::ClientContext client(url, 2000);
  struct Case {
    const char* what;
    std::function<void()> call;
    int code;
    std::string text;
  };
  // Code and text come from the server's status record, except for the unknown procedure: its
  // record carries -98 without a text, and the client's exception names the procedure.
  const std::vector<Case> cases{
      {"unknown", [&] { client.call_rpc("nope"); }, -98, "Unimplemented RPC:nope"},
      {"wrong type",
       [&] {
         // The tag follows the type of the argument, so equal size and layout do not help here.
         client.call_rpc("takes_info", other_info_msg{2, 256, 48000});
       },
       -96, "Wrong argument type info_msg for takes_info"},
      {"missing argument", [&] { client.call_rpc("takes_info"); }, -96,
       "Argument type info_msg expected for takes_info"},
      {"short argument",
       [&] {
         // The explicit length sends only 8 of the 12 bytes.
         client.call_rpc("takes_info", info_msg{1, 2, 3}, 8);
       },
       -96, "Wrong argument length 8 for takes_info, expected 12"},
      {"handler", [&] { client.call_rpc("throws_std"); }, -99, "bad thing"},
      {"handler's own", [&] { client.call_rpc("throws_server_exception"); }, -99, "timeout waiting for fifo draining"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const zrpc::ClientException& e) {
      EXPECT_EQ(e.code(), c.code) << c.what;
      EXPECT_EQ(e.what(), c.text) << c.what;
    }
  }
  // The same client goes on after six failed calls, so a failure must not leave it unusable.
  EXPECT_NO_THROW(client.call_rpc("takes_info", info_msg{1, 64, 44100}));
  EXPECT_NO_THROW(client.call_rpc("no_arg"));
}

TEST_P(ServerTest, DuplicateNameThrowsAndTheFirstHandlerStays) {
  EXPECT_THROW(server->setHandler("no_arg", [] { throw std::runtime_error("second"); }), std::runtime_error);
  // Names alone identify a handler; one with an argument collides with one without.
  EXPECT_THROW(server->setHandlerWithArg<info_msg>("no_arg", [](const info_msg&) {}), std::runtime_error);
  zrpc::ClientContext client(url, 2000);
  EXPECT_NO_THROW(client.call_rpc("no_arg"));
  std::lock_guard<std::mutex> lock(mutex);
  // The count proves that the first handler ran. The second would have thrown and failed the call.
  EXPECT_EQ(noArgCalls, 1);
}

// Runs every TEST_P above once per transport; the value reaches uniqueUrl() through GetParam().
INSTANTIATE_TEST_SUITE_P(Transports, ServerTest, ::testing::Values("inproc", "ipc"));

namespace {

// Handlers that hold until released, counting how many run at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  // The highest value running ever reached, kept because running itself falls again after the
  // release.
  int most = 0;
  int done = 0;
  bool open = false;

  // Waiting gives up the mutex, so further handlers can enter and be counted while earlier ones
  // are held. Once open is set it stays set, and later callers pass straight through.
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    --running;
    ++done;
  }
  // Waits for exactly n handlers to be inside and returns false if that has not happened within 10
  // s.
  bool waitRunning(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return running == n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

}  // namespace

TEST(ServerConcurrency, EightHandlersRunAtOnceAndANinthWaitsWithoutBeingLost) {
  const std::string url = uniqueUrl("inproc");
  Gate gate;
  zrpc::Server server(url);
  server.setHandler("slow", [&gate] { gate.pass(); });
  server.startServer();

  std::vector<std::future<void>> calls;
  // Each call blocks until its reply, so each needs a thread and a client of its own.
  for (int i = 0; i < 9; ++i) {
    calls.push_back(std::async(std::launch::async, [&url] {
      zrpc::ClientContext client(url, 20000);
      client.call_rpc("slow");
    }));
  }
  ASSERT_TRUE(gate.waitRunning(8));
  // Eight are inside; this pause gives a ninth handler time to show up if the server would let it.
  std::this_thread::sleep_for(200ms);
  {
    // Held in a block of its own, because release() below locks the same mutex and would deadlock
    // with it.
    std::lock_guard<std::mutex> lock(gate.mutex);
    EXPECT_EQ(gate.running, 8) << "a ninth handler ran beside eight others";
  }
  gate.release();
  // get() rethrows a client's exception, so a request that was lost would show here.
  for (auto& call : calls) EXPECT_NO_THROW(call.get());
  EXPECT_EQ(gate.done, 9);
  // The ninth call ran only after one of the eight had left.
  EXPECT_EQ(gate.most, 8);
}

// NNG runs every callback of the process on a small pool (twice the CPU count, at most 16
// threads). Handlers that wait must not hold those threads, or a few slow calls stall every other
// NNG user, and a small machine could not even run eight handlers of one server at once.
TEST(ServerConcurrency, HeldHandlersLeaveNngsCallbackThreadsFree) {
  // hardware_concurrency() may return 0, hence the max. With 4 CPUs the pool is 8, with 8 or more
  // it stays at 16.
  const int pool = std::min(16, 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  // Rounds up, so that 8 held handlers per server are at least as many as the pool's threads: a
  // pool of 8 needs one server, 16 needs two, and 4 still takes one.
  const int servers = (pool + 7) / 8;
  Gate gate;
  std::vector<std::unique_ptr<zrpc::Server>> busy;
  std::vector<std::future<void>> calls;
  for (int s = 0; s < servers; ++s) {
    const std::string url = uniqueUrl("inproc");
    busy.push_back(std::make_unique<zrpc::Server>(url));
    busy.back()->setHandler("slow", [&gate] { gate.pass(); });
    busy.back()->startServer();
    for (int i = 0; i < 8; ++i) {
      // url is captured by value, because the loop's string is gone before the call is sure to
      // have used it.
      calls.push_back(std::async(std::launch::async, [url] {
        zrpc::ClientContext client(url, 20000);
        client.call_rpc("slow");
      }));
    }
  }
  ASSERT_TRUE(gate.waitRunning(8 * servers)) << "fewer handlers at once than contexts";

  const std::string url = uniqueUrl("inproc");
  // If the held handlers occupied NNG's threads, none would be left to serve this unrelated server
  // and the ping would fail.
  zrpc::Server idle(url);
  idle.setHandler("ping", [] {});
  idle.startServer();
  zrpc::ClientContext client(url, 2000);
  EXPECT_NO_THROW(client.call_rpc("ping"));

  // The gate opens only after the ping has been answered; earlier it would free the very threads
  // the test is about.
  gate.release();
  for (auto& call : calls) EXPECT_NO_THROW(call.get());
}

TEST(ServerLifecycle, DestructionWaitsForARunningHandler) {
  const std::string url = uniqueUrl("inproc");
  Gate gate;
  auto server = std::make_unique<zrpc::Server>(url);
  server->setHandler("slow", [&gate] { gate.pass(); });
  server->startServer();

  auto call = std::async(std::launch::async, [&url] {
    zrpc::ClientContext client(url, 1000);
    client.call_rpc("slow");
  });
  ASSERT_TRUE(gate.waitRunning(1));
  // Runs on another thread because reset() is expected to block until the handler returns, and the
  // handler returns only after gate.release() here.
  auto destroyed = std::async(std::launch::async, [&server] { server.reset(); });
  // A timeout is the wanted outcome: destruction is still waiting for the handler.
  EXPECT_EQ(destroyed.wait_for(100ms), std::future_status::timeout);
  gate.release();
  destroyed.get();
  // Read without the lock, which is fine because the destruction that waited for the handler has
  // finished.
  EXPECT_EQ(gate.done, 1);
  EXPECT_THROW(call.get(), zrpc::ClientException);  // the reply could not go out any more
}

TEST(ServerLifecycle, CreationAndStartFailuresThrowWithTheCoresReason) {
  const std::string url64 = "inproc://" + std::string(64 - 9, 'u');
  const std::string url65 = url64 + "v";
  zrpc_server* core = nullptr;
  EXPECT_EQ(zrpc_server_create(&core, url65.c_str()), ZRPC_SERVER_URL_TOO_LONG);
  EXPECT_EQ(zrpc_server_create(&core, nullptr), ZRPC_SERVER_INVALID_ARGUMENT);
  ASSERT_EQ(zrpc_server_create(&core, url64.c_str()), ZRPC_SERVER_OK);
  // A server that was created but never started can be closed as well, and closing null is
  // allowed.
  zrpc_server_close(core);
  zrpc_server_close(nullptr);

  // Turns the expected exception into its text; "(no error)" makes a missing exception fail the
  // comparison.
  auto failure = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no error)";
  };
  EXPECT_EQ(failure([&] { zrpc::Server server(url65); }), "Failed to create server: URL longer than 64 characters");
  zrpc::Server server(uniqueUrl("inproc"));
  server.startServer();
  EXPECT_EQ(failure([&] { server.startServer(); }), "Failed to start server: server already started");
  // Creation does not look at the scheme. The URL is first used for listening, so the failure
  // appears in startServer().
  zrpc::Server unreachable("nosuch://place");
  EXPECT_EQ(failure([&] { unreachable.startServer(); }), "Failed to start server: cannot listen on the URL");
  EXPECT_EQ(failure([&] {
              // The first registration succeeds even though the server is already running; the
              // second one is what throws.
              server.setHandler("x", [] {});
              server.setHandler("x", [] {});
            }),
            "Failed to register RPC 'x': a handler with the same name hash exists");
}

// The numbers are part of the core's interface: a backend written against it compares them.
TEST(ServerCore, ResultNamesKeepTheirNumbersAndEachHasItsText) {
  struct Case {
    zrpc_server_result result;
    int number;
    const char* text;
  };
  // Negative, small and four-digit values follow no single sequence, so a new result must not
  // shift the existing ones.
  for (const Case& c : std::vector<Case>{
           {ZRPC_SERVER_OK, 0, "success"},
           {ZRPC_SERVER_INVALID_ARGUMENT, -1, "invalid argument"},
           {ZRPC_SERVER_URL_TOO_LONG, 1, "URL longer than 64 characters"},
           {ZRPC_SERVER_DUPLICATE_NAME, 2, "a handler with the same name hash exists"},
           {ZRPC_SERVER_ALREADY_STARTED, 3, "server already started"},
           {ZRPC_SERVER_LISTEN_FAILED, 4, "cannot listen on the URL"},
           {ZRPC_SERVER_CONTEXT_FAILED, 1000, "cannot allocate the request contexts"},
           {ZRPC_SERVER_SOCKET_FAILED, 1001, "cannot open the reply socket"},
           {ZRPC_SERVER_NO_MEMORY, 1002, "out of memory"},
       }) {
    EXPECT_EQ(static_cast<int>(c.result), c.number) << c.text;
    EXPECT_STREQ(zrpc_server_strerror(c.result), c.text);
  }
  // 5 falls in the gap between 4 and 1000 and stands for any number without a name.
  EXPECT_STREQ(zrpc_server_strerror(5), "unknown result");
}

namespace {

struct CoreRecord {
  int level;
  std::string function;
  std::string text;
};
// The logger set by a test belongs to no particular server and is not taken back, so what it
// writes to has to outlive the test.
std::mutex g_coreMutex;
std::vector<CoreRecord> g_coreRecords;

// Can be called from any thread that logs, hence the lock. Both texts are copied into strings, so
// the core may reuse its buffers.
void recordCoreLog(void*, int level, const char* function, const char* text) {
  std::lock_guard<std::mutex> lock(g_coreMutex);
  g_coreRecords.push_back({level, function, text});
}

// Matches level and whole text exactly, at any position, since records of different threads may
// interleave.
bool coreLogged(int level, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_coreMutex);
  for (const auto& r : g_coreRecords)
    if (r.level == level && r.text == text) return true;
  return false;
}

// Reads the integer at the time of the call, so the status in the reply tells which pointer the
// table holds at that moment.
void handlerStatus(void* userData, zrpc_reply* reply) {
  zrpc_server_set_status_msg(reply, *static_cast<int*>(userData), nullptr);
}

}  // namespace

TEST(ServerCore, TableEntriesCanBeRepointedAndRemoved) {
  // Set before the server is created, because the creation record is checked too. Level 0 lets
  // through the lowest records expected below.
  zrpc_server_set_logger(recordCoreLog, nullptr);
  zrpc_server_set_log_level(0);
  const std::string url = uniqueUrl("inproc");
  zrpc_server* core = nullptr;
  ASSERT_EQ(zrpc_server_create(&core, url.c_str()), 0);
  // The table stores the address and not the value, so both variables have to live until the
  // server is closed.
  int first = 1, second = 2;
  ASSERT_EQ(zrpc_server_set_rpc_handler_no_param(core, "status", handlerStatus, &first), 0);
  EXPECT_EQ(zrpc_server_set_rpc_handler_no_param(core, "status", handlerStatus, &second), ZRPC_SERVER_DUPLICATE_NAME);
  ASSERT_EQ(zrpc_server_start_server(core), ZRPC_SERVER_OK);
  EXPECT_EQ(zrpc_server_start_server(core), ZRPC_SERVER_ALREADY_STARTED);

  RawRequester peer(url);
  EXPECT_EQ(peer.request(nameHash("status")), statusRecord(1));
  // Takes effect on a running server: the same request that gave status 1 now gives 2. A name that
  // is not in the table is an error.
  EXPECT_EQ(zrpc_server_update_rpc_handler_set_user_data(core, "status", &second), 0);
  EXPECT_EQ(zrpc_server_update_rpc_handler_set_user_data(core, "absent", &second), ZRPC_SERVER_INVALID_ARGUMENT);
  EXPECT_EQ(peer.request(nameHash("status")), statusRecord(2));
  EXPECT_EQ(zrpc_server_remove_rpc_handler(core, "status"), 0);
  // Removing a name that is already gone still counts as success, unlike updating one.
  EXPECT_EQ(zrpc_server_remove_rpc_handler(core, "status"), 0);
  EXPECT_EQ(peer.request(nameHash("status")), statusRecord(-98));
  // Closed before the log is checked, since "nng_ctx closed" is recorded only when the contexts go
  // away.
  zrpc_server_close(core);

  EXPECT_TRUE(coreLogged(2, "server created at " + url));
  EXPECT_TRUE(coreLogged(2, "server started for url '" + url + "'"));
  EXPECT_TRUE(coreLogged(3, "server has already been started"));
  EXPECT_TRUE(coreLogged(0, "RPC: status"));
  EXPECT_TRUE(coreLogged(3, "Unimplemented"));
  EXPECT_TRUE(coreLogged(0, "nng_ctx closed"));
  // The refused second registration is logged too. Both names are the same here, but two different
  // names with one hash would collide alike.
  EXPECT_TRUE(coreLogged(4, "hash collision!! 'status' and 'status'"));
}

namespace {
// Builds one reply from three parts, which go out in the order of the calls: a status without
// text, a status whose 1500 characters are cut to 1023, and tagged data.
void appendRecords(void*, zrpc_reply* reply) {
  const std::string longText(1500, 'y');
  zrpc_server_set_status_msg(reply, 3, nullptr);
  zrpc_server_set_status_msg(reply, -4, "%s", longText.c_str());
  zrpc_server_append_data(reply, "const char", "abc", 3);
}
}  // namespace

TEST(ServerCore, StatusRecordsCutLongTexts) {
  const std::string url = uniqueUrl("inproc");
  zrpc_server* core = nullptr;
  ASSERT_EQ(zrpc_server_create(&core, url.c_str()), ZRPC_SERVER_OK);
  ASSERT_EQ(zrpc_server_set_rpc_handler_no_param(core, "records", appendRecords, nullptr), ZRPC_SERVER_OK);
  ASSERT_EQ(zrpc_server_start_server(core), ZRPC_SERVER_OK);
  RawRequester peer(url);
  // Data is written as the hash of its type name followed by the raw bytes, with no length in
  // between.
  EXPECT_EQ(peer.request(nameHash("records")),
            statusRecord(3) + statusRecord(-4, std::string(1023, 'y')) + be32(zrpc::get_hash("const char")) + "abc");
  zrpc_server_close(core);
  EXPECT_EQ(zrpc_server_set_status_msg(nullptr, 0, nullptr), ZRPC_SERVER_INVALID_ARGUMENT);
}

TEST(ServerCoreDeathTest, AskingForTheSignalFlagWithoutHandlersIsFatal) {
  // The threadsafe style runs the death test in a freshly started process, because forking one in
  // which NNG's threads have been running is unreliable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(zrpc_server_is_signaled(), "");
}

namespace {
// Client and server derive the tag from this same type, so it matches even though the type is not
// at global scope.
struct large_msg {
  char bytes[3000];
};
}  // namespace

// A peer that announces a huge request must not make the server allocate it: the connection goes
// at the announcement, and everyone else is still served.
TEST(ServerLimits, AnnouncedOversizedRequestClosesItsConnectionAndServingGoesOn) {
  const std::string url = uniqueUrl("ipc");
  zrpc::Server server(url);
  server.setHandler("ping", [] {});
  // The largest argument here is 12 bytes, so every size announced below is far beyond the bound.
  server.setHandlerWithArg<info_msg>("takes_info", [](const info_msg&) {});
  server.startServer();

  for (const uint64_t announced : {uint64_t{1} << 20, uint64_t{1} << 30, uint64_t{1} << 40}) {
    RawIpcPeer liar = RawIpcPeer::connect(url, 0x30);
    liar.announce(announced);
    EXPECT_TRUE(liar.closedByPeerWithin(5000)) << announced << " bytes announced";
  }
  // Connects after three connections were closed, which shows that only the peers that announced
  // too much were cut off.
  zrpc::ClientContext client(url, 5000);
  EXPECT_NO_THROW(client.call_rpc("ping"));
  EXPECT_NO_THROW(client.call_rpc("takes_info", info_msg{1, 512, 48000}));
}

// The bound grows with the arguments the server takes, so large legitimate requests still pass,
// and a request beyond it is dropped on every transport alike.
TEST(ServerLimits, BoundFollowsTheLargestArgumentOnEveryTransport) {
  for (const std::string transport : {"inproc", "ipc"}) {
    SCOPED_TRACE(transport);
    const std::string url = uniqueUrl(transport);
    zrpc::Server server(url);
    server.setHandler("ping", [] {});
    server.setHandlerWithArg<large_msg>("large", [](const large_msg&) {});
    // sizeof(block_msg) is 4, so the length has to be given: 4 bytes for frames plus 2 * 1024
    // floats of 4 bytes make 8196. The last argument raises the server's bound to fit such a
    // request.
    server.setHandlerWithArg<block_msg>(
        "block", [](const block_msg&) {}, [] { return size_t{4 + 4 * 2 * 1024}; }, 4 + 4 * 2 * 1024);
    server.startServer();

    zrpc::ClientContext client(url, 5000);
    EXPECT_NO_THROW(client.call_rpc("large", large_msg{}));
    // Words of 4 bytes give the alignment that block_msg needs. 2050 of them are 8200 bytes,
    // enough for the 8196 that are sent.
    std::vector<uint32_t> block(1 + 2 * 1024 + 1);
    auto* data = reinterpret_cast<block_msg*>(block.data());
    // Without the explicit length, only the fixed part of the structure would be covered.
    EXPECT_NO_THROW(client.call_rpc("block", *data, 4 + 4 * 2 * 1024));

    RawRequester impatient(url, 300);
    Bytes reply;
    // The argument is 8197 bytes, one more than allowed. Such a request gets no reply at all,
    // whereas a small mismatch in ServerTest is answered with -96.
    EXPECT_FALSE(impatient.request(
        nameHash("block") + be32(zrpc::get_hash("block_msg")) + Bytes(4 + 4 * 2 * 1024 + 1, 'x'), reply));
    // The client that was connected before the oversized request is still served.
    EXPECT_NO_THROW(client.call_rpc("ping"));
  }
}
