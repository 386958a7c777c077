/* The Teltra loader. Blob: {version 1, sections 5}, then five sections {section, type, cells},
 * each followed by its cells: delay/gain cells {cell, input, output, delay, gain} or IIR cells
 * {cell, input, output, biquads} with their biquads. */
#include <string.h>

#include "zdsp/zdsp_log.h"
#include "zdsp/zdsp_status.h"
#include "zhdsp/zhdsp_lib.h"
#include "zhdsp/zhdsp_tq_processor.h"
#include "zhdsp_common.h"
#include "zhdsp_loader_core.h"
#include "zhdsp_loaders.h"

#define TQ_BUFFER_BIQUADS 8

enum { TQ_HEADER = 1, TQ_SECTION = 2, TQ_DG_CELL = 3, TQ_IIR_CELL = 4, TQ_BIQUADS = 5, TQ_READY = 6 };

struct zhdsp_tq_loader {
  zhdsp_loader_core core;
  zhdsp_chain* chain;
  zhdsp_tq_processor* target;
  uint32_t sections_done; /* bit per section received */
  uint32_t ended;         /* sections ended */
  /* the section being gathered */
  uint32_t section;
  uint32_t type;
  uint32_t cells;
  int mismatch; /* its type does not fit the section: refused at its first cell */
  /* the IIR cell being gathered */
  uint32_t cell;
  uint32_t input;
  uint32_t output;
  int32_t biquads;
  zdsp_iir_section* buffer;
};

static int tq_write(zhdsp_filter_loader* handle, const uint8_t* bytes, size_t count, size_t* consumed);
static int tq_commit(zhdsp_filter_loader* handle);
static int tq_cancel(zhdsp_filter_loader* handle);

static const zhdsp_filter_loader_ops tq_loader_ops = {tq_write, tq_commit, tq_cancel, NULL};

void zhdsp_tq_loader_alloc(zdsp_allocator* allocator, zhdsp_tq_loader** out) {
  zhdsp_tq_loader* loader = (zhdsp_tq_loader*)zdsp_alloc_persistent(allocator, 1, sizeof(*loader), 1);
  zdsp_iir_section* buffer =
      (zdsp_iir_section*)zdsp_alloc_persistent(allocator, TQ_BUFFER_BIQUADS, sizeof(zdsp_iir_section), 1);
  if (loader == NULL || buffer == NULL) {
    zdsp_allocator_set_bad(allocator, "TQ loader: out of memory");
    return;
  }
  loader->buffer = buffer;
  if (out != NULL) *out = loader;
}

void zhdsp_tq_loader_init(zhdsp_tq_loader* loader) {
  zdsp_iir_section* buffer = loader->buffer;
  memset(loader, 0, sizeof(*loader));
  zhdsp_loader_core_init(&loader->core, &tq_loader_ops);
  loader->buffer = buffer;
}

int zhdsp_tq_loader_open(zhdsp_tq_loader* loader, zhdsp_chain* chain) {
  if (loader == NULL || chain == NULL || chain->teltra.xfade == NULL) return ZHDSP_ERR_GENERAL;
  int lane = 0;
  int status = zhdsp_loader_core_open(&loader->core, chain->teltra.xfade, &chain->teltra, chain->num_lanes, &lane);
  if (status != ZHDSP_OK) return status;
  loader->chain = chain;
  loader->target = zhdsp_chain_get_tq_processor(chain, lane);
  loader->sections_done = 0;
  loader->ended = 0;
  zhdsp_loader_core_expect(&loader->core, NULL, 8);
  return ZHDSP_OK;
}

static int type_fits(uint32_t section, uint32_t type) {
  int iir = section == 0 || section == 1 || section == 3;
  return iir ? type == ZHDSP_TQ_TYPE_IIR : type == ZHDSP_TQ_TYPE_DELAY_GAIN;
}

static int next_section(zhdsp_tq_loader* loader) {
  zhdsp_loader_core* core = &loader->core;
  if (++loader->ended >= ZHDSP_TQ_SECTIONS) {
    core->state = TQ_READY;
    return ZHDSP_LOAD_READY;
  }
  core->state = TQ_SECTION;
  zhdsp_loader_core_expect(core, NULL, 12);
  return ZHDSP_LOAD_MORE;
}

/* After a cell: the section ends with the cell whose index is its cell count minus 1. */
static int after_cell(zhdsp_tq_loader* loader, uint32_t cell) {
  zhdsp_loader_core* core = &loader->core;
  if (cell + 1 >= loader->cells) return next_section(loader);
  core->state = loader->type == ZHDSP_TQ_TYPE_DELAY_GAIN ? TQ_DG_CELL : TQ_IIR_CELL;
  zhdsp_loader_core_expect(core, NULL, loader->type == ZHDSP_TQ_TYPE_DELAY_GAIN ? 20u : 16u);
  return ZHDSP_LOAD_MORE;
}

static int as_int(uint32_t value) { return value > 0x7fffffffu ? -1 : (int)value; }

static int finish_record(zhdsp_tq_loader* loader) {
  zhdsp_loader_core* core = &loader->core;
  const uint8_t* h = core->header;
  switch (core->state) {
    case TQ_HEADER:
      if (zhdsp_rd_u32(h) != 1) return ZHDSP_LOAD_INVALID_VERSION;
      core->state = TQ_SECTION;
      zhdsp_loader_core_expect(core, NULL, 12);
      return ZHDSP_LOAD_MORE;
    case TQ_SECTION: {
      uint32_t section = zhdsp_rd_u32(h);
      uint32_t type = zhdsp_rd_u32(h + 4);
      if (section >= ZHDSP_TQ_SECTIONS || (loader->sections_done & (1u << section)) != 0) {
        return ZHDSP_LOAD_INVALID_ARGUMENT;
      }
      if (type != ZHDSP_TQ_TYPE_IIR && type != ZHDSP_TQ_TYPE_DELAY_GAIN) return ZHDSP_LOAD_INVALID_ARGUMENT;
      loader->sections_done |= 1u << section;
      loader->section = section;
      loader->type = type;
      loader->cells = zhdsp_rd_u32(h + 8);
      loader->mismatch = !type_fits(section, type);
      if (loader->cells == 0) return next_section(loader);
      core->state = type == ZHDSP_TQ_TYPE_DELAY_GAIN ? TQ_DG_CELL : TQ_IIR_CELL;
      zhdsp_loader_core_expect(core, NULL, type == ZHDSP_TQ_TYPE_DELAY_GAIN ? 20u : 16u);
      return ZHDSP_LOAD_MORE;
    }
    case TQ_DG_CELL: {
      if (loader->mismatch) return ZHDSP_LOAD_INVALID_ARGUMENT;
      uint32_t cell = zhdsp_rd_u32(h);
      uint32_t input = zhdsp_rd_u32(h + 4);
      uint32_t output = zhdsp_rd_u32(h + 8);
      int32_t delay = zhdsp_rd_i32(h + 12);
      float gain = zhdsp_bits_float(zhdsp_rd_u32(h + 16));
      zhdsp_tq_dg_section* section = zhdsp_tq_processor_get_dg_section(loader->target, (int)loader->section);
      if (zhdsp_tq_dg_section_set_delay_gain(section, as_int(cell), as_int(input), as_int(output), delay, gain) !=
          ZDSP_OK) {
        return ZHDSP_LOAD_FAILED;
      }
      ZHDSP_LOG(ZDSP_LOG_TRACE, "Section (%d): Added DelayGain cell index=%d,in=%d,out=%d", (int)loader->section,
                (int)cell, (int)input, (int)output);
      return after_cell(loader, cell);
    }
    case TQ_IIR_CELL: {
      if (loader->mismatch) return ZHDSP_LOAD_INVALID_ARGUMENT;
      loader->cell = zhdsp_rd_u32(h);
      loader->input = zhdsp_rd_u32(h + 4);
      loader->output = zhdsp_rd_u32(h + 8);
      loader->biquads = zhdsp_rd_i32(h + 12);
      /* A cell holds at most ZHDSP_TQ_BIQUADS_PER_CELL biquads: more (or none) is refused. */
      if (loader->biquads <= 0 || loader->biquads > ZHDSP_TQ_BIQUADS_PER_CELL) return ZHDSP_LOAD_INVALID_ARGUMENT;
      core->state = TQ_BIQUADS;
      zhdsp_loader_core_expect(core, loader->buffer, (uint32_t)loader->biquads * (uint32_t)sizeof(zdsp_iir_section));
      return ZHDSP_LOAD_MORE;
    }
    case TQ_BIQUADS: {
      zhdsp_tq_iir_section* section = zhdsp_tq_processor_get_iir_section(loader->target, (int)loader->section);
      if (zhdsp_tq_iir_section_set_coeffs(section, as_int(loader->cell), as_int(loader->input), as_int(loader->output),
                                          loader->buffer, loader->biquads) != ZDSP_OK) {
        return ZHDSP_LOAD_FAILED;
      }
      ZHDSP_LOG(ZDSP_LOG_TRACE, "Section (%d): Added IIR cell index=%d,in=%d,out=%d", (int)loader->section,
                (int)loader->cell, (int)loader->input, (int)loader->output);
      return after_cell(loader, loader->cell);
    }
    default:
      return ZHDSP_LOAD_FAILED;
  }
}

static int tq_write(zhdsp_filter_loader* handle, const uint8_t* bytes, size_t count, size_t* consumed) {
  zhdsp_tq_loader* loader = (zhdsp_tq_loader*)handle;
  zhdsp_loader_core* core = &loader->core;
  if (core->state == ZHDSP_LOADER_IDLE || core->state == TQ_READY) return ZHDSP_LOAD_MORE;
  if (!zhdsp_loader_core_ready(core)) return ZHDSP_LOAD_NOT_READY;
  if (core->fresh) {
    /* The lane is chosen now that the switch is steady: at opening a lane switch may still have
     * been running, and the lane then idle would be the one it was fading in. */
    loader->target = zhdsp_chain_get_tq_processor(loader->chain, zdsp_xfade_processor_get_idle_lane(core->xfade));
    /* Every section starts an empty set of cells; what an abandoned load staged goes. */
    zhdsp_tq_processor_clear_all(loader->target);
    core->fresh = 0;
  }
  for (;;) {
    if (!zhdsp_loader_core_gather(core, bytes + *consumed, count - *consumed, consumed)) return ZHDSP_LOAD_MORE;
    if (core->state == TQ_BIQUADS || core->state == TQ_DG_CELL) core->dirty = 1;
    int status = finish_record(loader);
    if (status != ZHDSP_LOAD_MORE || core->record_size != 0) return status;
  }
}

static int tq_commit(zhdsp_filter_loader* handle) {
  zhdsp_tq_loader* loader = (zhdsp_tq_loader*)handle;
  zhdsp_loader_core* core = &loader->core;
  if (core->state != TQ_READY) return ZHDSP_LOAD_FAILED;
  core->state = ZHDSP_LOADER_IDLE;
  zhdsp_tq_processor_flush((zdsp_processor*)loader->target);
  int committed = zhdsp_tq_processor_commit_all(loader->target);
  zhdsp_loader_core_switch(core);
  return committed == ZDSP_OK ? ZHDSP_LOAD_SUCCESS : ZHDSP_LOAD_FAILED;
}

static int tq_cancel(zhdsp_filter_loader* handle) {
  zhdsp_tq_loader* loader = (zhdsp_tq_loader*)handle;
  if (loader->core.state != ZHDSP_LOADER_IDLE && !loader->core.fresh) {
    for (int s = 0; s < ZHDSP_TQ_SECTIONS; ++s) {
      zhdsp_tq_iir_section* iir = zhdsp_tq_processor_get_iir_section(loader->target, s);
      zhdsp_tq_dg_section* dg = zhdsp_tq_processor_get_dg_section(loader->target, s);
      zdsp_matrix_processor_cancel(iir != NULL ? iir->matrix : dg->matrix);
    }
  }
  zhdsp_loader_core_abandon(&loader->core);
  return ZHDSP_LOAD_SUCCESS;
}
