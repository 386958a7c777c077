#pragma once
// What a device will play for a slot: the slot's blobs built and loaded into a runtime instance
// the way the endpoint device builds and loads them, at the device's rate, and unit impulses fed
// to every input at once.
#include <vector>

#include "zio/endpoint/filter_slot.pb.h"

namespace filterload {

// Output c's response (`length` samples at `rate`) of the slot's room correction, cells on the
// diagonal, `channels` inputs and outputs. Throws std::runtime_error when the runtime refuses.
std::vector<std::vector<float>> playImpulse(const zio::endpoint::FilterSlot& slot, int rate, int channels, int length);

}  // namespace filterload
