#include "server/IOContext.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/TestSupport.h"

using namespace std::chrono_literals;

TEST(IOContext, KeepsRunningWithoutWorkOfItsOwn) {
  auto io = utility::createIOContext();
  std::this_thread::sleep_for(1500ms);  // past one heartbeat: the worker must still take work
  std::promise<std::thread::id> ran;
  asio::post(io->context(), [&] { ran.set_value(std::this_thread::get_id()); });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(IOContext, LogsAThrowingHandlerAndRunsLaterOnes) {
  testsupport::LogCapture log(zolva::log::INFO);
  auto io = utility::createIOContext();
  std::promise<void> later;
  asio::post(io->context(), [] { throw std::runtime_error("handler failed"); });
  asio::post(io->context(), [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(log.has(zolva::log::ERROR, "IOContext exception: handler failed", "operator()"));
}

TEST(IOContext, DestructionStopsTheWorkerAndDropsQueuedHandlers) {
  std::atomic<bool> called{false};
  {
    auto io = utility::createIOContext();
    auto timer = std::make_shared<asio::steady_timer>(io->context(), 1h);
    timer->async_wait([&called, timer](const asio::error_code&) { called = true; });
  }
  EXPECT_FALSE(called);
}
