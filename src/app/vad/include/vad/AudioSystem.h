#pragma once
// What the virtual-device bridge needs of the computer's audio system: its output devices (a 32-bit
// id, a UID and a name), the default output device, the devices' nominal sample rates with the
// ranges they offer, and listeners for rate changes. PipeWireAudioSystem serves it over a PipeWire
// server; NullAudioSystem stands in when no server runs.
//
// Failures are StatusError exceptions carrying a status code, which the bridge reports as
// "OSStatus " followed by the code. Every operation may be called from any thread; listeners are
// called on a notification thread of the audio system's own, never inside another call.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vad {
namespace audiosystem {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

// 0 is never a device.
constexpr AudioObjectID kUnknownObject = 0;

enum Status : OSStatus {
  kStatusOk = 0,
  kStatusBadObject = 1,        // no device with that id
  kStatusUnknownProperty = 2,  // the device has no such property
  kStatusNotRunning = 3,       // no audio server, or it lacks what the call needs
  kStatusTimedOut = 4,         // the server did not answer in time
  kStatusBadValue = 5,         // a value the call cannot use
};

class StatusError : public std::runtime_error {
 public:
  StatusError(OSStatus status, const std::string& what) : std::runtime_error(what), m_status(status) {}
  OSStatus status() const { return m_status; }

 private:
  OSStatus m_status;
};

enum class Property {
  NominalSampleRate,            // the rate the device runs at
  AvailableNominalSampleRates,  // the ranges of rates it can run at
};

struct ValueRange {
  double minimum;
  double maximum;
};

// A property listener: called with the device and the properties that changed. clientData is what
// was given at registration.
using PropertyListenerProc = OSStatus (*)(AudioObjectID objectId, std::uint32_t count, const Property* addresses,
                                          void* clientData);

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // The output devices, in the system's order; empty when they cannot be listed.
  virtual std::vector<AudioObjectID> allAudioDevices() const = 0;
  // A device's UID and object name; empty for an unknown device.
  virtual std::string copyDeviceUID(AudioObjectID id) const = 0;
  virtual std::string copyObjectName(AudioObjectID id) const = 0;
  // The device with this UID; kUnknownObject when there is none.
  virtual AudioObjectID audioDeviceForUID(const std::string& uid) const = 0;

  // The default output device; kUnknownObject when there is none.
  virtual AudioObjectID defaultOutputDevice() const = 0;
  // The UID of the device the user chose as the default output, whether or not it is there (a system
  // that keeps a configured default: the device it names, which may be away); empty when none is.
  virtual std::string defaultOutputChoice() const { return copyDeviceUID(defaultOutputDevice()); }
  // Whether the device is the default output in every value the system keeps of it (a system that
  // keeps a configured and an effective default: both name it). kUnknownObject: none is.
  virtual bool isDefaultOutputDevice(AudioObjectID id) const { return defaultOutputDevice() == id; }
  // Makes a device the default output, in every value the system keeps of it; kUnknownObject gives
  // the choice back to the system: the device it ranks first other than the virtual device (never the
  // virtual device, which only the bridge makes the default), or none.
  virtual void setDefaultOutputDevice(AudioObjectID id) = 0;
  // Gives the default output back to the device the user chose, by its UID, whether or not it is
  // there: a system that keeps a configured and an effective default keeps the choice configured
  // (the device plays again when it comes back) and makes the device the effective default when it
  // is there, else `meanwhile` (the device that played while the choice was away) when that is there,
  // else the device setDefaultOutputDevice(kUnknownObject) would choose. A system with one value
  // sets the first of those. An empty UID: the system's choice.
  virtual void chooseDefaultOutputDevice(const std::string& uid, const std::string& meanwhile) {
    AudioObjectID id = audioDeviceForUID(uid);
    if (id == kUnknownObject && !meanwhile.empty()) id = audioDeviceForUID(meanwhile);
    setDefaultOutputDevice(id);
  }

  virtual bool hasProperty(AudioObjectID id, Property property) const = 0;
  virtual double nominalSampleRate(AudioObjectID id) const = 0;
  virtual void setNominalSampleRate(AudioObjectID id, double rate) = 0;
  // Size in bytes of a property's value (the ranges: one ValueRange each).
  virtual std::uint32_t propertyDataSize(AudioObjectID id, Property property) const = 0;
  virtual std::vector<ValueRange> availableNominalSampleRates(AudioObjectID id) const = 0;
  // Undoes what this process's rate changes left in the system; a rate set since by others stays.
  virtual void releaseNominalSampleRate() = 0;

  // Registers a listener for one property of one device; kStatusOk, or a status when the system
  // refuses (an unknown device). Registrations last as long as the audio system.
  virtual OSStatus addPropertyListener(AudioObjectID id, Property property, PropertyListenerProc proc,
                                       void* clientData) = 0;

  // Whether the server this audio system talks to went away (it never comes back to this object: a
  // restarted server is a new connection).
  virtual bool serverGone() const { return false; }
};

// An audio system over the PipeWire server of this session ($PIPEWIRE_REMOTE, $XDG_RUNTIME_DIR).
// Its view of the graph is complete when it returns. Throws StatusError when no server answers.
std::shared_ptr<AudioSystem> createPipeWireAudioSystem();

// An audio system without devices: every device lookup finds nothing.
std::shared_ptr<AudioSystem> createNullAudioSystem();

// The process's audio system: a PipeWire one while a server answers, else a null one (and the next
// call tries the server again). A server that went away is let go (said once in the log), and the
// next call connects to the one that runs then.
std::shared_ptr<AudioSystem> systemAudioSystem();

// How often the process's audio server came or went as systemAudioSystem() saw it: 0 before it first
// connected; it changes when a connection is made and when that server is found gone. Each call
// looks again (and so connects to a server that came back).
std::uint64_t systemAudioServerChanges();

}  // namespace audiosystem
}  // namespace vad
