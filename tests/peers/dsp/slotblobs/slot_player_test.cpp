// The slot player as a user drives it: a FIIR slot file, raw float impulses in, and the filtered
// audio out, compared with the slot's filter after the latency the player reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "zio/endpoint/filter_slot.pb.h"

namespace {

namespace ep = zio::endpoint;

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

Played play(const ep::FilterSlot& slot, int rate, const std::vector<std::vector<float>>& input, int frames) {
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
                        " --frames " + std::to_string(frames) + " --out " + outFile + " < " + inFile + " 2> " + errFile;
  Played p;
  p.status = std::system(command.c_str());
  p.errors = testsupport::readText(errFile);
  std::sscanf(p.errors.c_str(), "latency: %d", &p.latency);
  std::ifstream f(outFile, std::ios::binary);
  std::vector<float> interleaved(length * input.size());
  f.read(reinterpret_cast<char*>(interleaved.data()), static_cast<std::streamsize>(interleaved.size() * 4));
  if (static_cast<std::size_t>(f.gcount()) != interleaved.size() * 4) return p;
  p.out.assign(input.size(), std::vector<float>(length));
  for (std::size_t k = 0; k < length; ++k) {
    for (std::size_t c = 0; c < input.size(); ++c) p.out[c][k] = interleaved[k * input.size() + c];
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

}  // namespace
