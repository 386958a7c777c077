#include <mutex>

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

std::shared_ptr<AudioSystem> systemAudioSystem() {
  static std::mutex mutex;
  static std::shared_ptr<AudioSystem> server;  // the PipeWire one, once a server answered
  std::lock_guard<std::mutex> guard(mutex);
  if (server) return server;
  try {
    server = createPipeWireAudioSystem();
    return server;
  } catch (const StatusError&) {
    return createNullAudioSystem();
  }
}

}  // namespace audiosystem
}  // namespace vad
