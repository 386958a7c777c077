#pragma once
// How a response compares with the one it should be, the way a listener's measurement sees it:
// per third octave from 20 Hz up to the top one the rate holds in full (the one at 20 kHz, which
// reaches 22.6 kHz, from 48 kHz on), and the energy of the difference over those bands.
#include <vector>

namespace filterload {

struct BandComparison {
  // The third octave whose level differs most from the wanted one (played - wanted, dB), and its
  // centre frequency.
  double worstDb = 0.0;
  double worstHz = 0.0;
  // The lowest third octave that differs by more than the tolerance asked for (0: none).
  double firstOffHz = 0.0;
  // The floor the bands are judged against, below the loudest band (dB): worstDb cannot pass it.
  static constexpr double kFloorDb = 50.0;
  // The difference's energy over the bands against the wanted response's energy there.
  double errorDb = -300.0;
  // The upper edge of the top band judged (Hz).
  double topHz = 0.0;
  // Every band's level difference (played - wanted, dB, against the floor), by centre frequency.
  struct Band {
    double hz, db;
  };
  std::vector<Band> bands;
};

// `played` and `wanted` at `rate`, already aligned; the shorter is taken as zero beyond its end.
// Bands far below the loudest one (50 dB) count against that floor, so that a deep notch is not
// judged by the digits of its bottom.
BandComparison compareBands(const std::vector<double>& played, const std::vector<double>& wanted, int rate,
                            double toleranceDb);

struct PeakGain {
  double db = -300.0;
  double hz = 0.0;
  // The frequencies around the peak over which the gain stays within kWithinDb of it.
  double fromHz = 0.0;
  double toHz = 0.0;
  static constexpr double kWithinDb = 0.5;
};

// The largest gain of a response over its whole band (0 Hz to half the rate).
PeakGain peakGain(const std::vector<float>& response, int rate);

}  // namespace filterload
