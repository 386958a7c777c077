// The service core: backend failure codes, the methods left unimplemented, the entry trace of
// every implemented RPC, and the backend notification server over the local RPC.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "NotificationClient.h"
#include "TestDevice.h"
#include "zrpc/ClientContext.h"
#include "endpoint/backend/backend_messages.h"
#include "endpoint/service/StatusPolicy.h"

namespace {

using namespace endpointtest;
using namespace std::chrono_literals;
using Code = grpc::StatusCode;
using Stub = ep::EndpointDevice::Stub;

TEST(TranslateCode, MapsBackendStatusesToGrpcCodesKeepingTheText) {
  // Statuses without a mapping of their own fall back to UNKNOWN. 0 is among them: a thrown
  // exception must not turn into an OK status merely because its code is 0.
  const std::pair<int, Code> cases[] = {
      {-96, Code::INVALID_ARGUMENT}, {-95, Code::INVALID_ARGUMENT}, {-98, Code::UNIMPLEMENTED}, {-93, Code::DATA_LOSS},
      {-97, Code::UNKNOWN},          {-99, Code::UNKNOWN},          {0, Code::UNKNOWN},
  };
  for (const auto& [local, code] : cases) {
    // The number in the text differs per case, so a constant or mixed-up message cannot pass.
    const auto status = translate_code(zrpc::ClientException(local, "backend text " + std::to_string(local)));
    EXPECT_EQ(status.error_code(), code) << local;
    EXPECT_EQ(status.error_message(), "backend text " + std::to_string(local));
    EXPECT_EQ(status.error_details(), "");
  }
}

// Every method that stays unimplemented, called as a client would.
TEST(Unimplemented, TheFourteenMethodsAnswerUnimplementedWithAnEmptyMessage) {
  // The lowest level, so that any record written by these calls would be caught. The capture is
  // created before the device and therefore also outlives it.
  testsupport::LogCapture log(zolva::log::TRACE);
  ServedDevice served{makeServerInfo()};
  Stub& stub = *served.stub;
  using Ctx = std::unique_ptr<grpc::ClientContext>;
  // Each entry makes its call with a context it takes over and returns the final status, so unary
  // and streaming methods can be checked by the same loop.
  const std::map<std::string, std::function<grpc::Status(Ctx)>> calls = {
      {"GetMicFilter",
       [&](Ctx c) {
         ep::FIR r;
         return stub.GetMicFilter(c.get(), ep::Index(), &r);
       }},
      {"GetSpeakerFilter",
       [&](Ctx c) {
         ep::FIR r;
         return stub.GetSpeakerFilter(c.get(), ep::Index(), &r);
       }},
      {"GetPeriodicSweepInfo",
       [&](Ctx c) {
         ep::PeriodicSweepInfo r;
         return stub.GetPeriodicSweepInfo(c.get(), ep::Variant(), &r);
       }},
      {"GetMLSInfo",
       [&](Ctx c) {
         ep::MLSInfo r;
         return stub.GetMLSInfo(c.get(), ep::Variant(), &r);
       }},
      {"GetFIRInfo",
       [&](Ctx c) {
         ep::FIRInfo r;
         return stub.GetFIRInfo(c.get(), ep::Variant(), &r);
       }},
      {"SetStreamingCompression",
       [&](Ctx c) {
         ep::Void r;
         return stub.SetStreamingCompression(c.get(), ep::CompressionSettings(), &r);
       }},
      {"SetOpusCompressionOptions",
       [&](Ctx c) {
         ep::Void r;
         return stub.SetOpusCompressionOptions(c.get(), ep::OpusSettings(), &r);
       }},
      {"SetCellFIR",
       [&](Ctx c) {
         ep::Void r;
         return stub.SetCellFIR(c.get(), ep::FIR(), &r);
       }},
      {"ClearSection",
       [&](Ctx c) {
         ep::Void r;
         return stub.ClearSection(c.get(), ep::Index(), &r);
       }},
      {"GetRecordingTransferInfo",
       [&](Ctx c) {
         ep::MeasurementInfo r;
         return stub.GetRecordingTransferInfo(c.get(), ep::Void(), &r);
       }},
      {"SetFilterDesignInfo",
       [&](Ctx c) {
         ep::Void r;
         return stub.SetFilterDesignInfo(c.get(), ep::FilterDesignInfo(), &r);
       }},
      {"TransferRecording",
       [&](Ctx c) {
         auto reader = stub.TransferRecording(c.get(), ep::RecordingInfo());
         ep::AudioBuffers buffers;
         // The stream has to be read to its end before Finish, which then gives the status the
         // server closed with. For these methods the first Read is already expected to fail.
         while (reader->Read(&buffers)) {
         }
         return reader->Finish();
       }},
      {"CaptureStreaming",
       [&](Ctx c) {
         auto reader = stub.CaptureStreaming(c.get(), ep::Void());
         ep::AudioBuffers buffers;
         while (reader->Read(&buffers)) {
         }
         return reader->Finish();
       }},
      {"PlaybackStreaming",
       [&](Ctx c) {
         auto stream = stub.PlaybackStreaming(c.get());
         // Tells the server that no audio will follow. Without this half-close a service that
         // waits for input and the client waiting for its answer could block each other.
         stream->WritesDone();
         ep::Void none;
         while (stream->Read(&none)) {
         }
         return stream->Finish();
       }},
  };
  // A map silently drops an entry whose name is already present, so the count catches a name that
  // was pasted twice.
  ASSERT_EQ(calls.size(), 14u);
  const size_t logged = log.events().size();  // the device description's own records
  for (const auto& [name, call] : calls) {
    // A gRPC client context serves a single call, so a new one is made per entry.
    const auto status = call(ServedDevice::context());
    EXPECT_EQ(status.error_code(), Code::UNIMPLEMENTED) << name;
    EXPECT_EQ(status.error_message(), "") << name;
  }
  // The unimplemented methods leave no trace in the log, unlike the implemented ones tested below.
  // Comparing with the earlier count leaves out what the start of the device logged.
  EXPECT_EQ(log.events().size(), logged);
  // Nor may such a call have reached one of the device's own hooks.
  EXPECT_TRUE(served.device->calls().empty());
}

TEST(EntryTrace, EveryImplementedRpcLogsOneDebugLineUnderItsName) {
  // DEBUG is the level of the entry traces, so a higher threshold would hide what this test
  // counts.
  testsupport::LogCapture log(zolva::log::DEBUG);
  ServedDevice served{makeServerInfo()};
  Stub& s = *served.stub;
  using Ctx = std::unique_ptr<grpc::ClientContext>;
  ep::Index one;
  one.set_i(1);
  // The functions return nothing because the outcome does not matter here: the trace is written on
  // entry, so a call refused for its empty request still has to leave one. The keys have to equal
  // the function names in the log records.
  const std::map<std::string, std::function<void(Ctx)>> calls = {
      {"GetDeviceInfo",
       [&](Ctx c) {
         ep::DeviceInfo r;
         s.GetDeviceInfo(c.get(), ep::Void(), &r);
       }},
      {"GetMicInfo",
       [&](Ctx c) {
         ep::MicInfo r;
         s.GetMicInfo(c.get(), one, &r);
       }},
      {"GetSpeakerInfo",
       [&](Ctx c) {
         ep::SpeakerInfo r;
         s.GetSpeakerInfo(c.get(), one, &r);
       }},
      {"GetFilterInputInfo",
       [&](Ctx c) {
         ep::FilterChannelInfo r;
         s.GetFilterInputInfo(c.get(), one, &r);
       }},
      {"GetStimuliInfo",
       [&](Ctx c) {
         ep::StimuliInfo r;
         s.GetStimuliInfo(c.get(), ep::Void(), &r);
       }},
      {"GetPinkNoiseInfo",
       [&](Ctx c) {
         ep::PinkNoiseInfo r;
         s.GetPinkNoiseInfo(c.get(), ep::Variant(), &r);
       }},
      {"GetLogSweepInfo",
       [&](Ctx c) {
         ep::LogSweepInfo r;
         s.GetLogSweepInfo(c.get(), ep::Variant(), &r);
       }},
      {"GetSlotInfo",
       [&](Ctx c) {
         ep::SlotInfo r;
         s.GetSlotInfo(c.get(), one, &r);
       }},
      {"GetSectionInfo",
       [&](Ctx c) {
         ep::SectionInfo r;
         s.GetSectionInfo(c.get(), ep::Index(), &r);
       }},
      {"GetCellInfo",
       [&](Ctx c) {
         ep::CellInfo r;
         s.GetCellInfo(c.get(), ep::CellIndex(), &r);
       }},
      {"GetIIRInfo",
       [&](Ctx c) {
         ep::IIRInfo r;
         s.GetIIRInfo(c.get(), ep::Variant(), &r);
       }},
      {"GetFIIRInfo",
       [&](Ctx c) {
         ep::FIIRInfo r;
         s.GetFIIRInfo(c.get(), ep::Variant(), &r);
       }},
      {"GetDRFIRInfo",
       [&](Ctx c) {
         ep::DRFIRInfo r;
         s.GetDRFIRInfo(c.get(), ep::Variant(), &r);
       }},
      {"GetDelayGainInfo",
       [&](Ctx c) {
         ep::DelayGainInfo r;
         s.GetDelayGainInfo(c.get(), ep::Variant(), &r);
       }},
      {"GetSpeakerGainInfo",
       [&](Ctx c) {
         ep::GainInfo r;
         s.GetSpeakerGainInfo(c.get(), ep::Void(), &r);
       }},
      {"GetMicGainInfo",
       [&](Ctx c) {
         ep::GainInfo r;
         s.GetMicGainInfo(c.get(), ep::Void(), &r);
       }},
      {"GetStimuliGainInfo",
       [&](Ctx c) {
         ep::GainInfo r;
         s.GetStimuliGainInfo(c.get(), ep::Void(), &r);
       }},
      {"GetSpeakerGain",
       [&](Ctx c) {
         ep::Gain r;
         s.GetSpeakerGain(c.get(), ep::Void(), &r);
       }},
      {"GetMicGain",
       [&](Ctx c) {
         ep::Gain r;
         s.GetMicGain(c.get(), ep::Void(), &r);
       }},
      {"GetStimuliGain",
       [&](Ctx c) {
         ep::StimuliGain r;
         s.GetStimuliGain(c.get(), one, &r);
       }},
      {"SetSpeakerGain",
       [&](Ctx c) {
         ep::Void r;
         s.SetSpeakerGain(c.get(), ep::Gain(), &r);
       }},
      {"SetMicGain",
       [&](Ctx c) {
         ep::Void r;
         s.SetMicGain(c.get(), ep::Gain(), &r);
       }},
      {"SetStimuliGain",
       [&](Ctx c) {
         ep::Void r;
         s.SetStimuliGain(c.get(), ep::StimuliGain(), &r);
       }},
      {"GetOperationMode",
       [&](Ctx c) {
         ep::OperationMode r;
         s.GetOperationMode(c.get(), ep::Void(), &r);
       }},
      {"SetOperationMode",
       [&](Ctx c) {
         ep::Void r;
         s.SetOperationMode(c.get(), ep::OperationMode(), &r);
       }},
      {"SetInputGainDelay",
       [&](Ctx c) {
         ep::Void r;
         s.SetInputGainDelay(c.get(), ep::GainDelay(), &r);
       }},
      {"GetStreamingInfo",
       [&](Ctx c) {
         ep::StreamingInfo r;
         s.GetStreamingInfo(c.get(), ep::Void(), &r);
       }},
      {"GetFilterInfo",
       [&](Ctx c) {
         ep::FilterInfo r;
         // The empty query asks for type 0, FIR_FILTER, which is answered as unimplemented without
         // going to a per-kind query. A type such as IIR_FILTER would reach GetIIRInfo as well and
         // could disturb that method's count of one.
         s.GetFilterInfo(c.get(), ep::FilterInfoQuery(), &r);
       }},
      {"GetActiveSlot",
       [&](Ctx c) {
         ep::Index r;
         s.GetActiveSlot(c.get(), ep::Void(), &r);
       }},
      {"SetActiveSlot",
       [&](Ctx c) {
         ep::Void r;
         s.SetActiveSlot(c.get(), one, &r);
       }},
      {"UpdateSlotInfo",
       [&](Ctx c) {
         ep::Void r;
         s.UpdateSlotInfo(c.get(), ep::SlotInfoUpdate(), &r);
       }},
      {"DeleteSlot",
       [&](Ctx c) {
         ep::Void r;
         s.DeleteSlot(c.get(), one, &r);
       }},
      {"BeginFilterTransfer",
       [&](Ctx c) {
         ep::Void r;
         s.BeginFilterTransfer(c.get(), ep::SlotInfo(), &r);
       }},
      {"SetTransferCell",
       [&](Ctx c) {
         ep::Void r;
         s.SetTransferCell(c.get(), ep::CellIndex(), &r);
       }},
      {"SetCellIIR",
       [&](Ctx c) {
         ep::Void r;
         s.SetCellIIR(c.get(), ep::IIR(), &r);
       }},
      {"SetCommonDRFIR",
       [&](Ctx c) {
         ep::Void r;
         s.SetCommonDRFIR(c.get(), ep::DRFIRCOMMON(), &r);
       }},
      {"SetInputCrossoverInfo",
       [&](Ctx c) {
         ep::Void r;
         s.SetInputCrossoverInfo(c.get(), ep::CrossoverInfo(), &r);
       }},
  };
  // One call per method, made before the log is read, so the expected number of traces is the same
  // for all of them.
  for (const auto& [name, call] : calls) call(ServedDevice::context());
  const auto events = log.events();
  for (const auto& [name, call] : calls) {
    // The name is copied into n because a lambda cannot portably capture a structured binding
    // before C++20.
    const auto traces = std::count_if(events.begin(), events.end(), [&, n = name](const zolva::log::LogEvent& e) {
      return e.level == zolva::log::DEBUG && e.function == n;
    });
    // Exactly one, so both a method without a trace and one that logs twice fail, and the method's
    // name appears in the failure.
    EXPECT_EQ(traces, 1) << name;
  }
}

// A local-RPC URL of its own for each device, so suites may run side by side.
std::string uniqueUrl() {
  // Fetching and incrementing is a single atomic step, so two callers never receive the same
  // number.
  static std::atomic<int> counter{0};
  return "inproc://endpoint-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Runs a complete device whose notification server listens on a URL the test knows. The test then
// plays both outer parts: the audio backend that reports a change over the local RPC, and the gRPC
// client that waits for notifications.
class BackendNotificationsTest : public ::testing::Test {
 protected:
  // Before the servers: a sink must exist before any thread that may log.
  testsupport::LogCapture log{zolva::log::DEBUG};
  // Has to stand before served: the configuration function below reads it while served is being
  // initialised, and members are initialised in declaration order.
  std::string url = uniqueUrl();
  // The URL is written into the configuration document before the device is built, because the
  // device opens its notification server from there.
  ServedDevice served{makeServerInfo([this](nlohmann::json& doc) { doc["backends"]["notification"] = url; })};
  TestDevice& device() { return *served.device; }

  // Acts as the backend, with a connection of its own per change. A failure reported by the
  // service comes out as a zrpc::ClientException, which the failure test below relies on.
  void sendChange(uint32_t change) {
    zrpc::ClientContext backend(url, 10000);
    backend.call_rpc(backend_notification_change_set, notification_change_msg{change});
  }
};

TEST_F(BackendNotificationsTest, BackendChangesReachTheNotificationClient) {
  // Pairs the number a backend sends with the notification a gRPC client gets. The two numberings
  // are independent, so they are pinned here case by case.
  const std::pair<uint32_t, int> cases[] = {
      {0, ep::SPEAKER_GAIN_CHANGED},
      {1, ep::MIC_GAIN_CHANGED},
      {2, ep::ACTIVE_SLOT_CHANGED},
      {3, ep::FILTERING_STATE_CHANGED},
  };
  NotificationClient client(*served.stub);
  // The first answer is taken before anything is sent, so the comparisons below start with the
  // first change of the table.
  ASSERT_TRUE(client.next());
  for (const auto& [change, expected] : cases) {
    sendChange(change);
    // The answer is awaited before the next change is sent. Two changes sent back to back could
    // arrive together, and the comparison expects exactly one.
    EXPECT_EQ(client.nextChanges(), std::vector<int>{expected}) << change;
  }
  EXPECT_TRUE(log.has(zolva::log::DEBUG, "Received master volume change notification"));
  EXPECT_TRUE(log.has(zolva::log::DEBUG, "Received filtering state change notification"));
}

TEST_F(BackendNotificationsTest, ACaptureDeviceChangeRebuildsTheStreamingInformationFirst) {
  // This changes what the device reports about its playback stream. The streaming information
  // served to clients follows when the change below makes the service ask again.
  device().set([](TestDevice& d) { d.streams.playback = backend_stream_format{2, 256, 48000}; });
  NotificationClient client(*served.stub);
  ASSERT_TRUE(client.next());
  sendChange(4);
  // Read directly after the call returns and before the notification is awaited. The rebuild is
  // thus finished when the backend gets its answer, and a client that reacts to the notification
  // does not find the old buffer size.
  const auto streaming = device().serverInfo().getStreamingInfo();
  EXPECT_TRUE(streaming.supports_playback());
  EXPECT_EQ(streaming.buffer_size(), 256);
  EXPECT_EQ(client.nextChanges(), std::vector<int>{ep::DEVICE_INFO_CHANGED});
}

TEST_F(BackendNotificationsTest, FailuresReachTheBackendAndUnknownChangesAreIgnored) {
  NotificationClient client(*served.stub);
  ASSERT_TRUE(client.next());
  sendChange(7);  // answered as success, nothing queued

  // Both streams use 512 frames and differ in rate alone, 48000 against 44100, so the rate is what
  // makes the rebuild fail.
  device().set([](TestDevice& d) {
    d.streams.capture = backend_stream_format{1, 512, 48000};
    d.streams.playback = backend_stream_format{2, 512, 44100};
  });
  try {
    // The rebuild runs inside the backend's call, so its exception returns to the backend as
    // status -99 with the text kept.
    sendChange(4);
    ADD_FAILURE() << "the backend was not told";
  } catch (const zrpc::ClientException& e) {
    EXPECT_EQ(e.code(), -99);
    EXPECT_STREQ(e.what(), "Capture and playback backend must share sample rate");
  }
  // Gives a notification queued by mistake time to reach the client before the marker below is
  // added.
  std::this_thread::sleep_for(150ms);
  device().addNotification(ep::STREAMING_INFO_CHANGED);
  // The marker has to be the sole change. A notification from the unknown change 7 or from the
  // failed rebuild would appear beside it or before it.
  EXPECT_EQ(client.nextChanges(), std::vector<int>{ep::STREAMING_INFO_CHANGED});
}

TEST_F(BackendNotificationsTest, ASampleRateUpdateRebuildsTheSweepsForTheStimuliRate) {
  NotificationClient client(*served.stub);
  ASSERT_TRUE(client.next());
  zrpc::ClientContext backend(url, 10000);
  // The two rates differ so that the test can tell which one is used: the sweeps have to follow
  // the third field, 44100, and not the 96000 before it.
  backend.call_rpc(backend_notification_sample_rate_updated, notification_sample_rate_updated{-1, 96000, 44100});
  EXPECT_TRUE(log.has(zolva::log::DEBUG, "Sample rate updated: rate = 96000, stimuli = 44100"));
  const auto sweeps = device().serverInfo().getLogSweepInfos();
  // ASSERT, because the lines after it index both sweeps. Their rates can be compared exactly,
  // since a float holds 44100 without rounding.
  ASSERT_EQ(sweeps.size(), 2u);
  EXPECT_EQ(sweeps[0].samplerate(), 44100.0f);
  EXPECT_EQ(sweeps[1].samplerate(), 44100.0f);
  std::this_thread::sleep_for(150ms);
  device().addNotification(ep::STREAMING_INFO_CHANGED);
  // Same marker as in the failure test: a sample rate update changes the sweeps but queues no
  // notification for the clients.
  EXPECT_EQ(client.nextChanges(), std::vector<int>{ep::STREAMING_INFO_CHANGED});
}

// The first device still holds the URL when the second one is built, so the constructor has to
// throw. A device that started without its notification server would miss changes unnoticed.
TEST_F(BackendNotificationsTest, ASecondServiceCannotTakeTheSameBackendUrl) {
  const auto text = testsupport::errorText([this] {
    TestDevice second(makeServerInfo([this](nlohmann::json& doc) { doc["backends"]["notification"] = url; }));
  });
  // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
  // text is left open and is printed on failure.
  EXPECT_EQ(text.rfind("Failed to ", 0), 0u) << text;
}

}  // namespace
