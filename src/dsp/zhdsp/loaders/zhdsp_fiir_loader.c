/* The room-correction loader. FIIR blob: header {version 1, type 0, latency, channels}, then per
 * channel {channel, taps, sections}, the taps and the sections (four floats each). */
#include <string.h>

#include "zdsp/zdsp_iir.h"
#include "zhdsp_loader_core.h"
#include "zhdsp_loaders.h"

/* Unlike a DRFIR cell, each channel goes through both the taps and the sections state, even when
   one of its counts is zero. */
enum { FIIR_HEADER = 1, FIIR_CHANNEL = 2, FIIR_TAPS = 3, FIIR_SECTIONS = 4, FIIR_READY = 5 };

struct zhdsp_fiir_loader {
  /* Kept first so that the handle, the core and the loader share one address, which the casts
     below rely on. */
  zhdsp_loader_core core;
  int32_t max_taps;
  int32_t max_sections;
  /* the blob */
  uint32_t latency;
  uint32_t count;
  /* One bit per channel, bit 0 for channel 0, which limits a blob to 64 channels. */
  uint64_t received;
  /* the channel being gathered */
  uint32_t channel;
  int32_t taps;
  int32_t sections;
  /* Separate from the section buffer because a channel is handed on whole: its taps must survive
     until its sections have arrived. */
  float* tap_buffer;
  zdsp_piir_section* section_buffer;
};

static int fiir_write(zhdsp_filter_loader* handle, const uint8_t* bytes, size_t count, size_t* consumed);
static int fiir_commit(zhdsp_filter_loader* handle);

static const zhdsp_filter_loader_ops fiir_ops = {
    .write = fiir_write,
    .commit = fiir_commit,
    .cancel = zhdsp_loader_core_cancel,
};

/* Negative limits count as zero and one extra element is added, so each buffer request is for at
   least one element. The loader is given out only if all three requests succeeded. */
void zhdsp_fiir_loader_alloc(zdsp_allocator* allocator, zhdsp_fiir_loader** out, const zhdsp_config* config) {
  zhdsp_fiir_loader* loader = (zhdsp_fiir_loader*)zdsp_alloc_persistent(allocator, 1, sizeof(*loader), 1);
  int taps = config->fiir_num_taps > 0 ? config->fiir_num_taps : 0;
  int sections = config->fiir_num_sections > 0 ? config->fiir_num_sections : 0;
  float* tap_buffer = (float*)zdsp_alloc_persistent(allocator, (size_t)taps + 1, sizeof(float), 1);
  zdsp_piir_section* section_buffer =
      (zdsp_piir_section*)zdsp_alloc_persistent(allocator, (size_t)sections + 1, sizeof(zdsp_piir_section), 1);
  if (loader == NULL || tap_buffer == NULL || section_buffer == NULL) {
    zdsp_allocator_set_bad(allocator, "RC loader: out of memory");
    return;
  }
  loader->tap_buffer = tap_buffer;
  loader->section_buffer = section_buffer;
  if (out != NULL) *out = loader;
}

void zhdsp_fiir_loader_init(zhdsp_fiir_loader* loader, const zhdsp_config* config, zhdsp_stage_link stage) {
  /* The two buffers belong to the allocation step and would be lost in the clearing below, so they
     are carried over it. */
  float* taps = loader->tap_buffer;
  zdsp_piir_section* sections = loader->section_buffer;
  memset(loader, 0, sizeof(*loader));
  zhdsp_loader_core_init(&loader->core, &fiir_ops, stage);
  loader->tap_buffer = taps;
  loader->section_buffer = sections;
  /* These bound what a blob may announce; a limit of zero admits just a count of zero. */
  loader->max_taps = config->fiir_num_taps;
  loader->max_sections = config->fiir_num_sections;
}

int zhdsp_fiir_loader_open(zhdsp_fiir_loader* loader) {
  if (loader == NULL) return ZHDSP_ERR_GENERAL;
  const int status = zhdsp_loader_core_open(&loader->core, 16);
  if (status != ZHDSP_OK) return status;
  /* Clearing the mask lets the same channels be loaded again by the next blob. */
  loader->received = 0;
  loader->count = 0;
  loader->latency = 0;
  return ZHDSP_OK;
}

/* Tells whether channels 0 to count - 1 have all arrived, in whatever order. For a count of 3 the
   mask is 7: channels 0 and 2 give 5, not complete, and channel 1 makes it 7. A count of 0 or
   above 64 is never complete. */
static int complete(const zhdsp_fiir_loader* loader) {
  if (loader->count == 0 || loader->count > 64) return 0;
  /* Shifting a 64-bit value by 64 is undefined in C, so the full mask is written out. */
  uint64_t all = loader->count == 64 ? ~(uint64_t)0 : (((uint64_t)1 << loader->count) - 1);
  return (loader->received & all) == all;
}

/* Acts on the record just completed; answers the write's status. */
static int finish_record(zhdsp_loader_core* core) {
  zhdsp_fiir_loader* loader = (zhdsp_fiir_loader*)core;
  const uint8_t* h = core->header;
  switch (core->state) {
    case FIIR_HEADER:
      /* The type word is judged first, so a blob of another topology is named as such whatever its
         version. */
      if (zhdsp_rd_u32(h + 4) != ZHDSP_RC_TYPE_FIIR) return ZHDSP_LOAD_INVALID_TYPE;
      if (zhdsp_rd_u32(h) != ZHDSP_BLOB_VERSION) return ZHDSP_LOAD_INVALID_VERSION;
      loader->latency = zhdsp_rd_u32(h + 8);
      loader->count = zhdsp_rd_u32(h + 12);
      core->state = FIIR_CHANNEL;
      zhdsp_loader_core_expect(core, NULL, 12);
      return ZHDSP_LOAD_MORE;
    case FIIR_CHANNEL: {
      uint32_t channel = zhdsp_rd_u32(h);
      int32_t taps = zhdsp_rd_i32(h + 4);
      int32_t sections = zhdsp_rd_i32(h + 8);
      /* The range test comes first so that the shift stays below 64. A channel already received
         fails the load instead of replacing the earlier one. */
      if (channel > 63 || (loader->received & ((uint64_t)1 << channel)) != 0) return ZHDSP_LOAD_FAILED;
      /* The counts must fit the buffers before the core is told to fill them; this also keeps the
         byte sizes below from being computed from negative numbers. */
      if (taps < 0 || taps > loader->max_taps || sections < 0 || sections > loader->max_sections) {
        return ZHDSP_LOAD_FAILED;
      }
      loader->channel = channel;
      loader->taps = taps;
      loader->sections = sections;
      core->state = FIIR_TAPS;
      zhdsp_loader_core_expect(core, loader->tap_buffer, (uint32_t)taps * 4u);
      return ZHDSP_LOAD_MORE;
    }
    case FIIR_TAPS:
      /* Nothing goes to the stage yet. The sections follow at 16 bytes each, so 2 sections ask for
         32 bytes. */
      core->state = FIIR_SECTIONS;
      zhdsp_loader_core_expect(core, loader->section_buffer, (uint32_t)loader->sections * 16u);
      return ZHDSP_LOAD_MORE;
    case FIIR_SECTIONS: {
      const zhdsp_load_item channel = {.kind = ZHDSP_ITEM_FIIR_CHANNEL,
                                       .cell = loader->channel,
                                       .taps = loader->tap_buffer,
                                       .count = loader->taps,
                                       .sections = loader->section_buffer,
                                       .num_sections = loader->sections};
      if (zhdsp_loader_core_put(core, &channel) != ZHDSP_LOAD_SUCCESS) return ZHDSP_LOAD_FAILED;
      /* Marked only after the stage has accepted the channel, so a refused one never counts
         towards completion. */
      loader->received |= (uint64_t)1 << loader->channel;
      if (complete(loader)) {
        /* The latency goes out once, after the channel that completes the set. */
        const zhdsp_load_item latency = {.kind = ZHDSP_ITEM_LATENCY, .delay = loader->latency};
        zhdsp_loader_core_put(core, &latency);
        core->state = FIIR_READY;
        return ZHDSP_LOAD_READY;
      }
      /* Channels are still outstanding, so another 12-byte channel header is due. */
      core->state = FIIR_CHANNEL;
      zhdsp_loader_core_expect(core, NULL, 12);
      return ZHDSP_LOAD_MORE;
    }
    default:
      return ZHDSP_LOAD_FAILED;
  }
}

/* Bytes may come in pieces of any size; the core collects them and finish_record decides what each
   completed record leads to. */
static int fiir_write(zhdsp_filter_loader* handle, const uint8_t* bytes, size_t count, size_t* consumed) {
  return zhdsp_loader_core_write((zhdsp_loader_core*)handle, FIIR_READY, ZHDSP_LOAD_FAILED, finish_record, bytes, count,
                                 consumed);
}

/* Passes FIIR_READY, which is reached only when complete() has found every announced channel. */
static int fiir_commit(zhdsp_filter_loader* handle) {
  return zhdsp_loader_core_commit((zhdsp_loader_core*)handle, FIIR_READY);
}
