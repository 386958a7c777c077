/*
 * Checks the float FFT, real and complex, against a DFT summed directly in double precision. A
 * Transform allocates and initialises one record for a size, direction and type. The main tests
 * run a forward record on random input, compare its bins with dftBin, then pass the spectrum to an
 * inverse record and expect the input back. The others cover impulse scaling, calls that do not
 * match the record, refused sizes and types, and where the plan lies in memory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "support/AllocationCounter.h"
#include "zdsp/zdsp.h"
#include "zdsp/zdsp_fft.h"
#include "zdsp_test_util.h"

namespace {

using cd = std::complex<double>;
using zdsp_test::takeLastError;
using zdsp_test::randomSignal;
using zdsp_test::TwoPass;

const int kSizes[] = {16, 32, 64, 128, 256, 32768};

// One bin of the unscaled transform, computed directly (sign -1 forward, +1 inverse).
cd dftBin(const std::vector<cd>& x, int k, int sign) {
  const size_t n = x.size();
  cd sum = 0;
  for (size_t j = 0; j < n; ++j) {
    // Reducing j * k modulo n only removes whole turns, so the sum is unchanged, but the angle
    // stays below 2 pi where cos and sin lose no accuracy. For n = 16, j = 5 and k = 7, the
    // product 35 becomes 3.
    double angle = sign * 2.0 * M_PI * (double)((j * (size_t)k) % n) / (double)n;
    sum += x[j] * cd(std::cos(angle), std::sin(angle));
  }
  return sum;
}

// Bins to check: all of them for the small sizes, a spread for the long transform.
std::vector<int> binsToCheck(int n, int count) {
  std::vector<int> bins;
  if (n <= 256) {
    for (int k = 0; k < count; ++k) bins.push_back(k);
  } else {
    // A direct sum takes n steps per bin, so the 16385 real bins of the 32768-point transform
    // would need over 500 million steps. The k < count test drops bins past the caller's range.
    for (int k : {0, 1, 2, 3, 100, 4096, 12345, n / 2 - 1, n / 2})
      if (k < count) bins.push_back(k);
  }
  return bins;
}

// Keeps a record together with the pass that built it. The plan lies in the pass's memory, so fft
// is usable only while this object lives.
struct Transform {
  TwoPass pass;
  zdsp_fft* fft = nullptr;
  Transform(int n, int inverse, int type) {
    EXPECT_TRUE(pass.build([&](zdsp_allocator* a) { zdsp_fft_alloc(a, &fft, n, inverse, type); })) << pass.error();
    EXPECT_EQ(zdsp_fft_init(fft, n, inverse, type), 0);
  }
};

// The bound grows with sqrt(n), as the bins of a random signal do, and with the log2(n) stages
// over which rounding builds up: 3.3e-5 for n = 16, about 5.4e-3 for n = 32768.
double tolerance(int n) { return 2e-6 * std::sqrt((double)n) * std::log2((double)n) + 1e-6; }

TEST(ZdspFft, RealTransformsMatchTheDftAndRoundTripInBothScalings) {
  for (int type : {ZDSP_FFT_REAL, ZDSP_FFT_REAL_SCALE_FWD}) {
    for (int n : kSizes) {
      Transform forward(n, 0, type), inverse(n, 1, type);
      // The scaled type divides by n on the way forward. The round trip is compared with x without
      // a factor for both types, so the plain type has to divide on the way back.
      const double scale_fwd = type == ZDSP_FFT_REAL_SCALE_FWD ? 1.0 / n : 1.0;
      auto x = randomSignal((size_t)n, (unsigned)n);
      // A real transform gives n / 2 + 1 complex bins stored as re, im pairs, hence n + 2 floats:
      // 9 bins in 18 floats for n = 16.
      std::vector<float> bins((size_t)n + 2, 0.0f), back((size_t)n, 0.0f);
      std::size_t allocations = testsupport::countAllocations([&] {
        EXPECT_EQ(zdsp_fft_rforward(forward.fft, x.data(), bins.data()), 0);
        EXPECT_EQ(zdsp_fft_rbackward(inverse.fft, bins.data(), back.data()), 0);
      });
      EXPECT_EQ(allocations, 0u);

      std::vector<cd> xc(x.begin(), x.end());
      const double tol = tolerance(n) * scale_fwd;
      for (int k : binsToCheck(n, n / 2 + 1)) {
        cd expected = dftBin(xc, k, -1) * scale_fwd;
        EXPECT_NEAR(bins[2 * k], expected.real(), tol) << "type " << type << " n " << n << " bin " << k;
        EXPECT_NEAR(bins[2 * k + 1], expected.imag(), tol) << "type " << type << " n " << n << " bin " << k;
      }
      double worst = 0;
      for (int i = 0; i < n; ++i) worst = std::max(worst, (double)std::fabs(back[i] - x[i]));
      EXPECT_LT(worst, tolerance(n)) << "type " << type << " n " << n;
    }
  }
}

TEST(ZdspFft, ComplexTransformsMatchTheDftAndRoundTripInBothScalings) {
  for (int type : {ZDSP_FFT_COMPLEX, ZDSP_FFT_COMPLEX_SCALE_FWD}) {
    for (int n : kSizes) {
      Transform forward(n, 0, type), inverse(n, 1, type);
      const double scale_fwd = type == ZDSP_FFT_COMPLEX_SCALE_FWD ? 1.0 / n : 1.0;
      auto x = randomSignal(2 * (size_t)n, 7u + (unsigned)n);
      std::vector<float> spectrum(2 * (size_t)n), back(2 * (size_t)n);
      std::size_t allocations = testsupport::countAllocations([&] {
        EXPECT_EQ(zdsp_fft_complex(forward.fft, x.data(), spectrum.data()), 0);
        EXPECT_EQ(zdsp_fft_complex(inverse.fft, spectrum.data(), back.data()), 0);
      });
      EXPECT_EQ(allocations, 0u);

      std::vector<cd> xc((size_t)n);
      for (int i = 0; i < n; ++i) xc[i] = cd(x[2 * i], x[2 * i + 1]);
      const double tol = tolerance(n) * scale_fwd;
      // Complex input has no conjugate symmetry, so the small sizes are checked over all n bins,
      // not just the lower half.
      for (int k : binsToCheck(n, n)) {
        cd expected = dftBin(xc, k, -1) * scale_fwd;
        EXPECT_NEAR(spectrum[2 * k], expected.real(), tol) << "type " << type << " n " << n << " bin " << k;
        EXPECT_NEAR(spectrum[2 * k + 1], expected.imag(), tol) << "type " << type << " n " << n << " bin " << k;
      }
      double worst = 0;
      for (int i = 0; i < 2 * n; ++i) worst = std::max(worst, (double)std::fabs(back[i] - x[i]));
      EXPECT_LT(worst, tolerance(n)) << "type " << type << " n " << n;
    }
  }
}

TEST(ZdspFft, ForwardScaledImpulseGivesBinsOfOneOverN) {
  const int n = 64;
  Transform forward(n, 0, ZDSP_FFT_REAL_SCALE_FWD);
  // The 9.0 fill makes a bin that was not written fail below. Each bin of the impulse should be 1
  // / 64 = 0.015625 with a zero imaginary part.
  std::vector<float> impulse(n, 0.0f), bins(n + 2, 9.0f);
  impulse[0] = 1.0f;
  ASSERT_EQ(zdsp_fft_rforward(forward.fft, impulse.data(), bins.data()), 0);
  for (int k = 0; k <= n / 2; ++k) {
    EXPECT_FLOAT_EQ(bins[2 * k], 1.0f / n);
    EXPECT_FLOAT_EQ(bins[2 * k + 1], 0.0f);
  }
}

TEST(ZdspFft, CallsThatDoNotFitTheRecordAreRefusedAndLeaveTheOutput) {
  const int n = 16;
  Transform real_inverse(n, 1, ZDSP_FFT_REAL), real_forward(n, 0, ZDSP_FFT_REAL),
      complex_forward(n, 0, ZDSP_FFT_COMPLEX);
  std::vector<float> in(2 * n, 1.0f), out(2 * n + 2, 7.0f);
  const std::vector<float> untouched = out;
  EXPECT_EQ(zdsp_fft_rforward(real_inverse.fft, in.data(), out.data()), ZDSP_ERR_FFT_CALL);
  EXPECT_EQ(zdsp_fft_rforward(complex_forward.fft, in.data(), out.data()), ZDSP_ERR_FFT_CALL);
  EXPECT_EQ(zdsp_fft_rbackward(real_forward.fft, in.data(), out.data()), ZDSP_ERR_FFT_CALL);
  EXPECT_EQ(zdsp_fft_complex(real_forward.fft, in.data(), out.data()), ZDSP_ERR_FFT_CALL);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(zdsp_fft_rforward(nullptr, in.data(), out.data()), ZDSP_ERR_ARG);
}

TEST(ZdspFft, BadSizesAndTypesFailAllocationAndInit) {
  // The last case is a power of two, so it gets past the size check and is refused only because a
  // real transform needs two points.
  const struct {
    int n;
    int type;
    const char* error;
  } cases[] = {{1000, 0, "FFT: N not a power of 2"},
               {0, 1, "FFT: N not a power of 2"},
               {-8, 1, "FFT: N not a power of 2"},
               {64, 4, "FFT: type not recognized"},
               {1, 0, "FFT: real transform needs N >= 2"}};
  for (const auto& c : cases) {
    TwoPass pass;
    zdsp_fft* fft = nullptr;
    EXPECT_FALSE(pass.build([&](zdsp_allocator* a) { zdsp_fft_alloc(a, &fft, c.n, 0, c.type); }));
    EXPECT_EQ(pass.error(), c.error) << c.n << " " << c.type;
    EXPECT_EQ(fft, nullptr);
  }

  Transform t(64, 0, ZDSP_FFT_REAL);
  EXPECT_EQ(zdsp_fft_init(t.fft, 64, 0, 4), ZDSP_ERR_FFT_TYPE);
  EXPECT_EQ(zdsp_fft_init(t.fft, 1000, 0, 0), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_fft_init(t.fft, 128, 0, 0), ZDSP_ERR_ARG);  // a plan larger than the memory it was given
  // A 32-point plan fits the memory reserved for 64 points, so the same record can be initialised
  // again; 32 = 2^5 gives the log2n below.
  EXPECT_EQ(zdsp_fft_init(t.fft, 32, 0, 0), 0);
  EXPECT_EQ(t.fft->log2n, 5);
  takeLastError();
}

TEST(ZdspFft, PlanLivesInTheAllocatorsPersistentBank) {
  Transform t(256, 1, ZDSP_FFT_COMPLEX);
  auto* base = static_cast<uint8_t*>(zdsp_auto_allocator_data(&t.pass.automatic(), 0, 2));
  uint64_t size = zdsp_mem_measurer_size(&t.pass.measurer(), 0, 2);
  auto* plan = static_cast<uint8_t*>(t.fft->config);
  EXPECT_GE(plan, base);
  EXPECT_LE(plan + t.fft->config_capacity, base + size);
  EXPECT_EQ(t.fft->n, 256);
  EXPECT_EQ(t.fft->log2n, 8);
  EXPECT_EQ(t.fft->inverse, 1);
}

}  // namespace
