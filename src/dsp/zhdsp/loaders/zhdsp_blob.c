/*
 * Writes filter blobs as little-endian 32-bit words and floats, taking the room for them from an
 * allocator piece by piece. Nothing written is revisited, so a header with its counts must be
 * added first and the records it announces after it, in the order a loader reads them. The dummy
 * builders do this for a whole filter shaped by the configuration. The size queries run those same
 * builders against a measuring allocator, so a change to a record's layout also changes the
 * reported size. The first failure ends a build and its status is passed up.
 */
#include "zhdsp/zhdsp_blob.h"

#include <string.h>

#include "zhdsp/zhdsp_status.h"
#include "zhdsp/zhdsp_sections.h"

/* Upper bound on the floats of one request, which keeps each float request to 128 bytes. */
#define CHUNK 32

/* Stores one byte at a time, lowest first, so the blob does not depend on the host's byte order
   and p needs no alignment: 0x01020304 becomes 04 03 02 01. */
static void put_u32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

/* Takes all the words in a single request of 4 bytes each; if that fails, nothing is written. */
static int add_words(zdsp_allocator* allocator, const uint32_t* words, int count) {
  uint8_t* p = (uint8_t*)zdsp_alloc_persistent(allocator, (size_t)count, 4, 1);
  if (p == NULL) return ZHDSP_ERR_MEMORY;
  for (int i = 0; i < count; ++i) put_u32(p + 4 * i, words[i]);
  return ZHDSP_OK;
}

/* Floats in requests of at most CHUNK; null leaves them zero. */
static int add_floats(zdsp_allocator* allocator, const float* values, int64_t count) {
  /* 70 values go out as requests of 32, 32 and 6. A count of zero makes no request and succeeds. */
  for (int64_t at = 0; at < count; at += CHUNK) {
    int64_t n = count - at < CHUNK ? count - at : CHUNK;
    uint8_t* p = (uint8_t*)zdsp_alloc_persistent(allocator, (size_t)n, 4, 1);
    if (p == NULL) return ZHDSP_ERR_MEMORY;
    /* The room is requested even without values, so a dummy takes as many bytes as a real record
       with the same counts. */
    if (values == NULL) continue;
    for (int64_t i = 0; i < n; ++i) {
      /* Copying the bits keeps the exact float pattern and avoids reading a float through an
         integer pointer. */
      uint32_t bits;
      memcpy(&bits, &values[at + i], 4);
      put_u32(p + 4 * i, bits);
    }
  }
  return ZHDSP_OK;
}

/* These 16 bytes are what the DRFIR and FIIR loaders ask for on opening; they read the leading 1
   as the blob version. */
int zhdsp_rc_add_filter_header(zdsp_allocator* allocator, uint32_t type, uint32_t latency, uint32_t count) {
  const uint32_t words[4] = {1, type, latency, count};
  return add_words(allocator, words, 4);
}

/* A record takes 12 bytes plus 4 per tap and 16 per section: 10 taps and 2 sections give 12 + 40 +
   32 = 84 bytes. */
int zhdsp_rc_add_fiir_channel(zdsp_allocator* allocator, uint32_t channel, const float* taps, int32_t num_taps,
                              const zdsp_piir_section* sections, int32_t num_sections) {
  /* Rejected before the first request, since a negative count would be stored as a huge unsigned
     word. */
  if (num_taps < 0 || num_sections < 0) return ZHDSP_ERR_ARG;
  const uint32_t words[3] = {channel, (uint32_t)num_taps, (uint32_t)num_sections};
  int status = add_words(allocator, words, 3);
  if (status == ZHDSP_OK) status = add_floats(allocator, taps, num_taps);
  /* Sections are read as four consecutive floats each. Widening before the multiplication keeps a
     large section count from overflowing 32 bits. */
  if (status == ZHDSP_OK) status = add_floats(allocator, (const float*)sections, 4 * (int64_t)num_sections);
  return status;
}

/* The 24-byte cell header carries both tap counts, so a reader knows from it whether full-rate
   taps follow the low-rate ones. The signed delay keeps its bit pattern as an unsigned word and is
   read back as signed. */
int zhdsp_rc_add_drfir_channel(zdsp_allocator* allocator, uint32_t number, uint32_t input, uint32_t output,
                               int32_t delay, const float* low, int32_t num_low, const float* high, int32_t num_high) {
  if (num_low < 0 || num_high < 0) return ZHDSP_ERR_ARG;
  const uint32_t words[6] = {number, input, output, (uint32_t)delay, (uint32_t)num_low, (uint32_t)num_high};
  int status = add_words(allocator, words, 6);
  if (status == ZHDSP_OK) status = add_floats(allocator, low, num_low);
  if (status == ZHDSP_OK && num_high > 0) status = add_floats(allocator, high, num_high);
  return status;
}

/* Begins with the same four words as the common header, with 0 in the place of the count, and adds
   the factor and layer counts, 24 bytes in all. */
int zhdsp_rc_add_mrfir_filter_header(zdsp_allocator* allocator, uint32_t latency, uint32_t factors, uint32_t layers) {
  const uint32_t words[6] = {1, ZHDSP_RC_TYPE_MRFIR, latency, 0, factors, layers};
  return add_words(allocator, words, 6);
}

/* Just the low byte of kind is kept: 0x101 is stored as 1. */
int zhdsp_rc_add_mrfir_factor(zdsp_allocator* allocator, uint32_t total_factor, uint32_t kind, uint32_t stages) {
  const uint32_t words[3] = {total_factor, kind & 0xffu, stages};
  return add_words(allocator, words, 3);
}

/* Each biquad is five floats, so 4 of them make a record of 12 + 80 = 92 bytes. Null biquads leave
   the room unwritten but still requested. */
int zhdsp_rc_add_mrfir_factor_stage_iir(zdsp_allocator* allocator, uint32_t number, uint32_t factor,
                                        const zdsp_iir_section* biquads, int32_t count) {
  if (count < 0) return ZHDSP_ERR_ARG;
  const uint32_t words[3] = {number, factor, (uint32_t)count};
  int status = add_words(allocator, words, 3);
  if (status == ZHDSP_OK) status = add_floats(allocator, (const float*)biquads, 5 * (int64_t)count);
  return status;
}

/* Shares the three-word header of the IIR stage, but here count means single taps, not groups of
   five floats. */
int zhdsp_rc_add_mrfir_factor_stage_fir(zdsp_allocator* allocator, uint32_t number, uint32_t factor, const float* taps,
                                        int32_t count) {
  if (count < 0) return ZHDSP_ERR_ARG;
  const uint32_t words[3] = {number, factor, (uint32_t)count};
  int status = add_words(allocator, words, 3);
  if (status == ZHDSP_OK) status = add_floats(allocator, taps, count);
  return status;
}

/* A negative variant is stored in two's complement; the -1 that mrfir_dummy passes for layer 0
   becomes 0xffffffff. */
int zhdsp_rc_add_mrfir_layer(zdsp_allocator* allocator, uint32_t layer, int32_t variant, uint32_t bulk_delay,
                             uint32_t cells) {
  const uint32_t words[4] = {layer, (uint32_t)variant, bulk_delay, cells};
  return add_words(allocator, words, 4);
}

/* Five words and then count taps, so a cell takes 20 + 4 * count bytes. */
int zhdsp_rc_add_mrfir_cell(zdsp_allocator* allocator, uint32_t number, int32_t input, int32_t output,
                            uint32_t reserved, const float* taps, int32_t count) {
  if (count < 0) return ZHDSP_ERR_ARG;
  const uint32_t words[5] = {number, (uint32_t)input, (uint32_t)output, reserved, (uint32_t)count};
  int status = add_words(allocator, words, 5);
  if (status == ZHDSP_OK) status = add_floats(allocator, taps, count);
  return status;
}

/* Builds one factor with one IIR stage, then the configured layers. With 2 inputs, 3 outputs, 3
   layers, full topology and no cell limit, the first two layers get 2 diagonal cells each and the
   last gets 6. */
static int mrfir_dummy(zdsp_allocator* allocator, const zhdsp_config* config, const zhdsp_section_info* rc) {
  int status = zhdsp_rc_add_mrfir_filter_header(allocator, 0, 1, (uint32_t)config->mrfir_num_layers);
  if (status == ZHDSP_OK) status = zhdsp_rc_add_mrfir_factor(allocator, 4, 1, 1);
  if (status == ZHDSP_OK) {
    status = zhdsp_rc_add_mrfir_factor_stage_iir(allocator, 0, 4, NULL, config->mrfir_num_sos);
  }
  const int full = config->teltra_topology == ZHDSP_TELTRA_TOPOLOGY_FULL;
  for (int32_t layer = 0; layer < config->mrfir_num_layers && status == ZHDSP_OK; ++layer) {
    const int last = layer == config->mrfir_num_layers - 1;
    int32_t t = rc->num_inputs < rc->num_outputs ? rc->num_inputs : rc->num_outputs;
    /* Just the last layer of a full topology may mix inputs and outputs; a positive configured
       limit replaces the full input-by-output product. */
    if (last && full) t = config->mrfir_max_cells > 0 ? config->mrfir_max_cells : rc->num_outputs * rc->num_inputs;
    status = zhdsp_rc_add_mrfir_layer(allocator, (uint32_t)layer, layer == 0 ? -1 : 0, 0, (uint32_t)t);
    int32_t written = 0;
    /* Cells run through the outputs of one input before the next input. With 2 inputs, 3 outputs
       and a limit of 4, the last layer holds 0-0, 0-1, 0-2 and 1-0. */
    for (int32_t i = 0; i < rc->num_inputs && written < t && status == ZHDSP_OK; ++i) {
      for (int32_t j = 0; j < rc->num_outputs && written < t && status == ZHDSP_OK; ++j) {
        if (i != j && !(last && full)) continue;
        status = zhdsp_rc_add_mrfir_cell(allocator, (uint32_t)written++, i, j, 0, NULL, config->mrfir_num_taps);
      }
    }
  }
  return status;
}

/* This header has two words, starting with 2, and carries neither type nor latency, so it cannot
   be read like the room-correction header. */
int zhdsp_sub_sampling_add_filter_header(zdsp_allocator* allocator, uint32_t cells) {
  const uint32_t words[2] = {2, cells};
  return add_words(allocator, words, 2);
}

/* A cell takes 16 bytes plus 4 per tap; a negative tap count is refused before any room is taken. */
int zhdsp_sub_sampling_add_cell(zdsp_allocator* allocator, uint32_t input, uint32_t output, int32_t delay,
                                const float* taps, int32_t num_taps) {
  if (num_taps < 0) return ZHDSP_ERR_ARG;
  const uint32_t words[4] = {input, output, (uint32_t)delay, (uint32_t)num_taps};
  int status = add_words(allocator, words, 4);
  if (status == ZHDSP_OK) status = add_floats(allocator, taps, num_taps);
  return status;
}

/* Chooses the record layout by topology and fills it with the configured counts and zero taps; a
   topology other than the three handled here is an argument error. FIIR with 2 outputs, 10 taps
   and 2 sections gives 16 + 2 * 84 = 184 bytes. */
int zhdsp_rc_create_dummy_filter(zdsp_allocator* allocator, const zhdsp_config* config, const zhdsp_io_config* io) {
  if (config == NULL || io == NULL || io->num_outputs < 0) return ZHDSP_ERR_ARG;
  if (config->harth_topology == ZHDSP_HARTH_TOPOLOGY_DRFIR) {
    zhdsp_section_info info;
    int position = zhdsp_get_first_section_of_type(config, io, ZHDSP_SECTION_ROOM_CORRECTION);
    /* A negative position means no such section was found, so it must be tested before it is used
       to look up the section. */
    if (position < 0 || zhdsp_get_section_info(position, config, io, &info) != ZHDSP_OK) return ZHDSP_ERR_ARG;
    int status = zhdsp_rc_add_filter_header(allocator, ZHDSP_RC_TYPE_DRFIR, 0, (uint32_t)info.num_cells);
    int32_t written = 0;
    const int full = config->teltra_topology == ZHDSP_TELTRA_TOPOLOGY_FULL;
    for (int32_t i = 0; i < info.num_inputs && written < info.num_cells && status == ZHDSP_OK; ++i) {
      for (int32_t j = 0; j < info.num_outputs && written < info.num_cells && status == ZHDSP_OK; ++j) {
        if (i != j && !full) continue;
        /* Full-rate taps go to diagonal cells alone. In a full 2 by 2 layout of 4 cells with 100
           low and 50 high taps, the diagonal cells take 624 bytes and the others 424, 2112 with
           the header. */
        status = zhdsp_rc_add_drfir_channel(allocator, (uint32_t)written, (uint32_t)i, (uint32_t)j, 0, NULL,
                                            config->drfir_num_lo_taps, NULL, i == j ? config->drfir_num_hi_taps : 0);
        ++written;
      }
    }
    return status;
  }
  if (config->harth_topology == ZHDSP_HARTH_TOPOLOGY_MRFIR) {
    zhdsp_section_info info;
    int position = zhdsp_get_first_section_of_type(config, io, ZHDSP_SECTION_ROOM_CORRECTION);
    if (position < 0 || zhdsp_get_section_info(position, config, io, &info) != ZHDSP_OK) return ZHDSP_ERR_ARG;
    return mrfir_dummy(allocator, config, &info);
  }
  if (config->harth_topology != ZHDSP_HARTH_TOPOLOGY_FIIR) return ZHDSP_ERR_ARG;
  int status = zhdsp_rc_add_filter_header(allocator, ZHDSP_RC_TYPE_FIIR, 0, (uint32_t)io->num_outputs);
  for (int32_t c = 0; c < io->num_outputs && status == ZHDSP_OK; ++c) {
    status =
        zhdsp_rc_add_fiir_channel(allocator, (uint32_t)c, NULL, config->fiir_num_taps, NULL, config->fiir_num_sections);
  }
  return status;
}

/* Pairs input i with output i, up to the smaller of the two counts, with 64 taps each: 4 inputs
   and 2 outputs give 8 + 2 * (16 + 256) = 552 bytes. */
int zhdsp_sub_sampling_create_dummy_filter(zdsp_allocator* allocator, const zhdsp_config* config,
                                           const zhdsp_io_config* io) {
  if (config == NULL || io == NULL) return ZHDSP_ERR_ARG;
  int32_t n = io->num_inputs < io->num_outputs ? io->num_inputs : io->num_outputs;
  if (n < 0) return ZHDSP_ERR_ARG;
  int status = zhdsp_sub_sampling_add_filter_header(allocator, (uint32_t)n);
  for (int32_t i = 0; i < n && status == ZHDSP_OK; ++i) {
    status = zhdsp_sub_sampling_add_cell(allocator, (uint32_t)i, (uint32_t)i, 0, NULL, 64);
  }
  return status;
}

/* The count is judged after the words are added, so a count other than 5 reports an argument error
   with the header already in the blob, and a memory failure is reported first. */
int zhdsp_tq_add_filter_header(zdsp_allocator* allocator, uint32_t sections) {
  const uint32_t words[2] = {1, sections};
  int status = add_words(allocator, words, 2);
  return status == ZHDSP_OK && sections != 5 ? ZHDSP_ERR_ARG : status;
}

/* Sections 0, 1 and 3 must be of the IIR type, 2 and 4 of the delay-gain type. The stored order is
   section, type, cells, unlike the parameters, and the check again follows the write. */
int zhdsp_tq_add_section_header(zdsp_allocator* allocator, uint32_t type, uint32_t section, uint32_t cells) {
  const uint32_t words[3] = {section, type, cells};
  int status = add_words(allocator, words, 3);
  if (status != ZHDSP_OK) return status;
  int iir = section == 0 || section == 1 || section == 3;
  if (section > 4 || (iir ? type != ZHDSP_TQ_TYPE_IIR : type != ZHDSP_TQ_TYPE_DELAY_GAIN)) return ZHDSP_ERR_ARG;
  return ZHDSP_OK;
}

int zhdsp_tq_add_iir_cell(zdsp_allocator* allocator, uint32_t cell, uint32_t input, uint32_t output,
                          const zdsp_iir_section* biquads, int32_t count) {
  if (count < 0) return ZHDSP_ERR_ARG;
  const uint32_t words[4] = {cell, input, output, (uint32_t)count};
  int status = add_words(allocator, words, 4);
  for (int32_t b = 0; b < count && status == ZHDSP_OK; ++b) {
    /* Without biquads each section gets this fixed pattern, not the zeros a null would leave in
       add_floats; either way it takes 20 bytes. */
    const zdsp_iir_section pass = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    status = add_floats(allocator, (const float*)(biquads != NULL ? &biquads[b] : &pass), 5);
  }
  return status;
}

/* The gain travels as its raw float bits in the fifth word, so the whole cell fits one request of
   20 bytes. */
int zhdsp_tq_add_delay_gain_cell(zdsp_allocator* allocator, uint32_t cell, uint32_t input, uint32_t output,
                                 int32_t delay, float gain) {
  uint32_t gain_bits;
  memcpy(&gain_bits, &gain, 4);
  const uint32_t words[5] = {cell, input, output, (uint32_t)delay, gain_bits};
  return add_words(allocator, words, 5);
}

/* Expects the five sections to sit at consecutive positions from the first IIR one. With 2 cells
   in each, the blob takes 8 + 60 bytes of headers, 384 for sections 0 and 1, 152 for section 3 and
   80 for the delay-gain cells, 684 in all. */
int zhdsp_tq_create_dummy_filter(zdsp_allocator* allocator, const zhdsp_config* config, const zhdsp_io_config* io) {
  if (config == NULL || io == NULL) return ZHDSP_ERR_ARG;
  int first = zhdsp_get_first_section_of_type(config, io, ZHDSP_SECTION_IIR);
  if (first < 0) return ZHDSP_ERR_ARG;
  int status = zhdsp_tq_add_filter_header(allocator, 5);
  for (uint32_t s = 0; s < 5 && status == ZHDSP_OK; ++s) {
    zhdsp_section_info info;
    if (zhdsp_get_section_info(first + (int)s, config, io, &info) != ZHDSP_OK) return ZHDSP_ERR_ARG;
    int iir = s == 0 || s == 1 || s == 3;
    status = zhdsp_tq_add_section_header(allocator, iir ? ZHDSP_TQ_TYPE_IIR : ZHDSP_TQ_TYPE_DELAY_GAIN, s,
                                         (uint32_t)info.num_cells);
    for (int32_t c = 0; c < info.num_cells && status == ZHDSP_OK; ++c) {
      status = iir ? zhdsp_tq_add_iir_cell(allocator, (uint32_t)c, 0, 0, NULL, s == 3 ? 3 : 4)
                   : zhdsp_tq_add_delay_gain_cell(allocator, (uint32_t)c, 0, 0, 0, 1.0f);
    }
  }
  return status;
}

typedef int (*dummy_fn)(zdsp_allocator*, const zhdsp_config*, const zhdsp_io_config*);

/* Runs a builder for its requests alone and reports the persistent bytes of the default bank. A
   result of 0 means the builder or the allocator failed, since a finished blob has at least a
   header. */
static uint64_t measure(dummy_fn dummy, const zhdsp_config* config, const zhdsp_io_config* io) {
  zdsp_mem_measurer measurer;
  zdsp_allocator* allocator = zdsp_mem_measurer_init(&measurer, 0);
  int status = dummy(allocator, config, io);
  zdsp_mem_measurer_done(&measurer, false);
  if (status != ZHDSP_OK || !zdsp_allocator_good(allocator)) return 0;
  return zdsp_mem_measurer_size(&measurer, ZDSP_MEM_PERSISTENT, ZDSP_BANK_DEFAULT);
}

/* The answer holds for the configured tap and section counts, not for a particular blob. */
uint64_t zhdsp_rc_get_size(const zhdsp_config* config, const zhdsp_io_config* io) {
  return measure(zhdsp_rc_create_dummy_filter, config, io);
}

uint64_t zhdsp_tq_get_size(const zhdsp_config* config, const zhdsp_io_config* io) {
  return measure(zhdsp_tq_create_dummy_filter, config, io);
}

uint64_t zhdsp_sub_sampling_get_size(const zhdsp_config* config, const zhdsp_io_config* io) {
  return measure(zhdsp_sub_sampling_create_dummy_filter, config, io);
}
