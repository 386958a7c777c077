#include "zhdsp/zhdsp_subsamp_processor.h"

#include <stddef.h>
#include <string.h>

#include "zdsp/zdsp_coefficients.h"
#include "zdsp/zdsp_malloc.h"
#include "zhdsp/zhdsp_lib.h"
#include "zhdsp_internal.h"

static const zdsp_processor_ops subsamp_ops = {
    zhdsp_subsamp_processor_get_id,
    zhdsp_subsamp_processor_get_latency,
    zhdsp_subsamp_processor_flush,
    zhdsp_subsamp_processor_process,
};

/* The decimation chain of the dual-rate room correction. */
#define DRFIR_CHAIN 4

/* The factor that the rate table derives, so that the chain always runs at the rate it checked
 * (96001 Hz halves to 48000 with integer division). */
int zhdsp_subsamp_processor_get_factor_for_rate(int rate) {
  zhdsp_rc_info info;
  zhdsp_config any;
  memset(&any, 0, sizeof(any));
  zhdsp_rc_get_info(&info, &any, rate, 1);
  return info.sub_sampling_factor;
}

int zhdsp_subsamp_processor_get_block_alignment(const zhdsp_config* config, int rate) {
  int unit = (int)(zdsp_malloc_get_alignment() / 4u);
  if (config != NULL && config->harth_topology == ZHDSP_HARTH_TOPOLOGY_DRFIR)
    unit = zdsp_coefficients_factor(DRFIR_CHAIN);
  if (unit < 1) unit = 1;
  return unit * zhdsp_subsamp_processor_get_factor_for_rate(rate);
}

typedef struct subsamp_layout {
  const zhdsp_config* config;
  const zhdsp_io_config* io;
  int32_t rate, block, factor;
  zhdsp_subsamp_processor* processor;
} subsamp_layout;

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
    zhdsp_chain* chain = NULL;
    zhdsp_chain_alloc(allocator, &chain, config, l->io, config->num_lanes, l->rate, l->block);
    l->processor->chain = chain;
    *out = (zdsp_processor*)chain;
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
  if (factor != 1) {
    /* Above 48000 Hz the chain needs the dual-rate split around it, which this build lacks. */
    zdsp_allocator_set_bad(allocator, "Subsampler: samplerate %d needs sub-sampling", rate);
    return;
  }
  zhdsp_subsamp_processor* processor =
      (zhdsp_subsamp_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*processor), 1);
  if (processor == NULL) {
    zdsp_allocator_set_bad(allocator, "Subsampler: out of memory");
    return;
  }
  subsamp_layout l = {config, io, rate, block_size, factor, processor};
  zdsp_chain_processor* outer = NULL;
  zdsp_chain_processor_alloc(allocator, &outer, io->num_inputs, io->num_outputs, block_size, alloc_element, &l);
  if (!zdsp_allocator_good(allocator)) return;
  processor->ops = &subsamp_ops;
  processor->outer = outer;
  processor->rate = rate;
  processor->factor = factor;
  processor->block_size = block_size;
  if (out != NULL) *out = processor;
}

int zhdsp_subsamp_processor_init(zhdsp_subsamp_processor* processor, const zhdsp_config* config,
                                 const zhdsp_io_config* io, int rate, int block_size) {
  if (processor == NULL || config == NULL || io == NULL) return ZHDSP_ERR_ARG;
  const int32_t n = io->num_inputs;
  const int32_t o = io->num_outputs;
  int status = zdsp_chain_processor_init(processor->outer, n, o, block_size);
  if (status != ZDSP_OK) return status;
  int alignment = zhdsp_subsamp_processor_get_block_alignment(config, rate);
  if (block_size <= 0 || block_size % alignment != 0) return ZHDSP_ERR_ARG;
  if (processor->input_dg != NULL) {
    status = zhdsp_dg_processor_init(processor->input_dg, n, max_delay_samples(config->maximum_input_delay_ms, rate),
                                     block_size);
    if (status != ZDSP_OK) return status;
  }
  status = zhdsp_chain_init(processor->chain, config, io, config->num_lanes, rate, block_size);
  if (status != ZDSP_OK) return status;
  processor->dual_rate_delay = 0;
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
  return zhdsp_chain_get_latency((zdsp_processor*)s->chain) * s->factor + s->dual_rate_delay;
}

int zhdsp_subsamp_processor_flush(zdsp_processor* processor) {
  zhdsp_subsamp_processor* s = (zhdsp_subsamp_processor*)processor;
  return zdsp_chain_processor_flush((zdsp_processor*)s->outer);
}

int zhdsp_subsamp_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs,
                                    int num_inputs, float* const* outputs, int num_outputs, int frames, int mode) {
  zhdsp_subsamp_processor* s = (zhdsp_subsamp_processor*)processor;
  return zdsp_chain_processor_process((zdsp_processor*)s->outer, context, inputs, num_inputs, outputs, num_outputs,
                                      frames, mode);
}
