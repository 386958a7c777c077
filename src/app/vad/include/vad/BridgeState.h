#pragma once
// The bridge's process-wide state, for checks.

#include <cstdint>

namespace vad {
namespace detail {

// The virtual device's id as the last connection that found it resolved it (0 before).
std::uint32_t vadObjectId();

// Forgets the virtual device's id and which devices have rate listeners, as in a fresh process.
void resetProcessState();

}  // namespace detail
}  // namespace vad
