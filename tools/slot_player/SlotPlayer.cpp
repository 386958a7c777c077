// zhp-slot-player: loads a filter slot (binary FilterSlot) into a runtime instance at a given rate
// and filters raw 32-bit float interleaved audio through it, from a file or stdin to a file or
// stdout, the way the endpoint device would play it. The runtime's latency goes to stderr.
//
//   zhp-slot-player --slot FILE --rate HZ [--frames N] [--in FILE|-] [--out FILE|-]
//
// The input has one channel per input of the slot's room correction, the output one per output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "slotblobs/ZhdspRt.h"
#include "zhdsp/zhdsp.h"

namespace {

namespace rt = filter::zhdsp_rt;

struct Options {
  std::string slot;
  int rate = 0;
  int frames = 512;
  std::string in = "-";
  std::string out = "-";
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "zhp-slot-player: " << problem << "\n"
            << "usage: zhp-slot-player --slot FILE --rate HZ [--frames N] [--in FILE|-] [--out FILE|-]\n";
  std::exit(2);
}

int number(const char* text, const char* name) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0 || value > 1000000) usage(std::string("bad ") + name + ": " + text);
  return static_cast<int>(value);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage("missing value of " + a);
    const char* v = argv[++i];
    if (a == "--slot") {
      o.slot = v;
    } else if (a == "--rate") {
      o.rate = number(v, "rate");
    } else if (a == "--frames") {
      o.frames = number(v, "frames");
    } else if (a == "--in") {
      o.in = v;
    } else if (a == "--out") {
      o.out = v;
    } else {
      usage("unknown option " + a);
    }
  }
  if (o.slot.empty() || o.rate == 0) usage("--slot and --rate are required");
  return o;
}

void load(zhdsp_filter_loader* loader, const std::vector<uint8_t>& blob, const char* what) {
  std::size_t at = 0;
  int answer = ZHDSP_LOAD_MORE;
  while (answer == ZHDSP_LOAD_MORE && at < blob.size()) {
    std::size_t consumed = 0;
    answer = zhdsp_filter_loader_write(loader, blob.data() + at, blob.size() - at, &consumed);
    at += consumed;
  }
  if (answer != ZHDSP_LOAD_READY || at != blob.size()) {
    zhdsp_filter_loader_cancel(loader);
    throw std::runtime_error(std::string(what) + " load failed: " + zhdsp_filter_loader_strerror(answer));
  }
  if (zhdsp_filter_loader_commit(loader) != ZHDSP_LOAD_SUCCESS)
    throw std::runtime_error(std::string(what) + " commit failed");
}

int run(const Options& o) {
  zio::endpoint::FilterSlot slot;
  {
    std::ifstream file(o.slot, std::ios::binary);
    if (!file || !slot.ParseFromIstream(&file)) throw std::runtime_error("cannot read filter slot " + o.slot);
  }
  if (zhdsp_lib_init(nullptr) != ZHDSP_OK) throw std::runtime_error("zhdsp_lib_init failed");

  const int factor = o.rate <= 48000 ? 1 : o.rate <= 96000 ? 2 : 4;
  rt::RoomCorrectionData rc = rt::getRoomCorrectionFilter(slot, o.rate / factor, 0);
  if (rc.n_in < 1 || rc.n_out < 1) throw std::runtime_error("the slot's room correction has no cells");
  if (rc.n_in > ZDSP_MAX_CHANNELS || rc.n_out > ZDSP_MAX_CHANNELS) {
    throw std::runtime_error("the slot's room correction has more channels than the runtime supports");
  }
  std::vector<uint8_t> subSampling;
  if (factor > 1) subSampling = rt::getSubSamplingFilter(rc, factor);

  uint32_t topology = 0;
  std::memcpy(&topology, rc.blob.data() + 4, sizeof topology);
  zhdsp_config config = *zhdsp_get_default_config();
  config.dsp_gain = 1.0f;
  config.use_reframer = 1;
  config.harth_topology = static_cast<zhdsp_harth_topology>(topology);
  config.teltra_topology = topology == 0 ? ZHDSP_TELTRA_TOPOLOGY_NONE : ZHDSP_TELTRA_TOPOLOGY_FULL;
  std::vector<zhdsp_input_group> groups(static_cast<std::size_t>(rc.n_in));
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = static_cast<zhdsp_input_group>(i + 1);
  std::vector<zhdsp_speaker_type> speakers(static_cast<std::size_t>(rc.n_out), ZHDSP_SPEAKER_FULL_RANGE);
  zhdsp_io_config io{rc.n_in, groups.data(), rc.n_out, speakers.data()};
  int block = 1;
  while (block < o.rate / 500) block *= 2;

  zdsp_malloc_allocator heap{};
  zdsp_allocator* allocator = zdsp_malloc_allocator_init(0, &heap);
  struct Free {
    zdsp_malloc_allocator* heap;
    ~Free() { zdsp_malloc_allocator_free(heap); }
  } release{&heap};
  zhdsp* instance = nullptr;
  const int stimuliRate = o.rate < 48000 ? o.rate : 48000;
  int status = zhdsp_alloc(allocator, &instance, &config, &io, o.rate, stimuliRate, block);
  if (status != ZHDSP_OK) {
    char text[ZDSP_ERROR_TEXT_SIZE];
    zdsp_allocator_get_last_error(allocator, text, sizeof text);
    throw std::runtime_error("zhdsp_alloc failed with " + std::to_string(status) + ": " + text);
  }
  status = zhdsp_init(instance, &config, &io, o.rate, stimuliRate, block);
  if (status != ZHDSP_OK) throw std::runtime_error("zhdsp_init failed with " + std::to_string(status));

  zhdsp_filter_loader* loader = nullptr;
  if (zhdsp_drc_load_filter(instance, &loader, nullptr, -1) != ZHDSP_OK) throw std::runtime_error("no room correction");
  load(loader, rc.blob, "room correction");
  zhdsp_drc_enable(instance, 1);
  if (factor > 1) {
    if (zhdsp_sub_sampling_load_filter(instance, &loader) != ZHDSP_OK) throw std::runtime_error("no sub-sampling");
    load(loader, subSampling, "sub-sampling");
    zhdsp_sub_sampling_enable(instance, 1);
  }
  const auto alignment = rt::getSpeakerAlignment(slot);
  bool aligned = false;
  for (int c = 0; c < rc.n_out && c < static_cast<int>(alignment.size()); ++c) {
    if (zhdsp_gain_set(instance, c, alignment[c].first) != ZHDSP_OK ||
        zhdsp_delay_set(instance, c, alignment[c].second) != ZHDSP_OK) {
      throw std::runtime_error("speaker alignment of output " + std::to_string(c) + " refused");
    }
    aligned = true;
  }
  if (aligned) {
    zhdsp_gain_enable(instance, 1);
    zhdsp_delay_enable(instance, 1);
  }
  std::fprintf(stderr, "latency: %d\n", zhdsp_get_latency(instance));

  FILE* in = o.in == "-" ? stdin : std::fopen(o.in.c_str(), "rb");
  if (in == nullptr) throw std::runtime_error("cannot open " + o.in);
  FILE* out = o.out == "-" ? stdout : std::fopen(o.out.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot open " + o.out);

  const std::size_t n = static_cast<std::size_t>(rc.n_in), m = static_cast<std::size_t>(rc.n_out);
  const std::size_t frames = static_cast<std::size_t>(o.frames);
  std::vector<float> interleaved(frames * std::max(n, m));
  std::vector<std::vector<float>> inputs(n, std::vector<float>(frames)), outputs(m, std::vector<float>(frames));
  std::vector<float*> inPtr(n), outPtr(m);
  for (std::size_t c = 0; c < n; ++c) inPtr[c] = inputs[c].data();
  for (std::size_t c = 0; c < m; ++c) outPtr[c] = outputs[c].data();
  for (;;) {
    std::size_t got = std::fread(interleaved.data(), sizeof(float) * n, frames, in);
    if (got == 0) break;
    for (std::size_t k = 0; k < got; ++k) {
      for (std::size_t c = 0; c < n; ++c) inputs[c][k] = interleaved[k * n + c];
    }
    zdsp_context context;
    int escaped = ZDSP_CONTEXT_SETJMP(&context);
    if (escaped != 0) throw std::runtime_error("processing failed with " + std::to_string(escaped));
    zhdsp_process(instance, &context, inPtr.data(), outPtr.data(), static_cast<int>(got));
    for (std::size_t k = 0; k < got; ++k) {
      for (std::size_t c = 0; c < m; ++c) interleaved[k * m + c] = outputs[c][k];
    }
    if (std::fwrite(interleaved.data(), sizeof(float) * m, got, out) != got) throw std::runtime_error("write failed");
    if (got < frames) break;
  }
  if (in != stdin) std::fclose(in);
  if (out != stdout && std::fclose(out) != 0) throw std::runtime_error("write failed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::cerr << "zhp-slot-player: " << e.what() << "\n";
    return 1;
  }
}
