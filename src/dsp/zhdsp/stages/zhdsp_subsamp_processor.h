#ifndef ZHDSP_SUBSAMP_PROCESSOR_H
#define ZHDSP_SUBSAMP_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_chain_processor.h"
#include "zdsp/zdsp_dual_rate_processor.h"
#include "zdsp/zdsp_fir_delay_processor.h"
#include "zdsp/zdsp_xfade_processor.h"
#include "zdsp/zdsp_processor.h"
#include "zhdsp_chain.h"
#include "zhdsp/zhdsp_config.h"
#include "zhdsp_dg_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The filter lane of an instance: [input delay/gain] -> middle -> [output delay/gain], at the
 * device rate. Up to 48000 Hz the middle is the filter chain itself. Above, it is a dual-rate
 * split: the filter chain runs on the signal decimated by 2 or 4, and the full-rate band is added
 * back through the sub-sampling filter (a FIR per output with its own delay, behind a switch
 * without bypass processor: bypassed or never loaded, the full-rate band is silent).
 */

#define ZHDSP_ID_SUBSAMP_PROCESSOR 1002

typedef struct zhdsp_subsamp_processor {
  const zdsp_processor_ops* ops;
  int32_t rate;
  int32_t factor;
  int32_t block_size;
  int32_t dual_rate_delay; /* round trip of the decimation chain; 0 without split */
  int32_t max_filter_taps; /* longest sub-sampling filter cell */
  zhdsp_chain* chain;
  zdsp_fir_delay_processor* filter;   /* the sub-sampling filter; null without split */
  zdsp_xfade_processor* filter_xfade; /* its switch */
  zdsp_dual_rate_processor* dual_rate;
  zhdsp_dg_processor* input_dg;
  zhdsp_dg_processor* output_dg;
  zdsp_chain_processor* outer;
} zhdsp_subsamp_processor;

/* 1 up to 48000 Hz, 2 up to 96000 Hz, 4 above (as zhdsp_rc_get_info derives it). */
int zhdsp_subsamp_processor_get_factor_for_rate(int rate);
/* The block size must be a multiple of this for the configuration and rate. */
int zhdsp_subsamp_processor_get_block_alignment(const zhdsp_config* config, int rate);

void zhdsp_subsamp_processor_alloc(zdsp_allocator* allocator, zhdsp_subsamp_processor** out, const zhdsp_config* config,
                                   const zhdsp_io_config* io, int rate, int block_size);
int zhdsp_subsamp_processor_init(zhdsp_subsamp_processor* processor, const zhdsp_config* config,
                                 const zhdsp_io_config* io, int rate, int block_size);

zhdsp_chain* zhdsp_subsamp_processor_get_chain(zhdsp_subsamp_processor* processor);
/* Stages ZHDSP_STAGE_TELTRA and _ROOM_CORRECTION of the chain, ZHDSP_STAGE_SUB_SAMPLING the
 * sub-sampling filter's switch (null without split). */
zdsp_xfade_processor* zhdsp_subsamp_processor_get_xfader(zhdsp_subsamp_processor* processor, int stage);
/* Adds a cell to the sub-sampling filter's next set, its delay extended by the filter chain's
 * latency at the device rate; 12 without split. */
int zhdsp_subsamp_processor_set_filter(zhdsp_subsamp_processor* processor, int input, int output, int delay,
                                       const float* taps, int count);
int zhdsp_subsamp_processor_commit(zhdsp_subsamp_processor* processor);
int zhdsp_subsamp_processor_get_factor(const zhdsp_subsamp_processor* processor);
zhdsp_dg_processor* zhdsp_subsamp_processor_get_in_dg_processor(zhdsp_subsamp_processor* processor);
zhdsp_dg_processor* zhdsp_subsamp_processor_get_out_dg_processor(zhdsp_subsamp_processor* processor);

int zhdsp_subsamp_processor_get_id(zdsp_processor* processor);
int zhdsp_subsamp_processor_get_latency(zdsp_processor* processor);
int zhdsp_subsamp_processor_get_response_length(zdsp_processor* processor);
int zhdsp_subsamp_processor_flush(zdsp_processor* processor);
int zhdsp_subsamp_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs,
                                    int num_inputs, float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
