// Fuzz target over the filter loaders: whatever bytes arrive, a loader reads and writes only
// inside its buffers, answers a status, and leaves an instance that still processes.
//
// Input: byte 0 picks the loader and the lane count, byte 1 how the blob is fed (whole, one byte
// per call, or pieces of a few bytes), the rest is the blob. With ZHP_FUZZ_WRITE_SEEDS=<folder>
// the program writes valid blobs there as a seed corpus and exits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zhdsp/zhdsp.h"
#include "zhdsp/zhdsp_blob.h"

namespace {

// A kind times two, plus a bit for the lane count, makes byte 0 of an input. The values therefore
// index both the runtimes kept by the fuzz entry and the seed list in writeSeeds; a new kind goes
// before kKinds and needs a seed at the same position.
enum Kind { kFiir = 0, kSubSampling = 1, kDrfir = 2, kTeltra = 3, kMrfir = 4, kKinds = 5 };

// One instance with the heap it was allocated from and the audio buffers it runs on. `pointers`
// holds addresses into `buffers`, so neither the outer vector nor a channel may be resized once
// make() has filled them.
struct Runtime {
  zdsp_malloc_allocator heap{};
  zhdsp* instance = nullptr;
  int block = 0;
  int rate = 0;
  std::vector<std::vector<float>> buffers;
  std::vector<float*> pointers;
};

// Builds the instance on which one kind of filter can be loaded, with `lanes` filter lanes. A
// refusal aborts, because without an instance nothing could be tested. The caller keeps the result
// for the whole run.
Runtime* make(Kind kind, int lanes) {
  // Allocation is refused until the library is initialised; the check leaves that to the first
  // runtime made.
  if (zhdsp_lib_get_current_config() == nullptr) zhdsp_lib_init(nullptr);
  auto* r = new Runtime;
  zhdsp_config config = *zhdsp_get_default_config();
  config.num_lanes = lanes;
  config.fiir_num_taps = 256;
  config.fiir_num_sections = 16;
  if (kind == kDrfir) {
    config.harth_topology = ZHDSP_HARTH_TOPOLOGY_DRFIR;
    config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_FULL;
    config.drfir_num_lo_taps = 256;
    config.drfir_num_hi_taps = 128;
  }
  static const zhdsp_input_group groups[2] = {1, 2};
  static const zhdsp_speaker_type speakers[3] = {1, 1, 2};
  // The Teltra stage needs a subwoofer for every section to exist: three outputs.
  zhdsp_io_config io{2, groups, kind == kTeltra ? 3 : 2, speakers};
  if (kind == kTeltra) config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_IIR;
  if (kind == kMrfir) {
    config.harth_topology = ZHDSP_HARTH_TOPOLOGY_MRFIR;
    config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_FULL;
  }
  // The sub-sampling filter exists only above 48000 Hz, so that kind alone runs at 96000.
  int rate = kind == kSubSampling ? 96000 : 48000;
  r->block = kind == kSubSampling ? 128 : 64;
  r->rate = rate;
  zdsp_allocator* allocator = zdsp_malloc_allocator_init(0, &r->heap);
  if (zhdsp_alloc(allocator, &r->instance, &config, &io, rate, 48000, r->block) != 0 ||
      zhdsp_init(r->instance, &config, &io, rate, 48000, r->block) != 0) {
    std::abort();
  }
  // Both stages are switched on so that a committed filter is really run by process(). The
  // statuses are not looked at, since not each configuration has both stages.
  zhdsp_drc_enable(r->instance, 1);
  zhdsp_tq_enable(r->instance, 1);
  // Three channels cover the largest layout, the Teltra one; the other kinds leave the third
  // unused.
  r->buffers.assign(3, std::vector<float>(r->block, 0.25f));
  for (auto& b : r->buffers) r->pointers.push_back(b.data());
  return r;
}

// Runs one block in place: the same pointers serve as inputs and outputs, so a block's output is
// the next block's input. Opening and feeding a load also depend on this call, because fades only
// move on while blocks are processed.
void process(Runtime* r) {
  zdsp_context ctx;
  if (ZDSP_CONTEXT_SETJMP(&ctx) != 0) std::abort();  // a loaded filter must never make processing escape
  zhdsp_process(r->instance, &ctx, r->pointers.data(), r->pointers.data(), r->block);
}

// Turns a builder into blob bytes in two passes: the first only measures, the second writes into
// memory of exactly the measured size. The builder runs twice and must ask for the same memory
// both times.
std::vector<uint8_t> build(int (*builder)(zdsp_allocator*)) {
  zdsp_mem_measurer measurer;
  zdsp_allocator* measuring = zdsp_mem_measurer_init(&measurer, 4);
  builder(measuring);
  zdsp_mem_measurer_done(&measurer, false);
  zdsp_auto_allocator automatic;
  zdsp_allocator* carving = zdsp_auto_allocator_init(&measurer, &automatic);
  builder(carving);
  uint64_t size = zdsp_mem_measurer_size(&measurer, ZDSP_MEM_PERSISTENT, ZDSP_BANK_DEFAULT);
  auto* data =
      static_cast<const uint8_t*>(zdsp_auto_allocator_data(&automatic, ZDSP_MEM_PERSISTENT, ZDSP_BANK_DEFAULT));
  // The bytes are copied out before the allocator that owns them is freed.
  std::vector<uint8_t> blob(data, data + size);
  zdsp_auto_allocator_free(&automatic);
  return blob;
}

// Two channels of different shape: five taps with one recursive section, then the first three of
// the same taps with no section, so the seed holds both a filled and an empty section list.
int fiirSeed(zdsp_allocator* a) {
  const float taps[5] = {0.5f, 0.25f, -0.125f, 0.0f, 0.1f};
  const zdsp_piir_section section = {-1.0f, 0.3f, 0.1f, 0.0f};
  int status = zhdsp_rc_add_filter_header(a, ZHDSP_RC_TYPE_FIIR, 3, 2);
  if (status == 0) status = zhdsp_rc_add_fiir_channel(a, 0, taps, 5, &section, 1);
  if (status == 0) status = zhdsp_rc_add_fiir_channel(a, 1, taps, 3, nullptr, 0);
  return status;
}

int subSamplingSeed(zdsp_allocator* a) {
  const float taps[4] = {0.5f, -0.5f, 0.25f, 0.1f};
  int status = zhdsp_sub_sampling_add_filter_header(a, 2);
  if (status == 0) status = zhdsp_sub_sampling_add_cell(a, 0, 0, 5, taps, 4);
  if (status == 0) status = zhdsp_sub_sampling_add_cell(a, 1, 1, 0, taps, 2);
  return status;
}

// k counts through the four input and output pairs: 0 is (0,0), 1 is (0,1), 2 is (1,0) and 3 is
// (1,1). The second tap list has three taps where input and output agree and none on the crossed
// pairs.
int drfirSeed(zdsp_allocator* a) {
  const float taps[4] = {0.5f, -0.5f, 0.25f, 0.1f};
  int status = zhdsp_rc_add_filter_header(a, ZHDSP_RC_TYPE_DRFIR, 0, 4);
  for (uint32_t k = 0; k < 4 && status == 0; ++k) {
    uint32_t i = k / 2, o = k % 2;
    status = zhdsp_rc_add_drfir_channel(a, k, i, o, 20, taps, 4, taps, i == o ? 3 : 0);
  }
  return status;
}

// Five sections of two cells each: 0, 1 and 3 hold biquads, 2 and 4 delay-gain cells. The
// delay-gain cells go as far as index 2 (c + 1), which is why make() gives this kind three
// outputs.
int teltraSeed(zdsp_allocator* a) {
  const zdsp_iir_section biquad = {-0.5f, 0.1f, 0.9f, 0.1f, 0.0f};
  int status = zhdsp_tq_add_filter_header(a, 5);
  for (uint32_t s = 0; s < 5 && status == 0; ++s) {
    bool iir = s == 0 || s == 1 || s == 3;
    status = zhdsp_tq_add_section_header(a, iir ? ZHDSP_TQ_TYPE_IIR : ZHDSP_TQ_TYPE_DELAY_GAIN, s, 2);
    for (uint32_t c = 0; c < 2 && status == 0; ++c) {
      status = iir ? zhdsp_tq_add_iir_cell(a, c, c, c, &biquad, 1)
                   : zhdsp_tq_add_delay_gain_cell(a, c, c, c + 1, s == 4 ? 3 : 0, 0.5f);
    }
  }
  return status;
}

// Four layers of two cells follow one factor with a biquad stage. Layer 0 passes -1 where the
// other three pass 0, so both forms are in the corpus.
int mrfirSeed(zdsp_allocator* a) {
  const zdsp_iir_section biquad = {-0.5f, 0.1f, 0.25f, 0.1f, 0.0f};
  const float taps[4] = {0.5f, -0.5f, 0.25f, 0.1f};
  int status = zhdsp_rc_add_mrfir_filter_header(a, 5, 1, 4);
  if (status == 0) status = zhdsp_rc_add_mrfir_factor(a, 4, 1, 1);
  if (status == 0) status = zhdsp_rc_add_mrfir_factor_stage_iir(a, 0, 4, &biquad, 1);
  for (uint32_t layer = 0; layer < 4 && status == 0; ++layer) {
    status = zhdsp_rc_add_mrfir_layer(a, layer, layer == 0 ? -1 : 0, 3, 2);
    for (uint32_t c = 0; c < 2 && status == 0; ++c) {
      status = zhdsp_rc_add_mrfir_cell(a, c, static_cast<int32_t>(c), static_cast<int32_t>(c), 0, taps, 4);
    }
  }
  return status;
}

// Writes 30 files: five kinds, two lane counts and three ways of feeding. The blobs stand in the
// order of Kind, as the index shows.
void writeSeeds(const std::string& folder) {
  const std::vector<uint8_t> blobs[kKinds] = {build(fiirSeed), build(subSamplingSeed), build(drfirSeed),
                                              build(teltraSeed), build(mrfirSeed)};
  int n = 0;
  for (int kind = 0; kind < kKinds; ++kind) {
    for (uint8_t lanes = 0; lanes < 2; ++lanes) {
      // Whole blob, single bytes, and pieces of five bytes, which cut across the blob's four-byte
      // words.
      for (uint8_t mode : {0, 1, 5}) {
        std::string path = folder + "/seed-" + std::to_string(n++);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) std::abort();
        // The inverse of how the fuzz entry reads its input: Teltra (3) with lanes 1 gives 7,
        // which is read back as kind 7 / 2 = 3 with 7 % 2 + 1 = 2 lanes.
        const uint8_t head[2] = {static_cast<uint8_t>(kind * 2 + lanes), mode};
        std::fwrite(head, 1, 2, f);
        std::fwrite(blobs[kind].data(), 1, blobs[kind].size(), f);
        std::fclose(f);
      }
    }
  }
}

}  // namespace

// libFuzzer calls this once before the first input, so leaving here writes the seeds without any
// fuzzing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("ZHP_FUZZ_WRITE_SEEDS")) {
    writeSeeds(folder);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Instances are made on first use and kept between inputs. This saves the set-up, but a fade or
  // filter left by one input is still there when the next one opens a load.
  static Runtime* runtimes[kKinds * 2] = {};
  const int pick = data[0] % (kKinds * 2);
  const Kind kind = static_cast<Kind>(pick / 2);
  Runtime*& r = runtimes[pick];
  if (r == nullptr) r = make(kind, pick % 2 + 1);
  // Zero stands for the whole blob: `size` is larger than the blob's length, so the first piece
  // takes everything.
  const size_t piece = data[1] == 0 ? size : data[1];
  const uint8_t* blob = data + 2;
  const size_t length = size - 2;

  zhdsp_filter_loader* loader = nullptr;
  int opened = 1;
  // A stage still fading from the last load refuses to open: wait for it as long as the endpoint's
  // sender does (a second of audio). A stage busy for longer is a fault.
  const int attempts = r->rate / r->block;
  // Both set-ups give 750 attempts: 96000 / 128 and 48000 / 64. Each refused attempt processes a
  // block, without which the fade would never end.
  for (int attempt = 0; attempt < attempts && opened != 0; ++attempt) {
    opened = kind == kSubSampling ? zhdsp_sub_sampling_load_filter(r->instance, &loader)
             : kind == kTeltra    ? zhdsp_tq_load_filter(r->instance, &loader, 0)
                                  : zhdsp_drc_load_filter(r->instance, &loader, nullptr, -1);
    if (opened != 0) process(r);
  }
  if (opened != 0) std::abort();
  size_t at = 0;
  int status = 4;
  // Status 4 means the stage is not ready to take bytes yet, so a block is processed and the write
  // is tried again from `at`, which keeps its place between rounds. Any other status ends the
  // loop, as do 200 rounds. An empty blob leaves status 1 and is cancelled below.
  for (int round = 0; round < 200 && status == 4; ++round) {
    status = 1;
    while (at < length && status == 1) {
      size_t n = length - at < piece ? length - at : piece;
      size_t consumed = 0;
      status = zhdsp_filter_loader_write(loader, blob + at, n, &consumed);
      // Consuming more than was offered would push `at` past the end of the input.
      if (consumed > n) std::abort();
      at += consumed;
    }
    if (status == 4) process(r);
  }
  // Only status 2, a complete blob, may be committed. Cancelling in all other cases, including a
  // blob that stopped too early, ends the load so that the next input can open one.
  if (status == 2) {
    zhdsp_filter_loader_commit(loader);
  } else {
    zhdsp_filter_loader_cancel(loader);
  }
  // Processes what the load left behind, be it the new filter fading in or the state after a
  // cancel.
  for (int b = 0; b < 3; ++b) process(r);
  return 0;
}
