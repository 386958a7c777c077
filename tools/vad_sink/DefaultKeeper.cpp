// The module's watch over the default output: see DefaultKeeper.h.
#include "DefaultKeeper.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <spa/utils/json.h>
#pragma GCC diagnostic pop

#include "platform/DefaultSinkJson.h"
#include "platform/VadRing.h"

namespace vadsink {
namespace {

constexpr const char* kConfiguredSinkKey = "default.configured.audio.sink";
constexpr const char* kDefaultSinkKey = "default.audio.sink";
// Two looks in a row, a second apart: a program that gives the default back as it quits has done so
// (and the session manager has said it) long before the second.
constexpr int kLooksBeforeGivingBack = 2;

}  // namespace

int DefaultKeeper::start(pw_context* context, const platform::VadRingMapping* ring) {
  m_loop = pw_context_get_main_loop(context);
  m_ring = ring;
  // The server's own socket, by the name it listens under.
  const char* serverName = pw_properties_get(pw_context_get_properties(context), PW_KEY_CORE_NAME);
  m_core = pw_context_connect(context,
                              pw_properties_new(PW_KEY_REMOTE_NAME, serverName ? serverName : "pipewire-0",
                                                PW_KEY_APP_NAME, "zolva-vad-sink default output watch", nullptr),
                              0);
  if (!m_core) return -errno;
  static const pw_proxy_events coreProxyEvents = [] {
    pw_proxy_events e{};
    e.version = PW_VERSION_PROXY_EVENTS;
    e.destroy = &DefaultKeeper::onCoreDestroy;
    return e;
  }();
  pw_proxy_add_listener(reinterpret_cast<pw_proxy*>(m_core), &m_coreProxyListener, &coreProxyEvents, this);
  m_registry = pw_core_get_registry(m_core, PW_VERSION_REGISTRY, 0);
  if (!m_registry) return -errno;
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &DefaultKeeper::onGlobal;
    e.global_remove = &DefaultKeeper::onGlobalRemove;
    return e;
  }();
  static const pw_proxy_events registryProxyEvents = [] {
    pw_proxy_events e{};
    e.version = PW_VERSION_PROXY_EVENTS;
    e.destroy = &DefaultKeeper::onRegistryDestroy;
    return e;
  }();
  pw_registry_add_listener(m_registry, &m_registryListener, &registryEvents, this);
  pw_proxy_add_listener(reinterpret_cast<pw_proxy*>(m_registry), &m_registryProxyListener, &registryProxyEvents, this);
  m_timer = pw_loop_add_timer(m_loop, &DefaultKeeper::onLook, this);
  if (!m_timer) return -errno;
  timespec period{1, 0};
  pw_loop_update_timer(m_loop, m_timer, &period, &period, false);
  return 0;
}

void DefaultKeeper::stop() {
  if (m_timer) pw_loop_destroy_source(m_loop, m_timer);
  m_timer = nullptr;
  dropMetadata();
  if (m_registry) {
    spa_hook_remove(&m_registryListener);
    spa_hook_remove(&m_registryProxyListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m_registry));
    m_registry = nullptr;
  }
  if (m_core) {
    spa_hook_remove(&m_coreProxyListener);
    pw_core_disconnect(m_core);
    m_core = nullptr;
  }
  m_sinks.clear();
}

void DefaultKeeper::onCoreDestroy(void* data) {
  auto* self = static_cast<DefaultKeeper*>(data);
  spa_hook_remove(&self->m_coreProxyListener);
  self->m_core = nullptr;
}

void DefaultKeeper::dropMetadata() {
  if (!m_metadata) return;
  spa_hook_remove(&m_metadataListener);
  spa_hook_remove(&m_metadataProxyListener);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m_metadata));
  m_metadata = nullptr;
  m_metadataId = 0;
  m_configured.clear();
  m_effective.clear();
  m_looks = 0;
}

void DefaultKeeper::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                             const spa_dict* props) {
  auto* self = static_cast<DefaultKeeper*>(data);
  if (!props || !type) return;
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    const char* priority = spa_dict_lookup(props, PW_KEY_PRIORITY_SESSION);
    if (mediaClass && name && std::strcmp(mediaClass, "Audio/Sink") == 0)
      self->m_sinks[id] = {name, priority ? std::strtol(priority, nullptr, 10) : 0};
    return;
  }
  if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0 || self->m_metadata) return;
  const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
  if (!name || std::strcmp(name, "default") != 0) return;
  self->m_metadata = static_cast<pw_metadata*>(pw_registry_bind(self->m_registry, id, type, PW_VERSION_METADATA, 0));
  if (!self->m_metadata) return;
  self->m_metadataId = id;
  static const pw_metadata_events metadataEvents = [] {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = &DefaultKeeper::onProperty;
    return e;
  }();
  static const pw_proxy_events metadataProxyEvents = [] {
    pw_proxy_events e{};
    e.version = PW_VERSION_PROXY_EVENTS;
    e.destroy = &DefaultKeeper::onMetadataDestroy;
    return e;
  }();
  pw_metadata_add_listener(self->m_metadata, &self->m_metadataListener, &metadataEvents, self);
  pw_proxy_add_listener(reinterpret_cast<pw_proxy*>(self->m_metadata), &self->m_metadataProxyListener,
                        &metadataProxyEvents, self);
}

void DefaultKeeper::onGlobalRemove(void* data, std::uint32_t id) {
  auto* self = static_cast<DefaultKeeper*>(data);
  self->m_sinks.erase(id);
  if (self->m_metadata && self->m_metadataId == id) self->dropMetadata();
}

// The core went, and its proxies with it: nothing of them may be touched again.
void DefaultKeeper::onRegistryDestroy(void* data) {
  auto* self = static_cast<DefaultKeeper*>(data);
  spa_hook_remove(&self->m_registryListener);
  spa_hook_remove(&self->m_registryProxyListener);
  self->m_registry = nullptr;
}

void DefaultKeeper::onMetadataDestroy(void* data) {
  auto* self = static_cast<DefaultKeeper*>(data);
  spa_hook_remove(&self->m_metadataListener);
  spa_hook_remove(&self->m_metadataProxyListener);
  self->m_metadata = nullptr;
  self->m_metadataId = 0;
  self->m_configured.clear();
  self->m_effective.clear();
}

int DefaultKeeper::onProperty(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
  auto* self = static_cast<DefaultKeeper*>(data);
  if (subject != 0) return 0;
  if (key == nullptr) {  // everything removed
    self->m_configured.clear();
    self->m_effective.clear();
    self->m_before.clear();
    return 0;
  }
  if (std::strcmp(key, kDefaultSinkKey) == 0) {
    self->m_effective = platform::defaultSinkName(value);
    return 0;
  }
  if (std::strcmp(key, kConfiguredSinkKey) != 0) return 0;
  self->m_configured = platform::defaultSinkName(value);
  if (self->m_configured != platform::kVadDeviceUID) {
    self->m_before = self->m_configured;
    self->m_looks = 0;
  }
  return 0;
}

void DefaultKeeper::onLook(void* data, std::uint64_t) { static_cast<DefaultKeeper*>(data)->look(); }

void DefaultKeeper::look() {
  const bool configured = m_configured == platform::kVadDeviceUID;
  const bool effective = m_effective == platform::kVadDeviceUID;
  if (!m_metadata || (!configured && !effective) || (m_ring && m_ring->readerPresent())) {
    m_looks = 0;
    return;
  }
  if (++m_looks < kLooksBeforeGivingBack) return;
  m_looks = 0;
  // The device configured before, else the first the session manager ranks (the first listed of
  // equals), never the virtual device.
  const SinkNode* chosen = nullptr;
  for (const auto& sink : m_sinks) {
    if (sink.second.name == platform::kVadDeviceUID) continue;
    if (!m_before.empty() && sink.second.name == m_before) {
      chosen = &sink.second;
      break;
    }
    if (!chosen || sink.second.priority > chosen->priority) chosen = &sink.second;
  }
  // The type matters: the session manager ignores a configured default without it. A configured
  // default that names another device (one unplugged, the session manager falling back on its
  // history) is the user's choice and stays, for when that device comes back; so does the device
  // configured before the virtual device took it, there or not: only the effective default has to
  // be a device that is there.
  if (configured) {
    const std::string& choice = m_before.empty() && chosen ? chosen->name : m_before;
    if (choice.empty()) {
      pw_metadata_set_property(m_metadata, 0, kConfiguredSinkKey, nullptr, nullptr);
    } else {
      pw_metadata_set_property(m_metadata, 0, kConfiguredSinkKey, "Spa:String:JSON",
                               platform::defaultSinkValue(choice).c_str());
    }
  }
  // No other device to give the effective default to: the session manager's own next choice.
  if (!chosen && !configured) return;
  if (chosen) {
    pw_metadata_set_property(m_metadata, 0, kDefaultSinkKey, "Spa:String:JSON",
                             platform::defaultSinkValue(chosen->name).c_str());
  }
  const bool away = !m_before.empty() && (!chosen || chosen->name != m_before);
  std::fprintf(stderr,
               "zolva-vad-sink module: the virtual device is the default output and nobody reads it: the default "
               "output goes to %s%s%s\n",
               chosen ? chosen->name.c_str() : "the session manager's choice",
               away ? ", and the chosen one stays " : "", away ? m_before.c_str() : "");
}

}  // namespace vadsink
