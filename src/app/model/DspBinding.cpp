// The endpoint device: the DSP runtime's options from the settings, and its creation.

#include <nlohmann/json.hpp>

#include "core/Properties.h"
#include "log/log.h"
#include "app/model/PluginData.h"

namespace plugindata {

bool PluginData::supportsInputEQ() const { return settings->getBoolValue("inputEQ", false); }

void PluginData::createProcessor() {
  // The settings file is read here with the framework's typed getters; the endpoint device maps
  // the values (an unknown filter type falls back to the default) from a property document of the
  // same keys.
  nlohmann::json options = {
      {"testToneFreq", settings->getDoubleValue("testToneFreq", -1.0)},
      {"oneLaneMode", settings->getBoolValue("oneLaneMode", false)},
      {"dspGain", settings->getDoubleValue("dspGain", 0.0)},
      {"plainTextExport", settings->getBoolValue("plainTextExport", false)},
      {"filterType", settings->getValue("filterType", "DRFIR").toStdString()},
      {"lfeAdd10dbGain", settings->getBoolValue("lfeAdd10dbGain", false)},
      {"enableStreaming", settings->getBoolValue("enableStreaming", false)},
      {"maxNumCellsLowRate", settings->getIntValue("maxNumCellsLowRate", -1)},
      {"routeAllToStereo", settings->getBoolValue("routeAllToStereo", false)},
  };
  // Absent, the topology follows the filter type (the full matrix, or none for FIIR).
  if (settings->containsKey("teltra")) options["teltra"] = settings->getValue("teltra").toStdString();
  const EndpointDeviceImpl::Config config =
      EndpointDeviceImpl::Config::fromSettings(*properties::createFromString(options.dump()), supportsInputEQ());
  endpointDevice = std::make_shared<EndpointDeviceImpl>(configuration, serverInfo, filterManager, this, config);
}

}  // namespace plugindata
