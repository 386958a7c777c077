/*
 * Owns the life of a DSP instance: it lays out its memory, initialises it, runs audio blocks
 * through it and exposes its switches, delays, gains and filter loaders. zhdsp_alloc builds a tree
 * of switches from a config, and zhdsp_init must then be called with matching arguments before
 * audio runs. zhdsp_process hands a host buffer to the spread or to the entry processor, which is
 * the instance itself or a reframer in front of it. The instance then prepares its inputs, steps
 * the top switch, runs the lanes and finishes with gain and clamp. The control calls reach into
 * the same tree through the filter processor and its chain, and turn a missing stage into an error
 * code.
 */
#include "zhdsp/zhdsp.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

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
#include "zhdsp_spread.h"
#include "zdsp/zdsp_malloc.h"
#include "zhdsp/zhdsp_blob.h"
#include "zhdsp_lane_load.h"
#include "zhdsp_loaders.h"

/* The instance is itself a processor (type id 0): input preparation, the top switch around
 * [filter lane | stimuli lane], then the DSP gain and the clamp. */
struct zhdsp {
  /* Must stay the first member: the instance is cast to zdsp_processor* and back, both for the
     reframer and for the entry pointer, so dispatch finds the ops table at the start of the
     record. */
  const zdsp_processor_ops* ops;
  /* A copy taken by zhdsp_init. instance_process reads the gain and the clamp flag from it for
     every block, and the loaders are opened with it, so the caller's struct need not outlive the
     init call. */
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
  /* Rebuilt for every block by instance_process: the caller's pointer, a boosted copy or the
     silent block. The lanes therefore never see a null input. */
  float** input_slots;
  float** output_slots;
  zhdsp_subsamp_processor* filter; /* null without filter chain */
  /* Set only without a filter chain, when a unit processor allocated with pass 0 takes the place
     of the filter lane. */
  zdsp_unit_processor* silent_unit;
  zhdsp_stimuli_processor* stimuli; /* lane 1 of the inner switch */
  zdsp_xfade_processor* inner;
  zhdsp_xfader_stage top;
  /* Null unless the config asks for it. Host buffers of other lengths than block_size, and the
     spread, depend on it. */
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
  /* Kept from zhdsp_alloc together with the two entry sizes, because zhdsp_init has to describe
     the caches exactly as they were allocated. */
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
  /* What the lane allocation callbacks need, passed to them as their user pointer. It lives on the
     stack of zhdsp_alloc or zhdsp_init, so no processor may keep a pointer to it after the call. */
  const zhdsp_config* config;
  const zhdsp_io_config* io;
  int32_t rate, stimuli_rate, block;
  zhdsp* instance;
} instance_layout;

static int is_lfe(const zhdsp_io_config* io, int input) { return io->input_groups[input] == ZHDSP_INPUT_GROUP_LFE; }

/* Covers null arrays and empty channel counts only. The arrays must hold at least num_inputs and
   num_outputs entries, which cannot be checked here. */
static int io_valid(const zhdsp_io_config* io) {
  return io->num_inputs > 0 && io->num_outputs > 0 && io->input_groups != NULL && io->speaker_types != NULL;
}

/* The unit is allocated into a typed local and then stored through the generic pointer, so that a
   failed allocation leaves null in the caller's slot. */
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

/* Called while the inner switch is being allocated. Besides handing the lane to the switch it
   records the typed pointer in the instance, since later set-up and the control calls need the
   concrete filter processor. */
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

/* Lane 1 is allocated whether or not there is a filter chain, so zhdsp_init can initialise the
   stimuli without asking the config. */
static void alloc_stimuli_lane(zdsp_allocator* allocator, zdsp_processor** out, void* user, int index) {
  (void)index;
  instance_layout* l = (instance_layout*)user;
  zhdsp_stimuli_processor* stimuli = NULL;
  zhdsp_stimuli_alloc(allocator, &stimuli, l->io, l->block);
  l->instance->stimuli = stimuli;
  *out = (zdsp_processor*)stimuli;
}

/* Used by both the allocation and the initialisation of the inner switch, so the memory reserved
   and the layout set up later agree. A change made for one of the two phases alone would break
   that match. The fade lasts one block. */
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

/* Nesting happens through callbacks: allocating the top switch calls this, and allocating the
   inner switch in turn calls the filter and stimuli lane callbacks. */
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

/* The top switch has a single lane, the inner switch, and a pass-through unit as its bypass.
   Disabling the instance thus fades to the plain input instead of silence. As with inner_config,
   allocation and initialisation share this one description. */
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

/* Rounds up to the next multiple of the allocator's alignment; with an alignment of 64, a size of
   100 becomes 163 / 64 * 64 = 128, and 128 stays 128. */
static uint64_t aligned(uint64_t size) {
  const uint64_t alignment = zdsp_malloc_get_alignment();
  return (size + alignment - 1) / alignment * alignment;
}

/* Every cache of an instance has the same number of entries, each holding the largest blob of its stage;
 * the budget is shared out over one entry of each kind. The sub-sampling filter is always transferred
 * (its loading never asks the cache), so it takes its share of the budget but no cache is made for it. */
static int32_t cache_entries(const zhdsp_config* config, const zhdsp_io_config* io, uint64_t* rc_size,
                             uint64_t* tq_size) {
  /* Returning 0 means that no cache is made. That happens without a library config, budget or
     filter chain, when a needed blob size comes back as 0, or when the budget does not cover one
     entry of each kind. */
  const zhdsp_lib_config* lib = zhdsp_lib_get_current_config();
  *rc_size = 0;
  *tq_size = 0;
  if (lib == NULL || lib->cache_bytes == 0 || config->without_filter_chain) return 0;
  *rc_size = zhdsp_rc_get_size(config, io);
  if (*rc_size == 0) return 0;
  /* The sizes are summed after rounding, because each entry takes up aligned space. With aligned
     sizes of 300000 for room correction, 100000 for sub-sampling and 100000 for Teltra, a budget
     of 1200000 bytes gives 1200000 / 500000 = 2 entries per cache. */
  uint64_t sum = aligned(*rc_size) + aligned(zhdsp_sub_sampling_get_size(config, io));
  if (config->teltra_topology == ZHDSP_TELTRA_TOPOLOGY_IIR) {
    *tq_size = zhdsp_tq_get_size(config, io);
    if (*tq_size == 0) return 0;
    sum += aligned(*tq_size);
  }
  uint64_t entries = lib->cache_bytes / sum;
  /* A very large budget could exceed the 32-bit entry count, so it is capped before the
     conversion. The sum cannot be 0 here, as the room-correction size was checked above. */
  return entries > INT32_MAX ? INT32_MAX : (int32_t)entries;
}

/* Records the reason in the allocator and passes the status through, so a check can fail in a
   single return statement. The text goes in through "%s" and is therefore not read as a format. */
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
  /* A power of two shares no bit with its predecessor: 256 & 255 is 0, while 384 & 383 is 256 and
     gets refused. Zero would pass the bit test, hence the separate comparison. */
  if (block_size <= 0 || (block_size & (block_size - 1)) != 0) {
    return refuse(allocator, ZHDSP_ERR_ARG, "Block size not a power of 2");
  }
  if (block_size > ZHDSP_MAX_BLOCK_SIZE) {
    zdsp_allocator_set_bad(allocator, "Block size too large (max is %d)", ZHDSP_MAX_BLOCK_SIZE);
    return ZHDSP_ERR_ARG;
  }
  if (config == NULL) return refuse(allocator, ZHDSP_ERR_ARG, "ZHDSP config invalid");
  zhdsp_rc_info info;
  /* Runs before the config is validated, so an unsupported rate is what gets reported when both
     are wrong. The null check above has to come first because the config is read here. The info
     itself is not used further. */
  if (!zhdsp_rc_get_info(&info, config, sample_rate, block_size)) {
    zdsp_allocator_set_bad(allocator, "Samplerate (%d) not supported", sample_rate);
    return ZHDSP_ERR_UNSUPPORTED;
  }
  int status = zhdsp_validate_config(config);
  if (status != ZHDSP_OK) return refuse(allocator, status, "ZHDSP config invalid");
  if (io == NULL || !io_valid(io)) return refuse(allocator, ZHDSP_ERR_ARG, "ZHDSP io config invalid");
  if (config->lfe_boost) {
    /* Starts at the first input that the boost mask cannot represent. Without this refusal such an
       LFE input would be allocated a boost buffer but pass through unboosted, as lfe_mask and
       instance_process both stop at the same limit. */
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
  /* The counts are positive here, since validate_arguments ran first; converting them to size_t is
     therefore exact. */
  const size_t n = (size_t)io->num_inputs;
  const size_t o = (size_t)io->num_outputs;
  const size_t block = (size_t)block_size;
  zhdsp* instance = (zhdsp*)zdsp_alloc_persistent(allocator, 1, sizeof(*instance), 1);
  float* silent = (float*)zdsp_alloc_persistent(allocator, block, sizeof(float), 1);
  float* scratch = (float*)zdsp_alloc_persistent(allocator, block, sizeof(float), 1);
  float** input_slots = (float**)zdsp_alloc_persistent(allocator, n, sizeof(float*), 1);
  float** output_slots = (float**)zdsp_alloc_persistent(allocator, o, sizeof(float*), 1);
  float** lfe_buffers = (float**)zdsp_alloc_persistent(allocator, n, sizeof(float*), 1);
  /* Checked together and before the first write to the record. The later allocations are instead
     covered by one look at the allocator's state in zhdsp_alloc. */
  if (instance == NULL || silent == NULL || scratch == NULL || input_slots == NULL || output_slots == NULL ||
      lfe_buffers == NULL) {
    return refuse(allocator, ZHDSP_ERR_MEMORY, "zhdsp: out of memory");
  }
  /* When the array lies in the allocator's safe space the boost buffers are still requested, so
     the sequence of requests stays the same, but their addresses are not written into it. */
  int store = !zdsp_in_safe_space(lfe_buffers);
  if (config->lfe_boost) {
    for (size_t i = 0; i < n; ++i) {
      /* Inputs that are not LFE get no buffer. instance_process looks at lfe_mask before it uses
         an entry, so the unfilled ones are not read. */
      if (!is_lfe(io, (int)i)) continue;
      float* buffer = (float*)zdsp_alloc_persistent(allocator, block, sizeof(float), 1);
      if (store) lfe_buffers[i] = buffer;
    }
  }
  /* The lane callbacks fill in one of these two later, depending on the config. Both have to be
     null beforehand, because null is how the rest of the code recognises the absent one. */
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

/* The processing graph: the top switch with everything below it, and the reframer. Their
 * set-up scratch is handed back at once: nothing of it outlives the allocation. */
static void alloc_graph(zdsp_allocator* allocator, instance_layout* l) {
  zhdsp* instance = l->instance;
  zdsp_xfade_processor_config c;
  top_config(&c, l);
  zdsp_xfade_processor* top = NULL;
  uint64_t saved[ZDSP_NUM_BANKS];
  /* Remembers the scratch position of every bank, so the space used while the whole switch tree is
     laid out can be reused by the reframer and by the loaders. */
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
  /* The stage keeps its own pointers to the lane and the bypass next to the switch. The top switch
     is null if its allocation failed; that is tolerated here and turned into an error by
     zhdsp_alloc. */
  instance->top.lanes[0] = top != NULL ? top->lanes[0] : NULL;
  instance->top.bypass = top != NULL ? top->bypass : NULL;
  instance->reframer = reframer;
  /* The spread works on the reframer's input and output buffers, so without a reframer there is
     nothing for it to use. */
  if (reframer != NULL)
    zhdsp_spread_alloc(allocator, &instance->spread, l->io->num_inputs, l->io->num_outputs, l->block);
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
  /* Only the IIR topology has a Teltra stage with a filter of its own to load; the other
     topologies leave the loader null, and zhdsp_tq_load_filter reports that. */
  if (!config->without_filter_chain && config->teltra_topology == ZHDSP_TELTRA_TOPOLOGY_IIR) {
    zhdsp_tq_loader_alloc(allocator, &tq_loader);
  }
  uint64_t rc_entry_size = 0, tq_entry_size = 0;
  const int32_t entries = cache_entries(config, io, &rc_entry_size, &tq_entry_size);
  zhdsp_cache* rc_cache = NULL;
  zhdsp_cache* tq_cache = NULL;
  /* A positive count implies that a library config exists, because cache_entries returns 0 without
     one. The config can therefore be dereferenced here without another check. */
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

/* Validates, lays out the record, the graph and the loaders, and writes *out only on full success.
   The memory comes from the allocator and the result is not ready for audio: zhdsp_init must
   follow, with the same channel counts, sample rate and block size. */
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
  /* The single check for all graph and loader allocations, whose results are not tested one by
     one. Everything between them and this line has to cope with null pointers. */
  if (!zdsp_allocator_good(allocator)) return ZHDSP_ERR_MEMORY;

  instance->ops = &instance_ops;
  /* Recorded now so that zhdsp_init can compare its arguments with those the memory was laid out
     for. */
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
  /* Room correction and Teltra are stages inside the chain, while the sub-sampling filter belongs
     to the processor around it. That is why the third load table below is tied to the filter
     processor and not to the chain. */
  zhdsp_chain* chain = instance->filter != NULL ? instance->filter->chain : NULL;
  zhdsp_lane_load_init(&instance->rc_load, chain);
  zhdsp_lane_load_init(&instance->tq_load, chain);
  zhdsp_lane_load_init(&instance->subsamp_load, instance->filter);
  /* The links carry addresses of load tables inside the instance record, so the record must stay
     in place while its loaders are in use. */
  const zhdsp_stage_link rc = {&zhdsp_rc_load_ops, &instance->rc_load};
  const zhdsp_stage_link tq = {&zhdsp_tq_load_ops, &instance->tq_load};
  const zhdsp_stage_link subsamp = {&zhdsp_subsamp_load_ops, &instance->subsamp_load};
  if (instance->rc_loader != NULL) zhdsp_rc_loader_init(instance->rc_loader, config, rc);
  if (instance->subsamp_loader != NULL) zhdsp_subsamp_loader_init(instance->subsamp_loader, subsamp);
  if (instance->tq_loader != NULL) zhdsp_tq_loader_init(instance->tq_loader, tq);
  /* The loader underneath is initialised first, since the cache is set up around it. A cache
     exists only where alloc_loaders also made its loader. */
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
      /* Bit i stands for input i: with LFE at input 3 alone the mask is 8. The shift is done in 64
         bits because shifting a plain int by 32 or more is undefined. */
      if (is_lfe(io, i)) mask |= (uint64_t)1 << i;
    }
  }
  return mask;
}

/* The processing graph from the inner switch up to the entry zhdsp_process calls. */
static int init_graph(zhdsp* instance, instance_layout* l) {
  /* The switches are described by the same functions as during allocation, and the inner one is
     set up before the stimuli processor that is given a pointer to it. The first failure ends the
     set-up and is reported as a general error. */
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
    /* The reframer gets the instance as the processor it drives. It collects host buffers into
       full blocks and calls instance_process, so the entry becomes the reframer and the instance
       runs behind it. */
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

/* Puts the allocated memory into its starting state. The config should be the one given to
   zhdsp_alloc, because it decided which stages and loaders exist. The stimuli rate is not
   compared, as it is first stored here. */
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
  /* Comes after the graph is initialised because the loaders are tied to the filter processor and
     its chain. */
  init_loaders(instance, config);
  /* Absent inputs read this block for the whole life of the instance, so nothing may write to it
     after this point. */
  memset(instance->silent, 0, (size_t)block_size * sizeof(float));
  memset(instance->scratch, 0, (size_t)block_size * sizeof(float));
  return ZHDSP_OK;
}

/* Frees no memory, which belongs to the allocator's owner; it only makes the spread let go of the
   instance. Null is accepted. */
int zhdsp_destroy(zhdsp* instance) {
  if (instance != NULL) zhdsp_spread_forget(&instance->spread);
  return ZHDSP_OK;
}

/* ---- processing ---- */

int zhdsp_set_host_block(zhdsp* instance, int frames) {
  if (instance == NULL || frames < 0) return ZHDSP_ERR_ARG;
  /* Stopped before anything else is decided, so a new size never builds on a running spread and
     the early return below leaves it off. */
  zhdsp_spread_stop(&instance->spread);
  if (frames == 0 || frames >= instance->block_size || instance->reframer == NULL) return ZHDSP_OK;
  /* Describes the instance to the spread: the block processor, the reframer buffers it works on
     and the room-correction switch, which is null without a filter chain. */
  const zhdsp_spread_target target = {
      .block = (zdsp_processor*)instance,
      .rc_switch = instance->filter != NULL ? instance->filter->chain->room_correction.xfade : NULL,
      .input_buffers = instance->reframer->input_buffers,
      .output_buffers = instance->reframer->output_buffers,
      .num_inputs = instance->num_inputs,
      .num_outputs = instance->num_outputs,
      .block_size = instance->block_size,
      .sample_rate = instance->sample_rate,
  };
  zhdsp_spread_start(&instance->spread, &target, frames);
  return ZHDSP_OK;
}

/* The host's entry point. A running spread takes over the whole call; otherwise the entry
   processor gets it. Without a reframer, frames must equal the block size, because
   instance_process refuses other lengths. */
void zhdsp_process(zhdsp* instance, zdsp_context* context, float* const* inputs, float* const* outputs, int frames) {
  if (instance->spread.on) {
    zhdsp_spread_process(&instance->spread, context, inputs, outputs, frames);
    return;
  }
  /* The reframer reads and writes through the arrays it is given: absent arrays become empty. */
  int num_inputs = instance->reframer != NULL && inputs == NULL ? 0 : instance->num_inputs;
  /* Without a reframer the full counts can be passed along with null arrays, as instance_process
     checks both arrays itself. */
  int num_outputs = instance->reframer != NULL && outputs == NULL ? 0 : instance->num_outputs;
  zdsp_processor_process(instance->entry, context, inputs, num_inputs, outputs, num_outputs, frames, ZDSP_MODE_WRITE);
}

static int instance_get_id(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

static int instance_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                            float* const* outputs, int num_outputs, int frames, int mode) {
  zhdsp* instance = (zhdsp*)processor;
  /* The silent, scratch and boost buffers hold exactly one block, so another length is refused
     before a buffer is touched. */
  if (frames != instance->block_size) {
    zdsp_context_longjmp_fmt(context, ZHDSP_ERR_OFFLINE, "%s:%d", "process", __LINE__);
    return ZHDSP_ERR_OFFLINE;
  }
  const int n = instance->num_inputs;
  const int o = instance->num_outputs;
  for (int i = 0; i < n; ++i) {
    /* An input counts as absent when the array is null, when it is shorter than the configured
       count, or when its own entry is null. All three cases lead to the silent block. */
    const float* in = inputs != NULL && i < num_inputs ? inputs[i] : NULL;
    if (in == NULL) {
      instance->input_slots[i] = instance->silent;
    } else if (i < ZHDSP_MAX_LFE_INPUT && (instance->lfe_mask & ((uint64_t)1 << i)) != 0) {
      /* The boost goes into the instance's own buffer because the caller's samples are const and
         must stay unchanged. */
      zdsp_vector_mul_scalar(instance->lfe_buffers[i], in, (uint32_t)frames, ZHDSP_LFE_BOOST);
      instance->input_slots[i] = instance->lfe_buffers[i];
    } else {
      instance->input_slots[i] = (float*)in;
    }
  }
  for (int j = 0; j < o; ++j) {
    float* out = outputs != NULL && j < num_outputs ? outputs[j] : NULL;
    /* All absent outputs share one scratch block, so its contents mean nothing afterwards; it
       merely gives the lanes a valid place to write. */
    instance->output_slots[j] = out != NULL ? out : instance->scratch;
  }
  /* The stage is stepped once per block and before the switch runs, so a change made through
     zhdsp_enable is taken up at a block boundary. */
  zhdsp_xfader_stage_step(&instance->top, context);
  zdsp_processor_process((zdsp_processor*)instance->top.xfade, context, instance->input_slots, n,
                         instance->output_slots, o, frames, mode);
  const float gain = instance->config.dsp_gain;
  /* Unity gain is skipped to save a pass over the outputs. The gain comes after the top switch, so
     it also applies to the bypassed signal. */
  if (gain != 1.0f) {
    for (int j = 0; j < o; ++j) zdsp_vector_mul_scalar_inplace(instance->output_slots[j], (uint32_t)frames, gain);
  }
  /* Has to follow the gain: a sample of 0.8 with a gain of 2 becomes 1.6 and is then limited to
     1.0. Clamping first would let 1.6 out. Only outputs the caller supplied are clamped, as the
     scratch block is discarded. */
  if (instance->config.clamp_output && outputs != NULL) {
    for (int j = 0; j < o && j < num_outputs; ++j) {
      if (outputs[j] != NULL) zdsp_vector_clamp(outputs[j], outputs[j], (uint32_t)frames, -1.0f, 1.0f);
    }
  }
  return ZDSP_OK;
}

/* A disabled instance reports 0, since its signal takes the pass-through. Otherwise the filter
   latency of the chain is added to that of the switch. */
static int instance_get_latency(zdsp_processor* processor) {
  zhdsp* instance = (zhdsp*)processor;
  if (!zhdsp_xfader_stage_is_enabled(&instance->top)) return 0;
  int latency = zdsp_processor_get_latency((zdsp_processor*)instance->top.xfade);
  if (instance->filter != NULL) {
    /* The chain counts in its own samples, so its latency is scaled by the sub-sampling factor:
       256 samples with a factor of 2 count as 512. */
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

/* Clears the spread's progress before flushing the entry, so that a partly finished block is not
   continued with state from before the flush. */
int zhdsp_flush(zhdsp* instance) {
  if (instance == NULL) return ZHDSP_ERR_ARG;
  if (instance->spread.on) zhdsp_spread_reset(&instance->spread);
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

/* Null without a filter chain. The stage and EQ lookups are handed that null as it is and answer
   with null, which their callers turn into an error code. */
static zhdsp_chain* chain_of(zhdsp* instance) { return instance->filter != NULL ? instance->filter->chain : NULL; }

/* The room-correction stage exists whenever the filter chain does (3 otherwise); the input EQ
 * and Teltra stages only when configured (5 otherwise). */
static int stage_set(zhdsp* instance, int which, int missing, int enable) {
  /* The caller supplies the code for a missing stage, which lets room correction, input EQ and
     Teltra share this function although they report absence differently. */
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
  /* The switch knows a bypass and not an enable, so the flag is inverted on the way in and again
     in zhdsp_sub_sampling_is_enabled. */
  return zdsp_xfade_processor_set_bypass(xfade, !enable) == ZDSP_OK ? ZHDSP_OK : ZHDSP_ERR_GENERAL;
}

int zhdsp_sub_sampling_is_enabled(zhdsp* instance, uint8_t* enabled) {
  if (instance == NULL || enabled == NULL) return ZHDSP_ERR_ARG;
  /* Starts as bypassed, so the result reads as disabled if the query leaves the value untouched. */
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

/* Returns a copy of what zhdsp_init stored; changing the copy has no effect on the running
   instance. */
int zhdsp_rt_get_zhdsp_config(zhdsp* instance, zhdsp_config* out) {
  if (instance == NULL || out == NULL) return ZHDSP_ERR_ARG;
  *out = instance->config;
  return ZHDSP_OK;
}

/* The entry is set by zhdsp_init and may be the reframer or the instance. Driving it directly goes
   past zhdsp_process, and so past the spread as well. */
zdsp_processor* zhdsp_rt_get_processor(zhdsp* instance) { return instance == NULL ? NULL : instance->entry; }

/* This getter and the next one dereference the instance unchecked, so callers must pass a valid
   one. */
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
  /* At 48000 Hz, 2.5 ms become 120 samples. The cast below drops the fraction, so 1 ms at 44100 Hz
     is 44.1 and is set as 44 samples. */
  float samples = (float)instance->sample_rate * milliseconds / 1000.0f;
  /* Checked before the conversion: a NaN or huge value has no integer. */
  if (!(samples >= 0.0f && samples < 2147483648.0f)) return ZHDSP_ERR_ARG;
  return zhdsp_dg_processor_set_delay(dg, channel, (int)samples);
}

/* Reports the whole number of samples in effect, not the value once requested: 44 samples at 44100
   Hz read back as about 0.998 ms. On failure the output is left alone. */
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
  /* Decibels become an amplitude factor: 20 dB gives 10, 0 dB gives 1 and -20 dB gives 0.1. */
  return zhdsp_dg_processor_set_gain(dg, channel, powf(10.0f, db / 20.0f));
}

int zhdsp_gain_get(zhdsp* instance, int channel, float* db) {
  if (instance == NULL || db == NULL) return ZHDSP_ERR_ARG;
  zhdsp_dg_processor* dg = output_dg(instance);
  if (dg == NULL) return ZHDSP_ERR_NOT_IMPLEMENTED;
  float factor = 1.0f;
  int status = zhdsp_dg_processor_get_gain(dg, channel, &factor);
  /* The inverse of the conversion in zhdsp_gain_set: a factor of 0.5 reads as about -6.02 dB, and
     a factor of 0 yields minus infinity. */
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
  /* Checked against the sizes of the EQ processor itself, so the valid indices are 0 to count
     minus 1. A bad index is a general error, unlike a null argument. */
  if (channel < 0 || channel >= eq->num_channels || band < 0 || band >= eq->num_bands) return ZHDSP_ERR_GENERAL;
  return zhdsp_eq_processor_set_band(eq, glide, channel, band, biquad);
}

/* Answers from the config passed in and ignores the instance, so it can be asked before an
   instance exists, with null in its place. */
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
  /* The stage loader is opened even when a cache is handed out afterwards, because the cache is
     wrapped around that loader and passes its data on to it. Opening uses the config kept by
     zhdsp_init. */
  int status = zhdsp_rc_loader_open(instance->rc_loader, &instance->config);
  if (status != ZHDSP_OK) return status;
  *loader = cache_id != -1 && instance->rc_cache != NULL ? zhdsp_cache_get_loader(instance->rc_cache, cache_id)
                                                         : (zhdsp_filter_loader*)instance->rc_loader;
  return ZHDSP_OK;
}

int zhdsp_tq_load_filter(zhdsp* instance, zhdsp_filter_loader** loader, int64_t cache_id) {
  if (instance == NULL || loader == NULL) return ZHDSP_ERR_ARG;
  /* Two different refusals: a config without Teltra reports the feature as not implemented, while
     one that has Teltra but no separate loader or no filter chain gives a general error. */
  if (instance->config.teltra_topology == ZHDSP_TELTRA_TOPOLOGY_NONE) return ZHDSP_ERR_NOT_IMPLEMENTED;
  /* The full topology has no Teltra stage of its own: its redistribution is in the room correction. */
  if (instance->tq_loader == NULL || instance->filter == NULL) return ZHDSP_ERR_GENERAL;
  /* Opened before the choice between cache and loader, as in zhdsp_drc_load_filter, so a refusal
     reaches the caller without *loader being changed. */
  int status = zhdsp_tq_loader_open(instance->tq_loader);
  if (status != ZHDSP_OK) return status;
  *loader = instance->tq_cache != NULL ? zhdsp_cache_get_loader(instance->tq_cache, cache_id)
                                       : (zhdsp_filter_loader*)instance->tq_loader;
  return ZHDSP_OK;
}

/* Takes no cache id, since this filter has no cache: the caller gets the stage loader itself and
   has to transfer the filter each time. */
int zhdsp_sub_sampling_load_filter(zhdsp* instance, zhdsp_filter_loader** loader) {
  if (instance == NULL || loader == NULL) return ZHDSP_ERR_ARG;
  if (instance->filter == NULL) return ZHDSP_ERR_NOT_IMPLEMENTED;
  int status = zhdsp_subsamp_loader_open(instance->subsamp_loader);
  if (status != ZHDSP_OK) return status;
  *loader = (zhdsp_filter_loader*)instance->subsamp_loader;
  return ZHDSP_OK;
}
