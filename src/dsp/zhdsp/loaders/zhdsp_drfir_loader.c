/* The DRFIR room-correction loader. Blob: header {version 1, type 1, latency, cells}, then per
 * cell {running number, input, output, delay, low-rate taps, full-rate taps}, the low-rate taps
 * and, when there are any, the full-rate taps. */
#include <string.h>

#include "zhdsp_loader_core.h"
#include "zhdsp_loaders.h"

/* A cell passes from DR_CELL to DR_LOW, and through DR_HIGH if it has full-rate taps; then the
   next cell or DR_READY follows. */
enum { DR_HEADER = 1, DR_CELL = 2, DR_LOW = 3, DR_HIGH = 4, DR_CELL_END = 5, DR_READY = 6 };

struct zhdsp_drfir_loader {
  /* Must stay the first member: handles and core pointers are cast straight to and from the
     loader. */
  zhdsp_loader_core core;
  int32_t max_low;
  int32_t max_high;
  uint32_t latency;
  uint32_t count;
  /* Cells finished so far, which is also the running number the next cell must carry. */
  uint32_t received;
  /* the cell being gathered */
  uint32_t input;
  uint32_t output;
  int32_t delay;
  int32_t low;
  int32_t high;
  /* Both paths of a cell use this buffer in turn, so the low-rate taps must be handed on before
     the full-rate ones are gathered. */
  float* taps; /* the larger of the two tap limits */
};

static int dr_write(zhdsp_filter_loader* handle, const uint8_t* bytes, size_t count, size_t* consumed);
static int dr_commit(zhdsp_filter_loader* handle);

static const zhdsp_filter_loader_ops dr_ops = {
    .write = dr_write,
    .commit = dr_commit,
    .cancel = zhdsp_loader_core_cancel,
};

/* A negative limit counts as zero, so the size computed from it cannot wrap when converted to
   size_t. */
static int32_t larger_limit(const zhdsp_config* config) {
  int32_t n =
      config->drfir_num_lo_taps > config->drfir_num_hi_taps ? config->drfir_num_lo_taps : config->drfir_num_hi_taps;
  return n > 0 ? n : 0;
}

void zhdsp_drfir_loader_alloc(zdsp_allocator* allocator, zhdsp_drfir_loader** out, const zhdsp_config* config) {
  zhdsp_drfir_loader* loader = (zhdsp_drfir_loader*)zdsp_alloc_persistent(allocator, 1, sizeof(*loader), 1);
  /* The extra float keeps the request above zero when both limits are zero. */
  float* taps = (float*)zdsp_alloc_persistent(allocator, (size_t)larger_limit(config) + 1, sizeof(float), 1);
  /* The caller's pointer is set only when both requests succeeded; otherwise the allocator is
     marked bad and the pointer stays as it was. */
  if (loader == NULL || taps == NULL) {
    zdsp_allocator_set_bad(allocator, "RC loader: out of memory");
    return;
  }
  loader->taps = taps;
  if (out != NULL) *out = loader;
}

void zhdsp_drfir_loader_init(zhdsp_drfir_loader* loader, const zhdsp_config* config, zhdsp_stage_link stage) {
  /* The buffer pointer from the allocation step is saved across the clearing below, so allocation
     has to come first. */
  float* taps = loader->taps;
  memset(loader, 0, sizeof(*loader));
  zhdsp_loader_core_init(&loader->core, &dr_ops, stage);
  loader->taps = taps;
  loader->max_low = config->drfir_num_lo_taps;
  loader->max_high = config->drfir_num_hi_taps;
}

int zhdsp_drfir_loader_open(zhdsp_drfir_loader* loader) {
  if (loader == NULL) return ZHDSP_ERR_GENERAL;
  /* 16 bytes is the blob header. Once the core has opened, the progress fields start over for the
     new blob. */
  const int status = zhdsp_loader_core_open(&loader->core, 16);
  if (status != ZHDSP_OK) return status;
  loader->received = 0;
  loader->count = 0;
  loader->latency = 0;
  return ZHDSP_OK;
}

/* Closes a cell. With a count of 2, the first call asks for another 24-byte cell header, and the
   second sends the latency and answers ready, so the latency follows all the cells. */
static int next_cell(zhdsp_drfir_loader* loader) {
  zhdsp_loader_core* core = &loader->core;
  if (++loader->received >= loader->count) {
    const zhdsp_load_item latency = {.kind = ZHDSP_ITEM_LATENCY, .delay = loader->latency};
    zhdsp_loader_core_put(core, &latency);
    core->state = DR_READY;
    return ZHDSP_LOAD_READY;
  }
  core->state = DR_CELL;
  zhdsp_loader_core_expect(core, NULL, 24);
  return ZHDSP_LOAD_MORE;
}

/* A cell's taps for one path; an empty diagonal cell of the full-rate path points at one zero. */
static int put_cell(zhdsp_drfir_loader* loader, int kind, const float* taps, int32_t count) {
  const zhdsp_load_item cell = {
      .kind = kind, .input = loader->input, .output = loader->output, .taps = taps, .count = count};
  return zhdsp_loader_core_put(&loader->core, &cell);
}

/* Handles the record that has just been gathered, with core->state telling which one it is. Each
   step names the next state and the bytes it needs before answering more. */
static int finish_record(zhdsp_loader_core* core) {
  zhdsp_drfir_loader* loader = (zhdsp_drfir_loader*)core;
  const uint8_t* h = core->header;
  switch (core->state) {
    case DR_HEADER:
      /* Type comes before version, so a blob wrong in both is reported as the wrong type. */
      if (zhdsp_rd_u32(h + 4) != ZHDSP_RC_TYPE_DRFIR) return ZHDSP_LOAD_INVALID_TYPE;
      if (zhdsp_rd_u32(h) != ZHDSP_BLOB_VERSION) return ZHDSP_LOAD_INVALID_VERSION;
      loader->latency = zhdsp_rd_u32(h + 8);
      loader->count = zhdsp_rd_u32(h + 12);
      core->state = DR_CELL;
      zhdsp_loader_core_expect(core, NULL, 24);
      return ZHDSP_LOAD_MORE;
    case DR_CELL:
      /* Cells must arrive numbered 0, 1, 2 and so on; a gap or a repeat fails the load. */
      if (zhdsp_rd_u32(h) != loader->received) return ZHDSP_LOAD_FAILED;
      loader->input = zhdsp_rd_u32(h + 4);
      loader->output = zhdsp_rd_u32(h + 8);
      loader->delay = zhdsp_rd_i32(h + 12);
      loader->low = zhdsp_rd_i32(h + 16);
      loader->high = zhdsp_rd_i32(h + 20);
      /* Both counts are checked before the core is pointed at the buffer, so neither path can
         gather more taps than it holds. */
      if (loader->low < 0 || loader->low > loader->max_low || loader->high < 0 || loader->high > loader->max_high) {
        return ZHDSP_LOAD_FAILED;
      }
      core->state = DR_LOW;
      zhdsp_loader_core_expect(core, loader->taps, (uint32_t)loader->low * 4u);
      return ZHDSP_LOAD_MORE;
    case DR_LOW:
      /* Passed on now because the full-rate taps of the same cell will overwrite the buffer. */
      if (put_cell(loader, ZHDSP_ITEM_DRFIR_LOW_CELL, loader->taps, loader->low) != ZHDSP_LOAD_SUCCESS) {
        return ZHDSP_LOAD_FAILED;
      }
      if (loader->high <= 0) {
        /* The full-rate convolver takes its diagonal cells in order: a diagonal cell without
         * full-rate part still takes its place there, empty. */
        if (loader->input == loader->output) {
          /* This zero lives just for the block, so the pointer is good during the put alone; the
             count of 0 says there are no taps to read. */
          const float none = 0.0f;
          if (put_cell(loader, ZHDSP_ITEM_DRFIR_FULL_CELL, &none, 0) != ZHDSP_LOAD_SUCCESS) return ZHDSP_LOAD_FAILED;
        }
        return next_cell(loader);
      }
      core->state = DR_HIGH;
      zhdsp_loader_core_expect(core, loader->taps, (uint32_t)loader->high * 4u);
      return ZHDSP_LOAD_MORE;
    case DR_HIGH:
      if (put_cell(loader, ZHDSP_ITEM_DRFIR_FULL_CELL, loader->taps, loader->high) != ZHDSP_LOAD_SUCCESS) {
        return ZHDSP_LOAD_FAILED;
      }
      /* The delay is sent for diagonal cells that have full-rate taps; in other cells it is read
         but not passed on. */
      if (loader->input == loader->output) {
        const zhdsp_load_item delay = {
            .kind = ZHDSP_ITEM_DRFIR_HI_DELAY, .input = loader->input, .delay = loader->delay};
        if (zhdsp_loader_core_put(core, &delay) != ZHDSP_LOAD_SUCCESS) return ZHDSP_LOAD_FAILED;
      }
      return next_cell(loader);
    default:
      return ZHDSP_LOAD_FAILED;
  }
}

/* The core gathers the bytes and calls finish_record for completed records; no parsing happens
   here. */
static int dr_write(zhdsp_filter_loader* handle, const uint8_t* bytes, size_t count, size_t* consumed) {
  return zhdsp_loader_core_write((zhdsp_loader_core*)handle, DR_READY, ZHDSP_LOAD_MORE, finish_record, bytes, count,
                                 consumed);
}

/* Hands over DR_READY, the state that next_cell sets after the last announced cell. */
static int dr_commit(zhdsp_filter_loader* handle) {
  return zhdsp_loader_core_commit((zhdsp_loader_core*)handle, DR_READY);
}
