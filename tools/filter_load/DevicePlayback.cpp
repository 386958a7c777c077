/*
 * Builds a slot's room correction filter, plays unit impulses through a freshly allocated runtime
 * instance and returns what comes out of each channel. playImpulse derives the filter blobs, hands
 * each to load, then pushes silence and pulses block by block through processBlock and averages
 * the recorded responses. Blobs must be loaded and their stages enabled before the first block,
 * since the output counts from sample 0, after the silence. Failures on the way surface as
 * std::runtime_error.
 */
#include "DevicePlayback.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "slotblobs/ZhdspRt.h"
#include "zhdsp/zhdsp.h"

namespace filterload {
namespace {

namespace rt = filter::zhdsp_rt;

// The loader may take only part of what it is offered, so the loop advances by the consumed count
// and offers the rest while it asks for more.
void load(zhdsp_filter_loader* loader, const std::vector<uint8_t>& blob, const char* what) {
  std::size_t at = 0;
  int answer = ZHDSP_LOAD_MORE;
  while (answer == ZHDSP_LOAD_MORE && at < blob.size()) {
    std::size_t consumed = 0;
    answer = zhdsp_filter_loader_write(loader, blob.data() + at, blob.size() - at, &consumed);
    at += consumed;
  }
  // READY alone is not enough: a blob with bytes left over is refused too, and so is an empty or
  // truncated one, for which the answer is still MORE.
  if (answer != ZHDSP_LOAD_READY || at != blob.size()) {
    zhdsp_filter_loader_cancel(loader);
    throw std::runtime_error(std::string("the runtime refuses the ") + what + ": " +
                             zhdsp_filter_loader_strerror(answer));
  }
  if (zhdsp_filter_loader_commit(loader) != ZHDSP_LOAD_SUCCESS)
    throw std::runtime_error(std::string("the runtime refuses the ") + what);
}

// One block; false when the runtime escaped. Kept apart so that no caller's variable lives across
// the jump.
bool processBlock(zhdsp* instance, float* const* in, float* const* out, int block) {
  zdsp_context context;
  // The first return is 0; a jump out of zhdsp_process lands here with another value. The context
  // is valid only while this frame is live, so it is set anew for each block.
  if (ZDSP_CONTEXT_SETJMP(&context) != 0) return false;
  zhdsp_process(instance, &context, in, out, block);
  return true;
}

}  // namespace

std::vector<std::vector<float>> playImpulse(const zio::endpoint::FilterSlot& slot, int rate, int channels, int length) {
  // Initialised once per process; a failed start is remembered, so later calls throw as well.
  static const int library = zhdsp_lib_init(nullptr);
  if (library != ZHDSP_OK) throw std::runtime_error("the runtime library does not start");
  // The filter runs at the device rate divided by this: 96000 gives 2 and a 48000 Hz filter,
  // 192000 gives 4.
  const int factor = rate <= 48000 ? 1 : rate <= 96000 ? 2 : 4;
  const rt::RoomCorrectionData rc = rt::getRoomCorrectionFilter(slot, rate / factor, 0);
  std::vector<uint8_t> subSampling;
  if (factor > 1) subSampling = rt::getSubSamplingFilter(rc, factor);

  zhdsp_config config = *zhdsp_get_default_config();
  config.dsp_gain = 1.0f;
  config.use_reframer = 0;  // whole blocks: the response starts at sample 0, no reframing delay
  config.harth_topology = ZHDSP_HARTH_TOPOLOGY_DRFIR;
  config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_NONE;
  // As long a full-rate delay line as the device's (it allows delays up to 100 ms).
  config.drfir_hi_delay_ms = 100.0f;
  std::vector<zhdsp_input_group> groups;
  std::vector<zhdsp_speaker_type> speakers(static_cast<std::size_t>(channels), ZHDSP_SPEAKER_FULL_RANGE);
  for (int i = 0; i < channels; ++i) groups.push_back(i + 1);
  zhdsp_io_config io{channels, groups.data(), channels, speakers.data()};
  // The smallest power of two that is at least 2 ms long: 48000 Hz gives 96, hence 128.
  int block = 1;
  while (block < rate / 500) block *= 2;

  zdsp_malloc_allocator heap{};
  zdsp_allocator* allocator = zdsp_malloc_allocator_init(0, &heap);
  // Releases the heap on every exit, including the throws below.
  struct Free {
    zdsp_malloc_allocator* heap;
    ~Free() { zdsp_malloc_allocator_free(heap); }
  } release{&heap};
  zhdsp* instance = nullptr;
  const int stimuliRate = rate < 48000 ? rate : 48000;
  if (zhdsp_alloc(allocator, &instance, &config, &io, rate, stimuliRate, block) != ZHDSP_OK ||
      zhdsp_init(instance, &config, &io, rate, stimuliRate, block) != ZHDSP_OK)
    throw std::runtime_error("the runtime does not start at " + std::to_string(rate) + " Hz");
  zhdsp_filter_loader* loader = nullptr;
  if (zhdsp_drc_load_filter(instance, &loader, nullptr, -1) != ZHDSP_OK)
    throw std::runtime_error("the runtime has no room correction");
  load(loader, rc.blob, "room correction");
  zhdsp_drc_enable(instance, 1);
  if (factor > 1) {
    if (zhdsp_sub_sampling_load_filter(instance, &loader) != ZHDSP_OK)
      throw std::runtime_error("the runtime has no sub-sampling path");
    load(loader, subSampling, "sub-sampling filter");
    zhdsp_sub_sampling_enable(instance, 1);
  }

  std::vector<std::vector<float>> out(static_cast<std::size_t>(channels), std::vector<float>(length, 0.0f));
  std::vector<std::vector<float>> in(static_cast<std::size_t>(channels), std::vector<float>(block, 0.0f));
  std::vector<std::vector<float>> buffers(static_cast<std::size_t>(channels), std::vector<float>(block, 0.0f));
  std::vector<float*> inPtr, outPtr;
  for (int c = 0; c < channels; ++c) {
    inPtr.push_back(in[c].data());
    outPtr.push_back(buffers[c].data());
  }
  // Silence first, past the cross-fades that enabling the stages starts; then one impulse at each
  // phase of the sub-sampling (whose decimation treats the phases differently: their average is
  // what a lasting signal hears), each given the time to die out.
  const int warmUp = (rate / 5 + block - 1) / block * block;
  // Whole blocks, and so a multiple of the factor, which lets pulse number p fall on decimation
  // phase p. At 96000 Hz with length 1000 and block 256, span is 1024 and the pulses sit at 0 and
  // 1025.
  const int span = (length + factor + block - 1) / block * block;
  for (int at = -warmUp; at < factor * span; at += block) {
    for (int c = 0; c < channels; ++c) std::fill(in[c].begin(), in[c].end(), 0.0f);
    for (int phase = 0; phase < factor; ++phase) {
      const int pulse = phase * span + phase;
      if (pulse >= at && pulse < at + block) {
        for (int c = 0; c < channels; ++c) in[c][pulse - at] = 1.0f;
      }
    }
    if (!processBlock(instance, inPtr.data(), outPtr.data(), block))
      throw std::runtime_error("the runtime failed while playing the filter");
    for (int k = 0; k < block && at >= 0; ++k) {
      const int n = at + k;
      const int phase = n / span;
      // Time since this phase's own pulse: with span 1024, sample 1030 belongs to phase 1 and is
      // index 5.
      const int i = n - phase * span - phase;
      if (phase >= factor || i < 0 || i >= length) continue;
      for (int c = 0; c < channels; ++c) out[c][i] += buffers[c][k] / factor;
    }
  }
  return out;
}

}  // namespace filterload
