#pragma once
// The frame every flat call runs in: the process-wide library state, the turning of errors into
// result codes, the last-error text and the diagnostics sink.

#include <cstddef>
#include <functional>
#include <string>

#include "cloud/zc.h"

namespace zc {

zc_result_enum initialize(const char* id, const char* version);
void de_initialize();
bool is_initialized();
// The client id, "/" and the client version given to initialize; empty before.
std::string user_agent();
// Replaces the root certificate the channels trust; only while the library is not initialised
// (datamodel::BadState otherwise).
void override_zolva_ca(const std::string& pem);
// The root certificate in force before the environment's override is applied.
std::string current_zolva_ca();

// Runs the body and returns 0, or the code of what it threw; a failure becomes the last error.
zc_result_enum to_result_code(const std::function<void()>& body);
// Logs the text at error level, stores it as the last error and returns the code.
zc_result_enum error(zc_result_enum code, const std::string& text);
size_t get_last_error(char* buffer, size_t size);

void logd(const std::string& text);
void logw(const std::string& text);
void loge(const std::string& text);

}  // namespace zc
