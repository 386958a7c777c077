/*
 * Keeps a list of devices, a default output and a set of failing operations in memory, and answers
 * the audio interface from them. Tests arrange this state through setters that leave no entry in
 * the call list, then read the outcome back through calls(), changes() and currentDefault(). Each
 * interface method takes the one mutex and passes through record() before it touches the state, so
 * a call told to fail is listed but changes nothing. Setting a rate notifies nobody: a test sets
 * it, then calls fireRateChanged().
 */
#pragma once
// An audio system of fixed devices for the bridge's tests: it records every call with the thread that
// made it, fails the operations it is told to fail, and calls rate listeners on a thread of its own.

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vad/AudioSystem.h"

namespace vadtest {

using vad::audiosystem::AudioObjectID;
using vad::audiosystem::OSStatus;
using vad::audiosystem::Property;
using vad::audiosystem::PropertyListenerProc;
using vad::audiosystem::StatusError;
using vad::audiosystem::ValueRange;

class FakeAudioSystem : public vad::audiosystem::AudioSystem {
 public:
  // Tests fill this by position, as in {11, "test_out", "Test-Output"}, so the first three fields
  // must keep their order; the rest fall back to the defaults here.
  struct Device {
    AudioObjectID id;
    std::string uid;
    std::string name;
    double rate = 48000.0;
    std::vector<ValueRange> ranges = {{44100.0, 192000.0}};
    bool hasRate = true;
    bool hasRanges = true;
  };
  struct Call {
    std::string what;  // operation and arguments, e.g. "setNominalSampleRate 2 96000"
    std::thread::id thread;
  };

  // Reaches the tests as the text "OSStatus 7".
  static constexpr OSStatus kFailure = 7;

  void addDevice(const Device& device) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_devices.push_back(device);
  }
  // The default output and the listeners keep the id, so the default may name a device that is
  // gone, or a later one added under the same id.
  void removeDevice(AudioObjectID id) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_devices.erase(std::remove_if(m_devices.begin(), m_devices.end(), [id](const Device& d) { return d.id == id; }),
                    m_devices.end());
  }
  void setDefault(AudioObjectID id) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_default = id;
  }
  // The id must belong to a listed device, here and in the other helpers that take its rate,
  // ranges or properties.
  void setRate(AudioObjectID id, double rate) {
    std::lock_guard<std::mutex> guard(m_mutex);
    device(id)->rate = rate;
  }
  double rate(AudioObjectID id) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return device(id)->rate;
  }
  void setRanges(AudioObjectID id, std::vector<ValueRange> ranges) {
    std::lock_guard<std::mutex> guard(m_mutex);
    device(id)->ranges = std::move(ranges);
  }
  void setHas(AudioObjectID id, bool rate, bool ranges) {
    std::lock_guard<std::mutex> guard(m_mutex);
    device(id)->hasRate = rate;
    device(id)->hasRanges = ranges;
  }
  // Operations (by name) that throw StatusError(kFailure) from now on.
  void fail(const std::string& operation) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_failing.insert(operation);
  }
  void clearFailures() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_failing.clear();
  }
  // A choice that names a device of its own (one that is away); empty: the default device's.
  void setChoice(const std::string& uid) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_choice = uid;
  }
  AudioObjectID currentDefault() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_default;
  }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls;
  }
  // The calls that change something, in order.
  std::vector<std::string> changes() {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> out;
    // Prefixes decide: "setNominalSampleRate 22 96000" is kept, "defaultOutputDevice" is not. A
    // change that was made to fail is kept too, because it was recorded before the throw.
    for (const auto& c : m_calls) {
      if (c.what.rfind("set", 0) == 0 || c.what.rfind("choose", 0) == 0 || c.what.rfind("release", 0) == 0 ||
          c.what.rfind("addPropertyListener", 0) == 0)
        out.push_back(c.what);
    }
    return out;
  }
  void clearCalls() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.clear();
  }
  std::size_t listenerCount() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_listeners.size();
  }

  // Tells the rate listeners of a device that its rate changed, from a notification thread, and
  // waits until they are done.
  void fireRateChanged(AudioObjectID id) {
    // The listeners are copied so that the mutex is free while they run: they call back into this
    // object, and the mutex is not recursive, so holding it here would deadlock.
    std::vector<Listener> targets;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      for (const auto& l : m_listeners) {
        if (l.id == id) targets.push_back(l);
      }
    }
    std::thread notifier([&] {
      const Property changed = Property::NominalSampleRate;
      for (const auto& l : targets) l.proc(id, 1, &changed, l.clientData);
    });
    // The lambda refers to this call's locals, so the thread has to end before they do.
    notifier.join();
  }

  // --- AudioSystem ---
  std::vector<AudioObjectID> allAudioDevices() const override {
    std::lock_guard<std::mutex> guard(m_mutex);
    record("allAudioDevices");
    std::vector<AudioObjectID> ids;
    // Devices come in the order they were added; the test with one name on two devices relies on
    // it.
    for (const auto& d : m_devices) ids.push_back(d.id);
    return ids;
  }
  std::string copyDeviceUID(AudioObjectID id) const override {
    std::lock_guard<std::mutex> guard(m_mutex);
    record("copyDeviceUID " + std::to_string(id));
    const Device* d = device(id);
    // An unknown id gives an empty string here, where the rate methods throw through found().
    return d ? d->uid : std::string();
  }
  std::string copyObjectName(AudioObjectID id) const override {
    std::lock_guard<std::mutex> guard(m_mutex);
    record("copyObjectName " + std::to_string(id));
    const Device* d = device(id);
    return d ? d->name : std::string();
  }
  AudioObjectID audioDeviceForUID(const std::string& uid) const override {
    std::lock_guard<std::mutex> guard(m_mutex);
    record("audioDeviceForUID " + uid);
    for (const auto& d : m_devices) {
      if (d.uid == uid) return d.id;
    }
    return 0;
  }
  AudioObjectID defaultOutputDevice() const override {
    std::lock_guard<std::mutex> guard(m_mutex);
    record("defaultOutputDevice");
    return m_default;
  }
  void setDefaultOutputDevice(AudioObjectID id) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    record("setDefaultOutputDevice " + std::to_string(id));
    m_default = id;
  }
  std::string defaultOutputChoice() const override {
    std::lock_guard<std::mutex> guard(m_mutex);
    record("defaultOutputChoice");
    // The choice wins even when no listed device has that uid, which is how a test plays an
    // unplugged device.
    if (!m_choice.empty()) return m_choice;
    const Device* d = device(m_default);
    return d ? d->uid : std::string();
  }
  // One value: the device when it is there, else the one that played meanwhile, else none (the
  // system's choice).
  void chooseDefaultOutputDevice(const std::string& uid, const std::string& meanwhile) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    record("chooseDefaultOutputDevice " + uid + (meanwhile.empty() ? "" : " " + meanwhile));
    m_default = 0;
    // The later name overwrites the earlier, so uid wins when both are present. With "headphones"
    // away and "test_out" listed as 11, the default becomes 11; once headphones are listed as 44,
    // it becomes 44. With neither, it stays 0.
    for (const std::string& name : {meanwhile, uid}) {
      for (const auto& d : m_devices) {
        if (!name.empty() && d.uid == name) m_default = d.id;
      }
    }
  }
  bool hasProperty(AudioObjectID id, Property property) const override {
    std::lock_guard<std::mutex> guard(m_mutex);
    record("hasProperty " + std::to_string(id));
    const Device* d = device(id);
    if (!d) return false;
    // Any property other than the nominal rate is answered by hasRanges.
    return property == Property::NominalSampleRate ? d->hasRate : d->hasRanges;
  }
  double nominalSampleRate(AudioObjectID id) const override {
    std::lock_guard<std::mutex> guard(m_mutex);
    record("nominalSampleRate " + std::to_string(id));
    return found(id)->rate;
  }
  void setNominalSampleRate(AudioObjectID id, double rate) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The text drops the fraction, 44100.4 being noted as 44100, while the stored rate keeps it.
    record("setNominalSampleRate " + std::to_string(id) + " " + std::to_string(long(rate)));
    const_cast<Device*>(found(id))->rate = rate;
  }
  std::uint32_t propertyDataSize(AudioObjectID id, Property) const override {
    std::lock_guard<std::mutex> guard(m_mutex);
    record("propertyDataSize " + std::to_string(id));
    // A size in bytes, not a count: two ranges give twice sizeof(ValueRange).
    return std::uint32_t(found(id)->ranges.size() * sizeof(ValueRange));
  }
  std::vector<ValueRange> availableNominalSampleRates(AudioObjectID id) const override {
    std::lock_guard<std::mutex> guard(m_mutex);
    record("availableNominalSampleRates " + std::to_string(id));
    return found(id)->ranges;
  }
  void releaseNominalSampleRate() override {
    std::lock_guard<std::mutex> guard(m_mutex);
    record("releaseNominalSampleRate");
  }
  OSStatus addPropertyListener(AudioObjectID id, Property, PropertyListenerProc proc, void* clientData) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    record("addPropertyListener " + std::to_string(id));
    // An unknown device is reported by the returned status, but a failure arranged with fail()
    // still arrives as an exception.
    if (!device(id)) return vad::audiosystem::kStatusBadObject;
    // Repeated registrations are kept, so listenerCount() shows when a device was registered
    // twice.
    m_listeners.push_back({id, proc, clientData});
    return 0;
  }

 private:
  struct Listener {
    AudioObjectID id;
    PropertyListenerProc proc;
    void* clientData;
  };

  // With the mutex held: notes the call, then throws when the operation is to fail.
  void record(const std::string& what) const {
    m_calls.push_back({what, std::this_thread::get_id()});
    // The name ends at the first space: "hasProperty 11" is matched as "hasProperty". Without a
    // space the whole text is the name.
    const std::string operation = what.substr(0, what.find(' '));
    if (m_failing.count(operation)) throw StatusError(kFailure, operation + " failed");
  }
  // The mutex must be held by the caller, and the pointer is good only until the device list
  // changes.
  Device* device(AudioObjectID id) {
    for (auto& d : m_devices) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }
  const Device* device(AudioObjectID id) const { return const_cast<FakeAudioSystem*>(this)->device(id); }
  // For calls that need the device to exist: a missing one becomes a StatusError instead of null.
  const Device* found(AudioObjectID id) const {
    const Device* d = device(id);
    if (!d) throw StatusError(vad::audiosystem::kStatusBadObject, "no device");
    return d;
  }

  mutable std::mutex m_mutex;
  std::vector<Device> m_devices;
  AudioObjectID m_default = 0;
  std::string m_choice;
  std::set<std::string> m_failing;
  // Mutable, like the mutex, because const queries are recorded too.
  mutable std::vector<Call> m_calls;
  std::vector<Listener> m_listeners;
};

}  // namespace vadtest
