/* The Teltra loader. Blob: {version 1, sections 5}, then five sections {section, type, cells},
 * each followed by its cells: delay/gain cells {cell, input, output, delay, gain} or IIR cells
 * {cell, input, output, biquads} with their biquads. */
#include <string.h>

#include "zdsp/zdsp_iir.h"
#include "zhdsp_common.h"
#include "zhdsp_loader_core.h"
#include "zhdsp_loaders.h"

/* Capacity of the biquad buffer. It must not fall below TQ_BIQUADS_PER_CELL, the largest record
   gathered into it. */
#define TQ_BUFFER_BIQUADS 8
/* The blob's shape, which the stage's sections follow: five sections, at most four biquads in an
 * IIR cell. */
#define TQ_SECTIONS 5
#define TQ_BIQUADS_PER_CELL 4

/* A delay/gain cell is one record, TQ_DG_CELL; an IIR cell is two, TQ_IIR_CELL and then
   TQ_BIQUADS. TQ_HEADER must equal ZHDSP_LOADER_HEADER, the state that opening sets. */
enum { TQ_HEADER = 1, TQ_SECTION = 2, TQ_DG_CELL = 3, TQ_IIR_CELL = 4, TQ_BIQUADS = 5, TQ_READY = 6 };

/* The core comes first because handles are cast to it and back. */
struct zhdsp_tq_loader {
  zhdsp_loader_core core;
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
  /* Holds the biquads of one IIR cell at a time; the other records fit in the core's header
     buffer. */
  zdsp_iir_section* buffer;
};

static int tq_write(zhdsp_filter_loader* handle, const uint8_t* bytes, size_t count, size_t* consumed);
static int tq_commit(zhdsp_filter_loader* handle);

static const zhdsp_filter_loader_ops tq_loader_ops = {
    .write = tq_write,
    .commit = tq_commit,
    .cancel = zhdsp_loader_core_cancel,
};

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

void zhdsp_tq_loader_init(zhdsp_tq_loader* loader, zhdsp_stage_link stage) {
  /* The memset would lose the allocation made earlier, so the pointer is carried across it. */
  zdsp_iir_section* buffer = loader->buffer;
  memset(loader, 0, sizeof(*loader));
  zhdsp_loader_core_init(&loader->core, &tq_loader_ops, stage);
  loader->buffer = buffer;
}

int zhdsp_tq_loader_open(zhdsp_tq_loader* loader) {
  if (loader == NULL) return ZHDSP_ERR_GENERAL;
  int status = zhdsp_loader_core_open(&loader->core, 8);
  if (status != ZHDSP_OK) return status;
  /* Both must restart with each load: old bits would refuse the new sections as repeated, and an
     old count would end the blob too early. */
  loader->sections_done = 0;
  loader->ended = 0;
  return ZHDSP_OK;
}

static int type_fits(uint32_t section, uint32_t type) {
  /* Sections 0, 1 and 3 take IIR cells, sections 2 and 4 delay/gain cells; so section 2 with the
     IIR type does not fit. */
  int iir = section == 0 || section == 1 || section == 3;
  return iir ? type == ZHDSP_TQ_TYPE_IIR : type == ZHDSP_TQ_TYPE_DELAY_GAIN;
}

static int next_section(zhdsp_tq_loader* loader) {
  zhdsp_loader_core* core = &loader->core;
  /* Called once per section, empty ones included. Repeated numbers are refused at the section
     header, so the fifth end means that sections 0 to 4 have all come. */
  if (++loader->ended >= TQ_SECTIONS) {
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
  /* The index comes from the cell's own header, not from a counter: in a section of 3 cells, index
     0 or 1 leads to another cell and index 2 ends the section. */
  if (cell + 1 >= loader->cells) return next_section(loader);
  core->state = loader->type == ZHDSP_TQ_TYPE_DELAY_GAIN ? TQ_DG_CELL : TQ_IIR_CELL;
  /* A delay/gain header has five words, 20 bytes, and is the whole cell; an IIR header has four,
     the last being the number of biquads that follow. */
  zhdsp_loader_core_expect(core, NULL, loader->type == ZHDSP_TQ_TYPE_DELAY_GAIN ? 20u : 16u);
  return ZHDSP_LOAD_MORE;
}

static int finish_record(zhdsp_loader_core* core) {
  zhdsp_tq_loader* loader = (zhdsp_tq_loader*)core;
  const uint8_t* h = core->header;
  switch (core->state) {
    case TQ_HEADER:
      /* The end of the blob is decided by TQ_SECTIONS, not by the count in the header's second
         word. */
      if (zhdsp_rd_u32(h) != ZHDSP_BLOB_VERSION) return ZHDSP_LOAD_INVALID_VERSION;
      core->state = TQ_SECTION;
      zhdsp_loader_core_expect(core, NULL, 12);
      return ZHDSP_LOAD_MORE;
    case TQ_SECTION: {
      uint32_t section = zhdsp_rd_u32(h);
      uint32_t type = zhdsp_rd_u32(h + 4);
      /* Sections may come in any order, but each only once. The range test comes first, so the
         shift stays within the width of the mask. */
      if (section >= TQ_SECTIONS || (loader->sections_done & (1u << section)) != 0) {
        return ZHDSP_LOAD_INVALID_ARGUMENT;
      }
      if (type != ZHDSP_TQ_TYPE_IIR && type != ZHDSP_TQ_TYPE_DELAY_GAIN) return ZHDSP_LOAD_INVALID_ARGUMENT;
      loader->sections_done |= 1u << section;
      loader->section = section;
      loader->type = type;
      loader->cells = zhdsp_rd_u32(h + 8);
      /* Only noted here, so an empty section passes whatever its type; one with cells is refused
         when the first of them arrives. */
      loader->mismatch = !type_fits(section, type);
      /* No cell records follow, so the section ends here; if it is the fifth, the load is ready. */
      if (loader->cells == 0) return next_section(loader);
      core->state = type == ZHDSP_TQ_TYPE_DELAY_GAIN ? TQ_DG_CELL : TQ_IIR_CELL;
      zhdsp_loader_core_expect(core, NULL, type == ZHDSP_TQ_TYPE_DELAY_GAIN ? 20u : 16u);
      return ZHDSP_LOAD_MORE;
    }
    case TQ_DG_CELL: {
      uint32_t cell = zhdsp_rd_u32(h);
      uint32_t input = zhdsp_rd_u32(h + 4);
      uint32_t output = zhdsp_rd_u32(h + 8);
      /* A delay/gain section the stage does not have (the type did not fit) is refused by it. */
      const zhdsp_load_item item = {.kind = ZHDSP_ITEM_TQ_DG_CELL,
                                    .section = loader->section,
                                    .cell = cell,
                                    .input = input,
                                    .output = output,
                                    .delay = zhdsp_rd_i32(h + 12),
                                    .gain = zhdsp_bits_float(zhdsp_rd_u32(h + 16))};
      /* The stage's own status is passed on here, while any refusal of an IIR cell becomes
         ZHDSP_LOAD_FAILED. */
      const int status = zhdsp_loader_core_put(core, &item);
      if (status != ZHDSP_LOAD_SUCCESS) return status;
      ZHDSP_LOG(ZDSP_LOG_TRACE, "Section (%d): Added DelayGain cell index=%d,in=%d,out=%d", (int)loader->section,
                (int)cell, (int)input, (int)output);
      /* Reached only when the stage took the cell, so a refused last cell does not end its
         section. */
      return after_cell(loader, cell);
    }
    case TQ_IIR_CELL: {
      /* Refused before the biquads are gathered, so nothing of a mismatched IIR section reaches
         the stage. */
      if (loader->mismatch) return ZHDSP_LOAD_INVALID_ARGUMENT;
      /* These fields stay in the loader because the cell is put only after its biquads have
         arrived, perhaps several writes later. */
      loader->cell = zhdsp_rd_u32(h);
      loader->input = zhdsp_rd_u32(h + 4);
      loader->output = zhdsp_rd_u32(h + 8);
      loader->biquads = zhdsp_rd_i32(h + 12);
      /* A cell holds at most TQ_BIQUADS_PER_CELL biquads: more (or none) is refused. */
      if (loader->biquads <= 0 || loader->biquads > TQ_BIQUADS_PER_CELL) return ZHDSP_LOAD_INVALID_ARGUMENT;
      core->state = TQ_BIQUADS;
      /* At most 4 biquads go into a buffer for 8. The bytes land directly in zdsp_iir_section, so
         its layout must match the biquads of the blob; a change to that struct changes the format
         read here. */
      zhdsp_loader_core_expect(core, loader->buffer, (uint32_t)loader->biquads * (uint32_t)sizeof(zdsp_iir_section));
      return ZHDSP_LOAD_MORE;
    }
    case TQ_BIQUADS: {
      const zhdsp_load_item item = {.kind = ZHDSP_ITEM_TQ_IIR_CELL,
                                    .section = loader->section,
                                    .cell = loader->cell,
                                    .input = loader->input,
                                    .output = loader->output,
                                    .sections = loader->buffer,
                                    .num_sections = loader->biquads};
      /* The stage is handed a pointer into the loader's buffer, which the next IIR cell
         overwrites. */
      if (zhdsp_loader_core_put(core, &item) != ZHDSP_LOAD_SUCCESS) return ZHDSP_LOAD_FAILED;
      ZHDSP_LOG(ZDSP_LOG_TRACE, "Section (%d): Added IIR cell index=%d,in=%d,out=%d", (int)loader->section,
                (int)loader->cell, (int)loader->input, (int)loader->output);
      /* Uses the index saved from the cell header, as the record just finished holds only biquads. */
      return after_cell(loader, loader->cell);
    }
    default:
      return ZHDSP_LOAD_FAILED;
  }
}

static int tq_write(zhdsp_filter_loader* handle, const uint8_t* bytes, size_t count, size_t* consumed) {
  /* An idle or complete loader answers ZHDSP_LOAD_MORE and consumes nothing, so completion is
     reported only by the write that finishes the fifth section. */
  return zhdsp_loader_core_write((zhdsp_loader_core*)handle, TQ_READY, ZHDSP_LOAD_MORE, finish_record, bytes, count,
                                 consumed);
}

static int tq_commit(zhdsp_filter_loader* handle) {
  /* Before TQ_READY this answers ZHDSP_LOAD_FAILED and leaves the state alone, so the blob can
     still be continued. */
  return zhdsp_loader_core_commit((zhdsp_loader_core*)handle, TQ_READY);
}
