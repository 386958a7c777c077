// libpipewire-module-zolva-vad-sink: the virtual audio device loaded into the PipeWire server, as a
// sound server loads its device plug-ins. The sink node is the same as zolva-vad-sink's, but the
// graph runs it on the server's own data thread, so no process of ours is woken for it every cycle
// (on a machine where a wake-up costs a tenth of a millisecond, most of the helper's cost).
//
// Loaded from the server's configuration, e.g. a drop-in in ~/.config/pipewire/pipewire.conf.d/, by
// name from the server's module folders (PipeWire's own, or those $PIPEWIRE_MODULE_DIR lists):
//
//   context.modules = [
//     { name = libpipewire-module-zolva-vad-sink  args = { channels = 2 }  flags = [ nofail ] }
//   ]
//
// channels: 1 to 8 (default 2). ring.name: a shared-memory ring of another name (default
// $ZHP_VAD_SHM_NAME of the server's environment, else the user's own ring in the server's runtime
// folder, where the program looks for it too). The module fails to load, with the reason in the
// server's log, when an argument is wrong, or the ring is held by another writer or cannot be opened
// (another user's object under its name, say).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/impl.h>
#pragma GCC diagnostic pop

#include "DefaultKeeper.h"
#include "SinkNode.h"

namespace {

struct Module {
  pw_impl_module* module = nullptr;
  pw_core* core = nullptr;
  spa_hook moduleListener{};
  spa_hook coreListener{};
  platform::VadRingMapping ring;
  vadsink::Sink sink;
  vadsink::DefaultKeeper keeper;
};

void teardown(Module* m) {
  m->keeper.stop();
  vadsink::stopSink(&m->sink);
  if (m->core) {
    spa_hook_remove(&m->coreListener);
    pw_core_disconnect(m->core);
  }
  m->core = nullptr;
  m->ring.close();
}

// The server tears its cores down before its modules when it stops, and a core destroys the streams
// made on it: the sink's last audio is played out and the module is destroyed in turn.
void onCoreDestroy(void* data) {
  auto* m = static_cast<Module*>(data);
  spa_hook_remove(&m->coreListener);
  m->keeper.stop();
  vadsink::stopSink(&m->sink, true);
  m->core = nullptr;
  pw_impl_module_schedule_destroy(m->module);
}

const pw_proxy_events kCoreProxyEvents = [] {
  pw_proxy_events events{};
  events.version = PW_VERSION_PROXY_EVENTS;
  events.destroy = onCoreDestroy;
  return events;
}();

void onModuleDestroy(void* data) {
  auto* m = static_cast<Module*>(data);
  spa_hook_remove(&m->moduleListener);
  teardown(m);
  delete m;
}

const pw_impl_module_events kModuleEvents = [] {
  pw_impl_module_events events{};
  events.version = PW_VERSION_IMPL_MODULE_EVENTS;
  events.destroy = onModuleDestroy;
  return events;
}();

// The arguments, checked; false with the reason.
bool parseArguments(const char* args, int* channels, std::string* ringName, std::string* why) {
  *channels = 2;
  *ringName = platform::vadRingName();
  if (args == nullptr || *args == '\0') return true;
  std::unique_ptr<pw_properties, void (*)(pw_properties*)> props(pw_properties_new_string(args), pw_properties_free);
  if (!props) {
    *why = "the arguments are not a list of keys and values";
    return false;
  }
  const spa_dict* dict = &props->dict;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    const std::string key = item->key;
    const char* value = item->value ? item->value : "";
    if (key == "channels") {
      char* end = nullptr;
      const long n = std::strtol(value, &end, 10);
      if (end == value || *end != '\0' || n < 1 || n > platform::kVadRingChannels) {
        *why = std::string("channels must be 1 to 8, not '") + value + "'";
        return false;
      }
      *channels = int(n);
    } else if (key == "ring.name") {
      if (!vadsink::validRingName(value)) {
        *why = std::string("ring.name must be '/' and a name without another '/', not '") + value + "'";
        return false;
      }
      *ringName = value;
    } else {
      *why = "unknown argument '" + key + "' (known: channels, ring.name)";
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" SPA_EXPORT int pipewire__module_init(pw_impl_module* module, const char* args) {
  int channels = 2;
  std::string ringName, why;
  if (!parseArguments(args, &channels, &ringName, &why)) {
    std::fprintf(stderr, "zolva-vad-sink module: %s\n", why.c_str());
    return -EINVAL;
  }
  auto m = std::make_unique<Module>();
  m->module = module;
  if (!vadsink::openRing(ringName, &m->ring, &why)) {
    std::fprintf(stderr, "zolva-vad-sink module: %s\n", why.c_str());
    return -EBUSY;
  }
  pw_context* context = pw_impl_module_get_context(module);
  // The server's own core, in process: the node is scheduled on the server's data loop.
  m->core = pw_context_connect_self(context, pw_properties_new(PW_KEY_REMOTE_NAME, "internal", nullptr), 0);
  if (!m->core) {
    const int error = errno;
    std::fprintf(stderr, "zolva-vad-sink module: cannot connect to the server's own core (%s)\n", std::strerror(error));
    teardown(m.get());
    return -error;
  }
  pw_proxy_add_listener(reinterpret_cast<pw_proxy*>(m->core), &m->coreListener, &kCoreProxyEvents, m.get());
  m->sink.mapping = &m->ring;
  m->sink.ring = m->ring.ring();
  const int started = vadsink::startSink(&m->sink, m->core, pw_context_get_main_loop(context), channels);
  if (started < 0) {
    teardown(m.get());
    return started;
  }
  // The default output never stays on the device once its reader is gone (a program killed). Without
  // the watch the device still plays: a program that quits gives the default back itself.
  const int watching = m->keeper.start(context, &m->ring);
  if (watching < 0) {
    m->keeper.stop();
    std::fprintf(stderr,
                 "zolva-vad-sink module: cannot watch the default output (%s); a killed program leaves it "
                 "on this device\n",
                 std::strerror(-watching));
  }
  static const spa_dict_item kInfo[] = {
      {PW_KEY_MODULE_DESCRIPTION, "The virtual audio device: a sink that writes the processor's ring"},
      {PW_KEY_MODULE_USAGE, "channels=<1..8> ring.name=</name>"},
  };
  const spa_dict info = SPA_DICT_INIT_ARRAY(kInfo);
  pw_impl_module_update_properties(module, &info);
  pw_impl_module_add_listener(module, &m->moduleListener, &kModuleEvents, m.get());
  std::fprintf(stderr, "zolva-vad-sink module: %d channels on the ring %s\n", channels, ringName.c_str());
  m.release();
  return 0;
}
