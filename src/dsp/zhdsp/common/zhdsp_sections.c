/*
 * Works out which processing sections a configuration yields for a channel layout, with the
 * channel and cell counts of each. The layout is first reduced to a few counts, from which build()
 * lists the sections in signal order, each one's outputs feeding the next one's inputs. Queries
 * keep no state: each one validates its arguments and builds the list anew on the stack.
 */
#include "zhdsp/zhdsp_sections.h"

#include <stddef.h>
#include <string.h>

#include "zhdsp/zhdsp_status.h"

/* The most build() can add: input delay/gain, input EQ, five Teltra sections and room correction.
   A new section there needs a larger value here. */
#define MAX_SECTIONS 8

/* Inputs, outputs, non-LFE inputs, distinct non-LFE groups and subwoofer outputs, in that order. */
typedef struct counts {
  int32_t n, o, l, g, s;
} counts;

static int io_valid(const zhdsp_io_config* io) {
  if (io == NULL || io->num_inputs < 0 || io->num_outputs < 0) return 0;
  if (io->num_inputs > 0 && io->input_groups == NULL) return 0;
  if (io->num_outputs > 0 && io->speaker_types == NULL) return 0;
  return 1;
}

static counts count_channels(const zhdsp_io_config* io) {
  counts c = {io->num_inputs, io->num_outputs, 0, 0, 0};
  for (int32_t i = 0; i < io->num_inputs; ++i) {
    zhdsp_input_group group = io->input_groups[i];
    if (group == ZHDSP_INPUT_GROUP_LFE) continue;
    ++c.l;
    int seen = 0;
    /* A group counts only at its first appearance, so two inputs of one group and one of another
       give l = 3 and g = 2. */
    for (int32_t k = 0; k < i && !seen; ++k) seen = io->input_groups[k] == group;
    if (!seen) ++c.g;
  }
  for (int32_t j = 0; j < io->num_outputs; ++j) {
    if (io->speaker_types[j] == ZHDSP_SPEAKER_SUBWOOFER) ++c.s;
  }
  return c;
}

typedef struct section {
  zhdsp_section_info info;
  int valid;
} section;

static void put(section* list, int* count, int32_t in, int32_t out, int32_t cells, int32_t type, int valid) {
  section* s = &list[(*count)++];
  s->info.num_inputs = in;
  s->info.num_outputs = out;
  s->info.num_cells = cells;
  s->info.type = type;
  s->valid = valid;
}

static int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }

/* The present sections in order; the config is already validated. */
static int build(const zhdsp_config* config, const counts* c, section* list) {
  int count = 0;
  const int32_t n = c->n, o = c->o, l = c->l, g = c->g, s = c->s;
  if (config->has_input_delay_gain) put(list, &count, n, n, n, ZHDSP_SECTION_INPUT_DELAY_GAIN, 1);
  if (config->input_eq_num_sos > 0) put(list, &count, n, n, n, ZHDSP_SECTION_INPUT_EQ, 1);
  if (config->teltra_topology == ZHDSP_TELTRA_TOPOLOGY_IIR) {
    put(list, &count, n, n + g, n + l, ZHDSP_SECTION_IIR, g > 0);
    put(list, &count, n + g, n + g, n + g, ZHDSP_SECTION_IIR, 1);
    /* With n = 6, l = 5, g = 3 and s = 1 this maps 9 channels to 11 with 5 + 4 * 6 = 29 cells. */
    put(list, &count, n + g, s + 2 * l, l + (n + g - l) * (l + s), ZHDSP_SECTION_DELAY_GAIN, n + g < s + 2 * l);
    put(list, &count, s + 2 * l, s + 2 * l, s + 2 * l, ZHDSP_SECTION_IIR, 1);
    put(list, &count, s + 2 * l, o, l + o, ZHDSP_SECTION_DELAY_GAIN, 1);
  }
  int32_t in, cells;
  int valid = 1;
  if (config->teltra_topology == ZHDSP_TELTRA_TOPOLOGY_FULL) {
    in = n;
    cells = n * o;
  } else if (config->teltra_topology == ZHDSP_TELTRA_TOPOLOGY_IIR) {
    in = o;
    cells = o;
  } else {
    in = n;
    cells = min32(n, o);
    /* Without Teltra nothing maps inputs to outputs, so the two counts must match. */
    valid = n == o;
  }
  int32_t cap = config->harth_topology == ZHDSP_HARTH_TOPOLOGY_MRFIR   ? config->mrfir_max_cells
                : config->harth_topology == ZHDSP_HARTH_TOPOLOGY_DRFIR ? config->drfir_max_cells
                                                                       : o;
  /* A cap of 0 or less leaves the cell count as it is. */
  if (cap > 0) cells = min32(cells, cap);
  put(list, &count, in, o, cells, ZHDSP_SECTION_ROOM_CORRECTION, valid);
  return count;
}

/* Needs no channel layout, but has to stay in step with the conditions in build(). */
int zhdsp_get_number_of_sections(const zhdsp_config* config, int* count) {
  if (count == NULL) return ZHDSP_ERR_ARG;
  int status = zhdsp_validate_config(config);
  if (status != ZHDSP_OK) return status;
  *count = 1 + (config->has_input_delay_gain ? 1 : 0) + (config->input_eq_num_sos > 0 ? 1 : 0) +
           (config->teltra_topology == ZHDSP_TELTRA_TOPOLOGY_IIR ? 5 : 0);
  return ZHDSP_OK;
}

int zhdsp_get_section_info(int position, const zhdsp_config* config, const zhdsp_io_config* io,
                           zhdsp_section_info* info) {
  if (config == NULL || info == NULL || !io_valid(io)) return ZHDSP_ERR_ARG;
  memset(info, 0, sizeof(*info));
  int status = zhdsp_validate_config(config);
  if (status != ZHDSP_OK) return status;
  counts c = count_channels(io);
  section list[MAX_SECTIONS];
  int count = build(config, &c, list);
  if (position < 0 || position >= count) return ZHDSP_ERR_ARG;
  *info = list[position].info;
  /* An invalid section still has its numbers copied to info; only the status tells. */
  return list[position].valid ? ZHDSP_OK : ZHDSP_ERR_ARG;
}

/* The error past the last section ends the loop. An invalid section ends it too, so a match behind
   one is reported as -1. */
int zhdsp_get_first_section_of_type(const zhdsp_config* config, const zhdsp_io_config* io, int type) {
  zhdsp_section_info info;
  for (int position = 0;; ++position) {
    if (zhdsp_get_section_info(position, config, io, &info) != ZHDSP_OK) return -1;
    if (info.type == type) return position;
  }
}

int zhdsp_get_channel_config_info(const zhdsp_io_config* io, zhdsp_channel_config_info* info) {
  if (info == NULL || !io_valid(io)) return ZHDSP_ERR_ARG;
  counts c = count_channels(io);
  info->num_groups = c.g;
  /* n - l is the number of LFE inputs, so 6 inputs with 5 non-LFE in 3 groups give 4. */
  info->num_lfe_and_groups = c.n + c.g - c.l;
  info->num_non_lfe_inputs = c.l;
  info->num_subwoofers = c.s;
  return ZHDSP_OK;
}
