#ifndef ZDSP_FDL_MAC_H
#define ZDSP_FDL_MAC_H

/*
 * The partitioned convolver's inner loop over split-complex spectra: `bins` real parts followed
 * by `bins` imaginary parts, bins a multiple of 8 (zero-padded past the last real bin).
 */

/* acc = (init ? 0 : acc) + sum over i < count of x[i] * h[i] (complex, bin by bin). */
typedef void (*zdsp_fdl_mac_fn)(float* acc, const float* const* x, const float* const* h,
                                int count, int bins, int init);

/* The fastest form the running processor supports. */
zdsp_fdl_mac_fn zdsp_fdl_mac_select(void);
/* The portable form, for comparison in tests. */
void zdsp_fdl_mac_portable(float* acc, const float* const* x, const float* const* h, int count,
                           int bins, int init);

/* Interleaved (re, im) pairs <-> split halves; `bins` values, halves `padded` apart. */
void zdsp_fdl_deinterleave(float* split, const float* interleaved, int bins, int padded);
void zdsp_fdl_interleave(float* interleaved, const float* split, int bins, int padded);

#endif
