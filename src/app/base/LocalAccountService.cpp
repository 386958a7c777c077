/*
 * Compares environment variables to tell whether a local account service is in use, and picks out
 * the library warnings which that setup makes expected.
 */
#include "app/base/LocalAccountService.h"

#include <cstdlib>

namespace localaccounts {
namespace {

// Unset and empty both come back as an empty string.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The size test comes first because the subtraction would wrap for a shorter text.
bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

bool inUse() {
  const std::string local = environment(kAddressVariable);
  if (local.empty()) return false;
  // A variable that is set but empty still wins over the second one, and then never equals the
  // non-empty local address.
  const std::string auth = std::getenv("ZOLVA_CONNECT_AUTH_TEST_SERVER") != nullptr
                               ? environment("ZOLVA_CONNECT_AUTH_TEST_SERVER")
                               : environment("ZOLVA_CONNECT_TEST_SERVER");
  return auth == local;
}

std::string expectedOverride(const std::string& warning) {
  const std::string local = environment(kAddressVariable);
  if (local.empty()) return {};
  const std::string prefix = "WARNING: LibZC ";
  if (warning.compare(0, prefix.size(), prefix) != 0) return {};
  // scripts/run sets the authority together with the address.
  if (warning == "WARNING: LibZC CA cert has been overridden") return warning.substr(9);
  // "WARNING: LibZC <service> server host overridden, connecting to '<address>'."
  const std::string end = " server host overridden, connecting to '" + local + "'.";
  // Equal sizes mean an empty service name, which the letters test below would let through.
  if (!endsWith(warning, end) || warning.size() == prefix.size() + end.size()) return {};
  const std::string service = warning.substr(prefix.size(), warning.size() - prefix.size() - end.size());
  if (service.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") != std::string::npos) return {};
  // Drops the nine characters of "WARNING: ".
  return warning.substr(9);
}

}  // namespace localaccounts
