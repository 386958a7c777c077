#pragma once
// The process's mapping of the virtual device's ring (platform/VadRing.h).

#include <string>

#include "platform/VadRing.h"

namespace vad {

// Results of setUpSharedMemory.
enum SetUpResult : int {
  kSetUpOk = 0,
  kSetUpOpenFailed = 10,  // the object cannot be opened (or created) for reading and writing
  kSetUpSizeFailed = 20,  // a new object cannot be sized, or an existing one is too short to hold the ring
  kSetUpMapFailed = 30,   // mapping failed
};

// Opens the ring (platform::vadRingName(), created 0666 when missing and sized when new) and maps it
// for reading and writing. The mapping is made once per process: after a success, later calls
// return kSetUpOk and keep the same mapping; after a failure there is no ring and a later call tries
// again. The descriptor is closed once the object is mapped.
int setUpSharedMemory();

// The process's mapping, or null while no set-up has succeeded. Callers must treat null as "no
// ring": never read or write through it.
platform::VadRing* readSharedBufferStruct();

// Stores the name of the output device the application plays on into the ring (at most 64 bytes,
// NUL-padded); nothing happens without a ring.
void writeOutputDeviceName(const std::string& name);

namespace detail {
// One opening and mapping of the named object, without the process-wide mapping: the mapping, or
// null with *result set to the failure code.
platform::VadRing* mapRing(const std::string& name, int* result);
}  // namespace detail

}  // namespace vad
