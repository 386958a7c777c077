// The audio system over PipeWire. Devices are the Audio/Sink nodes: their id is the node's global
// id, their UID its node.name, their object name its node.description (the name pipewire-jack gives
// the JACK ports' client, so the name the processor's device list shows). The default output is the
// "default" metadata's default.audio.sink, and choosing one writes default.configured.audio.sink
// (what a user's choice writes; the session manager derives the default from it) and
// default.audio.sink with it: a device is the default only when both name it, since the session
// manager falls back on its history of configured devices (the virtual device among them) whenever
// the configured one is not there. Giving the choice back configures the device the session manager
// ranks first (priority.session) other than the virtual device; giving it back to a device that
// left configures that device all the same (the user's choice, for its return) and makes the device
// that played meanwhile, else the one ranked first, the effective default. A device's rate is the
// rate of its negotiated format, or the graph's while it has none; PipeWire runs one graph rate, so
// setting a device's rate forces the graph's (clock.force-rate in the "settings" metadata).
//
// One pw_thread_loop holds the connection. The cache of nodes, formats and metadata is filled there;
// callers read it under the loop's lock. Rate changes are handed to a notification thread of our own
// that calls the listeners, so a listener may call back into this object freely.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/iter.h>
#include <spa/utils/json.h>
#pragma GCC diagnostic pop

#include "platform/DefaultSinkJson.h"
#include "platform/VadRing.h"
#include "vad/AudioSystem.h"

namespace vad {
namespace audiosystem {
namespace {

constexpr int kAnswerSeconds = 5;  // how long a round trip to the server may take
constexpr const char* kDefaultSinkKey = "default.audio.sink";
constexpr const char* kConfiguredSinkKey = "default.configured.audio.sink";

// The rates an EnumFormat offers, as ranges: a fixed rate, a range, or a list of rates.
void appendRates(const spa_pod* param, std::vector<ValueRange>* ranges) {
  const spa_pod_prop* prop = spa_pod_find_prop(param, nullptr, SPA_FORMAT_AUDIO_rate);
  if (!prop) return;
  std::uint32_t count = 0;
  std::uint32_t choice = 0;
  const spa_pod* values = spa_pod_get_values(&prop->value, &count, &choice);
  if (!values || values->type != SPA_TYPE_Int || count == 0) return;
  const auto* rates = static_cast<const std::int32_t*>(SPA_POD_BODY_CONST(values));
  switch (choice) {
    case SPA_CHOICE_None:
      ranges->push_back({double(rates[0]), double(rates[0])});
      break;
    case SPA_CHOICE_Range:
    case SPA_CHOICE_Step:
      if (count >= 3) ranges->push_back({double(rates[1]), double(rates[2])});
      break;
    case SPA_CHOICE_Enum:
      for (std::uint32_t i = count > 1 ? 1 : 0; i < count; ++i) ranges->push_back({double(rates[i]), double(rates[i])});
      break;
    default:
      break;
  }
}

class PipeWireAudioSystem;

struct Node {
  PipeWireAudioSystem* owner = nullptr;
  AudioObjectID id = 0;
  std::string name;
  std::string description;
  long priority = 0;  // priority.session: the session manager's order of choice
  pw_node* proxy = nullptr;
  spa_hook listener{};
  // What the last completed refresh found, and what the one in flight collects.
  std::optional<std::uint32_t> formatRate;
  std::vector<ValueRange> ranges;
  int refreshSeq = -1;  // the core sync that completes the refresh in flight
  int enumSeq = 0;      // the answers that belong to it
  std::optional<std::uint32_t> collectingFormat;
  std::vector<ValueRange> collectingRanges;
  double lastRate = 0.0;  // the rate listeners last heard of
};

struct Metadata {
  pw_metadata* proxy = nullptr;
  spa_hook listener{};
  AudioObjectID id = 0;
};

struct DefaultValues {
  std::string configured;  // default.configured.audio.sink
  std::string effective;   // default.audio.sink
};

struct Registration {
  AudioObjectID id;
  Property property;
  PropertyListenerProc proc;
  void* clientData;
};

class PipeWireAudioSystem : public AudioSystem {
 public:
  PipeWireAudioSystem() {
    pw_init(nullptr, nullptr);
    m_loop = pw_thread_loop_new("zhp-audio-system", nullptr);
    if (!m_loop) throw StatusError(kStatusNotRunning, "cannot create the PipeWire loop");
    m_context = pw_context_new(pw_thread_loop_get_loop(m_loop), nullptr, 0);
    if (!m_context || pw_thread_loop_start(m_loop) != 0) {
      teardown();
      throw StatusError(kStatusNotRunning, "cannot start the PipeWire loop");
    }
    pw_thread_loop_lock(m_loop);
    m_core = pw_context_connect(m_context, nullptr, 0);
    if (!m_core) {
      pw_thread_loop_unlock(m_loop);
      teardown();
      throw StatusError(kStatusNotRunning, "no PipeWire server");
    }
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.done = &PipeWireAudioSystem::onCoreDone;
      e.error = &PipeWireAudioSystem::onCoreError;
      return e;
    }();
    pw_core_add_listener(m_core, &m_coreListener, &coreEvents, this);
    m_registry = pw_core_get_registry(m_core, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = &PipeWireAudioSystem::onGlobal;
      e.global_remove = &PipeWireAudioSystem::onGlobalRemove;
      return e;
    }();
    pw_registry_add_listener(m_registry, &m_registryListener, &registryEvents, this);
    // First the globals (nodes and metadata bound as they come), then their properties, formats
    // and metadata values: complete before anyone asks.
    const bool complete = roundTrip() && roundTrip();
    pw_thread_loop_unlock(m_loop);
    if (!complete) {
      teardown();
      throw StatusError(kStatusTimedOut, "the PipeWire server did not answer");
    }
    m_notifier = std::thread([this] { notifyLoop(); });
  }

  ~PipeWireAudioSystem() override {
    {
      std::lock_guard<std::mutex> guard(m_notifyMutex);
      m_stopNotifier = true;
    }
    m_notifyWake.notify_all();
    if (m_notifier.joinable()) m_notifier.join();
    teardown();
  }

  std::vector<AudioObjectID> allAudioDevices() const override {
    Lock lock(m_loop);
    std::vector<AudioObjectID> ids;
    for (const auto& entry : m_nodes) ids.push_back(entry.first);
    return ids;
  }

  std::string copyDeviceUID(AudioObjectID id) const override {
    Lock lock(m_loop);
    const Node* node = find(id);
    return node ? node->name : std::string();
  }

  std::string copyObjectName(AudioObjectID id) const override {
    Lock lock(m_loop);
    const Node* node = find(id);
    return node ? node->description : std::string();
  }

  AudioObjectID audioDeviceForUID(const std::string& uid) const override {
    Lock lock(m_loop);
    return byName(uid);
  }

  // The configured default when it names a device (the session manager follows it, a moment
  // later), else the session manager's own choice: so a choice just made reads back at once.
  AudioObjectID defaultOutputDevice() const override {
    Lock lock(m_loop);
    settle();
    const AudioObjectID configured = byName(m_configuredSink);
    return configured != kUnknownObject ? configured : byName(m_defaultSink);
  }

  std::string defaultOutputChoice() const override {
    Lock lock(m_loop);
    settle();
    if (!m_configuredSink.empty()) return m_configuredSink;
    return byName(m_defaultSink) != kUnknownObject ? m_defaultSink : std::string();
  }

  // Both values: the configured one left naming another device (one that is gone) makes the
  // session manager fall back on its history at its next look, and an effective one that differs
  // from a configured one already in place is not looked at again until the graph changes.
  bool isDefaultOutputDevice(AudioObjectID id) const override {
    Lock lock(m_loop);
    settle();
    if (id == kUnknownObject)
      return byName(m_configuredSink) == kUnknownObject && byName(m_defaultSink) == kUnknownObject;
    const Node* node = find(id);
    return node && m_configuredSink == node->name && m_defaultSink == node->name;
  }

  void setDefaultOutputDevice(AudioObjectID id) override {
    Lock lock(m_loop);
    if (!m_default.proxy) throw StatusError(kStatusNotRunning, "no session manager keeps a default output");
    const Node* node = id == kUnknownObject ? systemsChoice() : find(id);
    const std::string configured = node ? node->name : std::string();  // the node may go while we wait
    if (id == kUnknownObject && !node) {
      pw_metadata_set_property(m_default.proxy, 0, kConfiguredSinkKey, nullptr, nullptr);
    } else {
      if (!node) throw StatusError(kStatusBadObject, "no audio device " + std::to_string(id));
      const std::string value = platform::defaultSinkValue(node->name);
      // The type matters: the session manager ignores a configured default without it.
      pw_metadata_set_property(m_default.proxy, 0, kConfiguredSinkKey, "Spa:String:JSON", value.c_str());
      pw_metadata_set_property(m_default.proxy, 0, kDefaultSinkKey, "Spa:String:JSON", value.c_str());
    }
    if (!roundTrip()) throw StatusError(kStatusTimedOut, "the PipeWire server did not answer");
    awaitReadBack(configured);
  }

  void chooseDefaultOutputDevice(const std::string& uid, const std::string& meanwhile) override {
    if (uid.empty()) return setDefaultOutputDevice(kUnknownObject);
    Lock lock(m_loop);
    if (!m_default.proxy) throw StatusError(kStatusNotRunning, "no session manager keeps a default output");
    AudioObjectID there = byName(uid);
    if (there == kUnknownObject && meanwhile != platform::kVadDeviceUID) there = byName(meanwhile);
    const Node* playing = there != kUnknownObject ? find(there) : systemsChoice();
    const std::string value = platform::defaultSinkValue(uid);
    pw_metadata_set_property(m_default.proxy, 0, kConfiguredSinkKey, "Spa:String:JSON", value.c_str());
    // Without any other device the effective default is the session manager's to set.
    if (playing) {
      const std::string effective = platform::defaultSinkValue(playing->name);
      pw_metadata_set_property(m_default.proxy, 0, kDefaultSinkKey, "Spa:String:JSON", effective.c_str());
    }
    if (!roundTrip()) throw StatusError(kStatusTimedOut, "the PipeWire server did not answer");
    awaitReadBack(uid);
  }

  bool hasProperty(AudioObjectID id, Property) const override {
    Lock lock(m_loop);
    return find(id) != nullptr;
  }

  double nominalSampleRate(AudioObjectID id) const override {
    Lock lock(m_loop);
    return rateOf(node(id));
  }

  void setNominalSampleRate(AudioObjectID id, double rate) override {
    Lock lock(m_loop);
    node(id);
    if (!(rate >= 1.0 && rate <= 1e7)) throw StatusError(kStatusBadValue, "no such rate");
    if (!m_settings.proxy) throw StatusError(kStatusNotRunning, "the graph has no settings");
    const std::uint32_t value = static_cast<std::uint32_t>(rate);
    pw_metadata_set_property(m_settings.proxy, 0, "clock.force-rate", nullptr, std::to_string(value).c_str());
    m_rateWeForced = value;
    if (!roundTrip()) throw StatusError(kStatusTimedOut, "the PipeWire server did not answer");
  }

  std::uint32_t propertyDataSize(AudioObjectID id, Property property) const override {
    Lock lock(m_loop);
    const Node& n = node(id);
    if (property == Property::NominalSampleRate) return sizeof(double);
    return static_cast<std::uint32_t>(rangesOf(n).size() * sizeof(ValueRange));
  }

  std::vector<ValueRange> availableNominalSampleRates(AudioObjectID id) const override {
    Lock lock(m_loop);
    return rangesOf(node(id));
  }

  void releaseNominalSampleRate() override {
    Lock lock(m_loop);
    if (m_rateWeForced == 0 || !m_settings.proxy) return;
    // Only a forced rate that is still ours: one set since by someone else stays.
    if (m_forceRate == m_rateWeForced) {
      pw_metadata_set_property(m_settings.proxy, 0, "clock.force-rate", nullptr, "0");
      roundTrip();
    }
    m_rateWeForced = 0;
  }

  OSStatus addPropertyListener(AudioObjectID id, Property property, PropertyListenerProc proc,
                               void* clientData) override {
    Lock lock(m_loop);
    if (!find(id)) return kStatusBadObject;
    std::lock_guard<std::mutex> guard(m_notifyMutex);
    m_registrations.push_back({id, property, proc, clientData});
    return kStatusOk;
  }

  bool serverGone() const override {
    Lock lock(m_loop);
    return m_failed;
  }

 private:
  struct Lock {
    explicit Lock(pw_thread_loop* loop) : m_loop(loop) { pw_thread_loop_lock(m_loop); }
    ~Lock() { pw_thread_loop_unlock(m_loop); }
    pw_thread_loop* m_loop;
  };

  const Node* find(AudioObjectID id) const {
    auto it = m_nodes.find(id);
    return it == m_nodes.end() ? nullptr : it->second.get();
  }

  const Node& node(AudioObjectID id) const {
    const Node* n = find(id);
    if (!n) throw StatusError(kStatusBadObject, "no audio device " + std::to_string(id));
    return *n;
  }

  // What the session manager would choose of its own, by priority (the first listed of equals),
  // among the devices other than the virtual device; null when there is none. Clearing the configured
  // default is not enough: the session manager falls back on the devices configured before, and the
  // virtual device was one of them.
  const Node* systemsChoice() const {
    const Node* best = nullptr;
    for (const auto& entry : m_nodes) {
      const Node* n = entry.second.get();
      if (n->name == platform::kVadDeviceUID) continue;
      if (!best || n->priority > best->priority) best = n;
    }
    return best;
  }

  AudioObjectID byName(const std::string& name) const {
    if (name.empty()) return kUnknownObject;
    for (const auto& entry : m_nodes) {
      if (entry.second->name == name) return entry.first;
    }
    return kUnknownObject;
  }

  double graphRate() const { return double(m_forceRate != 0 ? m_forceRate : m_clockRate); }

  double rateOf(const Node& n) const { return n.formatRate ? double(*n.formatRate) : graphRate(); }

  std::vector<ValueRange> rangesOf(const Node& n) const {
    if (!n.ranges.empty()) return n.ranges;
    const double rate = rateOf(n);
    return {{rate, rate}};
  }

  // Waits, with the loop locked, until the server has handled everything sent so far.
  bool roundTrip() {
    if (m_failed) return false;
    const int seq = pw_core_sync(m_core, PW_ID_CORE, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerSeconds);
    // Later syncs (node refreshes) may complete before this thread wakes: answers come in order, so
    // any answer at or past ours means ours came.
    while (m_doneSeq < seq && !m_failed) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pw_thread_loop_timed_wait(m_loop, 1);
    }
    return !m_failed;
  }

  // The session manager keeps the "default" metadata: the server passes a value set there on to it
  // and answers our round trip before it has taken it, and it sends the value back to every
  // listener a moment later. While another program binds the metadata, though, the server passes the
  // session manager's events to that program only: a listener bound earlier misses them, and would
  // keep the value before for good. Every later decision here reads these values (whether a device
  // is the default already, which one to give back), so a choice is awaited: the next read waits
  // until it has come back, for at most the time a round trip may take from the choice, and reads
  // the metadata anew when it has not. Not at the choice itself: the sound starts right after one,
  // while the reads that decide come later (the quit, a restart). Not at once either: a binding of
  // ours while the session manager has not yet taken the value would take its event from every
  // other listener in the same way. Called under the loop's lock.
  void awaitReadBack(const std::string& configured) {
    m_awaited = configured;
    m_awaitedUntil = std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerSeconds);
    m_awaiting = true;
  }

  // The reads are const to their callers; what they settle is the values they read. Called under the
  // loop's lock.
  void settle() const { const_cast<PipeWireAudioSystem*>(this)->settleAwaited(); }

  void settleAwaited() {
    if (!m_awaiting) return;
    while (m_configuredSink != m_awaited && !m_failed && m_default.proxy &&
           std::chrono::steady_clock::now() < m_awaitedUntil)
      pw_thread_loop_timed_wait(m_loop, 1);
    m_awaiting = false;
    if (m_configuredSink != m_awaited) readDefaults();
  }

  // What the "default" metadata holds now, from a binding made for it: a new binding is sent every
  // value, and the server answers our round trip only after that. The values kept stay as they were
  // when the server does not answer. Called under the loop's lock.
  void readDefaults() {
    if (!m_default.proxy || m_failed) return;
    auto* proxy = static_cast<pw_metadata*>(
        pw_registry_bind(m_registry, m_default.id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (!proxy) return;
    DefaultValues fresh;
    static const pw_metadata_events events = [] {
      pw_metadata_events e{};
      e.version = PW_VERSION_METADATA_EVENTS;
      e.property = &PipeWireAudioSystem::onFreshDefault;
      return e;
    }();
    spa_hook listener{};
    pw_metadata_add_listener(proxy, &listener, &events, &fresh);
    const bool answered = roundTrip();
    spa_hook_remove(&listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy));
    if (!answered) return;
    m_configuredSink = fresh.configured;
    m_defaultSink = fresh.effective;
  }

  void teardown() {
    if (m_loop) pw_thread_loop_stop(m_loop);
    for (auto& entry : m_nodes) {
      spa_hook_remove(&entry.second->listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(entry.second->proxy));
    }
    m_nodes.clear();
    for (Metadata* m : {&m_default, &m_settings}) {
      if (m->proxy) {
        spa_hook_remove(&m->listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m->proxy));
        m->proxy = nullptr;
      }
    }
    if (m_registry) {
      spa_hook_remove(&m_registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m_registry));
      m_registry = nullptr;
    }
    if (m_core) {
      spa_hook_remove(&m_coreListener);
      pw_core_disconnect(m_core);
      m_core = nullptr;
    }
    if (m_context) pw_context_destroy(m_context);
    m_context = nullptr;
    if (m_loop) pw_thread_loop_destroy(m_loop);
    m_loop = nullptr;
  }

  // Asks a node for its current format and offered formats; the answers complete at a core sync.
  void refresh(Node* n) {
    n->collectingFormat.reset();
    n->collectingRanges.clear();
    n->enumSeq = (n->enumSeq + 1) & 0xffff;
    pw_node_enum_params(n->proxy, n->enumSeq, SPA_PARAM_Format, 0, UINT32_MAX, nullptr);
    pw_node_enum_params(n->proxy, n->enumSeq, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
    n->refreshSeq = pw_core_sync(m_core, PW_ID_CORE, 0);
  }

  // Rates changed for any device whose effective rate moved: queue them for the listeners.
  void noteRates() {
    std::vector<AudioObjectID> changed;
    for (auto& entry : m_nodes) {
      Node& n = *entry.second;
      if (n.refreshSeq != -1 && n.lastRate == 0.0) continue;  // not complete yet
      const double rate = rateOf(n);
      if (n.lastRate != 0.0 && rate != n.lastRate) changed.push_back(n.id);
      n.lastRate = rate;
    }
    if (changed.empty()) return;
    {
      std::lock_guard<std::mutex> guard(m_notifyMutex);
      for (AudioObjectID id : changed) m_pending.push_back(id);
    }
    m_notifyWake.notify_all();
  }

  void notifyLoop() {
    std::unique_lock<std::mutex> lock(m_notifyMutex);
    for (;;) {
      m_notifyWake.wait(lock, [this] { return m_stopNotifier || !m_pending.empty(); });
      if (m_stopNotifier) return;
      const AudioObjectID id = m_pending.front();
      m_pending.pop_front();
      std::vector<Registration> targets;
      for (const auto& r : m_registrations) {
        if (r.id == id && r.property == Property::NominalSampleRate) targets.push_back(r);
      }
      lock.unlock();
      const Property changed = Property::NominalSampleRate;
      for (const auto& r : targets) r.proc(id, 1, &changed, r.clientData);
      lock.lock();
    }
  }

  // --- loop thread ---

  static void onCoreDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<PipeWireAudioSystem*>(data);
    if (id != PW_ID_CORE) return;
    bool completed = false;
    for (auto& entry : self->m_nodes) {
      Node& n = *entry.second;
      if (n.refreshSeq != seq) continue;
      n.formatRate = n.collectingFormat;
      n.ranges = n.collectingRanges;
      n.refreshSeq = -1;
      if (n.lastRate == 0.0) n.lastRate = self->rateOf(n);
      completed = true;
    }
    if (completed) self->noteRates();
    self->m_doneSeq = seq;
    pw_thread_loop_signal(self->m_loop, false);
  }

  static void onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
    auto* self = static_cast<PipeWireAudioSystem*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) {
      self->m_failed = true;  // the server went away
      pw_thread_loop_signal(self->m_loop, false);
    }
  }

  static void onNodeInfo(void* data, const pw_node_info* info) {
    auto* n = static_cast<Node*>(data);
    if (info->change_mask & PW_NODE_CHANGE_MASK_PARAMS) n->owner->refresh(n);
  }

  static void onNodeParam(void* data, int seq, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
    auto* n = static_cast<Node*>(data);
    if (!param || seq != n->enumSeq) return;  // an answer to an earlier refresh
    if (id == SPA_PARAM_Format) {
      spa_audio_info_raw info{};
      if (spa_format_audio_raw_parse(param, &info) >= 0 && info.rate > 0) n->collectingFormat = info.rate;
    } else if (id == SPA_PARAM_EnumFormat) {
      appendRates(param, &n->collectingRanges);
    }
  }

  static int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
    auto* self = static_cast<PipeWireAudioSystem*>(data);
    if (subject != 0) return 0;
    if (!key) {  // everything removed
      self->m_defaultSink.clear();
      self->m_configuredSink.clear();
      pw_thread_loop_signal(self->m_loop, false);
      return 0;
    }
    if (std::strcmp(key, kDefaultSinkKey) == 0) self->m_defaultSink = platform::defaultSinkName(value);
    if (std::strcmp(key, kConfiguredSinkKey) == 0) {
      self->m_configuredSink = platform::defaultSinkName(value);
      pw_thread_loop_signal(self->m_loop, false);
    }
    return 0;
  }

  static int onFreshDefault(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
    auto* fresh = static_cast<DefaultValues*>(data);
    if (subject != 0 || !key) return 0;
    if (std::strcmp(key, kDefaultSinkKey) == 0) fresh->effective = platform::defaultSinkName(value);
    if (std::strcmp(key, kConfiguredSinkKey) == 0) fresh->configured = platform::defaultSinkName(value);
    return 0;
  }

  static int onSettingsProperty(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
    auto* self = static_cast<PipeWireAudioSystem*>(data);
    if (subject != 0 || !key) return 0;
    if (std::strcmp(key, "clock.rate") == 0) {
      const long rate = value ? std::strtol(value, nullptr, 10) : 0;
      self->m_clockRate = rate > 0 ? std::uint32_t(rate) : 48000;
    } else if (std::strcmp(key, "clock.force-rate") == 0) {
      const long rate = value ? std::strtol(value, nullptr, 10) : 0;
      self->m_forceRate = rate > 0 ? std::uint32_t(rate) : 0;
    } else {
      return 0;
    }
    self->noteRates();
    return 0;
  }

  static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t version,
                       const spa_dict* props) {
    auto* self = static_cast<PipeWireAudioSystem*>(data);
    if (!props) return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
      const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
      if (!name) return;
      Metadata* m = std::strcmp(name, "default") == 0    ? &self->m_default
                    : std::strcmp(name, "settings") == 0 ? &self->m_settings
                                                         : nullptr;
      if (!m || m->proxy) return;
      m->id = id;
      m->proxy = static_cast<pw_metadata*>(pw_registry_bind(self->m_registry, id, type, PW_VERSION_METADATA, 0));
      static const pw_metadata_events defaultEvents = [] {
        pw_metadata_events e{};
        e.version = PW_VERSION_METADATA_EVENTS;
        e.property = &PipeWireAudioSystem::onMetadataProperty;
        return e;
      }();
      static const pw_metadata_events settingsEvents = [] {
        pw_metadata_events e{};
        e.version = PW_VERSION_METADATA_EVENTS;
        e.property = &PipeWireAudioSystem::onSettingsProperty;
        return e;
      }();
      pw_metadata_add_listener(m->proxy, &m->listener, m == &self->m_default ? &defaultEvents : &settingsEvents, self);
      return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (!mediaClass || std::strcmp(mediaClass, "Audio/Sink") != 0) return;
    auto n = std::make_unique<Node>();
    n->owner = self;
    n->id = id;
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
    n->name = name ? name : "";
    n->description = description ? description : n->name;
    const char* priority = spa_dict_lookup(props, PW_KEY_PRIORITY_SESSION);
    n->priority = priority ? std::strtol(priority, nullptr, 10) : 0;
    n->proxy = static_cast<pw_node*>(
        pw_registry_bind(self->m_registry, id, type, std::min<std::uint32_t>(version, PW_VERSION_NODE), 0));
    if (!n->proxy) return;
    static const pw_node_events nodeEvents = [] {
      pw_node_events e{};
      e.version = PW_VERSION_NODE_EVENTS;
      e.info = &PipeWireAudioSystem::onNodeInfo;
      e.param = &PipeWireAudioSystem::onNodeParam;
      return e;
    }();
    pw_node_add_listener(n->proxy, &n->listener, &nodeEvents, n.get());
    self->refresh(n.get());
    self->m_nodes[id] = std::move(n);
  }

  static void onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<PipeWireAudioSystem*>(data);
    auto it = self->m_nodes.find(id);
    if (it != self->m_nodes.end()) {
      spa_hook_remove(&it->second->listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(it->second->proxy));
      self->m_nodes.erase(it);
    }
    for (Metadata* m : {&self->m_default, &self->m_settings}) {
      if (m->proxy && m->id == id) {
        spa_hook_remove(&m->listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m->proxy));
        m->proxy = nullptr;
        if (m == &self->m_default) {
          self->m_defaultSink.clear();
          self->m_configuredSink.clear();
          pw_thread_loop_signal(self->m_loop, false);
        }
      }
    }
  }

  pw_thread_loop* m_loop = nullptr;
  pw_context* m_context = nullptr;
  pw_core* m_core = nullptr;
  pw_registry* m_registry = nullptr;
  spa_hook m_coreListener{};
  spa_hook m_registryListener{};
  std::map<AudioObjectID, std::unique_ptr<Node>> m_nodes;  // in id order: the system's order
  Metadata m_default;
  Metadata m_settings;
  std::string m_defaultSink;     // default.audio.sink: the session manager's choice
  std::string m_configuredSink;  // default.configured.audio.sink: the user's (or our) choice
  // Our last choice, until it reads back (awaitReadBack).
  std::string m_awaited;
  std::chrono::steady_clock::time_point m_awaitedUntil;
  bool m_awaiting = false;
  std::uint32_t m_clockRate = 48000;
  std::uint32_t m_forceRate = 0;
  std::uint32_t m_rateWeForced = 0;
  int m_doneSeq = -1;
  bool m_failed = false;

  std::mutex m_notifyMutex;  // after the loop's lock, never before it
  std::condition_variable m_notifyWake;
  std::deque<AudioObjectID> m_pending;
  std::vector<Registration> m_registrations;
  bool m_stopNotifier = false;
  std::thread m_notifier;
};

}  // namespace

std::shared_ptr<AudioSystem> createPipeWireAudioSystem() { return std::make_shared<PipeWireAudioSystem>(); }

}  // namespace audiosystem
}  // namespace vad
