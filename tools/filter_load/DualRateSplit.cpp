#include "DualRateSplit.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "zdsp/zdsp_coefficients.h"

namespace filterload {
namespace {

// The chain of the runtime's dual-rate room correction, and the one its cells' delay words are
// counted against.
constexpr int kChain = 4;
constexpr int kDelayWordChain = 3;

double energy(const std::vector<double>& x, long from, long to) {
  double sum = 0.0;
  from = std::max(from, 0L);
  to = std::min(to, static_cast<long>(x.size()));
  for (long n = from; n < to; ++n) sum += x[static_cast<std::size_t>(n)] * x[static_cast<std::size_t>(n)];
  return sum;
}

double ratioDb(double part, double whole) {
  if (part <= 0.0 || whole <= 0.0) return -300.0;
  return std::max(-300.0, 10.0 * std::log10(part / whole));
}

// One stage of the chain, as the runtime's decimators and interpolators run it: output m of a
// decimation is sum_k h[k] x[m F - k]; an interpolation inserts F - 1 zeros after every sample and
// filters with the same taps.
std::vector<double> decimate(const std::vector<double>& x, const zdsp_coefficient_stage& stage) {
  std::vector<double> y(x.size() / static_cast<std::size_t>(stage.factor));
  for (std::size_t m = 0; m < y.size(); ++m) {
    double sum = 0.0;
    for (int k = 0; k < stage.num_taps; ++k) {
      const long at = static_cast<long>(m) * stage.factor - k;
      if (at >= 0) sum += stage.taps[k] * x[static_cast<std::size_t>(at)];
    }
    y[m] = sum;
  }
  return y;
}

std::vector<double> interpolate(const std::vector<double>& x, const zdsp_coefficient_stage& stage) {
  std::vector<double> y(x.size() * static_cast<std::size_t>(stage.factor), 0.0);
  for (std::size_t m = 0; m < x.size(); ++m) {
    if (x[m] == 0.0) continue;
    for (int k = 0; k < stage.num_taps; ++k) {
      const std::size_t at = m * static_cast<std::size_t>(stage.factor) + static_cast<std::size_t>(k);
      if (at < y.size()) y[at] += stage.taps[k] * x[m];
    }
  }
  return y;
}

// Solves A x = b for a symmetric positive definite A (row-major, n x n) in place (Cholesky).
std::vector<double> solveSpd(std::vector<double>& a, std::vector<double> b, int n) {
  for (int j = 0; j < n; ++j) {
    double* rowJ = &a[static_cast<std::size_t>(j) * n];
    double d = rowJ[j];
    for (int k = 0; k < j; ++k) d -= rowJ[k] * rowJ[k];
    if (!(d > 0.0)) throw std::runtime_error("the dual-rate design did not converge");
    d = std::sqrt(d);
    rowJ[j] = d;
    for (int i = j + 1; i < n; ++i) {
      double* rowI = &a[static_cast<std::size_t>(i) * n];
      double s = rowI[j];
      for (int k = 0; k < j; ++k) s -= rowI[k] * rowJ[k];
      rowI[j] = s / d;
    }
  }
  for (int i = 0; i < n; ++i) {
    const double* row = &a[static_cast<std::size_t>(i) * n];
    double s = b[static_cast<std::size_t>(i)];
    for (int k = 0; k < i; ++k) s -= row[k] * b[static_cast<std::size_t>(k)];
    b[static_cast<std::size_t>(i)] = s / row[i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = b[static_cast<std::size_t>(i)];
    for (int k = i + 1; k < n; ++k) s -= a[static_cast<std::size_t>(k) * n + i] * b[static_cast<std::size_t>(k)];
    b[static_cast<std::size_t>(i)] = s / a[static_cast<std::size_t>(i) * n + i];
  }
  return b;
}

double besselI0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 60; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

}  // namespace

int dualRateFactor() { return zdsp_coefficients_factor(kChain); }
int dualRateRoundTrip() { return zdsp_coefficients_delay(kChain); }
int subSamplingRoundTrip(int factor) {
  return factor == 2 ? zdsp_coefficients_delay(0) : factor == 4 ? zdsp_coefficients_delay(1) : 0;
}
int dualRateDelayOffset() { return zdsp_coefficients_delay(kDelayWordChain) - zdsp_coefficients_delay(kChain); }

std::vector<double> dualRateRoundTripKernel() {
  const zdsp_coefficient_set* set = zdsp_coefficients_get(kChain);
  const int factor = dualRateFactor();
  const int length = 2 * dualRateRoundTrip() + 1;  // 4d + 1 samples from the impulse on
  std::size_t span = static_cast<std::size_t>(factor);
  for (int s = 0; s < set->num_stages; ++s) span *= static_cast<std::size_t>(set->stages[s].num_taps);
  span = (static_cast<std::size_t>(length + 2 * factor) / span + 1) * span;
  std::vector<double> kernel(static_cast<std::size_t>(length + factor - 1), 0.0);
  for (int phase = 0; phase < factor; ++phase) {
    std::vector<double> x(span, 0.0);
    x[static_cast<std::size_t>(phase)] = 1.0;
    for (int s = 0; s < set->num_stages; ++s) x = decimate(x, set->stages[s]);
    for (int s = set->num_stages - 1; s >= 0; --s) x = interpolate(x, set->stages[s]);
    // Seen from the impulse: sample n - phase of this run is sample n of the kernel.
    for (std::size_t i = 0; i < kernel.size(); ++i) {
      const long at = static_cast<long>(i) - (factor - 1) + phase;
      if (at >= 0 && at < static_cast<long>(x.size())) kernel[i] += x[static_cast<std::size_t>(at)] / factor;
    }
  }
  return kernel;
}

int fullRateReach(const DualRateLimits& limits) {
  if (limits.delayHiMax <= 0) return -1;
  return limits.delayHiMax - dualRateDelayOffset() + limits.hiTaps - dualRateRoundTrip();
}

DualRateCell splitDualRate(const std::vector<float>& response, const DualRateLimits& limits) {
  if (limits.loTaps < 1 || limits.hiTaps < 1) throw std::runtime_error("the variant has no taps for a dual-rate cell");
  const int factor = dualRateFactor();
  const int trip = dualRateRoundTrip();
  const int offset = dualRateDelayOffset();
  const std::vector<double> kernel = dualRateRoundTripKernel();
  const long lead = factor - 1;  // kernel[i] is the round trip's sample i - lead
  const long klen = static_cast<long>(kernel.size());
  const int nLo = limits.loTaps;
  const int nHi = limits.hiTaps;

  // Target: the response delayed by the round trip, on the index range n = first .. last - 1,
  // stored from index 0 (n = first).
  const long first = -lead;
  const long reach = static_cast<long>(nLo - 1) * factor + (klen - lead);
  // Up to where the low band of the response's last sample ends, or the low-rate taps reach.
  const long last = std::max(static_cast<long>(response.size()) + klen - lead, reach);
  std::vector<double> target(static_cast<std::size_t>(last - first), 0.0);
  for (std::size_t n = 0; n < response.size(); ++n) target[n + static_cast<std::size_t>(trip - first)] = response[n];
  const double total = energy(target, 0, static_cast<long>(target.size()));
  if (total <= 0.0) throw std::runtime_error("the response is silent");

  // The part the low-rate taps cannot carry: the response less its low band through the chain.
  std::vector<double> high(target);
  for (std::size_t j = 0; j < response.size(); ++j) {
    if (response[j] == 0.0f) continue;
    for (long i = 0; i < klen; ++i) {
      // The low band of sample j lands at n = j + i - lead; n - first indexes the arrays.
      high[static_cast<std::size_t>(static_cast<long>(j) + i - lead - first)] -=
          kernel[static_cast<std::size_t>(i)] * response[j];
    }
  }
  // The full-rate window: where the most of that part lies, within the delays the variant allows.
  const long minStart = std::max(0, limits.delayHiMin - offset);
  long maxStart = limits.delayHiMax > 0 ? limits.delayHiMax - offset : last;
  const long latestStart = maxStart;
  maxStart = std::min(maxStart, last - 1);
  if (maxStart < minStart) throw std::runtime_error("the variant's full-rate delays leave no room for a cell");
  long bestStart = minStart;
  {
    double window = energy(high, minStart - first, minStart - first + nHi);
    double best = window;
    for (long s = minStart + 1; s <= maxStart; ++s) {
      const long out = s - 1 - first, in = s - 1 + nHi - first;
      if (out < static_cast<long>(high.size()))
        window -= high[static_cast<std::size_t>(out)] * high[static_cast<std::size_t>(out)];
      if (in < static_cast<long>(high.size()))
        window += high[static_cast<std::size_t>(in)] * high[static_cast<std::size_t>(in)];
      if (window > best * (1.0 + 1e-12)) {
        best = window;
        bestStart = s;
      }
    }
  }
  const long wFrom = bestStart - first, wTo = bestStart + nHi - first;  // array indexes of the window

  // Normal equations of the low-rate taps with the window left out (the full-rate taps take
  // whatever the low-rate ones leave there): G = C'C - Cw'Cw, b = C't - Cw't.
  std::vector<double> autocorr(static_cast<std::size_t>(klen));
  for (long tau = 0; tau < klen; ++tau) {
    double s = 0.0;
    for (long i = 0; i + tau < klen; ++i)
      s += kernel[static_cast<std::size_t>(i)] * kernel[static_cast<std::size_t>(i + tau)];
    autocorr[static_cast<std::size_t>(tau)] = s;
  }
  const std::size_t n = static_cast<std::size_t>(nLo);
  std::vector<double> gram(n * n, 0.0);
  for (int k = 0; k < nLo; ++k) {
    for (int l = k; l < nLo; ++l) {
      const long tau = static_cast<long>(l - k) * factor;
      if (tau >= klen) break;
      gram[static_cast<std::size_t>(k) * n + static_cast<std::size_t>(l)] = autocorr[static_cast<std::size_t>(tau)];
    }
  }
  // Column k covers array indexes k*factor .. k*factor + klen - 1.
  const int kFirst = static_cast<int>(std::max(0L, (wFrom - klen + 1 + factor - 1) / factor));
  const int kLast = static_cast<int>(std::min(static_cast<long>(nLo - 1), (wTo - 1) / factor));
  for (int k = kFirst; k <= kLast; ++k) {
    for (int l = k; l <= kLast; ++l) {
      const long from = std::max({wFrom, static_cast<long>(l) * factor});
      const long to = std::min(wTo, static_cast<long>(k) * factor + klen);
      double s = 0.0;
      for (long a = from; a < to; ++a) {
        s += kernel[static_cast<std::size_t>(a - static_cast<long>(k) * factor)] *
             kernel[static_cast<std::size_t>(a - static_cast<long>(l) * factor)];
      }
      gram[static_cast<std::size_t>(k) * n + static_cast<std::size_t>(l)] -= s;
    }
  }
  std::vector<double> rhs(n, 0.0);
  for (int k = 0; k < nLo; ++k) {
    double s = 0.0;
    for (long i = 0; i < klen; ++i) {
      const long a = static_cast<long>(k) * factor + i;
      if (a >= static_cast<long>(target.size())) break;
      if (a >= wFrom && a < wTo) continue;
      s += kernel[static_cast<std::size_t>(i)] * target[static_cast<std::size_t>(a)];
    }
    rhs[static_cast<std::size_t>(k)] = s;
  }
  // Mirror to the lower triangle; a touch of ridge keeps columns that lie inside the window (and so
  // are free) at zero rather than undetermined.
  double trace = 0.0;
  for (std::size_t k = 0; k < n; ++k) trace += gram[k * n + k];
  const double ridge = 1e-9 * trace / static_cast<double>(n);
  for (std::size_t k = 0; k < n; ++k) {
    gram[k * n + k] += ridge;
    for (std::size_t l = k + 1; l < n; ++l) gram[l * n + k] = gram[k * n + l];
  }
  const std::vector<double> lo = solveSpd(gram, rhs, nLo);

  std::vector<double> residual(target);
  for (int k = 0; k < nLo; ++k) {
    for (long i = 0; i < klen; ++i) {
      const long a = static_cast<long>(k) * factor + i;
      if (a >= static_cast<long>(residual.size())) break;
      residual[static_cast<std::size_t>(a)] -= lo[static_cast<std::size_t>(k)] * kernel[static_cast<std::size_t>(i)];
    }
  }

  DualRateCell cell;
  cell.lo.assign(lo.begin(), lo.end());
  cell.hi.assign(static_cast<std::size_t>(nHi), 0.0f);
  for (long a = wFrom; a < wTo && a < static_cast<long>(residual.size()); ++a) {
    cell.hi[static_cast<std::size_t>(a - wFrom)] = static_cast<float>(residual[static_cast<std::size_t>(a)]);
    residual[static_cast<std::size_t>(a)] = 0.0;
  }
  cell.delayHi = static_cast<int>(bestStart) + offset;
  cell.errorDb = ratioDb(energy(residual, 0, static_cast<long>(residual.size())), total);
  const long reachEnd = std::max(reach, bestStart + nHi);
  cell.reach = static_cast<int>(reachEnd - trip);
  cell.beyondReachDb = ratioDb(energy(residual, reachEnd - first, static_cast<long>(residual.size())), total);
  cell.highBandOutsideDb = ratioDb(energy(residual, 0, reachEnd - first), total);
  std::size_t peak = 0;
  for (std::size_t a = 1; a < high.size(); ++a) {
    if (std::fabs(high[a]) > std::fabs(high[peak])) peak = a;
  }
  cell.highPeak = static_cast<int>(static_cast<long>(peak) + first - trip);
  cell.windowFirst = static_cast<int>(minStart - trip);
  cell.windowLast = limits.delayHiMax > 0 ? fullRateReach(limits) : static_cast<int>(latestStart + nHi - trip);
  return cell;
}

std::vector<double> lowPass(double cutoff, int centre) {
  const double beta = 7.0;
  const int length = 2 * centre + 1;
  std::vector<double> taps(static_cast<std::size_t>(length));
  double sum = 0.0;
  for (int i = 0; i < length; ++i) {
    const double x = i - centre;
    const double sinc = x == 0.0 ? 2.0 * cutoff : std::sin(2.0 * M_PI * cutoff * x) / (M_PI * x);
    const double r = x / centre;
    const double window = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / besselI0(beta);
    taps[static_cast<std::size_t>(i)] = sinc * window;
    sum += taps[static_cast<std::size_t>(i)];
  }
  for (double& t : taps) t /= sum;
  return taps;
}

int decimationDelay(int factor) { return factor > 1 ? 128 : 0; }

std::vector<float> decimateResponse(const std::vector<float>& response, int factor) {
  if (factor <= 1) return response;
  const int centre = decimationDelay(factor) * factor;
  const int length = 2 * centre + 1;
  // The band edge just below the lower Nyquist frequency: the band up to 20 kHz passes untouched.
  std::vector<double> taps = lowPass(0.5 / factor * 0.975, centre);
  // Unit gain in the pass band, times the factor: an impulse response keeps its level when its
  // rate falls.
  for (double& t : taps) t *= factor;
  const std::size_t outLength = (response.size() + static_cast<std::size_t>(length) + factor - 1) / factor;
  std::vector<float> out(outLength, 0.0f);
  for (std::size_t m = 0; m < outLength; ++m) {
    double s = 0.0;
    const long at = static_cast<long>(m) * factor;
    for (int i = 0; i < length; ++i) {
      const long j = at - i;
      if (j < 0) break;
      if (j < static_cast<long>(response.size()))
        s += taps[static_cast<std::size_t>(i)] * response[static_cast<std::size_t>(j)];
    }
    out[m] = static_cast<float>(s);
  }
  return out;
}

}  // namespace filterload
