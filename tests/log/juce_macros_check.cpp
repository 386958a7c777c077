// Compiled with DEBUG, _DEBUG and NDEBUG defined as macros, as JUCE defines them for the application:
// the build fails here if the logging header stops compiling under them.
#include "log/log.h"

int zhpLogCompilesUnderJuceMacros() {
  ZLOG_DEBUG("%d", DEBUG);
  ZLOGS_DEBUG("debug " << _DEBUG);
  ZLOG_INFO("%d", NDEBUG);
  return ::zolva::log::DEBUG_LEVEL == ::zolva::log::currentLogLevel() ? 1 : 0;
}
