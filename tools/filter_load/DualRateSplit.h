#pragma once
// Splits a full-rate impulse response into the two FIRs of a dual-rate cell: long low-rate taps
// that run behind the runtime's decimation chain (factor 16) and short full-rate taps behind a
// delay. Both are found together by least squares against the response delayed by the chain's
// round trip, modelled with the chain's own stage filters, so what the device plays is as close to
// the response as the two tap counts allow.
#include <string>
#include <vector>

namespace filterload {

// What a device's dual-rate variant allows.
struct DualRateLimits {
  int loTaps = 0;
  int hiTaps = 0;
  int delayHiMin = 0;
  int delayHiMax = 0;
};

struct DualRateCell {
  std::vector<float> lo;
  std::vector<float> hi;
  int delayHi = 0;  // the cell's delay word
  // How well the two FIRs reproduce the response (energies relative to the response's own):
  double errorDb = -300.0;  // everything the cell does not reproduce
  // What the cell leaves out, split by where it lies: beyond the low-rate taps' reach, and the
  // rest (the part above the low band outside the full-rate taps' window). Together they are the
  // error.
  double beyondReachDb = -300.0;
  int reach = 0;  // full-rate samples of the response that the low-rate taps can reach
  double highBandOutsideDb = -300.0;
  // Where the part above the low band peaks (a sample of the response), and the first and the
  // last sample of the response that the full-rate taps can cover within the variant's delays.
  int highPeak = 0;
  int windowFirst = 0;
  int windowLast = 0;
};

// The decimation chain of the dual-rate cells: its factor and its round-trip delay (full-rate
// samples), read from the runtime's own tables.
int dualRateFactor();
int dualRateRoundTrip();
// The runtime's offset between a cell's delay word and the full-rate path's delay.
int dualRateDelayOffset();
// The round trip of the sub-sampling path that runs the filters at 1/factor of the device rate
// (device-rate samples; 0 for factor 1).
int subSamplingRoundTrip(int factor);

// The time-averaged round trip through the chain (decimate, then interpolate): what an
// impulse at any phase sees on average. Index i is sample i - (factor - 1).
std::vector<double> dualRateRoundTripKernel();

// The last sample of a response (at the cell rate, counted as DualRateCell::windowLast is) that
// the full-rate taps can cover within the variant's delays; -1 when the variant sets no latest
// delay (the taps then follow the response wherever it lies).
int fullRateReach(const DualRateLimits& limits);

// The split of `response` (at the cell's rate). Throws std::runtime_error for limits that
// cannot hold a cell.
DualRateCell splitDualRate(const std::vector<float>& response, const DualRateLimits& limits);

// A response at `factor` times the cell rate brought down to the cell rate: a linear-phase
// low-pass below the lower Nyquist frequency and every factor-th sample. The result is the
// response delayed by decimationDelay(factor) samples of the lower rate.
std::vector<float> decimateResponse(const std::vector<float>& response, int factor);
int decimationDelay(int factor);

// A linear-phase low-pass (Kaiser-windowed sinc, about 70 dB) of 2 centre + 1 taps with unit gain
// at 0 Hz; cutoff in cycles per sample.
std::vector<double> lowPass(double cutoff, int centre);

}  // namespace filterload
