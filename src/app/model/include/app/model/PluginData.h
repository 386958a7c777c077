#pragma once
// The application model: the whole device side of the application in one object. It owns the
// parameters (whose listener jobs run on the JUCE message thread), the device description built
// from the built-in configuration, the filter-slot store, the endpoint device that binds the DSP
// runtime, the device servers, the REST API, the remote-parameter service and the cloud session,
// and keeps the description's speakers in step with the processor's channel layout.
//
// Threads: the constructor, the destructor and the layout operations run on the message thread;
// the parameters are thread-safe and are also set by the servers' threads and the audio thread's
// neighbours. outputPeaks is written by the audio thread and read and cleared by the meters.

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include "app/base/Settings.h"
#include "cloud/zc.h"
#include "core/Properties.h"
#include "description/ServerInfo.h"
#include "endpoint/device/EndpointDeviceImpl.h"
#include "endpoint/device/EndpointModel.h"
#include "endpoint/store/FilterManager.h"
#include "parameter/ActiveSlot.h"
#include "parameter/Parameter.h"
#include "parameter/ParameterManager.h"
#include "server/DeviceServer.h"
#include "server/HttpServer.h"
#include "zio/endpoint/operation_mode.pb.h"

namespace rest {
class RestApiHandler;
}
class ParameterRpcHandler;

namespace plugindata {

enum SignInState { signedIn, signInFailed, serverUnreachable, signedOut };

// One slot as the slot list sees it: its stored filter, null for an empty slot.
struct FilterSlot {
  std::shared_ptr<zio::endpoint::FilterSlot> filter;
};

class PluginData : public EndpointModel {
 public:
  static constexpr int kMaxOutputChannels = 36;

  // What tests and tools may choose instead of the application's defaults.
  struct Options {
    // The instance identifier; a random one when empty.
    std::optional<juce::Uuid> instanceUuid;
    // Where the device server reads the machine's IPv4 addresses; empty: its interfaces.
    endpoint::AddressSource addresses;
  };

  // Builds the whole device side on the calling (message) thread. Throws what createProcessor
  // throws (an unsupported "filterType", a DSP library that cannot be initialised).
  PluginData(zio::endpoint::DeviceInfo deviceInfo, std::shared_ptr<settings::SettingsFile> settings);
  PluginData(zio::endpoint::DeviceInfo deviceInfo, std::shared_ptr<settings::SettingsFile> settings, Options options);
  ~PluginData() override;
  PluginData(const PluginData&) = delete;
  PluginData& operator=(const PluginData&) = delete;

  // Renames the device; false (and nothing changes) when the name is the current one.
  bool updateDeviceName(const juce::String& name);

  // The name of the plug-in wrapper the application runs as ("Standalone"), which names the
  // cloud client; set by the processor before it builds the model. "Undefined" until then.
  static void setWrapperTypeName(const juce::String& name);
  static juce::String wrapperTypeName();

  // ---- Device servers ----
  // The remote-parameter service with the two input-EQ shelf gains; empty when it fails.
  void createParameterRpcHandler();
  // The gRPC, description and discovery servers on the "port" setting; empty when they fail.
  void createServer();
  // The REST API on the "restAPI" setting's port, when that is a positive port number.
  void createRestApi();
  // What the description server publishes, built at every call (server threads).
  services::HttpServer::DeviceInformation deviceInformation() const;
  // The REST API's port, 0 without one.
  int restPort() const { return m_restPort.load(); }

  // ---- Cloud session ----
  // Initialises the cloud client and restores the stored session: the records and the client's
  // initialisation happen at once, the service is asked on a worker of its own and the result
  // (cloudSession, accountLabel, signInState) is applied on the message thread. A session held
  // from before is destroyed first. Message thread.
  void restoreCloudSession();
  // Whether a restore is still asking the service.
  bool isRestoringCloudSession() const { return m_restoringCloudSession.load(); }

  // ---- DSP binding ----
  // Creates endpointDevice from the settings; an unsupported "filterType" is logged at ERROR and
  // the default type is built.
  void createProcessor();
  // The "inputEQ" setting.
  bool supportsInputEQ() const override;

  // ---- Filter store placement ----
  // Hands the settings' per-speaker gain and delay corrections to the endpoint device and points
  // the store at the folder of the current output layout (reloading it only when that changed).
  void updateFilterManager();

  // ---- Speaker layouts ----
  // Whether a custom layout file other than "channels.json" is to be loaded at start-up.
  bool startWithUserJSONChannels() const;
  // Applies a new output layout to the description and the store.
  void updateSpeakers(juce::AudioChannelSet set);
  // Speakers and inputs of the description from a named channel set, in the stored channel order.
  void updateSpeakersFromAudioChannelSet(ServerInfo& info, const juce::AudioChannelSet& set);
  // The internal channel of a channel type in a layout: its place in the stored channel order for
  // that layout when that order is a permutation of the layout's channels, else the set's own
  // index; -1 when the set does not have the type.
  int getChannelIndexForType(juce::AudioChannelSet set, juce::AudioChannelSet::ChannelType type) const;
  // Parses customChannelsConfig into json and returns its number of speakers (0 when empty or bad).
  int getJSONNumChannels(juce::var& json) const;

  // ---- EndpointModel ----
  parameter::Parameter<zio::endpoint::OperationMode>& operationModeParameter() override { return operationMode; }
  parameter::Parameter<float>& speakerGainParameter() override { return speakerGain; }
  parameter::Parameter<float>& lowEqGainParameter() override { return inputEqLowGain; }
  parameter::Parameter<float>& highEqGainParameter() override { return inputEqHighGain; }
  parameter::Parameter<float>& gainOffsetParameter() override { return gainOffset; }
  parameter::Parameter<ActiveSlot>& activeSlotParameter() override { return activeSlot; }
  parameter::Parameter<bool>& measurementModeParameter() override { return measurementMode; }
  parameter::Parameter<int>& slotsUpdatedParameter() override { return slotsUpdated; }
  parameter::Parameter<int>& slotsDeletedParameter() override { return slotDeleted; }

  // ---- Members, in the order the destructor relies on (reverse) ----
  parameter::ParameterManager parameterManager;
  parameter::Parameter<zio::endpoint::OperationMode> operationMode;
  parameter::Parameter<float> speakerGain;
  parameter::Parameter<float> inputEqLowGain;
  parameter::Parameter<float> inputEqHighGain;
  parameter::Parameter<float> gainOffset;
  parameter::Parameter<ActiveSlot> activeSlot;
  parameter::Parameter<bool> measurementMode;
  parameter::Parameter<int> slotsUpdated;
  parameter::Parameter<bool> speakersChanged;
  parameter::Parameter<int> slotDeleted;

  SignInState signInState = signedOut;
  // Why the last log-in failed, as the account service or the cloud client said it (empty when
  // nothing was said); shown with the sign-in error.
  juce::String signInFailureReason;
  zc_session_handle cloudSession = 0;
  juce::String accountLabel{"Not signed in"};

  juce::Uuid instanceUuid;
  std::shared_ptr<properties::Props> configuration;
  std::shared_ptr<ServerInfo> serverInfo;
  std::shared_ptr<filter::FilterManager> filterManager;
  std::shared_ptr<EndpointDeviceImpl> endpointDevice;
  std::shared_ptr<endpoint::Server> deviceServer;
  std::shared_ptr<rest::RestApiHandler> restApi;
  std::shared_ptr<ParameterRpcHandler> parameterService;

  juce::AudioChannelSet inputChannelSet;
  juce::AudioChannelSet outputChannelSet;
  // Peak magnitude of each output channel's last block: the audio thread stores, the meters take
  // them with exchange(0).
  std::array<std::atomic<float>, kMaxOutputChannels> outputPeaks{};

  std::shared_ptr<settings::SettingsFile> settings;
  std::string filterStoreRoot;
  juce::var channelMapping;
  juce::String customChannelsConfig;
  juce::String customChannelsRouting{"000102030405060708091011121314151617181920212223242526272829303132333435"};

 private:
  // Backend listener bodies: they reach the endpoint device once it exists and never throw.
  template <typename F>
  void toDevice(const char* what, F&& call);
  // The text of the setting, or its default.
  juce::String setting(const char* key, const juce::String& defaultValue) const;
  // The custom layout file of the settings, resolved against the settings file's folder.
  juce::File layoutFile() const;
  void loadLayoutFileAtStart();

  struct CloudRestore;
  struct CloudResult;
  static CloudResult restoreStoredSession(CloudRestore& restore, const std::vector<char>& stored);
  void applyCloudResult(const CloudResult& result);
  // Ends a restore still running (its result is applied) and forgets it.
  void finishCloudRestore();
  void buildDeviceIcon();

  Options m_options;
  std::vector<std::unique_ptr<parameter::Parameter<float>::View>> m_remoteParameterViews;
  services::HttpServer::Icon m_deviceIcon;  // built before the servers start, then only read
  std::atomic<int> m_restPort{0};
  std::shared_ptr<CloudRestore> m_cloudRestore;
  std::thread m_cloudWorker;
  std::atomic<bool> m_restoringCloudSession{false};
  // The cloud client is initialised by the first session start-up; log-in and log-out run it again.
  bool m_cloudInitialised = false;
};

// The stored cloud session's file: <configuration folder>/ZolvaHarth/.session/session_data.
juce::String getSessionFilePath();
// Stores the session's bytes in the session file (0600 in a 0700 folder, replaced whole). A
// session that cannot be saved leaves the stored one, except a signed-out one, whose file is
// removed so no token outlives the sign-out. False (and an ERROR record) on failure.
bool writeSessionFile(zc_session_handle session);

}  // namespace plugindata
