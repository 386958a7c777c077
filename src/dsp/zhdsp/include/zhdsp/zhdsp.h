#ifndef ZHDSP_H
#define ZHDSP_H

#include <stdint.h>

#include "zdsp/zdsp.h"
#include "zdsp/zdsp_iir.h"
#include "zhdsp/zhdsp_config.h"
#include "zhdsp/zhdsp_eq.h"
#include "zhdsp/zhdsp_filter_loader.h"
#include "zhdsp/zhdsp_lib.h"
#include "zhdsp/zhdsp_sections.h"
#include "zhdsp/zhdsp_stimuli.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One real-time room-correction instance: input preparation (LFE boost), a click-free global
 * bypass around [filter lane | stimuli lane], then the DSP gain and an optional clamp.
 *
 * Set-up (not on the audio thread, not beside zhdsp_process):
 *   zhdsp_alloc -> zhdsp_init (same arguments) [-> zhdsp_set_host_block] ... zhdsp_destroy,
 *   release the allocator.
 * Audio thread: zhdsp_process, once per block (any frame count with use_reframer).
 * Control threads, beside processing: the enable switches, delay/gain and EQ setters; each
 * writes words that the audio thread picks up at its next block.
 */
typedef struct zhdsp zhdsp;

/* Largest runtime block. */
#define ZHDSP_MAX_BLOCK_SIZE 512

int zhdsp_alloc(zdsp_allocator* allocator, zhdsp** out, const zhdsp_config* config, const zhdsp_io_config* io,
                int sample_rate, int stimuli_sample_rate, int block_size);
int zhdsp_init(zhdsp* instance, const zhdsp_config* config, const zhdsp_io_config* io, int sample_rate,
               int stimuli_sample_rate, int block_size);
/* Releases what the instance holds outside the allocator's memory (a sanitizer's record of its
 * fiber); ZHDSP_OK. All memory belongs to the allocator. */
int zhdsp_destroy(zhdsp* instance);

/* Either array and any channel may be null. Misuse (a frame count other than the block without
 * a reframer) escapes through the context, which the caller has set up. */
void zhdsp_process(zhdsp* instance, zdsp_context* context, float* const* inputs, float* const* outputs, int frames);
int zhdsp_get_latency(zhdsp* instance);
/* Set-up, after zhdsp_init: the largest frame count the host passes to zhdsp_process. With a
 * reframer and a host block smaller than the runtime block, the work of each runtime block is
 * spread over the host calls that gather the next one instead of falling on the call that
 * completes it, at one runtime block of added latency (zhdsp_get_latency includes it); 0 or a
 * larger block processes each block in the call that completes it. ZHDSP_OK, or ZHDSP_ERR_ARG
 * for a negative count. */
int zhdsp_set_host_block(zhdsp* instance, int frames);
/* Clears the signal history of the whole graph; filters and settings stay. */
int zhdsp_flush(zhdsp* instance);

/* Global bypass: the switch happens with a fade on the next block. */
int zhdsp_enable(zhdsp* instance, int enable);
int zhdsp_is_enabled(zhdsp* instance, uint8_t* enabled);
/* Room-correction stage (ZHDSP_ERR_ARG without filter chain). */
int zhdsp_drc_enable(zhdsp* instance, int enable);
int zhdsp_drc_is_enabled(zhdsp* instance, uint8_t* enabled);
/* Input EQ stage (ZHDSP_ERR_NOT_IMPLEMENTED without input EQ). */
int zhdsp_eq_enable(zhdsp* instance, int enable);
int zhdsp_eq_is_enabled(zhdsp* instance, uint8_t* enabled);
/* Teltra stage (ZHDSP_ERR_NOT_IMPLEMENTED without Teltra stage). */
int zhdsp_tq_enable(zhdsp* instance, int enable);
int zhdsp_tq_is_enabled(zhdsp* instance, uint8_t* enabled);
/* Sub-sampling filter above 48000 Hz; ZHDSP_ERR_GENERAL without one. */
int zhdsp_sub_sampling_enable(zhdsp* instance, int enable);
int zhdsp_sub_sampling_is_enabled(zhdsp* instance, uint8_t* enabled);

int zhdsp_set_userdata(zhdsp* instance, void* user);
int zhdsp_get_userdata(zhdsp* instance, void** user);

typedef struct zhdsp_runtime_params {
  int32_t sample_rate;
  int32_t block_size;
  int32_t num_inputs;
  int32_t num_outputs;
} zhdsp_runtime_params;

int zhdsp_runtime_parameters(zhdsp* instance, zhdsp_runtime_params* out);
int zhdsp_rt_get_zhdsp_config(zhdsp* instance, zhdsp_config* out);
/* The processor that zhdsp_process calls (the reframer when configured); null for null. */
zdsp_processor* zhdsp_rt_get_processor(zhdsp* instance);

/* Output delay and gain (ZHDSP_ERR_NOT_IMPLEMENTED without has_output_delay_gain). A gain above
 * ZHDSP_MAX_GAIN_DB, or a delay below 0 or beyond the whole milliseconds of maximum_delay_ms, is
 * refused with ZHDSP_ERR_ARG and the channel keeps what it had. */
#define ZHDSP_MAX_GAIN_DB 20.0f
int zhdsp_delay_set(zhdsp* instance, int channel, float milliseconds);
int zhdsp_delay_get(zhdsp* instance, int channel, float* milliseconds);
int zhdsp_gain_set(zhdsp* instance, int channel, float db);
int zhdsp_gain_get(zhdsp* instance, int channel, float* db);
int zhdsp_delay_enable(zhdsp* instance, int enable);
int zhdsp_delay_is_enabled(zhdsp* instance, uint8_t* enabled);
int zhdsp_gain_enable(zhdsp* instance, int enable);
int zhdsp_gain_is_enabled(zhdsp* instance, uint8_t* enabled);

/* Input EQ bands: ZHDSP_ERR_NOT_IMPLEMENTED without input EQ, ZHDSP_ERR_GENERAL for a channel or
 * band out of range. */
int zhdsp_eq_set_coefficients(zhdsp* instance, int channel, int band, int glide, const zdsp_iir_section* biquad);
int zhdsp_eq_get_num_sos(zhdsp* instance, const zhdsp_config* config, int* count);

/* Opening a load (runtime statuses): the loader writes into the lane that is not playing; commit
 * cross-fades to it. ZHDSP_ERR_ARG for null arguments; ZHDSP_ERR_NOT_IMPLEMENTED without the stage;
 * ZHDSP_ERR_GENERAL when the stage's switch cannot take a load now (retry later). cache_id names the
 * filter's content for the caches; -1 for none. */
int zhdsp_drc_load_filter(zhdsp* instance, zhdsp_filter_loader** loader, void* reserved, int64_t cache_id);
int zhdsp_tq_load_filter(zhdsp* instance, zhdsp_filter_loader** loader, int64_t cache_id);
int zhdsp_sub_sampling_load_filter(zhdsp* instance, zhdsp_filter_loader** loader);

#ifdef __cplusplus
}
#endif

#endif
