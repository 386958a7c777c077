// The slot player as a user drives it: a slot file, raw float impulses in, and the filtered
// audio out, compared with the slot's filter after the latency the player reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "slotblobs/ZhdspRt.h"
#include "support/TestSupport.h"
#include "zdsp/zdsp_coefficients.h"
#include "zhdsp/zhdsp.h"
#include "zio/endpoint/filter_slot.pb.h"

namespace {

namespace ep = zio::endpoint;
namespace rt = filter::zhdsp_rt;

constexpr int kChannels = 2;
constexpr int kTaps = 300;
// Parallel tail section per channel: a1, a2, b0, b1.
const float kTail[kChannels][4] = {{-0.9f, 0.2f, 0.05f, 0.01f}, {-1.2f, 0.5f, -0.03f, 0.02f}};

float head(int channel, int n) {
  return static_cast<float>(std::exp(-n / 40.0) * std::cos(0.3 * n + channel) * (channel == 0 ? 0.8 : -0.6));
}

// The filter of one channel: its head, then the tail section's response.
std::vector<double> response(int channel, int length) {
  std::vector<double> h(static_cast<std::size_t>(length), 0.0);
  for (int n = 0; n < kTaps && n < length; ++n) h[n] = head(channel, n);
  const float* s = kTail[channel];
  double y1 = 0, y2 = 0;
  for (int n = kTaps; n < length; ++n) {
    double x = n == kTaps ? 1.0 : 0.0, x1 = n == kTaps + 1 ? 1.0 : 0.0;
    double y = s[2] * x + s[3] * x1 - s[0] * y1 - s[1] * y2;
    y2 = y1, y1 = y;
    h[n] = y;
  }
  return h;
}

ep::FilterSlot fiirSlot(int rate) {
  ep::FilterSlot slot;
  ep::FilterSection& section = (*slot.mutable_sections())[0];
  section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  section.set_filter_type(ep::FIIR_FILTER);
  ep::FilterMatrix& m = (*section.mutable_rates())[rate];
  for (int c = 0; c < kChannels; ++c) {
    ep::FilterCell* cell = m.add_cells();
    cell->set_input_idx(c);
    cell->set_output_idx(c);
    for (int n = 0; n < kTaps; ++n) cell->mutable_fiir()->mutable_fir()->add_fir_taps(head(c, n));
    ep::Biquad* b = cell->mutable_fiir()->mutable_iir()->add_biquads();
    b->set_a1(kTail[c][0]);
    b->set_a2(kTail[c][1]);
    b->set_b0(kTail[c][2]);
    b->set_b1(kTail[c][3]);
    b->set_b2(5.0f);  // never used by a parallel section
  }
  return slot;
}

struct Played {
  int status = -1;
  int latency = -1;
  std::string errors;
  std::vector<std::vector<float>> out;
};

Played play(const ep::FilterSlot& slot, int rate, const std::vector<std::vector<float>>& input, int frames,
            std::size_t outputs = 0, const std::string& options = "") {
  if (outputs == 0) outputs = input.size();
  testsupport::TempDir dir("slot-player");
  const std::string slotFile = (dir.path() / "slot.bin").string();
  const std::string inFile = (dir.path() / "in.f32").string();
  const std::string outFile = (dir.path() / "out.f32").string();
  const std::string errFile = (dir.path() / "err.txt").string();
  {
    std::ofstream f(slotFile, std::ios::binary);
    slot.SerializeToOstream(&f);
  }
  const std::size_t length = input[0].size();
  {
    std::vector<float> interleaved(length * input.size());
    for (std::size_t k = 0; k < length; ++k) {
      for (std::size_t c = 0; c < input.size(); ++c) interleaved[k * input.size() + c] = input[c][k];
    }
    std::ofstream f(inFile, std::ios::binary);
    f.write(reinterpret_cast<const char*>(interleaved.data()), static_cast<std::streamsize>(interleaved.size() * 4));
  }
  std::string command = std::string(ZHP_SLOT_PLAYER) + " --slot " + slotFile + " --rate " + std::to_string(rate) +
                        " --frames " + std::to_string(frames) + " " + options + " --out " + outFile + " < " + inFile +
                        " 2> " + errFile;
  Played p;
  p.status = std::system(command.c_str());
  p.errors = testsupport::readText(errFile);
  std::sscanf(p.errors.c_str(), "latency: %d", &p.latency);
  std::ifstream f(outFile, std::ios::binary);
  std::vector<float> interleaved(length * outputs);
  f.read(reinterpret_cast<char*>(interleaved.data()), static_cast<std::streamsize>(interleaved.size() * 4));
  if (static_cast<std::size_t>(f.gcount()) != interleaved.size() * 4) return p;
  p.out.assign(outputs, std::vector<float>(length));
  for (std::size_t k = 0; k < length; ++k) {
    for (std::size_t c = 0; c < outputs; ++c) p.out[c][k] = interleaved[k * outputs + c];
  }
  return p;
}

std::vector<std::vector<float>> impulses(std::size_t length) {
  std::vector<std::vector<float>> in(kChannels, std::vector<float>(length, 0.0f));
  for (auto& c : in) c[0] = 1.0f;
  return in;
}

TEST(SlotPlayer, ImpulseResponseIsTheSlotFilterAfterTheLatency) {
  for (int rate : {44100, 48000}) {
    for (int frames : {64, 441, 1024}) {
      const int length = 4096;
      Played p = play(fiirSlot(rate), rate, impulses(length), frames);
      ASSERT_EQ(p.status, 0) << p.errors;
      ASSERT_GE(p.latency, 0) << p.errors;
      ASSERT_EQ(p.out.size(), static_cast<std::size_t>(kChannels));
      for (int c = 0; c < kChannels; ++c) {
        std::vector<double> h = response(c, length - p.latency);
        double worst = 0.0;
        for (int n = 0; n < p.latency; ++n) worst = std::max(worst, std::fabs(static_cast<double>(p.out[c][n])));
        for (std::size_t n = 0; n < h.size(); ++n) worst = std::max(worst, std::fabs(p.out[c][p.latency + n] - h[n]));
        EXPECT_LT(worst, 1e-4) << rate << " frames " << frames << " channel " << c;
      }
    }
  }
}

// A dual-rate slot converts, loads and plays: finite output that carries the filter's energy.
TEST(SlotPlayer, DualRateSlotPlays) {
  ep::FilterSlot slot;
  ep::FilterSection& section = (*slot.mutable_sections())[0];
  section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  section.set_filter_type(ep::DUAL_RATE_FILTER);
  ep::FilterMatrix& m = (*section.mutable_rates())[48000];
  for (int c = 0; c < kChannels; ++c) {
    ep::FilterCell* cell = m.add_cells();
    cell->set_input_idx(c);
    cell->set_output_idx(c);
    for (int n = 0; n < 256; ++n) cell->mutable_drfir()->mutable_fir_lo()->add_fir_taps(n == 0 ? 0.25f : 0.0f);
    for (int n = 0; n < 64; ++n) cell->mutable_drfir()->mutable_fir_hi()->add_fir_taps(n == 3 ? 0.5f : 0.0f);
  }
  Played p = play(slot, 48000, impulses(8192), 256);
  ASSERT_EQ(p.status, 0) << p.errors;
  ASSERT_GE(p.latency, 0) << p.errors;
  for (int c = 0; c < kChannels; ++c) {
    double energy = 0.0;
    for (float x : p.out[c]) {
      ASSERT_TRUE(std::isfinite(x));
      energy += static_cast<double>(x) * x;
    }
    EXPECT_GT(energy, 0.2) << c;
  }
}

TEST(SlotPlayer, SlotWithoutTheRunningRateFailsWithItsText) {
  Played p = play(fiirSlot(48000), 44100, impulses(256), 64);
  EXPECT_NE(p.status, 0);
  EXPECT_NE(p.errors.find("sample rate not found: 44100"), std::string::npos) << p.errors;
  p = play(fiirSlot(44100), 96000, impulses(256), 64);
  EXPECT_NE(p.status, 0);
  EXPECT_NE(p.errors.find("sample rate not found: 48000"), std::string::npos) << p.errors;
}

// ---- The runtime's structures as the test's own double-precision model ----
//
// Decimators keep every D-th output of their FIR (the first belonging to the first input sample),
// interpolators insert zeros and filter; biquads are (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).

using Signal = std::vector<double>;
using Signals = std::vector<Signal>;

struct Biquad {
  float a1, a2, b0, b1, b2;
};

Signal fir(const std::vector<float>& h, const Signal& x) {
  Signal y(x.size(), 0.0);
  for (std::size_t n = 0; n < x.size(); ++n) {
    if (x[n] == 0.0) continue;
    for (std::size_t k = 0; k < h.size() && n + k < y.size(); ++k) y[n + k] += h[k] * x[n];
  }
  return y;
}

Signal delayed(const Signal& x, int d) {
  Signal y(x.size(), 0.0);
  for (std::size_t n = static_cast<std::size_t>(d); n < x.size(); ++n) y[n] = x[n - d];
  return y;
}

Signal cascade(const std::vector<Biquad>& sections, Signal x) {
  for (const Biquad& b : sections) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : x) {
      double y = b.b0 * v + b.b1 * x1 + b.b2 * x2 - b.a1 * y1 - b.a2 * y2;
      x2 = x1, x1 = v, y2 = y1, y1 = y;
      v = y;
    }
  }
  return x;
}

void add(Signal& to, const Signal& x) {
  for (std::size_t n = 0; n < to.size() && n < x.size(); ++n) to[n] += x[n];
}

Signal downsampled(const Signal& x, int factor) {
  Signal y(x.size() / factor);
  for (std::size_t m = 0; m < y.size(); ++m) y[m] = x[m * factor];
  return y;
}

Signal upsampled(const Signal& x, int factor) {
  Signal y(x.size() * factor, 0.0);
  for (std::size_t m = 0; m < x.size(); ++m) y[m * factor] = x[m];
  return y;
}

std::vector<float> stageTaps(const zdsp_coefficient_stage& stage) {
  return std::vector<float>(stage.taps, stage.taps + stage.num_taps);
}

// Through the decimation stages of a resampling chain, first stage first.
Signal chainDown(int set, Signal x) {
  const zdsp_coefficient_set* chain = zdsp_coefficients_get(set);
  for (int s = 0; s < chain->num_stages; ++s)
    x = downsampled(fir(stageTaps(chain->stages[s]), x), chain->stages[s].factor);
  return x;
}

// Back up through the same stages in reverse order.
Signal chainUp(int set, Signal x) {
  const zdsp_coefficient_set* chain = zdsp_coefficients_get(set);
  for (int s = chain->num_stages - 1; s >= 0; --s)
    x = fir(stageTaps(chain->stages[s]), upsampled(x, chain->stages[s].factor));
  return x;
}

// ---- The filters of the table's slots ----

enum class Kind { Fiir, Drfir, Mrfir };
const char* name(Kind k) { return k == Kind::Fiir ? "FIIR" : k == Kind::Drfir ? "DRFIR" : "MRFIR"; }

// A decaying oscillation, different per seed.
std::vector<float> wave(int seed, int taps, double decay, double amplitude) {
  std::vector<float> h(static_cast<std::size_t>(taps));
  for (int n = 0; n < taps; ++n) {
    h[n] = static_cast<float>(amplitude * std::exp(-n / decay) * std::cos((0.31 + 0.07 * seed) * n + seed));
  }
  return h;
}

// Audio-cookbook biquads at a normalised frequency (cycles per sample).
Biquad cookbook(char kind, double f, double q, double gainDb = 0.0) {
  const double w = 2 * M_PI * f, c = std::cos(w), alpha = std::sin(w) / (2 * q), a = std::pow(10.0, gainDb / 40);
  double b0, b1, b2, a0, a1, a2;
  if (kind == 'l') {
    b0 = b2 = (1 - c) / 2, b1 = 1 - c, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
  } else if (kind == 'h') {
    b0 = b2 = (1 + c) / 2, b1 = -(1 + c), a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
  } else {
    b0 = 1 + alpha * a, b1 = -2 * c, b2 = 1 - alpha * a, a0 = 1 + alpha / a, a1 = -2 * c, a2 = 1 - alpha / a;
  }
  return {static_cast<float>(a1 / a0), static_cast<float>(a2 / a0), static_cast<float>(b0 / a0),
          static_cast<float>(b1 / a0), static_cast<float>(b2 / a0)};
}

void setBiquads(ep::IIR* iir, const std::vector<Biquad>& sections) {
  for (const Biquad& q : sections) {
    ep::Biquad* b = iir->add_biquads();
    b->set_a1(q.a1), b->set_a2(q.a2), b->set_b0(q.b0), b->set_b1(q.b1), b->set_b2(q.b2);
  }
}

// FIIR channel c: a 300-tap head, then one parallel section (first-order numerator).
std::vector<float> fiirHead(int c) { return wave(c, 300, 40.0, 0.8 - 0.25 * c); }
Biquad fiirTail(int c) { return {static_cast<float>(-0.9 + 0.1 * c), 0.2f, 0.05f, 0.01f * (c + 1), 0.0f}; }

// DRFIR channel c: low-rate taps (1/16 of the chain rate), full-rate taps and their delay.
std::vector<float> drfirLow(int c) { return wave(c + 5, 48, 10.0, 0.9); }
std::vector<float> drfirHigh(int c) { return wave(c + 9, 48, 6.0, 0.5); }
int drfirDelay(int c) { return 400 + 10 * c; }

// MRFIR: four layers at 1, 1/4, 1/16 and 1/64 of the chain rate, one resampling filter for all.
constexpr int kLayers = 4;
const int kBulk[kLayers] = {5, 3, 2, 1};
std::vector<Biquad> mrfirResampler() { return {cookbook('l', 0.09, 0.5412), cookbook('l', 0.09, 1.3066)}; }
std::vector<float> mrfirTaps(int in, int out, int layer) {
  return in == out              ? wave(in + 3 * layer, 32, 8.0, 0.3)
         : layer == kLayers - 1 ? wave(11, 16, 4.0, 0.2)
                                : std::vector<float>{};
}

// The bass-management stage for inputs {group 1, group 1, LFE} and outputs {full, full, sub}: five
// sections, 3 -> 4 -> 4 -> 5 -> 5 -> 3 channels.
struct TeltraCell {
  int in, out;
  std::vector<Biquad> biquads;  // IIR sections
  int delay;                    // delay/gain sections
  float gain;
};
std::vector<TeltraCell> teltraSection(int s) {
  const Biquad peq = cookbook('p', 0.02, 1.0, 4.0), low = cookbook('l', 0.01, 0.7071),
               high = cookbook('h', 0.01, 0.7071);
  switch (s) {
    case 0:
      return {{0, 0, {peq}, 0, 0},
              {1, 1, {cookbook('p', 0.05, 2.0, -3.0)}, 0, 0},
              {2, 2, {low}, 0, 0},
              {0, 3, {low}, 0, 0},
              {1, 3, {low, cookbook('p', 0.004, 1.0, 2.0)}, 0, 0}};
    case 1:
      return {{0, 0, {high}, 0, 0},
              {1, 1, {high}, 0, 0},
              {2, 2, {cookbook('p', 0.006, 1.5, 3.0)}, 0, 0},
              {3, 3, {cookbook('l', 0.012, 0.6)}, 0, 0}};
    case 2:
      return {{0, 0, {}, 0, 1.0f}, {1, 1, {}, 0, 1.0f}, {3, 2, {}, 0, 0.7f}, {2, 2, {}, 0, 0.5f},
              {3, 3, {}, 0, 0.4f}, {2, 4, {}, 0, 0.8f}, {3, 4, {}, 0, 0.6f}};
    case 3:
      return {{0, 0, {cookbook('p', 0.1, 1.0, -2.0)}, 0, 0},
              {1, 1, {cookbook('p', 0.15, 3.0, 2.0)}, 0, 0},
              {2, 2, {low}, 0, 0},
              {3, 3, {cookbook('p', 0.03, 0.8, 1.5)}, 0, 0},
              {4, 4, {low}, 0, 0}};
    default:
      return {{0, 0, {}, 3, 1.0f}, {1, 1, {}, 0, 0.9f}, {4, 2, {}, 7, 1.1f}, {2, 0, {}, 0, 0.2f}, {3, 1, {}, 5, 0.25f}};
  }
}
constexpr int kTeltraWidth[6] = {3, 4, 4, 5, 5, 3};
const char* kTeltraChannels = "--input-groups 1,1,lfe --speaker-types 1,1,2";

struct Case {
  Kind kind;
  bool teltra;
  int rate;
  int factor() const { return rate <= 48000 ? 1 : rate <= 96000 ? 2 : 4; }
  int chainRate() const { return rate / factor(); }
  int channels() const { return teltra ? 3 : 2; }  // inputs and outputs of the room correction
};

ep::FilterSlot tableSlot(const Case& t) {
  ep::FilterSlot slot;
  const int r = t.chainRate(), n = t.channels();
  ep::FilterSection& rc = (*slot.mutable_sections())[t.teltra ? 5 : 0];
  rc.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  ep::FilterMatrix& m = (*rc.mutable_rates())[r];
  if (t.kind == Kind::Fiir) {
    rc.set_filter_type(ep::FIIR_FILTER);
    for (int c = 0; c < n; ++c) {
      ep::FilterCell* cell = m.add_cells();
      cell->set_input_idx(c), cell->set_output_idx(c);
      for (float v : fiirHead(c)) cell->mutable_fiir()->mutable_fir()->add_fir_taps(v);
      setBiquads(cell->mutable_fiir()->mutable_iir(), {fiirTail(c)});
    }
  } else if (t.kind == Kind::Drfir) {
    rc.set_filter_type(ep::DUAL_RATE_FILTER);
    for (int c = 0; c < n; ++c) {
      ep::FilterCell* cell = m.add_cells();
      cell->set_input_idx(c), cell->set_output_idx(c);
      for (float v : drfirLow(c)) cell->mutable_drfir()->mutable_fir_lo()->add_fir_taps(v);
      for (float v : drfirHigh(c)) cell->mutable_drfir()->mutable_fir_hi()->add_fir_taps(v);
      cell->mutable_drfir()->set_delay_hi(drfirDelay(c));
    }
  } else {
    rc.set_filter_type(ep::MULTI_RATE_FILTER);
    ep::ResampleCoeffsCommon* resample = slot.add_common()->mutable_resample();
    resample->set_type(ep::RESAMPLE_TYPE_IIR);
    ep::ResampleStage* stage = resample->add_stages();
    stage->set_factor(4);
    setBiquads(stage->mutable_iir(), mrfirResampler());
    std::vector<std::pair<int, int>> cells;
    for (int c = 0; c < n; ++c) cells.emplace_back(c, c);
    cells.emplace_back(0, 1);
    for (auto [in, out] : cells) {
      ep::FilterCell* cell = m.add_cells();
      cell->set_input_idx(in), cell->set_output_idx(out);
      for (int l = 0; l < kLayers; ++l) {
        ep::MRFIRLayer* layer = cell->mutable_mrfir()->add_layers();
        for (float v : mrfirTaps(in, out, l)) layer->mutable_fir()->add_fir_taps(v);
        layer->set_bulk_delay(kBulk[l]);
        cell->mutable_mrfir()->mutable_info()->add_layers()->set_resample_info_variant(l == 0 ? -1 : 0);
      }
    }
  }
  if (t.teltra) {
    for (int s = 0; s < 5; ++s) {
      ep::FilterSection& section = (*slot.mutable_sections())[s];
      section.set_disposition(ep::SECTION_DISPOSITION_BASS_MANAGEMENT);
      const bool iir = s == 0 || s == 1 || s == 3;
      section.set_filter_type(iir ? ep::IIR_FILTER : ep::DELAYGAIN_FILTER);
      ep::FilterMatrix& tm = (*section.mutable_rates())[r];
      for (const TeltraCell& c : teltraSection(s)) {
        ep::FilterCell* cell = tm.add_cells();
        cell->set_input_idx(c.in), cell->set_output_idx(c.out);
        if (iir) {
          setBiquads(cell->mutable_iir(), c.biquads);
        } else {
          cell->mutable_delay_gain()->set_delay(c.delay);
          cell->mutable_delay_gain()->set_gain(c.gain);
        }
      }
    }
  }
  return slot;
}

// The filter chain at the chain rate: the bass-management stage (when present), then the room
// correction.
Signals chainModel(const Case& t, Signals x) {
  if (t.teltra) {
    for (int s = 0; s < 5; ++s) {
      Signals y(kTeltraWidth[s + 1], Signal(x[0].size(), 0.0));
      for (const TeltraCell& c : teltraSection(s)) {
        Signal v = c.biquads.empty() ? delayed(x[c.in], c.delay) : cascade(c.biquads, x[c.in]);
        if (c.biquads.empty()) {
          for (double& e : v) e *= c.gain;
        }
        add(y[c.out], v);
      }
      x = std::move(y);
    }
  }
  const int n = t.channels();
  const std::size_t length = x[0].size();
  Signals y(n, Signal(length, 0.0));
  if (t.kind == Kind::Fiir) {
    for (int c = 0; c < n; ++c) {
      y[c] = fir(fiirHead(c), x[c]);
      const Biquad tail = fiirTail(c);
      add(y[c], cascade({{tail.a1, tail.a2, tail.b0, tail.b1, 0.0f}}, delayed(x[c], 300)));
    }
  } else if (t.kind == Kind::Drfir) {
    // Chain 4: full-rate taps behind each input's delay, low-rate taps at 1/16 of the rate; the
    // loader sets the delay of the full-rate path to the cell's delay + 318 - 370.
    for (int c = 0; c < n; ++c) {
      y[c] = fir(drfirHigh(c), delayed(x[c], std::max(0, drfirDelay(c) + 318 - 370)));
      add(y[c], chainUp(4, fir(drfirLow(c), chainDown(4, x[c]))));
    }
  } else {
    const std::vector<Biquad> resampler = [] {
      std::vector<Biquad> r = mrfirResampler();
      r[0].b0 *= 2.0f, r[0].b1 *= 2.0f, r[0].b2 *= 2.0f;  // the loader's sqrt(factor) on the first section
      return r;
    }();
    std::vector<std::pair<int, int>> cells;
    for (int c = 0; c < n; ++c) cells.emplace_back(c, c);
    cells.emplace_back(0, 1);
    Signals layerIn[kLayers];
    Signals current = x;
    for (int l = 0; l < kLayers; ++l) {
      if (l > 0) {
        for (Signal& v : current) v = downsampled(cascade(resampler, v), 4);
      }
      for (const Signal& v : current) layerIn[l].push_back(delayed(v, kBulk[l]));
    }
    Signals sum;
    for (int l = kLayers - 1; l >= 0; --l) {
      if (l < kLayers - 1) {
        for (Signal& v : sum) v = cascade(resampler, upsampled(v, 4));
      } else {
        sum.assign(n, Signal(layerIn[l][0].size(), 0.0));
      }
      for (auto [in, out] : cells) {
        if (!mrfirTaps(in, out, l).empty()) add(sum[out], fir(mrfirTaps(in, out, l), layerIn[l][in]));
      }
    }
    y = sum;
  }
  return y;
}

// A sub-sampling blob's cells: {input, output, delay, taps}.
struct HighBandCell {
  int in, out, delay;
  std::vector<float> taps;
};
std::vector<HighBandCell> highBandCells(const std::vector<uint8_t>& blob) {
  auto word = [&](std::size_t at) {
    uint32_t w;
    std::memcpy(&w, blob.data() + at, 4);
    return w;
  };
  std::vector<HighBandCell> cells;
  std::size_t at = 8;
  for (uint32_t i = 0; i < word(4); ++i) {
    HighBandCell c{static_cast<int>(word(at)), static_cast<int>(word(at + 4)), static_cast<int>(word(at + 8)), {}};
    c.taps.resize(word(at + 12));
    std::memcpy(c.taps.data(), blob.data() + at + 16, c.taps.size() * 4);
    at += 16 + c.taps.size() * 4;
    cells.push_back(std::move(c));
  }
  return cells;
}

// What the player must produce: at rates above 48 kHz the chain runs on the input brought down
// through the resampling chain (set 0 for 1/2, 1 for 1/4) and is brought back up, and the band
// above comes through the slot's sub-sampling cells, behind the chain's latency.
Signals expected(const Case& t, const Signals& x, int chainLatency) {
  if (t.factor() == 1) return chainModel(t, x);
  const int set = t.factor() == 2 ? 0 : 1;
  Signals low;
  for (const Signal& v : x) low.push_back(chainDown(set, v));
  Signals y = chainModel(t, low);
  for (Signal& v : y) v = chainUp(set, v);
  rt::RoomCorrectionData rc = rt::getRoomCorrectionFilter(tableSlot(t), t.chainRate(), 0);
  for (const HighBandCell& c : highBandCells(rt::getSubSamplingFilter(rc, t.factor()))) {
    add(y[c.out], fir(c.taps, delayed(x[c.in], c.delay + chainLatency * t.factor())));
  }
  return y;
}

TEST(SlotPlayer, ImpulseResponseFollowsTheSlotsStructureAtEveryRate) {
  ASSERT_NE(zhdsp_lib_init(nullptr), 3);
  constexpr int kLength = 16384;
  for (Kind kind : {Kind::Fiir, Kind::Drfir, Kind::Mrfir}) {
    for (bool teltra : {false, true}) {
      for (int rate : {44100, 48000, 96000, 192000}) {
        const Case t{kind, teltra, rate};
        const std::string what =
            std::string(name(kind)) + (teltra ? " with Teltra at " : " at ") + std::to_string(rate);
        // Impulses of different heights at different offsets, so that a swapped route or a
        // decimation phase shows.
        const int inputs = t.channels();
        std::vector<std::vector<float>> in(inputs, std::vector<float>(kLength, 0.0f));
        Signals x(inputs, Signal(kLength, 0.0));
        for (int i = 0; i < inputs; ++i) in[i][3 * i] = static_cast<float>(x[i][3 * i] = 1.0 - 0.25 * i);
        // The structures' own delay at the chain rate: the dual-rate room correction's round trip.
        const int chainLatency = kind == Kind::Drfir ? zdsp_coefficients_delay(4) : 0;
        const int structureLatency =
            chainLatency * t.factor() + (t.factor() == 1 ? 0 : zdsp_coefficients_delay(t.factor() == 2 ? 0 : 1));

        Played p = play(tableSlot(t), rate, in, 256, inputs, teltra ? kTeltraChannels : "");
        ASSERT_EQ(p.status, 0) << what << ": " << p.errors;
        ASSERT_GE(p.latency, structureLatency) << what;
        ASSERT_EQ(p.out.size(), static_cast<std::size_t>(inputs)) << what;
        Signals want = expected(t, x, chainLatency);
        const int shift = p.latency - structureLatency;  // the player's own block delay
        for (int o = 0; o < inputs; ++o) {
          double worst = 0.0, energy = 0.0;
          int at = 0;
          for (int k = 0; k < kLength; ++k) {
            const double w = k >= shift ? want[o][k - shift] : 0.0;
            energy += w * w;
            if (std::fabs(p.out[o][k] - w) > worst) worst = std::fabs(p.out[o][k] - w), at = k;
          }
          EXPECT_GT(energy, 1e-3) << what << " output " << o;
          EXPECT_LT(worst, 1e-4) << what << " output " << o << " at " << at << " (latency " << p.latency << ")";
        }
      }
    }
  }
}

// A bass-management stage is laid out for the device's channels, which the slot does not carry.
TEST(SlotPlayer, TeltraSlotNeedsAFittingChannelDescription) {
  const Case t{Kind::Fiir, true, 48000};
  std::vector<std::vector<float>> in(3, std::vector<float>(256, 0.0f));
  Played p = play(tableSlot(t), 48000, in, 64);
  EXPECT_EQ(WEXITSTATUS(p.status), 1);
  EXPECT_NE(p.errors.find("give --input-groups and --speaker-types"), std::string::npos) << p.errors;
  // A description the stage can be built for, but not the one the slot was made for: the load is
  // refused and nothing is played.
  p = play(tableSlot(t), 48000, in, 64, 3, "--input-groups 1,1 --speaker-types 1,1,2");
  EXPECT_EQ(WEXITSTATUS(p.status), 1);
  EXPECT_NE(p.errors.find("Teltra load failed"), std::string::npos) << p.errors;
  p = play(tableSlot(t), 48000, in, 64, 3, "--input-groups 1,1,lfe --speaker-types 1,1,7");
  EXPECT_EQ(WEXITSTATUS(p.status), 2);
}

// A diagonal filter keeps every channel to itself, in the band above the reduced rate too, whatever
// the order in which the slot lists its cells.
TEST(SlotPlayer, DiagonalSlotListedOutOfOrderKeepsEachChannelToItself) {
  for (Kind kind : {Kind::Fiir, Kind::Drfir}) {
    for (int rate : {48000, 96000, 192000}) {
      const Case t{kind, false, rate};
      ep::FilterSlot slot = tableSlot(t);
      (*slot.mutable_sections())[0].mutable_rates()->at(t.chainRate()).mutable_cells()->SwapElements(0, 1);
      std::vector<std::vector<float>> in(kChannels, std::vector<float>(8192, 0.0f));
      in[0][0] = 1.0f;
      Played p = play(slot, rate, in, 256);
      ASSERT_EQ(p.status, 0) << name(kind) << " " << rate << ": " << p.errors;
      double own = 0.0, other = 0.0;
      for (std::size_t k = 0; k < in[0].size(); ++k) {
        own += static_cast<double>(p.out[0][k]) * p.out[0][k];
        other = std::max(other, std::fabs(static_cast<double>(p.out[1][k])));
      }
      EXPECT_GT(own, 0.1) << name(kind) << " " << rate;
      EXPECT_LT(other, 1e-6) << name(kind) << " " << rate;
    }
  }
}

// A diagonal FIIR slot for 48 kHz whose every cell holds `taps` and no recursive part.
ep::FilterSlot fiirSlot48k(const std::vector<float>& taps) {
  ep::FilterSlot slot;
  ep::FilterSection& section = (*slot.mutable_sections())[0];
  section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  section.set_filter_type(ep::FIIR_FILTER);
  ep::FilterMatrix& m = (*section.mutable_rates())[48000];
  for (int c = 0; c < kChannels; ++c) {
    ep::FilterCell* cell = m.add_cells();
    cell->set_input_idx(c), cell->set_output_idx(c);
    for (float v : taps) cell->mutable_fiir()->mutable_fir()->add_fir_taps(v);
    setBiquads(cell->mutable_fiir()->mutable_iir(), {{0.0f, 0.0f, 0.0f, 0.0f, 0.0f}});
  }
  return slot;
}

// Above 48 kHz the room correction runs at half or a quarter of the rate and the band above comes
// through the high-band cells designed from it: a slot whose filter is a plain delay comes out as
// that delay across the whole band, corrected band and high band joined without a step.
TEST(SlotPlayer, DelaySlotIsADelayAcrossTheWholeBandAtHighRates) {
  constexpr int kDelay = 64;
  std::vector<float> taps(kDelay + 1, 0.0f);
  taps[kDelay] = 1.0f;
  const ep::FilterSlot slot = fiirSlot48k(taps);
  for (int rate : {96000, 192000}) {
    Played p = play(slot, rate, impulses(8192), 256);
    ASSERT_EQ(p.status, 0) << p.errors;
    const int factor = rate / 48000;
    const int delay = p.latency + kDelay * factor;
    for (int c = 0; c < kChannels; ++c) {
      Signal h(p.out[c].begin(), p.out[c].end());
      // The response against a plain delay of the slot's 64 samples after the reported latency.
      double worstDb = 0, worstPhase = 0, at = 0;
      for (double f = 50; f < rate / 2 * 0.9; f *= 1.05) {
        std::complex<double> s;
        for (std::size_t n = 0; n < h.size(); ++n) {
          if (h[n] != 0.0) s += h[n] * std::polar(1.0, -2 * M_PI * f * (static_cast<double>(n) - delay) / rate);
        }
        if (std::fabs(20 * std::log10(std::abs(s))) > worstDb)
          worstDb = std::fabs(20 * std::log10(std::abs(s))), at = f;
        worstPhase = std::max(worstPhase, std::fabs(std::arg(s)));
      }
      EXPECT_LT(worstDb, 0.3) << rate << " channel " << c << " at " << at << " Hz";
      EXPECT_LT(worstPhase, 0.05) << rate << " channel " << c;
    }
  }
}

// The magnitude of a response at f (Hz), all of it: a part that comes before the reported latency
// counts too.
double magnitudeDb(const std::vector<float>& h, double f, int rate) {
  std::complex<double> s;
  for (std::size_t n = 0; n < h.size(); ++n) {
    if (h[n] != 0.0f) s += static_cast<double>(h[n]) * std::polar(1.0, -2 * M_PI * f * static_cast<double>(n) / rate);
  }
  return 20 * std::log10(std::abs(s) + 1e-30);
}

// A slot is stored for 48 kHz and serves the higher rates too: the runtime brings the signal down
// to the slot's rate and designs the band above from the slot. Filters whose energy starts at
// once (an identity, a minimum-phase boost) and dual-rate cells whose full-rate part starts at once
// or late play at 96 and 192 kHz as they do at 48 kHz, up to 20 kHz.
TEST(SlotPlayer, SlotsMadeAt48kHzPlayTheSameBandAtHigherRates) {
  struct SlotCase {
    const char* what;
    ep::FilterSlot slot;
  };
  // A broad +6 dB boost around 200 Hz as a causal, minimum-phase filter: a peaking section's
  // impulse response, energy from the first sample on.
  std::vector<float> shelf(1024, 0.0f);
  {
    Signal x(shelf.size(), 0.0);
    x[0] = 1.0;
    Signal y = cascade({cookbook('p', 200.0 / 48000, 0.5, 6.0)}, x);
    for (std::size_t n = 0; n < shelf.size(); ++n) shelf[n] = static_cast<float>(y[n]);
  }
  auto drfirDelta = [](int delayHi, int hiTaps) {
    ep::FilterSlot slot;
    ep::FilterSection& section = (*slot.mutable_sections())[0];
    section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
    section.set_filter_type(ep::DUAL_RATE_FILTER);
    ep::FilterMatrix& m = (*section.mutable_rates())[48000];
    for (int c = 0; c < kChannels; ++c) {
      ep::FilterCell* cell = m.add_cells();
      cell->set_input_idx(c), cell->set_output_idx(c);
      cell->mutable_drfir()->mutable_fir_lo()->add_fir_taps(0.0f);
      for (int n = 0; n < hiTaps; ++n) cell->mutable_drfir()->mutable_fir_hi()->add_fir_taps(n == 0 ? 1.0f : 0.0f);
      cell->mutable_drfir()->set_delay_hi(delayHi);
    }
    return slot;
  };
  // A dual-rate cell's full-rate part right away (its band comes before the room correction's
  // latency), a little later, and 30 ms late (past a default runtime's full-rate line, within a
  // device's).
  const std::vector<SlotCase> cases = {{"identity", fiirSlot48k({1.0f})},
                                       {"minimum-phase shelf", fiirSlot48k(shelf)},
                                       {"dual-rate, full-rate part at once", drfirDelta(0, 64)},
                                       {"dual-rate, full-rate part at 200", drfirDelta(200, 64)},
                                       {"dual-rate, full-rate part 30 ms late", drfirDelta(1440, 64)}};
  for (const SlotCase& sc : cases) {
    Played base = play(sc.slot, 48000, impulses(16384), 256);
    ASSERT_EQ(base.status, 0) << sc.what << ": " << base.errors;
    for (int rate : {96000, 192000}) {
      const int factor = rate / 48000;
      Played p = play(sc.slot, rate, impulses(16384 * factor), 256);
      ASSERT_EQ(p.status, 0) << sc.what << " at " << rate << ": " << p.errors;
      for (int c = 0; c < kChannels; ++c) {
        EXPECT_GT(magnitudeDb(p.out[c], 1000.0, rate), -3.0) << sc.what << " at " << rate << " channel " << c;
        double worst = 0.0, at = 0.0;
        for (double f = 50; f < 20000; f *= 1.05) {
          const double d = magnitudeDb(p.out[c], f, rate) - magnitudeDb(base.out[c], f, 48000);
          if (std::fabs(d) > worst) worst = std::fabs(d), at = f;
        }
        EXPECT_LT(worst, 0.5) << sc.what << " at " << rate << " channel " << c << ": " << worst << " dB at " << at
                              << " Hz";
      }
    }
  }
}

}  // namespace
