#pragma once
#include <string>

namespace util {

// Path of a configuration file: $MARWEN_CONFIG_DIR (when set, even empty) or /opt/zolva/marwen/config.
std::string getConfigPath(const std::string& name);
// Path of a file in the filter-store directory, or the directory itself for an empty name:
// $MARWEN_FILTERS_DIR (when set, even empty) or /opt/zolva/marwen_filters.
// Both throw std::runtime_error "File name contains path elements: <name>" for a name with a folder.
std::string getFilterAndStatePath(const std::string& name);

}  // namespace util
