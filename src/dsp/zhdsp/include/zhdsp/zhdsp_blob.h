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
int zhdsp_rc_add_fiir_channel(zdsp_allocator* allocator, uint32_t channel, const float* taps, int32_t num_taps,
                              const zdsp_piir_section* sections, int32_t num_sections);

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
