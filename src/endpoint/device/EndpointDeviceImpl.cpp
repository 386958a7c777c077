// Construction, configuration and the hooks of the application's endpoint device.

#include "endpoint/device/EndpointDeviceImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "core/Properties.h"
#include "endpoint/service/TransferSession.h"
#include "endpoint/store/FilterManager.h"
#include "log/RateLimit.h"
#include "log/log.h"
#include "zrpc/Server.h"
#include "zdsp/zdsp_context.h"
#include "zhdsp/zhdsp_lib.h"

namespace ep = zio::endpoint;

// The store reads back no slot file larger than one transfer can bring.
static_assert(filter::FilterManager::kMaxSlotFileBytes == TransferSession::kDefaultDataLimit,
              "slot files and transfers share one bound");
static_assert(sizeof filter::ApplicationSlotFileHook::zolva_file_preamble <= TransferSession::kSlotFileHeaderBytes,
              "a transfer's count leaves room for the slot file's preamble");

namespace {

// Devices alive in the process: the first initialises the DSP library, the last ends it; the
// count also numbers the playback URLs.
std::atomic<int> s_deviceCount{0};
std::mutex s_libraryMutex;

// A load takes up to a few hundred milliseconds, more with a restart and the loaders' retries; a
// model dispatcher held up for longer than this is not waited for.
constexpr auto kSlotOutcomeWait = std::chrono::seconds(10);

int filterTypeFromText(const std::string& text) {
  if (text == "FIIR_FILTER" || text == "FIIR") return ZHDSP_HARTH_TOPOLOGY_FIIR;
  if (text == "DRFIR") return ZHDSP_HARTH_TOPOLOGY_DRFIR;
  if (text == "MRFIR") return ZHDSP_HARTH_TOPOLOGY_MRFIR;
  // A hand-edited setting must not keep the program from starting: the user reads why in the log.
  ZLOG_ERROR("Filter type setting %s not supported, using default 'DRFIR'", text.c_str());
  return ZHDSP_HARTH_TOPOLOGY_DRFIR;
}

int teltraTopologyFromText(const std::string& text) {
  if (text == "FULL") return ZHDSP_TELTRA_TOPOLOGY_FULL;
  if (text == "IIR" || text == "1") return ZHDSP_TELTRA_TOPOLOGY_IIR;
  if (text == "NONE" || text == "0" || text.empty()) return ZHDSP_TELTRA_TOPOLOGY_NONE;
  ZLOG_ERROR("Topology '%s' not supported, using default 'NONE'", text.c_str());
  return ZHDSP_TELTRA_TOPOLOGY_NONE;
}

[[noreturn]] void notAvailable(const char* what) {
  throw grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(what) + " not available on this device");
}

}  // namespace

filter::FilterManager& EndpointDeviceImpl::store() const {
  if (!m_filterManager) notAvailable("Slot store");
  return *m_filterManager;
}

EndpointDeviceImpl::Config EndpointDeviceImpl::Config::fromSettings(const properties::Props& settings,
                                                                    bool supportsInputEQ) {
  Config config;
  config.oneLaneMode = settings.get<bool>("oneLaneMode", false);
  config.supportsInputEQ = supportsInputEQ;
  config.filterType = filterTypeFromText(settings.get<std::string>("filterType", "DRFIR"));
  config.teltraTopology = teltraTopologyFromText(settings.get<std::string>("teltra", "FULL"));
  // The full Teltra matrix is part of a DRFIR or MRFIR room correction: with FIIR the runtime would
  // refuse to start and every block would be silent. FIIR runs without a Teltra stage of its own.
  if (config.filterType == ZHDSP_HARTH_TOPOLOGY_FIIR && config.teltraTopology == ZHDSP_TELTRA_TOPOLOGY_FULL) {
    if (settings.has("teltra")) {
      ZLOG_ERROR("Topology setting 'teltra' 'FULL' does not run with filter type FIIR, using 'NONE'");
    } else {
      ZLOG_INFO("Filter type FIIR runs with the topology 'NONE'");
    }
    config.teltraTopology = ZHDSP_TELTRA_TOPOLOGY_NONE;
  }
  config.dspGain = settings.get<float>("dspGain", 0.0f);
  // The runtime takes only -20 to 0 dB and refuses to start on anything else: every block would be
  // silent.
  if (!(config.dspGain >= kMinDspGainDb && config.dspGain <= kMaxDspGainDb)) {
    ZLOG_WARNING("DSP gain %g dB is outside %g to %g dB; using %g dB", double(config.dspGain), double(kMinDspGainDb),
                 double(kMaxDspGainDb), 0.0);
    config.dspGain = 0.0f;
  }
  config.testToneFreq = settings.get<float>("testToneFreq", -1.0f);
  config.plainTextExport = settings.get<bool>("plainTextExport", false);
  config.lfeAdd10dbGain = settings.get<bool>("lfeAdd10dbGain", false);
  config.enableStreaming = settings.get<bool>("enableStreaming", false);
  config.maxNumCellsLowRate = settings.get<int>("maxNumCellsLowRate", -1);
  config.routeAllToStereo = settings.get<bool>("routeAllToStereo", false);
  return config;
}

zhdsp_config EndpointDeviceImpl::initialDspConfig(const Config& config) {
  zhdsp_config dspConfig = *zhdsp_get_default_config();
  dspConfig.num_lanes = config.oneLaneMode ? 1 : 2;
  dspConfig.has_rc_bypass = 1;
  dspConfig.input_eq_num_sos = config.supportsInputEQ ? 2 : 0;
  dspConfig.dsp_gain = std::pow(10.0f, config.dspGain / 20.0f);
  dspConfig.lfe_boost = config.lfeAdd10dbGain ? 1 : 0;
  dspConfig.harth_topology = static_cast<zhdsp_harth_topology>(config.filterType);
  dspConfig.drfir_hi_delay_ms = 100.0f;
  dspConfig.teltra_topology = static_cast<zhdsp_teltra_topology>(config.teltraTopology);
  dspConfig.maximum_delay_ms = 100.0f;
  return dspConfig;
}

EndpointDeviceImpl::EndpointDeviceImpl(std::shared_ptr<properties::Props> /*props*/,
                                       std::shared_ptr<ServerInfo> serverInfo,
                                       std::shared_ptr<filter::FilterManager> filterManager, EndpointModel* model,
                                       const Config& config)
    : BaseRpcHandler(std::move(serverInfo)),
      m_host(initialDspConfig(config),
             RuntimeHost::Options{config.routeAllToStereo, config.maxNumCellsLowRate, config.restOnSilence},
             this->serverInfo(), m_playback),
      m_loader(m_host.blockSignal()),
      m_operationModeParam(&model->operationModeParameter(),
                           [this](const ep::OperationMode&) { addNotification(ep::FILTERING_STATE_CHANGED); }),
      m_speakerGainParam(&model->speakerGainParameter(),
                         [this](const float&) { addNotification(ep::SPEAKER_GAIN_CHANGED); }),
      m_lowEqGainParam(&model->lowEqGainParameter(), [](const float&) {}),
      m_highEqGainParam(&model->highEqGainParameter(), [](const float&) {}),
      m_gainOffsetParam(&model->gainOffsetParameter(), [](const float&) {}),
      m_activeSlotParam(&model->activeSlotParameter(),
                        [this](const ActiveSlot&) { addNotification(ep::ACTIVE_SLOT_CHANGED); }),
      m_measurementModeParam(&model->measurementModeParameter(), -1),
      m_slotUpdatedParam(&model->slotsUpdatedParameter(), -1),
      m_slotDeletedParam(&model->slotsDeletedParameter(),
                         [this](const int& slot) {
                           if (slot == m_activeSlotParam->get().index) bypassRoomCorrection();
                           addNotification(ep::ACTIVE_SLOT_CHANGED);
                         }),
      m_config(config),
      m_model(model),
      m_filterManager(std::move(filterManager)),
      m_slotFileHook(config.plainTextExport) {
  int count;
  {
    std::lock_guard<std::mutex> guard(s_libraryMutex);
    count = ++s_deviceCount;
    if (count == 1 && zhdsp_lib_init(nullptr) != 0) {
      --s_deviceCount;
      throw std::runtime_error("Failed to init ZHDSP runtime");
    }
  }
  try {
    if (m_config.enableStreaming) {
      const std::string url = "inproc://playback-" + std::to_string(count);
      this->serverInfo().modify([&](ServerInfo::State& state) { state.playbackUrl = url; });
      m_playbackServer = std::make_unique<zrpc::Server>(url);
      m_playbackServer->setHandlerWithArg<playback_info_msg>(
          backend_playback_start, [this](const playback_info_msg& info) { onPlaybackStart(info); });
      m_playbackServer->setHandler(backend_playback_stop, [this] { onPlaybackStop(); });
      m_playbackServer->setHandler(backend_playback_drain, [this] { onPlaybackDrain(); });
      m_playbackServer->setHandlerWithArg<playback_data_msg>(
          backend_playback_data_set, [this](const playback_data_msg& data) { onPlaybackData(data); },
          [this] { return sizeof(playback_data_msg) + m_playback.dataBytes(); },
          sizeof(playback_data_msg) + this->serverInfo().getSpeakerInfos().size() * kMaxPlaybackFrames * sizeof(float));
      m_playbackServer->startServer();
    }
    this->serverInfo().modify([&](ServerInfo::State& state) {
      switch (m_config.filterType) {
        case ZHDSP_HARTH_TOPOLOGY_FIIR:
          state.drfirInfos.clear();
          state.mrfirInfos.clear();
          break;
        case ZHDSP_HARTH_TOPOLOGY_DRFIR:
          state.fiirInfos.clear();
          state.mrfirInfos.clear();
          break;
        case ZHDSP_HARTH_TOPOLOGY_MRFIR:
          state.fiirInfos.clear();
          state.drfirInfos.clear();
          break;
        default:
          break;
      }
    });
    m_initialDspConfig = m_host.dspConfig();
    offerPlayableRates();
    // A transferred input gain or delay that the output stage would refuse is refused with the
    // transfer, as the filter's own values are.
    if (m_initialDspConfig.has_output_delay_gain)
      transfer().setGainDelayBounds(ZHDSP_MAX_GAIN_DB, SlotLoader::maxAlignmentDelayMs(m_initialDspConfig));
    updateServerInfoFromBackends();
  } catch (...) {
    m_playbackServer.reset();
    std::lock_guard<std::mutex> guard(s_libraryMutex);
    if (--s_deviceCount == 0) zhdsp_lib_terminate();
    throw;
  }
  // From here on every slot file is read and written in the application's format.
  if (m_filterManager) {
    m_previousSlotFileHook = m_filterManager->getCurrentSaveLoadHook();
    m_filterManager->setSaveLoadHook(&m_slotFileHook);
    try {
      m_filterManager->populateFromFilterStore("");
    } catch (const std::exception& e) {
      // An unreadable store folder leaves the slots empty; the device still serves.
      ZLOG_ERROR("Cannot read the filter store: %s", e.what());
    }
  }
}

EndpointDeviceImpl::~EndpointDeviceImpl() {
  closeNotifications();
  // The store may outlive the device: it must not keep writing through a hook that is gone.
  if (m_filterManager && m_filterManager->getCurrentSaveLoadHook() == &m_slotFileHook)
    m_filterManager->setSaveLoadHook(m_previousSlotFileHook);
  m_playbackServer.reset();
  m_host.freeRuntime();
  std::lock_guard<std::mutex> guard(s_libraryMutex);
  if (--s_deviceCount == 0) zhdsp_lib_terminate();
}

// The deleted slot's filter must not keep playing as if a slot were active: room correction is
// bypassed until another slot is selected. Runs in a listener, which nothing may leave.
void EndpointDeviceImpl::bypassRoomCorrection() {
  const std::lock_guard<std::recursive_mutex> runtimeTurn(m_runtimeMutex);
  try {
    m_host.dropFilter();
    m_activeSlot.store(-1);
    setStateToDSP(m_operationModeParam->get());
  } catch (const std::exception& e) {
    ZLOG_ERROR("%s", e.what());
  }
}

void EndpointDeviceImpl::activeSlotChanged(int slot) {
  if (slot < 0) {  // no slot selected: nothing to play, nothing went wrong
    bypassRoomCorrection();
    reportSlotOutcome(slot, "");
    return;
  }
  // The log counts slots as the window does, from 1.
  const int shown = slot + 1;
  // The slot that played before: a refused one gives the selection back to it.
  const int playing = m_host.filterLoaded() ? m_activeSlot.load() : -1;
  std::string error;
  const bool empty = m_filterManager && !m_filterManager->slotExists(slot);
  if (empty) {
    // An empty store (every first start) selects an empty slot: nothing is wrong, nothing plays.
    // The store holds the slots of the current output layout only, which may be a passing one.
    // A client's selection of an empty slot is refused as any other: what plays goes on playing.
    error = "Slot index " + std::to_string(slot) + " not populated";
    // Any client can ask for an empty slot as often as it likes: this line, and those of a slot
    // that cannot play, go through the one limit for what clients cause.
    const std::string text = "Slot " + std::to_string(shown) + " holds no filter for the current output layout; " +
                             (playing >= 0 ? "slot " + std::to_string(playing + 1) + " plays on"
                                           : std::string("playing without room correction"));
    zolva::log::logLimited(zolva::log::remoteRequestLimit(), zolva::log::INFO, __func__,
                           "empty slot " + std::to_string(slot), text);
    if (playing < 0) bypassRoomCorrection();
  } else {
    try {
      setActiveSlotToDSP(slot, false);
      // Where none played (at a start, after a set-up that had no filter for the slot, after a
      // refusal), the log says what plays now: its last word is never a bypass that has ended.
      if (playing < 0) {
        const std::string text = "Slot " + std::to_string(shown) + " plays on " +
                                 std::to_string(serverInfo().getSpeakerInfos().size()) + " loudspeaker(s)";
        // After a refusal it is the refusal's last line, under the same limit.
        if (m_slotGivenBack.exchange(-1) == slot) {
          zolva::log::logLimited(zolva::log::remoteRequestLimit(), zolva::log::INFO, __func__,
                                 "slot given back " + std::to_string(slot), text);
        } else {
          ZLOG_INFO("%s", text.c_str());
        }
      }
    } catch (const SlotRefused& e) {
      // Refused before anything of it reached the runtime: what played goes on playing. At a rate
      // where no runtime runs nothing is corrected, which the user is told in terms of the rate: the
      // slot's refusal is no fault then.
      error = e.what();
      const std::string text = "Slot " + std::to_string(shown) + " cannot be played; " +
                               (playing >= 0 ? "slot " + std::to_string(playing + 1) + " plays on"
                                             : std::string("playing without room correction")) +
                               ": " + e.what();
      if (m_host.uncorrected()) {
        zolva::log::logLimited(zolva::log::remoteRequestLimit(), zolva::log::INFO, __func__,
                               "slot not played " + std::to_string(slot),
                               "Slot " + std::to_string(shown) +
                                   " plays once the audio device runs at a rate the room correction runs at (it "
                                   "runs at " +
                                   std::to_string(m_host.sampleRate()) + " Hz)");
        ZLOG_DEBUG("%s", text.c_str());
      } else {
        zolva::log::logLimited(zolva::log::remoteRequestLimit(), zolva::log::ERROR, __func__,
                               "slot not played " + std::to_string(slot), text);
      }
    } catch (const std::exception& e) {
      error = e.what();
      zolva::log::logLimited(
          zolva::log::remoteRequestLimit(), zolva::log::ERROR, __func__, "slot not played " + std::to_string(slot),
          "Slot " + std::to_string(shown) + " cannot be played; playing without room correction: " + e.what());
      bypassRoomCorrection();
    }
  }
  if (!error.empty() && m_activeSlotParam->get().index == slot) {
    // Nobody may be told that a slot plays which does not: the selection goes back to the slot
    // that played (the model's listener loads it again), or to none. Every listener hears it,
    // the notification stream included.
    const int back = playing == slot ? -1 : playing;
    {
      // A SetActiveSlot waiting for this slot must not take the selection going back for another
      // selection that overtook it.
      std::lock_guard<std::mutex> guard(m_slotOutcomeMutex);
      m_slotBeingRefused = slot;
    }
    m_slotGivenBack.store(back);
    m_activeSlotParam->set(-1, ActiveSlot{back});
  }
  reportSlotOutcome(slot, error);
}

void EndpointDeviceImpl::reportSlotOutcome(int slot, const std::string& error) {
  m_host.endSlotHold();
  {
    std::lock_guard<std::mutex> guard(m_slotOutcomeMutex);
    ++m_slotOutcomes;
    m_slotBeingRefused = -1;
    m_slotOutcomeSlot = slot;
    m_slotOutcomeError = error;
    if (!error.empty()) {
      m_slotRefusal = m_slotOutcomes;
      m_slotRefusalSlot = slot;
      m_slotRefusalError = error;
    }
  }
  m_slotOutcomeCv.notify_all();
}

EndpointDeviceImpl::SlotRefusal EndpointDeviceImpl::latestSlotRefusal() const {
  std::lock_guard<std::mutex> guard(m_slotOutcomeMutex);
  return SlotRefusal{m_slotOutcomes, m_slotRefusal, m_slotRefusalSlot, m_slotRefusalError};
}

// ---- RPC overrides ----

grpc::Status EndpointDeviceImpl::GetSlotInfo(grpc::ServerContext* context, const ep::Index* request,
                                             ep::SlotInfo* response) {
  ZLOG_DEBUG("Index %d", request->i());
  const grpc::Status status = BaseRpcHandler::GetSlotInfo(context, request, response);
  response->set_num_inputs(static_cast<int>(serverInfo().getInputInfos().size()));
  response->set_num_outputs(static_cast<int>(serverInfo().getSpeakerInfos().size()));
  return status;
}

grpc::Status EndpointDeviceImpl::GetStreamingInfo(grpc::ServerContext*, const ep::Void*, ep::StreamingInfo* response) {
  ZLOG_DEBUG("GetStreamingInfo");
  *response = serverInfo().getStreamingInfo();
  return grpc::Status::OK;
}

// ---- Hooks: backends, microphones, gains, mode ----

bool EndpointDeviceImpl::hasCaptureBackend() const { return false; }
bool EndpointDeviceImpl::hasPlaybackBackend() const { return m_playbackServer != nullptr; }
int EndpointDeviceImpl::getNumberOfConnectedMics() const { return 0; }
ep::GainInfo EndpointDeviceImpl::onGetMicGainInfo() const { return ep::GainInfo(); }
std::string EndpointDeviceImpl::onGetMicChannelInfo(int) const { return std::string(); }
void EndpointDeviceImpl::onSetMicGain(float) { throw std::logic_error("The method or operation is not implemented."); }
float EndpointDeviceImpl::onGetMicGain() const {
  throw std::logic_error("The method or operation is not implemented.");
}

ep::GainInfo EndpointDeviceImpl::onGetSpeakerGainInfo() const {
  ZLOG_DEBUG("onGetSpeakerGainInfo");
  ep::GainInfo info;
  info.set_min_value(-50.0);
  info.set_step_size(0.5);
  info.set_max_value(0.0);
  info.set_units("dB");
  return info;
}

void EndpointDeviceImpl::onSetSpeakerGain(float dB) {
  ZLOG_DEBUG("gain = %g", dB);
  // The speaker gain comes from any client on the network: only the range the device states is
  // taken, or the output stage would be asked to amplify (or to play no number at all).
  const ep::GainInfo range = onGetSpeakerGainInfo();
  if (!(dB >= range.min_value() && dB <= range.max_value())) {
    char text[96];
    std::snprintf(text, sizeof text, "Speaker gain %g dB is outside %g to %g dB", double(dB), range.min_value(),
                  range.max_value());
    throw grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text);
  }
  m_speakerGainParam->set(m_speakerGainParam.id(), dB);
}

float EndpointDeviceImpl::onGetSpeakerGain() const {
  const float dB = m_speakerGainParam->get();
  ZLOG_DEBUG("gain = %g", dB);
  return dB;
}

ep::GainInfo EndpointDeviceImpl::onGetStimuliGainInfo() const {
  ZLOG_DEBUG("onGetStimuliGainInfo");
  ep::GainInfo info;
  info.set_min_value(-12.0);
  info.set_step_size(0.1f);
  info.set_max_value(0.0);
  info.set_units("dB");
  return info;
}

ep::OperationMode EndpointDeviceImpl::onGetOperationMode() const {
  ZLOG_DEBUG("onGetOperationMode");
  return m_operationModeParam->get();
}

void EndpointDeviceImpl::onSetOperationMode(const ep::OperationMode& mode) {
  m_operationModeParam->set(m_operationModeParam.id(), mode);
}

// ---- Hooks: slots ----

ep::SlotInfo EndpointDeviceImpl::onGetSlotInfo(int slot) const {
  ZLOG_DEBUG("index = %d", slot);
  return store().getInfoForSlot(slot);
}

int EndpointDeviceImpl::onGetActiveSlot() const {
  const int index = m_activeSlotParam->get().index;
  ZLOG_DEBUG("index = %d", index);
  return index;
}

void EndpointDeviceImpl::onSetActiveSlot(int slot) { selectSlot(slot, true); }

void EndpointDeviceImpl::selectSlotFromElsewhere(int slot) { selectSlot(slot, false); }

void EndpointDeviceImpl::selectSlot(int slot, bool byServiceClient) {
  ZLOG_DEBUG("index = %d", slot);
  // A stored slot that the device will not play is refused before the selection changes, by the
  // rule its load applies: the slot that plays goes on playing, and the answer does not wait for
  // a listener (a device that has loaded nothing yet has none to wait for).
  if (m_filterManager) {
    if (const auto filter = m_filterManager->slotExists(slot) ? m_filterManager->getFilterInSlot(slot) : nullptr) {
      try {
        judgeSlot(*filter);
      } catch (const SlotRefused& e) {
        throw grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, e.what());
      }
    }
  }
  // Selecting the active slot again reloads it (a filter stored into it since becomes audible),
  // and the client hears of it; a new slot is the client's own change, which only a selection made
  // elsewhere tells it of.
  const int source = m_activeSlotParam->get().index == slot || !byServiceClient ? -1 : m_activeSlotParam.id();
  std::unique_lock<std::mutex> lock(m_slotOutcomeMutex);
  const uint64_t seen = m_slotOutcomes;
  lock.unlock();
  m_activeSlotParam->set(source, ActiveSlot{slot});
  // The model's listener loads the slot on its own thread. A client must not be told that a
  // slot it cannot hear is playing, so the answer waits for the load's outcome. A device whose
  // model has never loaded a slot has no such listener to wait for; a selection overtaken by
  // another one is answered as made.
  if (seen == 0) return;
  lock.lock();
  const bool ended = m_slotOutcomeCv.wait_for(lock, kSlotOutcomeWait, [&] {
    return m_slotOutcomes > seen &&
           (m_slotOutcomeSlot == slot || (m_activeSlotParam->get().index != slot && m_slotBeingRefused != slot));
  });
  if (!ended) {
    ZLOG_WARNING("Slot %d: no outcome of its load within %lld s", slot,
                 static_cast<long long>(kSlotOutcomeWait.count()));
    return;
  }
  // The outcome that woke this call may be followed at once by the selection going back (a
  // refusal's own outcome): a refusal of this slot since the call began is the answer.
  if (m_slotRefusal > seen && m_slotRefusalSlot == slot) {
    throw grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, m_slotRefusalError);
  }
}

// A stored filter reaches the runtime only when its slot is selected again or audio is prepared
// again; the slot list and the REST clients hear of it at once. A failed store sets nothing, so
// listeners never hear of a write that did not happen.
void EndpointDeviceImpl::onSetFilterSlot(int slot, std::shared_ptr<ep::FilterSlot> filter,
                                         std::function<void(float)> progress) {
  ZLOG_DEBUG("index = %d", slot);
  if (!filter) throw grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "No filter to store");
  try {
    judgeTransfer(*filter);
  } catch (const SlotRefused& e) {
    throw grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string("Filter transfer refused: ") + e.what());
  }
  store().setFilterForSlot(slot, std::move(filter), std::move(progress), "");
  m_slotUpdatedParam->set(-1, slot);
}

// A transfer stores only what the device plays, judged as a selection of it will be: at the rate
// the device runs, and at each rate up to 48 kHz that the slot fills. A refused one leaves the
// stored slot as it was.
void EndpointDeviceImpl::judgeTransfer(const ep::FilterSlot& filter) const {
  const std::lock_guard<std::recursive_mutex> runtimeTurn(m_runtimeMutex);
  std::set<int> rates;
  if (m_host.sampleRate() >= kLowestRate) rates.insert(m_host.sampleRate());
  for (const auto& [index, section] : filter.sections()) {
    if (section.disposition() != ep::SECTION_DISPOSITION_HARTH) continue;
    for (const auto& [rate, matrix] : section.rates()) {
      if (rate >= kLowestRate && rate <= kHighestChainRate) rates.insert(rate);
    }
  }
  if (rates.empty()) rates.insert(kHighestChainRate);
  for (const int rate : rates) planSlot(filter, rate);
}

void EndpointDeviceImpl::onSetFilterSlotSigned(int slot, const std::string& data) {
  ZLOG_DEBUG("index = %d", slot);
  try {
    store().setFilterForSlotSigned(slot, data, "", [this](const ep::FilterSlot& filter) { judgeTransfer(filter); });
  } catch (const SlotRefused& e) {
    throw grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string("Filter transfer refused: ") + e.what());
  } catch (const std::invalid_argument& e) {
    // What the client sent cannot be stored (a value no filter can play): its own fault.
    throw grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, e.what());
  }
  m_slotUpdatedParam->set(-1, slot);
}

// A section on its own always belongs to the active slot, whatever slot the transfer named.
void EndpointDeviceImpl::onSetFilterSection(int, int section, std::shared_ptr<ep::FilterSection> filter,
                                            std::function<void(float)> progress) {
  ZLOG_DEBUG("index = %d", section);
  store().setFilterSectionInSlot(m_activeSlotParam->get().index, section, std::move(filter), std::move(progress));
}

void EndpointDeviceImpl::onFilterUpdated(int slot, const ep::SlotInfoUpdate& update) {
  ZLOG_DEBUG("index = %d", slot);
  store().updateSlot(slot, update);
  m_slotUpdatedParam->set(-1, slot);
}

void EndpointDeviceImpl::onFilterSlotDeleted(int slot) {
  ZLOG_DEBUG("index = %d", slot);
  store().deleteSlot(slot);
  m_slotDeletedParam->set(-1, slot);
}

namespace {

// Drops the variants of a list whose rate does not play, and numbers the rest by their position,
// which is how a client names them; the rates dropped are added to dropped.
template <typename Info, typename Plays>
void keepPlayable(std::vector<Info>& infos, const Plays& plays, std::set<int>& dropped) {
  std::vector<Info> kept;
  for (const Info& info : infos) {
    if (plays(info.samplerate())) {
      kept.push_back(info);
      kept.back().set_variant(static_cast<int>(kept.size()) - 1);
    } else {
      dropped.insert(static_cast<int>(info.samplerate()));
    }
  }
  infos.swap(kept);
}

}  // namespace

// A calibration tool fills a matrix for every rate it is offered: a variant at a rate that no
// runtime of this device can be built at would make every such transfer fail at its end.
void EndpointDeviceImpl::offerPlayableRates() {
  std::map<int, bool> builds;
  const auto plays = [&](float samplerate) {
    if (!(samplerate > 0.0f)) return true;  // not tied to a rate
    const int rate = static_cast<int>(samplerate);
    const auto [entry, added] = builds.emplace(rate, false);
    if (added)
      entry->second = SlotLoader::runtimeBuilds(m_host, m_initialDspConfig.harth_topology,
                                                m_initialDspConfig.teltra_topology, rate);
    return entry->second;
  };
  std::set<int> dropped;
  serverInfo().modify([&](ServerInfo::State& state) {
    keepPlayable(state.fiirInfos, plays, dropped);
    keepPlayable(state.drfirInfos, plays, dropped);
    keepPlayable(state.iirInfos, plays, dropped);
    keepPlayable(state.delayGainInfos, plays, dropped);
  });
  // Said at INFO: nothing the user did, and the sound at such a rate is told when the device runs
  // at it (correctedRates()).
  for (const int rate : dropped)
    ZLOG_INFO("No runtime of this device can be built at %d Hz: its filter variants are not offered", rate);
}

std::vector<std::pair<int, int>> EndpointDeviceImpl::correctedRates() const {
  // The runtime's bands (its chain's rates, and those sub-sampled by 2 and by 4 to them), cut where
  // the runtime's block changes. Within a stretch of one block the filters' partitions grow with
  // the rate: a stretch counts when they build at both its ends.
  static constexpr std::pair<int, int> kBands[] = {{32000, 48000}, {64000, 96000}, {128000, 192000}};
  const auto builds = [this](int rate) {
    return SlotLoader::runtimeBuilds(m_host, m_initialDspConfig.harth_topology, m_initialDspConfig.teltra_topology,
                                     rate);
  };
  std::vector<std::pair<int, int>> rates;
  for (const auto& [low, high] : kBands) {
    for (int from = low; from <= high;) {
      // The block at `from` holds up to the rate whose 500th reaches it (RuntimeHost::runtimeBlockSize).
      const int block = RuntimeHost::runtimeBlockSize(from);
      const int to = std::min(high, 500 * block + 499);
      if (builds(from) && builds(to)) {
        if (!rates.empty() && rates.back().second == from - 1)
          rates.back().second = to;
        else
          rates.emplace_back(from, to);
      }
      from = to + 1;
    }
  }
  return rates;
}

// ---- Hooks: backend information ----

ep::FilterType EndpointDeviceImpl::onGetHarthFilterType() const {
  switch (m_initialDspConfig.harth_topology) {
    case ZHDSP_HARTH_TOPOLOGY_MRFIR:
      return ep::MULTI_RATE_FILTER;
    case ZHDSP_HARTH_TOPOLOGY_DRFIR:
      return ep::DUAL_RATE_FILTER;
    default:
      return ep::FIIR_FILTER;
  }
}

std::vector<filter_control_section_info_msg> EndpointDeviceImpl::getBackendFilterSectionInfo() {
  int count = 0;
  zhdsp_get_number_of_sections(&m_initialDspConfig, &count);
  std::vector<filter_control_section_info_msg> sections;
  for (int i = 0; i < count; ++i) {
    zhdsp_section_info info{};
    zhdsp_get_section_info(i, &m_initialDspConfig, &m_host.ioConfig(), &info);
    sections.push_back({info.num_inputs, info.num_outputs, info.num_cells, info.type});
  }
  return sections;
}

backend_streaming_info EndpointDeviceImpl::getBackendStreamingInfo() { return backend_streaming_info{}; }

int EndpointDeviceImpl::onGetStimuliSampleRate() { return m_host.stimuliSampleRate(); }

bool EndpointDeviceImpl::getBackendTeltraInfo() { return m_initialDspConfig.teltra_topology != 0; }

// ---- Model listeners: gains ----

void EndpointDeviceImpl::setMasterGainToDSP(float dB) {
  ZLOG_DEBUG("gain = %g", dB);
  if (std::isnan(dB)) {
    ZLOG_WARNING("%s", "Master gain that is no number ignored");
    return;
  }
  // The host takes a factor above 1 as 1.
  m_host.setMasterGain(std::pow(10.0f, dB / 20.0f));
}

// The equaliser runs inside the filter chain, which above 48 kHz runs at a fraction of the device
// rate: the shelves are designed for the rate they run at, or their corners would move.
int EndpointDeviceImpl::equaliserRate() const {
  zhdsp_rc_info info{};
  zhdsp_rc_get_info(&info, &m_host.dspConfig(), m_host.sampleRate(), m_host.blockSize());
  return m_host.sampleRate() / (info.sub_sampling_factor > 0 ? info.sub_sampling_factor : 1);
}

void EndpointDeviceImpl::setLowEqToDSP(float dB) {
  const std::lock_guard<std::recursive_mutex> runtimeTurn(m_runtimeMutex);
  ZLOG_DEBUG("gain = %g", dB);
  zhdsp* const runtime = m_host.runtime();
  if (!runtime) return;
  zdsp_iir_section biquad{};
  zhdsp_eq_create_lo_shelf(dB, equaliserRate(), &biquad);
  for (int i = 0; i < m_host.ioConfig().num_inputs; ++i) zhdsp_eq_set_coefficients(runtime, i, 0, 1, &biquad);
  // A glide is a change in the runtime that no switch announces.
  zdsp_control_stamp();
}

void EndpointDeviceImpl::setHighEqToDSP(float dB) {
  const std::lock_guard<std::recursive_mutex> runtimeTurn(m_runtimeMutex);
  ZLOG_DEBUG("gain = %g", dB);
  zhdsp* const runtime = m_host.runtime();
  if (!runtime) return;
  zdsp_iir_section biquad{};
  zhdsp_eq_create_hi_shelf(dB, equaliserRate(), &biquad);
  for (int i = 0; i < m_host.ioConfig().num_inputs; ++i) zhdsp_eq_set_coefficients(runtime, i, 1, 1, &biquad);
  // A glide is a change in the runtime that no switch announces.
  zdsp_control_stamp();
}
