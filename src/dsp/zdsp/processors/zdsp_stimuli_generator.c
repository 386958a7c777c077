/*
 * Produces two test signals sample by sample: a logarithmic sine sweep with a faded end, and pink
 * noise that is endless or repeats with a power-of-two period. Alloc only reserves memory and
 * checks the kind; init validates the parameters and sets the fields that generate relies on, so
 * it has to come first. Generate then advances the position, oscillator or noise state from call
 * to call, and flush returns to the first sample without changing the parameters. Position 0 marks
 * the start of a period, which the stimuli source reads directly.
 */
#include <math.h>
#include <string.h>

#include "zdsp/zdsp_status.h"
#include "zdsp/zdsp_stimuli.h"

#define TWO_PI 6.283185307179586
/* pi / 2^31 as a float. */
#define PINK_PHASE_SCALE 1.4629181e-9f

/* The kind is checked here but not stored: init writes it, so generate must not run before init. */
void zdsp_stimuli_generator_alloc(zdsp_allocator* allocator, zdsp_stimuli_generator** out, int kind) {
  zdsp_stimuli_generator* generator =
      (zdsp_stimuli_generator*)zdsp_alloc_persistent(allocator, 1, sizeof(*generator), 1);
  if (kind == ZDSP_STIMULI_FD_LOG_SWEEP) {
    zdsp_allocator_set_bad(allocator, "Stimuli: FD logsweep not supported yet");
  } else if (kind != ZDSP_STIMULI_LOG_SWEEP && kind != ZDSP_STIMULI_PINK_NOISE) {
    zdsp_allocator_set_bad(allocator, "Stimuli: Stimuli type not supported");
  }
  if (out != NULL) *out = generator;
}

/* Rate 0 is accepted as a request for the default, 48000 Hz. */
static int rate_valid(int32_t rate) { return rate == 0 || (rate >= 22050 && rate <= 384000); }

static void sweep_constants(zdsp_stimuli_generator* g) {
  const double fs = g->sample_rate;
  const double f1 = g->start_frequency;
  const double f2 = g->end_frequency;
  const double length = g->period;
  const double span = log(f2 / f1);
  /* Sample i has the phase phase_scale * (ratio^i - 1), which makes the frequency grow by a
     constant factor per sample. Over length - 1 steps the term goes from 1 to f2 / f1. */
  g->phase_scale = TWO_PI * f1 * length / (fs * span);
  g->ratio = exp(span / (length - 1.0));
  /* Index at which the sweep reaches f2 - fade_width. With 10 Hz to 24000 Hz, a width of 300 Hz
     and 240000 samples this gives 239612, so the last 388 samples fade. */
  g->fade_start = (int32_t)round(log((f2 - (double)g->fade_width) / f1) * length / span);
  g->term = 1.0;
}

static int init_sweep(zdsp_stimuli_generator* g, const zdsp_stimuli_sweep_params* params) {
  zdsp_stimuli_sweep_params p;
  memset(&p, 0, sizeof(p));
  if (params != NULL) p = *params;
  if (!rate_valid(p.sample_rate)) return ZDSP_ERR_ARG;
  const int32_t fs = p.sample_rate != 0 ? p.sample_rate : 48000;
  const float nyquist = (float)(fs / 2);
  float f1 = p.start_frequency;
  if (f1 == 0.0f) {
    f1 = 10.0f;
  } else if (!(f1 > 0.0f && f1 <= nyquist)) {
    return ZDSP_ERR_ARG;
  }
  float f2 = p.end_frequency != 0.0f ? p.end_frequency : nyquist;
  /* f1 below f2 keeps the logarithm in sweep_constants positive, and it is a divisor there. */
  if (!(f1 < f2 && f2 <= nyquist)) return ZDSP_ERR_ARG;
  /* The fade must begin above the start frequency, a default width included. */
  const float w = p.fade_width != 0.0f ? p.fade_width : 300.0f;
  if (!(w >= 0.0f && w < f2 - f1)) return ZDSP_ERR_ARG;
  int32_t length = p.length;
  if (length == 0) {
    length = 5 * fs;
  } else if (length < fs / 10 || (int64_t)length > 15 * (int64_t)fs) {
    return ZDSP_ERR_ARG;
  }
  /* The generator is written only after all checks have passed, so a rejected init leaves its
     earlier setup intact. */
  g->kind = ZDSP_STIMULI_LOG_SWEEP;
  g->sample_rate = fs;
  g->period = length;
  g->start_frequency = f1;
  g->end_frequency = f2;
  g->fade_width = w;
  g->position = 0;
  sweep_constants(g);
  return ZDSP_OK;
}

static void noise_restart(zdsp_stimuli_generator* g) {
  /* The seed must not be 0, since the multiplicative generator would then return 0 forever. Using
     the period as seed gives the same noise after every restart. */
  g->state = g->period > 0 ? (uint32_t)g->period : 1u;
  g->filter[0] = g->filter[1] = g->filter[2] = 0.0f;
  g->position = 0;
}

static int init_noise(zdsp_stimuli_generator* g, const zdsp_stimuli_noise_params* params) {
  zdsp_stimuli_noise_params p;
  memset(&p, 0, sizeof(p));
  if (params != NULL) p = *params;
  if (!rate_valid(p.sample_rate)) return ZDSP_ERR_ARG;
  /* A value with a single bit set shares no bit with itself minus one: 8 & 7 is 0, while 6 & 5 is
     4. */
  if (p.period != 0 && (p.period < 2 || (p.period & (p.period - 1)) != 0)) return ZDSP_ERR_ARG;
  g->kind = ZDSP_STIMULI_PINK_NOISE;
  g->sample_rate = p.sample_rate != 0 ? p.sample_rate : 48000;
  g->period = p.period;
  noise_restart(g);
  return ZDSP_OK;
}

/* params must point to the struct that belongs to kind, as it arrives untyped; NULL selects the
   defaults. */
int zdsp_stimuli_generator_init(zdsp_stimuli_generator* generator, int kind, const void* params) {
  if (generator == NULL) return ZDSP_ERR_ARG;
  switch (kind) {
    case ZDSP_STIMULI_LOG_SWEEP:
      return init_sweep(generator, (const zdsp_stimuli_sweep_params*)params);
    case ZDSP_STIMULI_FD_LOG_SWEEP:
      return ZDSP_ERR_UNSUPPORTED;
    case ZDSP_STIMULI_PINK_NOISE:
      return init_noise(generator, (const zdsp_stimuli_noise_params*)params);
    default:
      return ZDSP_ERR_ARG;
  }
}

int zdsp_stimuli_generator_flush(zdsp_stimuli_generator* generator) {
  if (generator == NULL) return ZDSP_ERR_ARG;
  switch (generator->kind) {
    case ZDSP_STIMULI_LOG_SWEEP:
      generator->position = 0;
      sweep_constants(generator);
      return ZDSP_OK;
    case ZDSP_STIMULI_FD_LOG_SWEEP:
      return ZDSP_ERR_UNSUPPORTED;
    case ZDSP_STIMULI_PINK_NOISE:
      noise_restart(generator);
      return ZDSP_OK;
    default:
      return ZDSP_ERR_ARG;
  }
}

uint32_t rand31pmc_next(uint32_t* state) {
  /* 16807 x state mod (2^31 - 1) from two 16-bit products, the bits above 31 folded back. */
  uint32_t lo = 16807u * (*state & 0xffffu);
  const uint32_t hi = 16807u * (*state >> 16);
  /* The sum stays below 2^32 for a 31-bit state, so nothing wraps. Bits of weight 2^31 and up can
     be added at the bottom because 2^31 is 1 modulo 2^31 - 1. State 1 gives 16807, then 282475249. */
  lo += (hi & 0x7fffu) << 16;
  lo += hi >> 15;
  if (lo > 0x7fffffffu) lo -= 0x7fffffffu;
  *state = lo;
  return lo;
}

float rand31pmc_ranf(uint32_t* state) { return cosf((float)rand31pmc_next(state) * PINK_PHASE_SCALE); }

static int generate_sweep(zdsp_stimuli_generator* g, float* destination, int count) {
  const int32_t length = g->period;
  /* A call never crosses the end of the period; the caller asks again for the rest. */
  int n = length - g->position;
  if (n > count) n = count;
  /* Each period restarts from exactly 1, so rounding in the repeated multiplication does not carry
     over. */
  if (g->position == 0) g->term = 1.0;
  const int32_t b = g->fade_start;
  const double fade_step = TWO_PI / (2.0 * length - 2.0 * b + 1.0);
  for (int k = 0; k < n; ++k) {
    const int32_t i = g->position + k;
    /* The phase grows past 1e5 radians: it is reduced in double before the single-precision
     * sine, so that the sweep's phase does not jitter by the float spacing. */
    float sample = sinf((float)fmod((g->term - 1.0) * g->phase_scale, TWO_PI));
    g->term *= g->ratio;
    /* Falling half of a raised cosine: the angle starts just above pi at i = b, a gain near 1, and
       ends just below 2 pi at the last sample, a gain near 0. */
    if (i >= b) sample *= (float)((1.0 - cos((double)(i + length - 2 * b + 1) * fade_step)) / 2.0);
    destination[k] = sample;
  }
  g->position = (g->position + n) % length;
  return n;
}

static int generate_noise(zdsp_stimuli_generator* g, float* destination, int count) {
  for (int k = 0; k < count; ++k) {
    const float white = 0.1f * rand31pmc_ranf(&g->state);
    /* Three one-pole low-passes with different corners, summed with some direct white noise,
       approximate the falling pink spectrum. */
    g->filter[0] = 0.99765f * g->filter[0] + 0.099046f * white;
    g->filter[1] = 0.963f * g->filter[1] + 0.2965164f * white;
    g->filter[2] = 0.57f * g->filter[2] + 1.0526913f * white;
    destination[k] = g->filter[0] + g->filter[1] + g->filter[2] + 0.1848f * white;
    /* Unlike the sweep, noise carries on within the same call. The filters are reset with the
       seed, which makes each period identical. */
    if (g->period > 0 && ++g->position == g->period) noise_restart(g);
  }
  return count;
}

/* The return value is the number of samples written. It can be below count for a sweep, and is 0
   for bad arguments or an unknown kind. */
int zdsp_stimuli_generator_generate(zdsp_stimuli_generator* generator, float* destination, int count) {
  if (generator == NULL || destination == NULL || count < 0) return 0;
  if (generator->kind == ZDSP_STIMULI_LOG_SWEEP && generator->period > 0) {
    return generate_sweep(generator, destination, count);
  }
  if (generator->kind == ZDSP_STIMULI_PINK_NOISE) return generate_noise(generator, destination, count);
  return 0;
}

int zdsp_stimuli_generator_period_len(const zdsp_stimuli_generator* generator) {
  return generator == NULL ? 0 : generator->period;
}

int zdsp_stimuli_generator_samples_remaining(const zdsp_stimuli_generator* generator) {
  return generator == NULL ? 0 : generator->period - generator->position;
}
