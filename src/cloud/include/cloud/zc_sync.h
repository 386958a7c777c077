#ifndef CLOUD_ZC_SYNC_H
#define CLOUD_ZC_SYNC_H
/* Plain structures through which blob objects, listing queries, tags and transfer states cross the
 * flat interface. Compiles as C and as C++. Uuids are 16 raw bytes, byte 0 first. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Limits of objects and tags that come through the flat interface. */
#define ZC_SYNC_MAX_OBJECT_SIZE 10737418240ULL
/* Tag keys and values, counting the terminating NUL. */
#define ZC_SYNC_MAX_TAG_BYTES 1024

typedef enum ZC_SYNC_DIRECTION {
  ZC_SYNC_DIRECTION_UPLOAD = 1,
  ZC_SYNC_DIRECTION_DOWNLOAD = 2,
} ZC_SYNC_DIRECTION;

/* One tag: NUL-terminated UTF-8 texts. */
typedef struct zc_key_value {
  const char* key;
  const char* value;
} zc_key_value;

typedef struct zc_sync_object {
  const char* owner; /* as the service reports it; ignored on input */
  char uuid[16];     /* object uuid, never all zero */
  char type[16];     /* type uuid; all zero: no type */
  int32_t num_tags;
  const zc_key_value* tags;
  uint64_t size;    /* bytes, 1 to ZC_SYNC_MAX_OBJECT_SIZE on input */
  const char* data; /* bytes of a direct upload or of a finished direct download, else NULL */
} zc_sync_object;

typedef struct zc_sync_query {
  char type[16]; /* all zero: any type */
  int32_t num_tags;
  const zc_key_value* tags; /* tags every listed object carries */
} zc_sync_query;

typedef struct zc_sync_state {
  char uuid[16];
  ZC_SYNC_DIRECTION direction;
  float progress; /* 0 to 1 */
  bool finished;
  int32_t result; /* a zc_result_enum code (or a callback's own), meaningful once finished */
} zc_sync_state;

#ifdef __cplusplus
}
#endif

#endif
