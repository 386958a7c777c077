// The model's construction, its backend listeners and the device name.

#include "app/model/PluginData.h"

#include <stdexcept>
#include <utility>

#include "log/log.h"
#include "app/base/OutsideText.h"
#include "app/model/BuiltInConfiguration.h"
#include "app/model/DispatcherImpl.h"

namespace plugindata {

namespace ep = zio::endpoint;

// Common path of the parameter listeners to the endpoint device. The local shared_ptr keeps the
// device alive until the call returns, even if the member is reset meanwhile.
template <typename F>
void PluginData::toDevice(const char* what, F&& call) {
  // Listeners run before the endpoint device exists only when a parameter changes during
  // construction; the device takes every value when the processor prepares it.
  const std::shared_ptr<EndpointDeviceImpl> device = endpointDevice;
  if (!device) return;
  try {
    call(*device);
  } catch (const std::exception& e) {
    // The other listeners of the parameter must still hear the change.
    ZLOG_ERROR("%s failed: %s", what, e.what());
  }
}

PluginData::PluginData(ep::DeviceInfo deviceInfo, std::shared_ptr<settings::SettingsFile> settingsFile)
    : PluginData(std::move(deviceInfo), std::move(settingsFile), Options()) {}

// Members are initialised in the order the class declares them, not in the order written here. The
// declaration must therefore keep configuration ahead of serverInfo, which takes it, and
// instanceUuid ahead of m_options, which moves the options away.
PluginData::PluginData(ep::DeviceInfo deviceInfo, std::shared_ptr<settings::SettingsFile> settingsFile, Options options)
    : parameterManager(new DispatcherImpl),
      operationMode(parameterManager, ep::OperationMode(),
                    [this](const ep::OperationMode& mode) {
                      toDevice("setStateToDSP", [&](EndpointDeviceImpl& d) { d.setStateToDSP(mode); });
                    },
                    {}),
      speakerGain(parameterManager, 0.0f,
                  [this](const float& gain) {
                    toDevice("setMasterGainToDSP", [&](EndpointDeviceImpl& d) { d.setMasterGainToDSP(gain); });
                  },
                  {}),
      inputEqLowGain(parameterManager, 0.0f,
                     [this](const float& gain) {
                       toDevice("setLowEqToDSP", [&](EndpointDeviceImpl& d) { d.setLowEqToDSP(gain); });
                     },
                     {}),
      inputEqHighGain(parameterManager, 0.0f,
                      [this](const float& gain) {
                        toDevice("setHighEqToDSP", [&](EndpointDeviceImpl& d) { d.setHighEqToDSP(gain); });
                      },
                      {}),
      gainOffset(parameterManager, 0.0f,
                 [this](const float&) {
                   toDevice("setGainOffsetToDSP", [](EndpointDeviceImpl& d) { d.setGainOffsetToDSP(); });
                 },
                 {}),
      activeSlot(parameterManager, ActiveSlot{},
                 [this](const ActiveSlot& slot) {
                   toDevice("activeSlotChanged", [&](EndpointDeviceImpl& d) { d.activeSlotChanged(slot.index); });
                 },
                 {}),
      measurementMode(parameterManager, false, {}, {}),
      slotsUpdated(parameterManager, -1, {}, {}),
      speakersChanged(parameterManager, false, {}, {}),
      slotDeleted(parameterManager, -1, {}, {}),
      instanceUuid(options.instanceUuid ? *options.instanceUuid : juce::Uuid()),
      configuration(properties::createFromString(builtInDeviceConfiguration())),
      serverInfo(std::make_shared<ServerInfo>(configuration)),
      settings(std::move(settingsFile)),
      m_options(std::move(options)) {
  // Tests the member because the settingsFile parameter has been moved from. It stands before
  // restoreCloudSession, so this throw leaves no cloud session to take down.
  if (!settings) throw std::invalid_argument("The model needs the application settings");

  serverInfo->copyDeviceInfo(deviceInfo);
  // The suffix tells apart several instances on one network; the identifier itself is new at
  // every start.
  const juce::String suffix = juce::String(static_cast<juce::uint64>(instanceUuid.hash())).getLastCharacters(4);
  // A device called "Room" with a hash ending in 4821 becomes "Room - 4821". A "name" setting,
  // applied further down, replaces the whole text, suffix included.
  serverInfo->setName((outside::text(serverInfo->getDeviceInfo().name()) + " - " + suffix).toStdString());

  restoreCloudSession();
  try {
    // The store lies beside the settings file. The closing slash matters: updateFilterManager
    // appends "mono/" or "multi/" straight to this root, and uses the root itself for two
    // channels.
    filterStoreRoot = settings->getFile().getParentDirectory().getFullPathName().toStdString() + "/filters/";
    filterManager = std::make_shared<filter::FilterManager>(serverInfo->getNumberOfSlots(), filterStoreRoot, false);

    const int firTaps = settings->getIntValue("fiirNfir", 1024);
    const int biquads = settings->getIntValue("fiirNiir", 30);
    serverInfo->modify([&](ServerInfo::State& state) {
      // Every FIIR entry of the built-in configuration gets the same two sizes, before
      // createProcessor hands serverInfo to the device.
      for (ep::FIIRInfo& info : state.fiirInfos) {
        info.set_num_fir_taps(firTaps);
        info.set_num_biquads(biquads);
      }
    });

    if (settings->containsKey("name")) serverInfo->setName(settings->getValue("name").toStdString());

    // Must come before updateFilterManager: a layout file replaces the speakers, the system name
    // and outputChannelSet, from which the store folder is chosen.
    if (startWithUserJSONChannels()) loadLayoutFileAtStart();

    // Needs filterManager, which the device is given. It must also precede updateFilterManager,
    // which applies the channel gain and delay corrections only when a device exists.
    createProcessor();
    updateFilterManager();
    if (!parameterService) createParameterRpcHandler();
    // Built once, before any server thread can ask for it.
    buildDeviceIcon();
    if (!deviceServer) createServer();
    if (!restApi) createRestApi();
  } catch (...) {
    // No model: the cloud session and the client go as in the destructor.
    finishCloudRestore();
    // The destructor does not run for an object whose constructor threw, so the session has to be
    // ended here: first the restore is finished, then the session destroyed, then the client
    // terminated.
    zc_session_destroy(cloudSession);
    zc_terminate();
    throw;
  }
}

// Returns true only when the name changed. An equal name leaves serverInfo untouched, so a caller
// can tell whether there is anything to pass on.
bool PluginData::updateDeviceName(const juce::String& name) {
  ZLOG_DEBUG("%s", name.toRawUTF8());
  const std::string text = name.toStdString();
  if (text == serverInfo->getDeviceInfo().name()) return false;
  serverInfo->setName(text);
  return true;
}

juce::String PluginData::setting(const char* key, const juce::String& defaultValue) const {
  return settings->getValue(key, defaultValue);
}

}  // namespace plugindata
