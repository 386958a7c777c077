#ifndef ZHDSP_TQ_PROCESSOR_H
#define ZHDSP_TQ_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_chain_processor.h"
#include "zdsp/zdsp_delay_line.h"
#include "zdsp/zdsp_iir.h"
#include "zdsp/zdsp_matrix_processor.h"
#include "zdsp/zdsp_processor.h"
#include "zhdsp/zhdsp_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The Teltra stage's processor: five sections run in order, IIR cells (0, 1, 3) and delay/gain
 * cells (2, 4), each section a matrix that sums its cells' filtered inputs into its outputs. The
 * sections' sizes come from the configuration's section list.
 */

#define ZHDSP_TQ_SECTIONS 5
#define ZHDSP_TQ_BIQUADS_PER_CELL 4
#define ZHDSP_TQ_SECTION4_MAX_DELAY 150

typedef struct zhdsp_tq_iir_section {
  int32_t num_cells;
  int32_t max_biquads;
  zdsp_iir_coefficients** coefficients; /* per cell */
  zdsp_iir_filter** filters;            /* per cell */
  zdsp_matrix_processor* matrix;
  int32_t allocated_cells;
} zhdsp_tq_iir_section;

typedef struct zhdsp_tq_dg_section {
  int32_t num_cells;
  zdsp_delay_line** lines; /* per cell */
  zdsp_matrix_processor* matrix;
  int32_t allocated_cells;
} zhdsp_tq_dg_section;

typedef struct zhdsp_tq_processor {
  const zdsp_processor_ops* ops;
  zhdsp_tq_iir_section* iir[ZHDSP_TQ_SECTIONS]; /* sections 0, 1, 3 */
  zhdsp_tq_dg_section* dg[ZHDSP_TQ_SECTIONS];   /* sections 2, 4 */
  zdsp_chain_processor* chain;
  int32_t num_channels;
} zhdsp_tq_processor;

void zhdsp_tq_iir_section_alloc(zdsp_allocator* allocator, zhdsp_tq_iir_section** out, int cells, int biquads,
                                int block_size);
int zhdsp_tq_iir_section_init(zhdsp_tq_iir_section* section, int cells);
/* 3 when the cell is not below the cell count; else storing the biquads, initialising the
 * cell's filter and routing it. */
int zhdsp_tq_iir_section_set_coeffs(zhdsp_tq_iir_section* section, int cell, int input, int output,
                                    const zdsp_iir_section* biquads, int count);
int zhdsp_tq_iir_section_commit(zhdsp_tq_iir_section* section);

void zhdsp_tq_dg_section_alloc(zdsp_allocator* allocator, zhdsp_tq_dg_section** out, int cells, int max_delay,
                               int block_size);
int zhdsp_tq_dg_section_init(zhdsp_tq_dg_section* section, int cells, int max_delay, int block_size);
int zhdsp_tq_dg_section_set_delay_gain(zhdsp_tq_dg_section* section, int cell, int input, int output, int delay,
                                       float gain);
int zhdsp_tq_dg_section_commit(zhdsp_tq_dg_section* section);

void zhdsp_tq_processor_alloc(zdsp_allocator* allocator, zhdsp_tq_processor** out, const zhdsp_config* config,
                              const zhdsp_io_config* io, int block_size);
/* 12 when the configuration has no Teltra section. */
int zhdsp_tq_processor_init(zhdsp_tq_processor* processor, const zhdsp_config* config, const zhdsp_io_config* io,
                            int block_size);
zhdsp_tq_iir_section* zhdsp_tq_processor_get_iir_section(zhdsp_tq_processor* processor, int section);
zhdsp_tq_dg_section* zhdsp_tq_processor_get_dg_section(zhdsp_tq_processor* processor, int section);
/* Starts an empty set of cells in every section (a load fills them). */
void zhdsp_tq_processor_clear_all(zhdsp_tq_processor* processor);
/* Commits the five sections in order, stopping at the first failure. */
int zhdsp_tq_processor_commit_all(zhdsp_tq_processor* processor);

int zhdsp_tq_processor_get_id(zdsp_processor* processor);
int zhdsp_tq_processor_get_latency(zdsp_processor* processor);
int zhdsp_tq_processor_flush(zdsp_processor* processor);
int zhdsp_tq_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                               float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
