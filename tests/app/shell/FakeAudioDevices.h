/*
 * Hands the device manager made-up outputs to open and switch between. FakeDeviceType lists names
 * from its traits, and createDevice copies the first matching traits into a new FakeDevice that
 * the caller owns. Opening stores the channel mask and buffer size which the getters then report,
 * and closing passes through stop so that a running callback hears the end. A callback is told of
 * start and stop but gets no audio blocks, so tests need no sound hardware.
 */
#pragma once
// A device type for the framework's audio device manager that plays nowhere: its devices, their
// channels and buffer sizes are what the test says, a device whose name contains "Broken" fails to
// open, and a hot-plug is a changed name list plus the type's change call.

#include <utility>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

namespace dialogtest {

// Tests fill the fields by position, so their order matters: {"A"} gives two outputs and the three
// default sizes, {"A", 2, {64, 256, 1024}} replaces the sizes.
struct FakeDeviceTraits {
  juce::String name;
  int outputs = 2;
  std::vector<int> bufferSizes{128, 256, 512};
};

class FakeDevice : public juce::AudioIODevice {
 public:
  FakeDevice(const FakeDeviceTraits& traits, const juce::String& typeName)
      : juce::AudioIODevice(traits.name, typeName), m_traits(traits) {}
  ~FakeDevice() override { close(); }

  juce::StringArray getOutputChannelNames() override {
    juce::StringArray names;
    for (int i = 0; i < m_traits.outputs; ++i) names.add("Output " + juce::String(i + 1));
    return names;
  }
  juce::StringArray getInputChannelNames() override { return {}; }
  juce::Array<double> getAvailableSampleRates() override { return {48000.0}; }
  juce::Array<int> getAvailableBufferSizes() override {
    juce::Array<int> sizes;
    for (int size : m_traits.bufferSizes) sizes.add(size);
    return sizes;
  }
  int getDefaultBufferSize() override { return m_traits.bufferSizes.empty() ? 256 : m_traits.bufferSizes[0]; }
  juce::String open(const juce::BigInteger&, const juce::BigInteger& outputs, double, int bufferSize) override {
    if (getName().contains("Broken")) return "The device " + getName() + " is broken";
    m_outputs = outputs;
    // Requested channels the device lacks are dropped: a request for bits 0 to 15 on two outputs
    // clears 2 to 15 and leaves 0 and 1. The bound is read from the request, which stays unchanged
    // while bits are cleared.
    for (int i = m_traits.outputs; i <= outputs.getHighestBit(); ++i) m_outputs.setBit(i, false);
    // Zero or a negative size means the default, which is the first listed size, or 256 for an
    // empty list.
    m_bufferSize = bufferSize > 0 ? bufferSize : getDefaultBufferSize();
    m_open = true;
    return {};
  }
  void close() override {
    stop();
    m_open = false;
  }
  bool isOpen() override { return m_open; }
  void start(juce::AudioIODeviceCallback* callback) override {
    if (callback != nullptr) callback->audioDeviceAboutToStart(this);
    m_callback = callback;
  }
  void stop() override {
    // The pointer is cleared before the call, so stopping twice, as stop followed by close does,
    // notifies the callback once.
    if (auto* callback = std::exchange(m_callback, nullptr)) callback->audioDeviceStopped();
  }
  bool isPlaying() override { return m_callback != nullptr; }
  juce::String getLastError() override { return {}; }
  int getCurrentBufferSizeSamples() override { return m_bufferSize; }
  double getCurrentSampleRate() override { return 48000.0; }
  int getCurrentBitDepth() override { return 32; }
  juce::BigInteger getActiveOutputChannels() const override { return m_outputs; }
  juce::BigInteger getActiveInputChannels() const override { return {}; }
  int getOutputLatencyInSamples() override { return 0; }
  int getInputLatencyInSamples() override { return 0; }

 private:
  FakeDeviceTraits m_traits;
  juce::BigInteger m_outputs;
  int m_bufferSize = 256;
  bool m_open = false;
  juce::AudioIODeviceCallback* m_callback = nullptr;
};

class FakeDeviceType : public juce::AudioIODeviceType {
 public:
  FakeDeviceType(const juce::String& name, std::vector<FakeDeviceTraits> devices)
      : juce::AudioIODeviceType(name), m_devices(std::move(devices)) {}

  void scanForDevices() override { ++scans; }
  juce::StringArray getDeviceNames(bool wantInputNames) const override {
    juce::StringArray names;
    if (!wantInputNames)
      for (const auto& traits : m_devices) names.add(traits.name);
    return names;
  }
  int getDefaultDeviceIndex(bool) const override { return 0; }
  int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override {
    return device == nullptr ? -1 : getDeviceNames(asInput).indexOf(device->getName());
  }
  bool hasSeparateInputsAndOutputs() const override { return true; }
  juce::AudioIODevice* createDevice(const juce::String& outputName, const juce::String&) override {
    for (const auto& traits : m_devices)
      if (traits.name == outputName) return new FakeDevice(traits, getTypeName());
    return nullptr;
  }
  // The device list changed, as when a device is plugged in.
  void hotPlug(std::vector<FakeDeviceTraits> devices) {
    // The list is replaced before listeners are called, because they ask for the names again. A
    // device already created keeps its own copy of the traits.
    m_devices = std::move(devices);
    callDeviceChangeListeners();
  }

  std::vector<FakeDeviceTraits> m_devices;
  int scans = 0;
};

}  // namespace dialogtest
