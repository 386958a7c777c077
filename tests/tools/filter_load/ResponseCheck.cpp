// zhp-response-check: the transfer function between a recorded input and a recorded output
// (a sweep before and after a filter), compared in third-octave bands with the response of a
// reference impulse response (a unit impulse when none is given), and the delay at which the
// measured impulse response matches the reference best.
//
//   zhp-response-check --in IN.wav[:CH] --out OUT.wav[:CH] [--reference REF.wav[:CH]]
//                      [--from HZ] [--to HZ] [--segment START:END]
//
// --segment takes the part of both recordings between two times (seconds).
//
// Prints "input-onset S" (seconds to the input's first sound, whole recording), "lag N" (samples from the input to the
// output, less the reference's own timing), then one "band FC measured expected difference" line per band (dB) and
// "max-deviation D".
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "WavFile.h"

namespace {

using Spectrum = std::vector<std::complex<double>>;

std::vector<float> channel(const std::string& argument) {
  const std::size_t colon = argument.rfind(':');
  std::string path = argument;
  std::size_t index = 0;
  if (colon != std::string::npos && colon + 1 < argument.size() &&
      std::isdigit(static_cast<unsigned char>(argument[colon + 1]))) {
    path = argument.substr(0, colon);
    index = std::stoul(argument.substr(colon + 1));
  }
  filterload::WavFile wav = filterload::WavFile::read(path);
  if (index >= wav.channels.size()) throw std::runtime_error(argument + ": no such channel");
  return wav.channels[index];
}

int rateOf(const std::string& argument) {
  return filterload::WavFile::read(
             argument.substr(0, argument.rfind(':') == std::string::npos ? argument.size() : argument.rfind(':')))
      .rate;
}

Spectrum fft(const std::vector<float>& x, std::size_t n) {
  kiss_fftr_cfg cfg = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
  std::vector<float> in(n, 0.0f);
  std::copy_n(x.begin(), std::min(n, x.size()), in.begin());
  std::vector<kiss_fft_cpx> out(n / 2 + 1);
  kiss_fftr(cfg, in.data(), out.data());
  kiss_fftr_free(cfg);
  Spectrum s(out.size());
  for (std::size_t k = 0; k < out.size(); ++k) s[k] = {out[k].r, out[k].i};
  return s;
}

std::vector<float> ifft(const Spectrum& s, std::size_t n) {
  kiss_fftr_cfg cfg = kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr);
  std::vector<kiss_fft_cpx> in(s.size());
  for (std::size_t k = 0; k < s.size(); ++k) in[k] = {static_cast<float>(s[k].real()), static_cast<float>(s[k].imag())};
  std::vector<float> out(n);
  kiss_fftri(cfg, in.data(), out.data());
  kiss_fftr_free(cfg);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string in, out, reference;
  double from = 20.0, to = 20000.0, segmentStart = 0.0, segmentEnd = -1.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--in")
      in = v;
    else if (a == "--out")
      out = v;
    else if (a == "--reference")
      reference = v;
    else if (a == "--from")
      from = std::atof(v.c_str());
    else if (a == "--to")
      to = std::atof(v.c_str());
    else if (a == "--segment") {
      segmentStart = std::atof(v.c_str());
      segmentEnd = std::atof(v.substr(v.find(':') + 1).c_str());
    } else {
      std::fprintf(stderr, "zhp-response-check: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (in.empty() || out.empty()) {
    std::fprintf(stderr, "usage: zhp-response-check --in IN.wav[:CH] --out OUT.wav[:CH] [--reference REF.wav[:CH]]\n");
    return 2;
  }
  try {
    const int rate = rateOf(in);
    std::vector<float> x = channel(in), y = channel(out);
    std::size_t onset = 0;
    while (onset < x.size() && std::fabs(x[onset]) < 1e-4f) ++onset;
    std::printf("input-onset %.4f\n", static_cast<double>(onset) / rate);
    if (segmentEnd > segmentStart) {
      auto cut = [&](std::vector<float>& v) {
        const std::size_t b = std::min(v.size(), static_cast<std::size_t>(segmentStart * rate));
        const std::size_t e = std::min(v.size(), static_cast<std::size_t>(segmentEnd * rate));
        v = std::vector<float>(v.begin() + static_cast<long>(b), v.begin() + static_cast<long>(e));
      };
      cut(x);
      cut(y);
    }
    const std::vector<float> w = reference.empty() ? std::vector<float>{1.0f} : channel(reference);
    std::size_t n = 1;
    while (n < std::max(x.size(), y.size()) + w.size()) n *= 2;
    const Spectrum X = fft(x, n), Y = fft(y, n), W = fft(w, n);
    double peak = 0.0;
    for (const auto& v : X) peak = std::max(peak, std::norm(v));
    Spectrum H(X.size());
    for (std::size_t k = 0; k < X.size(); ++k) H[k] = Y[k] * std::conj(X[k]) / (std::norm(X[k]) + 1e-9 * peak);

    // The lag: where the measured response correlates best with the reference.
    Spectrum C(H.size());
    for (std::size_t k = 0; k < H.size(); ++k) {
      const double f = static_cast<double>(k) * rate / n;
      C[k] = f >= from && f <= to ? H[k] * std::conj(W[k]) : 0.0;
    }
    const std::vector<float> c = ifft(C, n);
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (std::fabs(c[i]) > std::fabs(c[best])) best = i;
    }
    const long lag = best < n / 2 ? static_cast<long>(best) : static_cast<long>(best) - static_cast<long>(n);
    std::printf("lag %ld\n", lag);

    double worst = 0.0;
    for (int b = -17; b <= 13; ++b) {
      const double centre = 1000.0 * std::pow(2.0, b / 3.0);
      const double lo = centre * std::pow(2.0, -1.0 / 6.0), hi = centre * std::pow(2.0, 1.0 / 6.0);
      if (centre < from * 0.99 || centre > to * 1.01) continue;
      double measured = 0.0, expected = 0.0;
      int bins = 0;
      for (std::size_t k = 0; k < H.size(); ++k) {
        const double f = static_cast<double>(k) * rate / n;
        if (f < lo || f >= hi) continue;
        measured += std::norm(H[k]);
        expected += std::norm(W[k]);
        ++bins;
      }
      if (bins == 0) continue;
      const double m = 10.0 * std::log10(measured / bins + 1e-30), e = 10.0 * std::log10(expected / bins + 1e-30);
      std::printf("band %.0f %.3f %.3f %.3f\n", centre, m, e, m - e);
      worst = std::max(worst, std::fabs(m - e));
    }
    std::printf("max-deviation %.3f\n", worst);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zhp-response-check: %s\n", e.what());
    return 1;
  }
}
