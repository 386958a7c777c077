#ifndef ZHDSP_STATUS_H
#define ZHDSP_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of the runtime; any failing inner step is reported as ZHDSP_ERR_GENERAL. */
typedef enum zhdsp_status {
  ZHDSP_OK = 0,
  ZHDSP_ERR_GENERAL = 1,         /* a sub-step failed, library already initialised, unknown topology */
  ZHDSP_ERR_MEMORY = 2,          /* an allocation left the allocator bad */
  ZHDSP_ERR_ARG = 3,             /* null record, value out of range, invalid configuration */
  ZHDSP_ERR_UNSUPPORTED = 4,     /* sample rate not supported */
  ZHDSP_ERR_NOT_IMPLEMENTED = 5, /* the instance has no such stage */
  ZHDSP_ERR_OFFLINE = 6,         /* stimuli call without an instance; escape for a wrong frame count */
  ZHDSP_ERR_NOT_INITIALISED = 8  /* the library is not initialised */
} zhdsp_status;

/* "Success", "General failure", ... ; "Unknown error" for any code outside 0..6. */
const char* zhdsp_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif
