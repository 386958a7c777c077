/*
 * Turns a JSON property document into a read-only snapshot of device, streaming, filter and
 * backend settings and hands out copies of its parts. readDocument fills a fresh state, so a
 * document that throws leaves the current snapshot in force. A change copies the current state,
 * alters the copy and swaps the pointer: m_writeMutex orders the writers, m_stateMutex guards the
 * pointer alone. The store's change callback repeats the read after each write-back. Locks are
 * taken in the order store, m_writeMutex, m_stateMutex, and no call into the store may be made
 * while either mutex is held.
 */
#include "description/ServerInfo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <google/protobuf/util/json_util.h>

#include "core/ConfigPath.h"
#include "core/RecipeUuid.h"
#include "core/DurableFile.h"
#include "core/PrivateFolder.h"
#include "core/Properties.h"
#include "log/log.h"

// The trailing slash matters: names are appended directly, and securePrefixFolder recognises our
// own folder by comparing with this text.
const std::string ServerInfo::URL_PREFIX = "ipc:///tmp/zolva/marwen/";

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One document member into a message; unknown members are ignored so a document may carry
// settings for other readers.
template <typename Message>
void parseInto(const json& value, Message& message, const std::string& key) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  // The member goes through text because protobuf parses JSON itself. The key is put before a
  // failure's message so that the log shows which member was wrong.
  const auto status = google::protobuf::util::JsonStringToMessage(value.dump(), &message, options);
  if (!status.ok()) throw std::runtime_error(key + ": " + std::string(status.message()));
}

// A missing key, or a value that is no array, throws from get, which has no default here. An empty
// array gives an empty list.
template <typename Message>
std::vector<Message> parseArray(properties::Props& props, const std::string& key) {
  std::vector<Message> list;
  for (const json& element : props.get<std::vector<json>>(key)) {
    Message message;
    parseInto(element, message, key);
    list.push_back(std::move(message));
  }
  return list;
}

// Sorting puts equal variants side by side, so comparing neighbours finds every duplicate. Gaps
// are accepted: 0 and 2 pass, 1 and 1 throw.
template <typename Info>
void sortVariants(std::vector<Info>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Info& a, const Info& b) { return a.variant() < b.variant(); });
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i - 1].variant() == list[i].variant()) throw std::runtime_error("collection has duplicate variants");
  }
}

// The built-in list replaces only an array that is present but empty; a missing key has already
// thrown in parseArray. As gaps are allowed, a position in the result need not equal the variant
// number.
template <typename Info>
std::vector<Info> readVariants(properties::Props& topology, const std::string& key,
                               void (*builtIn)(std::vector<Info>&) = nullptr) {
  auto list = parseArray<Info>(topology, key);
  if (list.empty() && builtIn) builtIn(list);
  sortVariants(list);
  return list;
}

// Gives variants 0, 1 and 2 with 2, 3 and 4 biquads.
void builtInIir(std::vector<zio::endpoint::IIRInfo>& list) {
  for (int v = 0; v < 3; ++v) {
    zio::endpoint::IIRInfo info;
    info.set_variant(v);
    info.set_samplerate(48000);
    info.set_num_biquads(2 + v);
    list.push_back(info);
  }
}

void builtInDelayGain(std::vector<zio::endpoint::DelayGainInfo>& list) {
  const struct {
    int maxDelay;
    float maxGain;
  } variants[] = {{0, 1.0f}, {256, 10.0f}, {512, 10.0f}};
  // The variant number is also the row in the table above, so the loop bound must change together
  // with the rows. Variant 1, for example, gets a delay of 256 and a gain of 10.
  for (int v = 0; v < 3; ++v) {
    zio::endpoint::DelayGainInfo info;
    info.set_variant(v);
    info.set_samplerate(48000);
    info.set_max_delay(variants[v].maxDelay);
    info.set_max_gain(variants[v].maxGain);
    list.push_back(info);
  }
}

// "main.lfe" or "main.lfe.height" from the speaker types.
std::string systemNameOf(const std::vector<zio::endpoint::SpeakerInfo>& speakers) {
  // Types other than the two tested below count as main. Five of those, one subwoofer and two
  // Atmos speakers give "5.1.2"; without the Atmos speakers it is "5.1", and an empty list gives
  // "0.0".
  int main = 0, lfe = 0, height = 0;
  for (const auto& s : speakers) {
    if (s.type() == zio::endpoint::SUBWOOFER_SPEAKER) {
      ++lfe;
    } else if (s.type() == zio::endpoint::DOLBY_ATMOS_SPEAKER) {
      ++height;
    } else {
      ++main;
    }
  }
  std::string name = std::to_string(main) + "." + std::to_string(lfe);
  if (height != 0) name += "." + std::to_string(height);
  return name;
}

// Sample counts from a rate: truncated, and kept inside int so an absurd rate cannot overflow.
int samples(double value) {
  // Written as a negated comparison so that NaN ends here too; converting NaN to int would be
  // undefined.
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(value);
}

// At 48000 this gives an end frequency of 24000, a length of 240000 samples and 24000 samples of
// silence. The variant is left to the caller.
void writeSweep0(zio::endpoint::LogSweepInfo& sweep, float fs) {
  sweep.set_samplerate(fs);
  sweep.set_start_freq(10.0f);
  sweep.set_end_freq(0.5f * fs);
  sweep.set_length(samples(5.0 * fs));
  sweep.set_silence(samples(0.5 * fs));
  sweep.set_num_periods(1);
  sweep.set_fade_out_tail_hz(300.0);
}

// The end frequency is fixed, so only the length follows the rate: 24000 samples at 48000.
void writeSweep1(zio::endpoint::LogSweepInfo& sweep, float fs) {
  sweep.set_samplerate(fs);
  sweep.set_start_freq(10.0f);
  sweep.set_end_freq(300.0f);
  sweep.set_length(samples(0.5 * fs));
  sweep.set_silence(0);
  sweep.set_num_periods(1);
}

// A failure is logged and not thrown, so a filter store that cannot be created does not stop the
// document from being read. If exists itself fails it answers false, and the creation attempt then
// reports the reason.
void ensureDirectory(const std::string& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return;
  fs::create_directories(path, ec);
  if (ec) ZLOGS_ERROR("Path '" << path << "' could not be created: " << ec.message());
}

void ensureStateFile(const std::string& path) {
  const fs::path file(path);
  // A path that ends in a slash has no file name and is refused before any folder is created.
  if (!file.has_filename()) throw std::runtime_error("Filter state file '" + path + "' doesn't seem to be a file.");
  if (file.has_parent_path()) ensureDirectory(file.parent_path().string());
  // An error from exists counts as "not there"; createOnly below still keeps a file that is
  // present from being replaced.
  std::error_code ec;
  if (fs::exists(file, ec)) return;
  // Only created: a file that appeared meanwhile (or a link planted at the path) is left alone
  // instead of being overwritten through.
  utils::FileWriteOptions options;
  options.createOnly = true;
  try {
    utils::writeFileDurably(path, "{}", options);
  } catch (const std::exception& e) {
    // The exact reason goes to the log only; the caller gets the fixed text thrown next.
    ZLOGS_ERROR(e.what());
    throw std::runtime_error("Failed to create filter state file");
  }
}

// Backends under the shared temporary folder must live in a folder no other user controls,
// or anyone could take the socket's place.
void securePrefixFolder(const std::string& url) {
  static const std::string scheme = "ipc://";
  // A URL shorter than the prefix compares unequal as well and returns here.
  if (url.compare(0, ServerInfo::URL_PREFIX.size(), ServerInfo::URL_PREFIX) != 0) return;
  const fs::path socket(url.substr(scheme.size()));
  utils::ensurePrivateFolder(socket.parent_path().string());
}

// Playback and the state publisher are not accepted by name; they have getters of their own.
std::string urlOf(const std::shared_ptr<const ServerInfo::State>& state, const std::string& name) {
  if (name == "capture") return state->captureUrl;
  if (name == "filter_control") return state->filterControlUrl;
  if (name == "notification") return state->notificationUrl;
  if (name == "stimuli") return state->stimuliUrl;
  throw std::runtime_error("Backend '" + name + "' not valid");
}

// What one read of the document gives; the gain ranges remember whether the document named them.
struct DocumentRead {
  ServerInfo::State state;
  // A flag left false tells refreshFromProperties to keep the range already in force.
  bool hasSpeakerGain = false;
  bool hasStimuliGain = false;
  bool hasMicGain = false;
};

// Works on its own object and touches no member of ServerInfo, so it needs no lock. It does act on
// the disk: it may create the filter folder, the state file and the socket folder, and these stay
// even when a later member throws.
DocumentRead readDocument(properties::Props& props) {
  DocumentRead read;
  ServerInfo::State& s = read.state;

  parseInto(props.get<json>("deviceInfo"), s.deviceInfo, "deviceInfo");
  parseInto(props.get<json>("streamingInfo"), s.streamingInfo, "streamingInfo");
  s.inputInfos = parseArray<zio::endpoint::FilterChannelInfo>(props, "inputInfo");
  s.speakerInfos = parseArray<zio::endpoint::SpeakerInfo>(props, "speakerInfo");
  s.micInfos = parseArray<zio::endpoint::MicInfo>(props, "micInfo");

  // The counts come from the arrays and overwrite numbers written in deviceInfo, so the two cannot
  // disagree after a read.
  s.deviceInfo.set_num_mics(static_cast<int>(s.micInfos.size()));
  s.deviceInfo.set_num_speakers(static_cast<int>(s.speakerInfos.size()));
  if (s.deviceInfo.system_name().empty()) s.deviceInfo.set_system_name(systemNameOf(s.speakerInfos));
  // The channel index is the position in the array, whatever the document says.
  for (size_t i = 0; i < s.inputInfos.size(); ++i) s.inputInfos[i].set_channel_index(static_cast<int>(i));

  // A missing topology throws. The view shares the document, so the keys below are relative to it.
  const auto topology = props.get_prop("topology", false);
  s.subsampling = topology->get<std::vector<int32_t>>("subsampling", {});
  s.fiirInfos = readVariants<zio::endpoint::FIIRInfo>(*topology, "fiirInfo");
  s.drfirInfos = readVariants<zio::endpoint::DRFIRInfo>(*topology, "drfirInfo");
  s.iirInfos = readVariants<zio::endpoint::IIRInfo>(*topology, "iirInfo", builtInIir);
  s.delayGainInfos = readVariants<zio::endpoint::DelayGainInfo>(*topology, "delayGainInfo", builtInDelayGain);
  s.mrfirInfos = readVariants<zio::endpoint::MRFIRInfo>(*topology, "mrfirInfo");
  s.resampleInfos = readVariants<zio::endpoint::ResampleInfo>(*topology, "resampleInfo");
  s.sections = parseArray<zio::endpoint::SectionInfo>(*topology, "sections");

  // A path given as an empty text skips the creation step; a missing one falls back to the default
  // folder.
  s.filterStorePath = topology->get<std::string>("filterStorePath", util::getFilterAndStatePath(""));
  if (!s.filterStorePath.empty()) ensureDirectory(s.filterStorePath);
  s.filterStateFilePath = topology->get<std::string>("filterStateFilePath", util::getFilterAndStatePath("state.json"));
  if (!s.filterStateFilePath.empty()) ensureStateFile(s.filterStateFilePath);

  // The whole object is optional: noThrow gives an empty pointer and the ranges stay unset.
  if (const auto limits = props.get_prop("gainLimits", true)) {
    // Each row ties a key to its range and its flag, so the loop always sets both together.
    const struct {
      const char* key;
      std::optional<zio::endpoint::GainInfo>* range;
      bool* present;
    } ranges[] = {{"speaker", &s.speakerGainInfo, &read.hasSpeakerGain},
                  {"stimuli", &s.stimuliGainInfo, &read.hasStimuliGain},
                  {"mic", &s.micGainInfo, &read.hasMicGain}};
    for (const auto& r : ranges) {
      if (!limits->has(r.key)) continue;
      zio::endpoint::GainInfo info;
      parseInto(limits->get<json>(r.key), info, r.key);
      *r.range = info;
      *r.present = true;
    }
  }

  // The name is the file's stem in the default URL: without "backends/stimuli" the result is the
  // prefix followed by "stimuli.ipc".
  const struct {
    const char* key;
    const char* name;
    std::string* url;
  } urls[] = {{"backends/filter_control", "filter_control", &s.filterControlUrl},
              {"backends/notification", "notification", &s.notificationUrl},
              {"backends/stimuli", "stimuli", &s.stimuliUrl},
              {"backends/capture", "capture", &s.captureUrl},
              {"backends/playback", "playback", &s.playbackUrl},
              {"publisher/state", "state", &s.statePublisherUrl}};
  for (const auto& u : urls) {
    // Asked separately because get with a default does not tell a named URL from the fallback.
    const bool named = props.has(u.key);
    *u.url = props.get<std::string>(u.key, ServerInfo::URL_PREFIX + u.name + ".ipc");
    // The state publisher is optional: its default is only a name until a document asks for it,
    // and a shared folder another user holds must not stop a description that never uses it.
    if (named || std::string(u.name) != "state") securePrefixFolder(*u.url);
  }

  // From here on fs is the sample rate and hides the filesystem alias. A rate of 0 does not fail;
  // the sweeps just get zero lengths.
  const float fs = s.streamingInfo.samplerate();
  s.logSweepInfos.resize(2);
  s.logSweepInfos[0].set_variant(0);
  writeSweep0(s.logSweepInfos[0], fs);
  s.logSweepInfos[1].set_variant(1);
  writeSweep1(s.logSweepInfos[1], fs);
  s.pinkNoiseInfos.resize(1);
  s.pinkNoiseInfos[0].set_variant(0);
  s.pinkNoiseInfos[0].set_samplerate(fs);

  // Values outside the range are pulled to its nearest end: 3 becomes 0 and -40 becomes -20.
  s.startupMasterGainDb = std::clamp(props.get<float>("startup_master_gain_dB", -12.5f), -20.0f, 0.0f);
  return read;
}

}  // namespace

// m_state starts as a default State, so load never yields null and the first refresh has something
// to carry over from. The callback is registered before the first read so that a write-back
// between the two is not missed; if both then refresh at once, the ticket decides.
ServerInfo::ServerInfo(std::shared_ptr<properties::Props> props)
    : m_props(std::move(props)), m_state(std::make_shared<State>()) {
  if (!m_props) throw std::invalid_argument("ServerInfo needs a property document");
  m_changeToken = m_props->registerChangeCallback([this] { refreshFromProperties(); });
  refreshFromProperties();
}

ServerInfo::~ServerInfo() {
  // Withdraw the callback first: its destruction waits for a refresh running on the saver thread.
  m_changeToken.reset();
}

// The returned pointer keeps its snapshot alive after a later store, so readers hold the lock only
// while the pointer is copied.
std::shared_ptr<const ServerInfo::State> ServerInfo::load() const {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_state;
}

// Callers must hold m_writeMutex, otherwise a change published between their load and this swap
// would be lost. It is const because getDeviceInfo, a const method, publishes too.
void ServerInfo::store(std::shared_ptr<const State> next) const {
  std::shared_ptr<const State> old;
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    old = std::move(m_state);
    m_state = std::move(next);
  }
  // The old state is released here, outside the pointer lock.
}

// Use this when several values must belong together: separate getter calls may each see a
// different snapshot.
std::shared_ptr<const ServerInfo::State> ServerInfo::state() const { return load(); }

// The write lock spans load, change and store, so two callers cannot overwrite each other's work.
// If fn throws, nothing is published. fn must not call a method that takes m_writeMutex, such as a
// setter, because the mutex is not recursive.
void ServerInfo::modify(const std::function<void(State&)>& fn) {
  std::lock_guard<std::mutex> lock(m_writeMutex);
  auto next = std::make_shared<State>(*load());
  fn(*next);
  store(std::move(next));
}

void ServerInfo::refreshFromProperties() {
  ZLOG_DEBUG("%s", "");  // the record's function names the operation
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    // The number records the order of starting. If refresh 1 is slow and refresh 2 finishes first,
    // m_refreshApplied is 2 and refresh 1 later drops its result, since 1 is less than 2.
    ticket = ++m_refreshesStarted;
  }
  // The document is read without our locks held: the store's callbacks run under the store's
  // lock, so taking ours first here would invert the order.
  DocumentRead read = readDocument(*m_props);

  std::lock_guard<std::mutex> lock(m_writeMutex);
  // Two refreshes may overlap (saver thread and a caller); the one that started later read the
  // newer document and wins.
  if (ticket < m_refreshApplied) return;
  m_refreshApplied = ticket;
  // Loaded after the read and under the write lock, so changes made to the carried-over fields
  // during the read are kept.
  const auto current = load();
  State& next = read.state;
  // The document does not supply these, so they must be copied or each refresh would empty them.
  // Device fields changed through the setters are not carried over; the document's values replace
  // them.
  next.sectionFilterTypes = current->sectionFilterTypes;
  if (!read.hasSpeakerGain) next.speakerGainInfo = current->speakerGainInfo;
  if (!read.hasStimuliGain) next.stimuliGainInfo = current->stimuliGainInfo;
  if (!read.hasMicGain) next.micGainInfo = current->micGainInfo;
  store(std::make_shared<State>(std::move(next)));
}

// Changes not yet saved in the store are dropped by the reload. When the document is the same, the
// snapshot stays, including what setters changed in it.
bool ServerInfo::updatePropertiesAndRefresh() {
  const bool changed = m_props->refreshFromStorage();
  if (changed) refreshFromProperties();
  return changed;
}

// The identifier is derived on the first call that finds it empty and then kept in the snapshot,
// not in the document. A refresh from a document without one empties it again, and the next call
// derives it anew.
zio::endpoint::DeviceInfo ServerInfo::getDeviceInfo() const {
  for (;;) {
    const auto current = load();
    if (!current->deviceInfo.unique_device_identifier().empty()) return current->deviceInfo;

    // Store access and the recipe's commands run without m_writeMutex: the store has its own lock,
    // which comes first in the order, and a slow command must not block other writers. A
    // description with neither an identifier nor this object throws.
    const auto recipeDoc = m_props->get_prop("deviceInfo/uuid", false);
    identity::UuidRecipe recipe;
    recipe.cmd = recipeDoc->get<std::string>("cmd", "");
    recipe.seed = recipeDoc->get<std::string>("seed", "");
    recipe.network_interface = recipeDoc->get<std::string>("network_interface", "");
    const std::string udi =
        identity::deriveDeviceIdentifier(current->deviceInfo.manufacturer(), current->deviceInfo.model_name(), recipe);

    // Comparing pointers suffices because current keeps its snapshot alive, so a new one cannot
    // have the same address. Any published change counts, even one to the sweeps, and costs
    // another derivation.
    std::lock_guard<std::mutex> lock(m_writeMutex);
    // Keep it only when nothing replaced the device information while we derived; otherwise
    // look again at what is there now.
    if (load() != current) continue;
    auto next = std::make_shared<State>(*current);
    next->deviceInfo.set_unique_device_identifier(udi);
    store(next);
    return next->deviceInfo;
  }
}

// Replaces the whole message, the identifier included; if that is empty, getDeviceInfo derives one
// on its next call.
void ServerInfo::copyDeviceInfo(const zio::endpoint::DeviceInfo& info) {
  modify([&](State& s) { s.deviceInfo.CopyFrom(info); });
}
// This and the setters below change the snapshot only. The document is not written, so the next
// refresh brings its values back.
void ServerInfo::setManufacturer(const std::string& v) {
  modify([&](State& s) { s.deviceInfo.set_manufacturer(v); });
}
// Manufacturer and model name feed the hash, but an identifier already present is not derived
// again when they change.
void ServerInfo::setModelName(const std::string& v) {
  modify([&](State& s) { s.deviceInfo.set_model_name(v); });
}
void ServerInfo::setName(const std::string& v) {
  modify([&](State& s) { s.deviceInfo.set_name(v); });
}
void ServerInfo::setSystemName(const std::string& v) {
  modify([&](State& s) { s.deviceInfo.set_system_name(v); });
}
// An empty text makes the next getDeviceInfo run the recipe.
void ServerInfo::setUDI(const std::string& v) {
  modify([&](State& s) { s.deviceInfo.set_unique_device_identifier(v); });
}
void ServerInfo::setNumSpeakers(int count) {
  modify([&](State& s) { s.deviceInfo.set_num_speakers(count); });
}
void ServerInfo::setNumMics(int count) {
  modify([&](State& s) { s.deviceInfo.set_num_mics(count); });
}
int ServerInfo::getNumberOfSlots() const { return load()->deviceInfo.num_filter_slots(); }

std::string ServerInfo::getFilterStorePath() const { return load()->filterStorePath; }
std::string ServerInfo::getFilterStateFilePath() const { return load()->filterStateFilePath; }

// Reads the document directly, whereas getSubsampling returns the snapshot's copy; the two can
// differ until the next refresh.
std::vector<int> ServerInfo::getSubSamplingFactors() const {
  return m_props->get<std::vector<int32_t>>("topology/subsampling", {});
}

std::string ServerInfo::getUrlFromBackend(const std::string& name) const { return urlOf(load(), name); }

// Both sweeps change in one modify, so no reader sees them at different rates. The streaming
// information and the pink noise keep the rate of the last read.
void ServerInfo::updateSweepInformation(float sampleRate) {
  ZLOGS_DEBUG("sampleRate = " << sampleRate);
  modify([&](State& s) {
    // Always two after a read; an owner that emptied the list gets them back.
    while (s.logSweepInfos.size() < 2) {
      zio::endpoint::LogSweepInfo sweep;
      // The current size is the next variant number: an empty list receives 0 and then 1.
      sweep.set_variant(static_cast<int>(s.logSweepInfos.size()));
      s.logSweepInfos.push_back(sweep);
    }
    writeSweep0(s.logSweepInfos[0], sampleRate);
    writeSweep1(s.logSweepInfos[1], sampleRate);
  });
}

// The getters return copies because the snapshot is held only by a temporary pointer, which is
// gone when the call ends.
zio::endpoint::StreamingInfo ServerInfo::getStreamingInfo() const { return load()->streamingInfo; }
std::vector<zio::endpoint::FilterChannelInfo> ServerInfo::getInputInfos() const { return load()->inputInfos; }
std::vector<zio::endpoint::SpeakerInfo> ServerInfo::getSpeakerInfos() const { return load()->speakerInfos; }
std::vector<zio::endpoint::MicInfo> ServerInfo::getMicInfos() const { return load()->micInfos; }
std::vector<zio::endpoint::LogSweepInfo> ServerInfo::getLogSweepInfos() const { return load()->logSweepInfos; }
std::vector<zio::endpoint::PinkNoiseInfo> ServerInfo::getPinkNoiseInfos() const { return load()->pinkNoiseInfos; }
std::vector<zio::endpoint::FIIRInfo> ServerInfo::getFiirInfos() const { return load()->fiirInfos; }
std::vector<zio::endpoint::DRFIRInfo> ServerInfo::getDrfirInfos() const { return load()->drfirInfos; }
std::vector<zio::endpoint::IIRInfo> ServerInfo::getIirInfos() const { return load()->iirInfos; }
std::vector<zio::endpoint::MRFIRInfo> ServerInfo::getMrfirInfos() const { return load()->mrfirInfos; }
std::vector<zio::endpoint::ResampleInfo> ServerInfo::getResampleInfos() const { return load()->resampleInfos; }
std::vector<zio::endpoint::DelayGainInfo> ServerInfo::getDelayGainInfos() const { return load()->delayGainInfos; }
std::vector<zio::endpoint::SectionInfo> ServerInfo::getSections() const { return load()->sections; }
std::map<int, ServerInfo::FilterTypeAndVariants> ServerInfo::getSectionFilterTypes() const {
  return load()->sectionFilterTypes;
}
// A range that was never given comes back as an empty optional, so callers must test it before
// use.
std::optional<zio::endpoint::GainInfo> ServerInfo::getSpeakerGainInfo() const { return load()->speakerGainInfo; }
std::optional<zio::endpoint::GainInfo> ServerInfo::getMicGainInfo() const { return load()->micGainInfo; }
std::optional<zio::endpoint::GainInfo> ServerInfo::getStimuliGainInfo() const { return load()->stimuliGainInfo; }
std::vector<int> ServerInfo::getSubsampling() const { return load()->subsampling; }
std::string ServerInfo::getPlaybackUrl() const { return load()->playbackUrl; }
std::string ServerInfo::getStatePublisherUrl() const { return load()->statePublisherUrl; }
float ServerInfo::getStartupMasterGainDb() const { return load()->startupMasterGainDb; }
