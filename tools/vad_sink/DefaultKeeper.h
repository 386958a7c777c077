// The server module's watch over the default output. The program makes the virtual device the
// default output while it reads the ring, and gives the previous default back when it ends; a program
// that cannot (killed, crashed) would leave every other program playing into a device that nobody
// reads, and the session manager remembers that choice for the next login. It remembers it after a
// clean end too: when the configured device goes (unplugged), the session manager falls back on the
// devices configured before, the virtual device among them. So, inside the server: while the
// virtual device is the configured or the effective default and no reader holds the ring
// (VadRingMapping::readerPresent) on two looks a second apart, the default goes back to what was
// configured before the virtual device took it when that device is there, else to the device the
// session manager ranks first (priority.session) other than the virtual device. The configured
// value is written only when it names the virtual device (clearing it is not enough, for the same
// history), and then to the device configured before, there or not: a device that left is still
// the user's choice, kept for its return; only the effective value goes to a device that is there.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#pragma GCC diagnostic pop

#include "platform/VadRingMapping.h"

namespace vadsink {

class DefaultKeeper {
 public:
  DefaultKeeper() = default;
  DefaultKeeper(const DefaultKeeper&) = delete;
  DefaultKeeper& operator=(const DefaultKeeper&) = delete;
  ~DefaultKeeper() { stop(); }

  // Watches the graph of `context` (the server's own, whose main loop runs the watch) through a
  // connection of its own to the server's socket, as any client: the metadata of a session manager
  // cannot be bound from the server's in-process core. `ring` is the writer's mapping. 0, or a
  // negative errno.
  int start(pw_context* context, const platform::VadRingMapping* ring);
  // Everything undone; the core may be gone already (its proxies went with it).
  void stop();

 private:
  static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type, std::uint32_t version,
                       const spa_dict* props);
  static void onGlobalRemove(void* data, std::uint32_t id);
  static void onCoreDestroy(void* data);
  static void onRegistryDestroy(void* data);
  static void onMetadataDestroy(void* data);
  static int onProperty(void* data, std::uint32_t subject, const char* key, const char* type, const char* value);
  static void onLook(void* data, std::uint64_t expirations);

  void dropMetadata();
  void look();

  pw_loop* m_loop = nullptr;
  const platform::VadRingMapping* m_ring = nullptr;
  pw_core* m_core = nullptr;
  spa_hook m_coreProxyListener{};
  pw_registry* m_registry = nullptr;
  spa_hook m_registryListener{};
  spa_hook m_registryProxyListener{};
  pw_metadata* m_metadata = nullptr;
  std::uint32_t m_metadataId = 0;
  spa_hook m_metadataListener{};
  spa_hook m_metadataProxyListener{};
  spa_source* m_timer = nullptr;
  struct SinkNode {
    std::string name;
    long priority;  // priority.session
  };
  std::map<std::uint32_t, SinkNode> m_sinks;  // the Audio/Sink nodes, by id
  std::string m_configured;                   // default.configured.audio.sink now
  std::string m_effective;                    // default.audio.sink now
  std::string m_before;                       // the last configured default that was not the virtual device
  int m_looks = 0;                            // looks in a row that found the default on the virtual device, unread
};

}  // namespace vadsink
