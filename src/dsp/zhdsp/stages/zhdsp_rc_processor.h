#ifndef ZHDSP_RC_PROCESSOR_H
#define ZHDSP_RC_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_dual_rate_processor.h"
#include "zdsp/zdsp_fdl_convolver.h"
#include "zdsp/zdsp_fiir_processor.h"
#include "zdsp/zdsp_multi_rate_processor.h"
#include "zdsp/zdsp_processor.h"
#include "zhdsp/zhdsp_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The processor of one room-correction lane: a thin wrapper around the structure of the
 * configured topology, carrying the latency word of the filter loaded into it. Before any filter
 * is loaded the wrapped structure is silent.
 */
/* The decimation chain of the dual-rate room correction. */
#define ZHDSP_DRFIR_CHAIN 4
#define ZHDSP_DRFIR_MAX_INPUTS 64

/* DRFIR paths of zhdsp_drfir_rc_processor_load_cell. */
enum { ZHDSP_DRFIR_LOW_RATE = 0, ZHDSP_DRFIR_FULL_RATE = 1 };

typedef struct zhdsp_drfir {
  zdsp_dual_rate_processor* dual_rate;
  zdsp_fdl_convolver* convolvers[2];         /* low-rate, full-rate */
  int32_t hi_delays[ZHDSP_DRFIR_MAX_INPUTS]; /* the full-rate delay lines' longest (and first) delays */
} zhdsp_drfir;

#define ZHDSP_MRFIR_LAYERS 4

typedef struct zhdsp_mrfir {
  zdsp_multi_rate_processor* multi_rate;
  zdsp_processor* convolvers[ZHDSP_MRFIR_LAYERS]; /* a FIR or a partitioned convolver per layer */
  uint8_t partitioned[ZHDSP_MRFIR_LAYERS];
  zdsp_iir_coefficients* resampling; /* shared by every layer after layer 0 */
  int32_t max_sos;
  zdsp_multi_rate_layer_config layers[ZHDSP_MRFIR_LAYERS];
} zhdsp_mrfir;

typedef struct zhdsp_rc_processor {
  const zdsp_processor_ops* ops;
  zdsp_processor* wrapped;
  zhdsp_drfir* drfir;     /* DRFIR only */
  zhdsp_mrfir* mrfir;     /* MRFIR only */
  int32_t topology;       /* zhdsp_harth_topology */
  int32_t filter_latency; /* samples at the chain rate, set when a blob completes */
  uint8_t has_filter;     /* a committed filter is in the wrapped structure; else the lane is silent */
} zhdsp_rc_processor;

void zhdsp_rc_processor_alloc(zdsp_allocator* allocator, zhdsp_rc_processor** out, const zhdsp_config* config,
                              int inputs, int outputs, int rate, int block_size);
/* 3 when inputs differ from outputs where the topology needs them equal; 1 for an unknown
 * topology; else the wrapped structure's status. */
int zhdsp_rc_processor_init(zhdsp_rc_processor* processor, const zhdsp_config* config, int inputs, int outputs,
                            int rate, int block_size);
int zhdsp_rc_processor_get_filter_latency(const zhdsp_rc_processor* processor);
void zhdsp_rc_processor_set_filter_latency(zhdsp_rc_processor* processor, int latency);
zdsp_processor* zhdsp_rc_get_wrapped_processor(zhdsp_rc_processor* processor);
/* Set by the loader: cleared when a load starts rewriting the lane, set by a successful commit.
 * Without a filter the lane outputs silence instead of running the wrapped structure (whose
 * convolvers refuse to run empty). */
void zhdsp_rc_processor_set_has_filter(zhdsp_rc_processor* processor, int has_filter);

/* FIIR: per channel a FIR head and a parallel-IIR tail. */
void zhdsp_fiir_rc_processor_alloc(zdsp_allocator* allocator, zdsp_fiir_processor** out, const zhdsp_config* config,
                                   int channels, int rate, int block_size);
int zhdsp_fiir_rc_processor_init(zdsp_fiir_processor* processor, const zhdsp_config* config, int channels, int rate,
                                 int block_size);
int zhdsp_fiir_rc_processor_set_fiir_element(zdsp_fiir_processor* processor, int channel, const float* taps,
                                             int num_taps, const zdsp_piir_section* sections, int num_sections);
int zhdsp_fiir_rc_processor_commit(zdsp_fiir_processor* processor);

/* DRFIR: a dual-rate structure (chain 4) whose full-rate path runs diagonal FIR cells behind
 * per-input delays and whose low-rate path runs a diagonal or (with the full Teltra topology) a
 * full matrix of FIR cells at 1/16 of the rate. Cells are staged per path, then committed or
 * dropped. */
int zhdsp_drfir_rc_processor_load_cell(zhdsp_rc_processor* processor, int path, int input, int output,
                                       const float* taps, int count);
int zhdsp_drfir_rc_processor_load_commit(zhdsp_rc_processor* processor, int path);
int zhdsp_drfir_rc_processor_load_cancel(zhdsp_rc_processor* processor, int path);
/* True while the path has staged cells. */
int zhdsp_drfir_rc_processor_loading(const zhdsp_rc_processor* processor, int path);
int zhdsp_drfir_rc_processor_set_hi_delay(zhdsp_rc_processor* processor, int input, int samples);
/* The full-rate delay every input starts with. */
int zhdsp_drfir_initial_hi_delay(const zhdsp_config* config, int rate);

/* MRFIR: four layers at falling rates (decimated by 1, 4, 16, 64), a convolver per layer behind
 * the layer's bulk delay, shared IIR resampling filters. Cells are staged per layer. */
int zhdsp_mrfir_rc_processor_get_num_layers(const zhdsp_rc_processor* processor);
int zhdsp_mrfir_rc_processor_load_cell(zhdsp_rc_processor* processor, int layer, int input, int output,
                                       const float* taps, int count);
int zhdsp_mrfir_rc_processor_load_commit(zhdsp_rc_processor* processor, int layer);
int zhdsp_mrfir_rc_processor_load_cancel(zhdsp_rc_processor* processor, int layer);
int zhdsp_mrfir_rc_processor_set_delay(zhdsp_rc_processor* processor, int layer, int samples);
/* Replaces the resampling biquads of every layer after layer 0; 3 beyond mrfir_num_sos. */
int zhdsp_mrfir_rc_processor_update_sos_coeffs(zhdsp_rc_processor* processor, const zdsp_iir_section* biquads,
                                               int count);

int zhdsp_rc_processor_get_id(zdsp_processor* processor);
int zhdsp_rc_processor_get_latency(zdsp_processor* processor);
/* The wrapped structure's, once a filter is in it. */
int zhdsp_rc_processor_get_response_length(zdsp_processor* processor);
/* The other lane's input history, for a DRFIR lane whose twin plays a filter: see
 * zdsp_dual_rate_adopt_history. -1 for the other topologies. */
int zhdsp_rc_processor_adopt_history(zdsp_processor* processor, zdsp_processor* twin);
int zhdsp_rc_processor_flush(zdsp_processor* processor);
int zhdsp_rc_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                               float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
