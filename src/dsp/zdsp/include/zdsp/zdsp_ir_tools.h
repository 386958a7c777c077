#ifndef ZDSP_IR_TOOLS_H
#define ZDSP_IR_TOOLS_H

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Operations on impulse responses rather than running audio, for filter design at set-up time.
 * Those that take an allocator compute in the memory they request (persistent, bank 2), so the
 * allocator must hand out real memory: a measuring pass is refused with 2. Statuses: 0, 2 for
 * memory, 3 for an invalid argument.
 */

/* Runs a single-channel filter over count input samples in calls of at most block samples (mode
 * write); the output of a decimator or interpolator is its contiguous lower- or higher-rate
 * result. The chunks must be ones the filter accepts (for a decimator, multiples of its factor).
 * Returns the first non-zero status of the filter, an escape's code included. */
int zdsp_run_filter(zdsp_filter* filter, const float* input, float* output, int count, int block);

/* Feeds a unit impulse of 0.1 s through the processor (one channel in, one out, chunks of block)
 * and reports the index of the largest output magnitude. An escape returns its code. */
int zdsp_filter_estimate_latency(zdsp_allocator* allocator, int* latency, zdsp_processor* processor, int sample_rate,
                                 int block);

/* output[j] = input[j x factor] for every j x factor below count. */
void zdsp_down_sample(const float* input, float* output, int count, int factor);
/* Zero insertion: count x factor outputs; output may be the very array of input. */
void zdsp_up_sample(const float* input, float* output, int count, int factor);

/* Lifts a response (its first 32768 samples at most) to factor times the rate: its band is kept
 * and the band above is filled with unit gain and the linear phase of the response's peak delay.
 * *response receives factor x 32768 samples, *length factor x min(count, 32768). 3 for a factor
 * or count below 1; the transform's status for a factor that is not a power of two. */
int zdsp_filter_up_sample(zdsp_allocator* allocator, float** response, int* length, const float* input, int count,
                          int factor);

/* Cuts num_taps samples out of a response around the peak of its num_taps-long running energy,
 * starting no earlier than min_start, shaped by a raised-cosine taper over 5% of the length at
 * each end. Samples the cut reaches outside the input count as 0. */
int zdsp_get_cutout(zdsp_allocator* allocator, float** taps, int* start, int num_taps, const float* input, int length,
                    int min_start);

#ifdef __cplusplus
}
#endif

#endif
