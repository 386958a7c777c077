/*
 * Wraps one of three room-correction filter structures (FIIR, DRFIR or MRFIR, chosen by the
 * configuration) behind the common processor interface. Allocation and initialisation each build
 * the same size description from the configuration, so both must be given equal settings;
 * allocation creates the convolvers, initialisation prepares them. A loader then stages cells or
 * channels, commits them and raises has_filter, after which processing is passed to the wrapped
 * structure instead of writing silence. The has_filter flag and the latency word are read and
 * written atomically, since they connect the loading side with the processing side.
 */
#include "zhdsp_rc_processor.h"

#include <stddef.h>
#include <string.h>

#include "zdsp/zdsp_coefficients.h"
#include "zdsp/zdsp_fir_convolver.h"
#include "zdsp/zdsp_unit_processor.h"
#include "zhdsp_common.h"

/* These functions receive the lane as a zdsp_processor and cast it back to zhdsp_rc_processor, so
   ops has to stay the first field of that struct. History adoption is not in the table and is
   called directly. */
static const zdsp_processor_ops rc_ops = {
    .get_id = zhdsp_rc_processor_get_id,
    .get_latency = zhdsp_rc_processor_get_latency,
    .flush = zhdsp_rc_processor_flush,
    .process = zhdsp_rc_processor_process,
    .get_response_length = zhdsp_rc_processor_get_response_length,
};

/* Shared by allocation and initialisation so that both see identical sizes. Returns 0, with c
   untouched, when zhdsp_rc_get_info has no entry for the rate and block size; the partition size
   comes from that lookup and the limits on taps and sections from the configuration. */
static int fiir_config_of(zdsp_fiir_processor_config* c, const zhdsp_config* config, int channels, int rate,
                          int block_size) {
  zhdsp_rc_info info;
  if (!zhdsp_rc_get_info(&info, config, rate, block_size)) return 0;
  memset(c, 0, sizeof(*c));
  c->fft_size = info.partition_size;
  c->max_taps = config->fiir_num_taps;
  c->max_sections = config->fiir_num_sections;
  c->num_channels = channels;
  c->frames = block_size;
  return 1;
}

/* Failure is reported only by marking the allocator bad; *out is then left as it was, so callers
   start it at NULL and check the allocator. */
void zhdsp_fiir_rc_processor_alloc(zdsp_allocator* allocator, zdsp_fiir_processor** out, const zhdsp_config* config,
                                   int channels, int rate, int block_size) {
  zdsp_fiir_processor_config c;
  if (!fiir_config_of(&c, config, channels, rate, block_size)) {
    zdsp_allocator_set_bad(allocator, "samplerate (%d) not supported", rate);
    return;
  }
  zdsp_fiir_processor_alloc(allocator, out, &c);
}

/* Rebuilds the configuration instead of storing it, so the arguments must match those given to the
   allocation, or the sizes would not fit the memory laid out there. */
int zhdsp_fiir_rc_processor_init(zdsp_fiir_processor* processor, const zhdsp_config* config, int channels, int rate,
                                 int block_size) {
  zdsp_fiir_processor_config c;
  if (processor == NULL || !fiir_config_of(&c, config, channels, rate, block_size)) return ZHDSP_ERR_ARG;
  return zdsp_fiir_processor_init(processor, &c);
}

int zhdsp_fiir_rc_processor_set_fiir_element(zdsp_fiir_processor* processor, int channel, const float* taps,
                                             int num_taps, const zdsp_piir_section* sections, int num_sections) {
  return zdsp_fiir_processor_set_fiir_element(processor, channel, taps, num_taps, sections, num_sections);
}

int zhdsp_fiir_rc_processor_commit(zdsp_fiir_processor* processor) { return zdsp_fiir_processor_commit(processor); }

/* ---- DRFIR ---- */

int zhdsp_drfir_initial_hi_delay(const zhdsp_config* config, int rate) {
  /* The milliseconds are turned into samples and cut to a whole number, then the delay of the
     decimation chain is added. For example, 2.5 ms at 44100 Hz gives 110.25, so 110 samples plus
     the chain's delay. A negative setting counts as 0, which leaves the chain's delay alone. */
  int64_t samples = (int64_t)((double)config->drfir_hi_delay_ms * (double)rate / 1000.0);
  if (samples < 0) samples = 0;
  return (int)samples + zdsp_coefficients_delay(ZHDSP_DRFIR_CHAIN);
}

/* Working description that lives on the stack of drfir_alloc or drfir_init. Its dual_rate part
   holds pointers back to the struct itself, so it must be filled in place and not copied
   afterwards. */
typedef struct drfir_layout {
  zdsp_fdl_convolver_config paths[2];
  zdsp_dual_rate_config dual_rate;
  zhdsp_drfir* drfir;
} drfir_layout;

/* Cell capacity of the low-rate path. Without the full topology only the diagonal is held, so 2
   inputs and 6 outputs need 2 cells; with it the configured limit applies, or the whole matrix (12
   cells here) when the limit is 0 or negative. */
static int drfir_cells(const zhdsp_config* config, int inputs, int outputs) {
  int diagonal = inputs < outputs ? inputs : outputs;
  if (config->teltra_topology != ZHDSP_TELTRA_TOPOLOGY_FULL) return diagonal;
  return config->drfir_max_cells > 0 ? config->drfir_max_cells : inputs * outputs;
}

/* Besides handing the convolver to the dual-rate structure, this keeps a typed pointer in the
   DRFIR record. Initialisation, cell loading and history adoption reach the convolvers through
   that pointer. */
static void alloc_path(zdsp_allocator* allocator, zdsp_processor** out, drfir_layout* l, int path) {
  zdsp_fdl_convolver* fdl = NULL;
  zdsp_fdl_convolver_alloc(allocator, &fdl, &l->paths[path]);
  l->drfir->convolvers[path] = fdl;
  *out = (zdsp_processor*)fdl;
}

static void alloc_high(zdsp_allocator* allocator, zdsp_processor** out, void* user) {
  alloc_path(allocator, out, (drfir_layout*)user, ZHDSP_DRFIR_FULL_RATE);
}

static void alloc_low(zdsp_allocator* allocator, zdsp_processor** out, void* user) {
  alloc_path(allocator, out, (drfir_layout*)user, ZHDSP_DRFIR_LOW_RATE);
}

/* Fills the sizes of both paths and also writes the starting delays, so calling it for
   initialisation resets them. Returns 0 for an unknown rate and block size or for an input count
   outside 0 to 64; that bound keeps the delay loop inside its array. */
static int drfir_layout_of(drfir_layout* l, zhdsp_drfir* drfir, const zhdsp_config* config, int inputs, int outputs,
                           int rate, int block_size) {
  zhdsp_rc_info info;
  if (!zhdsp_rc_get_info(&info, config, rate, block_size) || inputs > ZHDSP_DRFIR_MAX_INPUTS || inputs < 0) return 0;
  const int factor = zdsp_coefficients_factor(ZHDSP_DRFIR_CHAIN);
  memset(l, 0, sizeof(*l));
  l->drfir = drfir;
  const int diagonal = inputs < outputs ? inputs : outputs;
  zdsp_fdl_convolver_config* high = &l->paths[ZHDSP_DRFIR_FULL_RATE];
  high->double_buffer = 0;
  high->fft_size = info.partition_size;
  high->max_taps = config->drfir_num_hi_taps;
  high->num_inputs = inputs;
  high->num_outputs = outputs;
  /* The full-rate path filters each input into its own output only, so it needs no more cells than
     the smaller of the two channel counts, whatever the topology. */
  high->max_cells = diagonal;
  zdsp_fdl_convolver_config* low = &l->paths[ZHDSP_DRFIR_LOW_RATE];
  low->double_buffer = 0;
  /* The low-rate path runs slower by this factor, so dividing the partition by it keeps both
     partitions equally long in time. With a factor of 16, a partition of 1024 becomes 64. */
  low->fft_size = info.partition_size / factor;
  low->max_taps = config->drfir_num_lo_taps;
  low->num_inputs = inputs;
  low->num_outputs = outputs;
  low->max_cells = drfir_cells(config, inputs, outputs);
  /* While measuring, the record is the shared safe space: the delays must come from elsewhere. */
  static int32_t measuring_delays[ZHDSP_DRFIR_MAX_INPUTS];
  int32_t* delays = zdsp_in_safe_space(drfir) ? measuring_delays : drfir->hi_delays;
  const int initial = zhdsp_drfir_initial_hi_delay(config, rate);
  for (int i = 0; i < inputs; ++i) delays[i] = initial;
  l->dual_rate.coefficient_set = ZHDSP_DRFIR_CHAIN;
  l->dual_rate.num_inputs = inputs;
  l->dual_rate.num_outputs = outputs;
  l->dual_rate.frames = block_size;
  /* The delays are passed by pointer, which is why they sit in the persistent record or in static
     storage and not in the layout on the stack. */
  l->dual_rate.hi_delays = delays;
  l->dual_rate.hi_alloc = alloc_high;
  l->dual_rate.hi_user = l;
  l->dual_rate.lo_alloc = alloc_low;
  l->dual_rate.lo_user = l;
  return 1;
}

static void drfir_alloc(zdsp_allocator* allocator, zhdsp_drfir** out, const zhdsp_config* config, int inputs,
                        int outputs, int rate, int block_size) {
  zhdsp_drfir* drfir = (zhdsp_drfir*)zdsp_alloc_persistent(allocator, 1, sizeof(*drfir), 1);
  if (drfir == NULL) {
    zdsp_allocator_set_bad(allocator, "DRFIR: out of memory");
    return;
  }
  drfir_layout l;
  if (!drfir_layout_of(&l, drfir, config, inputs, outputs, rate, block_size)) {
    zdsp_allocator_set_bad(allocator, "samplerate (%d) not supported", rate);
    return;
  }
  zdsp_dual_rate_processor* dual_rate = NULL;
  /* The dual-rate allocation creates the two convolvers through alloc_high and alloc_low, which
     need l.drfir to be set already. It therefore comes after the layout is complete. */
  zdsp_dual_rate_alloc(allocator, &dual_rate, &l.dual_rate);
  drfir->dual_rate = dual_rate;
  if (out != NULL) *out = drfir;
}

/* Prepares both convolvers before the dual-rate structure that runs them, and turns on history
   keeping last, once everything is set up. The first failing status stops the later steps and is
   returned. */
static int drfir_init(zhdsp_drfir* drfir, const zhdsp_config* config, int inputs, int outputs, int rate,
                      int block_size) {
  drfir_layout l;
  if (!drfir_layout_of(&l, drfir, config, inputs, outputs, rate, block_size)) return ZHDSP_ERR_ARG;
  int status = zdsp_fdl_convolver_init(drfir->convolvers[ZHDSP_DRFIR_FULL_RATE], &l.paths[ZHDSP_DRFIR_FULL_RATE]);
  if (status == ZDSP_OK) {
    status = zdsp_fdl_convolver_init(drfir->convolvers[ZHDSP_DRFIR_LOW_RATE], &l.paths[ZHDSP_DRFIR_LOW_RATE]);
  }
  if (status == ZDSP_OK) status = zdsp_dual_rate_init(drfir->dual_rate, &l.dual_rate);
  /* The lanes of a stage hand their input history over at a switch (zhdsp_rc_processor_adopt_history). */
  for (int path = 0; path < 2 && status == ZDSP_OK; ++path)
    status = zdsp_fdl_convolver_keep_history(drfir->convolvers[path]);
  return status;
}

/* Common guard for the per-path calls: it gives NULL for a missing lane, a lane of another
   topology or a path other than 0 and 1. The callers turn that into ZHDSP_ERR_ARG, or into "not
   loading". */
static zdsp_processor* drfir_path(const zhdsp_rc_processor* rc, int path) {
  if (rc == NULL || rc->drfir == NULL || path < 0 || path > 1) return NULL;
  return (zdsp_processor*)rc->drfir->convolvers[path];
}

/* Only stages the cell in one path; it takes effect with a commit of that same path. Input and
   output are not checked here but left to the convolver. */
int zhdsp_drfir_rc_processor_load_cell(zhdsp_rc_processor* rc, int path, int input, int output, const float* taps,
                                       int count) {
  zdsp_processor* fdl = drfir_path(rc, path);
  if (fdl == NULL) return ZHDSP_ERR_ARG;
  return zdsp_cell_loader_of(fdl)->load_cell(fdl, input, output, taps, count);
}

/* Lets the loader find a path that received no cells, so that it can stage an empty set before
   committing. An invalid path reads as not loading. */
int zhdsp_drfir_rc_processor_loading(const zhdsp_rc_processor* rc, int path) {
  zdsp_processor* fdl = drfir_path(rc, path);
  return fdl != NULL && ((zdsp_fdl_convolver*)fdl)->loading;
}

int zhdsp_drfir_rc_processor_load_commit(zhdsp_rc_processor* rc, int path) {
  zdsp_processor* fdl = drfir_path(rc, path);
  if (fdl == NULL) return ZHDSP_ERR_ARG;
  return zdsp_cell_loader_of(fdl)->load_commit(fdl);
}

int zhdsp_drfir_rc_processor_load_cancel(zhdsp_rc_processor* rc, int path) {
  zdsp_processor* fdl = drfir_path(rc, path);
  if (fdl == NULL) return ZHDSP_ERR_ARG;
  return zdsp_cell_loader_of(fdl)->load_cancel(fdl);
}

/* Changes the delay in the dual-rate structure only; the hi_delays array in the record keeps its
   starting values. The input index is passed on unchecked. */
int zhdsp_drfir_rc_processor_set_hi_delay(zhdsp_rc_processor* rc, int input, int samples) {
  if (rc == NULL || rc->drfir == NULL) return ZHDSP_ERR_ARG;
  return zdsp_dual_rate_set_hi_delay(rc->drfir->dual_rate, input, samples);
}

/* ---- MRFIR ---- */

static const int32_t mrfir_factors[ZHDSP_MRFIR_LAYERS] = {1, 4, 4, 4};
/* Starting bulk delay of each layer, in layer order. A load can replace them one by one through
   zhdsp_mrfir_rc_processor_set_delay. */
static const int32_t mrfir_delays[ZHDSP_MRFIR_LAYERS] = {1104, 204, 102, 100};

/* Carries settings for both kinds of convolver for each layer; partitioned decides which of the
   two is used. As with the DRFIR layout, the layer table points back to this struct, so it must
   stay in place while in use. */
typedef struct mrfir_layout {
  zhdsp_mrfir* mrfir;
  zdsp_multi_rate_config multi_rate;
  zdsp_fir_convolver_config fir[ZHDSP_MRFIR_LAYERS];
  zdsp_fdl_convolver_config fdl[ZHDSP_MRFIR_LAYERS];
  int partitioned[ZHDSP_MRFIR_LAYERS];
  zdsp_multi_rate_layer_config* layers;
} mrfir_layout;

/* Creates the kind of convolver the layout chose for this layer and records it in the MRFIR
   record. The record holds plain processor pointers, so later code needs the partitioned flag to
   cast them back correctly. */
static void alloc_layer(zdsp_allocator* allocator, zdsp_processor** out, void* user, int layer) {
  mrfir_layout* l = (mrfir_layout*)user;
  if (l->partitioned[layer]) {
    zdsp_fdl_convolver* fdl = NULL;
    zdsp_fdl_convolver_alloc(allocator, &fdl, &l->fdl[layer]);
    *out = (zdsp_processor*)fdl;
  } else {
    zdsp_fir_convolver* fir = NULL;
    zdsp_fir_convolver_alloc(allocator, &fir, &l->fir[layer]);
    *out = (zdsp_processor*)fir;
  }
  l->mrfir->convolvers[layer] = *out;
}

/* Works out block size, convolver kind and cell count for each layer. Returns 0 when the slowest
   layer would get less than one sample per block: the decimation reaches 64, so a block of 63 is
   refused while 64 leaves one sample. */
static int mrfir_layout_of(mrfir_layout* l, zhdsp_mrfir* mrfir, const zhdsp_config* config, int inputs, int outputs,
                           int block_size) {
  memset(l, 0, sizeof(*l));
  l->mrfir = mrfir;
  /* While measuring, the record is the shared safe space: the layer table must live elsewhere. */
  static zdsp_multi_rate_layer_config measuring_layers[ZHDSP_MRFIR_LAYERS];
  l->layers = zdsp_in_safe_space(mrfir) ? measuring_layers : mrfir->layers;
  const int diagonal = inputs < outputs ? inputs : outputs;
  int decimation = 1;
  for (int k = 0; k < ZHDSP_MRFIR_LAYERS; ++k) {
    /* The factors multiply from layer to layer, giving 1, 4, 16 and 64. A block of 512 samples
       thus becomes 512, 128, 32 and 8. */
    decimation *= mrfir_factors[k];
    const int block = block_size / decimation;
    if (block < 1) return 0;
    /* Long blocks use the partitioned convolver and short ones the direct FIR. With a minimum of
       64 and blocks of 512, 128, 32 and 8, the first two layers are partitioned and the last two
       are not. */
    l->partitioned[k] = block >= config->mrfir_fdl_min_block;
    int cells = diagonal;
    /* Only the last layer, and only as a direct FIR, may hold a full input-by-output matrix; the
       others hold the diagonal. The configured limit can lower the count but not raise it: for 8
       by 8 channels a limit of 32 gives 32 cells, a limit of 100 still gives 64. */
    if (k == ZHDSP_MRFIR_LAYERS - 1 && !l->partitioned[k]) {
      cells = inputs * outputs;
      if (config->mrfir_max_cells > 0 && config->mrfir_max_cells < cells) cells = config->mrfir_max_cells;
    }
    /* Both initialisers are positional and depend on the field order of the two structs. The
       partitioned convolver gets a transform of twice the layer's block, so a block of 128 uses
       256. */
    l->fir[k] = (zdsp_fir_convolver_config){config->mrfir_num_taps, inputs, outputs, cells, block};
    l->fdl[k] = (zdsp_fdl_convolver_config){0, 2 * block, config->mrfir_num_taps, inputs, outputs, cells};
    zdsp_multi_rate_layer_config* layer = &l->layers[k];
    memset(layer, 0, sizeof(*layer));
    layer->alloc = alloc_layer;
    /* The table may lie in the persistent record while this pointer leads to the caller's stack,
       so it is valid only until the calling allocation or initialisation returns. */
    layer->user = l;
    layer->max_sections = config->mrfir_num_sos;
    /* Layer 0 runs at the full rate and needs no resampling filter. The other layers share one
       coefficient object, so it has to exist in the record before the layout is built. */
    layer->coefficients = k == 0 ? NULL : mrfir->resampling;
    layer->factor = mrfir_factors[k];
    layer->delay = mrfir_delays[k];
  }
  l->multi_rate.num_inputs = inputs;
  l->multi_rate.num_outputs = outputs;
  l->multi_rate.frames = block_size;
  l->multi_rate.num_layers = ZHDSP_MRFIR_LAYERS;
  l->multi_rate.layers = l->layers;
  return 1;
}

static void mrfir_alloc(zdsp_allocator* allocator, zhdsp_mrfir** out, const zhdsp_config* config, int inputs,
                        int outputs, int block_size) {
  zhdsp_mrfir* mrfir = (zhdsp_mrfir*)zdsp_alloc_persistent(allocator, 1, sizeof(*mrfir), 1);
  zdsp_iir_coefficients* resampling = NULL;
  /* A negative section count is taken as 0 for the allocation. */
  zdsp_iir_coefficients_alloc(allocator, &resampling, config->mrfir_num_sos > 0 ? config->mrfir_num_sos : 0);
  if (mrfir == NULL || resampling == NULL) {
    zdsp_allocator_set_bad(allocator, "MRFIR: out of memory");
    return;
  }
  /* Must be set before mrfir_layout_of, which copies this pointer into the layer settings. */
  mrfir->resampling = resampling;
  mrfir->max_sos = config->mrfir_num_sos;
  mrfir_layout l;
  if (!mrfir_layout_of(&l, mrfir, config, inputs, outputs, block_size)) {
    zdsp_allocator_set_bad(allocator, "MRFIR: block %d too small", block_size);
    return;
  }
  /* Kept for the commit, which runs long after the layout is gone and must know each convolver's
     real type. */
  for (int k = 0; k < ZHDSP_MRFIR_LAYERS; ++k) mrfir->partitioned[k] = (uint8_t)l.partitioned[k];
  zdsp_multi_rate_processor* multi_rate = NULL;
  zdsp_multi_rate_alloc(allocator, &multi_rate, &l.multi_rate);
  mrfir->multi_rate = multi_rate;
  if (out != NULL) *out = mrfir;
}

/* The kind of each convolver is worked out again here and decides the casts below. The block size
   and configuration must therefore equal those of the allocation, or a convolver would be treated
   as the wrong type. */
static int mrfir_init(zhdsp_mrfir* mrfir, const zhdsp_config* config, int inputs, int outputs, int block_size) {
  mrfir_layout l;
  if (!mrfir_layout_of(&l, mrfir, config, inputs, outputs, block_size)) return ZHDSP_ERR_ARG;
  /* The shared coefficients are set up before the multi-rate structure that refers to them. No
     sections are given yet; they arrive with zhdsp_mrfir_rc_processor_update_sos_coeffs. */
  int status = zdsp_iir_coefficients_init(mrfir->resampling, NULL, config->mrfir_num_sos);
  for (int k = 0; k < ZHDSP_MRFIR_LAYERS && status == ZDSP_OK; ++k) {
    status = l.partitioned[k] ? zdsp_fdl_convolver_init((zdsp_fdl_convolver*)mrfir->convolvers[k], &l.fdl[k])
                              : zdsp_fir_convolver_init((zdsp_fir_convolver*)mrfir->convolvers[k], &l.fir[k]);
  }
  if (status == ZDSP_OK) status = zdsp_multi_rate_init(mrfir->multi_rate, &l.multi_rate);
  return status;
}

/* Range and topology guard for the per-layer calls, giving NULL for a lane without an MRFIR record
   or a layer outside 0 to 3. */
static zdsp_processor* mrfir_layer(const zhdsp_rc_processor* rc, int layer) {
  if (rc == NULL || rc->mrfir == NULL || layer < 0 || layer >= ZHDSP_MRFIR_LAYERS) return NULL;
  return rc->mrfir->convolvers[layer];
}

int zhdsp_mrfir_rc_processor_get_num_layers(const zhdsp_rc_processor* rc) {
  (void)rc;
  return ZHDSP_MRFIR_LAYERS;
}

/* The loader table found for the convolver hides whether the layer is partitioned or direct, so
   staging works the same for both. */
int zhdsp_mrfir_rc_processor_load_cell(zhdsp_rc_processor* rc, int layer, int input, int output, const float* taps,
                                       int count) {
  zdsp_processor* convolver = mrfir_layer(rc, layer);
  if (convolver == NULL) return ZHDSP_ERR_ARG;
  return zdsp_cell_loader_of(convolver)->load_cell(convolver, input, output, taps, count);
}

/* A layer without cells commits an empty set, so that it plays silence. */
int zhdsp_mrfir_rc_processor_load_commit(zhdsp_rc_processor* rc, int layer) {
  zdsp_processor* convolver = mrfir_layer(rc, layer);
  if (convolver == NULL) return ZHDSP_ERR_ARG;
  const zdsp_cell_loader_ops* loader = zdsp_cell_loader_of(convolver);
  if (rc->mrfir->partitioned[layer]) {
    /* The two kinds record staged work differently: the partitioned one by a loading flag, the
       direct one by a load index above 0. An empty set is staged only if nothing else is,
       otherwise it would be added to a real load. The zero tap only supplies a valid pointer, as
       the count is 0. */
    if (!((zdsp_fdl_convolver*)convolver)->loading) {
      const float none = 0.0f;
      int status = loader->load_cell(convolver, 0, 0, &none, 0);
      if (status != ZDSP_OK) return status;
    }
  } else if (((zdsp_fir_convolver*)convolver)->load_index == 0) {
    int status = loader->clear_cells(convolver);
    if (status != ZDSP_OK) return status;
  }
  return loader->load_commit(convolver);
}

/* The loader's own status is dropped: once the layer exists, a cancel reports success. */
int zhdsp_mrfir_rc_processor_load_cancel(zhdsp_rc_processor* rc, int layer) {
  zdsp_processor* convolver = mrfir_layer(rc, layer);
  if (convolver == NULL) return ZHDSP_ERR_ARG;
  zdsp_cell_loader_of(convolver)->load_cancel(convolver);
  return ZHDSP_OK;
}

/* The layer lookup serves only as a check here; it also ensures that rc->mrfir can be followed on
   the next line. */
int zhdsp_mrfir_rc_processor_set_delay(zhdsp_rc_processor* rc, int layer, int samples) {
  if (mrfir_layer(rc, layer) == NULL) return ZHDSP_ERR_ARG;
  return zdsp_multi_rate_set_delay(rc->mrfir->multi_rate, layer, samples);
}

/* A count of 0 is accepted, but the pointer must still be non-null. At most max_sos sections fit,
   the number the coefficient object was allocated for. */
int zhdsp_mrfir_rc_processor_update_sos_coeffs(zhdsp_rc_processor* rc, const zdsp_iir_section* biquads, int count) {
  if (rc == NULL || rc->mrfir == NULL || biquads == NULL || count < 0 || count > rc->mrfir->max_sos) {
    return ZHDSP_ERR_ARG;
  }
  /* The shared object is rewritten first because each layer then takes its coefficients from it.
     The loop starts at 1 since layer 0 has none, and it stops at the first failure, with the
     earlier layers already updated. */
  int status = zdsp_iir_coefficients_init(rc->mrfir->resampling, biquads, count);
  for (int k = 1; k < ZHDSP_MRFIR_LAYERS && status == ZDSP_OK; ++k) {
    status = zdsp_multi_rate_update_iir_coefficients(rc->mrfir->multi_rate, k, rc->mrfir->resampling);
  }
  return status;
}

/* ---- the wrapper ---- */

void zhdsp_rc_processor_alloc(zdsp_allocator* allocator, zhdsp_rc_processor** out, const zhdsp_config* config,
                              int inputs, int outputs, int rate, int block_size) {
  /* Creates the lane and the one structure its topology needs. On failure the allocator is marked
     bad and *out stays unchanged. */
  zhdsp_rc_processor* rc = (zhdsp_rc_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*rc), 1);
  if (rc == NULL) {
    zdsp_allocator_set_bad(allocator, "RC: out of memory");
    return;
  }
  zdsp_processor* wrapped = NULL;
  uint64_t saved[ZDSP_NUM_BANKS];
  /* The scratch position is saved here and put back once the wrapped structure is laid out, so
     whatever is allocated next starts from the same scratch offset. */
  zdsp_allocator_get_current_scratch_offset(allocator, saved);
  if (config->harth_topology == ZHDSP_HARTH_TOPOLOGY_FIIR) {
    zdsp_fiir_processor* fiir = NULL;
    /* The structure has one filter per channel, so the output count stands for both sides;
       initialisation refuses lanes where inputs and outputs differ. */
    zhdsp_fiir_rc_processor_alloc(allocator, &fiir, config, outputs, rate, block_size);
    wrapped = (zdsp_processor*)fiir;
  } else if (config->harth_topology == ZHDSP_HARTH_TOPOLOGY_DRFIR) {
    zhdsp_drfir* drfir = NULL;
    drfir_alloc(allocator, &drfir, config, inputs, outputs, rate, block_size);
    rc->drfir = drfir;
    wrapped = drfir != NULL ? (zdsp_processor*)drfir->dual_rate : NULL;
  } else {
    /* This branch also takes a topology value that is none of the three; zhdsp_rc_processor_init
       then rejects it. */
    zhdsp_mrfir* mrfir = NULL;
    mrfir_alloc(allocator, &mrfir, config, inputs, outputs, block_size);
    rc->mrfir = mrfir;
    wrapped = mrfir != NULL ? (zdsp_processor*)mrfir->multi_rate : NULL;
  }
  zdsp_allocator_restore_scratch_offset(allocator, saved);
  /* Nothing below is filled in and no lane is handed out unless every nested allocation succeeded. */
  if (!zdsp_allocator_good(allocator)) return;
  rc->ops = &rc_ops;
  rc->wrapped = wrapped;
  rc->topology = config->harth_topology;
  rc->filter_latency = 0;
  if (out != NULL) *out = rc;
}

/* Chooses the structure by config and not by rc->topology, so it needs the configuration used for
   the allocation. */
int zhdsp_rc_processor_init(zhdsp_rc_processor* rc, const zhdsp_config* config, int inputs, int outputs, int rate,
                            int block_size) {
  if (rc == NULL || config == NULL) return ZHDSP_ERR_ARG;
  rc->filter_latency = 0;
  /* Cleared before anything can fail, so a lane whose initialisation breaks off stays silent. */
  zhdsp_rc_processor_set_has_filter(rc, 0);
  switch ((int)config->harth_topology) {
    case ZHDSP_HARTH_TOPOLOGY_FIIR:
      if (inputs != outputs) return ZHDSP_ERR_ARG;
      return zhdsp_fiir_rc_processor_init((zdsp_fiir_processor*)rc->wrapped, config, outputs, rate, block_size);
    case ZHDSP_HARTH_TOPOLOGY_DRFIR:
      /* Unequal channel counts only make sense with the full matrix, where an input can reach any
         output; the diagonal form pairs each input with one output. */
      if (inputs != outputs && config->teltra_topology != ZHDSP_TELTRA_TOPOLOGY_FULL) return ZHDSP_ERR_ARG;
      return drfir_init(rc->drfir, config, inputs, outputs, rate, block_size);
    case ZHDSP_HARTH_TOPOLOGY_MRFIR:
      return mrfir_init(rc->mrfir, config, inputs, outputs, block_size);
    default:
      return ZHDSP_ERR_GENERAL;
  }
}

/* The acquire load pairs with the release store in the setter, so the value can be read while
   another thread loads a filter. A missing lane reports 0. */
int zhdsp_rc_processor_get_filter_latency(const zhdsp_rc_processor* rc) {
  return rc == NULL ? 0 : __atomic_load_n(&rc->filter_latency, __ATOMIC_ACQUIRE);
}

void zhdsp_rc_processor_set_filter_latency(zhdsp_rc_processor* rc, int latency) {
  if (rc != NULL) __atomic_store_n(&rc->filter_latency, latency, __ATOMIC_RELEASE);
}

zdsp_processor* zhdsp_rc_get_wrapped_processor(zhdsp_rc_processor* rc) { return rc == NULL ? NULL : rc->wrapped; }

/* The release store pairs with the acquire loads in processing, response length and history
   adoption: a thread that sees 1 also sees the filter data written before it. The flag must
   therefore be raised only after the commit succeeded. */
void zhdsp_rc_processor_set_has_filter(zhdsp_rc_processor* rc, int has_filter) {
  if (rc != NULL) __atomic_store_n(&rc->has_filter, (uint8_t)(has_filter ? 1 : 0), __ATOMIC_RELEASE);
}

int zhdsp_rc_processor_get_id(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

/* Gives the structure's own delay only. The latency that came with the loaded filter is not added;
   callers get it from zhdsp_rc_processor_get_filter_latency. */
int zhdsp_rc_processor_get_latency(zdsp_processor* processor) {
  zhdsp_rc_processor* rc = (zhdsp_rc_processor*)processor;
  /* The multi-rate filter's delay is carried by its blob's latency word alone. */
  if (rc->mrfir != NULL) return 0;
  return zdsp_processor_get_latency(rc->wrapped);
}

/* A lane without a filter is silent and has no tail, so it reports 0 without asking the wrapped
   structure. */
int zhdsp_rc_processor_get_response_length(zdsp_processor* processor) {
  zhdsp_rc_processor* rc = (zhdsp_rc_processor*)processor;
  if (!__atomic_load_n(&rc->has_filter, __ATOMIC_ACQUIRE)) return 0;
  return zdsp_processor_get_response_length(rc->wrapped);
}

/* A lane that has played without a filter has not run its convolvers: it has no history to give.
 * Only the dual-rate topology keeps its input history apart from its filters. */
int zhdsp_rc_processor_adopt_history(zdsp_processor* processor, zdsp_processor* twin_processor) {
  zhdsp_rc_processor* rc = (zhdsp_rc_processor*)processor;
  zhdsp_rc_processor* twin = (zhdsp_rc_processor*)twin_processor;
  if (rc == NULL || twin == NULL || rc->drfir == NULL || twin->drfir == NULL ||
      !__atomic_load_n(&twin->has_filter, __ATOMIC_ACQUIRE)) {
    return -1;
  }
  /* The dual-rate history goes first because it can refuse, and then the convolvers are left
     alone. Both lanes' convolvers must keep their input history, which drfir_init switches on. */
  const int span = zdsp_dual_rate_adopt_history(rc->drfir->dual_rate, twin->drfir->dual_rate);
  if (span < 0) return -1;
  for (int path = 0; path < 2; ++path) {
    /* The convolvers of both paths have to follow, or the lane would filter old input against new.
       A refusal here returns -1 although earlier parts were already taken over, so after -1 the
       history must not be relied on. */
    if (zdsp_fdl_convolver_adopt_history(rc->drfir->convolvers[path], twin->drfir->convolvers[path]) != 0) return -1;
  }
  return span;
}

/* Passes the flush on and leaves has_filter and the latency word as they are. */
int zhdsp_rc_processor_flush(zdsp_processor* processor) {
  zhdsp_rc_processor* rc = (zhdsp_rc_processor*)processor;
  return zdsp_processor_flush(rc->wrapped);
}

int zhdsp_rc_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                               float* const* outputs, int num_outputs, int frames, int mode) {
  zhdsp_rc_processor* rc = (zhdsp_rc_processor*)processor;
  /* The flag is read once per call, so one block is either fully silent or fully filtered. Silence
     is written only in write mode; in other modes the outputs keep their content. Null output
     channels are skipped, and the call still succeeds. */
  if (!__atomic_load_n(&rc->has_filter, __ATOMIC_ACQUIRE)) {
    if (mode == ZDSP_MODE_WRITE && frames > 0) {
      for (int o = 0; o < num_outputs; ++o) {
        if (outputs[o] != NULL) memset(outputs[o], 0, (size_t)frames * sizeof(float));
      }
    }
    return ZDSP_OK;
  }
  return zdsp_processor_process(rc->wrapped, context, inputs, num_inputs, outputs, num_outputs, frames, mode);
}
