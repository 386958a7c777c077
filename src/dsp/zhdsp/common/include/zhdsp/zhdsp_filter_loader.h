#ifndef ZHDSP_FILTER_LOADER_H
#define ZHDSP_FILTER_LOADER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Filters reach a running instance as blobs that a control thread writes, in pieces of any size,
 * through a loader into a lane the audio thread is not running; commit then switches the stage
 * over with a cross-fade. One load per stage at a time, opened, written, committed or cancelled
 * from one thread; never beside zhdsp_init or zhdsp_flush.
 */

typedef enum zhdsp_load_status {
  ZHDSP_LOAD_SUCCESS = 0,          /* commit or cancel done */
  ZHDSP_LOAD_MORE = 1,             /* the bytes were taken; the blob is not complete */
  ZHDSP_LOAD_READY = 2,            /* the whole blob is applied to the lane; commit may follow */
  ZHDSP_LOAD_FAILED = 3,           /* a value out of range, a refusal, or commit without a complete blob */
  ZHDSP_LOAD_NOT_READY = 4,        /* the stage cannot take a load now: nothing taken, write again later */
  ZHDSP_LOAD_INVALID_HANDLE = 5,   /* not produced by this runtime */
  ZHDSP_LOAD_INVALID_ARGUMENT = 6, /* null argument or zero length; Teltra: section, type or count */
  ZHDSP_LOAD_INVALID_VERSION = 7,  /* the blob's version word is wrong */
  ZHDSP_LOAD_INVALID_TYPE = 8,     /* the blob's type word is wrong */
  ZHDSP_LOAD_NOT_SUPPORTED = 9     /* no invalidate operation; an MRFIR FIR stage or reserved word */
} zhdsp_load_status;

typedef struct zhdsp_filter_loader zhdsp_filter_loader;

/* The operations of a loader; invalidate may be absent. */
typedef struct zhdsp_filter_loader_ops {
  int (*write)(zhdsp_filter_loader* loader, const uint8_t* bytes, size_t count, size_t* consumed);
  int (*commit)(zhdsp_filter_loader* loader);
  int (*cancel)(zhdsp_filter_loader* loader);
  int (*invalidate)(zhdsp_filter_loader* loader);
} zhdsp_filter_loader_ops;

struct zhdsp_filter_loader {
  const zhdsp_filter_loader_ops* ops;
};

/* Takes at most the bytes that complete the record being gathered, reports them in consumed;
 * repeat with the rest while the answer is ZHDSP_LOAD_MORE. ZHDSP_LOAD_INVALID_ARGUMENT for a null
 * loader, bytes or consumed, or count 0. */
int zhdsp_filter_loader_write(zhdsp_filter_loader* loader, const uint8_t* bytes, size_t count, size_t* consumed);
int zhdsp_filter_loader_commit(zhdsp_filter_loader* loader);
int zhdsp_filter_loader_cancel(zhdsp_filter_loader* loader);
/* ZHDSP_LOAD_NOT_SUPPORTED for a loader without invalidate (every stage loader). */
int zhdsp_filter_loader_invalidate(zhdsp_filter_loader* loader);
/* "Success", "Load more", ...; "Unknown" for any other value. */
const char* zhdsp_filter_loader_strerror(int status);

#ifdef __cplusplus
}
#endif

#endif
