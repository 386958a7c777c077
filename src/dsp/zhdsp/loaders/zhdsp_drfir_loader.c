/* The DRFIR room-correction loader. Blob: header {version 1, type 1, latency, cells}, then per
 * cell {running number, input, output, delay, low-rate taps, full-rate taps}, the low-rate taps
 * and, when there are any, the full-rate taps. */
#include <string.h>

#include "zdsp/zdsp_coefficients.h"
#include "zdsp/zdsp_status.h"
#include "zhdsp/zhdsp_lib.h"
#include "zhdsp/zhdsp_rc_processor.h"
#include "zhdsp_loader_core.h"
#include "zhdsp_loaders.h"

enum { DR_HEADER = 1, DR_CELL = 2, DR_LOW = 3, DR_HIGH = 4, DR_CELL_END = 5, DR_READY = 6 };

struct zhdsp_drfir_loader {
  zhdsp_loader_core core;
  zhdsp_chain* chain;
  int32_t max_low;
  int32_t max_high;
  zhdsp_rc_processor* target;
  uint32_t latency;
  uint32_t count;
  uint32_t received;
  /* the cell being gathered */
  uint32_t input;
  uint32_t output;
  int32_t delay;
  int32_t low;
  int32_t high;
  float* taps; /* the larger of the two tap limits */
};

static int dr_write(zhdsp_filter_loader* handle, const uint8_t* bytes, size_t count, size_t* consumed);
static int dr_commit(zhdsp_filter_loader* handle);
static int dr_cancel(zhdsp_filter_loader* handle);

static const zhdsp_filter_loader_ops dr_ops = {dr_write, dr_commit, dr_cancel, NULL};

static int32_t larger_limit(const zhdsp_config* config) {
  int32_t n =
      config->drfir_num_lo_taps > config->drfir_num_hi_taps ? config->drfir_num_lo_taps : config->drfir_num_hi_taps;
  return n > 0 ? n : 0;
}

void zhdsp_drfir_loader_alloc(zdsp_allocator* allocator, zhdsp_drfir_loader** out, const zhdsp_config* config) {
  zhdsp_drfir_loader* loader = (zhdsp_drfir_loader*)zdsp_alloc_persistent(allocator, 1, sizeof(*loader), 1);
  float* taps = (float*)zdsp_alloc_persistent(allocator, (size_t)larger_limit(config) + 1, sizeof(float), 1);
  if (loader == NULL || taps == NULL) {
    zdsp_allocator_set_bad(allocator, "RC loader: out of memory");
    return;
  }
  loader->taps = taps;
  if (out != NULL) *out = loader;
}

void zhdsp_drfir_loader_init(zhdsp_drfir_loader* loader, const zhdsp_config* config) {
  float* taps = loader->taps;
  memset(loader, 0, sizeof(*loader));
  zhdsp_loader_core_init(&loader->core, &dr_ops);
  loader->taps = taps;
  loader->max_low = config->drfir_num_lo_taps;
  loader->max_high = config->drfir_num_hi_taps;
}

int zhdsp_drfir_loader_open(zhdsp_drfir_loader* loader, zhdsp_chain* chain) {
  if (loader == NULL || chain == NULL) return ZHDSP_ERR_GENERAL;
  const int status = zhdsp_loader_core_open_rc(&loader->core, chain, &loader->target);
  if (status != ZHDSP_OK) return status;
  loader->chain = chain;
  loader->received = 0;
  loader->count = 0;
  loader->latency = 0;
  return ZHDSP_OK;
}

static void drop_staged(zhdsp_drfir_loader* loader) {
  zhdsp_drfir_rc_processor_load_cancel(loader->target, ZHDSP_DRFIR_LOW_RATE);
  zhdsp_drfir_rc_processor_load_cancel(loader->target, ZHDSP_DRFIR_FULL_RATE);
}

static int next_cell(zhdsp_drfir_loader* loader) {
  zhdsp_loader_core* core = &loader->core;
  if (++loader->received >= loader->count) {
    zhdsp_rc_processor_set_filter_latency(loader->target, (int)loader->latency);
    core->state = DR_READY;
    return ZHDSP_LOAD_READY;
  }
  core->state = DR_CELL;
  zhdsp_loader_core_expect(core, NULL, 24);
  return ZHDSP_LOAD_MORE;
}

/* An index that does not fit an int is passed as -1, which the convolvers refuse. */
static int as_index(uint32_t value) { return value > 0x7fffffffu ? -1 : (int)value; }

static int finish_record(zhdsp_drfir_loader* loader) {
  zhdsp_loader_core* core = &loader->core;
  const uint8_t* h = core->header;
  switch (core->state) {
    case DR_HEADER:
      if (zhdsp_rd_u32(h + 4) != ZHDSP_RC_TYPE_DRFIR) return ZHDSP_LOAD_INVALID_TYPE;
      if (zhdsp_rd_u32(h) != 1) return ZHDSP_LOAD_INVALID_VERSION;
      loader->latency = zhdsp_rd_u32(h + 8);
      loader->count = zhdsp_rd_u32(h + 12);
      core->state = DR_CELL;
      zhdsp_loader_core_expect(core, NULL, 24);
      return ZHDSP_LOAD_MORE;
    case DR_CELL:
      if (zhdsp_rd_u32(h) != loader->received) return ZHDSP_LOAD_FAILED;
      loader->input = zhdsp_rd_u32(h + 4);
      loader->output = zhdsp_rd_u32(h + 8);
      loader->delay = zhdsp_rd_i32(h + 12);
      loader->low = zhdsp_rd_i32(h + 16);
      loader->high = zhdsp_rd_i32(h + 20);
      if (loader->low < 0 || loader->low > loader->max_low || loader->high < 0 || loader->high > loader->max_high) {
        return ZHDSP_LOAD_FAILED;
      }
      core->state = DR_LOW;
      zhdsp_loader_core_expect(core, loader->taps, (uint32_t)loader->low * 4u);
      return ZHDSP_LOAD_MORE;
    case DR_LOW:
      if (zhdsp_drfir_rc_processor_load_cell(loader->target, ZHDSP_DRFIR_LOW_RATE, as_index(loader->input),
                                             as_index(loader->output), loader->taps, loader->low) != ZDSP_OK) {
        return ZHDSP_LOAD_FAILED;
      }
      if (loader->high <= 0) {
        /* The full-rate convolver takes its diagonal cells in order: a diagonal cell without
         * full-rate part still takes its place there, empty. */
        if (loader->input == loader->output) {
          const float none = 0.0f;
          if (zhdsp_drfir_rc_processor_load_cell(loader->target, ZHDSP_DRFIR_FULL_RATE, as_index(loader->input),
                                                 as_index(loader->output), &none, 0) != ZDSP_OK) {
            return ZHDSP_LOAD_FAILED;
          }
        }
        return next_cell(loader);
      }
      core->state = DR_HIGH;
      zhdsp_loader_core_expect(core, loader->taps, (uint32_t)loader->high * 4u);
      return ZHDSP_LOAD_MORE;
    case DR_HIGH:
      if (zhdsp_drfir_rc_processor_load_cell(loader->target, ZHDSP_DRFIR_FULL_RATE, as_index(loader->input),
                                             as_index(loader->output), loader->taps, loader->high) != ZDSP_OK) {
        return ZHDSP_LOAD_FAILED;
      }
      if (loader->input == loader->output) {
        int64_t delay =
            (int64_t)loader->delay + zdsp_coefficients_delay(ZHDSP_DRFIR_CHAIN) - zdsp_coefficients_delay(3);
        if (delay < 0) delay = 0;
        if (delay > 0x7fffffff) return ZHDSP_LOAD_FAILED;
        if (zhdsp_drfir_rc_processor_set_hi_delay(loader->target, as_index(loader->input), (int)delay) != ZDSP_OK) {
          return ZHDSP_LOAD_FAILED;
        }
      }
      return next_cell(loader);
    default:
      return ZHDSP_LOAD_FAILED;
  }
}

static int dr_write(zhdsp_filter_loader* handle, const uint8_t* bytes, size_t count, size_t* consumed) {
  zhdsp_drfir_loader* loader = (zhdsp_drfir_loader*)handle;
  zhdsp_loader_core* core = &loader->core;
  if (core->state == ZHDSP_LOADER_IDLE || core->state == DR_READY) return ZHDSP_LOAD_MORE;
  if (!zhdsp_loader_core_ready(core)) return ZHDSP_LOAD_NOT_READY;
  if (core->fresh) {
    /* The lane is chosen now that the switch is steady: at opening a lane switch may still have
     * been running, and the lane then idle would be the one it was fading in. */
    loader->target = zhdsp_chain_get_rc_processor(loader->chain, zdsp_xfade_processor_get_idle_lane(core->xfade));
    /* The lane's single filter sets are rewritten from here on; what an abandoned load staged goes. */
    zhdsp_rc_processor_set_has_filter(loader->target, 0);
    drop_staged(loader);
    core->fresh = 0;
    core->dirty = 1;
  }
  for (;;) {
    if (!zhdsp_loader_core_gather(core, bytes + *consumed, count - *consumed, consumed)) return ZHDSP_LOAD_MORE;
    int status = finish_record(loader);
    if (status != ZHDSP_LOAD_MORE || core->record_size != 0) return status;
  }
}

/* A path without cells still needs a committed (empty) set to play silence. */
static int commit_path(zhdsp_drfir_loader* loader, int path) {
  if (!zhdsp_drfir_rc_processor_loading(loader->target, path)) {
    const float none = 0.0f;
    int status = zhdsp_drfir_rc_processor_load_cell(loader->target, path, 0, 0, &none, 0);
    if (status != ZDSP_OK) return status;
  }
  return zhdsp_drfir_rc_processor_load_commit(loader->target, path);
}

static int dr_commit(zhdsp_filter_loader* handle) {
  zhdsp_drfir_loader* loader = (zhdsp_drfir_loader*)handle;
  zhdsp_loader_core* core = &loader->core;
  if (core->state != DR_READY) return ZHDSP_LOAD_FAILED;
  core->state = ZHDSP_LOADER_IDLE;
  zdsp_processor_flush(zhdsp_rc_get_wrapped_processor(loader->target));
  if (commit_path(loader, ZHDSP_DRFIR_LOW_RATE) != ZDSP_OK || commit_path(loader, ZHDSP_DRFIR_FULL_RATE) != ZDSP_OK) {
    drop_staged(loader);
    zhdsp_loader_core_abandon(core);
    return ZHDSP_LOAD_FAILED;
  }
  zhdsp_rc_processor_set_has_filter(loader->target, 1);
  zhdsp_loader_core_switch(core);
  return ZHDSP_LOAD_SUCCESS;
}

static int dr_cancel(zhdsp_filter_loader* handle) {
  zhdsp_drfir_loader* loader = (zhdsp_drfir_loader*)handle;
  if (loader->core.state != ZHDSP_LOADER_IDLE && !loader->core.fresh) drop_staged(loader);
  zhdsp_loader_core_abandon(&loader->core);
  return ZHDSP_LOAD_SUCCESS;
}
