// zhp-filter-load: loads a room-correction filter made elsewhere (WAV impulse responses, one per
// loudspeaker) into a slot of a device over the device protocol, as a calibration tool would.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeviceFinder.h"
#include "DevicePlayback.h"
#include "DualRateSplit.h"
#include "ResponseBands.h"
#include "WavFile.h"
#include "endpoint/store/sigwrap.h"
#include "zhdsp/zhdsp.h"
#include "zio/endpoint/endpoint_device.grpc.pb.h"

namespace {

namespace ep = zio::endpoint;
using filterload::DualRateCell;
using filterload::DualRateLimits;
using filterload::WavFile;

// What the loader sends: a design that the device plays further from the WAV than this in any
// third octave from 20 Hz up to the top one the rate holds (at 48 kHz and above the one at 20 kHz,
// in full to 22.6 kHz) is refused. Above 48 kHz the device adds a band of its own above its
// filters' rate, whose edge bends the top octaves by more the quieter a correction is (some 0.5 dB
// for a typical export 6 dB down, 0.9 dB 10 dB down): a bound of 1 dB lets such corrections play
// and still refuses what would be heard as off the WAV.
constexpr double kToleranceDb = 1.0;
// Above 48 kHz the device's own band lags a correction's peak by at most this.
constexpr double kDeviceBandLagMs = 50.0;
// A correction that boosts by more than this is said to; one that boosts by more than the hard
// bound is sent only when asked for with --force.
constexpr double kWarnBoostDb = 12.0;
constexpr double kHardBoostDb = 20.0;

const char kUsage[] =
    "usage: zhp-filter-load --slot N [--name NAME] [--device HOST:PORT] [--key PRIVATE.pem]\n"
    "                       [--no-activate] [--force] [--dry-run FILE] [--search-seconds S] FILE.wav...\n"
    "\n"
    "Loads a room-correction filter given as WAV impulse responses into a slot of the device and\n"
    "makes it the active one. Give one mono file per loudspeaker, in the device's loudspeaker\n"
    "order, or one file with a channel per loudspeaker (32-bit float or 16/24-bit PCM, at a rate\n"
    "the device runs at). Before anything is sent, the filter is played through the device's own\n"
    "runtime and compared with the WAVs: one that the device would play more than 1.0 dB off in\n"
    "any third octave from 20 Hz up to the one at 20 kHz (to 22.6 kHz; at 44.1 kHz and below up\n"
    "to the top one the rate holds) is refused, saying why.\n"
    "\n"
    "  --slot N            the slot to write, numbered as the window's rows: 1 .. the slot count\n"
    "  --name NAME         the slot's name (default: the first file's name)\n"
    "  --device HOST:PORT  the device's gRPC address (default: search the network by SSDP)\n"
    "  --key PRIVATE.pem   sign the filter with this RSA key and send it as a signed envelope\n"
    "  --no-activate       store the slot but leave the active slot as it is\n"
    "  --force             send a correction that boosts by more than +20 dB (above +12 dB the\n"
    "                      loader warns), or one the device plays further off than 1.0 dB\n"
    "  --dry-run FILE      write the slot file that would be sent (zhp-slot-player plays it) and\n"
    "                      send nothing; without --device, for this program's device at the WAVs'\n"
    "                      rate\n"
    "  --search-seconds S  how long to wait for SSDP answers (default 2); the answers'\n"
    "                      descriptions are then fetched all at once, within 3 s\n"
    "  --help              this text\n";

struct Options {
  int slot = -1;
  std::string name;
  std::string device;
  std::string key;
  bool activate = true;
  bool force = false;
  std::string dryRun;
  double searchSeconds = 2.0;
  std::vector<std::string> files;
};

class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "zhp-filter-load: " << problem << "\n" << kUsage;
  std::exit(2);
}

int integer(const std::string& text, const char* what) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 1000000) usage(std::string("bad ") + what + ": " + text);
  return static_cast<int>(value);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (a == "--no-activate") {
      o.activate = false;
      continue;
    }
    if (a == "--force") {
      o.force = true;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      static const char* const kWithValue[] = {"--slot", "--name",    "--device",
                                               "--key",  "--dry-run", "--search-seconds"};
      if (std::find(std::begin(kWithValue), std::end(kWithValue), a) == std::end(kWithValue))
        usage("unknown option " + filterload::printable(a, 64));
      if (i + 1 >= argc) usage("missing value of " + a);
      const std::string v = argv[++i];
      if (a == "--slot") {
        o.slot = integer(v, "slot");
      } else if (a == "--name") {
        o.name = v;
      } else if (a == "--device") {
        o.device = v;
      } else if (a == "--key") {
        o.key = v;
      } else if (a == "--dry-run") {
        o.dryRun = v;
      } else if (a == "--search-seconds") {
        o.searchSeconds = integer(v, "search seconds");
      }
      continue;
    }
    o.files.push_back(a);
  }
  if (o.slot < 0) usage("--slot is required");
  if (o.slot == 0) usage("slots are numbered from 1, as the window's rows are");
  if (o.files.empty()) usage("no WAV file given");
  if (o.name.empty()) {
    std::string base = o.files.front();
    base = base.substr(base.find_last_of('/') + 1);
    o.name = base.substr(0, base.rfind('.'));
  }
  if (o.name.size() > 256) usage("the name is too long");
  return o;
}

std::string readFile(const std::string& path) {
  try {
    // A key is a few kilobytes: a megabyte is far beyond any.
    const std::vector<std::uint8_t> bytes = filterload::readRegularFile(path, std::size_t(1) << 20, "a key");
    return std::string(bytes.begin(), bytes.end());
  } catch (const filterload::WavError& e) {
    throw Refusal(e.what());
  }
}

std::string hz(double rate) {
  std::ostringstream s;
  s << static_cast<long>(std::lround(rate));
  return s.str();
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// What the loader needs of the device.
struct Device {
  std::string name;
  std::string address;  // empty: no device (a dry run on the runtime's own limits)
  int slots = 0;
  int section = 0;
  int loudspeakers = 0;
  std::vector<int> subSampling;
  std::vector<ep::DRFIRInfo> variants;  // diagonal dual-rate variants
  double currentRate = 0.0;
};

// What a device says of a failed call is printed at most this long.
constexpr std::size_t kDeviceTextMost = 256;

void check(const grpc::Status& status, const std::string& call) {
  if (!status.ok()) {
    throw std::runtime_error(call + " failed: " + filterload::printable(status.error_message(), kDeviceTextMost) +
                             " (code " + std::to_string(static_cast<int>(status.error_code())) + ")");
  }
}

std::unique_ptr<grpc::ClientContext> context(int seconds = 20) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  return c;
}

Device describe(ep::EndpointDevice::Stub& stub, const std::string& address) {
  Device d;
  d.address = address;
  ep::Void none;
  ep::DeviceInfo info;
  check(stub.GetDeviceInfo(context().get(), none, &info), "GetDeviceInfo");
  d.name = filterload::printable(info.name(), filterload::kPrintedNameMost);
  d.slots = info.num_filter_slots();
  ep::SlotInfo slot;
  ep::Index first;
  first.set_i(0);
  check(stub.GetSlotInfo(context().get(), first, &slot), "GetSlotInfo");
  d.subSampling.assign(slot.sub_sampling_factor().begin(), slot.sub_sampling_factor().end());
  int found = -1;
  for (int i = 0; i < slot.num_sections() && found < 0; ++i) {
    ep::Index index;
    index.set_i(i);
    ep::SectionInfo section;
    check(stub.GetSectionInfo(context().get(), index, &section), "GetSectionInfo");
    if (section.disposition() == ep::SECTION_DISPOSITION_HARTH) {
      found = i;
      d.loudspeakers = section.num_outputs();
      if (section.num_inputs() != section.num_outputs())
        throw Refusal("the device's room correction has " + std::to_string(section.num_inputs()) + " inputs and " +
                      std::to_string(section.num_outputs()) + " outputs; this loader fills one cell per loudspeaker");
    }
  }
  if (found < 0) throw Refusal("the device has no room-correction section");
  d.section = found;
  ep::CellIndex cell;
  cell.set_section_idx(found);
  ep::CellInfo cellInfo;
  check(stub.GetCellInfo(context().get(), cell, &cellInfo), "GetCellInfo");
  if (cellInfo.filter_type() != ep::DUAL_RATE_FILTER)
    throw Refusal("the device's room correction takes " + ep::FilterType_Name(cellInfo.filter_type()) +
                  " cells; this loader designs dual-rate (DRFIR) cells");
  for (int v : cellInfo.filter_variants()) {
    ep::Variant variant;
    variant.set_v(v);
    ep::DRFIRInfo drfir;
    check(stub.GetDRFIRInfo(context().get(), variant, &drfir), "GetDRFIRInfo");
    if (drfir.num_fir_taps_hi() <= 0 || drfir.num_fir_taps_lo() <= 0) continue;
    // The design's cost grows with the square of the low-rate taps: a description asking for far
    // more than any runtime runs is refused rather than obeyed.
    if (drfir.num_fir_taps_lo() > 8192 || drfir.num_fir_taps_hi() > 65536 || drfir.delay_hi_min() < 0 ||
        drfir.delay_hi_max() > (1 << 20))
      throw Refusal("the device describes a dual-rate variant beyond what this loader designs (" +
                    std::to_string(drfir.num_fir_taps_lo()) + " low-rate and " +
                    std::to_string(drfir.num_fir_taps_hi()) + " full-rate taps)");
    d.variants.push_back(drfir);
  }
  ep::StreamingInfo streaming;
  if (stub.GetStreamingInfo(context().get(), none, &streaming).ok()) d.currentRate = streaming.samplerate();
  return d;
}

// Without a device: this program's device as it describes itself (its dual-rate variants: 1024
// low-rate and 1024 full-rate taps, full-rate delays from 52 samples to 100 ms, at 44.1 and 48 kHz,
// sub-sampled from up to 192 kHz; it offers none at 32 kHz, where no runtime of its can be built),
// so that a dry run designs what the device would be sent.
Device offlineDevice(int channels) {
  Device d;
  d.name = "this program's device";
  d.slots = 8;
  d.loudspeakers = channels;
  d.subSampling = {2, 4};
  int v = 0;
  for (int rate : {44100, 48000}) {
    ep::DRFIRInfo info;
    info.set_variant(v);
    v += 2;
    info.set_samplerate(static_cast<float>(rate));
    info.set_num_fir_taps_lo(1024);
    info.set_num_fir_taps_hi(1024);
    info.set_delay_hi_min(52);
    info.set_delay_hi_max(rate / 10);
    d.variants.push_back(info);
  }
  return d;
}

std::string rateList(const Device& d) {
  std::vector<long> rates;
  for (const auto& v : d.variants) rates.push_back(std::lround(v.samplerate()));
  std::vector<long> all(rates);
  for (long r : rates) {
    for (int f : d.subSampling) {
      const long up = r * f;
      const int needs = up <= 48000 ? 1 : up <= 96000 ? 2 : 4;
      if (needs == f) all.push_back(up);
    }
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::string text;
  for (long r : all) text += (text.empty() ? "" : ", ") + std::to_string(r);
  return text + " Hz";
}

struct Responses {
  int rate = 0;
  std::vector<std::string> names;
  std::vector<std::vector<float>> channels;
};

Responses readResponses(const std::vector<std::string>& files) {
  Responses r;
  for (const std::string& path : files) {
    WavFile wav = WavFile::read(path);
    if (r.rate != 0 && wav.rate != r.rate)
      throw Refusal(path + ": " + std::to_string(wav.rate) + " Hz, but " + r.names.front() + " is at " +
                    std::to_string(r.rate) + " Hz");
    r.rate = wav.rate;
    const std::string base = path.substr(path.find_last_of('/') + 1);
    for (std::size_t c = 0; c < wav.channels.size(); ++c) {
      r.names.push_back(wav.channels.size() == 1 ? base : base + " channel " + std::to_string(c + 1));
      r.channels.push_back(std::move(wav.channels[c]));
    }
  }
  return r;
}

struct Plan {
  ep::FilterSlot slot;
  std::vector<std::string> lines;     // the report: a heading, then one line per loudspeaker
  std::vector<std::string> warnings;  // said on stderr before anything is sent
};

std::string who(int c, const Responses& r) {
  return "loudspeaker " + std::to_string(c + 1) + " <- " + r.names[static_cast<std::size_t>(c)];
}

std::string signedDb(double db) { return (db >= 0.0 ? "+" : "") + fixed(db, 1) + " dB"; }

// A level said beside a bound it passes: with as many decimals as it takes to read as past it.
std::string past(double db, double bound) {
  if (std::round(db * 10.0) / 10.0 > bound) return fixed(db, 1);
  return fixed(std::max(std::ceil(db * 100.0 - 1e-9) / 100.0, bound + 0.01), 2);
}

// A share of a response's energy (dB against the whole): "nearly all" where the figure would round
// to 0.0 dB.
std::string energyShare(double db, const char* whose) {
  if (db > -0.05) return std::string("nearly all of ") + whose + " energy";
  return fixed(db, 1) + " dB of " + whose + " energy";
}

// Where a correction boosts most: at one frequency, or over a range (a flat gain has no one
// frequency of its own).
std::string boostText(const filterload::PeakGain& boost, int rate) {
  const std::string by = "boosts by " + signedDb(boost.db);
  if (boost.fromHz <= 20.0 && boost.toHz >= std::min(20000.0, 0.45 * rate)) return by + " at every frequency";
  if (boost.toHz >= 2.0 * std::max(boost.fromHz, 1.0))
    return by + " from " + hz(boost.fromHz) + " to " + hz(boost.toHz) + " Hz";
  return by + " at " + hz(boost.hz) + " Hz";
}

// What a loudspeaker's cell leaves out, worth a word only where it is heard.
constexpr double kMattersDb = -40.0;

Plan design(const Options& o, const Device& d, const Responses& r) {
  if (o.slot > d.slots)
    throw Refusal("slot " + std::to_string(o.slot) + " does not exist: the device has slots 1 to " +
                  std::to_string(d.slots));
  const int count = static_cast<int>(r.channels.size());
  if (count > d.loudspeakers)
    throw Refusal(std::to_string(count) + " responses for " + std::to_string(d.loudspeakers) +
                  " loudspeakers: give one per loudspeaker");
  if (count < d.loudspeakers)
    throw Refusal("only " + std::to_string(count) + " response" + (count == 1 ? "" : "s") + " for " +
                  std::to_string(d.loudspeakers) + " loudspeakers: give one per loudspeaker");
  // The device runs its filters at its rate divided by its sub-sampling factor.
  const int factor = r.rate <= 48000 ? 1 : r.rate <= 96000 ? 2 : 4;
  const ep::DRFIRInfo* variant = nullptr;
  if (factor == 1 || std::find(d.subSampling.begin(), d.subSampling.end(), factor) != d.subSampling.end()) {
    for (const auto& v : d.variants) {
      if (r.rate % factor == 0 && std::lround(v.samplerate()) == r.rate / factor) variant = &v;
    }
  }
  if (variant == nullptr)
    throw Refusal("the responses are at " + std::to_string(r.rate) + " Hz; the device takes " + rateList(d));
  // A slot plays only at the rate it was made for: one the device does not run now would be stored
  // and then refused when it is made active.
  if (d.currentRate > 0 && std::lround(d.currentRate) != r.rate)
    throw Refusal("the responses are at " + std::to_string(r.rate) + " Hz, but the device runs at " +
                  hz(d.currentRate) + " Hz: export them at " + hz(d.currentRate) + " Hz");
  Plan plan;
  for (int c = 0; c < count; ++c) {
    const filterload::PeakGain boost = filterload::peakGain(r.channels[static_cast<std::size_t>(c)], r.rate);
    const std::string text = who(c, r) + " " + boostText(boost, r.rate);
    if (boost.db > kHardBoostDb && !o.force)
      throw Refusal(text + ", more than the " + signedDb(kHardBoostDb) +
                    " this loader sends without --force: a loudspeaker driven that hard may clip or be damaged");
    if (boost.db > kWarnBoostDb)
      plan.warnings.push_back("warning: " + text + " (more than " + signedDb(kWarnBoostDb) +
                              "): mind the loudspeakers' headroom");
  }
  const int cellRate = r.rate / factor;
  DualRateLimits limits{variant->num_fir_taps_lo(), variant->num_fir_taps_hi(), variant->delay_hi_min(),
                        variant->delay_hi_max()};
  if (factor > 1) {
    // Above 48 kHz the device designs the full-rate band of its sub-sampling path from the cells.
    // The loader keeps their full-rate taps within the runtime's default full-rate line, shorter
    // than the device's: the band above 24 kHz follows a later peak less well, and the bound of
    // what the device plays off the WAV is kept within it.
    const zhdsp_config* defaults = zhdsp_get_default_config();
    const int line = static_cast<int>(static_cast<double>(defaults->drfir_hi_delay_ms) * cellRate / 1000.0) +
                     filterload::dualRateRoundTrip() + filterload::dualRateDelayOffset();
    if (limits.delayHiMax <= 0 || limits.delayHiMax > line) limits.delayHiMax = line;
  }

  ep::SlotInfo* info = plan.slot.mutable_info();
  info->set_slot_index(o.slot - 1);
  info->set_name(o.name);
  info->set_filter_type_name("WAV impulse responses");
  info->set_creation_time(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  ep::FilterSection& section = (*plan.slot.mutable_sections())[d.section];
  section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  section.set_filter_type(ep::DUAL_RATE_FILTER);
  ep::FilterMatrix& matrix = (*section.mutable_rates())[cellRate];
  // The delay the filter adds, at the responses' rate: the chain's round trip at the cell rate, and
  // above 48 kHz the band limiting before the split. The device's sub-sampling path has a round
  // trip of its own on top, with or without room correction: what the runtime plays is compared
  // at both.
  const int delay = factor * (filterload::dualRateRoundTrip() + filterload::decimationDelay(factor));
  const int alignment = delay + filterload::subSamplingRoundTrip(factor);
  std::vector<DualRateCell> cells;
  auto build = [&](const std::vector<std::vector<float>>& responses) {
    cells.clear();
    matrix.clear_cells();
    for (int c = 0; c < count; ++c) {
      const DualRateCell cell = filterload::splitDualRate(
          filterload::decimateResponse(responses[static_cast<std::size_t>(c)], factor), limits);
      ep::FilterCell* out = matrix.add_cells();
      out->set_input_idx(c);
      out->set_output_idx(c);
      ep::DRFIR* drfir = out->mutable_drfir();
      drfir->mutable_info()->set_variant(variant->variant());
      drfir->mutable_info()->set_samplerate(static_cast<float>(cellRate));
      *drfir->mutable_fir_lo()->mutable_fir_taps() = {cell.lo.begin(), cell.lo.end()};
      *drfir->mutable_fir_hi()->mutable_fir_taps() = {cell.hi.begin(), cell.hi.end()};
      drfir->set_delay_hi(cell.delayHi);
      cells.push_back(cell);
    }
  };
  // Milliseconds of the responses' time for a sample of the cells' time.
  const double cellMs = 1000.0 / cellRate;
  auto responseMs = [&](int cellSample) { return (cellSample - filterload::decimationDelay(factor)) * cellMs; };
  const std::string lowBandEdge = hz(cellRate / (2.0 * filterload::dualRateFactor()));
  // The latest peak a correction may have at this rate, with room after it for what rings on
  // above the low band (a quarter of the full-rate taps): the full-rate taps must reach that, and
  // above 48 kHz the device's own band, which lags a peak by the band limiting before the split,
  // at most kDeviceBandLagMs. Every refusal of a late peak names this one figure.
  double latestPeakMs = -1.0;
  {
    const int ring = limits.hiTaps / 4;
    const int reach = filterload::fullRateReach(limits);
    if (reach >= 0) latestPeakMs = responseMs(reach - ring);
    if (factor > 1) {
      const double band = kDeviceBandLagMs - (filterload::decimationDelay(factor) + ring) * cellMs;
      latestPeakMs = latestPeakMs < 0.0 ? band : std::min(latestPeakMs, band);
    }
  }
  const std::string whatFits = latestPeakMs < 0.0 ? "a shorter or minimum-phase export fits"
                                                  : "a shorter or minimum-phase export, its peak before " +
                                                        fixed(std::floor(std::max(0.0, latestPeakMs)), 0) + " ms, fits";
  // Where the device's runtime refuses the cells, the responses' peaks say why: above 48 kHz the
  // device's own band follows a cell's peak, and refuses to lag it by more than kDeviceBandLagMs.
  auto cannotPlay = [&](const std::string& why) -> Refusal {
    const bool late = why.find("Delay too large") != std::string::npos;
    std::vector<double> peakMs;
    for (int c = 0; c < count; ++c) {
      const std::vector<float>& x = r.channels[static_cast<std::size_t>(c)];
      std::size_t peak = 0;
      for (std::size_t n = 1; n < x.size(); ++n) {
        if (std::fabs(x[n]) > std::fabs(x[peak])) peak = n;
      }
      peakMs.push_back(peak * 1000.0 / r.rate);
    }
    // A late peak is the late loudspeakers' (all of them, should none lie past the latest peak).
    const bool someLate = std::any_of(peakMs.begin(), peakMs.end(), [&](double ms) { return ms >= latestPeakMs; });
    std::string peaks;
    for (int c = 0; c < count; ++c) {
      if (late && someLate && peakMs[static_cast<std::size_t>(c)] < latestPeakMs) continue;
      peaks += (peaks.empty() ? "" : ", ") + who(c, r) + " peaks at " + fixed(peakMs[static_cast<std::size_t>(c)], 1) +
               " ms";
    }
    if (late)
      return Refusal("the device cannot play this filter at " + std::to_string(r.rate) + " Hz: " + peaks +
                     ", later than its own band above " + hz(cellRate / 2.0) + " Hz can follow; " + whatFits);
    return Refusal("the device's runtime refuses this filter (" + why + "): " + peaks);
  };
  auto play = [&](int length) {
    try {
      return filterload::playImpulse(plan.slot, r.rate, count, length);
    } catch (const std::runtime_error& e) {
      throw cannotPlay(e.what());
    }
  };
  std::size_t longest = 0;
  for (const auto& ch : r.channels) longest = std::max(longest, ch.size());
  build(r.channels);
  // What the refusals and the report say of a response is said of the WAV as given: the feedback
  // below changes the cells' target, not the file.
  const std::vector<DualRateCell> given = cells;
  if (factor > 1) {
    // Above 48 kHz the device adds the band above the cells' Nyquist frequency through short
    // full-rate filters of its own, designed from the cells' response, which bend the response a
    // little: what the runtime plays is measured and the difference fed back, a few times as the
    // device's own filters follow the cells.
    const int tail = 4096 * factor;
    const int length = static_cast<int>(longest) + alignment + tail;
    // Only the error below 21.5 kHz is fed back: above it lies the device's own band, which the
    // cells do not reach.
    const int centre = 64 * factor;
    const std::vector<double> band = filterload::lowPass(21500.0 / r.rate, centre);
    std::vector<std::vector<float>> corrected(static_cast<std::size_t>(count));
    for (std::size_t c = 0; c < corrected.size(); ++c) {
      corrected[c] = r.channels[c];
      corrected[c].resize(longest + static_cast<std::size_t>(tail) / 2, 0.0f);
    }
    for (int round = 0; round < 3; ++round) {
      const auto played = play(length);
      for (std::size_t c = 0; c < corrected.size(); ++c) {
        const std::vector<float>& wanted = r.channels[c];
        std::vector<double> error(static_cast<std::size_t>(length));
        for (int n = 0; n < length; ++n) {
          const int k = n - alignment;
          const double w = k >= 0 && k < static_cast<int>(wanted.size()) ? wanted[static_cast<std::size_t>(k)] : 0.0;
          error[static_cast<std::size_t>(n)] = w - played[c][static_cast<std::size_t>(n)];
        }
        for (std::size_t n = 0; n < corrected[c].size(); ++n) {
          double e = 0.0;
          const long at = static_cast<long>(n) + alignment + centre;
          for (std::size_t i = 0; i < band.size(); ++i) {
            const long j = at - static_cast<long>(i);
            if (j >= 0 && j < length) e += band[i] * error[static_cast<std::size_t>(j)];
          }
          corrected[c][n] += static_cast<float>(e);
        }
      }
      build(corrected);
    }
  }
  // What the runtime plays, against the responses delayed by the filter's delay and the
  // sub-sampling path's round trip, as a listener's measurement sees it.
  const int length = static_cast<int>(longest) + alignment + 4096 * factor;
  const auto played = play(length);
  std::vector<std::string> refusals;
  for (int c = 0; c < count; ++c) {
    const DualRateCell& cell = given[static_cast<std::size_t>(c)];
    const std::vector<float>& wanted = r.channels[static_cast<std::size_t>(c)];
    std::vector<double> aligned(static_cast<std::size_t>(length), 0.0);
    for (std::size_t k = 0; k < wanted.size() && k + static_cast<std::size_t>(alignment) < aligned.size(); ++k)
      aligned[k + static_cast<std::size_t>(alignment)] = wanted[k];
    const std::vector<double> heard(played[static_cast<std::size_t>(c)].begin(),
                                    played[static_cast<std::size_t>(c)].end());
    const filterload::BandComparison bands = filterload::compareBands(heard, aligned, r.rate, kToleranceDb);
    const double worst = std::fabs(bands.worstDb);
    const bool floored = worst >= filterload::BandComparison::kFloorDb - 0.05;
    if (worst > kToleranceDb && !o.force) {
      std::string why;
      const double reachMs = responseMs(cell.windowLast);
      if (cell.highPeak < cell.windowFirst || cell.highPeak > cell.windowLast) {
        why = "its part above " + lowBandEdge + " Hz peaks at " + fixed(responseMs(cell.highPeak), 1) +
              " ms, where the device's full-rate taps do not reach (they cover " +
              fixed(std::max(0.0, responseMs(cell.windowFirst)), 1) + " to " + fixed(reachMs, 1) + " ms); " + whatFits;
      } else if (cell.beyondReachDb > kMattersDb && cell.beyondReachDb >= cell.highBandOutsideDb) {
        why = "it is longer than the " + fixed(responseMs(cell.reach), 1) + " ms the low-rate taps reach (" +
              energyShare(cell.beyondReachDb, "its") + " lies beyond); a shorter export fits";
      } else if (cell.highBandOutsideDb > kMattersDb) {
        why = "its part above " + lowBandEdge + " Hz spreads over more than the " + fixed(limits.hiTaps * cellMs, 1) +
              " ms that the " + std::to_string(limits.hiTaps) + " full-rate taps hold, its peak at " +
              fixed(responseMs(cell.highPeak), 1) + " ms (" + energyShare(cell.highBandOutsideDb, "its") +
              " left out); a minimum-phase export fits";
      } else {
        why = factor > 1 ? "the device's own band above " + hz(cellRate / 2.0) + " Hz bends it there"
                         : "the device's cells do not follow it there";
      }
      refusals.push_back(who(c, r) + ": the device would play it more than the " + fixed(kToleranceDb, 1) +
                         " dB this loader allows off the WAV from " + hz(bands.firstOffHz) + " Hz (" +
                         past(worst, kToleranceDb) + " dB" + (floored ? " or more" : "") + " " +
                         (bands.worstDb < 0 ? "below" : "above") + " it at " + hz(bands.worstHz) + " Hz): " + why);
      continue;
    }
    const std::string error = fixed(std::max(bands.errorDb, -300.0), 1) + " dB of error";
    std::string line = "  " + who(c, r) + ": ";
    if (worst <= kToleranceDb)
      line += "plays within " + fixed(worst, 2) + " dB of the WAV in every third octave from 20 Hz up to " +
              fixed(bands.topHz / 1000.0, 1) + " kHz (" + error + ")";
    else
      line += "sent with --force: plays up to " + past(worst, kToleranceDb) + " dB " + (floored ? "or more " : "") +
              (bands.worstDb < 0 ? "below" : "above") + " the WAV (third octave at " + hz(bands.worstHz) + " Hz; " +
              error + ")";
    if (bands.errorDb > kMattersDb) {
      if (cell.beyondReachDb > kMattersDb)
        line += "; cut at " + fixed(responseMs(cell.reach), 1) +
                " ms (the low-rate taps' reach): " + energyShare(cell.beyondReachDb, "the") + " left out";
      if (cell.highBandOutsideDb > kMattersDb)
        line += "; above " + lowBandEdge + " Hz the response spreads over more than " + std::to_string(limits.hiTaps) +
                " full-rate taps (" + fixed(limits.hiTaps * cellMs, 1) +
                " ms): " + energyShare(cell.highBandOutsideDb, "the") + " left out";
    }
    plan.lines.push_back(line);
  }
  if (!refusals.empty()) {
    std::string text = refusals.front();
    for (std::size_t i = 1; i < refusals.size(); ++i) text += "; " + refusals[i];
    throw Refusal(text + " (--force sends the best the cells allow)");
  }
  plan.lines.insert(plan.lines.begin(),
                    std::to_string(count) + " dual-rate cells at " + std::to_string(cellRate) + " Hz (variant " +
                        std::to_string(variant->variant()) + "): " + std::to_string(limits.loTaps) +
                        " low-rate taps at " + std::to_string(cellRate / filterload::dualRateFactor()) + " Hz and " +
                        std::to_string(limits.hiTaps) + " full-rate taps each; the filter's delay is " +
                        std::to_string(delay) + " samples (" + fixed(delay * 1000.0 / r.rate, 3) + " ms) at " +
                        std::to_string(r.rate) + " Hz");
  return plan;
}

void transfer(ep::EndpointDevice::Stub& stub, const Device& d, const Options& o, const Plan& plan) {
  ep::Void none;
  check(stub.BeginFilterTransfer(context().get(), plan.slot.info(), &none), "BeginFilterTransfer");
  const ep::FilterSection& section = plan.slot.sections().at(d.section);
  const ep::FilterMatrix& matrix = section.rates().begin()->second;
  if (!o.key.empty()) {
    const std::string envelope =
        sigwrap::sign_data(plan.slot.SerializeAsString(), sigwrap::content_type_filter_slot, readFile(o.key));
    ep::CellIndex cell;
    cell.set_section_idx(d.section);
    check(stub.SetTransferCell(context().get(), cell, &none), "SetTransferCell");
    auto c = context(60);
    auto writer = stub.SendFilterData(c.get(), &none);
    const std::size_t chunk = 64 * 1024;
    for (std::size_t at = 0; at < envelope.size(); at += chunk) {
      ep::DataChunk data;
      data.set_offset(at);
      data.set_data(envelope.substr(at, chunk));
      if (!writer->Write(data)) break;
    }
    writer->WritesDone();
    check(writer->Finish(), "SendFilterData");
  } else {
    for (const ep::FilterCell& cell : matrix.cells()) {
      ep::CellIndex index;
      index.set_section_idx(d.section);
      index.set_input_idx(cell.input_idx());
      index.set_output_idx(cell.output_idx());
      check(stub.SetTransferCell(context().get(), index, &none), "SetTransferCell");
      check(stub.SetCellDRFIR(context().get(), cell.drfir(), &none), "SetCellDRFIR");
    }
  }
  ep::Index index;
  index.set_i(o.slot - 1);  // the device counts its slots from 0
  auto c = context(120);
  auto reader = stub.EndFilterTransfer(c.get(), index);
  ep::Progress progress;
  float last = 0.0f;
  while (reader->Read(&progress)) last = progress.progress();
  check(reader->Finish(), "EndFilterTransfer");
  if (last < 1.0f) throw std::runtime_error("the device did not finish storing the slot");
}

int run(const Options& o) {
  const Responses responses = readResponses(o.files);
  std::unique_ptr<ep::EndpointDevice::Stub> stub;
  Device device;
  std::string address = o.device;
  if (address.empty() && o.dryRun.empty()) {
    const filterload::Search search = filterload::findDevices(o.searchSeconds);
    const auto& found = search.devices;
    // Answers come from anyone on the network: each list is cut short, so that hundreds of them
    // leave a line a terminal shows whole.
    std::vector<std::string> silence;
    if (!search.unanswered.empty())
      silence.push_back(
          std::to_string(search.unanswered.size()) +
          " answered the search but sent no description within 3 s: " + filterload::summary(search.unanswered));
    if (!search.unfinished.empty())
      silence.push_back(
          std::to_string(search.unfinished.size()) +
          " began a description but did not finish it within 3 s: " + filterload::summary(search.unfinished));
    if (search.notAsked > 0) silence.push_back(std::to_string(search.notAsked) + " further answers were not followed");
    std::string silent;
    for (const auto& part : silence) silent += (silent.empty() ? "" : "; ") + part;
    if (found.empty())
      throw Refusal("no device answered the search" + (silent.empty() ? "" : " (" + silent + ")") +
                    "; give its address with --device HOST:PORT");
    if (!silent.empty()) std::cerr << "zhp-filter-load: " << silent << "\n";
    if (found.size() > 1) {
      std::vector<std::string> list;
      for (const auto& f : found)
        list.push_back(f.host + ":" + std::to_string(f.grpcPort) + " (" +
                       filterload::printable(f.name, filterload::kPrintedNameMost) + ")");
      throw Refusal("several devices answered: " + filterload::summary(list, 8) +
                    "; choose one with --device HOST:PORT");
    }
    address = found.front().host + ":" + std::to_string(found.front().grpcPort);
  }
  if (!address.empty()) {
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)))
      throw Refusal("cannot reach the device at " + address);
    stub = ep::EndpointDevice::NewStub(channel);
    device = describe(*stub, address);
  } else {
    device = offlineDevice(static_cast<int>(responses.channels.size()));
  }
  const Plan plan = design(o, device, responses);
  for (const auto& warning : plan.warnings) std::cerr << "zhp-filter-load: " << warning << "\n";

  if (!o.dryRun.empty()) {
    std::ofstream file(o.dryRun, std::ios::binary | std::ios::trunc);
    if (!file || !plan.slot.SerializeToOstream(&file) || !file.flush())
      throw std::runtime_error("cannot write " + o.dryRun);
    std::cout << "dry run: slot " << o.slot << " \"" << o.name << "\" written to " << o.dryRun << " (for "
              << device.name << ")\n";
    for (const auto& line : plan.lines) std::cout << line << "\n";
    return 0;
  }
  transfer(*stub, device, o, plan);
  std::cout << "sent slot " << o.slot << " \"" << o.name << "\"" << (o.key.empty() ? "" : " (signed)") << " to "
            << device.name << " at " << address << ":\n";
  for (const auto& line : plan.lines) std::cout << line << "\n";
  if (o.activate) {
    ep::Index index;
    index.set_i(o.slot - 1);
    ep::Void none;
    check(stub->SetActiveSlot(context().get(), index, &none), "SetActiveSlot");
    std::cout << "slot " << o.slot << " is the active slot\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  try {
    return run(options);
  } catch (const std::exception& e) {
    // The text may carry what a device said.
    std::cerr << "zhp-filter-load: " << filterload::printable(e.what()) << "\n";
    return 1;
  }
}
