#ifndef ZDSP_FDL_CONVOLVER_H
#define ZDSP_FDL_CONVOLVER_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_cell_loader.h"
#include "zdsp/zdsp_fft.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Uniformly partitioned overlap-save convolution with a frequency-domain delay line per input.
 * With FFT size N it processes blocks of exactly P = N/2 frames, splits every filter into at most
 * 128 partitions of P taps, and forms each output as one inverse transform of the sum over its
 * cells and partitions of filter spectrum x delayed input spectrum. No latency. Optionally two
 * filter sets, so that a new filter is loaded while the other plays: then one loader thread may
 * load and commit while the audio thread processes. At most ZDSP_MAX_CHANNELS inputs and outputs. When inputs = outputs
 * = maximum cells the convolver is diagonal: cell k connects input k to output k and cells are loaded in that order.
 */

#define ZDSP_FDL_MAX_PARTITIONS 128
/* The largest FFT size alloc takes: a block of 32768 frames, far beyond any audio callback. A
 * larger one would only make the transforms' plans take minutes to build. */
#define ZDSP_FDL_MAX_FFT_SIZE 65536

typedef struct zdsp_fdl_convolver_config {
  int32_t double_buffer; /* non-zero: two filter sets */
  int32_t fft_size;      /* N, a power of two */
  int32_t max_taps;
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t max_cells;
} zdsp_fdl_convolver_config;

/* Taps per input per output (null: no cell), as loaded by zdsp_fdl_convolver_load_filter_matrix. */
typedef struct zdsp_fdl_filter_matrix {
  const float* const* const* taps;
  int32_t num_inputs;
  int32_t num_outputs;
} zdsp_fdl_filter_matrix;

typedef struct zdsp_fdl_cell {
  float* spectra; /* K partition spectra (split), `stride` floats apart */
  int32_t num_partitions;
  int32_t input;
  int32_t output;
} zdsp_fdl_cell;

typedef struct zdsp_fdl_set {
  zdsp_fdl_cell* cells;
  int32_t num_cells;
  uint64_t input_mask;     /* bit i: input i is used */
  uint64_t output_mask;    /* bit o: output o is fed */
  uint64_t* output_inputs; /* per output: the inputs that feed it */
  int32_t* ring_lengths;   /* per input: partitions of history the set needs */
  int32_t num_taps;        /* the longest cell's taps; read by the audio thread atomically */
} zdsp_fdl_set;

typedef struct zdsp_fdl_convolver {
  const zdsp_processor_ops* ops;
  const zdsp_cell_loader_ops* loader;
  int32_t n;
  int32_t log2n;
  int32_t p;
  int32_t bins;
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t max_io;
  int32_t k;
  int32_t max_cells;
  uint8_t diagonal;
  uint8_t keep_history;   /* see zdsp_fdl_convolver_keep_history */
  zdsp_fft* forward;      /* unscaled: input blocks */
  zdsp_fft* inverse;      /* unscaled: the filter spectra carry the 1/N */
  zdsp_fft* load_forward; /* scaled by 1/N: filter partitions */
  /* Which set plays, whether the other is committed to play next, whether there is a filter:
   * the only word loader and audio thread share, accessed atomically (see the source). */
  uint32_t handover;
  uint8_t loading;  /* the loader's: a set is being loaded */
  int32_t load_set; /* the loader's: the set being loaded */
  int32_t num_sets;
  zdsp_fdl_set sets[2];
  float* load_buffer;
  float* load_spectrum; /* the transformed load buffer: persistent, since loads run beside
                           processing */
  int32_t* ring_positions;
  int32_t* ring_lengths;
  float** rings;      /* per input: K spectra, the frequency-domain delay line */
  float** overlaps;   /* per input: the previous block */
  float* time_buffer; /* scratch: N floats */
  float* accumulator; /* scratch: one spectrum */
  uint8_t flushed;
  /* Spectra are kept split: bins_padded real parts, then as many imaginary parts (zero past the
   * last bin), so the products vectorise without shuffles. */
  int32_t bins_padded;
  int32_t stride;  /* floats from one spectrum to the next: 2 x bins_padded */
  float* spectrum; /* scratch: one interleaved spectrum, the transforms' side */
  void (*mac)(float* acc, const float* const* x, const float* const* h, int count, int bins, int init);
  /* With two or more channels, two real channels share one complex transform each way. */
  zdsp_fft* pair_forward; /* complex, unscaled */
  zdsp_fft* pair_inverse; /* complex, unscaled */
  float* accumulator2;    /* scratch: the second spectrum of a pair */
  float* pair_time;       /* scratch: 2N floats */
  float* pair_spectrum;   /* scratch: 2N floats */
  /* Kept history only: per output, the sum of its partitions beyond the first for the next block,
   * computed ahead between blocks (zdsp_fdl_convolver_prepare_tails). */
  float* tails;
  uint64_t tails_ready;    /* outputs whose tail is there for the next block */
  uint64_t tails_nonempty; /* of those, the ones with at least one product */
  int32_t tails_set;       /* the set they were computed with */
  int32_t tails_cursor;    /* cells of that set, in set order, whose share is in */
  /* Computed ahead from a twin's history for a committed set not yet taken over
   * (zdsp_fdl_convolver_prepare_tails_from): the twin, and its history version at the time. */
  const struct zdsp_fdl_convolver* tails_twin;
  uint32_t tails_version;
  uint32_t tails_commits;
  uint32_t history_version; /* changes whenever the history does (each block, flush, take-over) */
  /* A take-over copied ahead (zdsp_fdl_convolver_copy_history_ahead): the twin and both versions
   * at the time, and the inputs copied so far. */
  const struct zdsp_fdl_convolver* copy_twin;
  uint32_t copy_version;
  uint32_t copy_own_version;
  int32_t copied_inputs;
  uint32_t commits; /* loader: commits and take-backs so far, accessed atomically */
} zdsp_fdl_convolver;

void zdsp_fdl_convolver_alloc(zdsp_allocator* allocator, zdsp_fdl_convolver** out,
                              const zdsp_fdl_convolver_config* config);
int zdsp_fdl_convolver_init(zdsp_fdl_convolver* convolver, const zdsp_fdl_convolver_config* config);
/* ceil(taps / (N / 2)). */
int zdsp_fdl_convolver_get_num_partitions(int fft_size, int taps);
/* 0 when the configuration covers the counts and taps, else 1. */
int zdsp_fdl_convolver_can_handle(const zdsp_fdl_convolver* convolver, int num_inputs, int num_outputs, int taps);
/* taps[input][output] (null: no cell); loads every cell, then commits: load_filter_matrix with
 * the counts beside the taps. */
int zdsp_fdl_convolver_load_filter(zdsp_fdl_convolver* convolver, const float* const* const* taps, int num_inputs,
                                   int num_outputs, int num_taps);
int zdsp_fdl_convolver_load_filter_matrix(zdsp_fdl_convolver* convolver, const zdsp_fdl_filter_matrix* matrix,
                                          int num_taps);

int zdsp_fdl_convolver_clear_cells(zdsp_processor* convolver);
int zdsp_fdl_convolver_load_cell(zdsp_processor* convolver, int input, int output, const float* taps, int num_taps);
int zdsp_fdl_convolver_load_commit(zdsp_processor* convolver);
int zdsp_fdl_convolver_load_cancel(zdsp_processor* convolver);

int zdsp_fdl_convolver_get_id(zdsp_processor* processor);
int zdsp_fdl_convolver_get_latency(zdsp_processor* processor);
int zdsp_fdl_convolver_get_response_length(zdsp_processor* processor);
/* After init (no filter playing yet): from here on every configured input is transformed each
 * block and keeps K blocks of history whatever the filter uses, and a filter change keeps that
 * history (a flush still empties it), so that a twin convolver can take it over. 0, or 3 for null. */
int zdsp_fdl_convolver_keep_history(zdsp_fdl_convolver* convolver);
/* Kept history only, on the audio thread between two blocks: computes ahead the part of the next
 * block's result that does not depend on the next block (every partition but the first), up to the
 * share done / total of the cells (what is already there is not computed again), so that the next
 * process call does only the rest. A filter change, flush or history take-over before that call
 * drops it. */
void zdsp_fdl_convolver_prepare_tails(zdsp_fdl_convolver* convolver, int done, int total);
/* The same for a convolver whose committed filter starts with the next block on the history of
 * `twin`, which it takes over first (zdsp_fdl_convolver_adopt_history): its share is computed from
 * the twin's history. The take-over keeps it if the twin has not changed its history since. */
void zdsp_fdl_convolver_prepare_tails_from(zdsp_fdl_convolver* convolver, const zdsp_fdl_convolver* twin, int done,
                                           int total);
/* Copies the input history (rings and overlaps) of a twin of the same layout; both keep their
 * history. 0 (nothing of it depends on the filter), -1 otherwise. Between blocks. */
int zdsp_fdl_convolver_adopt_history(zdsp_fdl_convolver* convolver, const zdsp_fdl_convolver* twin);
/* On the audio thread between two blocks, before a take-over of `twin`'s history at the next
 * block: copies the history of the inputs up to `end` now, so that the take-over copies only what
 * is left (all of it again if either history has changed since). */
void zdsp_fdl_convolver_copy_history_ahead(zdsp_fdl_convolver* convolver, const zdsp_fdl_convolver* twin, int end);
int zdsp_fdl_convolver_flush(zdsp_processor* processor);
int zdsp_fdl_convolver_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                               float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
