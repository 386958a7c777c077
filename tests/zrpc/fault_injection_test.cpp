// Failures that NNG only produces under memory pressure or on internal faults, injected by
// standing in for a few NNG functions in this test program (the real ones are reached through
// dlsym(RTLD_NEXT)).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>

#include "test_support.h"
#include "zrpc/ClientContext.h"
#include "zrpc/Server.h"

using namespace zrpc_test;

namespace {
std::atomic<bool> g_failMsgAlloc{false};
std::atomic<bool> g_failReqOpen{false};
// A count and not a flag, because several contexts receive at the same time and each receive uses
// up one failure.
std::atomic<int> g_failCtxRecv{0};

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {

int nng_msg_alloc(nng_msg** msg, size_t size) {
  static const auto next = real<int (*)(nng_msg**, size_t)>("nng_msg_alloc");
  // exchange reads and clears in one step, so just one caller fails even when several threads
  // allocate at once.
  if (g_failMsgAlloc.exchange(false)) return NNG_ENOMEM;
  return next(msg, size);
}

int nng_req0_open(nng_socket* socket) {
  static const auto next = real<int (*)(nng_socket*)>("nng_req0_open");
  if (g_failReqOpen.exchange(false)) return NNG_ENOMEM;
  return next(socket);
}

void nng_ctx_recv(nng_ctx ctx, nng_aio* aio) {
  static const auto next = real<void (*)(nng_ctx, nng_aio*)>("nng_ctx_recv");
  int left = g_failCtxRecv.load();
  // Takes one failure off the count. A failed exchange reloads left, so concurrent callers cannot
  // take the same failure or push the count below zero. After the loop, left is above zero only
  // for a caller that took one.
  while (left > 0 && !g_failCtxRecv.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) {
    // The error is delivered through the aio, the way a real receive reports its result. If
    // nng_aio_begin refuses, the aio must not be finished here.
    if (nng_aio_begin(aio)) nng_aio_finish(aio, NNG_ENOMEM);
    return;
  }
  next(ctx, aio);
}

}  // extern "C"

TEST(ZrpcFaults, RequestThatCannotBeAllocatedIsMinus92) {
  const std::string url = uniqueUrl("inproc");
  zrpc::Server server(url);
  server.setHandler("ping", [] {});
  server.startServer();
  zrpc::ClientContext client(url, 2000);

  // Armed only after the server and the client exist, so that their setup cannot use up the
  // failure.
  g_failMsgAlloc = true;
  try {
    client.call_rpc("ping");
    FAIL() << "no failure";
  } catch (const zrpc::ClientException& e) {
    EXPECT_EQ(e.code(), -92);
    EXPECT_STREQ(e.what(), "");
  }
  // The flag is spent by now, so the same client gets through.
  EXPECT_NO_THROW(client.call_rpc("ping"));
}

TEST(ZrpcFaults, SocketThatCannotBeOpenedIsMinus100) {
  g_failReqOpen = true;
  try {
    zrpc::ClientContext client(uniqueUrl("inproc"), 2000);
    FAIL() << "no failure";
  } catch (const zrpc::ClientException& e) {
    EXPECT_EQ(e.code(), -100);
    EXPECT_STREQ(e.what(), "");
  }
}

TEST(ZrpcFaults, FailedReceiveIsLoggedAndEveryContextReceivesAgain) {
  LogCapture log(zolva::log::ERROR);
  const std::string url = uniqueUrl("inproc");
  zrpc::Server server(url);
  server.setHandler("ping", [] {});
  // This has to come before startServer, or the receives posted at the start would reach NNG.
  g_failCtxRecv = ZRPC_SERVER_CONTEXTS;  // the first receive of every context fails
  server.startServer();

  zrpc::ClientContext client(url, 2000);
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(client.call_rpc("ping"));
  // Zero shows that the injected failures were really used up and the calls did not succeed
  // without meeting them.
  EXPECT_EQ(g_failCtxRecv.load(), 0);

  // The failures are logged on NNG's threads; give the last of them a moment.
  auto countErrors = [&] {
    int errors = 0;
    for (const auto& event : log.events()) {
      if (event.level == zolva::log::ERROR && event.message == "zrpc server " + url + ": nng_ctx_recv: Out of memory")
        ++errors;
    }
    return errors;
  };
  // Polls for at most 200 * 10 ms = 2 s.
  for (int i = 0; i < 200 && countErrors() < ZRPC_SERVER_CONTEXTS; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(countErrors(), ZRPC_SERVER_CONTEXTS);
}
