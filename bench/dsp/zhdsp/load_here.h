// Loading a filter blob into a runtime from the audio thread, for the runtime's benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zhdsp/zhdsp.h"

// Loads `blob` into the room-correction stage (or the sub-sampling filter) of `instance` and commits
// it, on the audio thread between callbacks: `process()` runs one callback whenever the stage is
// busy (its earlier cross-fade not over, or the loader waiting for audio), so the audio goes on.
// Gives up after `attempts` refusals to open.
template <typename Process>
bool loadHere(zhdsp* instance, const std::vector<std::uint8_t>& blob, bool subSamplingFilter, int attempts,
              Process&& process) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    zhdsp_filter_loader* loader = nullptr;
    const int opened = subSamplingFilter ? zhdsp_sub_sampling_load_filter(instance, &loader)
                                         : zhdsp_drc_load_filter(instance, &loader, nullptr, -1);
    if (opened != 0) {
      process();
      continue;
    }
    std::size_t at = 0;
    int status = 1;
    while (status == 1 || status == 4) {
      std::size_t consumed = 0;
      status = zhdsp_filter_loader_write(loader, blob.data() + at, blob.size() - at, &consumed);
      at += consumed;
      if (status == 4) process();
    }
    return status == 2 && zhdsp_filter_loader_commit(loader) == 0;
  }
  return false;
}
