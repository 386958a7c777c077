// The model's construction as the application makes it at start-up: built-in description, cloud
// client, slot store, endpoint device, store placement, remote parameters and the device server's
// start (on a machine without network addresses, so that nothing is announced from here).
// Target: at most 300 ms, so the window does not wait on it.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <juce_data_structures/juce_data_structures.h>

#include "app/model/PluginData.h"
#include "appsupport/TempHome.h"

namespace {

zio::endpoint::DeviceInfo deviceInfo() {
  zio::endpoint::DeviceInfo info;
  info.set_manufacturer("Zolva Research");
  info.set_name("Zolva Harth Processor");
  info.set_model_name("Zolva_Harth_Processor");
  info.set_unique_device_identifier("0f1e2d3c-4b5a-4697-8877-665544332211");
  info.set_num_speakers(2);
  info.set_num_filter_slots(8);
  return info;
}

void BM_ModelConstruction(benchmark::State& state) {
  apptest::TempHome home;
  // Jobs are queued to a message manager whose loop never runs here: construction queues none.
  juce::MessageManager::getInstance();
  juce::PropertiesFile::Options options;
  options.storageFormat = juce::PropertiesFile::storeAsXML;
  options.millisecondsBeforeSaving = 0;
  const juce::File file(juce::String((home.config() / "Zolva" / "Zolva_Harth_Processor.config").string()));
  for (auto _ : state) {
    std::shared_ptr<settings::SettingsFile> settings = settings::openPropertiesFile(file, options);
    plugindata::PluginData::Options options;
    options.addresses = []() -> std::vector<std::string> { throw std::runtime_error("no interface address found"); };
    auto model = std::make_shared<plugindata::PluginData>(deviceInfo(), settings, options);
    benchmark::DoNotOptimize(model.get());
    state.PauseTiming();
    model.reset();
    state.ResumeTiming();
  }
  juce::MessageManager::deleteInstance();
}
BENCHMARK(BM_ModelConstruction)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
