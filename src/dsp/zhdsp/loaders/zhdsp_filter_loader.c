/*
 * Checks the arguments of the public loader calls and forwards them through the loader's ops
 * table, so an implementation gets non-null pointers and at least one byte to write; it also turns
 * load statuses into text.
 */
#include "zhdsp/zhdsp_filter_loader.h"

#include <stddef.h>

/* A status value is the index of its text, so the order here must follow the status numbers. */
static const char* const load_texts[] = {
    "Success",        "Load more",        "Ready to commit",        "Load failed",         "Load not ready",
    "Invalid handle", "Invalid argument", "Invalid filter version", "Invalid filter type", "Operation not supported",
};

const char* zhdsp_filter_loader_strerror(int status) {
  if (status < 0 || status >= (int)(sizeof(load_texts) / sizeof(load_texts[0]))) return "Unknown";
  return load_texts[status];
}

int zhdsp_filter_loader_write(zhdsp_filter_loader* loader, const uint8_t* bytes, size_t count, size_t* consumed) {
  if (loader == NULL || bytes == NULL || consumed == NULL || count == 0) return ZHDSP_LOAD_INVALID_ARGUMENT;
  *consumed = 0;
  return loader->ops->write(loader, bytes, count, consumed);
}

int zhdsp_filter_loader_commit(zhdsp_filter_loader* loader) {
  if (loader == NULL) return ZHDSP_LOAD_INVALID_ARGUMENT;
  return loader->ops->commit(loader);
}

int zhdsp_filter_loader_cancel(zhdsp_filter_loader* loader) {
  if (loader == NULL) return ZHDSP_LOAD_INVALID_ARGUMENT;
  return loader->ops->cancel(loader);
}

int zhdsp_filter_loader_invalidate(zhdsp_filter_loader* loader) {
  if (loader == NULL) return ZHDSP_LOAD_INVALID_ARGUMENT;
  /* Loaders that leave invalidate out of their static ops table have a null here. */
  if (loader->ops->invalidate == NULL) return ZHDSP_LOAD_NOT_SUPPORTED;
  return loader->ops->invalidate(loader);
}
