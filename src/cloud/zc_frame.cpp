// Initialisation, result codes, the last error and the diagnostics sink.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <regex>

#include "DefaultCa.h"
#include "cloud/Endpoints.h"
#include "cloud/Errors.h"
#include "cloud/Frame.h"

namespace zc {
namespace {

// Lock order: init_lock before a channel's lock before err_string_lock; nothing takes init_lock
// while it holds a channel's lock (see Endpoints.cpp).
std::mutex init_lock;
// Guarded by init_lock, like the strings below. It is set only as the last step of a successful
// initialize(), so a failed attempt can be repeated.
bool lib_is_initialized = false;
std::string client_identifier;
std::string client_version_string;
std::string client_user_agent;
// Replaceable only while the library is not initialised; terminating does not bring the default
// back.
std::string current_ca = default_zolva_ca();

std::mutex err_string_lock;
std::string err_string;

void null_logger(log_level, const char*) {}
std::atomic<int> offline_log_level{ZC_LOG_QUIET};
std::atomic<zc_log_callback> offline_log_func{&null_logger};

void log_at(log_level level, const std::string& text) {
  // The level first, then the function: a raised level is never paired with an older sink.
  if (offline_log_level.load() < level) return;
  // The sink runs on the thread that logs. The text pointer is valid only during the call, so a
  // callback that keeps the text must copy it.
  offline_log_func.load()(level, text.c_str());
}

// Reads at most 256 bytes, so a result of 256 means that long or longer.
size_t bounded_length(const char* s) { return strnlen(s, 256); }

// The pattern has no closing anchor; it still covers the whole id because regex_match accepts only
// a full match. With regex_search, "app!" would pass on its first three letters.
constexpr const char* kIdPattern = R"((^[a-zA-Z0-9_\.-]+))";
// Accepts 1.2.3 and 1.2.3-rc.1+b5; refuses 1.2 for its missing part and 01.2.3 for its leading
// zero.
constexpr const char* kSemverPattern =
    R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)";

}  // namespace

void logd(const std::string& text) { log_at(ZC_LOG_DEBUG, text); }
void logw(const std::string& text) { log_at(ZC_LOG_WARN, text); }
void loge(const std::string& text) { log_at(ZC_LOG_ERROR, text); }

// Hands the code back so that a caller can log, record and return a failure in one statement.
// There is one text for the whole process, not one per thread, and only the next error replaces
// it; a success leaves it standing.
zc_result_enum error(zc_result_enum code, const std::string& text) {
  std::lock_guard<std::mutex> lock(err_string_lock);
  loge(text);
  err_string = text;
  return code;
}

// Copies as much as fits and returns the copied length without the NUL: a 20-character text in a
// buffer of 8 gives 7 characters and returns 7.
size_t get_last_error(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  std::lock_guard<std::mutex> lock(err_string_lock);
  std::strncpy(buffer, err_string.c_str(), size);
  buffer[size - 1] = '\0';
  return std::min(size - 1, err_string.size());
}

// Runs body and turns an exception into a code and a recorded text. The order of the handlers
// matters: ZolvaBaseError comes first, because an exception that is also a runtime_error would
// otherwise lose its own code. Others, such as std::bad_alloc or std::logic_error, end in the last
// handler without their text.
zc_result_enum to_result_code(const std::function<void()>& body) {
  try {
    body();
    return ZC_RESULT_SUCCESS;
  } catch (const datamodel::ZolvaBaseError& e) {
    const auto* asRuntime = dynamic_cast<const std::runtime_error*>(&e);
    return error(to_result_code(e.code), asRuntime ? asRuntime->what() : "no description, bad exception");
  } catch (const std::runtime_error& e) {
    return error(ZC_RESULT_GENERAL_ERROR, std::string("bad exception: ") + e.what());
  } catch (...) {
    return error(ZC_RESULT_GENERAL_ERROR, "unknown error");
  }
}

zc_result_enum initialize(const char* id, const char* version) {
  if (!id || !version) return error(ZC_RESULT_INVALID_ARGUMENT, "invalid, nullptr arguments");
  // Both lengths are checked before the texts are copied and matched, so the regexes below see at
  // most 255 characters.
  const size_t idLength = bounded_length(id);
  if (idLength < 2 || idLength >= 256) return error(ZC_RESULT_INVALID_ARGUMENT, "invalid length of client id");
  const size_t versionLength = bounded_length(version);
  if (versionLength == 0 || versionLength >= 256)
    return error(ZC_RESULT_INVALID_ARGUMENT, "invalid length of client version");

  std::lock_guard<std::mutex> lock(init_lock);
  if (lib_is_initialized) return error(ZC_RESULT_INVALID_ARGUMENT, "libzc is already initialized");
  client_identifier = id;
  client_version_string = version;
  static const std::regex idSyntax(kIdPattern, std::regex::ECMAScript);
  if (!std::regex_match(client_identifier, idSyntax)) {
    return error(ZC_RESULT_INVALID_ARGUMENT,
                 "Client id: \"" + client_identifier +
                     "\" has incorrect syntax, only letters, digits and the chars ._- are allowed)");
  }
  static const std::regex semver(kSemverPattern, std::regex::ECMAScript);
  if (!std::regex_match(client_version_string, semver)) {
    return error(ZC_RESULT_INVALID_ARGUMENT,
                 "Client version: \"" + client_version_string +
                     "\" has incorrect syntax, it needs to be a valid semver version string, (see semver.org))");
  }
  client_user_agent = client_identifier + "/" + client_version_string;
  const CURLcode curl = curl_global_init(CURL_GLOBAL_ALL);
  if (curl != CURLE_OK) {
    return error(ZC_RESULT_GENERAL_ERROR, "failed to initialize libcurl with error code " + std::to_string(curl));
  }
  lib_is_initialized = true;
  return ZC_RESULT_SUCCESS;
}

void de_initialize() {
  std::lock_guard<std::mutex> lock(init_lock);
  if (!lib_is_initialized) return;
  // Must come before curl_global_cleanup, after which no libcurl handle may be used. init_lock
  // stays held meanwhile, which the lock order above allows.
  reset_channels();
  curl_global_cleanup();
  lib_is_initialized = false;
}

bool is_initialized() {
  std::lock_guard<std::mutex> lock(init_lock);
  return lib_is_initialized;
}

std::string user_agent() {
  std::lock_guard<std::mutex> lock(init_lock);
  return client_user_agent;
}

// Has to be called before initialize(). The text is stored as given, and a late call throws
// instead of returning a result code.
void override_zolva_ca(const std::string& pem) {
  std::lock_guard<std::mutex> lock(init_lock);
  if (lib_is_initialized)
    throw datamodel::BadState("injecting a new CA when the library is already initialized is not allowed");
  current_ca = pem;
}

std::string current_zolva_ca() {
  std::lock_guard<std::mutex> lock(init_lock);
  return current_ca;
}

}  // namespace zc

extern "C" {

zc_result_enum zc_initialize(const char* client_id, const char* client_version) {
  return zc::initialize(client_id, client_version);
}

void zc_terminate(void) { zc::de_initialize(); }

void zc_cancel_calls(void) { zc::cancel_calls(); }

bool zc_using_test_server(void) { return zc::auth_host_overriden(); }

size_t zc_last_errmsg(char* buffer, size_t buffer_size) { return zc::get_last_error(buffer, buffer_size); }

zc_result_enum zc_log_set_callback(log_level level, zc_log_callback callback) {
  if (level < ZC_LOG_QUIET || level > ZC_LOG_DEBUG) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "invalid log level");
  if (!callback && level != ZC_LOG_QUIET)
    return zc::error(ZC_RESULT_INVALID_ARGUMENT, "a function must be set if logging is enabled");
  // Function before level, the reverse of the order in log_at: a thread that sees the raised level
  // then also sees the new function. A null callback becomes null_logger, so log_at can call
  // without a check.
  zc::offline_log_func.exchange(callback ? callback : &zc::null_logger);
  zc::offline_log_level.exchange(level);
  return ZC_RESULT_SUCCESS;
}

const char* zc_strerror(zc_result_enum code) {
  switch (code) {
    case ZC_RESULT_SUCCESS:
      return "success";
    case ZC_RESULT_GENERAL_ERROR:
      return "general error";
    case ZC_RESULT_INVALID_ARGUMENT:
      return "invalid argument";
    case ZC_RESULT_BAD_STATE:
      return "operation not allowed in the current state";
    case ZC_RESULT_TIMEOUT:
      return "timed out";
    case ZC_RESULT_CANCELLATION:
      return "cancelled";
    case ZC_RESULT_NOT_READY:
      return "not ready";
    case ZC_RESULT_VERSION_ERROR:
      return "the service needs a newer client";
    case ZC_RESULT_AUTH_ERROR:
      return "credentials or token refused";
    case ZC_RESULT_COLLISION:
      return "already exists";
    case ZC_RESULT_NON_EXISTENT:
      return "does not exist";
    case ZC_RESULT_VALIDATION_FAILED:
      return "validation failed";
    case ZC_RESULT_CALLBACK_ERROR:
      return "callback error";
    case ZC_RESULT_THIRD_PARTY_ERROR:
      return "a library beneath the client failed";
    case ZC_RESULT_NOT_IMPLEMENTED:
      return "not implemented";
    case ZC_RESULT_NETWORK_ERROR:
      return "the service could not be reached";
    // There is no default label, so a compiler can warn about an enumerator left out. This one,
    // and any number that is no enumerator, gets the text after the switch.
    case ZC_RESULT_ENUM_32BIT:
      break;
  }
  return "unknown result code";
}

}  // extern "C"
