/*
 * Builds and runs the processing of one device rate: an optional delay and gain on the inputs, the
 * filter chain, and an optional delay and gain on the outputs, all held by one outer chain. At
 * factor 1 the filter chain runs directly. Otherwise a dual-rate processor splits the signal: the
 * low band goes through the filter chain at the reduced rate, the high band through a FIR with
 * delay behind its own switch. Allocation callbacks leave pointers to the members in the
 * processor, and init then sets them up from the same configuration. Processing, flushing and
 * response length are passed to the outer chain.
 */
#include "zhdsp_subsamp_processor.h"

#include <stddef.h>
#include <string.h>

#include "zdsp/zdsp_coefficients.h"
#include "zdsp/zdsp_malloc.h"
#include "zhdsp_common.h"
#include "zhdsp_rc_processor.h"

static const zdsp_processor_ops subsamp_ops = {
    .get_id = zhdsp_subsamp_processor_get_id,
    .get_latency = zhdsp_subsamp_processor_get_latency,
    .flush = zhdsp_subsamp_processor_flush,
    .process = zhdsp_subsamp_processor_process,
    .get_response_length = zhdsp_subsamp_processor_get_response_length,
};

/* The decimation chain of the dual-rate room correction. */
#define DRFIR_CHAIN 4

/* The factor that the rate table derives, so that the chain always runs at the rate it checked
 * (96001 Hz halves to 48000 with integer division). */
int zhdsp_subsamp_processor_get_factor_for_rate(int rate) {
  /* The configuration is all zero and the block size 1, so the answer depends on the rate alone
     and can be asked for before a configuration exists. */
  zhdsp_rc_info info;
  zhdsp_config any;
  memset(&any, 0, sizeof(any));
  zhdsp_rc_get_info(&info, &any, rate, 1);
  return info.sub_sampling_factor;
}

int zhdsp_subsamp_processor_get_block_alignment(const zhdsp_config* config, int rate) {
  /* Bytes to samples: floats take 4 bytes, so an alignment of 16 bytes gives a unit of 4 samples. */
  int unit = (int)(zdsp_malloc_get_alignment() / 4u);
  if (config != NULL && config->harth_topology == ZHDSP_HARTH_TOPOLOGY_DRFIR)
    unit = zdsp_coefficients_factor(DRFIR_CHAIN);
  if (unit < 1) unit = 1;
  /* Scaled by the factor so that the low band's shorter block is still a multiple of the unit: a
     unit of 8 at factor 2 asks for 16, which leaves 8 after decimation. */
  return unit * zhdsp_subsamp_processor_get_factor_for_rate(rate);
}

/* What the allocation callbacks need, handed to them as their user pointer. It lives on the stack
   of alloc or init, so a config that points to it holds only during that call. */
typedef struct subsamp_layout {
  const zhdsp_config* config;
  const zhdsp_io_config* io;
  int32_t rate, block, factor;
  zhdsp_subsamp_processor* processor;
} subsamp_layout;

/* The decimation chain of the split: set 0 halves, set 1 quarters. */
static int split_set(int factor) { return factor == 2 ? 0 : 1; }

/* Doubles with each rate class, so the filter spans the same time at the top of each: 32 taps at
   48000 Hz, 64 at 96000 and 128 at 192000 are all about 0.67 ms. */
static int filter_taps(int rate) { return rate <= 48000 ? 32 : rate <= 96000 ? 64 : 128; }

/* Room for the longest sub-sampling delay that the high-band design lets through (50 ms), on top
 * of the chain's latency that setting a filter adds (at most the dual-rate room correction's round
 * trip), plus half a partition of the chain at the device rate. A room correction whose energy
 * peaks some 10 ms in, as a mixed-phase one does, needs more than 20 ms here. */
static int filter_max_delay(const zhdsp_config* config, int rate, int block, int factor) {
  zhdsp_rc_info info;
  zhdsp_rc_get_info(&info, config, rate / factor, block / factor);
  /* rate / 20 is the 50 ms, 4800 samples at 96000 Hz. The other two terms are counted at the
     reduced rate and therefore multiplied by the factor. */
  return rate / 20 + factor * zdsp_coefficients_delay(ZHDSP_DRFIR_CHAIN) + (factor * info.partition_size) / 2;
}

static void alloc_filter(zdsp_allocator* allocator, zdsp_processor** out, void* user, int index) {
  (void)index;
  subsamp_layout* l = (subsamp_layout*)user;
  zdsp_fir_delay_processor* filter = NULL;
  zdsp_fir_delay_processor_alloc(allocator, &filter, filter_max_delay(l->config, l->rate, l->block, l->factor),
                                 filter_taps(l->rate), l->io->num_outputs, l->block);
  /* The typed pointer is kept because the switch only receives a generic processor, while init,
     set_filter and commit need the filter itself. */
  l->processor->filter = filter;
  *out = (zdsp_processor*)filter;
}

/* Used by both allocation and init, so that the two describe the same switch. A new filter set
   fades in over one block. */
static void filter_xfade_config(zdsp_xfade_processor_config* c, subsamp_layout* l) {
  memset(c, 0, sizeof(*c));
  c->ramp_length = l->block;
  c->num_inputs = l->io->num_inputs;
  c->num_outputs = l->io->num_outputs;
  c->block_size = l->block;
  c->lane0_alloc = alloc_filter;
  c->lane0_user = l;
}

static void alloc_high_band(zdsp_allocator* allocator, zdsp_processor** out, void* user) {
  subsamp_layout* l = (subsamp_layout*)user;
  zdsp_xfade_processor_config c;
  filter_xfade_config(&c, l);
  zdsp_xfade_processor* xfade = NULL;
  zdsp_xfade_processor_alloc(allocator, &xfade, &c);
  l->processor->filter_xfade = xfade;
  *out = (zdsp_processor*)xfade;
}

static void alloc_low_band(zdsp_allocator* allocator, zdsp_processor** out, void* user) {
  subsamp_layout* l = (subsamp_layout*)user;
  zhdsp_chain* chain = NULL;
  /* Both divisions must come out even for the block; the alignment check in alloc ensures that for
     the block size. */
  zhdsp_chain_alloc(allocator, &chain, l->config, l->io, l->config->num_lanes, l->rate / l->factor,
                    l->block / l->factor);
  l->processor->chain = chain;
  *out = (zdsp_processor*)chain;
}

/* Shared by allocation and init like the switch's config, so a change here reaches both. */
static void dual_rate_config(zdsp_dual_rate_config* c, subsamp_layout* l) {
  memset(c, 0, sizeof(*c));
  c->coefficient_set = split_set(l->factor);
  c->num_inputs = l->io->num_inputs;
  c->num_outputs = l->io->num_outputs;
  c->frames = l->block;
  c->hi_delays = NULL;
  c->hi_alloc = alloc_high_band;
  c->hi_user = l;
  c->lo_alloc = alloc_low_band;
  c->lo_user = l;
}

/* The fraction of a millisecond is dropped: 20.7 ms at 44100 Hz gives 20 * 44100 / 1000 = 882
   samples. Negative values count as 0, and the product is formed in 64 bits so that long delays do
   not overflow before the division. */
static int max_delay_samples(float milliseconds, int rate) {
  /* Whole milliseconds, then integer arithmetic. */
  int64_t ms = (int64_t)milliseconds;
  if (ms < 0) ms = 0;
  return (int)(ms * rate / 1000);
}

/* Members in order: [input delay/gain], filter chain, [output delay/gain]. */
static void alloc_element(zdsp_allocator* allocator, zdsp_processor** out, void* user, int index, int* num_inputs,
                          int* num_outputs) {
  subsamp_layout* l = (subsamp_layout*)user;
  const zhdsp_config* config = l->config;
  const int32_t n = l->io->num_inputs;
  const int32_t o = l->io->num_outputs;
  /* Counts the members that are configured. The increment only happens when the input member
     exists, so the filter chain is index 0 without it and 1 with it. An index beyond the last
     member leaves *out null. */
  int position = 0;
  *out = NULL;
  if (config->has_input_delay_gain && index == position++) {
    zhdsp_dg_processor* dg = NULL;
    zhdsp_dg_processor_alloc(allocator, &dg, n, max_delay_samples(config->maximum_input_delay_ms, l->rate), l->block);
    l->processor->input_dg = dg;
    *out = (zdsp_processor*)dg;
    *num_inputs = n;
    *num_outputs = n;
    return;
  }
  if (index == position++) {
    /* Without sub-sampling the chain runs at the full rate and block, and there is no split,
       high-band filter or switch. */
    if (l->factor == 1) {
      zhdsp_chain* chain = NULL;
      zhdsp_chain_alloc(allocator, &chain, config, l->io, config->num_lanes, l->rate, l->block);
      l->processor->chain = chain;
      *out = (zdsp_processor*)chain;
    } else {
      zdsp_dual_rate_config c;
      dual_rate_config(&c, l);
      zdsp_dual_rate_processor* dual_rate = NULL;
      zdsp_dual_rate_alloc(allocator, &dual_rate, &c);
      l->processor->dual_rate = dual_rate;
      *out = (zdsp_processor*)dual_rate;
    }
    *num_inputs = n;
    *num_outputs = o;
    return;
  }
  if (config->has_output_delay_gain && index == position) {
    zhdsp_dg_processor* dg = NULL;
    zhdsp_dg_processor_alloc(allocator, &dg, o, max_delay_samples(config->maximum_delay_ms, l->rate), l->block);
    l->processor->output_dg = dg;
    *out = (zdsp_processor*)dg;
    *num_inputs = o;
    *num_outputs = o;
  }
}

void zhdsp_subsamp_processor_alloc(zdsp_allocator* allocator, zhdsp_subsamp_processor** out, const zhdsp_config* config,
                                   const zhdsp_io_config* io, int rate, int block_size) {
  if (config == NULL || io == NULL) {
    zdsp_allocator_set_bad(allocator, "Subsampler: configuration error");
    return;
  }
  int alignment = zhdsp_subsamp_processor_get_block_alignment(config, rate);
  if (block_size <= 0 || block_size % alignment != 0) {
    zdsp_allocator_set_bad(allocator, "Subsampler: block size not aligned");
    return;
  }
  int factor = zhdsp_subsamp_processor_get_factor_for_rate(rate);
  /* Allocated ahead of the outer chain, because the element callbacks store their members in it. */
  zhdsp_subsamp_processor* processor =
      (zhdsp_subsamp_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*processor), 1);
  if (processor == NULL) {
    zdsp_allocator_set_bad(allocator, "Subsampler: out of memory");
    return;
  }
  subsamp_layout l = {config, io, rate, block_size, factor, processor};
  zdsp_chain_processor* outer = NULL;
  zdsp_chain_processor_alloc(allocator, &outer, io->num_inputs, io->num_outputs, block_size, alloc_element, &l);
  /* A failed member shows up only in the allocator's state, so it is checked once here, before the
     processor is filled in and handed out. */
  if (!zdsp_allocator_good(allocator)) return;
  processor->ops = &subsamp_ops;
  processor->outer = outer;
  processor->rate = rate;
  processor->factor = factor;
  processor->block_size = block_size;
  if (out != NULL) *out = processor;
}

/* Must get the configuration, rate and block size that alloc was given, since the members were
   sized from them. It stops at the first failing member and returns its status. */
int zhdsp_subsamp_processor_init(zhdsp_subsamp_processor* processor, const zhdsp_config* config,
                                 const zhdsp_io_config* io, int rate, int block_size) {
  if (processor == NULL || config == NULL || io == NULL) return ZHDSP_ERR_ARG;
  const int32_t n = io->num_inputs;
  const int32_t o = io->num_outputs;
  int status = zdsp_chain_processor_init(processor->outer, n, o, block_size);
  if (status != ZDSP_OK) return status;
  int alignment = zhdsp_subsamp_processor_get_block_alignment(config, rate);
  if (block_size <= 0 || block_size % alignment != 0) return ZHDSP_ERR_ARG;
  /* The pointer, not the configuration flag, tells whether the member was allocated. */
  if (processor->input_dg != NULL) {
    status = zhdsp_dg_processor_init(processor->input_dg, n, max_delay_samples(config->maximum_input_delay_ms, rate),
                                     block_size);
    if (status != ZDSP_OK) return status;
  }
  const int factor = zhdsp_subsamp_processor_get_factor_for_rate(rate);
  if (factor == 1) {
    status = zhdsp_chain_init(processor->chain, config, io, config->num_lanes, rate, block_size);
    if (status != ZDSP_OK) return status;
    processor->dual_rate_delay = 0;
  } else {
    subsamp_layout l = {config, io, rate, block_size, factor, processor};
    /* The delay of the split itself, kept for get_latency; without a split it is 0. */
    processor->dual_rate_delay = zdsp_coefficients_delay(split_set(factor));
    int max_delay = filter_max_delay(config, rate, block_size, factor);
    /* Inside the split the members come before what holds them: filter, switch, chain, then the
       dual-rate processor. After a failure the remaining steps are skipped and that status is
       returned. */
    status = zdsp_fir_delay_processor_init(processor->filter, max_delay, 0, o, block_size);
    zdsp_xfade_processor_config xc;
    filter_xfade_config(&xc, &l);
    if (status == ZDSP_OK) status = zdsp_xfade_processor_init(processor->filter_xfade, &xc);
    if (status == ZDSP_OK) {
      status = zhdsp_chain_init(processor->chain, config, io, config->num_lanes, rate / factor, block_size / factor);
    }
    zdsp_dual_rate_config dc;
    dual_rate_config(&dc, &l);
    if (status == ZDSP_OK) status = zdsp_dual_rate_init(processor->dual_rate, &dc);
    if (status != ZDSP_OK) return status;
  }
  processor->max_filter_taps = filter_taps(rate);
  if (processor->output_dg != NULL) {
    status =
        zhdsp_dg_processor_init(processor->output_dg, o, max_delay_samples(config->maximum_delay_ms, rate), block_size);
    if (status != ZDSP_OK) return status;
  }
  processor->rate = rate;
  processor->factor = zhdsp_subsamp_processor_get_factor_for_rate(rate);
  processor->block_size = block_size;
  return ZHDSP_OK;
}

zhdsp_chain* zhdsp_subsamp_processor_get_chain(zhdsp_subsamp_processor* processor) {
  return processor == NULL ? NULL : processor->chain;
}

/* Finds the switch that fades a given stage: the high-band filter's own one, or one inside the
   filter chain. Other stages answer null. */
zdsp_xfade_processor* zhdsp_subsamp_processor_get_xfader(zhdsp_subsamp_processor* processor, int stage) {
  if (processor == NULL) return NULL;
  if (stage == ZHDSP_STAGE_SUB_SAMPLING) return processor->filter_xfade;
  if (stage == ZHDSP_STAGE_TELTRA || stage == ZHDSP_STAGE_ROOM_CORRECTION) {
    return zhdsp_chain_get_xfader(processor->chain, stage);
  }
  return NULL;
}

int zhdsp_subsamp_processor_set_filter(zhdsp_subsamp_processor* processor, int input, int output, int delay,
                                       const float* taps, int count) {
  if (processor == NULL || processor->filter == NULL) return ZDSP_ERR_UNSUPPORTED;
  /* The high band has to wait for the low band's chain, whose latency is counted at the reduced
     rate. A chain latency of 64 at factor 2 turns a delay of 100 into 228 samples. Callers
     therefore pass the delay without it. */
  int chain_latency = zhdsp_chain_get_latency((zdsp_processor*)processor->chain) * processor->factor;
  return zdsp_fir_delay_processor_set(processor->filter, input, output, delay + chain_latency, taps, count);
}

/* Completes the cells staged by set_filter as one set; the load table calls it once after the last
   cell. */
int zhdsp_subsamp_processor_commit(zhdsp_subsamp_processor* processor) {
  if (processor == NULL || processor->filter == NULL) return ZDSP_ERR_UNSUPPORTED;
  return zdsp_fir_delay_processor_commit(processor->filter);
}

/* A null processor counts as not sub-sampled. */
int zhdsp_subsamp_processor_get_factor(const zhdsp_subsamp_processor* processor) {
  return processor == NULL ? 1 : processor->factor;
}

zhdsp_dg_processor* zhdsp_subsamp_processor_get_in_dg_processor(zhdsp_subsamp_processor* processor) {
  return processor == NULL ? NULL : processor->input_dg;
}

zhdsp_dg_processor* zhdsp_subsamp_processor_get_out_dg_processor(zhdsp_subsamp_processor* processor) {
  return processor == NULL ? NULL : processor->output_dg;
}

int zhdsp_subsamp_processor_get_id(zdsp_processor* processor) {
  (void)processor;
  return ZHDSP_ID_SUBSAMP_PROCESSOR;
}

int zhdsp_subsamp_processor_get_latency(zdsp_processor* processor) {
  zhdsp_subsamp_processor* s = (zhdsp_subsamp_processor*)processor;
  /* In device-rate samples: a chain latency of 64 at factor 2 counts as 128, plus the delay of the
     split. The delay and gain members are not included. */
  return zhdsp_chain_get_latency((zdsp_processor*)s->chain) * s->factor + s->dual_rate_delay;
}

int zhdsp_subsamp_processor_get_response_length(zdsp_processor* processor) {
  zhdsp_subsamp_processor* s = (zhdsp_subsamp_processor*)processor;
  return zdsp_processor_get_response_length((zdsp_processor*)s->outer);
}

int zhdsp_subsamp_processor_flush(zdsp_processor* processor) {
  zhdsp_subsamp_processor* s = (zhdsp_subsamp_processor*)processor;
  return zdsp_chain_processor_flush((zdsp_processor*)s->outer);
}

int zhdsp_subsamp_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs,
                                    int num_inputs, float* const* outputs, int num_outputs, int frames, int mode) {
  zhdsp_subsamp_processor* s = (zhdsp_subsamp_processor*)processor;
  /* The arguments go on unchanged; the outer chain runs the members in the order in which
     alloc_element numbers them. */
  return zdsp_chain_processor_process((zdsp_processor*)s->outer, context, inputs, num_inputs, outputs, num_outputs,
                                      frames, mode);
}
