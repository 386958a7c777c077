/* Fourier transforms through KISS FFT, with plans placed in allocator memory and the 1/n
 * normalisation on the side the record's type asks for. Mismatched calls are refused here
 * because the library itself would abort on them. */
#include "zdsp/zdsp_fft.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include "zdsp/zdsp_status.h"
#include "zdsp/zdsp_vector.h"
#include "zdsp_internal.h"

/* The two real types share the library's real plan, and every call below uses this test to choose
   which plan layout config holds. */
static int is_real(int type) { return type == ZDSP_FFT_REAL || type == ZDSP_FFT_REAL_SCALE_FWD; }

/* Bytes of the plan; 0 when the library cannot build one (a real transform needs n >= 2). */
static size_t plan_bytes(int n, int inverse, int type) {
  /* Given a null buffer, the library builds nothing and only stores the size it needs in bytes. */
  size_t bytes = 0;
  if (is_real(type)) {
    if (n < 2) return 0;
    kiss_fftr_alloc(n, inverse, NULL, &bytes);
  } else {
    kiss_fft_alloc(n, inverse, NULL, &bytes);
  }
  return bytes;
}

/* Reserves the record and a plan buffer of the exact size but builds no plan, so zdsp_fft_init
   must run before any transform. Refusals are reported through the allocator and leave *fft
   unwritten, which is why callers start from a null pointer. */
void zdsp_fft_alloc(zdsp_allocator* allocator, zdsp_fft** fft, int n, int inverse, int type) {
  if (!zdsp_is_power_of_two(n)) {
    zdsp_allocator_set_bad(allocator, "FFT: N not a power of 2");
    return;
  }
  zdsp_fft* record = (zdsp_fft*)zdsp_alloc_persistent(allocator, 1, sizeof(zdsp_fft), 1);
  if (type < 0 || type > 3) {
    zdsp_allocator_set_bad(allocator, "FFT: type not recognized");
    return;
  }
  size_t bytes = plan_bytes(n, inverse != 0, type);
  if (bytes == 0) {
    zdsp_allocator_set_bad(allocator, "FFT: real transform needs N >= 2");
    return;
  }
  record->config = zdsp_alloc_persistent(allocator, bytes, 1, 0);
  record->config_capacity = bytes;
  if (fft != NULL) *fft = record;
}

/* Builds the plan inside the buffer reserved earlier. A different size or type is accepted as long
   as its plan fits config_capacity, and every check comes before the first field is written, so a
   refused call leaves the record as it was. */
int zdsp_fft_init(zdsp_fft* fft, int n, int inverse, int type) {
  if (fft == NULL || !zdsp_is_power_of_two(n)) return ZDSP_ERR_ARG;
  if (type < 0 || type > 3) return ZDSP_ERR_FFT_TYPE;
  inverse = inverse != 0;
  size_t bytes = plan_bytes(n, inverse, type);
  if (bytes == 0 || bytes > fft->config_capacity || fft->config == NULL) return ZDSP_ERR_ARG;
  fft->n = n;
  fft->log2n = zdsp_log2u((uint32_t)n);
  fft->inverse = inverse;
  fft->type = type;
  /* The library overwrites the length it is given with the size it needs, so it gets a copy and
     config_capacity keeps the true size of the buffer. */
  size_t length = fft->config_capacity;
  if (is_real(type)) {
    kiss_fftr_alloc(n, inverse, fft->config, &length);
  } else {
    kiss_fft_alloc(n, inverse, fft->config, &length);
  }
  return ZDSP_OK;
}

int zdsp_fft_rforward(zdsp_fft* fft, const float* input, float* output) {
  if (fft == NULL) return ZDSP_ERR_ARG;
  if (!is_real(fft->type) || fft->inverse != 0) return ZDSP_ERR_FFT_CALL;
  /* A real input of n floats gives n / 2 + 1 complex bins, so output needs n + 2 floats: for n =
     8, five bins in ten floats. */
  kiss_fftr((kiss_fftr_cfg)fft->config, input, (kiss_fft_cpx*)output);
  if (fft->type == ZDSP_FFT_REAL_SCALE_FWD)
    zdsp_vector_mul_scalar_inplace(output, (uint32_t)fft->n + 2, 1.0f / (float)fft->n);
  return ZDSP_OK;
}

int zdsp_fft_rbackward(zdsp_fft* fft, const float* input, float* output) {
  if (fft == NULL) return ZDSP_ERR_ARG;
  if (!is_real(fft->type) || fft->inverse != 1) return ZDSP_ERR_FFT_CALL;
  /* The library scales in neither direction, so forward then backward would return n times the
     signal. */
  kiss_fftri((kiss_fftr_cfg)fft->config, (const kiss_fft_cpx*)input, output);
  if (fft->type == ZDSP_FFT_REAL) zdsp_vector_mul_scalar_inplace(output, (uint32_t)fft->n, 1.0f / (float)fft->n);
  return ZDSP_OK;
}

int zdsp_fft_complex(zdsp_fft* fft, const float* input, float* output) {
  if (fft == NULL) return ZDSP_ERR_ARG;
  if (is_real(fft->type)) return ZDSP_ERR_FFT_CALL;
  kiss_fft((kiss_fft_cfg)fft->config, (const kiss_fft_cpx*)input, (kiss_fft_cpx*)output);
  if ((fft->type == ZDSP_FFT_COMPLEX && fft->inverse) || (fft->type == ZDSP_FFT_COMPLEX_SCALE_FWD && !fft->inverse))
    zdsp_vector_mul_scalar_inplace(output, 2u * (uint32_t)fft->n, 1.0f / (float)fft->n);
  return ZDSP_OK;
}
