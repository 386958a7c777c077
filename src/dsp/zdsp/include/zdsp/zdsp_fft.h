#ifndef ZDSP_FFT_H
#define ZDSP_FFT_H

#include <stddef.h>
#include <stdint.h>

#include "zdsp/zdsp_allocator.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Transform types: where the 1/n normalisation goes. */
enum {
  ZDSP_FFT_REAL = 0,             /* n reals <-> n/2 + 1 bins, 1/n on the inverse */
  ZDSP_FFT_COMPLEX = 1,          /* n complex, 1/n on the inverse */
  ZDSP_FFT_REAL_SCALE_FWD = 2,   /* real, 1/n on the forward */
  ZDSP_FFT_COMPLEX_SCALE_FWD = 3 /* complex, 1/n on the forward */
};

typedef struct zdsp_fft {
  int32_t n;
  int32_t log2n;
  int32_t inverse; /* 0 forward, 1 inverse */
  int32_t type;
  void* config;           /* the transform plan, built inside allocator memory */
  size_t config_capacity; /* bytes allocated for the plan */
} zdsp_fft;

/* Allocates the record and the plan memory (persistent, bank 2). Fails the allocator with
 * "FFT: N not a power of 2" or "FFT: type not recognized". */
void zdsp_fft_alloc(zdsp_allocator* allocator, zdsp_fft** fft, int n, int inverse, int type);
/* Builds the plan: 0, 3 for n not a power of two (or a plan larger than allocated), 9 for an
 * unknown type. */
int zdsp_fft_init(zdsp_fft* fft, int n, int inverse, int type);
/* n reals -> n/2 + 1 interleaved complex bins; 10 unless a forward real record. */
int zdsp_fft_rforward(zdsp_fft* fft, const float* input, float* output);
/* n/2 + 1 bins -> n reals; 10 unless an inverse real record. */
int zdsp_fft_rbackward(zdsp_fft* fft, const float* input, float* output);
/* n complex -> n complex in the record's direction; 10 unless a complex record. Input and output
 * must be distinct arrays: the transform library would take a heap buffer for an in-place call. */
int zdsp_fft_complex(zdsp_fft* fft, const float* input, float* output);

#ifdef __cplusplus
}
#endif

#endif
