#include "ResponseBands.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <memory>
#include <stdexcept>

namespace filterload {
namespace {

std::size_t powerOfTwo(std::size_t atLeast) {
  std::size_t n = 1;
  while (n < atLeast) n *= 2;
  return n;
}

// The n / 2 + 1 bins of x (zero-padded to n).
template <typename T>
std::vector<std::complex<double>> spectrum(const std::vector<T>& x, std::size_t n) {
  std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, void (*)(void*)> plan(
      kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr), kiss_fftr_free);
  if (!plan) throw std::runtime_error("no memory for the spectrum");
  std::vector<kiss_fft_scalar> in(n, 0.0f);
  for (std::size_t i = 0; i < x.size() && i < n; ++i) in[i] = static_cast<kiss_fft_scalar>(x[i]);
  std::vector<kiss_fft_cpx> out(n / 2 + 1);
  kiss_fftr(plan.get(), in.data(), out.data());
  std::vector<std::complex<double>> bins(out.size());
  for (std::size_t k = 0; k < out.size(); ++k) bins[k] = {out[k].r, out[k].i};
  return bins;
}

}  // namespace

BandComparison compareBands(const std::vector<double>& played, const std::vector<double>& wanted, int rate,
                            double toleranceDb) {
  // At least 1 Hz per bin, so that the 20 Hz band holds several.
  const std::size_t n = powerOfTwo(std::max({played.size(), wanted.size(), static_cast<std::size_t>(rate)}));
  const auto p = spectrum(played, n);
  const auto w = spectrum(wanted, n);
  const double hzPerBin = static_cast<double>(rate) / static_cast<double>(n);
  struct Band {
    double centre, played = 0.0, wanted = 0.0;
  };
  std::vector<Band> bands;
  // Third octaves on the base-two series from 19.7 Hz, each judged in full: every band whose upper
  // edge lies below half the rate, up to the one at 20.2 kHz (17.96 to 22.6 kHz). Above 48 kHz that
  // top band holds the edge of a device's own band above its filters' rate, which a listener's
  // measurement hears.
  for (int k = -17; k <= 13; ++k) {
    const double centre = 1000.0 * std::pow(2.0, k / 3.0);
    if (centre * std::pow(2.0, 1.0 / 6.0) >= rate / 2.0) break;
    bands.push_back({centre});
  }
  if (bands.empty()) throw std::runtime_error("the rate holds no third octave");
  const double lowest = bands.front().centre * std::pow(2.0, -1.0 / 6.0);
  const double highest = bands.back().centre * std::pow(2.0, 1.0 / 6.0);
  double difference = 0.0, total = 0.0;
  for (std::size_t k = 1; k < p.size(); ++k) {
    const double f = static_cast<double>(k) * hzPerBin;
    if (f < lowest || f >= highest) continue;
    difference += std::norm(p[k] - w[k]);
    total += std::norm(w[k]);
  }
  for (Band& b : bands) {
    const double low = b.centre * std::pow(2.0, -1.0 / 6.0), high = b.centre * std::pow(2.0, 1.0 / 6.0);
    for (std::size_t k = static_cast<std::size_t>(std::ceil(low / hzPerBin));
         k < p.size() && static_cast<double>(k) * hzPerBin < high; ++k) {
      b.played += std::norm(p[k]);
      b.wanted += std::norm(w[k]);
    }
  }
  double loudest = 0.0;
  for (const Band& b : bands) loudest = std::max(loudest, b.wanted);
  const double floor = loudest * std::pow(10.0, -BandComparison::kFloorDb / 10.0) + 1e-300;
  BandComparison result;
  result.topHz = highest;
  for (const Band& b : bands) {
    const double db = 10.0 * std::log10((b.played + floor) / (b.wanted + floor));
    result.bands.push_back({b.centre, db});
    if (std::fabs(db) > toleranceDb && result.firstOffHz == 0.0) result.firstOffHz = b.centre;
    if (std::fabs(db) > std::fabs(result.worstDb)) {
      result.worstDb = db;
      result.worstHz = b.centre;
    }
  }
  result.errorDb = difference > 0.0 && total > 0.0 ? std::max(-300.0, 10.0 * std::log10(difference / total)) : -300.0;
  return result;
}

PeakGain peakGain(const std::vector<float>& response, int rate) {
  // Fine enough for the narrowest boost a room correction makes (a mode's, a few hertz wide).
  const std::size_t n = powerOfTwo(std::max<std::size_t>(response.size(), 4 * static_cast<std::size_t>(rate)));
  const auto bins = spectrum(response, n);
  PeakGain peak;
  double best = 0.0;
  std::size_t at = 0;
  for (std::size_t k = 0; k < bins.size(); ++k) {
    if (std::norm(bins[k]) > best) {
      best = std::norm(bins[k]);
      at = k;
    }
  }
  if (best > 0.0) {
    peak.db = 10.0 * std::log10(best);
    const double hzPerBin = static_cast<double>(rate) / static_cast<double>(n);
    peak.hz = static_cast<double>(at) * hzPerBin;
    const double within = best * std::pow(10.0, -PeakGain::kWithinDb / 10.0);
    std::size_t from = at, to = at;
    while (from > 0 && std::norm(bins[from - 1]) >= within) --from;
    while (to + 1 < bins.size() && std::norm(bins[to + 1]) >= within) ++to;
    peak.fromHz = static_cast<double>(from) * hzPerBin;
    peak.toHz = static_cast<double>(to) * hzPerBin;
  }
  return peak;
}

}  // namespace filterload
