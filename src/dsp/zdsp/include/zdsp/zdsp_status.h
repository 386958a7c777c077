#ifndef ZDSP_STATUS_H
#define ZDSP_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: every operation that can fail returns one of these as a plain int. The numbers
 * are part of the interface (escapes carry them, callers store them): never renumber. */
enum zdsp_status {
  ZDSP_OK = 0,
  ZDSP_ERR_STATE = 1,        /* refused in the present state; escape of a convolver without filter */
  ZDSP_ERR_MEMORY = 2,       /* an allocation left the allocator bad */
  ZDSP_ERR_ARG = 3,          /* invalid argument; escape for mismatching channel counts */
  ZDSP_ERR_CAPACITY = 4,     /* capacity exceeded */
  ZDSP_ERR_FRAMES = 6,       /* escape for a frame count that does not match the block */
  ZDSP_ERR_FFT_TYPE = 9,     /* unknown transform type */
  ZDSP_ERR_FFT_CALL = 10,    /* transform call that does not fit the record's type or direction */
  ZDSP_ERR_UNSUPPORTED = 12, /* unsupported stimulus kind */
  ZDSP_ERR_BUSY = 13         /* busy or no room */
};

/* A constant text naming the status ("invalid argument"); "unknown status" for other numbers. */
const char* zdsp_strerror(int status);

/* Process modes. */
enum {
  ZDSP_MODE_WRITE = 0, /* replace the outputs */
  ZDSP_MODE_ADD = 1,   /* add to the outputs */
  ZDSP_MODE_NONE = 2   /* no output; the state still takes the input */
};

/* Type ids returned by get_id. */
enum {
  ZDSP_ID_GAIN_FILTER = 0, /* also the FIR-delay chain */
  ZDSP_ID_CHAIN_PROCESSOR = 1,
  ZDSP_ID_DELAY_LINE = 2,
  ZDSP_ID_DUAL_RATE_PROCESSOR = 3,
  ZDSP_ID_FDL_CONVOLVER = 4,
  ZDSP_ID_FIIR_PROCESSOR = 5,
  ZDSP_ID_FIR_CONVOLVER = 6,
  ZDSP_ID_FIR_DECIMATOR = 7,
  ZDSP_ID_FIR_DELAY_PROCESSOR = 8,
  ZDSP_ID_FIR_FILTER = 9,
  ZDSP_ID_FIR_INTERPOLATOR = 10,
  ZDSP_ID_GAIN_PROCESSOR = 11,
  ZDSP_ID_IIR_FILTER = 12,
  ZDSP_ID_IIR_PROCESSOR = 13,
  ZDSP_ID_MATRIX_PROCESSOR = 14,
  ZDSP_ID_MULTI_RATE_PROCESSOR = 15,
  ZDSP_ID_PIIR_FILTER = 16,
  ZDSP_ID_UNIT_PROCESSOR = 18,
  ZDSP_ID_XFADE_PROCESSOR = 19,
  ZDSP_ID_REFRAMER_PROCESSOR = 20
};

#ifdef __cplusplus
}
#endif

#endif
