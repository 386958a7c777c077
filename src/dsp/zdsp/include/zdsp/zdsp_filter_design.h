#ifndef ZDSP_FILTER_DESIGN_H
#define ZDSP_FILTER_DESIGN_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Filter designs derived from the resampling chains. They run at set-up time and compute in the
 * memory they request (persistent, bank 2), results included, so the allocator must hand out
 * real memory: a measuring pass is refused with 2.
 */

/*
 * The full-rate band of a sub-sampled room correction: for each of n cells, a short FIR and a
 * delay that carry the band above the reduced rate's Nyquist frequency so that it joins the
 * corrected band in gain and time.
 *
 * processor: the room correction, initialised at the reduced rate with `inputs` inputs and
 * `outputs` outputs; it is run on unit impulses in blocks of block / factor. coefficient_set: 0
 * for factor 2, 1 for factor 4. channels: the output of each cell, or null for cell i = output i.
 * num_taps: taps per cell, 0 or less for 16 x factor (0 requires num_taps_out).
 *
 * taps_out[i] receives the cell's taps, delays_out[i] its delay in full-rate samples (the cut's
 * start less the processor's latency at the full rate). Status: 0; 3 for bad arguments (a cell's
 * output outside the outputs among them); 2 for memory; 1 when a cell's delay comes out negative
 * (it is stored all the same); an escape code of the processor; the first failing design step's
 * status.
 */
int zdsp_sub_sampling_init_hp_filters(zdsp_allocator* allocator, float** taps_out, int* delays_out, const int* channels,
                                      int n, zdsp_processor* processor, int coefficient_set, int num_taps, int inputs,
                                      int outputs, int block, int* num_taps_out);

/*
 * Splits a full-rate FIR into a dual-rate cell for chain 2, 3 or 4 (factor 16): n_lo taps at the
 * reduced rate for the band below its Nyquist frequency (the taps decimated through a Kaiser-
 * windowed sinc, only the first whole 256-tap blocks of the input), and n_hi full-rate taps with
 * their start in the full-rate response for the band above (the taps through the chain's
 * complementary high-pass, cut around their energy peak; for chain 3 the start is at least
 * zdsp_coefficients_delay(3) - zdsp_coefficients_delay(4)).
 *
 * Status: 0; 3 for a chain other than 2, 3, 4 (nothing allocated) or bad arguments; 2 for memory;
 * a filter's or the cut's status.
 */
int zdsp_fir_to_drfir(zdsp_allocator* allocator, const float* taps, int n, int coefficient_set, int n_lo, int n_hi,
                      float** lo_taps_out, float** hi_taps_out, uint32_t* hi_start_out);

#ifdef __cplusplus
}
#endif

#endif
