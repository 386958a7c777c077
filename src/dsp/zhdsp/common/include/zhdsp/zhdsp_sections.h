#ifndef ZHDSP_SECTIONS_H
#define ZHDSP_SECTIONS_H

#include <stdint.h>

#include "zhdsp/zhdsp_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The places in the processing where filters can be put, as implied by a configuration and a
 * channel description alone (no instance needed).
 */

typedef enum zhdsp_section_type {
  ZHDSP_SECTION_IIR = 1,
  ZHDSP_SECTION_DELAY_GAIN = 2,
  ZHDSP_SECTION_ROOM_CORRECTION = 3,
  ZHDSP_SECTION_INPUT_EQ = 4,
  ZHDSP_SECTION_INPUT_DELAY_GAIN = 5
} zhdsp_section_type;

typedef struct zhdsp_section_info {
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t num_cells;
  int32_t type; /* zhdsp_section_type */
} zhdsp_section_info;

/* Channel counts of a channel description. */
typedef struct zhdsp_channel_config_info {
  int32_t num_groups;         /* G: distinct groups among the non-LFE inputs */
  int32_t num_lfe_and_groups; /* N + G - L: the LFE inputs plus one per group */
  int32_t num_non_lfe_inputs; /* L */
  int32_t num_subwoofers;     /* S: outputs of speaker type 2 */
} zhdsp_channel_config_info;

/* 3 for a null out-parameter, the validation status of an invalid config, else 0. */
int zhdsp_get_number_of_sections(const zhdsp_config* config, int* count);
/* The description is cleared, then written even for a section that is not valid (status 3). */
int zhdsp_get_section_info(int position, const zhdsp_config* config, const zhdsp_io_config* io,
                           zhdsp_section_info* info);
/* Position of the first section of the type before the first position that fails; -1 for none. */
int zhdsp_get_first_section_of_type(const zhdsp_config* config, const zhdsp_io_config* io, int type);
int zhdsp_get_channel_config_info(const zhdsp_io_config* io, zhdsp_channel_config_info* info);

#ifdef __cplusplus
}
#endif

#endif
