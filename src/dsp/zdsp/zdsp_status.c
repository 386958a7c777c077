/*
 * Turns a status code into fixed text; the results are string literals, so callers may keep the
 * pointer and must not free it.
 */
#include "zdsp/zdsp_status.h"

#include <stddef.h>

const char* zdsp_strerror(int status) {
  switch ((enum zdsp_status)status) {
    case ZDSP_OK:
      return "ok";
    case ZDSP_ERR_STATE:
      return "refused in the present state";
    case ZDSP_ERR_MEMORY:
      return "out of memory";
    case ZDSP_ERR_ARG:
      return "invalid argument";
    case ZDSP_ERR_CAPACITY:
      return "capacity exceeded";
    case ZDSP_ERR_FRAMES:
      return "frame count does not match the block";
    case ZDSP_ERR_FFT_TYPE:
      return "unknown transform type";
    case ZDSP_ERR_FFT_CALL:
      return "transform call does not fit the transform";
    case ZDSP_ERR_UNSUPPORTED:
      return "unsupported";
    case ZDSP_ERR_BUSY:
      return "busy";
  }
  /* Reached by values outside the cases; having no default label lets compilers warn about an
     unhandled enumerator. */
  return "unknown status";
}
