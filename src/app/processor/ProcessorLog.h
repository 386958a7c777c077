#pragma once
// Records of the processor name the operation that made them, also when a lambda or a helper
// writes them. Callers test the level first when building the text costs anything.

#include <string>

#include "log/log.h"

inline void processorLog(zolva::log::LogLevel level, const char* function, const std::string& text) {
  if (zolva::log::currentLogLevel() <= level)
    zolva::log::logMessage(level, __FILE__, __LINE__, function, "%s", text.c_str());
}
