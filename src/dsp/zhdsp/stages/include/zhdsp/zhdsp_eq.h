#ifndef ZHDSP_EQ_H
#define ZHDSP_EQ_H

#include "zdsp/zdsp_iir.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Shelf designs of the input EQ: a low shelf at 105 Hz, and a high shelf whose corner and slope
 * follow the gain. */
void zhdsp_eq_create_lo_shelf(float gain_db, int sample_rate, zdsp_iir_section* biquad);
void zhdsp_eq_create_hi_shelf(float gain_db, int sample_rate, zdsp_iir_section* biquad);
/* The high shelf's corner (Hz) and slope for a gain, as zhdsp_eq_create_hi_shelf uses them. */
void zhdsp_eq_hi_shelf_shape(float gain_db, float* corner_hz, float* slope);

#ifdef __cplusplus
}
#endif

#endif
