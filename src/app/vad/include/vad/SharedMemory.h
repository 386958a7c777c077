#pragma once
// The process's mapping of the virtual device's ring (platform/VadRing.h).

#include <memory>
#include <string>

#include "platform/VadRing.h"
#include "platform/VadRingMapping.h"

namespace vad {

// Results of setUpSharedMemory.
enum SetUpResult : int {
  kSetUpOk = 0,
  kSetUpOpenFailed = 10,  // the object cannot be opened (or created) for reading and writing, or is not
                          // this user's own shared-memory object
  kSetUpSizeFailed = 20,  // the object cannot be sized to hold the ring
  kSetUpMapFailed = 30,   // mapping failed
};

// Opens the ring (platform::vadRingName(), created 0600 when missing; see platform/VadRingMapping.h
// for what is refused) and maps it for reading and writing, guarded so that a shrink of the object
// never faults the process. The mapping is made once per process: after a success, later calls
// return kSetUpOk and keep the same mapping, and a thread of its own watches the object (a shrink is
// logged, the ring reads as inactive until it is whole again and is then mapped again at the same
// address); after a failure (logged) there is no ring and a later call tries again.
int setUpSharedMemory();

// The process's mapping, or null while no set-up has succeeded. Callers must treat null as "no
// ring": never read or write through it.
platform::VadRing* readSharedBufferStruct();

// Whether the process's ring is lost now (its object was cut short and is not whole again yet): it
// then reads as zeros. For the audio thread: one atomic load.
bool sharedRingLost();

// Stores the name of the output device the application plays on into the ring (at most 64 bytes,
// NUL-padded); nothing happens without a ring.
void writeOutputDeviceName(const std::string& name);

namespace detail {
// One opening and mapping of the named object, without the process-wide mapping: the mapping, or
// null with *result set to the failure code.
std::unique_ptr<platform::VadRingMapping> mapRing(const std::string& name, int* result);
}  // namespace detail

}  // namespace vad
