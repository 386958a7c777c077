/* The sub-sampling filter loader. Blob: {version 1 or 2, cells}; version 1 cells {channel, delay,
 * taps}, version 2 cells {input, output, delay, taps}, each followed by its taps. */
#include <string.h>

#include "zhdsp_common.h"
#include "zhdsp_loader_core.h"
#include "zhdsp_loaders.h"

/* Capacity of tap_buffer in floats; a cell's tap count is held to it before its taps are gathered. */
#define SUBSAMP_MAX_TAPS 512

/* The versions have states of their own because their cell headers differ in size and they end
   differently: version 1 by the channels received, version 2 by the number of cells. SS_HEADER
   must equal ZHDSP_LOADER_HEADER, which opening sets. */
enum { SS_HEADER = 1, SS_CELL_V1 = 2, SS_CELL_V2 = 3, SS_TAPS_V1 = 4, SS_TAPS_V2 = 5, SS_READY = 6 };

struct zhdsp_subsamp_loader {
  zhdsp_loader_core core;
  /* From the header: how many channels version 1 must deliver, or how many cells version 2 holds. */
  uint32_t count;
  /* Cells finished so far, counted for version 2 only. */
  uint32_t cells;
  /* One bit per channel received, for version 1 only. */
  uint64_t received;
  uint32_t input;
  uint32_t output;
  int32_t delay;
  int32_t taps;
  float* tap_buffer;
};

static int ss_write(zhdsp_filter_loader* handle, const uint8_t* bytes, size_t count, size_t* consumed);
static int ss_commit(zhdsp_filter_loader* handle);

static const zhdsp_filter_loader_ops ss_ops = {
    .write = ss_write,
    .commit = ss_commit,
    .cancel = zhdsp_loader_core_cancel,
};

void zhdsp_subsamp_loader_alloc(zdsp_allocator* allocator, zhdsp_subsamp_loader** out) {
  zhdsp_subsamp_loader* loader = (zhdsp_subsamp_loader*)zdsp_alloc_persistent(allocator, 1, sizeof(*loader), 1);
  float* taps = (float*)zdsp_alloc_persistent(allocator, SUBSAMP_MAX_TAPS, sizeof(float), 1);
  if (loader == NULL || taps == NULL) {
    zdsp_allocator_set_bad(allocator, "SubSampling loader: out of memory");
    return;
  }
  loader->tap_buffer = taps;
  if (out != NULL) *out = loader;
}

void zhdsp_subsamp_loader_init(zhdsp_subsamp_loader* loader, zhdsp_stage_link stage) {
  /* Kept aside because the memset clears the pointer along with everything else. */
  float* taps = loader->tap_buffer;
  memset(loader, 0, sizeof(*loader));
  zhdsp_loader_core_init(&loader->core, &ss_ops, stage);
  loader->tap_buffer = taps;
}

int zhdsp_subsamp_loader_open(zhdsp_subsamp_loader* loader) {
  if (loader == NULL) return ZHDSP_ERR_GENERAL;
  int status = zhdsp_loader_core_open(&loader->core, 8);
  if (status != ZHDSP_OK) return status;
  /* The loader is reused, so the progress of the last load must go: a leftover bit in received
     would refuse that channel of the new blob as a duplicate. */
  loader->count = 0;
  loader->cells = 0;
  loader->received = 0;
  return ZHDSP_OK;
}

/* Complete once channels 0 to count - 1 have come, in whatever order. A count of 3 gives the mask
   7: received 5 still lacks channel 1, received 7 is complete. */
static int version1_complete(const zhdsp_subsamp_loader* loader) {
  if (loader->count == 0 || loader->count > 64) return 0;
  /* Shifting a 64-bit value by 64 is undefined in C, so the full mask is written out. */
  uint64_t all = loader->count == 64 ? ~(uint64_t)0 : (((uint64_t)1 << loader->count) - 1);
  return (loader->received & all) == all;
}

static int check_taps(int32_t taps) {
  /* The limit also keeps the record size, taps * 4, at 2048 bytes or less. */
  if (taps < 0 || taps > SUBSAMP_MAX_TAPS) {
    ZHDSP_LOG(ZDSP_LOG_ERROR, "Filter has too many taps, %u vs %d", (unsigned)taps, SUBSAMP_MAX_TAPS);
    return 0;
  }
  return 1;
}

static int finish_record(zhdsp_loader_core* core) {
  zhdsp_subsamp_loader* loader = (zhdsp_subsamp_loader*)core;
  const uint8_t* h = core->header;
  switch (core->state) {
    case SS_HEADER: {
      uint32_t version = zhdsp_rd_u32(h);
      if (version != 1 && version != 2) return ZHDSP_LOAD_FAILED;
      loader->count = zhdsp_rd_u32(h + 4);
      const zhdsp_load_item clear = {.kind = ZHDSP_ITEM_SS_CLEAR}; /* the new set starts empty */
      zhdsp_loader_core_put(core, &clear);
      /* Without cells there is nothing more to gather, so a commit can follow the header at once. */
      if (version == 2 && loader->count == 0) {
        core->state = SS_READY;
        return ZHDSP_LOAD_READY;
      }
      core->state = version == 1 ? SS_CELL_V1 : SS_CELL_V2;
      /* A version 2 header is one word longer, as it names input and output separately. */
      zhdsp_loader_core_expect(core, NULL, version == 1 ? 12u : 16u);
      return ZHDSP_LOAD_MORE;
    }
    case SS_CELL_V1: {
      uint32_t channel = zhdsp_rd_u32(h);
      /* The range test has to come first: a shift by 64 or more would be undefined. */
      if (channel > 63 || (loader->received & ((uint64_t)1 << channel)) != 0) {
        ZHDSP_LOG(ZDSP_LOG_ERROR, "Filter cell %u already processed", channel);
        return ZHDSP_LOAD_FAILED;
      }
      loader->input = loader->output = channel;
      loader->delay = zhdsp_rd_i32(h + 4);
      loader->taps = zhdsp_rd_i32(h + 8);
      if (!check_taps(loader->taps)) return ZHDSP_LOAD_FAILED;
      core->state = SS_TAPS_V1;
      /* With 0 taps this record is empty, and the cell is put in the same write. */
      zhdsp_loader_core_expect(core, loader->tap_buffer, (uint32_t)loader->taps * 4u);
      return ZHDSP_LOAD_MORE;
    }
    case SS_CELL_V2:
      loader->input = zhdsp_rd_u32(h);
      loader->output = zhdsp_rd_u32(h + 4);
      loader->delay = zhdsp_rd_i32(h + 8);
      loader->taps = zhdsp_rd_i32(h + 12);
      if (!check_taps(loader->taps)) return ZHDSP_LOAD_FAILED;
      core->state = SS_TAPS_V2;
      zhdsp_loader_core_expect(core, loader->tap_buffer, (uint32_t)loader->taps * 4u);
      return ZHDSP_LOAD_MORE;
    case SS_TAPS_V1:
    case SS_TAPS_V2: {
      /* Taken before core->state is overwritten below, as it also selects the next header. */
      int version1 = core->state == SS_TAPS_V1;
      const zhdsp_load_item cell = {.kind = ZHDSP_ITEM_SS_CELL,
                                    .input = loader->input,
                                    .output = loader->output,
                                    .delay = loader->delay,
                                    .taps = loader->tap_buffer,
                                    .count = loader->taps};
      if (zhdsp_loader_core_put(core, &cell) != ZHDSP_LOAD_SUCCESS) return ZHDSP_LOAD_FAILED;
      if (version1) {
        /* Marked only after the stage took the cell, so a refused one does not count as received. */
        loader->received |= (uint64_t)1 << loader->input;
        if (version1_complete(loader)) {
          core->state = SS_READY;
          return ZHDSP_LOAD_READY;
        }
      } else if (++loader->cells >= loader->count) {
        /* Version 2 goes by the count alone: with a count of 2, the second cell makes cells 2 and
           ends the blob. */
        core->state = SS_READY;
        return ZHDSP_LOAD_READY;
      }
      core->state = version1 ? SS_CELL_V1 : SS_CELL_V2;
      zhdsp_loader_core_expect(core, NULL, version1 ? 12u : 16u);
      return ZHDSP_LOAD_MORE;
    }
    default:
      return ZHDSP_LOAD_FAILED;
  }
}

static int ss_write(zhdsp_filter_loader* handle, const uint8_t* bytes, size_t count, size_t* consumed) {
  /* ZHDSP_LOAD_MORE is also the answer, with nothing consumed, while the loader is idle or already
     complete. */
  return zhdsp_loader_core_write((zhdsp_loader_core*)handle, SS_READY, ZHDSP_LOAD_MORE, finish_record, bytes, count,
                                 consumed);
}

static int ss_commit(zhdsp_filter_loader* handle) {
  return zhdsp_loader_core_commit((zhdsp_loader_core*)handle, SS_READY);
}
