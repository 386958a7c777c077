#pragma once
// A model as the processor makes it: on the message thread, in a private home, with an
// application settings file holding the given keys.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <juce_data_structures/juce_data_structures.h>

#include "app/model/PluginData.h"
#include "appsupport/MessageThread.h"
#include "appsupport/TempHome.h"

namespace modeltest {

using Settings = std::map<std::string, std::string>;

// The description the processor hands the model.
inline zio::endpoint::DeviceInfo processorDeviceInfo() {
  zio::endpoint::DeviceInfo info;
  info.set_manufacturer("Zolva Research");
  info.set_name("Zolva Harth Processor");
  info.set_model_name("Zolva_Harth_Processor");
  info.set_unique_device_identifier("0f1e2d3c-4b5a-4697-8877-665544332211");
  info.set_num_speakers(2);
  info.set_num_filter_slots(8);
  return info;
}

// The application settings file in the home's configuration folder, holding the keys.
inline std::shared_ptr<settings::SettingsFile> settingsFile(const apptest::TempHome& home, const Settings& values) {
  juce::PropertiesFile::Options options;
  options.applicationName = "Zolva_Harth_Processor";
  options.filenameSuffix = ".config";
  options.folderName = "Zolva/Zolva_Harth_Processor";
  options.storageFormat = juce::PropertiesFile::storeAsXML;
  options.millisecondsBeforeSaving = 0;
  const juce::File file(juce::String((home.config() / "Zolva" / "Zolva_Harth_Processor.config").string()));
  std::shared_ptr<settings::SettingsFile> settings = settings::openPropertiesFile(file, options);
  for (const auto& [key, value] : values) settings->setValue(juce::String(key), juce::String(value));
  return settings;
}

// A machine without IPv4 addresses: the device server starts nothing, so these models put
// nothing on the network.
inline std::vector<std::string> noAddresses() { throw std::runtime_error("no interface address found"); }

// Made and destroyed on the message thread, as the processor does.
class Model {
 public:
  explicit Model(const apptest::TempHome& home, const Settings& values = {},
                 std::optional<juce::Uuid> uuid = std::nullopt) {
    auto settings = settingsFile(home, values);
    plugindata::PluginData::Options options;
    options.instanceUuid = uuid;
    options.addresses = noAddresses;
    m_model = apptest::messageThread().run(
        [&] { return std::make_shared<plugindata::PluginData>(processorDeviceInfo(), settings, options); });
  }
  ~Model() { reset(); }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  void reset() {
    if (m_model) apptest::messageThread().run([this] { m_model.reset(); });
  }
  plugindata::PluginData* operator->() const { return m_model.get(); }
  plugindata::PluginData& operator*() const { return *m_model; }

  // Runs f with the model on the message thread.
  template <typename F>
  auto onMessageThread(F&& f) {
    return apptest::messageThread().run([&] { return f(*m_model); });
  }
  // Waits until every listener job queued so far has run.
  void settle() { m_model->parameterManager.waitDispatcherDone(); }

 private:
  std::shared_ptr<plugindata::PluginData> m_model;
};

}  // namespace modeltest
