/* clock_gettime, for measuring the fiber's clock once at set-up. */
#define _POSIX_C_SOURCE 200809L

#include "zhdsp/zhdsp.h"

#include <math.h>
#include <stdlib.h>
#include <stddef.h>
#include <string.h>
#include <time.h>

#include "zdsp/zdsp_dual_rate_processor.h"
#include "zdsp/zdsp_reframer_processor.h"
#include "zdsp/zdsp_unit_processor.h"
#include "zdsp/zdsp_vector.h"
#include "zdsp/zdsp_xfade_processor.h"
#include "zhdsp_chain.h"
#include "zhdsp_rc_processor.h"
#include "zhdsp_stimuli_processor.h"
#include "zhdsp_subsamp_processor.h"
#include "zhdsp_xfader_stage.h"
#include "zhdsp_runtime.h"
#include "zhdsp_fiber.h"
#include "zdsp/zdsp_malloc.h"
#include "zhdsp/zhdsp_blob.h"
#include "zhdsp_lane_load.h"
#include "zhdsp_loaders.h"

/* A runtime block's work spread over the host callbacks that gather the next block (see
 * zhdsp_set_host_block): the block runs on a fiber that each callback resumes for a share of the
 * work, and its result is handed out while the block after it is gathered. */
typedef struct zhdsp_spread {
  int32_t on;
  int32_t position; /* frames of the next block gathered so far */
  float** gather;   /* per input: the block being gathered */
  float** work_in;  /* per input: the block the fiber works on */
  float** work_out; /* per output: where the fiber writes it */
  float** ready;    /* per output: the result handed out now */
  int32_t pending;  /* the fiber has a block to finish */
  int32_t status;   /* escape code of the block the fiber last ran; 0: none */
  int32_t run_to_end;
  /* Ticks the work of a block took lately, for each kind of block: one lane playing, a lane
   * switch starting (the take-over of the playing lane's history), two lanes running (a warm-up
   * or a fade). */
  uint64_t estimates[3];
  int32_t kind;       /* of the block under way */
  uint64_t spent;     /* ticks given to the current block so far */
  uint64_t slice_end; /* the fiber stops at its first chance past this tick */
  uint64_t period;    /* ticks of one host callback's period; 0: unknown */
  uint64_t entered;   /* the tick at which the current callback began */
  /* The control horizon of the block under way, taken when its input was complete: it takes the
   * requests made before that and no later ones, however far its work has got when they come. */
  uint64_t horizon;
  float** spare_in; /* the blocks spreading adds to the reframer's, as allocated */
  float** spare_out;
  char* stack;
  zhdsp_fiber fiber;
} zhdsp_spread;

/* The instance is itself a processor (type id 0): input preparation, the top switch around
 * [filter lane | stimuli lane], then the DSP gain and the clamp. */
struct zhdsp {
  const zdsp_processor_ops* ops;
  zhdsp_config config;
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t sample_rate;
  int32_t stimuli_sample_rate;
  int32_t block_size;
  float* silent;  /* one block of zeros: absent inputs read it */
  float* scratch; /* one block: absent outputs are written into it */
  uint64_t lfe_mask;
  float** lfe_buffers; /* per input; a block for each LFE input with lfe_boost */
  float** input_slots;
  float** output_slots;
  zhdsp_subsamp_processor* filter; /* null without filter chain */
  zdsp_unit_processor* silent_unit;
  zhdsp_stimuli_processor* stimuli; /* lane 1 of the inner switch */
  zdsp_xfade_processor* inner;
  zhdsp_xfader_stage top;
  zdsp_reframer_processor* reframer;
  zdsp_processor* entry; /* what zhdsp_process calls */
  zhdsp_spread spread;
  void* userdata;
  zhdsp_filter_loader* rc_loader;       /* null for a topology without loader */
  zhdsp_subsamp_loader* subsamp_loader; /* used above 48000 Hz only */
  zhdsp_tq_loader* tq_loader;           /* with the IIR Teltra stage only */
  zhdsp_cache* rc_cache;                /* null without a cache budget */
  zhdsp_cache* tq_cache;                /* with the IIR Teltra stage and a cache budget only */
  zhdsp_lane_load rc_load;              /* the stages' sides of the loaders */
  zhdsp_lane_load tq_load;
  zhdsp_lane_load subsamp_load;
  int32_t cache_entries;
  uint64_t rc_entry_size;
  uint64_t tq_entry_size;
};

static int instance_get_id(zdsp_processor* processor);
static int instance_get_latency(zdsp_processor* processor);
static int instance_flush(zdsp_processor* processor);
static int instance_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                            float* const* outputs, int num_outputs, int frames, int mode);

/* Nothing switches between instances, so none asks how long one takes to settle. */
static const zdsp_processor_ops instance_ops = {
    .get_id = instance_get_id,
    .get_latency = instance_get_latency,
    .flush = instance_flush,
    .process = instance_process,
    .get_response_length = NULL,
};

/* ---- set-up ---- */

typedef struct instance_layout {
  const zhdsp_config* config;
  const zhdsp_io_config* io;
  int32_t rate, stimuli_rate, block;
  zhdsp* instance;
} instance_layout;

static int is_lfe(const zhdsp_io_config* io, int input) { return io->input_groups[input] == ZHDSP_INPUT_GROUP_LFE; }

static int io_valid(const zhdsp_io_config* io) {
  return io->num_inputs > 0 && io->num_outputs > 0 && io->input_groups != NULL && io->speaker_types != NULL;
}

static void alloc_unit(zdsp_allocator* allocator, zdsp_processor** out, int pass) {
  zdsp_unit_processor* unit = NULL;
  zdsp_unit_processor_alloc(allocator, &unit, pass);
  *out = (zdsp_processor*)unit;
}

static void alloc_pass(zdsp_allocator* allocator, zdsp_processor** out, void* user, int index) {
  (void)user;
  (void)index;
  alloc_unit(allocator, out, 1);
}

static void alloc_filter_lane(zdsp_allocator* allocator, zdsp_processor** out, void* user, int index) {
  (void)index;
  instance_layout* l = (instance_layout*)user;
  if (l->config->without_filter_chain) {
    alloc_unit(allocator, out, 0);
    l->instance->silent_unit = (zdsp_unit_processor*)*out;
    return;
  }
  zhdsp_subsamp_processor* filter = NULL;
  zhdsp_subsamp_processor_alloc(allocator, &filter, l->config, l->io, l->rate, l->block);
  l->instance->filter = filter;
  *out = (zdsp_processor*)filter;
}

static void alloc_stimuli_lane(zdsp_allocator* allocator, zdsp_processor** out, void* user, int index) {
  (void)index;
  instance_layout* l = (instance_layout*)user;
  zhdsp_stimuli_processor* stimuli = NULL;
  zhdsp_stimuli_alloc(allocator, &stimuli, l->io, l->block);
  l->instance->stimuli = stimuli;
  *out = (zdsp_processor*)stimuli;
}

static void inner_config(zdsp_xfade_processor_config* c, instance_layout* l) {
  memset(c, 0, sizeof(*c));
  c->ramp_length = l->block;
  c->num_inputs = l->io->num_inputs;
  c->num_outputs = l->io->num_outputs;
  c->block_size = l->block;
  c->lane0_alloc = alloc_filter_lane;
  c->lane0_user = l;
  c->lane1_alloc = alloc_stimuli_lane;
  c->lane1_user = l;
}

static void alloc_inner(zdsp_allocator* allocator, zdsp_processor** out, void* user, int index) {
  (void)index;
  instance_layout* l = (instance_layout*)user;
  zdsp_xfade_processor_config c;
  inner_config(&c, l);
  zdsp_xfade_processor* inner = NULL;
  zdsp_xfade_processor_alloc(allocator, &inner, &c);
  l->instance->inner = inner;
  *out = (zdsp_processor*)inner;
}

static void top_config(zdsp_xfade_processor_config* c, instance_layout* l) {
  memset(c, 0, sizeof(*c));
  c->ramp_length = l->block;
  c->num_inputs = l->io->num_inputs;
  c->num_outputs = l->io->num_outputs;
  c->block_size = l->block;
  c->lane0_alloc = alloc_inner;
  c->lane0_user = l;
  c->bypass_alloc = alloc_pass;
  c->bypass_user = l;
}

static uint64_t aligned(uint64_t size) {
  const uint64_t alignment = zdsp_malloc_get_alignment();
  return (size + alignment - 1) / alignment * alignment;
}

/* Every cache of an instance has the same number of entries, each holding the largest blob of its stage;
 * the budget is shared out over one entry of each kind. The sub-sampling filter is always transferred
 * (its loading never asks the cache), so it takes its share of the budget but no cache is made for it. */
static int32_t cache_entries(const zhdsp_config* config, const zhdsp_io_config* io, uint64_t* rc_size,
                             uint64_t* tq_size) {
  const zhdsp_lib_config* lib = zhdsp_lib_get_current_config();
  *rc_size = 0;
  *tq_size = 0;
  if (lib == NULL || lib->cache_bytes == 0 || config->without_filter_chain) return 0;
  *rc_size = zhdsp_rc_get_size(config, io);
  if (*rc_size == 0) return 0;
  uint64_t sum = aligned(*rc_size) + aligned(zhdsp_sub_sampling_get_size(config, io));
  if (config->teltra_topology == ZHDSP_TELTRA_TOPOLOGY_IIR) {
    *tq_size = zhdsp_tq_get_size(config, io);
    if (*tq_size == 0) return 0;
    sum += aligned(*tq_size);
  }
  uint64_t entries = lib->cache_bytes / sum;
  return entries > INT32_MAX ? INT32_MAX : (int32_t)entries;
}

static int refuse(zdsp_allocator* allocator, int status, const char* text) {
  zdsp_allocator_set_bad(allocator, "%s", text);
  return status;
}

/* Every check of zhdsp_alloc's arguments, in the order their failures are reported; a failure
 * leaves its reason in the allocator. */
static int validate_arguments(zdsp_allocator* allocator, const zhdsp_config* config, const zhdsp_io_config* io,
                              int sample_rate, int block_size) {
  if (!zhdsp_lib_is_initialised())
    return refuse(allocator, ZHDSP_ERR_NOT_INITIALISED, "zhdsp_lib_init has not been called!");
  if (block_size <= 0 || (block_size & (block_size - 1)) != 0) {
    return refuse(allocator, ZHDSP_ERR_ARG, "Block size not a power of 2");
  }
  if (block_size > ZHDSP_MAX_BLOCK_SIZE) {
    zdsp_allocator_set_bad(allocator, "Block size too large (max is %d)", ZHDSP_MAX_BLOCK_SIZE);
    return ZHDSP_ERR_ARG;
  }
  if (config == NULL) return refuse(allocator, ZHDSP_ERR_ARG, "ZHDSP config invalid");
  zhdsp_rc_info info;
  if (!zhdsp_rc_get_info(&info, config, sample_rate, block_size)) {
    zdsp_allocator_set_bad(allocator, "Samplerate (%d) not supported", sample_rate);
    return ZHDSP_ERR_UNSUPPORTED;
  }
  int status = zhdsp_validate_config(config);
  if (status != ZHDSP_OK) return refuse(allocator, status, "ZHDSP config invalid");
  if (io == NULL || !io_valid(io)) return refuse(allocator, ZHDSP_ERR_ARG, "ZHDSP io config invalid");
  if (config->lfe_boost) {
    for (int i = ZHDSP_MAX_LFE_INPUT; i < io->num_inputs; ++i) {
      if (is_lfe(io, i)) {
        zdsp_allocator_set_bad(allocator, "LFE input %d beyond the first %d inputs", i, ZHDSP_MAX_LFE_INPUT);
        return ZHDSP_ERR_ARG;
      }
    }
  }
  return ZHDSP_OK;
}

/* The instance record and its per-block buffers: silence for absent inputs, scratch for absent
 * outputs, the slot arrays and a boost buffer per LFE input. */
static int alloc_buffers(zdsp_allocator* allocator, zhdsp** out, const zhdsp_config* config, const zhdsp_io_config* io,
                         int block_size) {
  const size_t n = (size_t)io->num_inputs;
  const size_t o = (size_t)io->num_outputs;
  const size_t block = (size_t)block_size;
  zhdsp* instance = (zhdsp*)zdsp_alloc_persistent(allocator, 1, sizeof(*instance), 1);
  float* silent = (float*)zdsp_alloc_persistent(allocator, block, sizeof(float), 1);
  float* scratch = (float*)zdsp_alloc_persistent(allocator, block, sizeof(float), 1);
  float** input_slots = (float**)zdsp_alloc_persistent(allocator, n, sizeof(float*), 1);
  float** output_slots = (float**)zdsp_alloc_persistent(allocator, o, sizeof(float*), 1);
  float** lfe_buffers = (float**)zdsp_alloc_persistent(allocator, n, sizeof(float*), 1);
  if (instance == NULL || silent == NULL || scratch == NULL || input_slots == NULL || output_slots == NULL ||
      lfe_buffers == NULL) {
    return refuse(allocator, ZHDSP_ERR_MEMORY, "zhdsp: out of memory");
  }
  int store = !zdsp_in_safe_space(lfe_buffers);
  if (config->lfe_boost) {
    for (size_t i = 0; i < n; ++i) {
      if (!is_lfe(io, (int)i)) continue;
      float* buffer = (float*)zdsp_alloc_persistent(allocator, block, sizeof(float), 1);
      if (store) lfe_buffers[i] = buffer;
    }
  }
  instance->filter = NULL;
  instance->silent_unit = NULL;
  instance->silent = silent;
  instance->scratch = scratch;
  instance->input_slots = input_slots;
  instance->output_slots = output_slots;
  instance->lfe_buffers = lfe_buffers;
  *out = instance;
  return ZHDSP_OK;
}

static float** alloc_blocks(zdsp_allocator* allocator, int channels, int block) {
  float** array = (float**)zdsp_alloc_persistent(allocator, (size_t)channels, sizeof(float*), 1);
  const int store = array != NULL && !zdsp_in_safe_space(array);
  for (int c = 0; c < channels; ++c) {
    float* buffer = (float*)zdsp_alloc_persistent(allocator, (size_t)block, sizeof(float), 1);
    if (store) array[c] = buffer;
  }
  return array;
}

/* What spreading needs besides the reframer's buffers: a second block of inputs and of outputs,
 * and the fiber's stack. */
static void alloc_spread(zdsp_allocator* allocator, zhdsp* instance, const zhdsp_io_config* io, int block) {
  zhdsp_spread* spread = &instance->spread;
  float** spare_in = alloc_blocks(allocator, io->num_inputs, block);
  float** spare_out = alloc_blocks(allocator, io->num_outputs, block);
  char* stack = (char*)zdsp_alloc_persistent(allocator, ZHDSP_FIBER_STACK_SIZE, 1, 0);
  memset(spread, 0, sizeof(*spread));
  if (!zdsp_allocator_good(allocator)) return;
  spread->spare_in = spare_in;
  spread->spare_out = spare_out;
  spread->stack = stack;
}

/* The processing graph: the top switch with everything below it, and the reframer. Their
 * set-up scratch is handed back at once: nothing of it outlives the allocation. */
static void alloc_graph(zdsp_allocator* allocator, instance_layout* l) {
  zhdsp* instance = l->instance;
  zdsp_xfade_processor_config c;
  top_config(&c, l);
  zdsp_xfade_processor* top = NULL;
  uint64_t saved[ZDSP_NUM_BANKS];
  zdsp_allocator_get_current_scratch_offset(allocator, saved);
  zdsp_xfade_processor_alloc(allocator, &top, &c);
  zdsp_allocator_restore_scratch_offset(allocator, saved);
  zdsp_reframer_processor* reframer = NULL;
  if (l->config->use_reframer) {
    zdsp_allocator_get_current_scratch_offset(allocator, saved);
    zdsp_reframer_processor_alloc(allocator, &reframer, l->io->num_inputs, l->io->num_outputs, l->block);
    zdsp_allocator_restore_scratch_offset(allocator, saved);
  }
  instance->top.xfade = top;
  instance->top.lanes[0] = top != NULL ? top->lanes[0] : NULL;
  instance->top.bypass = top != NULL ? top->bypass : NULL;
  instance->reframer = reframer;
  if (reframer != NULL) alloc_spread(allocator, instance, l->io, l->block);
}

/* The stage loaders of the configured stages and, with a cache budget, their caches. */
static void alloc_loaders(zdsp_allocator* allocator, zhdsp* instance, const zhdsp_config* config,
                          const zhdsp_io_config* io) {
  zhdsp_filter_loader* rc_loader = NULL;
  zhdsp_subsamp_loader* subsamp_loader = NULL;
  if (!config->without_filter_chain) {
    zhdsp_rc_loader_alloc(allocator, &rc_loader, config);
    zhdsp_subsamp_loader_alloc(allocator, &subsamp_loader);
  }
  zhdsp_tq_loader* tq_loader = NULL;
  if (!config->without_filter_chain && config->teltra_topology == ZHDSP_TELTRA_TOPOLOGY_IIR) {
    zhdsp_tq_loader_alloc(allocator, &tq_loader);
  }
  uint64_t rc_entry_size = 0, tq_entry_size = 0;
  const int32_t entries = cache_entries(config, io, &rc_entry_size, &tq_entry_size);
  zhdsp_cache* rc_cache = NULL;
  zhdsp_cache* tq_cache = NULL;
  if (entries > 0) {
    const uint32_t bank = zhdsp_lib_get_current_config()->cache_bank;
    if (rc_loader != NULL) zhdsp_cache_alloc(allocator, &rc_cache, bank, entries, rc_entry_size);
    if (tq_loader != NULL) zhdsp_cache_alloc(allocator, &tq_cache, bank, entries, tq_entry_size);
  }
  instance->rc_loader = rc_loader;
  instance->subsamp_loader = subsamp_loader;
  instance->tq_loader = tq_loader;
  instance->rc_cache = rc_cache;
  instance->tq_cache = tq_cache;
  instance->cache_entries = entries;
  instance->rc_entry_size = rc_entry_size;
  instance->tq_entry_size = tq_entry_size;
}

int zhdsp_alloc(zdsp_allocator* allocator, zhdsp** out, const zhdsp_config* config, const zhdsp_io_config* io,
                int sample_rate, int stimuli_sample_rate, int block_size) {
  if (allocator == NULL || out == NULL) return ZHDSP_ERR_ARG;
  int status = validate_arguments(allocator, config, io, sample_rate, block_size);
  if (status != ZHDSP_OK) return status;
  zhdsp* instance = NULL;
  status = alloc_buffers(allocator, &instance, config, io, block_size);
  if (status != ZHDSP_OK) return status;
  instance_layout l = {config, io, sample_rate, stimuli_sample_rate, block_size, instance};
  alloc_graph(allocator, &l);
  alloc_loaders(allocator, instance, config, io);
  if (!zdsp_allocator_good(allocator)) return ZHDSP_ERR_MEMORY;

  instance->ops = &instance_ops;
  instance->num_inputs = io->num_inputs;
  instance->num_outputs = io->num_outputs;
  instance->sample_rate = sample_rate;
  instance->block_size = block_size;
  *out = instance;
  return ZHDSP_OK;
}

/* Each loader writes through its stage's load table into the stage it loads; a cache wraps the
 * loader of its stage. */
static void init_loaders(zhdsp* instance, const zhdsp_config* config) {
  zhdsp_chain* chain = instance->filter != NULL ? instance->filter->chain : NULL;
  zhdsp_lane_load_init(&instance->rc_load, chain);
  zhdsp_lane_load_init(&instance->tq_load, chain);
  zhdsp_lane_load_init(&instance->subsamp_load, instance->filter);
  const zhdsp_stage_link rc = {&zhdsp_rc_load_ops, &instance->rc_load};
  const zhdsp_stage_link tq = {&zhdsp_tq_load_ops, &instance->tq_load};
  const zhdsp_stage_link subsamp = {&zhdsp_subsamp_load_ops, &instance->subsamp_load};
  if (instance->rc_loader != NULL) zhdsp_rc_loader_init(instance->rc_loader, config, rc);
  if (instance->subsamp_loader != NULL) zhdsp_subsamp_loader_init(instance->subsamp_loader, subsamp);
  if (instance->tq_loader != NULL) zhdsp_tq_loader_init(instance->tq_loader, tq);
  if (instance->rc_cache != NULL) {
    zhdsp_cache_init(instance->rc_cache, instance->rc_loader, instance->cache_entries, instance->rc_entry_size);
  }
  if (instance->tq_cache != NULL) {
    zhdsp_cache_init(instance->tq_cache, (zhdsp_filter_loader*)instance->tq_loader, instance->cache_entries,
                     instance->tq_entry_size);
  }
}

/* The LFE inputs that zhdsp_process boosts. */
static uint64_t lfe_mask(const zhdsp_config* config, const zhdsp_io_config* io) {
  uint64_t mask = 0;
  if (config->lfe_boost) {
    for (int i = 0; i < io->num_inputs && i < ZHDSP_MAX_LFE_INPUT; ++i) {
      if (is_lfe(io, i)) mask |= (uint64_t)1 << i;
    }
  }
  return mask;
}

/* The processing graph from the inner switch up to the entry zhdsp_process calls. */
static int init_graph(zhdsp* instance, instance_layout* l) {
  zdsp_xfade_processor_config c;
  inner_config(&c, l);
  if (zdsp_xfade_processor_init(instance->inner, &c) != ZDSP_OK) return ZHDSP_ERR_GENERAL;
  if (zhdsp_stimuli_init(instance->stimuli, instance->inner, l->rate, l->stimuli_rate, l->block, l->io) != ZHDSP_OK) {
    return ZHDSP_ERR_GENERAL;
  }
  if (!l->config->without_filter_chain &&
      zhdsp_subsamp_processor_init(instance->filter, l->config, l->io, l->rate, l->block) != ZHDSP_OK) {
    return ZHDSP_ERR_GENERAL;
  }
  top_config(&c, l);
  if (zdsp_xfade_processor_init(instance->top.xfade, &c) != ZDSP_OK) return ZHDSP_ERR_GENERAL;
  if (instance->reframer != NULL) {
    if (zdsp_reframer_processor_init(instance->reframer, l->io->num_inputs, l->io->num_outputs, l->block,
                                     (zdsp_processor*)instance) != ZDSP_OK) {
      return ZHDSP_ERR_GENERAL;
    }
    instance->entry = (zdsp_processor*)instance->reframer;
  } else {
    instance->entry = (zdsp_processor*)instance;
  }
  return ZHDSP_OK;
}

int zhdsp_init(zhdsp* instance, const zhdsp_config* config, const zhdsp_io_config* io, int sample_rate,
               int stimuli_sample_rate, int block_size) {
  if (instance == NULL || config == NULL) return ZHDSP_ERR_ARG;
  int status = zhdsp_validate_config(config);
  if (status != ZHDSP_OK) return status;
  if (io == NULL || !io_valid(io) || io->num_inputs != instance->num_inputs ||
      io->num_outputs != instance->num_outputs || block_size != instance->block_size ||
      sample_rate != instance->sample_rate) {
    return ZHDSP_ERR_ARG; /* the memory was laid out for other arguments */
  }
  instance->num_inputs = io->num_inputs;
  instance->num_outputs = io->num_outputs;
  instance->sample_rate = sample_rate;
  instance->stimuli_sample_rate = stimuli_sample_rate;
  instance->block_size = block_size;
  zhdsp_xfader_stage_reset(&instance->top, ZHDSP_XFADER_ACTIVE, 1);
  instance->lfe_mask = lfe_mask(config, io);
  instance->config = *config;
  instance_layout l = {config, io, sample_rate, stimuli_sample_rate, block_size, instance};
  status = init_graph(instance, &l);
  if (status != ZHDSP_OK) return status;
  init_loaders(instance, config);
  memset(instance->silent, 0, (size_t)block_size * sizeof(float));
  memset(instance->scratch, 0, (size_t)block_size * sizeof(float));
  return ZHDSP_OK;
}

int zhdsp_destroy(zhdsp* instance) {
  if (instance != NULL) zhdsp_fiber_forget(&instance->spread.fiber);
  return ZHDSP_OK;
}

/* ---- processing ---- */

/* Whether the filter lane runs through the whole next block: the top switch is not bypassed, and
 * the inner switch plays the filter lane or is fading between it and the stimuli. Every switch
 * of the instance changes state at block boundaries only, and a lane that comes back after a
 * rest is flushed first, so work taken ahead for a lane found running is always used. */
static int filter_lane_runs(const zhdsp* instance) {
  const int top = __atomic_load_n(&instance->top.xfade->state, __ATOMIC_ACQUIRE);
  const int inner = __atomic_load_n(&instance->inner->state, __ATOMIC_ACQUIRE);
  const int active = __atomic_load_n(&instance->inner->active_lane, __ATOMIC_ACQUIRE);
  if (top == ZDSP_XFADE_BYPASSED || inner == ZDSP_XFADE_BYPASSED) return 0;
  return active == 0 || inner == ZDSP_XFADE_IDLE_WARMUP || inner == ZDSP_XFADE_LANE_XFADE;
}

/* Above 48 kHz the full-rate band (the sub-sampling filter) and the decimation of the inputs need
 * nothing but the inputs: they run as the input of the coming block arrives, so that the callback
 * that completes the block does only what needs all of it. The input delay/gain processor, when
 * configured, would have to run ahead too: then nothing is taken ahead. */
static void take_input_ahead(zhdsp* instance, zdsp_context* context) {
  zhdsp_subsamp_processor* filter = instance->filter;
  zdsp_dual_rate_processor* dr = filter->dual_rate;
  if (dr == NULL || filter->input_dg != NULL || !filter_lane_runs(instance)) return;
  const int position = instance->reframer->position;
  const int to = position - position % dr->total_factor;
  if (to <= dr->ahead) return;
  /* The inputs as the block's own call prepares them. */
  for (int i = 0; i < instance->num_inputs; ++i) {
    float* in = instance->reframer->input_buffers[i];
    if (i < ZHDSP_MAX_LFE_INPUT && (instance->lfe_mask & ((uint64_t)1 << i)) != 0) {
      zdsp_vector_mul_scalar(instance->lfe_buffers[i] + dr->ahead, in + dr->ahead, (uint32_t)(to - dr->ahead),
                             ZHDSP_LFE_BOOST);
      in = instance->lfe_buffers[i];
    }
    instance->input_slots[i] = in;
  }
  zdsp_dual_rate_take_ahead(dr, context, instance->input_slots, instance->num_inputs, to);
}

/* The room-correction lanes that run in the next block: the playing one unless the stage is
 * bypassed, and the incoming one while it warms up or fades in. Only these are prepared: the
 * other lane may be the one a loader is writing. */
static int running_rc_lanes(zdsp_xfade_processor* xfade, zhdsp_rc_processor** lanes) {
  const int state = __atomic_load_n(&xfade->state, __ATOMIC_ACQUIRE);
  const int active = __atomic_load_n(&xfade->active_lane, __ATOMIC_ACQUIRE);
  int count = 0;
  if (state != ZDSP_XFADE_BYPASSED) lanes[count++] = (zhdsp_rc_processor*)xfade->lanes[active];
  if ((state == ZDSP_XFADE_IDLE_WARMUP || state == ZDSP_XFADE_LANE_XFADE) && xfade->num_lanes == 2) {
    lanes[count++] = (zhdsp_rc_processor*)xfade->lanes[1 - active];
  }
  return count;
}

/* A lane switch that the next block starts: steady on one lane, the other lane committed, and
 * asked for before `horizon` (0: whenever). */
static int switch_pending(zdsp_xfade_processor* xfade, uint64_t horizon, zhdsp_rc_processor** incoming,
                          zhdsp_rc_processor** playing) {
  if (xfade->num_lanes != 2 || __atomic_load_n(&xfade->state, __ATOMIC_ACQUIRE) != ZDSP_XFADE_NORMAL ||
      __atomic_load_n(&xfade->pending, __ATOMIC_ACQUIRE) != ZDSP_XFADE_REQUEST_SWITCH) {
    return 0;
  }
  if (horizon != 0 && __atomic_load_n(&xfade->pending_stamp, __ATOMIC_RELAXED) >= horizon) return 0;
  const int active = __atomic_load_n(&xfade->active_lane, __ATOMIC_ACQUIRE);
  *incoming = (zhdsp_rc_processor*)xfade->lanes[1 - active];
  *playing = (zhdsp_rc_processor*)xfade->lanes[active];
  return *incoming != NULL && *playing != NULL && __atomic_load_n(&(*incoming)->has_filter, __ATOMIC_ACQUIRE) &&
         __atomic_load_n(&(*playing)->has_filter, __ATOMIC_ACQUIRE);
}

/* The room-correction switch, when the instance has one. */
static zdsp_xfade_processor* rc_switch(zhdsp* instance) {
  return instance->filter != NULL ? instance->filter->chain->room_correction.xfade : NULL;
}

/* The share done / total of the next block's tails in the room-correction lanes that run. */
static void prepare_running_tails(zdsp_xfade_processor* xfade, int done, int total) {
  zhdsp_rc_processor* lanes[2];
  const int count = running_rc_lanes(xfade, lanes);
  for (int l = 0; l < count; ++l) {
    zhdsp_rc_processor* rc = lanes[l];
    if (rc == NULL || rc->drfir == NULL || !__atomic_load_n(&rc->has_filter, __ATOMIC_ACQUIRE)) continue;
    for (int path = 0; path < 2; ++path) zdsp_fdl_convolver_prepare_tails(rc->drfir->convolvers[path], done, total);
  }
}

/* For a lane switch that the next block starts (the incoming lane takes over the playing lane's
 * history then): the history of the first `copied` inputs copied into the incoming lane, and the
 * share done / total of the incoming lane's first block computed from it. */
static void prepare_switch_share(zhdsp_rc_processor* incoming, zhdsp_rc_processor* playing, int copied, int done,
                                 int total) {
  zdsp_dual_rate_copy_history_ahead(incoming->drfir->dual_rate, playing->drfir->dual_rate, copied);
  for (int path = 0; path < 2; ++path) {
    zdsp_fdl_convolver* fdl = incoming->drfir->convolvers[path];
    zdsp_fdl_convolver_copy_history_ahead(fdl, playing->drfir->convolvers[path], copied);
    if (done > 0) zdsp_fdl_convolver_prepare_tails_from(fdl, playing->drfir->convolvers[path], done, total);
  }
}

/* With host blocks smaller than the runtime block, the reframer runs a whole runtime block in one
 * host callback out of several. Its work is spread instead: in the callbacks between two runtime
 * blocks the input side above 48 kHz runs as the input arrives, and the part of the next block's
 * room-correction convolutions that depends only on earlier blocks is computed ahead, a share of
 * the cells at a time in proportion to the frames gathered, so that the callback that runs the
 * block does little more than what needs the whole block. */
static void spread_work(zhdsp* instance, zdsp_context* context, int frames) {
  if (instance->reframer == NULL || instance->filter == NULL || frames <= 0 || frames >= instance->block_size) return;
  const int position = instance->reframer->position;
  const int span = instance->block_size - frames;
  if (position <= 0 || span <= 0) return;
  take_input_ahead(instance, context);
  zdsp_xfade_processor* xfade = rc_switch(instance);
  if (xfade == NULL) return;
  prepare_running_tails(xfade, position, span);
  /* A lane switch asked for starts with the next block: the history is copied a share at a time. */
  zhdsp_rc_processor* incoming = NULL;
  zhdsp_rc_processor* playing = NULL;
  if (switch_pending(xfade, 0, &incoming, &playing) && incoming->drfir != NULL && playing->drfir != NULL) {
    const int inputs = incoming->drfir->dual_rate->num_inputs;
    prepare_switch_share(incoming, playing, (int)(((int64_t)inputs * position + span - 1) / span), position, span);
  }
}

/* ---- a block's work on a fiber ---- */

typedef struct spread_context {
  zdsp_context context; /* first: the hook gets this address */
  zhdsp* instance;
} spread_context;

/* Run before every processor and filter call of the block: past the share of this callback the
 * fiber hands control back, and the next callback goes on from here. */
static void spread_yield(zdsp_context* context) {
  zhdsp_spread* spread = &((spread_context*)context)->instance->spread;
  if (spread->run_to_end || zhdsp_fiber_ticks() < spread->slice_end) return;
  zhdsp_fiber_yield(&spread->fiber);
}

/* Steps of the work computed ahead: each is about an eighth of one convolver's tails, the most
 * the fiber runs without a chance to stop (four convolvers run in a fade, two in a switch). */
enum { kTailSteps = 32, kSwitchSteps = 16 };

/* For a lane switch that the next block starts: the incoming lane's copy of the playing lane's
 * history and its tails from it, so that the block's take-over has little left to do. The copy
 * is the same whenever it is made, so it is made for any switch asked for. The tails only for a
 * switch asked for before this block began: one asked for since may come before or after this
 * point, and the next block would then sum its first output in another order. */
static void spread_prepare_switch(zhdsp* instance, zdsp_context* context) {
  zdsp_xfade_processor* xfade = rc_switch(instance);
  zhdsp_rc_processor* incoming = NULL;
  zhdsp_rc_processor* playing = NULL;
  if (xfade == NULL || !switch_pending(xfade, 0, &incoming, &playing) || incoming->drfir == NULL ||
      playing->drfir == NULL) {
    return;
  }
  const int inputs = incoming->drfir->dual_rate->num_inputs;
  for (int copied = 1; copied <= inputs; ++copied) {
    prepare_switch_share(incoming, playing, copied, 0, kSwitchSteps);
    spread_yield(context);
  }
  if (!switch_pending(xfade, context->horizon, &incoming, &playing)) return;
  for (int step = 1; step <= kSwitchSteps; ++step) {
    prepare_switch_share(incoming, playing, inputs, step, kSwitchSteps);
    spread_yield(context);
  }
}

/* What the callbacks between two blocks compute ahead otherwise: the tails of the next block's
 * room-correction convolutions. In small steps, so the fiber can stop between them. */
static void spread_prepare_next(zhdsp* instance, zdsp_context* context) {
  zdsp_xfade_processor* xfade = rc_switch(instance);
  if (xfade == NULL) return;
  for (int step = 1; step <= kTailSteps; ++step) {
    prepare_running_tails(xfade, step, kTailSteps);
    spread_yield(context);
  }
  spread_prepare_switch(instance, context);
}

/* One block on the fiber, behind its own escape target: an escape ends the block with silence
 * and is passed on to the caller of zhdsp_process by the callback that sees it. */
static void spread_run_block(zhdsp* instance) {
  zhdsp_spread* spread = &instance->spread;
  spread_context block;
  block.instance = instance;
  const int status = ZDSP_CONTEXT_SETJMP(&block.context);
  if (status != 0) {
    spread->status = status;
    for (int j = 0; j < instance->num_outputs; ++j) {
      memset(spread->work_out[j], 0, (size_t)instance->block_size * sizeof(float));
    }
    return;
  }
  block.context.yield = spread_yield;
  block.context.horizon = spread->horizon;
  instance_process((zdsp_processor*)instance, &block.context, spread->work_in, instance->num_inputs, spread->work_out,
                   instance->num_outputs, instance->block_size, ZDSP_MODE_WRITE);
  spread_prepare_next(instance, &block.context);
}

static void spread_fiber_main(void* arg) {
  zhdsp* instance = (zhdsp*)arg;
  zhdsp_fiber_arrived(&instance->spread.fiber);
  for (;;) {
    spread_run_block(instance);
    instance->spread.pending = 0;
    zhdsp_fiber_yield(&instance->spread.fiber);
  }
}

enum { kBlockSteady, kBlockStartsSwitch, kBlockTwoLanes };

/* The share policy. */
enum {
  kShareMarginEighths = 9,    /* a share is its part of the estimate and an eighth to spare */
  kShareOfPeriodEighths = 5,  /* the most of its period a callback but the last gives the fiber */
  kUnmetKindSteadyBlocks = 3, /* a kind not met yet is taken for this many steady blocks */
  kOverdueDivisor = 4,        /* a block past its estimate gets this part of the estimate again */
  kRaiseDivisor = 2,          /* one heavier block raises the estimate by this part at most */
  kFallDivisor = 8            /* one lighter block lowers it by this part of the difference */
};

/* What kind of block the room-correction switch makes the one under way. */
static int spread_block_kind(zhdsp* instance) {
  zdsp_xfade_processor* xfade = rc_switch(instance);
  if (xfade == NULL) return kBlockSteady;
  zhdsp_rc_processor* incoming = NULL;
  zhdsp_rc_processor* playing = NULL;
  if (switch_pending(xfade, instance->spread.horizon, &incoming, &playing)) return kBlockStartsSwitch;
  const int state = __atomic_load_n(&xfade->state, __ATOMIC_ACQUIRE);
  return state == ZDSP_XFADE_IDLE_WARMUP || state == ZDSP_XFADE_LANE_XFADE ? kBlockTwoLanes : kBlockSteady;
}

/* Gives the fiber this callback's share: what the work of the kind of block under way took
 * lately, less what it had so far, over the callbacks left until the next block is complete,
 * with an eighth to spare; the last of them finishes the block. Kinds are told apart because
 * their work differs by half and more: a fade runs two lanes, and the block that starts a lane
 * switch takes over the playing lane's history and computes the incoming lane's first block
 * whole. A block's kind is known when it begins: a switch asked for later waits for the next. */
static void spread_run(zhdsp* instance, int frames, int to_end) {
  zhdsp_spread* spread = &instance->spread;
  const uint64_t start = zhdsp_fiber_ticks();
  uint64_t* estimate = &spread->estimates[spread->kind];
  /* A kind not met yet is taken for a few steady blocks: finishing early costs nothing. */
  const uint64_t expected =
      *estimate != 0 ? *estimate : (uint64_t)kUnmetKindSteadyBlocks * spread->estimates[kBlockSteady];
  const int left = (instance->block_size - spread->position + frames - 1) / frames;
  const int plan = left > 0 ? left : 1;
  const uint64_t remaining = expected > spread->spent ? expected - spread->spent : expected / kOverdueDivisor;
  spread->run_to_end = to_end || expected == 0 || left <= 1;
  uint64_t slice = remaining * kShareMarginEighths / 8 / (uint64_t)plan;
  /* A share is never more than a callback can carry: with the estimate raised by a block that lost
   * the processor, or with the callback already busy with the last block's end, the fiber stops
   * earlier and the callbacks after it take the rest. */
  if (spread->period != 0) {
    const uint64_t cap = spread->period * kShareOfPeriodEighths / 8;
    const uint64_t used = start - spread->entered;
    const uint64_t allowed = cap > used ? cap - used : 0;
    if (slice > allowed) slice = allowed;
  }
  spread->slice_end = start + slice;
  zhdsp_fiber_resume(&spread->fiber);
  spread->spent += zhdsp_fiber_ticks() - start;
  if (spread->pending) return;
  /* A heavier block is followed quickly, a lighter one slowly. The ticks are the wall clock's: a
   * block during which the thread lost the processor counts the time it waited, often many times
   * the block's work, and taken whole such a block would have the callbacks after it hand the
   * fiber shares as many times too large (each one a dropout). So one block raises the estimate
   * by half at most: a block that is truly heavier is followed within a few blocks, while its
   * callbacks that finish the block carry the rest. */
  const uint64_t spent = spread->spent;
  if (*estimate == 0) {
    *estimate = spent;
  } else if (spent > *estimate) {
    const uint64_t raised = *estimate + *estimate / kRaiseDivisor;
    *estimate = spent < raised ? spent : raised;
  } else {
    *estimate -= (*estimate - spent) / kFallDivisor;
  }
  if (!zhdsp_fiber_stack_intact(&spread->fiber)) abort(); /* memory past the fiber's stack is gone */
}

static void spread_process(zhdsp* instance, zdsp_context* context, float* const* inputs, float* const* outputs,
                           int frames) {
  zhdsp_spread* spread = &instance->spread;
  spread->entered = zhdsp_fiber_ticks();
  const int block = instance->block_size;
  int remaining = frames;
  while (remaining > 0) {
    const int position = spread->position;
    const int chunk = remaining < block - position ? remaining : block - position;
    const int offset = frames - remaining;
    for (int i = 0; i < instance->num_inputs; ++i) {
      float* to = spread->gather[i] + position;
      const float* from = inputs != NULL ? inputs[i] : NULL;
      if (from != NULL) {
        zdsp_vector_copy(to, from + offset, (uint32_t)chunk);
      } else {
        memset(to, 0, (size_t)chunk * sizeof(float));
      }
    }
    for (int j = 0; outputs != NULL && j < instance->num_outputs; ++j) {
      if (outputs[j] != NULL) zdsp_vector_copy(outputs[j] + offset, spread->ready[j] + position, (uint32_t)chunk);
    }
    spread->position += chunk;
    remaining -= chunk;
    if (spread->position < block) continue;
    spread->position = 0;
    if (spread->pending) spread_run(instance, frames, 1);
    float** swap = spread->ready;
    spread->ready = spread->work_out;
    spread->work_out = swap;
    swap = spread->work_in;
    spread->work_in = spread->gather;
    spread->gather = swap;
    spread->horizon = zdsp_control_horizon();
    spread->kind = spread_block_kind(instance);
    spread->pending = 1;
    spread->spent = 0;
  }
  if (spread->pending) spread_run(instance, frames, 0);
  if (spread->status != 0) {
    const int status = spread->status;
    spread->status = 0;
    zdsp_context_longjmp_fmt(context, status, "%s:%d", "process", __LINE__);
  }
}

/* Back to the state after set-up: nothing gathered, silence to hand out, no block under way. */
static void spread_reset(zhdsp* instance) {
  zhdsp_spread* spread = &instance->spread;
  const size_t bytes = (size_t)instance->block_size * sizeof(float);
  for (int i = 0; i < instance->num_inputs; ++i) {
    memset(spread->gather[i], 0, bytes);
    memset(spread->work_in[i], 0, bytes);
  }
  for (int j = 0; j < instance->num_outputs; ++j) {
    memset(spread->ready[j], 0, bytes);
    memset(spread->work_out[j], 0, bytes);
  }
  spread->position = 0;
  spread->pending = 0;
  spread->status = 0;
  spread->spent = 0;
  zhdsp_fiber_start(&spread->fiber, spread->stack, ZHDSP_FIBER_STACK_SIZE, spread_fiber_main, instance);
}

static uint64_t nanoseconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* The fiber's clock in ticks per second, measured once over two milliseconds (at set-up only:
 * it waits). 0 where the fiber has no clock. */
static uint64_t ticks_per_second(void) {
  static uint64_t measured;
  uint64_t rate = __atomic_load_n(&measured, __ATOMIC_RELAXED);
  if (rate != 0 || zhdsp_fiber_ticks() == 0) return rate;
  const uint64_t from = nanoseconds(), first = zhdsp_fiber_ticks();
  uint64_t now = from;
  while (now - from < 2000000u) now = nanoseconds();
  const uint64_t ticks = zhdsp_fiber_ticks() - first;
  rate = (uint64_t)((double)ticks * 1e9 / (double)(now - from));
  __atomic_store_n(&measured, rate, __ATOMIC_RELAXED);
  return rate;
}

int zhdsp_set_host_block(zhdsp* instance, int frames) {
  if (instance == NULL || frames < 0) return ZHDSP_ERR_ARG;
  zhdsp_spread* spread = &instance->spread;
  const int wanted = frames > 0 && frames < instance->block_size;
  spread->on = 0;
  if (!wanted || instance->reframer == NULL || spread->stack == NULL || !zhdsp_fiber_supported()) return ZHDSP_OK;
  spread->gather = spread->spare_in;
  spread->work_in = instance->reframer->input_buffers;
  spread->work_out = spread->spare_out;
  spread->ready = instance->reframer->output_buffers;
  memset(spread->estimates, 0, sizeof(spread->estimates));
  spread->period = ticks_per_second() * (uint64_t)frames / (uint64_t)instance->sample_rate;
  spread_reset(instance);
  spread->on = 1;
  return ZHDSP_OK;
}

void zhdsp_process(zhdsp* instance, zdsp_context* context, float* const* inputs, float* const* outputs, int frames) {
  if (instance->spread.on) {
    spread_process(instance, context, inputs, outputs, frames);
    return;
  }
  /* The reframer reads and writes through the arrays it is given: absent arrays become empty. */
  int num_inputs = instance->reframer != NULL && inputs == NULL ? 0 : instance->num_inputs;
  int num_outputs = instance->reframer != NULL && outputs == NULL ? 0 : instance->num_outputs;
  zdsp_processor_process(instance->entry, context, inputs, num_inputs, outputs, num_outputs, frames, ZDSP_MODE_WRITE);
  spread_work(instance, context, frames);
}

static int instance_get_id(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

static int instance_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                            float* const* outputs, int num_outputs, int frames, int mode) {
  zhdsp* instance = (zhdsp*)processor;
  if (frames != instance->block_size) {
    zdsp_context_longjmp_fmt(context, ZHDSP_ERR_OFFLINE, "%s:%d", "process", __LINE__);
    return ZHDSP_ERR_OFFLINE;
  }
  const int n = instance->num_inputs;
  const int o = instance->num_outputs;
  for (int i = 0; i < n; ++i) {
    const float* in = inputs != NULL && i < num_inputs ? inputs[i] : NULL;
    if (in == NULL) {
      instance->input_slots[i] = instance->silent;
    } else if (i < ZHDSP_MAX_LFE_INPUT && (instance->lfe_mask & ((uint64_t)1 << i)) != 0) {
      zdsp_vector_mul_scalar(instance->lfe_buffers[i], in, (uint32_t)frames, ZHDSP_LFE_BOOST);
      instance->input_slots[i] = instance->lfe_buffers[i];
    } else {
      instance->input_slots[i] = (float*)in;
    }
  }
  for (int j = 0; j < o; ++j) {
    float* out = outputs != NULL && j < num_outputs ? outputs[j] : NULL;
    instance->output_slots[j] = out != NULL ? out : instance->scratch;
  }
  zhdsp_xfader_stage_step(&instance->top, context);
  zdsp_processor_process((zdsp_processor*)instance->top.xfade, context, instance->input_slots, n,
                         instance->output_slots, o, frames, mode);
  /* Input taken ahead for a filter lane that then did not run is stale. */
  if (instance->filter != NULL) zdsp_dual_rate_drop_ahead(instance->filter->dual_rate);
  const float gain = instance->config.dsp_gain;
  if (gain != 1.0f) {
    for (int j = 0; j < o; ++j) zdsp_vector_mul_scalar_inplace(instance->output_slots[j], (uint32_t)frames, gain);
  }
  if (instance->config.clamp_output && outputs != NULL) {
    for (int j = 0; j < o && j < num_outputs; ++j) {
      if (outputs[j] != NULL) zdsp_vector_clamp(outputs[j], outputs[j], (uint32_t)frames, -1.0f, 1.0f);
    }
  }
  return ZDSP_OK;
}

static int instance_get_latency(zdsp_processor* processor) {
  zhdsp* instance = (zhdsp*)processor;
  if (!zhdsp_xfader_stage_is_enabled(&instance->top)) return 0;
  int latency = zdsp_processor_get_latency((zdsp_processor*)instance->top.xfade);
  if (instance->filter != NULL) {
    latency += zhdsp_chain_get_filter_latency(instance->filter->chain) * instance->filter->factor;
  }
  return latency;
}

static int instance_flush(zdsp_processor* processor) {
  zhdsp* instance = (zhdsp*)processor;
  return zdsp_processor_flush((zdsp_processor*)instance->top.xfade);
}

int zhdsp_get_latency(zhdsp* instance) {
  if (instance == NULL) return 0;
  /* Spread, a block is handed out one block later than the reframer would. */
  return zdsp_processor_get_latency(instance->entry) + (instance->spread.on ? instance->block_size : 0);
}

int zhdsp_flush(zhdsp* instance) {
  if (instance == NULL) return ZHDSP_ERR_ARG;
  if (instance->spread.on) spread_reset(instance);
  return zdsp_processor_flush(instance->entry) == ZDSP_OK ? ZHDSP_OK : ZHDSP_ERR_GENERAL;
}

/* ---- switches ---- */

int zhdsp_enable(zhdsp* instance, int enable) {
  if (instance == NULL) return ZHDSP_ERR_ARG;
  zhdsp_xfader_stage_set_enabled(&instance->top, enable);
  return ZHDSP_OK;
}

int zhdsp_is_enabled(zhdsp* instance, uint8_t* enabled) {
  if (instance == NULL || enabled == NULL) return ZHDSP_ERR_ARG;
  *enabled = zhdsp_xfader_stage_is_enabled(&instance->top);
  return ZHDSP_OK;
}

static zhdsp_chain* chain_of(zhdsp* instance) { return instance->filter != NULL ? instance->filter->chain : NULL; }

/* The room-correction stage exists whenever the filter chain does (3 otherwise); the input EQ
 * and Teltra stages only when configured (5 otherwise). */
static int stage_set(zhdsp* instance, int which, int missing, int enable) {
  if (instance == NULL) return ZHDSP_ERR_ARG;
  zhdsp_xfader_stage* stage = zhdsp_chain_get_stage(chain_of(instance), which);
  if (stage == NULL) return missing;
  zhdsp_xfader_stage_set_enabled(stage, enable);
  return ZHDSP_OK;
}

static int stage_get(zhdsp* instance, int which, int missing, uint8_t* enabled) {
  if (instance == NULL || enabled == NULL) return ZHDSP_ERR_ARG;
  zhdsp_xfader_stage* stage = zhdsp_chain_get_stage(chain_of(instance), which);
  if (stage == NULL) return missing;
  *enabled = zhdsp_xfader_stage_is_enabled(stage);
  return ZHDSP_OK;
}

int zhdsp_drc_enable(zhdsp* instance, int enable) {
  return stage_set(instance, ZHDSP_STAGE_ROOM_CORRECTION, ZHDSP_ERR_ARG, enable);
}

int zhdsp_drc_is_enabled(zhdsp* instance, uint8_t* enabled) {
  return stage_get(instance, ZHDSP_STAGE_ROOM_CORRECTION, ZHDSP_ERR_ARG, enabled);
}

int zhdsp_eq_enable(zhdsp* instance, int enable) {
  return stage_set(instance, ZHDSP_STAGE_INPUT_EQ, ZHDSP_ERR_NOT_IMPLEMENTED, enable);
}

int zhdsp_eq_is_enabled(zhdsp* instance, uint8_t* enabled) {
  return stage_get(instance, ZHDSP_STAGE_INPUT_EQ, ZHDSP_ERR_NOT_IMPLEMENTED, enabled);
}

int zhdsp_tq_enable(zhdsp* instance, int enable) {
  return stage_set(instance, ZHDSP_STAGE_TELTRA, ZHDSP_ERR_NOT_IMPLEMENTED, enable);
}

int zhdsp_tq_is_enabled(zhdsp* instance, uint8_t* enabled) {
  return stage_get(instance, ZHDSP_STAGE_TELTRA, ZHDSP_ERR_NOT_IMPLEMENTED, enabled);
}

/* The sub-sampling filter exists only with the dual-rate split above 48000 Hz. */
static zdsp_xfade_processor* sub_sampling_xfade(zhdsp* instance) {
  return zhdsp_subsamp_processor_get_xfader(instance->filter, ZHDSP_STAGE_SUB_SAMPLING);
}

int zhdsp_sub_sampling_enable(zhdsp* instance, int enable) {
  if (instance == NULL) return ZHDSP_ERR_GENERAL;
  zdsp_xfade_processor* xfade = sub_sampling_xfade(instance);
  if (xfade == NULL) return ZHDSP_ERR_GENERAL;
  return zdsp_xfade_processor_set_bypass(xfade, !enable) == ZDSP_OK ? ZHDSP_OK : ZHDSP_ERR_GENERAL;
}

int zhdsp_sub_sampling_is_enabled(zhdsp* instance, uint8_t* enabled) {
  if (instance == NULL || enabled == NULL) return ZHDSP_ERR_ARG;
  int bypassed = 1;
  int status = zdsp_xfade_processor_get_bypass(sub_sampling_xfade(instance), &bypassed);
  *enabled = (uint8_t)!bypassed;
  return status;
}

/* ---- queries ---- */

int zhdsp_set_userdata(zhdsp* instance, void* user) {
  if (instance == NULL || user == NULL) return ZHDSP_ERR_ARG;
  instance->userdata = user;
  return ZHDSP_OK;
}

int zhdsp_get_userdata(zhdsp* instance, void** user) {
  if (instance == NULL || user == NULL) return ZHDSP_ERR_ARG;
  *user = instance->userdata;
  return ZHDSP_OK;
}

int zhdsp_runtime_parameters(zhdsp* instance, zhdsp_runtime_params* out) {
  if (instance == NULL || out == NULL) return ZHDSP_ERR_ARG;
  out->sample_rate = instance->sample_rate;
  out->block_size = instance->block_size;
  out->num_inputs = instance->num_inputs;
  out->num_outputs = instance->num_outputs;
  return ZHDSP_OK;
}

int zhdsp_rt_get_zhdsp_config(zhdsp* instance, zhdsp_config* out) {
  if (instance == NULL || out == NULL) return ZHDSP_ERR_ARG;
  *out = instance->config;
  return ZHDSP_OK;
}

zdsp_processor* zhdsp_rt_get_processor(zhdsp* instance) { return instance == NULL ? NULL : instance->entry; }

zhdsp_stimuli_processor* zhdsp_get_stimuli(zhdsp* instance) { return instance->stimuli; }

zdsp_xfade_processor* zhdsp_get_inner_xfade(zhdsp* instance) { return instance->inner; }

/* ---- output delay and gain ---- */

static zhdsp_dg_processor* output_dg(zhdsp* instance) {
  return zhdsp_subsamp_processor_get_out_dg_processor(instance->filter);
}

int zhdsp_delay_set(zhdsp* instance, int channel, float milliseconds) {
  if (instance == NULL) return ZHDSP_ERR_ARG;
  zhdsp_dg_processor* dg = output_dg(instance);
  if (dg == NULL) return ZHDSP_ERR_NOT_IMPLEMENTED;
  float samples = (float)instance->sample_rate * milliseconds / 1000.0f;
  /* Checked before the conversion: a NaN or huge value has no integer. */
  if (!(samples >= 0.0f && samples < 2147483648.0f)) return ZHDSP_ERR_ARG;
  return zhdsp_dg_processor_set_delay(dg, channel, (int)samples);
}

int zhdsp_delay_get(zhdsp* instance, int channel, float* milliseconds) {
  if (instance == NULL || milliseconds == NULL) return ZHDSP_ERR_ARG;
  zhdsp_dg_processor* dg = output_dg(instance);
  if (dg == NULL) return ZHDSP_ERR_NOT_IMPLEMENTED;
  int samples = 0;
  int status = zhdsp_dg_processor_get_delay(dg, channel, &samples);
  if (status == ZHDSP_OK) *milliseconds = (float)samples * 1000.0f / (float)instance->sample_rate;
  return status;
}

int zhdsp_gain_set(zhdsp* instance, int channel, float db) {
  if (instance == NULL) return ZHDSP_ERR_ARG;
  zhdsp_dg_processor* dg = output_dg(instance);
  if (dg == NULL) return ZHDSP_ERR_NOT_IMPLEMENTED;
  return zhdsp_dg_processor_set_gain(dg, channel, powf(10.0f, db / 20.0f));
}

int zhdsp_gain_get(zhdsp* instance, int channel, float* db) {
  if (instance == NULL || db == NULL) return ZHDSP_ERR_ARG;
  zhdsp_dg_processor* dg = output_dg(instance);
  if (dg == NULL) return ZHDSP_ERR_NOT_IMPLEMENTED;
  float factor = 1.0f;
  int status = zhdsp_dg_processor_get_gain(dg, channel, &factor);
  if (status == ZHDSP_OK) *db = 20.0f * log10f(factor);
  return status;
}

int zhdsp_delay_enable(zhdsp* instance, int enable) {
  if (instance == NULL) return ZHDSP_ERR_ARG;
  zhdsp_dg_processor* dg = output_dg(instance);
  return dg == NULL ? ZHDSP_ERR_NOT_IMPLEMENTED : zhdsp_dg_processor_delay_enable(dg, enable);
}

int zhdsp_delay_is_enabled(zhdsp* instance, uint8_t* enabled) {
  if (instance == NULL || enabled == NULL) return ZHDSP_ERR_ARG;
  zhdsp_dg_processor* dg = output_dg(instance);
  return dg == NULL ? ZHDSP_ERR_NOT_IMPLEMENTED : zhdsp_dg_processor_delay_is_enabled(dg, enabled);
}

int zhdsp_gain_enable(zhdsp* instance, int enable) {
  if (instance == NULL) return ZHDSP_ERR_ARG;
  zhdsp_dg_processor* dg = output_dg(instance);
  return dg == NULL ? ZHDSP_ERR_NOT_IMPLEMENTED : zhdsp_dg_processor_gain_enable(dg, enable);
}

int zhdsp_gain_is_enabled(zhdsp* instance, uint8_t* enabled) {
  if (instance == NULL || enabled == NULL) return ZHDSP_ERR_ARG;
  zhdsp_dg_processor* dg = output_dg(instance);
  return dg == NULL ? ZHDSP_ERR_NOT_IMPLEMENTED : zhdsp_dg_processor_gain_is_enabled(dg, enabled);
}

/* ---- input EQ ---- */

int zhdsp_eq_set_coefficients(zhdsp* instance, int channel, int band, int glide, const zdsp_iir_section* biquad) {
  if (instance == NULL || biquad == NULL) return ZHDSP_ERR_ARG;
  zhdsp_eq_processor* eq = zhdsp_chain_get_eq_processor(chain_of(instance));
  if (eq == NULL) return ZHDSP_ERR_NOT_IMPLEMENTED;
  if (channel < 0 || channel >= eq->num_channels || band < 0 || band >= eq->num_bands) return ZHDSP_ERR_GENERAL;
  return zhdsp_eq_processor_set_band(eq, glide, channel, band, biquad);
}

int zhdsp_eq_get_num_sos(zhdsp* instance, const zhdsp_config* config, int* count) {
  (void)instance;
  if (config == NULL || count == NULL) return ZHDSP_ERR_ARG;
  *count = config->input_eq_num_sos;
  return ZHDSP_OK;
}

/* ---- filter loading ---- */

int zhdsp_drc_load_filter(zhdsp* instance, zhdsp_filter_loader** loader, void* reserved, int64_t cache_id) {
  (void)reserved;
  if (instance == NULL || loader == NULL) return ZHDSP_ERR_ARG;
  if (instance->filter == NULL) return ZHDSP_ERR_NOT_IMPLEMENTED;
  int status = zhdsp_rc_loader_open(instance->rc_loader, &instance->config);
  if (status != ZHDSP_OK) return status;
  *loader = cache_id != -1 && instance->rc_cache != NULL ? zhdsp_cache_get_loader(instance->rc_cache, cache_id)
                                                         : (zhdsp_filter_loader*)instance->rc_loader;
  return ZHDSP_OK;
}

int zhdsp_tq_load_filter(zhdsp* instance, zhdsp_filter_loader** loader, int64_t cache_id) {
  if (instance == NULL || loader == NULL) return ZHDSP_ERR_ARG;
  if (instance->config.teltra_topology == ZHDSP_TELTRA_TOPOLOGY_NONE) return ZHDSP_ERR_NOT_IMPLEMENTED;
  /* The full topology has no Teltra stage of its own: its redistribution is in the room correction. */
  if (instance->tq_loader == NULL || instance->filter == NULL) return ZHDSP_ERR_GENERAL;
  int status = zhdsp_tq_loader_open(instance->tq_loader);
  if (status != ZHDSP_OK) return status;
  *loader = instance->tq_cache != NULL ? zhdsp_cache_get_loader(instance->tq_cache, cache_id)
                                       : (zhdsp_filter_loader*)instance->tq_loader;
  return ZHDSP_OK;
}

int zhdsp_sub_sampling_load_filter(zhdsp* instance, zhdsp_filter_loader** loader) {
  if (instance == NULL || loader == NULL) return ZHDSP_ERR_ARG;
  if (instance->filter == NULL) return ZHDSP_ERR_NOT_IMPLEMENTED;
  int status = zhdsp_subsamp_loader_open(instance->subsamp_loader);
  if (status != ZHDSP_OK) return status;
  *loader = (zhdsp_filter_loader*)instance->subsamp_loader;
  return ZHDSP_OK;
}
