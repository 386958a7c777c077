#ifndef ZDSP_STIMULI_H
#define ZDSP_STIMULI_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_context.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Measurement signals. A generator produces one channel of an exponential sine sweep with a
 * raised-cosine fade-out, or of pink noise, continuous or exactly periodic. A source plays a
 * generator on a set of outputs: looping on one output, or as a sequence that plays the stimulus
 * a number of times on each listed output in turn with a silent gap after each, and reports its
 * progress.
 */

enum {
  ZDSP_STIMULI_LOG_SWEEP = 0,
  ZDSP_STIMULI_FD_LOG_SWEEP = 1, /* not supported */
  ZDSP_STIMULI_PINK_NOISE = 2
};

/* 0 in a field selects its default. */
typedef struct zdsp_stimuli_sweep_params {
  int32_t sample_rate;   /* 22050..384000; default 48000 */
  int32_t length;        /* samples, sample rate / 10 .. 15 x sample rate; default 5 x sample rate */
  float start_frequency; /* Hz; default 10 */
  float end_frequency;   /* Hz, above the start, at most half the sample rate; default half the rate */
  float fade_width;      /* Hz below the end frequency where the fade-out begins; default 300 */
} zdsp_stimuli_sweep_params;

typedef struct zdsp_stimuli_noise_params {
  int32_t sample_rate; /* 22050..384000; default 48000 */
  int32_t period;      /* samples, a power of two of at least 2; 0 for continuous noise */
} zdsp_stimuli_noise_params;

typedef struct zdsp_stimuli_generator {
  int32_t kind;
  int32_t sample_rate;
  int32_t period; /* the sweep length, or the noise period (0: continuous) */
  float start_frequency;
  float end_frequency;
  float fade_width;
  double phase_scale; /* sweep: K */
  double ratio;       /* sweep: R, per-sample growth of the exponential term */
  double term;        /* sweep: the running exponential term */
  int32_t fade_start; /* sweep: first sample of the fade-out */
  uint32_t state;     /* noise: Park-Miller state */
  float filter[3];    /* noise: the pinking filter's states */
  int32_t position;   /* within the period */
} zdsp_stimuli_generator;

typedef struct zdsp_stimuli_info {
  float progress;       /* of the whole sequence, 0..1 */
  float entry_progress; /* within the current entry, 0..1 */
  int32_t output;       /* the entry's output */
} zdsp_stimuli_info;

typedef struct zdsp_stimuli_source {
  zdsp_stimuli_generator* generator;
  int32_t num_outputs;
  int32_t repeats;
  int32_t gap;
  int32_t index;  /* in the sequence */
  int32_t repeat; /* periods played of the current entry */
  int32_t gap_position;
  int64_t total;       /* samples generated or silent so far */
  int32_t length;      /* of the sequence; 0 in loop mode */
  int32_t* sequence;   /* outputs + 1 entries */
  int32_t max_outputs; /* allocated for */
} zdsp_stimuli_source;

/* Kind 1 fails the allocator with "Stimuli: FD logsweep not supported yet", unknown kinds with
 * "Stimuli: Stimuli type not supported"; out is set in every case. */
void zdsp_stimuli_generator_alloc(zdsp_allocator* allocator, zdsp_stimuli_generator** out, int kind);
/* params: a zdsp_stimuli_sweep_params or zdsp_stimuli_noise_params by kind, or null for the
 * defaults. 0; 12 for kind 1; 3 for another kind or a parameter out of range. */
int zdsp_stimuli_generator_init(zdsp_stimuli_generator* generator, int kind, const void* params);
/* Back to the start of the period. 0; 12 for kind 1; 3 for an unknown kind. */
int zdsp_stimuli_generator_flush(zdsp_stimuli_generator* generator);
/* Samples written: a sweep stops at the end of its period (the next call starts the next one);
 * noise fills all count samples. 0 for null arguments or a negative count. */
int zdsp_stimuli_generator_generate(zdsp_stimuli_generator* generator, float* destination, int count);
int zdsp_stimuli_generator_period_len(const zdsp_stimuli_generator* generator);
int zdsp_stimuli_generator_samples_remaining(const zdsp_stimuli_generator* generator);

/* The Park-Miller minimal standard generator: state = 16807 x state mod (2^31 - 1). */
uint32_t rand31pmc_next(uint32_t* state);
/* Advances the state and returns cos(state x pi / 2^31). */
float rand31pmc_ranf(uint32_t* state);

/* "Stimuli: ptr_me == NULL" for a null out, "Stimuli: No outputs defined" below 1 output. */
void zdsp_stimuli_source_alloc(zdsp_allocator* allocator, zdsp_stimuli_source** out, int outputs);
/* No generator, counters cleared. 3 for a null source or outputs outside 1..allocated. */
int zdsp_stimuli_source_init(zdsp_stimuli_source* source, int outputs);
/* Plays `repeats` periods on each listed output in turn, each entry followed by `gap` silent
 * samples. Restarts the generator. 3 for null arguments, a length outside 1..outputs + 1, an
 * entry outside the outputs, repeats below 1 or a negative gap. */
int zdsp_stimuli_source_sequence(zdsp_stimuli_source* source, zdsp_stimuli_generator* generator,
                                 const int32_t* sequence, int length, int repeats, int gap);
/* Plays the generator on one output until told otherwise. 3 for null arguments or an output
 * outside the outputs. */
int zdsp_stimuli_source_loop(zdsp_stimuli_source* source, zdsp_stimuli_generator* generator, int output);
/* Writes frames samples to every output (silence but for the playing one). Escapes with 3 for a
 * source without generator, null channels, a negative frame count or an output count other
 * than the source's. */
int zdsp_stimuli_source_process(zdsp_stimuli_source* source, zdsp_context* context, float* const* outputs,
                                int num_outputs, int frames);
/* Back to the start of the sequence. 0; 3 for a null source; the generator's flush status. */
int zdsp_stimuli_source_flush(zdsp_stimuli_source* source);
int zdsp_stimuli_source_get_info(const zdsp_stimuli_source* source, zdsp_stimuli_info* info);

#ifdef __cplusplus
}
#endif

#endif
