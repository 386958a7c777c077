#pragma once
// The device configuration compiled into the application: the description that clients see until
// the model overrides parts of it (device identity, name, FIIR sizes, speakers, filter type).

#include <string>

namespace plugindata {

// The configuration as JSON text, for properties::createFromString.
const std::string& builtInDeviceConfiguration();

}  // namespace plugindata
