#ifndef ZHDSP_CHAIN_H
#define ZHDSP_CHAIN_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_chain_processor.h"
#include "zdsp/zdsp_processor.h"
#include "zhdsp/zhdsp_config.h"
#include "zhdsp_eq_processor.h"
#include "zhdsp_rc_processor.h"
#include "zhdsp_tq_processor.h"
#include "zhdsp_xfader_stage.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The filter chain at a rate of at most 48000 Hz: input EQ, Teltra and room-correction stages,
 * each a switchable stage that starts bypassed until enabled. A room-correction lane is silent
 * until a filter is loaded into it; the Teltra stage's bypass copies input i to output i.
 */

#define ZHDSP_ID_FILTER_CHAIN 1001

/* Stage indices of zhdsp_chain_get_xfader. */
enum {
  ZHDSP_STAGE_TELTRA = 0,
  ZHDSP_STAGE_ROOM_CORRECTION = 1,
  ZHDSP_STAGE_SUB_SAMPLING = 2,
  ZHDSP_STAGE_INPUT_EQ = 3
};

typedef struct zhdsp_chain {
  const zdsp_processor_ops* ops;
  int32_t num_lanes;
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t rc_inputs;
  int32_t rate;
  int32_t block_size;
  int32_t fade_length;
  zhdsp_xfader_stage input_eq;
  zhdsp_xfader_stage teltra;
  zhdsp_xfader_stage room_correction;
  zhdsp_eq_processor* eq;
  zdsp_chain_processor* chain;
} zhdsp_chain;

/* 20 ms at the rate rounded up to whole blocks (the stages' fade length). */
int zhdsp_chain_fade_length(int rate, int block_size);

void zhdsp_chain_alloc(zdsp_allocator* allocator, zhdsp_chain** out, const zhdsp_config* config,
                       const zhdsp_io_config* io, int lanes, int rate, int block_size);
int zhdsp_chain_init(zhdsp_chain* chain, const zhdsp_config* config, const zhdsp_io_config* io, int lanes, int rate,
                     int block_size);

/* The cross-fade processor of a stage (ZHDSP_STAGE_TELTRA, _ROOM_CORRECTION or _INPUT_EQ). */
zdsp_xfade_processor* zhdsp_chain_get_xfader(zhdsp_chain* chain, int stage);
/* The stage record behind zhdsp_chain_get_xfader; null for a stage the chain does not have. */
zhdsp_xfader_stage* zhdsp_chain_get_stage(zhdsp_chain* chain, int stage);
zhdsp_eq_processor* zhdsp_chain_get_eq_processor(zhdsp_chain* chain);
/* The Teltra processor of a lane (0 or 1), or null. */
zhdsp_tq_processor* zhdsp_chain_get_tq_processor(zhdsp_chain* chain, int lane);
/* The room-correction processor of a lane (0 or 1), or null. */
zhdsp_rc_processor* zhdsp_chain_get_rc_processor(zhdsp_chain* chain, int lane);
/* The filter latency carried by the room-correction filter of the active lane (0 without one). */
int zhdsp_chain_get_filter_latency(zhdsp_chain* chain);

int zhdsp_chain_get_id(zdsp_processor* processor);
int zhdsp_chain_get_latency(zdsp_processor* processor);
int zhdsp_chain_get_response_length(zdsp_processor* processor);
int zhdsp_chain_flush(zdsp_processor* processor);
int zhdsp_chain_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                        float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
