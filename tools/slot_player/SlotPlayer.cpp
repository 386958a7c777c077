// zhp-slot-player: loads a filter slot (binary FilterSlot) into a runtime instance at a given rate
// and filters raw 32-bit float interleaved audio through it, from a file or stdin to a file or
// stdout, the way the endpoint device would play it (with its delay lines' lengths). The runtime's
// latency goes to stderr.
//
//   zhp-slot-player --slot FILE --rate HZ [--frames N] [--in FILE|-] [--out FILE|-]
//                   [--input-groups G,G,...] [--speaker-types T,T,...]
//
// The channel description is what a device would give: one group per input ("lfe" for an LFE
// input) and one speaker type per output (1 full range, 2 subwoofer, 3 weighted). Without it the
// inputs and outputs are those of the slot's room correction. A slot with a bass-management
// (Teltra) section needs the description: its sections are laid out for the device's channels.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "slotblobs/ZhdspRt.h"
#include "zhdsp/zhdsp.h"

namespace {

namespace rt = filter::zhdsp_rt;

// Settings from the command line. Only slot and rate have no usable default: an empty slot or a
// rate of 0 means the option was not given, which parse() can rely on because number() rejects 0.
// Empty groups or speakers make run() derive them from the room correction.
struct Options {
  std::string slot;
  int rate = 0;
  int frames = 512;
  std::string in = "-";
  std::string out = "-";
  std::vector<zhdsp_input_group> groups;
  std::vector<zhdsp_speaker_type> speakers;
};

const char* const kUsage =
    "usage: zhp-slot-player --slot FILE --rate HZ [--frames N] [--in FILE|-] [--out FILE|-]\n"
    "                       [--input-groups G,G,... (a group number or lfe each)] [--speaker-types T,T,...]\n";

// Ends the process with status 2, so callers need no error path of their own; failures while
// running end with status 1 from main().
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "zhp-slot-player: " << problem << "\n" << kUsage;
  std::exit(2);
}

// Accepts whole decimal numbers from 1 to 1000000 and exits through usage() for anything else. The
// check on end rejects empty text and trailing characters such as "48k". A value too large for
// long is clamped by strtol and so still fails the range check.
int number(const char* text, const char* name) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0 || value > 1000000) usage(std::string("bad ") + name + ": " + text);
  return static_cast<int>(value);
}

// A comma-separated list of positive numbers; "lfe" stands for `lfe` where that is not 0.
std::vector<int> numbers(const std::string& text, const char* name, int lfe) {
  std::vector<int> values;
  std::size_t at = 0;
  for (;;) {
    std::size_t comma = text.find(',', at);
    std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // An empty item, as in "1,,2" or after a trailing comma, reaches number() as empty text and is
    // refused there.
    values.push_back(lfe != 0 && item == "lfe" ? lfe : number(item.c_str(), name));
    if (values.size() > ZDSP_MAX_CHANNELS) usage(std::string("too many ") + name);
    if (comma == std::string::npos) return values;
    at = comma + 1;
  }
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    // The name is checked before its value is fetched, so a misspelt last option is reported as
    // unknown and not as lacking a value.
    static const char* const kOptions[] = {"--slot", "--rate",         "--frames",       "--in",
                                           "--out",  "--input-groups", "--speaker-types"};
    if (std::find(std::begin(kOptions), std::end(kOptions), a) == std::end(kOptions)) usage("unknown option " + a);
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
    } else if (a == "--input-groups") {
      // A repeated list option replaces the earlier list instead of adding to it, as repeated
      // single values do.
      o.groups.clear();
      for (int g : numbers(v, "input groups", ZHDSP_INPUT_GROUP_LFE)) o.groups.push_back(g);
    } else if (a == "--speaker-types") {
      o.speakers.clear();
      // Passing 0 turns the "lfe" word off, so it is refused as a speaker type. number() already
      // keeps the types above 0, which leaves only the upper bound to test.
      for (int t : numbers(v, "speaker types", 0)) {
        if (t > ZHDSP_SPEAKER_WEIGHTED) usage("bad speaker type: " + std::to_string(t));
        o.speakers.push_back(static_cast<zhdsp_speaker_type>(t));
      }
    } else {
      usage("unknown option " + a);
    }
  }
  if (o.slot.empty() || o.rate == 0) usage("--slot and --rate are required");
  return o;
}

// The Teltra topology a slot needs, as the endpoint device chooses it: the IIR stage for a slot
// with bass management, the full matrix for a room correction that is not square and diagonal.
zhdsp_teltra_topology teltraTopology(const zio::endpoint::FilterSlot& slot, int rate) {
  namespace ep = zio::endpoint;
  // Bass management is decided first, and without regard to the rate; the matrix below matters
  // only for slots without it.
  if (rt::hasFilterDisposition(slot, ep::SECTION_DISPOSITION_BASS_MANAGEMENT)) return ZHDSP_TELTRA_TOPOLOGY_IIR;
  std::set<int> inputs, outputs;
  bool offDiagonal = false;
  std::vector<int> keys;
  for (const auto& entry : slot.sections()) {
    if (entry.second.disposition() == ep::SECTION_DISPOSITION_HARTH) keys.push_back(entry.first);
  }
  if (keys.empty()) return ZHDSP_TELTRA_TOPOLOGY_NONE;
  // With several room correction sections the one with the lowest key decides. The empty check
  // above has to come first, since min_element of an empty list cannot be dereferenced.
  const ep::FilterSection& harth = slot.sections().at(*std::min_element(keys.begin(), keys.end()));
  auto matrix = harth.rates().find(rate);
  if (matrix == harth.rates().end()) return ZHDSP_TELTRA_TOPOLOGY_NONE;
  for (const ep::FilterCell& cell : matrix->second.cells()) {
    inputs.insert(cell.input_idx());
    outputs.insert(cell.output_idx());
    // One cell off the diagonal is enough for the full matrix: cells (0,0) and (1,1) give no
    // topology, while adding (0,1) gives the full one.
    offDiagonal = offDiagonal || cell.input_idx() != cell.output_idx();
  }
  return inputs.size() != outputs.size() || offDiagonal ? ZHDSP_TELTRA_TOPOLOGY_FULL : ZHDSP_TELTRA_TOPOLOGY_NONE;
}

// Feeds a whole blob to a loader and commits it. The loader may take the data in pieces, so each
// pass continues after the bytes it consumed. The caller still has to enable the stage afterwards.
void load(zhdsp_filter_loader* loader, const std::vector<uint8_t>& blob, const char* what) {
  std::size_t at = 0;
  int answer = ZHDSP_LOAD_MORE;
  while (answer == ZHDSP_LOAD_MORE && at < blob.size()) {
    std::size_t consumed = 0;
    answer = zhdsp_filter_loader_write(loader, blob.data() + at, blob.size() - at, &consumed);
    at += consumed;
  }
  // The loader must be ready exactly at the end of the blob: data that runs out early, an empty
  // blob and bytes left over all count as failures. The load is cancelled before the throw so that
  // it is not left half done.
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

  // Rates above 48000 are split into a base rate and a factor: 96000 gives 48000 and 2, 176400
  // gives 44100 and 4. The slot's filters are looked up at the base rate, and the sub-sampling
  // filter covers the rest.
  const int factor = o.rate <= 48000 ? 1 : o.rate <= 96000 ? 2 : 4;
  rt::RoomCorrectionData rc = rt::getRoomCorrectionFilter(slot, o.rate / factor, 0);
  if (rc.n_in < 1 || rc.n_out < 1) throw std::runtime_error("the slot's room correction has no cells");
  if (rc.n_in > ZDSP_MAX_CHANNELS || rc.n_out > ZDSP_MAX_CHANNELS) {
    throw std::runtime_error("the slot's room correction has more channels than the runtime supports");
  }
  std::vector<uint8_t> subSampling;
  if (factor > 1) subSampling = rt::getSubSamplingFilter(rc, factor);

  uint32_t topology = 0;
  // The room correction blob carries its topology as a 32-bit value at byte 4. The instance has to
  // be configured with the same topology before that blob is loaded. memcpy avoids an unaligned
  // read.
  std::memcpy(&topology, rc.blob.data() + 4, sizeof topology);
  zhdsp_config config = *zhdsp_get_default_config();
  config.dsp_gain = 1.0f;
  config.use_reframer = 1;
  config.harth_topology = static_cast<zhdsp_harth_topology>(topology);
  config.teltra_topology = teltraTopology(slot, o.rate / factor);
  // The delay lines as long as the endpoint device makes them: a slot the device plays, with
  // full-rate taps up to 100 ms late or speaker delays up to 100 ms, plays here too.
  config.drfir_hi_delay_ms = 100.0f;
  config.maximum_delay_ms = 100.0f;

  // The channel description: the device's when given, else the room correction's own channels.
  const bool teltra = config.teltra_topology == ZHDSP_TELTRA_TOPOLOGY_IIR;
  if (teltra && o.groups.empty()) {
    throw std::runtime_error("the slot has a bass-management section: give --input-groups and --speaker-types");
  }
  std::vector<zhdsp_input_group> groups = o.groups;
  if (groups.empty()) {
    // Default groups count from 1, so two inputs become groups 1 and 2.
    for (int i = 0; i < rc.n_in; ++i) groups.push_back(i + 1);
  }
  std::vector<zhdsp_speaker_type> speakers = o.speakers;
  if (speakers.empty()) speakers.assign(static_cast<std::size_t>(rc.n_out), ZHDSP_SPEAKER_FULL_RANGE);
  // More speakers than room correction outputs are accepted, but not fewer. The inputs must match
  // exactly unless there is a bass-management stage, where the device's input count may differ
  // from that of the room correction.
  if (static_cast<int>(speakers.size()) < rc.n_out || (!teltra && static_cast<int>(groups.size()) != rc.n_in)) {
    throw std::runtime_error("the channel description does not fit the slot's room correction (" +
                             std::to_string(rc.n_in) + " inputs, " + std::to_string(rc.n_out) + " outputs)");
  }
  // Holds pointers into groups and speakers, so neither vector may be resized or destroyed while
  // io is in use.
  zhdsp_io_config io{static_cast<int>(groups.size()), groups.data(), static_cast<int>(speakers.size()),
                     speakers.data()};
  // The block is the smallest power of two that is at least rate / 500, about 2 ms: 48000 gives 96
  // and so 128, 192000 gives 384 and so 512.
  int block = 1;
  while (block < o.rate / 500) block *= 2;

  zdsp_malloc_allocator heap{};
  zdsp_allocator* allocator = zdsp_malloc_allocator_init(0, &heap);
  // Frees the heap on every way out of run(), including the throws below. The instance is
  // allocated from this heap and must not be used after that.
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
  // Takes the same configuration, channels, rates and block as zhdsp_alloc, which sized the memory
  // from them; change both calls together.
  status = zhdsp_init(instance, &config, &io, o.rate, stimuliRate, block);
  if (status != ZHDSP_OK) throw std::runtime_error("zhdsp_init failed with " + std::to_string(status));

  // One variable serves all the stages in turn: each load call sets it for its stage, load()
  // finishes with it, and only then is the stage enabled.
  zhdsp_filter_loader* loader = nullptr;
  if (teltra) {
    if (zhdsp_tq_load_filter(instance, &loader, -1) != ZHDSP_OK) throw std::runtime_error("no Teltra stage");
    load(loader, rt::getTeltraFilter(slot, o.rate / factor), "Teltra");
    zhdsp_tq_enable(instance, 1);
  }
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
  // Stops at the shorter of the two lists, so speakers without an alignment entry keep the
  // runtime's gain and delay.
  for (int c = 0; c < static_cast<int>(speakers.size()) && c < static_cast<int>(alignment.size()); ++c) {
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
  // Printed once all stages are loaded and enabled, and to stderr because stdout may be carrying
  // the audio.
  std::fprintf(stderr, "latency: %d\n", zhdsp_get_latency(instance));

  FILE* in = o.in == "-" ? stdin : std::fopen(o.in.c_str(), "rb");
  if (in == nullptr) throw std::runtime_error("cannot open " + o.in);
  // Opened only after the instance is fully set up, since "wb" empties an existing file: a slot
  // that fails to load leaves an earlier output untouched.
  FILE* out = o.out == "-" ? stdout : std::fopen(o.out.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot open " + o.out);

  const std::size_t n = groups.size(), m = speakers.size();
  const std::size_t frames = static_cast<std::size_t>(o.frames);
  // Used for both reading and writing, hence sized for the larger of the two channel counts.
  std::vector<float> interleaved(frames * std::max(n, m));
  std::vector<std::vector<float>> inputs(n, std::vector<float>(frames)), outputs(m, std::vector<float>(frames));
  std::vector<float*> inPtr(n), outPtr(m);
  // These pointers stay valid because the channel vectors are never resized after this point.
  for (std::size_t c = 0; c < n; ++c) inPtr[c] = inputs[c].data();
  for (std::size_t c = 0; c < m; ++c) outPtr[c] = outputs[c].data();
  for (;;) {
    // Counts whole frames of n samples, so an incomplete frame at the end of the input is dropped.
    std::size_t got = std::fread(interleaved.data(), sizeof(float) * n, frames, in);
    if (got == 0) break;
    for (std::size_t k = 0; k < got; ++k) {
      // With two inputs, frame 3 of channel 1 comes from sample 3 * 2 + 1 = 7.
      for (std::size_t c = 0; c < n; ++c) inputs[c][k] = interleaved[k * n + c];
    }
    zdsp_context context;
    // Returns 0 when the context is set up, and non-zero if zhdsp_process later jumps back here
    // with an error. It has to stay in this function and be repeated for each new context, as a
    // jump into a function that has returned is undefined.
    int escaped = ZDSP_CONTEXT_SETJMP(&context);
    if (escaped != 0) throw std::runtime_error("processing failed with " + std::to_string(escaped));
    // The count is what was read, which may be shorter at the end and need not equal block.
    zhdsp_process(instance, &context, inPtr.data(), outPtr.data(), static_cast<int>(got));
    for (std::size_t k = 0; k < got; ++k) {
      for (std::size_t c = 0; c < m; ++c) interleaved[k * m + c] = outputs[c][k];
    }
    if (std::fwrite(interleaved.data(), sizeof(float) * m, got, out) != got) throw std::runtime_error("write failed");
    // fread returns less than asked only at the end of the input or on an error, so there is no
    // need to read again.
    if (got < frames) break;
  }
  if (in != stdin) std::fclose(in);
  // Closing flushes what stdio still buffers, so a full disk may show up only here.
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
