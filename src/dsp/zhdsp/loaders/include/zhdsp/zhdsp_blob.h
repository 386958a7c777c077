#ifndef ZHDSP_BLOB_H
#define ZHDSP_BLOB_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_iir.h"
#include "zhdsp/zhdsp_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Builders of the filter blobs: flat little-endian 32-bit words that the stage loaders parse.
 * Each call appends to the blob by requesting persistent memory of bank 2 (cleared, multiples of
 * 4 bytes, coefficients in requests of at most 32 floats): run a builder first on a memory
 * measurer with alignment 4 for the size, then on an auto allocator made from it, and take bank
 * 2's persistent memory of that pass. A null coefficient pointer leaves the coefficients zero.
 * Each returns 0, 2 when the allocator hands out nothing, or 3 as noted.
 */

/* Room-correction blob kinds (the header's type word). */
enum { ZHDSP_RC_TYPE_FIIR = 0, ZHDSP_RC_TYPE_DRFIR = 1, ZHDSP_RC_TYPE_MRFIR = 2 };

/* FIIR or DRFIR header {1, type, latency, count}. */
int zhdsp_rc_add_filter_header(zdsp_allocator* allocator, uint32_t type, uint32_t latency, uint32_t count);
/* DRFIR cell {number, input, output, delay, low-rate taps, full-rate taps} and its taps. */
int zhdsp_rc_add_drfir_channel(zdsp_allocator* allocator, uint32_t number, uint32_t input, uint32_t output,
                               int32_t delay, const float* low, int32_t num_low, const float* high, int32_t num_high);
/* MRFIR: header {1, 2, latency, 0} with the resampling header {factors, layers}; factors
 * {total factor, kind (low byte; 1 IIR, 0 FIR), stages} with their stages {number, factor, count}
 * and coefficients; layers {layer, resample variant, bulk delay, cells} with their cells
 * {number, input, output, reserved, taps} and taps. */
int zhdsp_rc_add_mrfir_filter_header(zdsp_allocator* allocator, uint32_t latency, uint32_t factors, uint32_t layers);
int zhdsp_rc_add_mrfir_factor(zdsp_allocator* allocator, uint32_t total_factor, uint32_t kind, uint32_t stages);
int zhdsp_rc_add_mrfir_factor_stage_iir(zdsp_allocator* allocator, uint32_t number, uint32_t factor,
                                        const zdsp_iir_section* biquads, int32_t count);
int zhdsp_rc_add_mrfir_factor_stage_fir(zdsp_allocator* allocator, uint32_t number, uint32_t factor, const float* taps,
                                        int32_t count);
int zhdsp_rc_add_mrfir_layer(zdsp_allocator* allocator, uint32_t layer, int32_t variant, uint32_t bulk_delay,
                             uint32_t cells);
int zhdsp_rc_add_mrfir_cell(zdsp_allocator* allocator, uint32_t number, int32_t input, int32_t output,
                            uint32_t reserved, const float* taps, int32_t count);
int zhdsp_rc_add_fiir_channel(zdsp_allocator* allocator, uint32_t channel, const float* taps, int32_t num_taps,
                              const zdsp_piir_section* sections, int32_t num_sections);

/* Teltra blob: {1, 5} (3 for any other section count), then five sections {section, type, cells}
 * (3 for a section above 4 or a type that does not fit it; the bytes are written all the same),
 * each followed by its cells. A null biquad pointer writes pass-through biquads. */
enum { ZHDSP_TQ_TYPE_IIR = 0, ZHDSP_TQ_TYPE_DELAY_GAIN = 1 };
int zhdsp_tq_add_filter_header(zdsp_allocator* allocator, uint32_t sections);
int zhdsp_tq_add_section_header(zdsp_allocator* allocator, uint32_t type, uint32_t section, uint32_t cells);
int zhdsp_tq_add_iir_cell(zdsp_allocator* allocator, uint32_t cell, uint32_t input, uint32_t output,
                          const zdsp_iir_section* biquads, int32_t count);
int zhdsp_tq_add_delay_gain_cell(zdsp_allocator* allocator, uint32_t cell, uint32_t input, uint32_t output,
                                 int32_t delay, float gain);
int zhdsp_tq_create_dummy_filter(zdsp_allocator* allocator, const zhdsp_config* config, const zhdsp_io_config* io);
uint64_t zhdsp_tq_get_size(const zhdsp_config* config, const zhdsp_io_config* io);

/* Sub-sampling blob, version 2: {2, cells}, then per cell {input, output, delay, taps} and taps. */
int zhdsp_sub_sampling_add_filter_header(zdsp_allocator* allocator, uint32_t cells);
int zhdsp_sub_sampling_add_cell(zdsp_allocator* allocator, uint32_t input, uint32_t output, int32_t delay,
                                const float* taps, int32_t num_taps);

/* The largest blob a configuration allows for its stage (sizes the filter caches). */
int zhdsp_rc_create_dummy_filter(zdsp_allocator* allocator, const zhdsp_config* config, const zhdsp_io_config* io);
int zhdsp_sub_sampling_create_dummy_filter(zdsp_allocator* allocator, const zhdsp_config* config,
                                           const zhdsp_io_config* io);
/* Bytes of the dummy blob (0 when it cannot be built). */
uint64_t zhdsp_rc_get_size(const zhdsp_config* config, const zhdsp_io_config* io);
uint64_t zhdsp_sub_sampling_get_size(const zhdsp_config* config, const zhdsp_io_config* io);

#ifdef __cplusplus
}
#endif

#endif
