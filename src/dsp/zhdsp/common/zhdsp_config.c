/*
 * Supplies the default settings, checks a configuration field by field, and derives the
 * room-correction sizes for a rate and block size. Validation stops at the first field it refuses,
 * logs a warning and answers ZHDSP_ERR_ARG without changing the record. The size query does not
 * validate, so a configuration should pass the check before it gets there.
 */
#include "zhdsp/zhdsp_config.h"

#include <stddef.h>
#include <string.h>

#include "zhdsp_common.h"

static zhdsp_config g_default_config;
static const zhdsp_fs_limits g_fs_limits = {32000, 48000, 192000};

/* Refills one static record on each call and returns its address, so a second call wipes edits
   made through an earlier pointer. Copy the record before changing it. */
zhdsp_config* zhdsp_get_default_config(void) {
  zhdsp_config* c = &g_default_config;
  memset(c, 0, sizeof(*c));
  c->reserved = 0;
  c->num_lanes = 1;
  c->teltra_topology = ZHDSP_TELTRA_TOPOLOGY_NONE;
  c->has_rc_bypass = 1;
  c->has_output_delay_gain = 1;
  c->maximum_delay_ms = 20.0f;
  c->has_input_delay_gain = 0;
  c->maximum_input_delay_ms = 20.0f;
  c->clamp_output = 0;
  c->dsp_gain = 0.316228f;
  c->use_reframer = 0;
  c->without_filter_chain = 0;
  c->harth_topology = ZHDSP_HARTH_TOPOLOGY_FIIR;
  c->input_eq_num_sos = 0;
  c->lfe_boost = 0;
  c->nominal_sample_rate = 48000;
  c->fiir_num_taps = 1024;
  c->fiir_num_sections = 32;
  c->drfir_num_hi_taps = 1024;
  c->drfir_num_lo_taps = 1024;
  c->drfir_hi_delay_ms = 10.0f;
  c->drfir_max_cells = 0;
  c->mrfir_num_taps = 256;
  c->mrfir_num_sos = 3;
  c->mrfir_max_cells = 0;
  c->mrfir_num_layers = 4;
  c->mrfir_fdl_min_block = 64;
  return c;
}

/* Returns from the function that uses it, hence only for functions that return a status. The
   do/while makes it a single statement, which an unbraced if can take. */
#define INVALID(...)                       \
  do {                                     \
    ZHDSP_LOG(ZDSP_LOG_WARN, __VA_ARGS__); \
    return ZHDSP_ERR_ARG;                  \
  } while (0)

static int outside(int32_t value, int32_t low, int32_t high) { return value < low || value > high; }

int zhdsp_validate_config(const zhdsp_config* config) {
  if (config == NULL) return ZHDSP_ERR_ARG;
  if (config->num_lanes != 1 && config->num_lanes != 2) INVALID("num_lanes must be 1 or 2");
  /* The cast to int lets a value outside the enum reach the default case and be refused. */
  switch ((int)config->harth_topology) {
    case ZHDSP_HARTH_TOPOLOGY_MRFIR:
      if (config->mrfir_num_taps != 256) INVALID("Number of taps %d invalid for MRFIR", config->mrfir_num_taps);
      /* Only the upper bound is tested: 0, the default, passes and means "no cap" when the
         sections are built. */
      if (config->mrfir_max_cells > 1024) INVALID("Number of cells %d invalid for MRFIR", config->mrfir_max_cells);
      break;
    case ZHDSP_HARTH_TOPOLOGY_DRFIR:
      if (outside(config->drfir_num_hi_taps, 128, 2048)) {
        INVALID("Number of hi taps %d invalid for DRFIR", config->drfir_num_hi_taps);
      }
      if (outside(config->drfir_num_lo_taps, 128, 2048)) {
        INVALID("Number of lo taps %d invalid for DRFIR", config->drfir_num_lo_taps);
      }
      break;
    case ZHDSP_HARTH_TOPOLOGY_FIIR:
      if (outside(config->fiir_num_taps, 128, 2048))
        INVALID("Number of taps %d invalid for FIIR", config->fiir_num_taps);
      if (outside(config->fiir_num_sections, 16, 32)) {
        INVALID("Number of sections %d invalid for FIIR", config->fiir_num_sections);
      }
      break;
    default:
      INVALID("harth_topology invalid");
  }
  switch ((int)config->teltra_topology) {
    case ZHDSP_TELTRA_TOPOLOGY_NONE:
    case ZHDSP_TELTRA_TOPOLOGY_IIR:
      break;
    case ZHDSP_TELTRA_TOPOLOGY_FULL:
      if (config->harth_topology != ZHDSP_HARTH_TOPOLOGY_DRFIR &&
          config->harth_topology != ZHDSP_HARTH_TOPOLOGY_MRFIR) {
        INVALID("For non-iir teltra -> harth_topology = ZHDSP_HARTH_TOPOLOGY_DRFIR|ZHDSP_HARTH_TOPOLOGY_MRFIR");
      }
      break;
    default:
      INVALID("teltra_topology invalid");
  }
  /* Clearing bit 1 leaves zero for 0 and 2 only; 1 and 3 leave 1, and a negative value keeps its
     high bits. */
  if ((config->input_eq_num_sos & ~2) != 0) INVALID("input_eq_num_sos must be 0 or 2");
  /* Written as "not inside" so that a NaN is refused as well. */
  if (!(config->dsp_gain >= 0.1f && config->dsp_gain <= 1.0f)) {
    INVALID("dsp_gain (%f) out of range", (double)config->dsp_gain);
  }
  if (!(config->maximum_delay_ms >= 1.0f && config->maximum_delay_ms <= 500.0f)) {
    INVALID("maximum_delay_ms (%f) out of range", (double)config->maximum_delay_ms);
  }
  return ZHDSP_OK;
}

const zhdsp_fs_limits* zhdsp_get_fs_limits(void) { return &g_fs_limits; }

/* Gives 1 for n of 1 or less and stops at 2^30, so the result fits 32 bits. */
static int32_t next_power_of_two(int64_t n) {
  int64_t p = 1;
  while (p < n && p < ((int64_t)1 << 30)) p <<= 1;
  return (int32_t)p;
}

/* Sizes are written before the rate is judged, so info may be filled although the answer is false.
   A block of 480 gives 960, rounded up to a partition of 1024. */
bool zhdsp_rc_get_info(zhdsp_rc_info* info, const zhdsp_config* config, int sample_rate, int block_size) {
  if (info == NULL || config == NULL) return false;
  info->partition_size = next_power_of_two(2 * (int64_t)block_size);
  if (config->harth_topology == ZHDSP_HARTH_TOPOLOGY_DRFIR) {
    info->first_tap_limit = config->drfir_num_lo_taps;
    info->second_tap_limit = config->drfir_num_hi_taps;
  } else {
    info->first_tap_limit = config->fiir_num_taps;
    info->second_tap_limit = config->fiir_num_taps;
  }
  info->section_limit = config->fiir_num_sections;
  info->sub_sampling_factor = 1;
  if (sample_rate < g_fs_limits.lowest_rate) return false;
  int factor = 1;
  while (sample_rate / factor > g_fs_limits.highest_chain_rate) factor *= 2;
  /* Halving goes on until the chain rate is at most 48000: 96000 gives 2 and 192000 gives 4. The
     factor is stored even when refused, as for 50000, where 2 leaves 25000, below the lowest rate. */
  info->sub_sampling_factor = factor;
  if (factor > 4) return false;
  return sample_rate / factor >= g_fs_limits.lowest_rate;
}
