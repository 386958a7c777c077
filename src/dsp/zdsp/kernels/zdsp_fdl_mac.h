#ifndef ZDSP_FDL_MAC_H
#define ZDSP_FDL_MAC_H

/*
 * The partitioned convolver's inner loop over split-complex spectra: `bins` real parts followed
 * by `bins` imaginary parts, bins a multiple of 8 (zero-padded past the last real bin).
 */

/* acc = (init ? 0 : acc) + sum over i < count of x[i] * h[i] (complex, bin by bin). */
typedef void (*zdsp_fdl_mac_fn)(float* acc, const float* const* x, const float* const* h, int count, int bins,
                                int init);

/* The fastest form the running processor supports. */
zdsp_fdl_mac_fn zdsp_fdl_mac_select(void);
/* The portable form, for comparison in tests. */
void zdsp_fdl_mac_portable(float* acc, const float* const* x, const float* const* h, int count, int bins, int init);

/* Interleaved (re, im) pairs <-> split halves; `bins` values, halves `padded` apart. */
void zdsp_fdl_deinterleave(float* split, const float* interleaved, int bins, int padded);
void zdsp_fdl_interleave(float* interleaved, const float* split, int bins, int padded);

/* Two real signals through one complex transform. zip: z = a + i b (a null signal is zero);
 * unzip: a = re z, b = im z, written (add = 0) or added (add = 1), a null target skipped. */
void zdsp_fdl_zip(float* z, const float* a, const float* b, int n);
void zdsp_fdl_unzip(float* a, float* b, const float* z, int n, int add);
/* From the spectrum Z of a + i b (n complex values) to the half spectra A, B (split halves
 * `padded` apart, bins 0 .. n/2), and back: Z over the full circle from A and B. */
void zdsp_fdl_split_pair(float* a, float* b, const float* z, int n, int padded);
void zdsp_fdl_join_pair(float* z, const float* a, const float* b, int n, int padded);

#endif
