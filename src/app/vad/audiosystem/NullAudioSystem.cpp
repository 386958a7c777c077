/*
 * Hands out the process's shared audio system: one PipeWire connection while its server lives,
 * otherwise a system without devices. Both public functions take the same lock and run the same
 * step, which drops a connection whose server has gone, tries a new one and counts both events.
 */
#include <mutex>

#include "log/log.h"
#include "vad/AudioSystem.h"

namespace vad {
namespace audiosystem {
namespace {

// No audio server: no devices, so every lookup finds nothing and nothing can be set.
class NullAudioSystem : public AudioSystem {
 public:
  std::vector<AudioObjectID> allAudioDevices() const override { return {}; }
  std::string copyDeviceUID(AudioObjectID) const override { return {}; }
  std::string copyObjectName(AudioObjectID) const override { return {}; }
  AudioObjectID audioDeviceForUID(const std::string&) const override { return kUnknownObject; }
  AudioObjectID defaultOutputDevice() const override { return kUnknownObject; }
  // The unknown id asks for no particular device, so it succeeds with nothing to do; a real id
  // throws.
  void setDefaultOutputDevice(AudioObjectID id) override {
    if (id != kUnknownObject) throw noDevice(id);
  }
  bool hasProperty(AudioObjectID, Property) const override { return false; }
  double nominalSampleRate(AudioObjectID id) const override { throw noDevice(id); }
  void setNominalSampleRate(AudioObjectID id, double) override { throw noDevice(id); }
  std::uint32_t propertyDataSize(AudioObjectID id, Property) const override { throw noDevice(id); }
  std::vector<ValueRange> availableNominalSampleRates(AudioObjectID id) const override { throw noDevice(id); }
  void releaseNominalSampleRate() override {}
  OSStatus addPropertyListener(AudioObjectID, Property, PropertyListenerProc, void*) override {
    return kStatusBadObject;
  }

 private:
  static StatusError noDevice(AudioObjectID id) {
    return StatusError(kStatusBadObject, "no audio device " + std::to_string(id) + " (no audio server)");
  }
};

}  // namespace

std::shared_ptr<AudioSystem> createNullAudioSystem() { return std::make_shared<NullAudioSystem>(); }

namespace {

struct SystemServer {
  std::mutex mutex;
  std::shared_ptr<AudioSystem> server;  // the PipeWire one, once a server answered
  // Goes up on each connect and each loss noticed: 1 after the first connection, 2 once it is
  // lost, 3 when it is back. Failed attempts leave it alone.
  std::uint64_t changes = 0;
};

SystemServer& systemServer() {
  static SystemServer* state = new SystemServer;  // used by bridges that may outlive statics
  return *state;
}

// The caller must hold the state's mutex.
std::shared_ptr<AudioSystem> connectedSystem(SystemServer& state) {
  if (state.server && !state.server->serverGone()) return state.server;
  if (state.server) {
    // Once per absence: the next calls find no server until it is back, and say nothing.
    ZLOG_WARNING("The audio server went away: no sound until it is back");
    // Drops only this reference; bridges still holding the old system keep it alive.
    state.server.reset();
    ++state.changes;
  }
  try {
    state.server = createPipeWireAudioSystem();
    if (state.changes != 0) ZLOG_INFO("The audio server is back");
    ++state.changes;
    return state.server;
  } catch (const StatusError&) {
    // Not stored in the state, so the next call tries PipeWire again.
    return createNullAudioSystem();
  }
}

}  // namespace

std::shared_ptr<AudioSystem> systemAudioSystem() {
  SystemServer& state = systemServer();
  std::lock_guard<std::mutex> guard(state.mutex);
  return connectedSystem(state);
}

std::uint64_t systemAudioServerChanges() {
  SystemServer& state = systemServer();
  std::lock_guard<std::mutex> guard(state.mutex);
  // Called for its effect on the count; the returned system is dropped.
  connectedSystem(state);
  return state.changes;
}

}  // namespace audiosystem
}  // namespace vad
