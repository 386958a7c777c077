// Converting a 12-channel FIIR slot into its blobs and loading them into a runtime instance, as
// the endpoint device does at slot activation: at 48 kHz the room correction alone, at 96 and
// 192 kHz also the sub-sampling design on its temporary instance.
#include <benchmark/benchmark.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "slotblobs/ZhdspRt.h"
#include "zhdsp/zhdsp.h"

namespace {

namespace ep = zio::endpoint;
namespace rt = filter::zhdsp_rt;

// Measures how long a filter slot takes to get from its message form into a running instance.
// slot() builds the message once, outside the timed loop. Each iteration then converts it to a
// room correction blob and passes that through load(), and above 48 kHz it derives a sub-sampling
// blob from the same result and loads that too. The instance and its heap are set up once per rate
// and reused by all iterations of a run.
constexpr int kChannels = 12;

// The matrix is diagonal, so channel c feeds only output c, and each cell carries 1024 FIR taps
// and 32 biquads. The rate is the key under which the matrix is stored, so the conversion has to
// ask for the same one.
ep::FilterSlot slot(int rate) {
  ep::FilterSlot s;
  ep::FilterSection& section = (*s.mutable_sections())[0];
  section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  section.set_filter_type(ep::FIIR_FILTER);
  ep::FilterMatrix& m = (*section.mutable_rates())[rate];
  for (int c = 0; c < kChannels; ++c) {
    ep::FilterCell* cell = m.add_cells();
    cell->set_input_idx(c);
    cell->set_output_idx(c);
    for (int n = 0; n < 1024; ++n) {
      // A decaying cosine: the envelope falls to 1/e after 100 taps.
      cell->mutable_fiir()->mutable_fir()->add_fir_taps(static_cast<float>(std::exp(-n / 100.0) * std::cos(0.1 * n)));
    }
    for (int k = 0; k < 32; ++k) {
      ep::Biquad* b = cell->mutable_fiir()->mutable_iir()->add_biquads();
      b->set_a1(-1.9f + 0.001f * k);
      b->set_a2(0.95f);
      b->set_b0(0.001f);
      b->set_b1(0.0f);
    }
  }
  return s;
}

// Feeds the blob until the loader stops asking for more, then commits. A blob that runs out while
// the loader still wants data, an empty one included, ends in the exception, as does a refused
// commit.
void load(zhdsp_filter_loader* loader, const std::vector<uint8_t>& blob) {
  // The loader takes a record at a time.
  std::size_t at = 0;
  int answer = ZHDSP_LOAD_MORE;
  while (answer == ZHDSP_LOAD_MORE && at < blob.size()) {
    std::size_t consumed = 0;
    answer = zhdsp_filter_loader_write(loader, blob.data() + at, blob.size() - at, &consumed);
    at += consumed;
  }
  if (answer != ZHDSP_LOAD_READY || zhdsp_filter_loader_commit(loader) != ZHDSP_LOAD_SUCCESS) {
    throw std::runtime_error("load failed");
  }
}

void ConvertAndLoad(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  // The filter is designed at rate / factor, which is 48000 for each registered rate: 48000 / 1,
  // 96000 / 2 and 192000 / 4.
  const int factor = rate <= 48000 ? 1 : rate <= 96000 ? 2 : 4;
  // The library set-up is process-wide, while this function runs again for every rate.
  if (zhdsp_lib_get_current_config() == nullptr) zhdsp_lib_init(nullptr);
  const ep::FilterSlot s = slot(rate / factor);
  zhdsp_config config = *zhdsp_get_default_config();
  config.use_reframer = 1;
  std::vector<zhdsp_input_group> groups(kChannels);
  for (int i = 0; i < kChannels; ++i) groups[i] = i + 1;
  std::vector<zhdsp_speaker_type> speakers(kChannels, ZHDSP_SPEAKER_FULL_RANGE);
  zhdsp_io_config io{kChannels, groups.data(), kChannels, speakers.data()};
  // The smallest power of two that holds at least 2 ms: 48000 gives 96 and so 128 frames, 96000
  // gives 256 and 192000 gives 512.
  int block = 1;
  while (block < rate / 500) block *= 2;
  zdsp_malloc_allocator heap{};
  zdsp_allocator* allocator = zdsp_malloc_allocator_init(0, &heap);
  zhdsp* instance = nullptr;
  const int stimuli = rate < 48000 ? rate : 48000;
  if (zhdsp_alloc(allocator, &instance, &config, &io, rate, stimuli, block) != 0 ||
      zhdsp_init(instance, &config, &io, rate, stimuli, block) != 0) {
    state.SkipWithError("runtime");
    zdsp_malloc_allocator_free(&heap);
    return;
  }
  for (auto _ : state) {
    rt::RoomCorrectionData rc = rt::getRoomCorrectionFilter(s, rate / factor, 0);
    zhdsp_filter_loader* loader = nullptr;
    zhdsp_drc_load_filter(instance, &loader, nullptr, -1);
    load(loader, rc.blob);
    if (factor > 1) {
      // Takes the room correction result as input, so the conversion above has to come first.
      std::vector<uint8_t> ss = rt::getSubSamplingFilter(rc, factor);
      zhdsp_sub_sampling_load_filter(instance, &loader);
      load(loader, ss);
    }
    benchmark::DoNotOptimize(loader);
  }
  zdsp_malloc_allocator_free(&heap);
}

BENCHMARK(ConvertAndLoad)->Arg(48000)->Arg(96000)->Arg(192000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
