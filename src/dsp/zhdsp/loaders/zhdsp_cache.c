#include <stddef.h>

#include "zdsp/zdsp_cache.h"
#include "zhdsp_loaders.h"

/* Both loaders of a cache share this record: the to-cache loader records the caller's bytes into the
 * entry of the id while the wrapped stage loader takes them; the from-cache loader replays a recorded
 * entry into the wrapped loader without the caller's bytes. */
struct zhdsp_cache {
  zhdsp_filter_loader from;
  zhdsp_filter_loader to;
  zhdsp_filter_loader* wrapped;
  zdsp_cache* store;
  int32_t index;   /* entry in use */
  uint64_t offset; /* write offset (to-cache) or replay position (from-cache) */
  uint64_t id;     /* id in use */
  int storing;     /* the to-cache entry still holds every byte the wrapped loader took */
};

#define CACHE_OF(loader, member) ((zhdsp_cache*)((char*)(loader)-offsetof(zhdsp_cache, member)))

static int from_write(zhdsp_filter_loader* loader, const uint8_t* bytes, size_t count, size_t* consumed);
static int from_commit(zhdsp_filter_loader* loader);
static int from_cancel(zhdsp_filter_loader* loader);
static int from_invalidate(zhdsp_filter_loader* loader);
static int to_write(zhdsp_filter_loader* loader, const uint8_t* bytes, size_t count, size_t* consumed);
static int to_commit(zhdsp_filter_loader* loader);
static int to_cancel(zhdsp_filter_loader* loader);

static const zhdsp_filter_loader_ops from_ops = {
    .write = from_write,
    .commit = from_commit,
    .cancel = from_cancel,
    .invalidate = from_invalidate,
};
static const zhdsp_filter_loader_ops to_ops = {
    .write = to_write,
    .commit = to_commit,
    .cancel = to_cancel,
};

void zhdsp_cache_alloc(zdsp_allocator* allocator, zhdsp_cache** out, uint32_t bank, int32_t entries,
                       uint64_t entry_size) {
  zhdsp_cache* cache = (zhdsp_cache*)zdsp_alloc_persistent(allocator, 1, sizeof(*cache), 1);
  zdsp_cache* store = NULL;
  zdsp_cache_alloc(allocator, &store, bank, entries, entry_size);
  if (cache == NULL || zdsp_in_safe_space(cache)) return;
  cache->store = store;
  if (out != NULL) *out = cache;
}

void zhdsp_cache_init(zhdsp_cache* cache, zhdsp_filter_loader* wrapped, int32_t entries, uint64_t entry_size) {
  cache->from.ops = &from_ops;
  cache->to.ops = &to_ops;
  cache->wrapped = wrapped;
  cache->index = -1;
  cache->offset = 0;
  cache->id = 0;
  cache->storing = 0;
  zdsp_cache_init(cache->store, entries, entry_size);
}

static void drop_recording(zhdsp_cache* cache);

zhdsp_filter_loader* zhdsp_cache_get_loader(zhdsp_cache* cache, int64_t id) {
  drop_recording(cache); /* an earlier recording abandoned by opening again */
  cache->id = (uint64_t)id;
  cache->offset = 0;
  cache->index = zdsp_cache_find_entry_by_id(cache->store, cache->id);
  if (cache->index >= 0) return &cache->from;
  cache->index = zdsp_cache_create_entry_for_id(cache->store, cache->id);
  cache->storing = cache->index >= 0; /* id 0 names no entry: load without recording */
  return &cache->to;
}

static int from_write(zhdsp_filter_loader* loader, const uint8_t* bytes, size_t count, size_t* consumed) {
  (void)bytes;
  (void)count;
  zhdsp_cache* cache = CACHE_OF(loader, from);
  const uint8_t* data = (const uint8_t*)zdsp_cache_get_data(cache->store, cache->index);
  const uint64_t size = zdsp_cache_get_size(cache->store, cache->index);
  if (data == NULL) return ZHDSP_LOAD_FAILED;
  /* A one-lane stage may answer "not ready" first: the replay resumes where it stopped. */
  int status = ZHDSP_LOAD_MORE;
  while (status == ZHDSP_LOAD_MORE) {
    /* An entry cut short would leave the wrapped loader asking for bytes that are not there. */
    if (cache->offset >= size) {
      status = ZHDSP_LOAD_FAILED;
      break;
    }
    size_t taken = 0;
    status = cache->wrapped->ops->write(cache->wrapped, data + cache->offset, (size_t)(size - cache->offset), &taken);
    if (status == ZHDSP_LOAD_MORE && taken == 0) status = ZHDSP_LOAD_FAILED;
    cache->offset += taken;
  }
  if (status == ZHDSP_LOAD_READY) {
    *consumed = (size_t)size;
  } else if (status != ZHDSP_LOAD_NOT_READY) {
    zdsp_cache_remove_entry_by_id(cache->store, cache->id); /* the next opening records it afresh */
  }
  return status;
}

static int from_commit(zhdsp_filter_loader* loader) {
  zhdsp_cache* cache = CACHE_OF(loader, from);
  return cache->wrapped->ops->commit(cache->wrapped);
}

static int from_cancel(zhdsp_filter_loader* loader) {
  zhdsp_cache* cache = CACHE_OF(loader, from);
  return cache->wrapped->ops->cancel(cache->wrapped);
}

static int from_invalidate(zhdsp_filter_loader* loader) {
  zhdsp_cache* cache = CACHE_OF(loader, from);
  return zdsp_cache_remove_entry_by_id(cache->store, cache->id) == 0 ? ZHDSP_LOAD_SUCCESS : ZHDSP_LOAD_FAILED;
}

/* A recording that cannot become a whole blob is dropped, so that its id is never replayed short. */
static void drop_recording(zhdsp_cache* cache) {
  if (!cache->storing) return;
  cache->storing = 0;
  zdsp_cache_remove_entry_by_id(cache->store, cache->id);
}

static int to_write(zhdsp_filter_loader* loader, const uint8_t* bytes, size_t count, size_t* consumed) {
  zhdsp_cache* cache = CACHE_OF(loader, to);
  int status = cache->wrapped->ops->write(cache->wrapped, bytes, count, consumed);
  if (cache->storing && *consumed > 0) {
    if (zdsp_cache_write_data(cache->store, cache->index, cache->offset, bytes, *consumed) == 0) {
      cache->offset += *consumed;
    } else {
      drop_recording(cache); /* the entry is full: the load itself goes on */
    }
  }
  if (status != ZHDSP_LOAD_MORE && status != ZHDSP_LOAD_READY && status != ZHDSP_LOAD_NOT_READY) {
    drop_recording(cache);
  }
  return status;
}

static int to_commit(zhdsp_filter_loader* loader) {
  zhdsp_cache* cache = CACHE_OF(loader, to);
  int status = cache->wrapped->ops->commit(cache->wrapped);
  if (status != ZHDSP_LOAD_SUCCESS) {
    drop_recording(cache);
  } else if (cache->storing) {
    cache->storing = 0;
    if (zdsp_cache_entry_commit(cache->store, cache->index) != 0) {
      zdsp_cache_remove_entry_by_id(cache->store, cache->id);
    }
  }
  return status;
}

static int to_cancel(zhdsp_filter_loader* loader) {
  zhdsp_cache* cache = CACHE_OF(loader, to);
  drop_recording(cache);
  return cache->wrapped->ops->cancel(cache->wrapped);
}
