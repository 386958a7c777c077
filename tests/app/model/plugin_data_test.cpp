/*
 * Builds PluginData models over a temporary home and checks what they report to clients: the
 * device name, the filter variants and the built-in speaker description. Settings go in as a key
 * and value map before construction, and the results are read back through serverInfo,
 * endpointDevice and configuration. The name changes run on the message thread through the
 * fixture. One test builds the model by hand instead, so that it can attach a listener before any
 * queued job has a chance to run.
 */
#include "app/model/PluginData.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>

#include "ModelFixture.h"
#include "core/Properties.h"
#include "support/TestSupport.h"

namespace {

using modeltest::Model;
namespace ep = zio::endpoint;

juce::Uuid uuidOf(const std::array<juce::uint8, 16>& bytes) { return juce::Uuid(bytes.data()); }

// The name suffix by hand: h = 101 h + byte over the 16 bytes, modulo 2^64, in decimal, last four.
std::string suffixOf(const std::array<juce::uint8, 16>& bytes) {
  // The unsigned type makes the wrap modulo 2^64 well defined. With fifteen zero bytes and a final
  // 7, h stays 0 until the last step and ends as 7, so the text is "7".
  juce::uint64 h = 0;
  for (const juce::uint8 b : bytes) h = 101 * h + b;
  const std::string text = std::to_string(h);
  // The length check comes first because size() - 4 is unsigned and would wrap for a text shorter
  // than four characters.
  return text.size() > 4 ? text.substr(text.size() - 4) : text;
}

TEST(PluginDataName, GeneratedNameCarriesTheLastDigitsOfTheInstanceHash) {
  apptest::TempHome home;
  const std::array<juce::uint8, 16> bytes = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef,
                                             0x81, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const std::array<juce::uint8, 16> small = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  const struct {
    std::array<juce::uint8, 16> bytes;
    std::string suffix;
  } cases[] = {{bytes, suffixOf(bytes)}, {small, "7"}};  // a hash shorter than four digits is used whole
  for (const auto& c : cases) {
    Model model(home, {}, uuidOf(c.bytes));
    EXPECT_EQ(model->serverInfo->getDeviceInfo().name(), "Zolva Harth Processor - " + c.suffix);
    // The rest of the description is the processor's.
    EXPECT_EQ(model->serverInfo->getDeviceInfo().model_name(), "Zolva_Harth_Processor");
    EXPECT_EQ(model->serverInfo->getDeviceInfo().unique_device_identifier(),
              modeltest::processorDeviceInfo().unique_device_identifier());
  }
  // Proves that the first case really goes through the cutting branch; a hash of fewer digits
  // would leave that branch untested.
  EXPECT_EQ(suffixOf(bytes).size(), 4u);
}

TEST(PluginDataName, NameSettingReplacesTheGeneratedName) {
  apptest::TempHome home;
  Model model(home, {{"name", "Studio"}});
  EXPECT_EQ(model->serverInfo->getDeviceInfo().name(), "Studio");
}

TEST(PluginDataName, UpdateDeviceNameReportsWhetherItChanged) {
  apptest::TempHome home;
  Model model(home, {{"name", "Studio"}});
  // The three calls depend on each other: "Studio" is already the name from the settings,
  // "Kitchen" changes it, and the repeated "Kitchen" finds it in place. Only the middle one may
  // report a change.
  EXPECT_FALSE(model.onMessageThread([](plugindata::PluginData& m) { return m.updateDeviceName("Studio"); }));
  EXPECT_TRUE(model.onMessageThread([](plugindata::PluginData& m) { return m.updateDeviceName("Kitchen"); }));
  EXPECT_EQ(model->serverInfo->getDeviceInfo().name(), "Kitchen");
  EXPECT_FALSE(model.onMessageThread([](plugindata::PluginData& m) { return m.updateDeviceName("Kitchen"); }));
}

// Only the FIIR capabilities survive a FIIR device; the settings size every variant of them.
TEST(PluginDataConstruction, FiirSizesFollowTheSettings) {
  // The second case leaves out both size settings, so its 1024 taps and 30 biquads are the
  // defaults. In the last case the variant count is 0, so the loop over the variants does not run
  // and the two zeros are never compared.
  const struct {
    modeltest::Settings settings;
    size_t variants;
    int taps, biquads;
  } cases[] = {
      {{{"filterType", "FIIR"}, {"teltra", "NONE"}, {"fiirNfir", "2048"}, {"fiirNiir", "16"}}, 3, 2048, 16},
      {{{"filterType", "FIIR"}, {"teltra", "NONE"}}, 3, 1024, 30},
      {{}, 0, 0, 0},  // DRFIR (the default) serves no FIIR variant
  };
  for (const auto& c : cases) {
    apptest::TempHome home;
    Model model(home, c.settings);
    const auto fiir = model->serverInfo->getFiirInfos();
    ASSERT_EQ(fiir.size(), c.variants);
    for (const auto& info : fiir) {
      EXPECT_EQ(info.num_fir_taps(), c.taps);
      EXPECT_EQ(info.num_biquads(), c.biquads);
    }
    // The two families exclude each other: three FIIR variants must leave the DRFIR list empty,
    // and no FIIR variant must leave it filled.
    EXPECT_EQ(model->serverInfo->getDrfirInfos().empty(), c.variants > 0);
  }
}

// A hand-edited filter type the device cannot build keeps its error text in the log, and the
// model is built with the default type.
TEST(PluginDataConstruction, UnsupportedFilterTypeIsLoggedAndTheDefaultIsBuilt) {
  // "fiir" differs from the supported "FIIR" only in case, which shows that the setting is matched
  // case-sensitively.
  for (const char* type : {"IIR", "fiir", ""}) {
    SCOPED_TRACE(type);
    apptest::TempHome home;
    // The capture is opened before the model because the error is logged during construction.
    testsupport::LogCapture log;
    Model model(home, {{"filterType", type}});
    ASSERT_TRUE(model->endpointDevice);
    EXPECT_EQ(model->endpointDevice->dspConfig().harth_topology, ZHDSP_HARTH_TOPOLOGY_DRFIR);
    EXPECT_TRUE(log.has(zolva::log::ERROR,
                        std::string("Filter type setting ") + type + " not supported, using default 'DRFIR'"));
  }
}

// Construction queues no listener job: nothing has changed yet.
TEST(PluginDataConstruction, FreshModelHasNoActiveSlotAndHasRunNoListener) {
  apptest::TempHome home;
  std::atomic<int> heard{0};
  std::shared_ptr<plugindata::PluginData> model;
  std::unique_ptr<parameter::Parameter<ActiveSlot>::View> view;
  auto settings = modeltest::settingsFile(home, {});
  // Model and view are made in one job on the message thread. A listener job waiting for that
  // thread cannot slip in between them, so the view would hear it.
  apptest::messageThread().run([&] {
    plugindata::PluginData::Options options;
    options.addresses = modeltest::noAddresses;
    model = std::make_shared<plugindata::PluginData>(modeltest::processorDeviceInfo(), settings, options);
    view = std::make_unique<parameter::Parameter<ActiveSlot>::View>(&model->activeSlot,
                                                                    [&](const ActiveSlot&) { ++heard; });
  });
  // The dispatcher is drained first and the message thread afterwards, since work handed on by the
  // first ends up on the second. Without both waits, a count of 0 could just mean that a job had
  // not run yet.
  model->parameterManager.waitDispatcherDone();
  apptest::messageThread().settle();
  EXPECT_EQ(model->activeSlot.get().index, -1);
  EXPECT_EQ(heard.load(), 0);
  EXPECT_EQ(model->endpointDevice->masterGainTarget(), 0.0f) << "the gain listener ran";
  EXPECT_EQ(model->signInState, plugindata::signedOut);
  EXPECT_EQ(model->accountLabel, "Not signed in");
  EXPECT_EQ(model->cloudSession, zc_session_handle(0));
  for (const auto& peak : model->outputPeaks) EXPECT_EQ(peak.load(), 0.0f);
  // The view points into the model's activeSlot, so it has to go before the model does.
  apptest::messageThread().run([&] {
    view.reset();
    model.reset();
  });
}

// The built-in description reaches clients until a layout replaces it.
TEST(PluginDataConstruction, BuiltInDescriptionHasTwoSpeakersAndEightSlots) {
  apptest::TempHome home;
  Model model(home);
  const auto speakers = model->serverInfo->getSpeakerInfos();
  ASSERT_EQ(speakers.size(), 2u);
  EXPECT_EQ(speakers[0].name(), "Left");
  EXPECT_EQ(speakers[1].name(), "Right");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(speakers[size_t(i)].associated_input().i(), i);
    EXPECT_EQ(speakers[size_t(i)].group_id(), 0);
  }
  EXPECT_EQ(model->filterManager->getNumberOfAvailableSlots(), 8);
  EXPECT_EQ(model->serverInfo->getUrlFromBackend("filter_control"), "inproc://filter_control");
  EXPECT_EQ(model->serverInfo->getUrlFromBackend("capture"), "");
  const auto restApi = model->configuration->get_prop("restApi", false);
  // The fallbacks passed to get() differ from the expected values (true against false, 0 against
  // 80), so a missing key fails the test instead of passing by its fallback.
  EXPECT_FALSE(restApi->get<bool>("enabled", true));
  EXPECT_EQ(restApi->get<int>("port", 0), 80);
  EXPECT_EQ(model->serverInfo->getSpeakerGainInfo()->min_value(), -50.0f);
}

}  // namespace
