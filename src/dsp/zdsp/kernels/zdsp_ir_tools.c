/*
 * Measures and reshapes impulse responses: it finds a delay from a processor's response, changes
 * the rate by whole factors and cuts out the strongest stretch under a fading window. Working
 * arrays and results come from the caller's allocator, are checked before use and are not released
 * here. The heavy work is left to the FFT, FIR and vector kernels, and the block-wise filter run
 * also supplies the cut's running sum. Functions that can fail return a status and write their
 * results only on success.
 */
#include "zdsp/zdsp_ir_tools.h"

#include <math.h>
#include <string.h>

#include "zdsp/zdsp_fft.h"
#include "zdsp/zdsp_fir.h"
#include "zdsp/zdsp_status.h"
#include "zdsp/zdsp_vector.h"
#include "zdsp_setup_memory.h"
#include "zdsp_internal.h"

/* Feeds a long signal through a filter in chunks of at most block samples. The filter is not
   flushed here, so its history carries over from earlier use unless the caller clears it. A count
   of zero or less succeeds before the pointers are looked at. */
int zdsp_run_filter(zdsp_filter* filter, const float* input, float* output, int count, int block) {
  if (count <= 0) return ZDSP_OK;
  if (filter == NULL || input == NULL || output == NULL || block < 1) return ZDSP_ERR_ARG;
  /* No escape target: an escape returns at once and the filter's status is passed on. */
  zdsp_context context;
  zdsp_context_init(&context);
  /* A decimator writes chunk / factor samples per call and an interpolator chunk x factor: the
   * output moves on by what was written, so the result is one contiguous response. */
  int multiply = 1, divide = 1;
  const int id = zdsp_filter_get_id(filter);
  if (id == ZDSP_ID_FIR_DECIMATOR) divide = ((zdsp_fir_decimator*)filter)->factor;
  if (id == ZDSP_ID_FIR_INTERPOLATOR) multiply = ((zdsp_fir_interpolator*)filter)->factor;
  if (divide < 1) divide = 1;
  while (count > 0) {
    int chunk = zdsp_min_int(count, block);
    int status = zdsp_filter_process(filter, &context, input, output, chunk, ZDSP_MODE_WRITE);
    if (status != ZDSP_OK) return status;
    input += chunk;
    /* Multiplying before dividing keeps the count exact: at factor 4, a chunk of 512 moves the
       output on by 128. For a decimator, block should be a multiple of factor, or the fraction is
       dropped in each chunk. */
    output += (long)chunk * multiply / divide;
    count -= chunk;
  }
  return ZDSP_OK;
}

/* Kept out of the function that sets the escape target, so that no local it changes is read
 * after an escape. */
static void feed_impulse(zdsp_processor* processor, zdsp_context* context, float* input, float* output, int count,
                         int block) {
  for (int done = 0; done < count;) {
    int chunk = count - done < block ? count - done : block;
    float* in = input + done;
    float* out = output + done;
    /* The processor takes arrays of channel pointers, so the single channel is passed as the
       address of a local pointer that is set anew for each chunk. */
    zdsp_processor_process(processor, context, &in, 1, &out, 1, chunk, ZDSP_MODE_WRITE);
    done += chunk;
  }
}

/* Sends a unit impulse through the processor and reports the index of the largest magnitude in the
   first 100 ms of output. At 48000 Hz that is 4800 samples; a later peak is not seen, and a silent
   output reports 0. */
int zdsp_filter_estimate_latency(zdsp_allocator* allocator, int* latency, zdsp_processor* processor, int sample_rate,
                                 int block) {
  if (latency == NULL || processor == NULL || allocator == NULL || sample_rate <= 0 || block < 1) {
    return ZDSP_ERR_ARG;
  }
  const uint32_t n = (uint32_t)sample_rate * 100u / 1000u;
  /* Rates below 10 Hz round down to no samples at all. */
  if (n == 0) return ZDSP_ERR_ARG;
  float* input = (float*)zdsp_alloc_persistent(allocator, n, sizeof(float), 1);
  float* output = (float*)zdsp_alloc_persistent(allocator, n, sizeof(float), 1);
  if (!zdsp_setup_block_usable(allocator, input) || !zdsp_setup_block_usable(allocator, output)) {
    return ZDSP_ERR_MEMORY;
  }
  input[0] = 1.0f;
  /* Only whole blocks are processed: 4800 samples in blocks of 256 make 18 blocks, or 4608
     samples. */
  const int processed = (int)(n - n % (uint32_t)block);
  zdsp_context context;
  /* An escape during processing comes back to this point with a nonzero status, which is returned
     without touching *latency. The target must therefore be set before the impulse is fed. */
  int status = ZDSP_CONTEXT_SETJMP(&context);
  if (status != 0) return status;
  feed_impulse(processor, &context, input, output, processed, block);
  uint32_t index = 0;
  zdsp_vector_abs_max_index(output, n, &index);
  *latency = (int)index;
  return ZDSP_OK;
}

/* Keeps each factor-th sample with no filtering beforehand, so the caller must band-limit the
   signal. The output gets count / factor samples rounded up: 10 samples at factor 4 keep indices
   0, 4 and 8. */
void zdsp_down_sample(const float* input, float* output, int count, int factor) {
  if (input == NULL || output == NULL || count <= 0 || factor < 1) return;
  for (int j = 0; (long)j * factor < count; ++j) output[j] = input[(long)j * factor];
}

void zdsp_up_sample(const float* input, float* output, int count, int factor) {
  if (input == NULL || output == NULL || count <= 0 || factor < 1) return;
  /* From the end, so that the output may be the input array. */
  for (int k = count - 1; k >= 0; --k) {
    /* Read before any slot is written, because for k = 0 the slot is the input sample itself when
       the arrays are shared. The output needs count x factor floats: 1, 2 at factor 3 becomes 1,
       0, 0, 2, 0, 0. */
    float value = input[k];
    float* slot = output + (long)k * factor;
    slot[0] = value;
    for (int j = 1; j < factor; ++j) slot[j] = 0.0f;
  }
}

/* Low-rate transform length; input beyond it is ignored. The backward transform has factor times
   as many points and must also be a power of two, so other factors are refused at its allocation. */
#define UP_SAMPLE_N 32768
#define UP_SAMPLE_HALF (UP_SAMPLE_N / 2)
/* 2 pi as the single-precision constant. */
#define TWO_PI_F 6.2831854820251465

/* Raises the rate through the spectrum: the low-rate bins are kept, the empty band above them is
   filled at magnitude 1 with a straight phase line, and a longer inverse transform returns to
   time. A unit impulse at sample 10 thus comes out as a unit impulse at 10 x factor. The reported
   length is factor x m, although the array holds the full transform. */
int zdsp_filter_up_sample(zdsp_allocator* allocator, float** response, int* length, const float* input, int count,
                          int factor) {
  if (response == NULL || length == NULL || input == NULL || allocator == NULL) return ZDSP_ERR_ARG;
  if (factor < 1 || count < 1) return ZDSP_ERR_ARG;
  const int size = factor * UP_SAMPLE_N;
  float* x = (float*)zdsp_alloc_persistent(allocator, (size_t)size, sizeof(float), 1);
  if (!zdsp_setup_block_usable(allocator, x)) return ZDSP_ERR_MEMORY;

  const int m = zdsp_min_int(count, UP_SAMPLE_N);
  uint32_t peak = 0;
  zdsp_vector_abs_max_index(input, (uint32_t)m, &peak);
  /* An odd peak is moved one sample earlier to make it even. The high band then turns by peak x
     (factor - 1) / 2, a whole number: peak 301 becomes 300, which at factor 2 gives 150 turns, so
     the rounding below leaves the slope unchanged. */
  const int shift = (int)(peak & 1u);
  memcpy(x, input + shift, (size_t)(m - shift) * sizeof(float));

  /* Room for the high-rate half spectrum, 65537 bins at factor 4. The forward transform fills only
     the first 16385. */
  const int bins = factor * UP_SAMPLE_HALF + 1;
  float* spectrum = (float*)zdsp_alloc_persistent(allocator, (size_t)bins, 2 * sizeof(float), 1);
  if (!zdsp_setup_block_usable(allocator, spectrum)) return ZDSP_ERR_MEMORY;

  zdsp_fft* forward = NULL;
  zdsp_fft* backward = NULL;
  zdsp_fft_alloc(allocator, &forward, UP_SAMPLE_N, 0, ZDSP_FFT_REAL);
  if (!zdsp_setup_block_usable(allocator, forward)) return ZDSP_ERR_MEMORY;
  int status = zdsp_fft_init(forward, UP_SAMPLE_N, 0, ZDSP_FFT_REAL);
  if (status != ZDSP_OK) return status;
  status = zdsp_fft_rforward(forward, x, spectrum);
  if (status != ZDSP_OK) return status;

  /* The low rate's Nyquist bin keeps its phase at magnitude 1; every bin above continues it with
   * the slope of the peak's delay, rounded so that the high band holds whole turns. */
  float* nyquist = spectrum + 2 * UP_SAMPLE_HALF;
  /* The Nyquist bin of a real signal has no imaginary part, so this angle is 0 or pi depending on
     its sign. */
  const double theta0 = atan2((double)nyquist[1], (double)nyquist[0]);
  if (factor >= 2) {
    const double turns = (double)(factor - 1) * UP_SAMPLE_HALF;
    const double even_peak = (double)((int)peak - shift);
    const double step = round(even_peak * -TWO_PI_F * (1.0 / UP_SAMPLE_N) * turns / TWO_PI_F) * TWO_PI_F / turns;
    double theta = theta0;
    /* Starts on the old Nyquist bin, replacing it too. After whole turns the last bin ends at the
       phase of theta0 again and is therefore real, as a real inverse transform needs. The angle is
       summed in double so that the error stays small over many thousands of steps. */
    for (int k = UP_SAMPLE_HALF; k <= factor * UP_SAMPLE_HALF; ++k) {
      spectrum[2 * k] = cosf((float)theta);
      spectrum[2 * k + 1] = sinf((float)theta);
      theta += step;
    }
  } else {
    nyquist[0] = cosf((float)theta0);
    nyquist[1] = sinf((float)theta0);
  }

  zdsp_fft_alloc(allocator, &backward, size, 1, ZDSP_FFT_REAL);
  if (!zdsp_setup_block_usable(allocator, backward)) return ZDSP_ERR_MEMORY;
  status = zdsp_fft_init(backward, size, 1, ZDSP_FFT_REAL);
  if (status != ZDSP_OK) return status;
  /* x is no longer needed as the padded input and is reused for the result. */
  status = zdsp_fft_rbackward(backward, spectrum, x);
  if (status != ZDSP_OK) return status;

  if (shift) {
    /* Undo the one-sample advance: one low-rate sample is factor high-rate samples. */
    memmove(x + factor, x, (size_t)(size - factor) * sizeof(float));
    memset(x, 0, (size_t)factor * sizeof(float));
  }
  *response = x;
  *length = factor * m;
  return ZDSP_OK;
}

/* The filter is both allocated for and driven with this block length, so no chunk is larger than
   it was set up for. */
#define CUTOUT_BLOCK 512

/* Finds the n samples with the largest sum of magnitudes and copies a stretch placed by that sum,
   faded at both ends. *start tells where the cut begins in the input and may be negative when
   min_start allows it. */
int zdsp_get_cutout(zdsp_allocator* allocator, float** taps, int* start, int num_taps, const float* input, int length,
                    int min_start) {
  if (allocator == NULL || taps == NULL || start == NULL || input == NULL || num_taps < 1 || length < 1) {
    return ZDSP_ERR_ARG;
  }
  const int n = num_taps;
  float* window = (float*)zdsp_alloc_persistent(allocator, (size_t)n, sizeof(float), 1);
  float* ones = (float*)zdsp_alloc_persistent(allocator, (size_t)n, sizeof(float), 0);
  float* energy = (float*)zdsp_alloc_persistent(allocator, (size_t)length, sizeof(float), 0);
  if (!zdsp_setup_block_usable(allocator, window) || !zdsp_setup_block_usable(allocator, ones) ||
      !zdsp_setup_block_usable(allocator, energy)) {
    return ZDSP_ERR_MEMORY;
  }

  /* Each fade takes about 5 % of the cut: for n = 101, r is 5 and the rise is 0, 0.10, 0.35, 0.65,
     0.90 before reaching 1. Short cuts give r = 0, which skips the rise and its division by r. */
  const int r = (int)roundf(0.1f * 0.5f * (float)(n - 1));
  for (int k = 0; k < r; ++k) window[k] = 0.5f * (1.0f - cosf((float)k * 3.14159265f / (float)r));
  for (int k = r; k < n - 1 - r; ++k) window[k] = 1.0f;
  for (int j = 0; j <= r && j < n; ++j) window[n - 1 - j] = window[j];

  for (int k = 0; k < n; ++k) ones[k] = 1.0f;
  for (int k = 0; k < length; ++k) energy[k] = fabsf(input[k]);

  /* Running sum of the magnitudes over the cut's length, ending at each sample. */
  zdsp_fir_coefficients* coefficients = NULL;
  zdsp_fir_filter* filter = NULL;
  zdsp_fir_coefficients_alloc(allocator, &coefficients, n);
  zdsp_fir_filter_alloc(allocator, &filter, n, CUTOUT_BLOCK, 0);
  if (!zdsp_setup_block_usable(allocator, coefficients) || !zdsp_setup_block_usable(allocator, filter)) {
    return ZDSP_ERR_MEMORY;
  }
  /* With all taps at 1 the filter's output is the running sum, written over the magnitudes it was
     computed from. The steps are chained so that the first failure skips the rest and is the
     status returned. */
  int status = zdsp_fir_coefficients_init(coefficients, ones, n);
  if (status == ZDSP_OK) status = zdsp_fir_filter_init(filter, coefficients, CUTOUT_BLOCK, NULL);
  if (status == ZDSP_OK) status = zdsp_filter_flush((zdsp_filter*)filter);
  if (status == ZDSP_OK) status = zdsp_run_filter((zdsp_filter*)filter, energy, energy, length, CUTOUT_BLOCK);
  if (status != ZDSP_OK) return status;

  uint32_t peak = 0;
  float best = energy[0];
  for (int k = 1; k < length; ++k) {
    /* The strict comparison keeps the earliest of equal sums. */
    if (energy[k] > best) {
      best = energy[k];
      peak = (uint32_t)k;
    }
  }
  /* The best sum ends at peak, so the cut is placed n samples back. A peak at 3 with n = 8 gives
     -5, which a min_start of 0 raises to 0. */
  int first = (int)peak - n;
  if (first < min_start) first = min_start;

  float* out = (float*)zdsp_alloc_persistent(allocator, (size_t)n, sizeof(float), 0);
  if (!zdsp_setup_block_usable(allocator, out)) return ZDSP_ERR_MEMORY;
  for (int k = 0; k < n; ++k) {
    /* Positions before or after the input become zeros, so the cut always has n taps. */
    long index = (long)first + k;
    out[k] = index >= 0 && index < length ? input[index] * window[k] : 0.0f;
  }
  *taps = out;
  *start = first;
  return ZDSP_OK;
}
