#include "app/model/BuiltInConfiguration.h"

#include <cstddef>

#include "ModelResources.h"

namespace plugindata {

// The text is resources/device_configuration.json, embedded at build time. Its keys stand in the
// order the description reads them, variants in ascending order. Empty backend URLs mean the
// backend is absent, empty store paths that the model chooses the folders itself.
const std::string& builtInDeviceConfiguration() {
  static const std::string text(ModelResources::device_configuration_json,
                                static_cast<std::size_t>(ModelResources::device_configuration_jsonSize));
  return text;
}

}  // namespace plugindata
