// The Notifications stream: one client at a time, queued changes drained in ascending order
// without duplicates, measurement mode from the client, connection listeners, and closing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NotificationClient.h"
#include "TestDevice.h"

namespace {

using namespace endpointtest;
using testsupport::eventually;
using namespace std::chrono_literals;
using Code = grpc::StatusCode;

// Each test gets its own log capture, server and device. The clients are locals of the test
// bodies, so they are gone before the server is taken down.
class NotificationsTest : public ::testing::Test {
 protected:
  // Before the server: a sink must exist before any thread that may log.
  testsupport::LogCapture log{zolva::log::DEBUG};
  // Members are destroyed in reverse order, so the server also ends before the log capture it may
  // write to.
  ServedDevice served{makeServerInfo()};
  TestDevice& device() { return *served.device; }

  // Returns the status so that tests can use the call as a probe: it is refused in measurement
  // mode and succeeds outside it.
  grpc::Status setOperationMode(bool filtering) {
    ep::OperationMode mode;
    mode.set_filtering_enabled(filtering);
    ep::Void none;
    return served.stub->SetOperationMode(ServedDevice::context().get(), mode, &none);
  }

  // A change that nothing else sends, queued to prove what did not arrive before it.
  void expectNothingPendingBut(NotificationClient& client) {
    std::this_thread::sleep_for(150ms);  // several drain periods
    // A leftover change would arrive either in an earlier message or together with this one, and
    // both make the comparison fail. The tests that call this must not have queued this same
    // change themselves.
    device().addNotification(ep::STREAMING_INFO_CHANGED);
    EXPECT_EQ(client.nextChanges(), (std::vector<int>{ep::STREAMING_INFO_CHANGED}));
  }
};

// Looks for a neighbouring pair that does not rise: {1, 2, 2} fails on the pair 2, 2, so
// duplicates are caught as well as wrong order. An empty or single-element list passes.
bool strictlyAscending(const std::vector<int>& v) {
  return std::adjacent_find(v.begin(), v.end(), [](int a, int b) { return a >= b; }) == v.end();
}

TEST_F(NotificationsTest, AClientFirstGetsAnEmptyMessageThenEachChangeOnceInAscendingOrder) {
  NotificationClient client(*served.stub);
  // The empty message shows that the client is registered. Waiting for it matters in all these
  // tests, because a change added before that is dropped.
  auto first = client.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->changes_size(), 0);

  for (int i = 0; i < 3; ++i) device().addNotification(ep::SPEAKER_GAIN_CHANGED);
  device().addNotification(ep::ACTIVE_SLOT_CHANGED);
  // A drain may fall between the calls above; every message is still ordered and unique.
  std::set<int> seen;
  // The two kinds may come in one message or in several, so the loop collects until both were
  // seen. An empty result fails the test instead of looping for ever.
  while (seen.size() < 2) {
    const auto changes = client.nextChanges();
    ASSERT_FALSE(changes.empty()) << "changes missing";
    EXPECT_TRUE(strictlyAscending(changes));
    seen.insert(changes.begin(), changes.end());
  }
  EXPECT_EQ(seen, (std::set<int>{ep::ACTIVE_SLOT_CHANGED, ep::SPEAKER_GAIN_CHANGED}));
  expectNothingPendingBut(client);
}

TEST_F(NotificationsTest, ChangesWithoutAClientAreDropped) {
  device().addNotification(ep::SPEAKER_GAIN_CHANGED);
  EXPECT_TRUE(log.has(zolva::log::DEBUG, "No client connected", "addNotification"));
  NotificationClient client(*served.stub);
  ASSERT_TRUE(client.next());
  expectNothingPendingBut(client);
}

TEST_F(NotificationsTest, ASecondClientIsRefusedWhileTheFirstKeepsReceiving) {
  NotificationClient first(*served.stub);
  ASSERT_TRUE(first.next());
  NotificationClient second(*served.stub);
  // Wait for the server to end the call before closing. Closing a stream that is still open gives
  // CANCELLED, which would hide the server's own refusal.
  ASSERT_TRUE(second.waitEnded());
  const auto status = second.close();
  EXPECT_EQ(status.error_code(), Code::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "client already connected");
  EXPECT_TRUE(log.has(zolva::log::ERROR, "Client already connected!", "Notifications"));

  device().addNotification(ep::FILTERING_STATE_CHANGED);
  EXPECT_EQ(first.nextChanges(), (std::vector<int>{ep::FILTERING_STATE_CHANGED}));
}

// Clients that keep asking while the stream is taken are each refused, and the log says so a few
// times, not once for each of them.
TEST_F(NotificationsTest, ClientsRefusedAgainAndAgainLeaveAFewLines) {
  NotificationClient first(*served.stub);
  ASSERT_TRUE(first.next());
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        NotificationClient other(*served.stub);
        if (other.waitEnded() && other.close().error_code() == Code::RESOURCE_EXHAUSTED) ++refused;
      }
    });
  for (auto& t : threads) t.join();
  // 8 threads with 100 attempts each make 800. The first client holds the stream throughout, so
  // not one attempt may get in.
  EXPECT_EQ(refused.load(), 800);
  int lines = 0;
  // Only events at INFO or above count; the refusals may still leave debug lines.
  for (const auto& event : log.events()) lines += event.level >= zolva::log::INFO ? 1 : 0;
  EXPECT_LE(lines, 2);
  device().addNotification(ep::FILTERING_STATE_CHANGED);
  EXPECT_EQ(first.nextChanges(), (std::vector<int>{ep::FILTERING_STATE_CHANGED}));
}

TEST_F(NotificationsTest, TheNextClientConnectsOnceTheFirstHasGone) {
  {
    NotificationClient first(*served.stub);
    ASSERT_TRUE(first.next());
    EXPECT_EQ(first.close().error_code(), Code::CANCELLED);
  }
  // The first call ends on the server shortly after the client went.
  ASSERT_TRUE(eventually([&] {
    // A refused call is over for good, so each attempt needs a new client. Attempts go on until
    // the server has let go of the first call.
    NotificationClient again(*served.stub);
    return again.next(2s).has_value();
  }));
}

TEST_F(NotificationsTest, MeasurementModeFromTheClientGuardsTheOperationMode) {
  NotificationClient client(*served.stub);
  ASSERT_TRUE(client.next());
  ASSERT_TRUE(client.send({ep::MEASUREMENT_MODE_ENTERED}));
  // Sending only hands the message to the stream. Waiting for the hook makes sure that the server
  // has handled it before the operation mode is tried.
  ASSERT_TRUE(eventually([&] { return device().callCount("onMeasurementModeEntered") == 1; }));

  const auto refused = setOperationMode(true);
  EXPECT_EQ(refused.error_code(), Code::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), "in measurement mode");
  // The refusal comes before the device is asked, so its hook must not have run.
  EXPECT_EQ(device().callCount("onSetOperationMode"), 0);

  ASSERT_TRUE(client.send({ep::MEASUREMENT_MODE_EXITED}));
  ASSERT_TRUE(eventually([&] { return device().callCount("onMeasurementModeExited") == 1; }));
  EXPECT_TRUE(setOperationMode(true).ok());
  EXPECT_TRUE(device().get([](const TestDevice& d) { return d.mode.filtering_enabled(); }));
}

TEST_F(NotificationsTest, ClientMessagesRunTheirChangesInOrderAndSkipUnknownOnes) {
  NotificationClient client(*served.stub);
  ASSERT_TRUE(client.next());
  // The unknown value 7 stands first, so the two changes after it show that it is skipped without
  // dropping the rest of the message.
  ASSERT_TRUE(client.send({7, ep::MEASUREMENT_MODE_ENTERED, ep::MEASUREMENT_MODE_EXITED}));
  ASSERT_TRUE(eventually([&] { return device().callCount("onMeasurementModeExited") == 1; }));
  std::vector<std::string> modeCalls;
  for (const auto& c : device().calls())
    if (c.rfind("onMeasurementMode", 0) == 0) modeCalls.push_back(c);
  EXPECT_EQ(modeCalls, (std::vector<std::string>{"onMeasurementModeEntered", "onMeasurementModeExited"}));
  EXPECT_TRUE(setOperationMode(false).ok());
}

TEST_F(NotificationsTest, AFailingMeasurementHookLeavesTheModeAsItWas) {
  device().fail("onMeasurementModeEntered", [] { throw std::runtime_error("stimuli busy"); });
  NotificationClient client(*served.stub);
  ASSERT_TRUE(client.next());
  ASSERT_TRUE(client.send({ep::MEASUREMENT_MODE_ENTERED}));
  // The warning is the sign that the hook has failed and been handled. The operation mode is then
  // accepted, so the failed entry did not put the service into measurement mode.
  ASSERT_TRUE(eventually([&] { return log.has(zolva::log::WARNING, "stimuli busy"); }));
  EXPECT_TRUE(setOperationMode(true).ok());
}

TEST_F(NotificationsTest, AClientLeavingInMeasurementModeEndsItOnceAndTellsTheListeners) {
  std::mutex mutex;
  std::vector<bool> told;
  // This listener throws each time and is registered ahead of the recording one, which must still
  // be told of both the connection and its end.
  device().addDeviceConnectionListener([](bool) { throw std::runtime_error("listener failed"); });
  device().addDeviceConnectionListener([&](bool connected) {
    // The listener runs on a thread of the server while the test polls the list, so both sides
    // take the lock.
    std::lock_guard<std::mutex> guard(mutex);
    told.push_back(connected);
  });
  const auto toldNow = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    return told;
  };
  {
    NotificationClient client(*served.stub);
    ASSERT_TRUE(client.next());
    ASSERT_TRUE(eventually([&] { return toldNow() == std::vector<bool>{true}; }));
    ASSERT_TRUE(client.send({ep::MEASUREMENT_MODE_ENTERED}));
    ASSERT_TRUE(eventually([&] { return device().callCount("onMeasurementModeEntered") == 1; }));
  }
  ASSERT_TRUE(eventually([&] { return toldNow() == std::vector<bool>{true, false}; }));
  // The client left without sending the exit, so the service ended the mode itself. The count is
  // read without waiting, so the exit hook must have run before the listeners were told false.
  EXPECT_EQ(device().callCount("onMeasurementModeExited"), 1);
  EXPECT_TRUE(log.has(zolva::log::WARNING, "Device connection listener failed: listener failed"));
  EXPECT_TRUE(setOperationMode(true).ok());
}

TEST_F(NotificationsTest, ClosingTheServiceEndsTheStreamAndRefusesNewOnes) {
  NotificationClient client(*served.stub);
  ASSERT_TRUE(client.next());
  ASSERT_TRUE(client.send({ep::MEASUREMENT_MODE_ENTERED}));
  ASSERT_TRUE(eventually([&] { return device().callCount("onMeasurementModeEntered") == 1; }));

  device().closeNotificationsForTest();
  ASSERT_TRUE(client.waitEnded());
  const auto status = client.close();
  EXPECT_EQ(status.error_code(), Code::CANCELLED);
  // Closing the service ends measurement mode too, just as a leaving client does.
  EXPECT_EQ(device().callCount("onMeasurementModeExited"), 1);

  NotificationClient late(*served.stub);
  ASSERT_TRUE(late.waitEnded());
  // A late client gets CANCELLED, not the RESOURCE_EXHAUSTED of a stream that is taken.
  EXPECT_EQ(late.close().error_code(), Code::CANCELLED);
}

TEST_F(NotificationsTest, ConcurrentChangesAndCallsKeepEveryMessageOrdered) {
  NotificationClient client(*served.stub);
  ASSERT_TRUE(client.next());
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread goes through the values 0 to 6 from a different start, so every kind is queued
      // many times and the threads mix them.
      for (int i = 0; i < 200; ++i) device().addNotification(static_cast<ep::ChangeType>((i + t) % 7));
      for (int i = 0; i < 10; ++i) {
        ep::Gain gain;
        // The gains run from 0 down to -9, inside the speaker's range, so a failed call cannot be
        // a range refusal.
        gain.set_gain(-i);
        ep::Void none;
        if (!served.stub->SetSpeakerGain(ServedDevice::context().get(), gain, &none).ok()) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  std::set<int> seen;
  // Repeated changes are merged while they wait, so the number of messages is not known; the loop
  // ends once all seven kinds were seen.
  while (seen.size() < 7) {
    const auto changes = client.nextChanges(5s);
    ASSERT_FALSE(changes.empty()) << "changes missing";
    EXPECT_TRUE(strictlyAscending(changes));
    seen.insert(changes.begin(), changes.end());
  }
}

}  // namespace
