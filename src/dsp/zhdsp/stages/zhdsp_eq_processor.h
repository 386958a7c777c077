#ifndef ZHDSP_EQ_PROCESSOR_H
#define ZHDSP_EQ_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_iir.h"
#include "zdsp/zdsp_matrix_processor.h"
#include "zdsp/zdsp_processor.h"
#include "zhdsp/zhdsp_eq.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Input EQ: on every channel a cascade of biquad bands whose coefficients a control thread sets
 * while audio runs. A glided change moves the band's coefficients to the target in 64 sub-blocks
 * of at most 16 frames (63 equal steps, then exactly the target); an unglided one applies at the
 * next sub-block.
 */

#define ZHDSP_EQ_MAX_CHANNELS 64
#define ZHDSP_EQ_MAX_BANDS 64
#define ZHDSP_EQ_GLIDE_STEPS 64
#define ZHDSP_EQ_SUB_BLOCK 16

/* A change handed from a control thread to the audio thread: the biquad's words are written
 * between two increments of `sequence` (odd while writing), then `pending` is set. */
typedef struct zhdsp_eq_request {
  uint32_t sequence;
  uint32_t words[5]; /* zdsp_iir_section bits */
  uint32_t steps;
  uint32_t writer; /* 1 while a control thread writes this slot */
} zhdsp_eq_request;

typedef struct zhdsp_eq_channel {
  zdsp_iir_section* target;    /* per band */
  zdsp_iir_section* increment; /* per band */
  zdsp_iir_section* current;   /* per band */
  int32_t* remaining;          /* steps left per band */
  zhdsp_eq_request* requests;  /* per band */
  zdsp_iir_coefficients* coefficients;
  zdsp_iir_filter* filter;
  uint64_t gliding; /* bands still gliding (audio thread only) */
  uint64_t pending; /* bands with a request (set by control threads, taken by the audio thread) */
} zhdsp_eq_channel;

typedef struct zhdsp_eq_processor {
  const zdsp_processor_ops* ops;
  int32_t num_channels;
  int32_t num_bands;
  int32_t block_size;
  zhdsp_eq_channel* channels;
  zdsp_matrix_processor* matrix;
  float** sub_inputs;  /* scratch */
  float** sub_outputs; /* scratch */
  uint64_t gliding;    /* channels with gliding bands (audio thread only) */
  uint64_t pending;    /* channels with requests */
  int32_t allocated_channels;
  int32_t allocated_bands;
} zhdsp_eq_processor;

void zhdsp_eq_processor_alloc(zdsp_allocator* allocator, zhdsp_eq_processor** out, int channels, int bands,
                              int block_size);
/* 3 when channels or bands exceed 64 or what was allocated; else the members' statuses. Every band
 * starts as the pass-through biquad {0, 0, 1, 0, 0}. */
int zhdsp_eq_processor_init(zhdsp_eq_processor* eq, int channels, int bands, int block_size);
/* 3 for a null processor or biquad, or a channel or band out of range. Safe beside processing. */
int zhdsp_eq_processor_set_band(zhdsp_eq_processor* eq, int glide, int channel, int band,
                                const zdsp_iir_section* biquad);

int zhdsp_eq_processor_get_id(zdsp_processor* processor);
int zhdsp_eq_processor_get_latency(zdsp_processor* processor);
int zhdsp_eq_processor_flush(zdsp_processor* processor);
int zhdsp_eq_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                               float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
