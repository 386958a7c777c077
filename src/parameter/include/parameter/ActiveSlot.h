#pragma once
#include <cstdint>

// The value of the active-slot parameter: the index of the filter slot the DSP plays.
struct ActiveSlot {
  // -1 until a slot has been chosen.
  std::int32_t index = -1;
};

inline bool operator==(const ActiveSlot& a, const ActiveSlot& b) { return a.index == b.index; }
inline bool operator!=(const ActiveSlot& a, const ActiveSlot& b) { return !(a == b); }
