/* The MRFIR room-correction loader. Blob: header {version 1, type 2, latency, reserved},
 * resampling header {factors, layers}, each factor {total factor, kind, stages} with its stages
 * {stage, factor, count} and their biquads, then each layer {layer, variant, bulk delay, cells}
 * with its cells {cell, input, output, reserved, taps} and their taps. */
#include <math.h>
#include <string.h>

#include "zdsp/zdsp_iir.h"
#include "zhdsp_loader_core.h"
#include "zhdsp_loaders.h"

/* Each state names the record being gathered. MR_HEADER must equal ZHDSP_LOADER_HEADER, the state
   the core sets on opening, and no state may be 0, which means idle. */
enum {
  MR_HEADER = 1,
  MR_RESAMPLING = 2,
  MR_FACTOR = 3,
  MR_STAGE = 4,
  MR_IIR = 5,
  MR_FIR = 6,
  MR_STAGE_END = 7,
  MR_LAYER = 8,
  MR_CELL = 9,
  MR_TAPS = 10,
  MR_LAYER_END = 11,
  MR_READY = 12
};

/* The core must stay the first member: the handle, the core and this struct are cast into one
   another. */
struct zhdsp_mrfir_loader {
  zhdsp_loader_core core;
  int32_t num_layers; /* mrfir_num_layers */
  int32_t max_taps;
  int32_t max_cells;
  /* Capacity of buffer, without the spare float that the allocation adds. */
  uint32_t buffer_floats;
  uint32_t latency;
  uint32_t factors;
  uint32_t factors_done;
  uint32_t layers;
  /* the factor and stage being gathered */
  uint32_t kind;
  uint32_t stages;
  uint32_t stages_done;
  uint32_t stage_factor;
  uint32_t count;
  /* the layer and cell being gathered */
  uint32_t layer;
  uint32_t layers_done;
  uint32_t cells;
  uint32_t cells_done;
  int32_t input;
  int32_t output;
  int32_t taps;
  float* buffer;
};

static int mr_write(zhdsp_filter_loader* handle, const uint8_t* bytes, size_t count, size_t* consumed);
static int mr_commit(zhdsp_filter_loader* handle);

static const zhdsp_filter_loader_ops mr_ops = {
    .write = mr_write,
    .commit = mr_commit,
    .cancel = zhdsp_loader_core_cancel,
};

/* The buffer holds either one stage's biquads (5 floats each) or one cell's taps, so the larger
   need is enough: 8 sections and 32 taps give max(40, 32) = 40 floats. Negative settings count as
   0. */
static uint32_t buffer_floats(const zhdsp_config* config) {
  int64_t sos = (int64_t)(config->mrfir_num_sos > 0 ? config->mrfir_num_sos : 0) * 5;
  int64_t taps = config->mrfir_num_taps > 0 ? config->mrfir_num_taps : 0;
  return (uint32_t)(sos > taps ? sos : taps);
}

void zhdsp_mrfir_loader_alloc(zdsp_allocator* allocator, zhdsp_mrfir_loader** out, const zhdsp_config* config) {
  zhdsp_mrfir_loader* loader = (zhdsp_mrfir_loader*)zdsp_alloc_persistent(allocator, 1, sizeof(*loader), 1);
  /* The extra float keeps the request non-empty when the configuration has neither sections nor
     taps. */
  float* buffer = (float*)zdsp_alloc_persistent(allocator, (size_t)buffer_floats(config) + 1, sizeof(float), 1);
  if (loader == NULL || buffer == NULL) {
    zdsp_allocator_set_bad(allocator, "RC loader: out of memory");
    return;
  }
  loader->buffer = buffer;
  if (out != NULL) *out = loader;
}

void zhdsp_mrfir_loader_init(zhdsp_mrfir_loader* loader, const zhdsp_config* config, zhdsp_stage_link stage) {
  /* The memset below would wipe the only pointer to the buffer, so it is kept aside and put back. */
  float* buffer = loader->buffer;
  memset(loader, 0, sizeof(*loader));
  zhdsp_loader_core_init(&loader->core, &mr_ops, stage);
  loader->buffer = buffer;
  loader->buffer_floats = buffer_floats(config);
  loader->num_layers = config->mrfir_num_layers;
  loader->max_taps = config->mrfir_num_taps;
  loader->max_cells = config->mrfir_max_cells;
}

int zhdsp_mrfir_loader_open(zhdsp_mrfir_loader* loader) {
  if (loader == NULL) return ZHDSP_ERR_GENERAL;
  const int status = zhdsp_loader_core_open(&loader->core, 16);
  if (status != ZHDSP_OK) return status;
  /* Only these two counters are reset here; stages_done and cells_done restart with each factor
     and layer header. */
  loader->factors_done = 0;
  loader->layers_done = 0;
  return ZHDSP_OK;
}

static int expect_layer(zhdsp_mrfir_loader* loader) {
  loader->core.state = MR_LAYER;
  zhdsp_loader_core_expect(&loader->core, NULL, 16);
  return ZHDSP_LOAD_MORE;
}

/* The next_ functions chain: the last stage ends its factor, and the last factor leads on to the
   layers. With 2 factors the first call makes factors_done 1 and expects another header; the
   second makes it 2 and expects a layer. */
static int next_factor(zhdsp_mrfir_loader* loader) {
  if (++loader->factors_done >= loader->factors) return expect_layer(loader);
  loader->core.state = MR_FACTOR;
  zhdsp_loader_core_expect(&loader->core, NULL, 12);
  return ZHDSP_LOAD_MORE;
}

static int next_stage(zhdsp_mrfir_loader* loader) {
  if (++loader->stages_done >= loader->stages) return next_factor(loader);
  loader->core.state = MR_STAGE;
  zhdsp_loader_core_expect(&loader->core, NULL, 12);
  return ZHDSP_LOAD_MORE;
}

static int next_layer(zhdsp_mrfir_loader* loader) {
  if (++loader->layers_done >= loader->layers) {
    /* The latency was read from the first header but goes to the stage only now, after the last
       layer. */
    const zhdsp_load_item latency = {.kind = ZHDSP_ITEM_LATENCY, .delay = loader->latency};
    zhdsp_loader_core_put(&loader->core, &latency);
    loader->core.state = MR_READY;
    return ZHDSP_LOAD_READY;
  }
  return expect_layer(loader);
}

static int next_cell(zhdsp_mrfir_loader* loader) {
  /* The last cell ends its layer, so the status passed up may already be ZHDSP_LOAD_READY. */
  if (++loader->cells_done >= loader->cells) return next_layer(loader);
  loader->core.state = MR_CELL;
  zhdsp_loader_core_expect(&loader->core, NULL, 20);
  return ZHDSP_LOAD_MORE;
}

/* Each case that returns ZHDSP_LOAD_MORE must first have set the next state and the next record,
   here or through a next_ function; otherwise the following write would finish the same bytes
   again. */
static int finish_record(zhdsp_loader_core* core) {
  zhdsp_mrfir_loader* loader = (zhdsp_mrfir_loader*)core;
  const uint8_t* h = core->header;
  switch (core->state) {
    case MR_HEADER:
      /* The type is tested first, so a blob with both words wrong is reported as an invalid type. */
      if (zhdsp_rd_u32(h + 4) != ZHDSP_RC_TYPE_MRFIR) return ZHDSP_LOAD_INVALID_TYPE;
      if (zhdsp_rd_u32(h) != ZHDSP_BLOB_VERSION) return ZHDSP_LOAD_INVALID_VERSION;
      loader->latency = zhdsp_rd_u32(h + 8);
      core->state = MR_RESAMPLING;
      zhdsp_loader_core_expect(core, NULL, 8);
      return ZHDSP_LOAD_MORE;
    case MR_RESAMPLING:
      loader->factors = zhdsp_rd_u32(h);
      loader->layers = zhdsp_rd_u32(h + 4);
      if (loader->factors < 1 || loader->factors > 3) return ZHDSP_LOAD_FAILED;
      /* The blob must have exactly the configured number of layers. The sign test keeps a setting
         of -1 from matching 4294967295 through the cast. */
      if (loader->num_layers < 0 || loader->layers != (uint32_t)loader->num_layers) return ZHDSP_LOAD_FAILED;
      core->state = MR_FACTOR;
      zhdsp_loader_core_expect(core, NULL, 12);
      return ZHDSP_LOAD_MORE;
    case MR_FACTOR: {
      uint32_t total = zhdsp_rd_u32(h);
      /* A power of two shares no bit with its predecessor: 8 & 7 is 0 and passes, 6 & 5 is 4 and
         is refused. */
      if ((total & (total - 1)) != 0) return ZHDSP_LOAD_FAILED;
      loader->kind = zhdsp_rd_u32(h + 4);
      loader->stages = zhdsp_rd_u32(h + 8);
      if (loader->stages > 3) return ZHDSP_LOAD_FAILED;
      loader->stages_done = 0;
      /* No stage header follows such a factor, so waiting for one would read the next factor as a
         stage. */
      if (loader->stages == 0) return next_factor(loader);
      core->state = MR_STAGE;
      zhdsp_loader_core_expect(core, NULL, 12);
      return ZHDSP_LOAD_MORE;
    }
    case MR_STAGE: {
      /* Stages must come in order, numbered from 0 within their factor. */
      if (zhdsp_rd_u32(h) != loader->stages_done) return ZHDSP_LOAD_FAILED;
      loader->stage_factor = zhdsp_rd_u32(h + 4);
      loader->count = zhdsp_rd_u32(h + 8);
      if (loader->kind == 0) {
        if (loader->count == 0) return next_stage(loader);
        core->state = MR_FIR;
        /* An empty record, so the write loop goes straight on to MR_FIR, which refuses the stage
           in the same call. */
        zhdsp_loader_core_expect(core, NULL, 0);
        return ZHDSP_LOAD_MORE;
      }
      /* Biquads beyond the coefficient buffer are refused before they are gathered. */
      if (loader->count > loader->buffer_floats / 5) return ZHDSP_LOAD_FAILED;
      core->state = MR_IIR;
      /* A biquad is 5 floats, 20 bytes. A buffer of 40 floats admits 8 of them, 160 bytes, so the
         size neither overruns the buffer nor wraps. The bytes are copied as they come, so the
         coefficients must be in the host's float format. */
      zhdsp_loader_core_expect(core, loader->buffer, loader->count * 20u);
      return ZHDSP_LOAD_MORE;
    }
    case MR_IIR: {
      zdsp_iir_section* biquads = (zdsp_iir_section*)loader->buffer;
      if (loader->count > 0) {
        /* Scaling the numerator of one section scales the whole cascade, so only the first takes
           the gain: a stage factor of 4 doubles it. */
        float gain = sqrtf((float)loader->stage_factor);
        biquads[0].b0 *= gain;
        biquads[0].b1 *= gain;
        biquads[0].b2 *= gain;
      }
      const zhdsp_load_item sos = {
          .kind = ZHDSP_ITEM_MRFIR_SOS, .sections = biquads, .num_sections = (int32_t)loader->count};
      if (zhdsp_loader_core_put(core, &sos) != ZHDSP_LOAD_SUCCESS) return ZHDSP_LOAD_FAILED;
      return next_stage(loader);
    }
    case MR_LAYER: {
      uint32_t layer = zhdsp_rd_u32(h);
      int32_t variant = zhdsp_rd_i32(h + 4);
      uint32_t delay = zhdsp_rd_u32(h + 8);
      /* Layers must come in order from 0, since the stage is given this number as the section of
         the layer and of its cells. */
      if (layer != loader->layers_done || layer >= (uint32_t)loader->num_layers) return ZHDSP_LOAD_FAILED;
      /* The variant is only checked, not passed on: -1 is accepted for layer 0 alone, and anything
         lower is refused below. */
      if (variant == -1 && layer != 0) return ZHDSP_LOAD_FAILED;
      if (variant < -1) return ZHDSP_LOAD_FAILED;
      const zhdsp_load_item bulk = {.kind = ZHDSP_ITEM_MRFIR_LAYER, .section = layer, .delay = delay};
      /* The bulk delay goes in before the cells, so a layer without cells still sets it. */
      if (zhdsp_loader_core_put(core, &bulk) != ZHDSP_LOAD_SUCCESS) return ZHDSP_LOAD_FAILED;
      loader->layer = layer;
      loader->cells = zhdsp_rd_u32(h + 12);
      loader->cells_done = 0;
      if (loader->cells == 0) return next_layer(loader);
      core->state = MR_CELL;
      zhdsp_loader_core_expect(core, NULL, 20);
      return ZHDSP_LOAD_MORE;
    }
    case MR_CELL: {
      uint32_t cell = zhdsp_rd_u32(h);
      /* Cells are numbered in order within their layer. A max_cells of 0 or less sets no limit
         here. */
      if (cell != loader->cells_done || (loader->max_cells > 0 && cell >= (uint32_t)loader->max_cells)) {
        return ZHDSP_LOAD_FAILED;
      }
      loader->input = zhdsp_rd_i32(h + 4);
      loader->output = zhdsp_rd_i32(h + 8);
      /* Tested while still signed, so the casts to unsigned in MR_TAPS cannot turn a negative
         channel into a large one. */
      if (loader->input < 0 || loader->input > 63 || loader->output < 0 || loader->output > 63) {
        return ZHDSP_LOAD_FAILED;
      }
      if (zhdsp_rd_u32(h + 12) != 0) return ZHDSP_LOAD_NOT_SUPPORTED;
      loader->taps = zhdsp_rd_i32(h + 16);
      if (loader->taps < 0 || loader->taps > loader->max_taps) return ZHDSP_LOAD_FAILED;
      core->state = MR_TAPS;
      /* The buffer has room for max_taps floats, the limit just tested. With 0 taps the record is
         empty and MR_TAPS puts a cell with count 0 in the same write. */
      zhdsp_loader_core_expect(core, loader->buffer, (uint32_t)loader->taps * 4u);
      return ZHDSP_LOAD_MORE;
    }
    case MR_TAPS: {
      const zhdsp_load_item cell = {.kind = ZHDSP_ITEM_MRFIR_CELL,
                                    .section = loader->layer,
                                    .input = (uint32_t)loader->input,
                                    .output = (uint32_t)loader->output,
                                    .taps = loader->buffer,
                                    .count = loader->taps};
      if (zhdsp_loader_core_put(core, &cell) != ZHDSP_LOAD_SUCCESS) return ZHDSP_LOAD_FAILED;
      return next_cell(loader);
    }
    case MR_FIR:
      /* FIR resampling stages are not supported: refused as soon as their coefficients arrive. */
      return ZHDSP_LOAD_NOT_SUPPORTED;
    default:
      return ZHDSP_LOAD_FAILED;
  }
}

static int mr_write(zhdsp_filter_loader* handle, const uint8_t* bytes, size_t count, size_t* consumed) {
  /* The core gives one answer for both idle and done. This test lets a complete loader repeat
     ZHDSP_LOAD_READY, while an idle one gets ZHDSP_LOAD_MORE. */
  if (((zhdsp_loader_core*)handle)->state == MR_READY) return ZHDSP_LOAD_READY;
  return zhdsp_loader_core_write((zhdsp_loader_core*)handle, MR_READY, ZHDSP_LOAD_MORE, finish_record, bytes, count,
                                 consumed);
}

static int mr_commit(zhdsp_filter_loader* handle) {
  return zhdsp_loader_core_commit((zhdsp_loader_core*)handle, MR_READY);
}
