// The holder's processor and its device, in the orders a graph's change of rate brings them: the
// device restarted at the new rate, its outputs connected only after its start, and no further start
// to say so; a prepare that fails. The device watch leaves the processor prepared for the device
// that plays.

#include <gtest/gtest.h>

#include <vector>

#include "app/shell/ProcessorAttachment.h"

namespace {

// Records its prepares and releases; a prepare fails while `failing` is set.
class RecordingProcessor : public juce::AudioProcessor {
 public:
  // The output bus starts as an enabled stereo bus, so the processor has two output channels
  // before any device has been seen.
  RecordingProcessor()
      : juce::AudioProcessor(BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true)) {}

  // Records the rate before the outcome is known, so the size of prepares counts attempts, failed
  // ones included. A failing prepare also clears prepared when an earlier one had set it.
  void prepareToPlay(double rate, int block) override {
    prepares.push_back(rate);
    lastBlock = block;
    prepared = !failing;
  }
  void releaseResources() override {
    ++releases;
    prepared = false;
  }
  // Counts a block even when the processor is not prepared, and silences it then. So blocks tells
  // whether the player reached this processor, not whether it was ready.
  void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override {
    ++blocks;
    if (!prepared) buffer.clear();
  }
  // Refuses a layout whose main output has no channels, so a device without outputs cannot shrink
  // the processor to zero channels.
  bool isBusesLayoutSupported(const BusesLayout& layout) const override {
    return layout.getMainOutputChannelSet().size() >= 1;
  }

  const juce::String getName() const override { return "recording"; }
  double getTailLengthSeconds() const override { return 0.0; }
  bool acceptsMidi() const override { return false; }
  bool producesMidi() const override { return false; }
  juce::AudioProcessorEditor* createEditor() override { return nullptr; }
  bool hasEditor() const override { return false; }
  int getNumPrograms() override { return 1; }
  int getCurrentProgram() override { return 0; }
  void setCurrentProgram(int) override {}
  const juce::String getProgramName(int) override { return {}; }
  void changeProgramName(int, const juce::String&) override {}
  void getStateInformation(juce::MemoryBlock&) override {}
  void setStateInformation(const void*, int) override {}

  std::vector<double> prepares;
  int lastBlock = 0;
  int releases = 0;
  int blocks = 0;
  bool prepared = false;
  bool failing = false;
};

// A device as JACK's: open before its ports are connected, the connection seen only when the device
// is started (again).
class PortsDevice : public juce::AudioIODevice {
 public:
  // With connected set, the ports are active before start runs, so the callback sees two outputs
  // in audioDeviceAboutToStart. Without it the first start reports none.
  PortsDevice(double rate, bool connected) : juce::AudioIODevice("Test-Output", "JACK"), m_rate(rate) {
    if (connected) connect();
  }
  // Stops first, so a callback still registered hears audioDeviceStopped before the device is
  // gone. It must therefore outlive the device.
  ~PortsDevice() override { stop(); }

  // Sets the two channel bits and tells nobody: the callback learns of them when it next asks the
  // device or when the device is started again.
  void connect() { m_active.setRange(0, 2, true); }

  juce::StringArray getOutputChannelNames() override { return {"out_1", "out_2"}; }
  juce::StringArray getInputChannelNames() override { return {}; }
  juce::Array<double> getAvailableSampleRates() override { return {m_rate}; }
  juce::Array<int> getAvailableBufferSizes() override { return {1024}; }
  int getDefaultBufferSize() override { return 1024; }
  juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
  void close() override { stop(); }
  bool isOpen() override { return true; }
  // The callback is told before it is stored, so play cannot hand it a block until its
  // audioDeviceAboutToStart has returned.
  void start(juce::AudioIODeviceCallback* callback) override {
    if (callback != nullptr) callback->audioDeviceAboutToStart(this);
    m_callback = callback;
  }
  // Clears m_callback before telling the callback, so isPlaying is already false during
  // audioDeviceStopped, and a second stop, as from close and then the destructor, notifies nobody
  // twice.
  void stop() override {
    if (auto* callback = std::exchange(m_callback, nullptr)) callback->audioDeviceStopped();
  }
  bool isPlaying() override { return m_callback != nullptr; }
  juce::String getLastError() override { return {}; }
  int getCurrentBufferSizeSamples() override { return 1024; }
  double getCurrentSampleRate() override { return m_rate; }
  int getCurrentBitDepth() override { return 32; }
  juce::BigInteger getActiveOutputChannels() const override { return m_active; }
  juce::BigInteger getActiveInputChannels() const override { return {}; }
  int getOutputLatencyInSamples() override { return 0; }
  int getInputLatencyInSamples() override { return 0; }

  // One block through the callback, as the device's thread would run it.
  void play() {
    juce::AudioBuffer<float> out(2, 1024);
    // Without a callback or an active output no block is run, as on a device whose ports are still
    // unconnected.
    if (m_callback != nullptr && !m_active.isZero()) {
      juce::AudioIODeviceCallbackContext context;
      m_callback->audioDeviceIOCallbackWithContext(nullptr, 0, out.getArrayOfWritePointers(), 2, 1024, context);
    }
  }

 private:
  double m_rate;
  juce::BigInteger m_active;
  juce::AudioIODeviceCallback* m_callback = nullptr;
};

// The holder's part in a device's start and stop.
struct Holder : juce::AudioIODeviceCallback {
  // The attachment asks for the prepared state through this lambda at the time it needs it. The
  // lambda holds this, so a Holder must stay where it was built.
  Holder() : attachment(player, processor, [this] { return processor.prepared; }) {}

  void audioDeviceIOCallbackWithContext(const float* const* in, int ins, float* const* out, int outs, int n,
                                        const juce::AudioIODeviceCallbackContext& context) override {
    player.audioDeviceIOCallbackWithContext(in, ins, out, outs, n, context);
  }
  // Attaches first, so the player already has the right processor, or none, when it takes over the
  // device's rate and block size and prepares what it holds.
  void audioDeviceAboutToStart(juce::AudioIODevice* device) override {
    attachment.attach(device);
    player.audioDeviceAboutToStart(device);
  }
  void audioDeviceStopped() override { player.audioDeviceStopped(); }

  // The restart the processor asks for when the graph's rate changed: the processor let go, the
  // device closed and opened again at the new rate.
  void restart(std::unique_ptr<PortsDevice>& device, double rate, bool connected) {
    // The processor is let go before the old device is destroyed, because the destructor's stop
    // calls back into the player.
    player.setProcessor(nullptr);
    device.reset();
    device = std::make_unique<PortsDevice>(rate, connected);
    device->start(this);
    // Attaches a second time, after the start. This must not prepare again: the failing case below
    // counts one prepare for the whole restart.
    attachment.attach(device.get());
  }

  // The attachment is built from the player and the processor, so both are declared before it and
  // destroyed after it.
  RecordingProcessor processor;
  juce::AudioProcessorPlayer player;
  shell::ProcessorAttachment attachment;
};

class ProcessorAttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device = std::make_unique<PortsDevice>(48000.0, true);
    device->start(&holder);
    // Exactly one prepare for the first start. The counts in the tests build on it: 2 after a
    // restart means one more prepare, at the new rate.
    ASSERT_EQ(holder.processor.prepares, std::vector<double>{48000.0});
    ASSERT_FALSE(holder.attachment.keep(device.get())) << "the watch changed a device that plays as it should";
  }
  void TearDown() override {
    // The device goes first, while the holder can still take its stop.
    device.reset();
    holder.player.setProcessor(nullptr);
  }

  // Declared before the device and so destroyed after it, since the device's destructor calls back
  // into the holder.
  Holder holder;
  std::unique_ptr<PortsDevice> device;
};

TEST_F(ProcessorAttachmentTest, ARestartWhoseOutputsConnectAfterItsStartPlaysThePreparedProcessor) {
  holder.restart(device, 96000.0, false);
  EXPECT_EQ(holder.player.getCurrentProcessor(), nullptr) << "a device without outputs has no processor";
  EXPECT_FALSE(holder.attachment.keep(device.get())) << "the watch took a device without outputs";
  // The ports are connected, but no start follows.
  device->connect();
  // The device now runs the callback, as its outputs are active, but the player holds no
  // processor, so the block count stays at 0.
  device->play();
  EXPECT_EQ(holder.processor.blocks, 0);

  // True says that the watch changed something. Here it gives the player the processor and has it
  // prepared for the device as it is now.
  EXPECT_TRUE(holder.attachment.keep(device.get()));
  EXPECT_EQ(holder.player.getCurrentProcessor(), &holder.processor);
  // The two prepares are 48000 from SetUp and 96000 from the watch; the start without outputs
  // added none.
  ASSERT_EQ(holder.processor.prepares.size(), 2u);
  EXPECT_EQ(holder.processor.prepares.back(), 96000.0);
  EXPECT_EQ(holder.processor.lastBlock, 1024);
  EXPECT_EQ(holder.processor.getTotalNumOutputChannels(), 2) << "prepared for the outputs of the start without any";
  device->play();
  EXPECT_EQ(holder.processor.blocks, 1) << "the device plays the processor";
  EXPECT_FALSE(holder.attachment.keep(device.get())) << "the watch prepared a prepared processor again";
  EXPECT_EQ(holder.processor.prepares.size(), 2u);
}

TEST_F(ProcessorAttachmentTest, APrepareThatFailedIsTakenAgainUntilOneFinishes) {
  holder.processor.failing = true;
  holder.restart(device, 96000.0, true);
  ASSERT_EQ(holder.processor.prepares.size(), 2u);
  EXPECT_FALSE(holder.processor.prepared);
  // True although this prepare fails too: the result reports an attempt, not a success, so the
  // next call tries again.
  EXPECT_TRUE(holder.attachment.keep(device.get()));
  EXPECT_EQ(holder.processor.prepares.size(), 3u);
  holder.processor.failing = false;
  EXPECT_TRUE(holder.attachment.keep(device.get()));
  EXPECT_TRUE(holder.processor.prepared);
  EXPECT_FALSE(holder.attachment.keep(device.get()));
  // 48000 from SetUp, then 96000 three times: the restart, the failed retry and the one that
  // finished. The last keep added none.
  EXPECT_EQ(holder.processor.prepares.size(), 4u);
}

TEST_F(ProcessorAttachmentTest, ADeviceThatStoppedOrHasNoDeviceIsLeftAlone) {
  device->stop();
  // Counted after the stop, so the comparison below covers the two keep calls alone.
  const auto prepares = holder.processor.prepares.size();
  EXPECT_FALSE(holder.attachment.keep(device.get()));
  EXPECT_FALSE(holder.attachment.keep(nullptr));
  EXPECT_EQ(holder.processor.prepares.size(), prepares);
}

}  // namespace
