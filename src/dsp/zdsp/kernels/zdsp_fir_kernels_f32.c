/* FIR dot-product kernels. Outputs are formed sixteen, eight or four at a time, one per vector
 * lane, each lane accumulating its taps in the same order as the scalar tail, so every path
 * gives the same result. */
#include <string.h>

#include "zdsp/zdsp_fir.h"
#include "zdsp_simd.h"

/* Computes output[i] as the sum of rtaps[k] * window[i + k], which is a convolution when rtaps
   holds the taps in reverse. The window must hold count + num_taps - 1 floats: 20 outputs of 3
   taps read 22. */
void zdsp_fir_dot_f32(const float* rtaps, int num_taps, const float* window, float* output, int count) {
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    zdsp_v4 acc0 = zdsp_v4_set1(0.0f), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    const float* w = window + i;
    for (int k = 0; k < num_taps; ++k) {
      zdsp_v4 c = zdsp_v4_set1(rtaps[k]);
      acc0 += c * zdsp_v4_load(w + k);
      acc1 += c * zdsp_v4_load(w + k + 4);
      acc2 += c * zdsp_v4_load(w + k + 8);
      acc3 += c * zdsp_v4_load(w + k + 12);
    }
    zdsp_v4_store(output + i, acc0);
    zdsp_v4_store(output + i + 4, acc1);
    zdsp_v4_store(output + i + 8, acc2);
    zdsp_v4_store(output + i + 12, acc3);
  }
  /* Fewer than sixteen outputs remain here, so this loop and the next run at most once each: a
     count of 31 is split into 16 + 8 + 4 + 3. */
  for (; i + 8 <= count; i += 8) {
    zdsp_v4 acc0 = zdsp_v4_set1(0.0f), acc1 = zdsp_v4_set1(0.0f);
    const float* w = window + i;
    for (int k = 0; k < num_taps; ++k) {
      zdsp_v4 c = zdsp_v4_set1(rtaps[k]);
      acc0 += c * zdsp_v4_load(w + k);
      acc1 += c * zdsp_v4_load(w + k + 4);
    }
    zdsp_v4_store(output + i, acc0);
    zdsp_v4_store(output + i + 4, acc1);
  }
  for (; i + 4 <= count; i += 4) {
    zdsp_v4 acc = zdsp_v4_set1(0.0f);
    const float* w = window + i;
    for (int k = 0; k < num_taps; ++k) acc += zdsp_v4_set1(rtaps[k]) * zdsp_v4_load(w + k);
    zdsp_v4_store(output + i, acc);
  }
  for (; i < count; ++i) {
    float acc = 0.0f;
    const float* w = window + i;
    for (int k = 0; k < num_taps; ++k) acc += rtaps[k] * w[k];
    output[i] = acc;
  }
}

/* Largest window of one tile of sixteen outputs taken apart by phase on the stack. */
#define DECIMATE_TILE_FLOATS 1024

/* Filters and keeps one output in factor, computing only the outputs that are kept. state needs
   room for num_taps - 1 + frames floats and starts with the samples left by the previous call. The
   history moves on by frames, so frames should be a multiple of factor to keep the sampling grid
   unbroken between calls. */
void zdsp_fir_decimate_f32(const float* rtaps, int num_taps, int factor, float* state, const float* input,
                           float* output, int frames) {
  const int outputs = frames / factor;
  const int d = factor;
  if (num_taps <= 0) {
    if (outputs > 0) memset(output, 0, (size_t)outputs * sizeof(float));
    return;
  }
  /* The new samples go behind the history, giving one contiguous window. The input is not read
     after this, so output may share its memory. */
  memcpy(state + num_taps - 1, input, (size_t)frames * sizeof(float));
  const int window = num_taps - 1 + frames;
  /* Sixteen outputs at a time from their window taken apart by phase: output i of the tile at tap
   * k = q d + r reads phase r at i + q, so neighbouring outputs read neighbouring floats. */
  const int length = 16 + (num_taps - 1) / d;
  int m = 0;
  /* With 32 taps and factor 4, length is 16 + 31 / 4 = 23 and the tile takes 92 floats. A tile too
     large for the stack array leaves all outputs to the loops below, with the same results. */
  if ((size_t)length * (size_t)d <= DECIMATE_TILE_FLOATS) {
    float phases[DECIMATE_TILE_FLOATS];
    for (; m + 16 <= outputs; m += 16) {
      const float* base = state + (size_t)m * d;
      const int available = window - m * d;
      for (int r = 0; r < d; ++r) {
        /* Row r gathers every d-th sample from r on. For d = 4, row 1 is base[1], base[5], base[9]
           and so on: tap 1 reads it from its first float and tap 5, one q later, from its second. */
        float* phase = phases + (size_t)r * length;
        for (int t = 0; t < length; ++t) phase[t] = t * d + r < available ? base[t * d + r] : 0.0f;
      }
      zdsp_v4 acc0 = zdsp_v4_set1(0.0f), acc1 = acc0, acc2 = acc0, acc3 = acc0;
      /* k runs on across the rounds of q, so the taps are added in the order 0 to num_taps - 1 as
         in the scalar loop, which keeps the rounding identical. The last round may be partial: 6
         taps at d = 4 take four phases, then two. */
      for (int k = 0, q = 0; k < num_taps; ++q) {
        for (int r = 0; r < d && k < num_taps; ++r, ++k) {
          const float* x = phases + (size_t)r * length + q;
          const zdsp_v4 c = zdsp_v4_set1(rtaps[k]);
          acc0 += c * zdsp_v4_load(x);
          acc1 += c * zdsp_v4_load(x + 4);
          acc2 += c * zdsp_v4_load(x + 8);
          acc3 += c * zdsp_v4_load(x + 12);
        }
      }
      zdsp_v4_store(output + m, acc0);
      zdsp_v4_store(output + m + 4, acc1);
      zdsp_v4_store(output + m + 8, acc2);
      zdsp_v4_store(output + m + 12, acc3);
    }
  }
  for (; m + 4 <= outputs; m += 4) {
    const float* w = state + (size_t)m * d;
    zdsp_v4 acc = zdsp_v4_set1(0.0f);
    for (int k = 0; k < num_taps; ++k) {
      /* Neighbouring outputs start d samples apart, so the four lanes have to be picked one by
         one. */
      zdsp_v4 x = {w[k], w[d + k], w[2 * d + k], w[3 * d + k]};
      acc += zdsp_v4_set1(rtaps[k]) * x;
    }
    zdsp_v4_store(output + m, acc);
  }
  for (; m < outputs; ++m) {
    const float* w = state + (size_t)m * d;
    float acc = 0.0f;
    for (int k = 0; k < num_taps; ++k) acc += rtaps[k] * w[k];
    output[m] = acc;
  }
  /* Keeps the newest num_taps - 1 samples for the next call. The ranges overlap when frames is
     smaller than that, hence memmove: 32 taps and 8 frames shift 31 floats down by 8. */
  memmove(state, state + frames, (size_t)(num_taps - 1) * sizeof(float));
}

/* Produces factor outputs per input sample without ever storing the zeros between samples: each of
   the factor phases is a short filter of p taps over the same history. The history is p - 1 input
   samples, so 32 taps at factor 4 give p = 8 and keep 7. num_taps should be a multiple of factor,
   as the division drops any remainder. */
void zdsp_fir_interpolate_f32(const float* rtaps, int num_taps, int factor, float* state, const float* input,
                              float* output, int frames) {
  const int l = factor;
  const int p = num_taps / factor;
  if (p <= 0) {
    if (frames > 0) memset(output, 0, (size_t)frames * (size_t)l * sizeof(float));
    return;
  }
  memcpy(state + p - 1, input, (size_t)frames * sizeof(float));
  for (int j = 0; j < l; ++j) {
    /* Phase j uses taps h[q L + j]; reversed, those sit at r L + (L - 1 - j), r = P - 1 - q. */
    const float* c = rtaps + (l - 1 - j);
    /* For L = 4 and P = 8, phase 0 starts at rtaps[3] and steps by 4 up to rtaps[31], the reversed
       place of h[0]. */
    int m = 0;
    for (; m + 16 <= frames; m += 16) {
      zdsp_v4 acc0 = zdsp_v4_set1(0.0f), acc1 = acc0, acc2 = acc0, acc3 = acc0;
      for (int r = 0; r < p; ++r) {
        const zdsp_v4 t = zdsp_v4_set1(c[(size_t)r * l]);
        const float* x = state + m + r;
        acc0 += t * zdsp_v4_load(x);
        acc1 += t * zdsp_v4_load(x + 4);
        acc2 += t * zdsp_v4_load(x + 8);
        acc3 += t * zdsp_v4_load(x + 12);
      }
      /* Results of one phase belong l floats apart in the output, so the lanes are spilled and
         scattered one at a time. */
      float lanes[16];
      zdsp_v4_store(lanes, acc0);
      zdsp_v4_store(lanes + 4, acc1);
      zdsp_v4_store(lanes + 8, acc2);
      zdsp_v4_store(lanes + 12, acc3);
      for (int i = 0; i < 16; ++i) output[(size_t)(m + i) * l + j] = lanes[i];
    }
    for (; m + 4 <= frames; m += 4) {
      zdsp_v4 acc = zdsp_v4_set1(0.0f);
      for (int r = 0; r < p; ++r) acc += zdsp_v4_set1(c[(size_t)r * l]) * zdsp_v4_load(state + m + r);
      float lanes[4];
      zdsp_v4_store(lanes, acc);
      for (int i = 0; i < 4; ++i) output[(size_t)(m + i) * l + j] = lanes[i];
    }
    for (; m < frames; ++m) {
      float acc = 0.0f;
      for (int r = 0; r < p; ++r) acc += c[(size_t)r * l] * state[m + r];
      output[(size_t)m * l + j] = acc;
    }
  }
  memmove(state, state + frames, (size_t)(p - 1) * sizeof(float));
}
