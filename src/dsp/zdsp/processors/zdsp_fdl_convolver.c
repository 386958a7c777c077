#include "zdsp/zdsp_fdl_convolver.h"

#include <float.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zdsp/zdsp_vector.h"
#include "zdsp_fdl_mac.h"
#include "zdsp_internal.h"

static const zdsp_processor_ops fdl_ops = {
    .get_id = zdsp_fdl_convolver_get_id,
    .get_latency = zdsp_fdl_convolver_get_latency,
    .flush = zdsp_fdl_convolver_flush,
    .process = zdsp_fdl_convolver_process,
    .get_response_length = zdsp_fdl_convolver_get_response_length,
};

static const zdsp_cell_loader_ops fdl_loader = {
    zdsp_fdl_convolver_clear_cells,
    zdsp_fdl_convolver_load_cell,
    zdsp_fdl_convolver_load_commit,
    zdsp_fdl_convolver_load_cancel,
};

/* The hand-over word: loader and audio thread read and change it atomically and nothing else
 * they share. The loader fills the set that does not play, publishes it with a release (commit
 * sets SWAP), and takes a commit back (a new load, cancel) only by clearing SWAP in one atomic
 * step, with PRESENT while no set has played. The audio thread switches sets only by turning SWAP
 * into a new PLAYING bit in one compare-and-swap, so a set is either still the loader's or
 * already the audio thread's: a load never writes the set that plays or is about to play. */
#define FDL_PLAYING 1u /* index of the set that plays */
#define FDL_SWAP 2u    /* the other set is committed and plays from the next process call */
#define FDL_PRESENT 4u /* a filter is there to play */
#define FDL_PLAYED 8u  /* the set that PLAYING names holds a filter the audio thread took over */

static inline uint32_t handover_load(const zdsp_fdl_convolver* fdl) {
  return __atomic_load_n(&fdl->handover, __ATOMIC_ACQUIRE);
}

static inline int handover_swap(zdsp_fdl_convolver* fdl, uint32_t* expected, uint32_t desired) {
  return __atomic_compare_exchange_n(&fdl->handover, expected, desired, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

static inline int other_set(const zdsp_fdl_convolver* fdl, uint32_t handover) {
  return (int)(((handover & FDL_PLAYING) + 1) % (uint32_t)fdl->num_sets);
}

/* Forgets what was computed ahead for the next block. */
static inline void drop_tails(zdsp_fdl_convolver* fdl) {
  fdl->tails_ready = 0;
  fdl->tails_cursor = 0;
}

/* Takes a commit the audio thread has not switched to back, in one atomic step, and returns the
 * word it left. Until a set has been taken over, the set that PLAYING names was never filled, so
 * without the commit nothing is left to play: PRESENT goes too, and process reports that there is
 * no filter instead of playing an empty set as if it were one. */
static uint32_t take_back_commit(zdsp_fdl_convolver* fdl) {
  uint32_t handover = handover_load(fdl);
  for (;;) {
    if ((handover & FDL_SWAP) == 0) return handover;
    uint32_t desired = handover & ~FDL_SWAP;
    if ((handover & FDL_PLAYED) == 0) desired &= ~FDL_PRESENT;
    if (handover_swap(fdl, &handover, desired)) {
      __atomic_fetch_add(&fdl->commits, 1u, __ATOMIC_RELEASE);
      return desired;
    }
  }
}

/* A spectrum whose first bin is (FLT_MAX, FLT_MAX) holds no block yet: a real transform always
 * has a zero imaginary part there, so no real spectrum looks like this. In the split layout the
 * first bin's parts are the first value of each half. */
static inline int spectrum_empty(const float* spectrum, int32_t bins_padded) {
  return spectrum[0] == FLT_MAX && spectrum[bins_padded] == FLT_MAX;
}

static inline void mark_empty(float* spectrum, int32_t bins_padded) {
  spectrum[0] = FLT_MAX;
  spectrum[bins_padded] = FLT_MAX;
}

typedef struct derived {
  int32_t n;
  int32_t p;
  int32_t bins;
  int32_t k;
  int32_t bins_padded;
  int32_t stride;
  int32_t num_sets;
  uint8_t diagonal;
} derived;

static int derive(const zdsp_fdl_convolver_config* config, derived* d) {
  /* A size that is not a power of two is left to the transforms to refuse. */
  if (config->fft_size < 2) return 0;
  d->n = config->fft_size;
  d->p = config->fft_size / 2;
  d->bins = d->p + 1;
  int64_t taps = config->max_taps > 0 ? config->max_taps : 0;
  int64_t k = (taps + d->p - 1) / d->p;
  d->k = k > INT32_MAX ? INT32_MAX : (int32_t)k;
  /* Whole vectors of eight per half; two halves are then whole cache lines. */
  d->bins_padded = (d->bins + 7) / 8 * 8;
  d->stride = 2 * d->bins_padded;
  d->num_sets = config->double_buffer ? 2 : 1;
  d->diagonal = config->num_inputs == config->num_outputs && config->num_inputs == config->max_cells;
  return 1;
}

/* ---- alloc: the configuration is checked, then every part is carved into a staging record that
 * is copied into place only when the whole carving succeeded (while measuring, every part is the
 * same safe space, so nothing is stored through a pointer the allocator handed out). ---- */

static int check_config(zdsp_allocator* allocator, const zdsp_fdl_convolver_config* config, derived* d) {
  if (config == NULL || !derive(config, d)) {
    zdsp_allocator_set_bad(allocator, "FDL: fft size (%d) error", config != NULL ? config->fft_size : 0);
    return 0;
  }
  if (d->n > ZDSP_FDL_MAX_FFT_SIZE) {
    zdsp_allocator_set_bad(allocator, "FDL: fft size (%d) above %d", d->n, ZDSP_FDL_MAX_FFT_SIZE);
    return 0;
  }
  if (d->k == 0) {
    zdsp_allocator_set_bad(allocator, "Max num partitions == 0");
    return 0;
  }
  if (d->k > ZDSP_FDL_MAX_PARTITIONS) {
    zdsp_allocator_set_bad(allocator, "FDL: Too many partitions (%d)", d->k);
    return 0;
  }
  if (config->num_inputs <= 0 || config->num_inputs > ZDSP_MAX_CHANNELS || config->num_outputs <= 0 ||
      config->num_outputs > ZDSP_MAX_CHANNELS || config->max_cells < 0) {
    zdsp_allocator_set_bad(allocator, "FDL: channels (%d in, %d out, %d cells) error", config->num_inputs,
                           config->num_outputs, config->max_cells);
    return 0;
  }
  return 1;
}

static zdsp_fft* carve_fft(zdsp_allocator* allocator, int n, int inverse, int type) {
  zdsp_fft* fft = NULL;
  uint64_t saved[ZDSP_NUM_BANKS];
  zdsp_allocator_get_current_scratch_offset(allocator, saved);
  zdsp_fft_alloc(allocator, &fft, n, inverse, type);
  zdsp_allocator_restore_scratch_offset(allocator, saved);
  return fft;
}

/* Channels are transformed two at a time where there are two. */
static int uses_pairs(const zdsp_fdl_convolver_config* config) {
  return config->num_inputs > 1 || config->num_outputs > 1;
}

static void carve_transforms(zdsp_allocator* allocator, zdsp_fdl_convolver* parts,
                             const zdsp_fdl_convolver_config* config, const derived* d) {
  parts->forward = carve_fft(allocator, d->n, 0, ZDSP_FFT_REAL);
  parts->inverse = carve_fft(allocator, d->n, 1, ZDSP_FFT_REAL_SCALE_FWD);
  parts->load_forward = carve_fft(allocator, d->n, 0, ZDSP_FFT_REAL_SCALE_FWD);
  if (uses_pairs(config)) {
    parts->pair_forward = carve_fft(allocator, d->n, 0, ZDSP_FFT_COMPLEX);
    parts->pair_inverse = carve_fft(allocator, d->n, 1, ZDSP_FFT_COMPLEX_SCALE_FWD);
  }
}

/* Loading runs on another thread than processing, so it must not use scratch memory: a sibling
 * that overlays it may be processing at that moment. */
static void carve_load_buffers(zdsp_allocator* allocator, zdsp_fdl_convolver* parts, const derived* d) {
  parts->load_buffer = (float*)zdsp_alloc_persistent(allocator, (size_t)d->n, sizeof(float), 1);
  parts->load_spectrum = (float*)zdsp_alloc_persistent(allocator, 2 * (size_t)d->bins, sizeof(float), 1);
}

static void carve_set(zdsp_allocator* allocator, zdsp_fdl_set* set, const zdsp_fdl_convolver_config* config,
                      const derived* d) {
  set->cells = (zdsp_fdl_cell*)zdsp_alloc_persistent(allocator, (size_t)config->max_cells, sizeof(zdsp_fdl_cell), 1);
  set->output_inputs = (uint64_t*)zdsp_alloc_persistent(allocator, (size_t)config->num_outputs, sizeof(uint64_t), 1);
  set->ring_lengths = (int32_t*)zdsp_alloc_persistent(allocator, (size_t)config->num_inputs, sizeof(int32_t), 1);
  /* While measuring the cell array is the safe space: nothing is stored into it, so the first
   * pass writes nothing beyond it however many partitions there are. */
  const int store = !zdsp_in_safe_space(set->cells);
  const size_t spectra_floats = (size_t)d->k * (size_t)d->stride;
  for (int c = 0; c < config->max_cells; ++c) {
    float* spectra = (float*)zdsp_alloc_persistent(allocator, spectra_floats, sizeof(float), 1);
    if (store) set->cells[c].spectra = spectra;
  }
}

static void carve_rings(zdsp_allocator* allocator, zdsp_fdl_convolver* parts, const zdsp_fdl_convolver_config* config,
                        const derived* d) {
  const size_t inputs = (size_t)config->num_inputs;
  parts->ring_positions = (int32_t*)zdsp_alloc_persistent(allocator, inputs, sizeof(int32_t), 1);
  parts->ring_lengths = (int32_t*)zdsp_alloc_persistent(allocator, inputs, sizeof(int32_t), 1);
  parts->rings = (float**)zdsp_alloc_persistent(allocator, inputs, sizeof(float*), 1);
  parts->overlaps = (float**)zdsp_alloc_persistent(allocator, inputs, sizeof(float*), 1);
  const int store_rings = !zdsp_in_safe_space(parts->rings);
  const int store_overlaps = !zdsp_in_safe_space(parts->overlaps);
  const size_t spectra_floats = (size_t)d->k * (size_t)d->stride;
  for (size_t i = 0; i < inputs; ++i) {
    float* ring = (float*)zdsp_alloc_persistent(allocator, spectra_floats, sizeof(float), 1);
    float* overlap = (float*)zdsp_alloc_persistent(allocator, (size_t)d->p, sizeof(float), 1);
    if (store_rings) parts->rings[i] = ring;
    if (store_overlaps) parts->overlaps[i] = overlap;
  }
  parts->tails =
      (float*)zdsp_alloc_persistent(allocator, (size_t)config->num_outputs * (size_t)d->stride, sizeof(float), 1);
}

static void carve_scratch(zdsp_allocator* allocator, zdsp_fdl_convolver* parts, const zdsp_fdl_convolver_config* config,
                          const derived* d) {
  parts->time_buffer = (float*)zdsp_alloc_scratch(allocator, (size_t)d->n, sizeof(float));
  parts->accumulator = (float*)zdsp_alloc_scratch(allocator, (size_t)d->stride, sizeof(float));
  parts->spectrum = (float*)zdsp_alloc_scratch(allocator, 2 * (size_t)d->bins, sizeof(float));
  if (uses_pairs(config)) {
    parts->accumulator2 = (float*)zdsp_alloc_scratch(allocator, (size_t)d->stride, sizeof(float));
    parts->pair_time = (float*)zdsp_alloc_scratch(allocator, 2 * (size_t)d->n, sizeof(float));
    parts->pair_spectrum = (float*)zdsp_alloc_scratch(allocator, 2 * (size_t)d->n, sizeof(float));
  }
}

static void set_dimensions(zdsp_fdl_convolver* parts, const zdsp_fdl_convolver_config* config, const derived* d) {
  parts->ops = &fdl_ops;
  parts->loader = &fdl_loader;
  parts->n = d->n;
  parts->p = d->p;
  parts->bins = d->bins;
  parts->k = d->k;
  parts->bins_padded = d->bins_padded;
  parts->stride = d->stride;
  parts->num_sets = d->num_sets;
  parts->num_inputs = config->num_inputs;
  parts->num_outputs = config->num_outputs;
  parts->max_cells = config->max_cells;
}

void zdsp_fdl_convolver_alloc(zdsp_allocator* allocator, zdsp_fdl_convolver** out,
                              const zdsp_fdl_convolver_config* config) {
  derived d;
  if (!check_config(allocator, config, &d)) return;
  zdsp_fdl_convolver parts;
  memset(&parts, 0, sizeof(parts));
  zdsp_fdl_convolver* fdl = (zdsp_fdl_convolver*)zdsp_alloc_persistent(allocator, 1, sizeof(*fdl), 1);
  carve_transforms(allocator, &parts, config, &d);
  carve_load_buffers(allocator, &parts, &d);
  for (int s = 0; s < d.num_sets; ++s) carve_set(allocator, &parts.sets[s], config, &d);
  carve_rings(allocator, &parts, config, &d);
  carve_scratch(allocator, &parts, config, &d);
  if (!zdsp_allocator_good(allocator)) return;
  set_dimensions(&parts, config, &d);
  *fdl = parts;
  if (out != NULL) *out = fdl;
}

static void empty_set(zdsp_fdl_convolver* fdl, zdsp_fdl_set* set) {
  set->num_cells = 0;
  set->input_mask = 0;
  set->output_mask = 0;
  __atomic_store_n(&set->num_taps, 0, __ATOMIC_RELAXED);
  memset(set->output_inputs, 0, (size_t)fdl->num_outputs * sizeof(uint64_t));
  memset(set->ring_lengths, 0, (size_t)fdl->num_inputs * sizeof(int32_t));
}

static void mark_rings_empty(zdsp_fdl_convolver* fdl) {
  if (fdl->k < 2) return;
  for (int i = 0; i < fdl->num_inputs; ++i) {
    float* ring = fdl->rings[i];
    for (int s = 0; s < fdl->k; ++s) mark_empty(ring + (size_t)s * fdl->stride, fdl->bins_padded);
  }
}

static int init_transforms(zdsp_fdl_convolver* fdl) {
  int status = zdsp_fft_init(fdl->forward, fdl->n, 0, ZDSP_FFT_REAL);
  if (status == ZDSP_OK) status = zdsp_fft_init(fdl->inverse, fdl->n, 1, ZDSP_FFT_REAL_SCALE_FWD);
  if (status == ZDSP_OK) status = zdsp_fft_init(fdl->load_forward, fdl->n, 0, ZDSP_FFT_REAL_SCALE_FWD);
  if (status == ZDSP_OK && fdl->pair_forward != NULL) {
    status = zdsp_fft_init(fdl->pair_forward, fdl->n, 0, ZDSP_FFT_COMPLEX);
    if (status == ZDSP_OK) status = zdsp_fft_init(fdl->pair_inverse, fdl->n, 1, ZDSP_FFT_COMPLEX_SCALE_FWD);
  }
  return status;
}

int zdsp_fdl_convolver_init(zdsp_fdl_convolver* fdl, const zdsp_fdl_convolver_config* config) {
  if (fdl == NULL || config == NULL) return ZDSP_ERR_ARG;
  derived d;
  if (!derive(config, &d)) return ZDSP_ERR_ARG;
  /* Everything was laid out for the configuration given at alloc. */
  if (d.n != fdl->n || d.k != fdl->k || d.num_sets != fdl->num_sets || config->num_inputs != fdl->num_inputs ||
      config->num_outputs != fdl->num_outputs || config->max_cells != fdl->max_cells) {
    return ZDSP_ERR_ARG;
  }
  fdl->ops = &fdl_ops;
  fdl->loader = &fdl_loader;
  fdl->log2n = zdsp_log2u((uint32_t)d.n);
  fdl->bins = d.bins;
  fdl->max_io = zdsp_max_int(fdl->num_inputs, fdl->num_outputs);
  fdl->diagonal = d.diagonal;
  fdl->keep_history = 0;
  drop_tails(fdl);
  fdl->tails_nonempty = 0;
  fdl->tails_set = -1;
  fdl->tails_twin = NULL;
  fdl->copy_twin = NULL;
  ++fdl->history_version;
  __atomic_store_n(&fdl->handover, 0, __ATOMIC_RELEASE);
  fdl->loading = 0;
  fdl->load_set = 0;
  fdl->flushed = 0;
  fdl->mac = zdsp_fdl_mac_select();
  int status = init_transforms(fdl);
  if (status != ZDSP_OK) return status;
  for (int s = 0; s < fdl->num_sets; ++s) empty_set(fdl, &fdl->sets[s]);
  const size_t spectra_bytes = (size_t)fdl->k * (size_t)fdl->stride * sizeof(float);
  for (int i = 0; i < fdl->num_inputs; ++i) {
    fdl->ring_positions[i] = 0;
    fdl->ring_lengths[i] = 0;
    memset(fdl->overlaps[i], 0, (size_t)fdl->p * sizeof(float));
    memset(fdl->rings[i], 0, spectra_bytes); /* the padding past the last bin stays zero */
  }
  for (int s = 0; s < fdl->num_sets; ++s) {
    for (int c = 0; c < fdl->max_cells; ++c) memset(fdl->sets[s].cells[c].spectra, 0, spectra_bytes);
  }
  mark_rings_empty(fdl);
  fdl->flushed = 1;
  return ZDSP_OK;
}

int zdsp_fdl_convolver_get_num_partitions(int fft_size, int taps) {
  int p = fft_size / 2;
  if (p <= 0 || taps <= 0) return 0;
  return (int)(((int64_t)taps + p - 1) / p);
}

int zdsp_fdl_convolver_can_handle(const zdsp_fdl_convolver* fdl, int num_inputs, int num_outputs, int taps) {
  if (fdl == NULL) return ZDSP_ERR_STATE;
  if (num_inputs > fdl->num_inputs || num_outputs > fdl->num_outputs) return ZDSP_ERR_STATE;
  if (zdsp_fdl_convolver_get_num_partitions(fdl->n, taps) > fdl->k) return ZDSP_ERR_STATE;
  return ZDSP_OK;
}

/* ---- loading (the loader's thread) ---- */

int zdsp_fdl_convolver_clear_cells(zdsp_processor* processor) {
  zdsp_fdl_convolver* fdl = (zdsp_fdl_convolver*)processor;
  if (fdl == NULL) return ZDSP_ERR_ARG;
  __atomic_fetch_and(&fdl->handover, ~(FDL_PRESENT | FDL_PLAYED), __ATOMIC_ACQ_REL);
  return ZDSP_OK;
}

/* Takes back a commit the audio thread has not switched to yet, then starts the new set on the
 * set that does not play. Once SWAP is clear the audio thread cannot switch, so that set stays
 * the loader's until the next commit. */
static zdsp_fdl_set* begin_load(zdsp_fdl_convolver* fdl) {
  const uint32_t handover = take_back_commit(fdl);
  fdl->load_set = other_set(fdl, handover);
  fdl->loading = 1;
  zdsp_fdl_set* set = &fdl->sets[fdl->load_set];
  empty_set(fdl, set);
  return set;
}

/* Partition j of the taps, zero-padded to N and transformed, into the cell's spectrum j. */
static void load_partitions(zdsp_fdl_convolver* fdl, zdsp_fdl_cell* cell, const float* taps, int num_taps) {
  const int p = fdl->p;
  float* buffer = fdl->load_buffer;
  for (int j = 0; j < cell->num_partitions; ++j) {
    int count = zdsp_min_int(num_taps - j * p, p);
    memcpy(buffer, taps + (size_t)j * p, (size_t)count * sizeof(float));
    memset(buffer + count, 0, (size_t)(fdl->n - count) * sizeof(float));
    zdsp_fft_rforward(fdl->load_forward, buffer, fdl->load_spectrum);
    zdsp_fdl_deinterleave(cell->spectra + (size_t)j * fdl->stride, fdl->load_spectrum, fdl->bins, fdl->bins_padded);
  }
}

int zdsp_fdl_convolver_load_cell(zdsp_processor* processor, int input, int output, const float* taps, int num_taps) {
  zdsp_fdl_convolver* fdl = (zdsp_fdl_convolver*)processor;
  if (fdl == NULL) return ZDSP_ERR_ARG;
  /* A cell longer than the configured partitions would run past its spectra. */
  if (input < 0 || input >= fdl->num_inputs || output < 0 || output >= fdl->num_outputs || taps == NULL ||
      num_taps < 0 || zdsp_fdl_convolver_get_num_partitions(fdl->n, num_taps) > fdl->k) {
    return ZDSP_ERR_ARG;
  }
  zdsp_fdl_set* set = fdl->loading ? &fdl->sets[fdl->load_set] : begin_load(fdl);
  if (set->num_cells >= fdl->max_cells) return ZDSP_ERR_ARG;
  if (fdl->diagonal && (input != set->num_cells || output != set->num_cells)) {
    return ZDSP_ERR_STATE;
  }

  zdsp_fdl_cell* cell = &set->cells[set->num_cells++];
  cell->num_partitions = zdsp_fdl_convolver_get_num_partitions(fdl->n, num_taps);
  cell->input = input;
  cell->output = output;
  set->input_mask |= (uint64_t)1 << input;
  set->output_mask |= (uint64_t)1 << output;
  set->output_inputs[output] |= (uint64_t)1 << input;
  if (num_taps > set->num_taps) __atomic_store_n(&set->num_taps, num_taps, __ATOMIC_RELAXED);
  load_partitions(fdl, cell, taps, num_taps);
  return ZDSP_OK;
}

static int compare_cells(const void* a, const void* b) {
  const zdsp_fdl_cell* x = (const zdsp_fdl_cell*)a;
  const zdsp_fdl_cell* y = (const zdsp_fdl_cell*)b;
  if (x->output != y->output) return x->output < y->output ? -1 : 1;
  if (x->input != y->input) return x->input < y->input ? -1 : 1;
  return 0;
}

int zdsp_fdl_convolver_load_commit(zdsp_processor* processor) {
  zdsp_fdl_convolver* fdl = (zdsp_fdl_convolver*)processor;
  if (fdl == NULL) return ZDSP_ERR_ARG;
  if (!fdl->loading) return ZDSP_ERR_STATE;
  zdsp_fdl_set* set = &fdl->sets[fdl->load_set];
  /* The history each input needs is kept with the set and takes effect when the set starts to
   * play: the set playing now keeps its own until then. */
  memset(set->ring_lengths, 0, (size_t)fdl->num_inputs * sizeof(int32_t));
  for (int c = 0; c < set->num_cells; ++c) {
    const zdsp_fdl_cell* cell = &set->cells[c];
    int32_t length = zdsp_max_int(cell->num_partitions, 1);
    if (length > set->ring_lengths[cell->input]) set->ring_lengths[cell->input] = length;
  }
  if (set->num_cells > 1) {
    qsort(set->cells, (size_t)set->num_cells, sizeof(zdsp_fdl_cell), compare_cells);
  }
  fdl->loading = 0;
  __atomic_fetch_add(&fdl->commits, 1u, __ATOMIC_RELAXED);
  /* Publishes the set: everything written above happens before the audio thread switches. */
  __atomic_fetch_or(&fdl->handover, FDL_SWAP | FDL_PRESENT, __ATOMIC_ACQ_REL);
  return ZDSP_OK;
}

/* With two sets the staged set is dropped and the one that plays goes on playing; with one set
 * the load rewrote the only set, which then has nothing left to play. */
int zdsp_fdl_convolver_load_cancel(zdsp_processor* processor) {
  zdsp_fdl_convolver* fdl = (zdsp_fdl_convolver*)processor;
  if (fdl == NULL) return ZDSP_ERR_ARG;
  fdl->loading = 0;
  if (fdl->num_sets == 2) {
    take_back_commit(fdl);
  } else {
    __atomic_fetch_and(&fdl->handover, ~(FDL_SWAP | FDL_PRESENT | FDL_PLAYED), __ATOMIC_ACQ_REL);
  }
  return ZDSP_OK;
}

int zdsp_fdl_convolver_load_filter(zdsp_fdl_convolver* fdl, const float* const* const* taps, int num_inputs,
                                   int num_outputs, int num_taps) {
  if (taps == NULL) return ZDSP_ERR_ARG;
  const zdsp_fdl_filter_matrix matrix = {taps, num_inputs, num_outputs};
  return zdsp_fdl_convolver_load_filter_matrix(fdl, &matrix, num_taps);
}

int zdsp_fdl_convolver_load_filter_matrix(zdsp_fdl_convolver* fdl, const zdsp_fdl_filter_matrix* matrix, int num_taps) {
  if (fdl == NULL || matrix == NULL) return ZDSP_ERR_ARG;
  const int ni = zdsp_min_int(matrix->num_inputs, fdl->num_inputs);
  const int no = zdsp_min_int(matrix->num_outputs, fdl->num_outputs);
  for (int i = 0; i < ni && no > 0 && matrix->taps != NULL; ++i) {
    if (matrix->taps[i] == NULL) continue;
    for (int o = 0; o < no; ++o) {
      if (matrix->taps[i][o] == NULL) continue;
      int status = zdsp_fdl_convolver_load_cell((zdsp_processor*)fdl, i, o, matrix->taps[i][o], num_taps);
      if (status != ZDSP_OK) {
        zdsp_fdl_convolver_load_cancel((zdsp_processor*)fdl);
        return status;
      }
    }
  }
  return zdsp_fdl_convolver_load_commit((zdsp_processor*)fdl);
}

/* ---- processing ---- */

int zdsp_fdl_convolver_get_id(zdsp_processor* processor) {
  (void)processor;
  return ZDSP_ID_FDL_CONVOLVER;
}

int zdsp_fdl_convolver_get_latency(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

int zdsp_fdl_convolver_flush(zdsp_processor* processor) {
  zdsp_fdl_convolver* fdl = (zdsp_fdl_convolver*)processor;
  if (fdl->flushed) return ZDSP_OK;
  for (int i = 0; i < fdl->num_inputs; ++i) {
    memset(fdl->overlaps[i], 0, (size_t)fdl->p * sizeof(float));
  }
  mark_rings_empty(fdl);
  drop_tails(fdl);
  ++fdl->history_version;
  fdl->flushed = 1;
  return ZDSP_OK;
}

/* Frames the input's new block behind the previous one (a missing channel is silence) into
 * `frame`, and keeps the new block as the next overlap. */
static void frame_input(zdsp_fdl_convolver* fdl, int input, const float* samples, float* frame) {
  const int p = fdl->p;
  float* overlap = fdl->overlaps[input];
  memcpy(frame, overlap, (size_t)p * sizeof(float));
  if (samples != NULL) {
    memcpy(frame + p, samples, (size_t)p * sizeof(float));
    memcpy(overlap, samples, (size_t)p * sizeof(float));
  } else {
    memset(frame + p, 0, (size_t)p * sizeof(float));
    memset(overlap, 0, (size_t)p * sizeof(float));
  }
}

/* The ring slot for the input's new block; the position then steps back by one. */
static float* next_slot(zdsp_fdl_convolver* fdl, int input) {
  int32_t length = fdl->ring_lengths[input];
  int32_t position = fdl->ring_positions[input];
  fdl->ring_positions[input] = position == 0 ? length - 1 : position - 1;
  return fdl->rings[input] + (size_t)position * fdl->stride;
}

static void take_input(zdsp_fdl_convolver* fdl, int input, const float* samples) {
  frame_input(fdl, input, samples, fdl->time_buffer);
  zdsp_fft_rforward(fdl->forward, fdl->time_buffer, fdl->spectrum);
  zdsp_fdl_deinterleave(next_slot(fdl, input), fdl->spectrum, fdl->bins, fdl->bins_padded);
}

/* Two inputs in one complex transform: z = a + i b, then A[k] = (Z[k] + conj Z[N-k]) / 2 and
 * B[k] = (Z[k] - conj Z[N-k]) / 2i. One complex transform of N costs well under two real ones. */
static void take_input_pair(zdsp_fdl_convolver* fdl, int a, const float* samples_a, int b, const float* samples_b) {
  const int p = fdl->p;
  float* z = fdl->pair_time;
  zdsp_fdl_zip(z, fdl->overlaps[a], fdl->overlaps[b], p);
  zdsp_fdl_zip(z + 2 * p, samples_a, samples_b, p);
  if (samples_a != NULL) {
    memcpy(fdl->overlaps[a], samples_a, (size_t)p * sizeof(float));
  } else {
    memset(fdl->overlaps[a], 0, (size_t)p * sizeof(float));
  }
  if (samples_b != NULL) {
    memcpy(fdl->overlaps[b], samples_b, (size_t)p * sizeof(float));
  } else {
    memset(fdl->overlaps[b], 0, (size_t)p * sizeof(float));
  }
  zdsp_fft_complex(fdl->pair_forward, z, fdl->pair_spectrum);
  float* slot_a = next_slot(fdl, a);
  float* slot_b = next_slot(fdl, b);
  zdsp_fdl_split_pair(slot_a, slot_b, fdl->pair_spectrum, fdl->n, fdl->bins_padded);
}

/* Adds the cell's partitions times the matching input blocks into `acc`; the first product
 * initialises it. Partition j meets the block of j blocks ago; partitions that meet no block yet
 * are skipped. */
static void accumulate_from(zdsp_fdl_convolver* fdl, const zdsp_fdl_convolver* history, const zdsp_fdl_cell* cell,
                            int32_t slot, int from, int to, float* acc, int* initialised) {
  const int32_t input = cell->input;
  const int32_t length = history->ring_lengths[input];
  const float* ring = history->rings[input];
  const size_t stride = (size_t)fdl->stride;
  const float* xs[ZDSP_FDL_MAX_PARTITIONS];
  const float* hs[ZDSP_FDL_MAX_PARTITIONS];
  int count = 0;
  if (slot >= length) slot -= length;
  for (int j = from; j < to; ++j) {
    const float* x = ring + (size_t)slot * stride;
    if (!spectrum_empty(x, fdl->bins_padded)) {
      xs[count] = x;
      hs[count] = cell->spectra + (size_t)j * stride;
      ++count;
    }
    if (++slot >= length) slot = 0;
  }
  if (count == 0) return;
  fdl->mac(acc, xs, hs, count, fdl->bins_padded, !*initialised);
  *initialised = 1;
}

static void accumulate_range(zdsp_fdl_convolver* fdl, const zdsp_fdl_cell* cell, int32_t slot, int from, int to,
                             float* acc, int* initialised) {
  accumulate_from(fdl, fdl, cell, slot, from, to, acc, initialised);
}

static void accumulate(zdsp_fdl_convolver* fdl, const zdsp_fdl_cell* cell, float* acc, int* initialised) {
  accumulate_range(fdl, cell, fdl->ring_positions[cell->input] + 1, 0, cell->num_partitions, acc, initialised);
}

/* An output's sum for this block: its tail computed ahead, when there is one, plus the first
 * partitions; otherwise every partition now. */
static int tail_ready(const zdsp_fdl_convolver* fdl, int output) {
  return (fdl->tails_ready & ((uint64_t)1 << output)) != 0;
}

static void start_from_tail(zdsp_fdl_convolver* fdl, int output, float* acc, int* initialised) {
  if ((fdl->tails_nonempty & ((uint64_t)1 << output)) != 0) {
    memcpy(acc, fdl->tails + (size_t)output * fdl->stride, (size_t)fdl->stride * sizeof(float));
    *initialised = 1;
  }
}

static void accumulate_cell(zdsp_fdl_convolver* fdl, const zdsp_fdl_cell* cell, int from_tail, float* acc,
                            int* initialised) {
  if (!from_tail) {
    accumulate(fdl, cell, acc, initialised);
    return;
  }
  accumulate_range(fdl, cell, fdl->ring_positions[cell->input] + 1, 0, zdsp_min_int(cell->num_partitions, 1), acc,
                   initialised);
}

/* The last P samples of a frame of N to the output. */
static void deliver(const zdsp_fdl_convolver* fdl, const float* frame, float* output, int mode) {
  const int p = fdl->p;
  if (output == NULL) return;
  if (mode == ZDSP_MODE_WRITE) {
    memcpy(output, frame + p, (size_t)p * sizeof(float));
  } else {
    zdsp_vector_add_inplace(output, frame + p, (uint32_t)p);
  }
}

static void emit(zdsp_fdl_convolver* fdl, const float* acc, int initialised, float* output, int mode) {
  const int p = fdl->p;
  if (output == NULL) return;
  if (!initialised) {
    if (mode == ZDSP_MODE_WRITE) memset(output, 0, (size_t)p * sizeof(float));
    return;
  }
  if (mode != ZDSP_MODE_WRITE && mode != ZDSP_MODE_ADD) return;
  zdsp_fdl_interleave(fdl->spectrum, acc, fdl->bins, fdl->bins_padded);
  zdsp_fft_rbackward(fdl->inverse, fdl->spectrum, fdl->time_buffer);
  deliver(fdl, fdl->time_buffer, output, mode);
}

/* Two outputs from one complex inverse: Z = A + i B over the full circle (the upper half from
 * the conjugate symmetry of both), whose real and imaginary parts are the two outputs. */
static void emit_pair(zdsp_fdl_convolver* fdl, const float* acc_a, float* output_a, const float* acc_b, float* output_b,
                      int mode) {
  if (mode != ZDSP_MODE_WRITE && mode != ZDSP_MODE_ADD) return;
  zdsp_fdl_join_pair(fdl->pair_spectrum, acc_a, acc_b, fdl->n, fdl->bins_padded);
  zdsp_fft_complex(fdl->pair_inverse, fdl->pair_spectrum, fdl->pair_time);
  const int p = fdl->p;
  zdsp_fdl_unzip(output_a, output_b, fdl->pair_time + 2 * p, p, mode == ZDSP_MODE_ADD);
}

static void zero_output(const zdsp_fdl_convolver* fdl, float* output) {
  if (output != NULL) memset(output, 0, (size_t)fdl->p * sizeof(float));
}

/* Keeping the history: the inputs the set did not take go into their rings all the same. */
static void take_other_inputs(zdsp_fdl_convolver* fdl, uint64_t taken, float* const* inputs, int num_inputs) {
  int waiting = -1;
  for (int i = 0; i < fdl->num_inputs; ++i) {
    if ((taken & ((uint64_t)1 << i)) != 0) continue;
    const float* samples = i < num_inputs ? inputs[i] : NULL;
    if (fdl->pair_forward == NULL) {
      take_input(fdl, i, samples);
    } else if (waiting < 0) {
      waiting = i;
    } else {
      take_input_pair(fdl, waiting, waiting < num_inputs ? inputs[waiting] : NULL, i, samples);
      waiting = -1;
    }
  }
  if (waiting >= 0) take_input(fdl, waiting, waiting < num_inputs ? inputs[waiting] : NULL);
}

static void process_diagonal(zdsp_fdl_convolver* fdl, zdsp_context* context, const zdsp_fdl_set* set,
                             float* const* inputs, int num_inputs, float* const* outputs, int num_outputs, int mode) {
  const int cells = set->num_cells;
  uint64_t taken = 0;
  int c = 0;
  while (c < cells) {
    if (c >= num_inputs || c >= num_outputs) {
      ++c;
      continue;
    }
    zdsp_context_yield(context);
    const zdsp_fdl_cell* cell = &set->cells[c];
    const int paired = fdl->pair_forward != NULL && c + 1 < cells && c + 1 < num_inputs && c + 1 < num_outputs;
    if (!paired) {
      take_input(fdl, cell->input, inputs[cell->input]);
      taken |= (uint64_t)1 << cell->input;
      int initialised = 0;
      const int from_tail = tail_ready(fdl, cell->output);
      if (from_tail) start_from_tail(fdl, cell->output, fdl->accumulator, &initialised);
      accumulate_cell(fdl, cell, from_tail, fdl->accumulator, &initialised);
      emit(fdl, fdl->accumulator, initialised, outputs[cell->output], mode);
      ++c;
      continue;
    }
    const zdsp_fdl_cell* next = &set->cells[c + 1];
    take_input_pair(fdl, cell->input, inputs[cell->input], next->input, inputs[next->input]);
    taken |= ((uint64_t)1 << cell->input) | ((uint64_t)1 << next->input);
    int first = 0, second = 0;
    const int first_tail = tail_ready(fdl, cell->output), second_tail = tail_ready(fdl, next->output);
    if (first_tail) start_from_tail(fdl, cell->output, fdl->accumulator, &first);
    if (second_tail) start_from_tail(fdl, next->output, fdl->accumulator2, &second);
    accumulate_cell(fdl, cell, first_tail, fdl->accumulator, &first);
    accumulate_cell(fdl, next, second_tail, fdl->accumulator2, &second);
    if (first && second) {
      emit_pair(fdl, fdl->accumulator, outputs[cell->output], fdl->accumulator2, outputs[next->output], mode);
    } else {
      emit(fdl, fdl->accumulator, first, outputs[cell->output], mode);
      emit(fdl, fdl->accumulator2, second, outputs[next->output], mode);
    }
    c += 2;
  }
  if (fdl->keep_history) take_other_inputs(fdl, taken, inputs, num_inputs);
}

static void process_matrix(zdsp_fdl_convolver* fdl, zdsp_context* context, const zdsp_fdl_set* set,
                           float* const* inputs, int num_inputs, float* const* outputs, int num_outputs, int mode) {
  int waiting = -1; /* a used input waiting for a partner */
  for (int i = 0; i < fdl->num_inputs; ++i) {
    if ((set->input_mask & ((uint64_t)1 << i)) == 0) continue;
    if (fdl->pair_forward == NULL) {
      take_input(fdl, i, i < num_inputs ? inputs[i] : NULL);
    } else if (waiting < 0) {
      waiting = i;
    } else {
      take_input_pair(fdl, waiting, waiting < num_inputs ? inputs[waiting] : NULL, i,
                      i < num_inputs ? inputs[i] : NULL);
      waiting = -1;
    }
  }
  if (waiting >= 0) take_input(fdl, waiting, waiting < num_inputs ? inputs[waiting] : NULL);
  if (fdl->keep_history) take_other_inputs(fdl, set->input_mask, inputs, num_inputs);

  /* Cells are grouped by output; each output's sum is transformed back, two at a time. */
  int held = -1; /* an output whose sum waits in the first accumulator for a partner */
  int c = 0;
  while (c < set->num_cells) {
    zdsp_context_yield(context);
    const int32_t output = set->cells[c].output;
    float* acc = held >= 0 ? fdl->accumulator2 : fdl->accumulator;
    int initialised = 0;
    const int from_tail = tail_ready(fdl, output);
    if (from_tail) start_from_tail(fdl, output, acc, &initialised);
    for (; c < set->num_cells && set->cells[c].output == output; ++c) {
      accumulate_cell(fdl, &set->cells[c], from_tail, acc, &initialised);
    }
    if (output >= num_outputs) continue;
    if (!initialised || fdl->pair_forward == NULL) {
      emit(fdl, acc, initialised, outputs[output], mode);
    } else if (held < 0) {
      held = output;
    } else {
      emit_pair(fdl, fdl->accumulator, outputs[held], fdl->accumulator2, outputs[output], mode);
      held = -1;
    }
  }
  if (held >= 0) emit(fdl, fdl->accumulator, 1, outputs[held], mode);
}

/* The set to play for this call: a committed set is taken over here, in one compare-and-swap
 * against the loader taking it back. Returns -1 when there is no filter. */
static int take_set(zdsp_fdl_convolver* fdl) {
  uint32_t handover = handover_load(fdl);
  int current;
  for (;;) {
    if ((handover & FDL_PRESENT) == 0) return -1;
    if ((handover & FDL_SWAP) == 0) return (int)(handover & FDL_PLAYING);
    current = other_set(fdl, handover);
    if (handover_swap(fdl, &handover, (handover & ~(FDL_SWAP | FDL_PLAYING)) | (uint32_t)current | FDL_PLAYED)) break;
  }
  /* Kept history stays as it is: every input already holds the K blocks any set can use. What was
   * computed ahead was for the other set, unless it was computed for this very commit. */
  if (fdl->tails_twin != NULL || fdl->tails_set != current ||
      fdl->tails_commits != __atomic_load_n(&fdl->commits, __ATOMIC_ACQUIRE)) {
    drop_tails(fdl);
  }
  fdl->tails_commits = 0;
  if (fdl->keep_history) return current;
  const zdsp_fdl_set* set = &fdl->sets[current];
  for (int i = 0; i < fdl->num_inputs; ++i) {
    fdl->ring_positions[i] = 0;
    fdl->ring_lengths[i] = set->ring_lengths[i];
  }
  mark_rings_empty(fdl);
  return current;
}

int zdsp_fdl_convolver_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                               float* const* outputs, int num_outputs, int frames, int mode) {
  zdsp_fdl_convolver* fdl = (zdsp_fdl_convolver*)processor;
  fdl->flushed = 0;
  ++fdl->history_version;
  if ((handover_load(fdl) & FDL_PRESENT) == 0) {
    zdsp_context_longjmp_fmt(context, ZDSP_ERR_STATE, "FDL not initialized");
    return ZDSP_ERR_STATE;
  }
  if (frames != fdl->p) {
    zdsp_context_longjmp_fmt(context, ZDSP_ERR_FRAMES, "num_frames(%d) != nfft2(%d)", frames, fdl->p);
    return ZDSP_ERR_FRAMES;
  }
  const int current = take_set(fdl);
  if (current < 0) {
    zdsp_context_longjmp_fmt(context, ZDSP_ERR_STATE, "FDL not initialized");
    return ZDSP_ERR_STATE;
  }

  if (fdl->tails_set != current) drop_tails(fdl);
  const zdsp_fdl_set* set = &fdl->sets[current];
  const int configured_outputs = zdsp_min_int(fdl->num_outputs, num_outputs);
  if (fdl->diagonal) {
    process_diagonal(fdl, context, set, inputs, num_inputs, outputs, num_outputs, mode);
    drop_tails(fdl);
    if (mode == ZDSP_MODE_WRITE) {
      for (int o = set->num_cells; o < configured_outputs; ++o) zero_output(fdl, outputs[o]);
    }
    return ZDSP_OK;
  }
  process_matrix(fdl, context, set, inputs, num_inputs, outputs, num_outputs, mode);
  drop_tails(fdl);
  if (mode == ZDSP_MODE_WRITE) {
    for (int o = 0; o < configured_outputs; ++o) {
      if ((set->output_mask & ((uint64_t)1 << o)) == 0) zero_output(fdl, outputs[o]);
    }
  }
  return ZDSP_OK;
}

/* The committed set when one waits for the swap, else the playing one. */
int zdsp_fdl_convolver_get_response_length(zdsp_processor* processor) {
  zdsp_fdl_convolver* fdl = (zdsp_fdl_convolver*)processor;
  if (fdl == NULL) return 0;
  const uint32_t handover = handover_load(fdl);
  if ((handover & FDL_PRESENT) == 0) return 0;
  const int set = (handover & FDL_SWAP) != 0 ? other_set(fdl, handover) : (int)(handover & FDL_PLAYING);
  return zdsp_max_int(__atomic_load_n(&fdl->sets[set].num_taps, __ATOMIC_RELAXED) - 1, 0);
}

int zdsp_fdl_convolver_keep_history(zdsp_fdl_convolver* fdl) {
  if (fdl == NULL) return ZDSP_ERR_ARG;
  fdl->keep_history = 1;
  drop_tails(fdl);
  ++fdl->history_version;
  for (int i = 0; i < fdl->num_inputs; ++i) {
    fdl->ring_positions[i] = 0;
    fdl->ring_lengths[i] = fdl->k;
  }
  mark_rings_empty(fdl);
  return ZDSP_OK;
}

static int same_history_layout(const zdsp_fdl_convolver* fdl, const zdsp_fdl_convolver* twin) {
  return fdl != NULL && twin != NULL && fdl != twin && fdl->keep_history && twin->keep_history && fdl->n == twin->n &&
         fdl->k == twin->k && fdl->stride == twin->stride && fdl->num_inputs == twin->num_inputs;
}

static void copy_inputs(zdsp_fdl_convolver* fdl, const zdsp_fdl_convolver* twin, int from, int to) {
  const size_t spectra_bytes = (size_t)fdl->k * (size_t)fdl->stride * sizeof(float);
  for (int i = from; i < to; ++i) {
    fdl->ring_positions[i] = twin->ring_positions[i];
    fdl->ring_lengths[i] = twin->ring_lengths[i];
    memcpy(fdl->rings[i], twin->rings[i], spectra_bytes);
    memcpy(fdl->overlaps[i], twin->overlaps[i], (size_t)fdl->p * sizeof(float));
  }
}

static int copy_is_current(const zdsp_fdl_convolver* fdl, const zdsp_fdl_convolver* twin) {
  return fdl->copy_twin == twin && fdl->copy_version == twin->history_version &&
         fdl->copy_own_version == fdl->history_version;
}

void zdsp_fdl_convolver_copy_history_ahead(zdsp_fdl_convolver* fdl, const zdsp_fdl_convolver* twin, int end) {
  if (!same_history_layout(fdl, twin)) return;
  if (!copy_is_current(fdl, twin)) {
    fdl->copy_twin = twin;
    fdl->copy_version = twin->history_version;
    fdl->copied_inputs = 0;
  }
  end = zdsp_min_int(end, fdl->num_inputs);
  if (end > fdl->copied_inputs) {
    copy_inputs(fdl, twin, fdl->copied_inputs, end);
    fdl->copied_inputs = end;
    fdl->flushed = 0; /* a flush from here on has something to clear */
  }
  fdl->copy_own_version = fdl->history_version;
}

int zdsp_fdl_convolver_adopt_history(zdsp_fdl_convolver* fdl, const zdsp_fdl_convolver* twin) {
  if (!same_history_layout(fdl, twin)) return -1;
  /* Inputs copied ahead from the same history need no second copy. */
  const int copied = copy_is_current(fdl, twin) ? fdl->copied_inputs : 0;
  copy_inputs(fdl, twin, copied, fdl->num_inputs);
  fdl->copy_twin = NULL;
  fdl->flushed = twin->flushed;
  /* What was computed ahead from the twin's history holds for this copy of it. */
  if (fdl->tails_twin != twin || fdl->tails_version != twin->history_version) drop_tails(fdl);
  fdl->tails_twin = NULL;
  ++fdl->history_version;
  return 0;
}

/* Computes the tails of the cells of `current`, in set order, up to the share done / total of
 * them, from the history of `history` (the convolver itself or its twin). An output's tail is
 * ready once its last cell is in; the next process call computes the others in full. */
static void prepare_tails_of(zdsp_fdl_convolver* fdl, const zdsp_fdl_convolver* history, int current, int done,
                             int total) {
  const zdsp_fdl_set* set = &fdl->sets[current];
  if (total <= 0 || done <= 0) return;
  const int end = done >= total ? set->num_cells : (int)(((int64_t)set->num_cells * done + total - 1) / total);
  for (int c = fdl->tails_cursor; c < end; ++c) {
    const zdsp_fdl_cell* cell = &set->cells[c];
    const int32_t output = cell->output;
    const uint64_t bit = (uint64_t)1 << output;
    if (c == 0 || set->cells[c - 1].output != output) fdl->tails_nonempty &= ~bit;
    int initialised = (fdl->tails_nonempty & bit) != 0;
    /* The next block goes into the slot at the position: partition j meets the block j - 1 before it. */
    accumulate_from(fdl, history, cell, history->ring_positions[cell->input] + 1, 1, cell->num_partitions,
                    fdl->tails + (size_t)output * fdl->stride, &initialised);
    if (initialised) fdl->tails_nonempty |= bit;
    if (c + 1 == set->num_cells || set->cells[c + 1].output != output) fdl->tails_ready |= bit;
  }
  if (end > fdl->tails_cursor) fdl->tails_cursor = end;
}

void zdsp_fdl_convolver_prepare_tails(zdsp_fdl_convolver* fdl, int done, int total) {
  if (fdl == NULL || !fdl->keep_history) return;
  const uint32_t handover = handover_load(fdl);
  /* Without a filter, or with another set about to take over, there is nothing to prepare. */
  if ((handover & FDL_PRESENT) == 0 || (handover & FDL_SWAP) != 0) return;
  const int current = (int)(handover & FDL_PLAYING);
  if (fdl->tails_set != current || fdl->tails_twin != NULL) {
    drop_tails(fdl);
    fdl->tails_set = current;
    fdl->tails_twin = NULL;
    fdl->tails_commits = 0;
  }
  prepare_tails_of(fdl, fdl, current, done, total);
}

void zdsp_fdl_convolver_prepare_tails_from(zdsp_fdl_convolver* fdl, const zdsp_fdl_convolver* twin, int done,
                                           int total) {
  if (!same_history_layout(fdl, twin)) return;
  /* The committed set that the next block takes over; only the loader's next commit or take-back
   * changes it, which the count of commits tells. */
  const uint32_t handover = handover_load(fdl);
  if ((handover & FDL_PRESENT) == 0 || (handover & FDL_SWAP) == 0) return;
  const int pending = other_set(fdl, handover);
  const uint32_t commits = __atomic_load_n(&fdl->commits, __ATOMIC_ACQUIRE);
  if (fdl->tails_twin != twin || fdl->tails_version != twin->history_version || fdl->tails_set != pending ||
      fdl->tails_commits != commits) {
    drop_tails(fdl);
    fdl->tails_twin = twin;
    fdl->tails_version = twin->history_version;
    fdl->tails_set = pending;
    fdl->tails_commits = commits;
  }
  prepare_tails_of(fdl, twin, pending, done, total);
}
