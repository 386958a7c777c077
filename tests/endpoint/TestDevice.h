#pragma once
// A device behind the endpoint service for tests: it keeps what the hooks set, records the hooks
// that ran, can be told to fail any hook, and comes with a fixture that serves it over gRPC on
// 127.0.0.1 (a port the system picks).

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "core/Properties.h"
#include "description/ServerInfo.h"
#include "endpoint/service/BaseRpcHandler.h"
#include "endpoint/store/FilterManager.h"
#include "support/TestSupport.h"

namespace endpointtest {

namespace ep = zio::endpoint;

// The device document every suite starts from.
inline nlohmann::json deviceDocument() {
  const char* source = std::getenv("ZHP_SOURCE_DIR");
  if (!source) throw std::runtime_error("ZHP_SOURCE_DIR is not set");
  auto doc = testsupport::readJson(std::filesystem::path(source) / "tests/endpoint/data/device.json");
  if (doc.is_discarded()) throw std::runtime_error("tests/endpoint/data/device.json does not parse");
  return doc;
}

inline std::shared_ptr<ServerInfo> makeServerInfo(const std::function<void(nlohmann::json&)>& change = {}) {
  auto doc = deviceDocument();
  if (change) change(doc);
  return std::make_shared<ServerInfo>(properties::createFromString(doc.dump()));
}

class TestDevice : public BaseRpcHandler {
 public:
  using BaseRpcHandler::BaseRpcHandler;
  using BaseRpcHandler::transfer;
  ~TestDevice() override {
    if (closeOnDestroy) closeNotifications();
  }

  // Whether the device ends a Notifications stream itself before its hooks go away.
  bool closeOnDestroy = true;

  // Whether an upload holds the transfer's one place now.
  bool uploadHeld() { return transfer().uploadsInProgress() > 0; }

  // Makes a hook throw: fail("onGetSpeakerGain", [] { throw std::logic_error("x"); }).
  // Set before the device is used from other threads.
  void fail(const std::string& hook, std::function<void()> thrower) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_failures[hook] = std::move(thrower);
  }
  // Changes what the device holds or reports while gRPC threads may read it.
  template <typename F>
  void set(F&& change) {
    std::lock_guard<std::mutex> guard(m_mutex);
    change(*this);
  }
  template <typename F>
  auto get(F&& read) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return read(*this);
  }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls;
  }
  int callCount(const std::string& hook) const {
    int n = 0;
    for (const auto& c : calls()) n += c == hook;
    return n;
  }

  // Opens a filter transfer the way the transfer's first call does.
  std::shared_ptr<ep::FilterSlot> transferSlot() { return transfer().slot(); }
  bool crossTermsOff() const { return crossTermsDisabled(); }
  void closeNotificationsForTest() { closeNotifications(); }

  // What the device reports about itself; change it through set().
  std::vector<filter_control_section_info_msg> sections;
  backend_streaming_info streams{};
  int stimuliRate = 48000;
  bool teltra = true;
  ep::SlotInfo slotInfo;

  // What the transfer hooks received, in order: section -1 for a whole slot, -2 for signed bytes.
  struct Handed {
    int slot;
    int section;
    std::string bytes;  // the serialised slot or section, or the signed bytes
  };
  std::vector<Handed> handed;
  // Where signed uploads go after they are recorded, when set (borrowed).
  filter::FilterManager* store = nullptr;
  // The progress values the transfer hooks report.
  std::vector<float> progressSteps{0.5f, 1.0f};

  // What the hooks were given; read it through get().
  float speakerGain = -10.0f;
  float micGain = 3.0f;
  std::map<int, float> stimuliGains;
  ep::OperationMode mode;

  // What onStimuliProgress reports at its n-th call (from 0); 1 when unset. Set it through set().
  std::function<float(int)> progressAt;
  // What the last onStartStimuli was given; read it through get().
  struct StartedStimulus {
    ep::StimuliType type = ep::PERIODIC_SWEEP_STIMULUS;
    int variant = -1;
    std::vector<int> speakers;
  };
  StartedStimulus started;

  void onStartStimuli(ep::StimuliType type, int variant, const std::vector<int>& speakers) override {
    hook("onStartStimuli");
    std::lock_guard<std::mutex> guard(m_mutex);
    started = {type, variant, speakers};
  }
  float onStimuliProgress() override {
    hook("onStimuliProgress");
    const auto at = get([](const TestDevice& d) { return d.progressAt; });
    return at ? at(callCount("onStimuliProgress") - 1) : 1.0f;
  }

  // The answers of the long-running calls as the service gave them: a client that cancelled sees
  // only its own status.
  grpc::Status StartStimuli(grpc::ServerContext* c, const ep::StimuliStart* r,
                            grpc::ServerWriter<ep::Progress>* w) override {
    return answered("StartStimuli", BaseRpcHandler::StartStimuli(c, r, w));
  }
  grpc::Status StartRecordingStimuli(grpc::ServerContext* c, const ep::StimuliStart* r,
                                     grpc::ServerWriter<ep::AudioBuffers>* w) override {
    return answered("StartRecordingStimuli", BaseRpcHandler::StartRecordingStimuli(c, r, w));
  }
  grpc::Status StartStreaming(grpc::ServerContext* c,
                              grpc::ServerReaderWriter<ep::AudioBuffers, ep::AudioBuffers>* s) override {
    return answered("StartStreaming", BaseRpcHandler::StartStreaming(c, s));
  }
  // Waits (up to 20 s) for the n-th answer (from 0) of an RPC.
  grpc::Status answer(const std::string& rpc, size_t n = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_answers.find(rpc);
        if (it != m_answers.end() && it->second.size() > n) return it->second[n];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no answer from " + rpc);
  }
  void onStopStimuli() override { hook("onStopStimuli"); }
  void onMeasurementModeEntered() override { hook("onMeasurementModeEntered"); }
  void onMeasurementModeExited() override { hook("onMeasurementModeExited"); }
  bool hasCaptureBackend() const override {
    hook("hasCaptureBackend");
    return get([](const TestDevice& d) { return d.streams.capture.sample_rate > 0; });
  }
  bool hasPlaybackBackend() const override {
    hook("hasPlaybackBackend");
    return get([](const TestDevice& d) { return d.streams.playback.sample_rate > 0; });
  }
  int getNumberOfConnectedMics() const override {
    hook("getNumberOfConnectedMics");
    return 1;
  }
  ep::GainInfo onGetMicGainInfo() const override {
    hook("onGetMicGainInfo");
    return gainInfo(-10, 1, 20, "dB");
  }
  std::string onGetMicChannelInfo(int index) const override {
    hook("onGetMicChannelInfo");
    return "mic " + std::to_string(index);
  }
  void onSetMicGain(float dB) override {
    hook("onSetMicGain");
    std::lock_guard<std::mutex> guard(m_mutex);
    micGain = dB;
  }
  float onGetMicGain() const override {
    hook("onGetMicGain");
    std::lock_guard<std::mutex> guard(m_mutex);
    return micGain;
  }
  ep::GainInfo onGetSpeakerGainInfo() const override {
    hook("onGetSpeakerGainInfo");
    return gainInfo(-50, 0.5, 0, "dB");
  }
  void onSetSpeakerGain(float dB) override {
    hook("onSetSpeakerGain");
    std::lock_guard<std::mutex> guard(m_mutex);
    speakerGain = dB;
  }
  float onGetSpeakerGain() const override {
    hook("onGetSpeakerGain");
    std::lock_guard<std::mutex> guard(m_mutex);
    return speakerGain;
  }
  ep::GainInfo onGetStimuliGainInfo() const override {
    hook("onGetStimuliGainInfo");
    return gainInfo(-12, 0.1f, 0, "dB");
  }
  void onSetStimuliGain(int channel, float dB) override {
    hook("onSetStimuliGain");
    std::lock_guard<std::mutex> guard(m_mutex);
    stimuliGains[channel] = dB;
  }
  float onGetStimuliGain(int channel) const override {
    hook("onGetStimuliGain");
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = stimuliGains.find(channel);
    return it == stimuliGains.end() ? 0.0f : it->second;
  }
  ep::OperationMode onGetOperationMode() const override {
    hook("onGetOperationMode");
    std::lock_guard<std::mutex> guard(m_mutex);
    return mode;
  }
  void onSetOperationMode(const ep::OperationMode& m) override {
    hook("onSetOperationMode");
    std::lock_guard<std::mutex> guard(m_mutex);
    mode = m;
  }
  ep::SlotInfo onGetSlotInfo(int) const override {
    hook("onGetSlotInfo");
    return get([](const TestDevice& d) { return d.slotInfo; });
  }
  int onGetActiveSlot() const override {
    hook("onGetActiveSlot");
    return 0;
  }
  void onSetActiveSlot(int) override { hook("onSetActiveSlot"); }
  void onSetFilterSlot(int slot, std::shared_ptr<ep::FilterSlot> filter, std::function<void(float)> progress) override {
    hook("onSetFilterSlot");
    std::vector<float> steps;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      handed.push_back({slot, -1, filter ? filter->SerializeAsString() : std::string()});
      steps = progressSteps;
    }
    for (float p : steps) progress(p);
  }
  void onSetFilterSlotSigned(int slot, const std::string& data) override {
    hook("onSetFilterSlotSigned");
    filter::FilterManager* keeper;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      handed.push_back({slot, -2, data});
      keeper = store;
    }
    // As the application does: the store verifies the envelope and keeps it.
    if (keeper) keeper->setFilterForSlotSigned(slot, data, "");
  }
  void onSetFilterSection(int slot, int section, std::shared_ptr<ep::FilterSection> filter,
                          std::function<void(float)> progress) override {
    hook("onSetFilterSection");
    std::vector<float> steps;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      handed.push_back({slot, section, filter ? filter->SerializeAsString() : std::string()});
      steps = progressSteps;
    }
    for (float p : steps) progress(p);
  }
  void onFilterUpdated(int, const ep::SlotInfoUpdate&) override { hook("onFilterUpdated"); }
  void onFilterSlotDeleted(int) override { hook("onFilterSlotDeleted"); }
  std::vector<filter_control_section_info_msg> getBackendFilterSectionInfo() override {
    hook("getBackendFilterSectionInfo");
    return get([](const TestDevice& d) { return d.sections; });
  }
  backend_streaming_info getBackendStreamingInfo() override {
    hook("getBackendStreamingInfo");
    return get([](const TestDevice& d) { return d.streams; });
  }
  int onGetStimuliSampleRate() override {
    hook("onGetStimuliSampleRate");
    return get([](const TestDevice& d) { return d.stimuliRate; });
  }
  bool getBackendTeltraInfo() override {
    hook("getBackendTeltraInfo");
    return get([](const TestDevice& d) { return d.teltra; });
  }

  static ep::GainInfo gainInfo(double min, double step, double max, const std::string& units) {
    ep::GainInfo info;
    info.set_min_value(min);
    info.set_step_size(step);
    info.set_max_value(max);
    info.set_units(units);
    return info;
  }

 private:
  void hook(const char* name) const {
    std::function<void()> thrower;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_calls.push_back(name);
      auto it = m_failures.find(name);
      if (it != m_failures.end()) thrower = it->second;
    }
    if (thrower) thrower();
  }

  grpc::Status answered(const std::string& rpc, grpc::Status status) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_answers[rpc].push_back(status);
    return status;
  }

  mutable std::mutex m_mutex;
  mutable std::vector<std::string> m_calls;
  std::map<std::string, std::vector<grpc::Status>> m_answers;
  std::map<std::string, std::function<void()>> m_failures;
};

// Serves a TestDevice on 127.0.0.1 and gives a client stub for it.
class ServedDevice {
 public:
  explicit ServedDevice(std::shared_ptr<ServerInfo> info) : device(std::make_shared<TestDevice>(std::move(info))) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(device.get());
    server = builder.BuildAndStart();
    if (!server || port == 0) throw std::runtime_error("the test gRPC server did not start");
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    stub = ep::EndpointDevice::NewStub(channel);
  }
  ~ServedDevice() { stop(); }

  // Ends every call still running (a Notifications stream included) and stops serving.
  void stop() {
    if (!server) return;
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
    server.reset();
  }

  // Opens a transfer of slot 0 for the stub's connection, as a client does.
  grpc::Status openTransfer() {
    ep::SlotInfo info;
    ep::Void none;
    return stub->BeginFilterTransfer(context().get(), info, &none);
  }

  // A client context that gives up after a generous time, so a hang fails the test instead
  // of blocking the suite.
  static std::unique_ptr<grpc::ClientContext> context(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + timeout);
    return ctx;
  }

  std::shared_ptr<TestDevice> device;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<ep::EndpointDevice::Stub> stub;
};

}  // namespace endpointtest
