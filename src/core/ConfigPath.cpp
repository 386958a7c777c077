/*
 * Builds paths in the configuration and filter folders, each taken from an environment variable
 * or, when that is unset, from a fixed default.
 */
#include "core/ConfigPath.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace util {
namespace {

std::string getConfigPathInternal(const std::string& name, const char* variable, const char* fallback) {
  // "a/b" has the file name "b" and is refused; an empty name passes and yields the folder itself.
  if (std::filesystem::path(name).filename().string() != name) {
    throw std::runtime_error("File name contains path elements: " + name);
  }
  const char* value = std::getenv(variable);
  const std::filesystem::path dir = value ? value : fallback;
  if (name.empty()) return dir.string();
  return (dir / name).string();
}

}  // namespace

std::string getConfigPath(const std::string& name) {
  return getConfigPathInternal(name, "MARWEN_CONFIG_DIR", "/opt/zolva/marwen/config");
}

std::string getFilterAndStatePath(const std::string& name) {
  return getConfigPathInternal(name, "MARWEN_FILTERS_DIR", "/opt/zolva/marwen_filters");
}

}  // namespace util
