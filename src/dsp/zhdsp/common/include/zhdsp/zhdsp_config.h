#ifndef ZHDSP_CONFIG_H
#define ZHDSP_CONFIG_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room-correction topology. */
typedef enum zhdsp_harth_topology {
  ZHDSP_HARTH_TOPOLOGY_FIIR = 0,
  ZHDSP_HARTH_TOPOLOGY_DRFIR = 1,
  ZHDSP_HARTH_TOPOLOGY_MRFIR = 2
} zhdsp_harth_topology;

/* Low-frequency redistribution ahead of the room correction. */
typedef enum zhdsp_teltra_topology {
  ZHDSP_TELTRA_TOPOLOGY_NONE = 0,
  ZHDSP_TELTRA_TOPOLOGY_IIR = 1, /* five IIR and delay/gain sections before the room correction */
  ZHDSP_TELTRA_TOPOLOGY_FULL = 2 /* part of a full input-by-output room-correction matrix */
} zhdsp_teltra_topology;

/* Group of an input: inputs with equal ids form one group; ZHDSP_INPUT_GROUP_LFE marks an LFE input. */
typedef int32_t zhdsp_input_group;
#define ZHDSP_INPUT_GROUP_LFE 0x10000

typedef int32_t zhdsp_speaker_type;
enum {
  ZHDSP_SPEAKER_FULL_RANGE = 1,
  ZHDSP_SPEAKER_SUBWOOFER = 2,
  ZHDSP_SPEAKER_WEIGHTED = 3 /* stimuli pass through a fixed weighting filter */
};

/* Gain of an LFE input with lfe_boost (+10 dB). */
#define ZHDSP_LFE_BOOST 3.1622777f
/* The LFE mark is kept in a 64-bit mask indexed by input number. */
#define ZHDSP_MAX_LFE_INPUT 64

/* One instance's configuration: start from zhdsp_get_default_config() and change fields. */
typedef struct zhdsp_config {
  uint32_t reserved;
  int32_t num_lanes; /* 1 or 2 processors per filter stage */
  zhdsp_teltra_topology teltra_topology;
  uint8_t has_rc_bypass;         /* a bypassed room correction passes audio (else it is silent) */
  uint8_t has_output_delay_gain; /* per-output delay and gain */
  float maximum_delay_ms;        /* 1..500 */
  uint8_t has_input_delay_gain;  /* per-input delay and gain before the filter chain */
  float maximum_input_delay_ms;
  uint8_t clamp_output; /* clamp every output sample to [-1, 1] */
  float dsp_gain;       /* 0.1..1, applied to every output; skipped when exactly 1 */
  uint8_t use_reframer; /* process calls may carry any frame count */
  uint8_t without_filter_chain;
  zhdsp_harth_topology harth_topology;
  int32_t input_eq_num_sos; /* 0 (no input EQ) or 2 */
  uint8_t lfe_boost;        /* LFE inputs are boosted by +10 dB */
  int32_t nominal_sample_rate;
  int32_t fiir_num_taps;     /* 128..2048 */
  int32_t fiir_num_sections; /* 16..32 */
  int32_t drfir_num_hi_taps; /* 128..2048 */
  int32_t drfir_num_lo_taps; /* 128..2048 */
  float drfir_hi_delay_ms;
  int32_t drfir_max_cells; /* with the full Teltra topology; 0 = inputs x outputs */
  int32_t mrfir_num_taps;  /* exactly 256 */
  int32_t mrfir_num_sos;
  int32_t mrfir_max_cells; /* at most 1024; 0 = inputs x outputs */
  int32_t mrfir_num_layers;
  int32_t mrfir_fdl_min_block;
} zhdsp_config;

/* Channel description of an instance. */
typedef struct zhdsp_io_config {
  int32_t num_inputs;
  const zhdsp_input_group* input_groups; /* num_inputs entries */
  int32_t num_outputs;
  const zhdsp_speaker_type* speaker_types; /* num_outputs entries */
} zhdsp_io_config;

/* Derived sizes of the room-correction stage. */
typedef struct zhdsp_rc_info {
  int32_t partition_size;      /* smallest power of two not below 2 x block */
  int32_t first_tap_limit;     /* FIIR/MRFIR: fiir_num_taps; DRFIR: drfir_num_lo_taps */
  int32_t second_tap_limit;    /* FIIR/MRFIR: fiir_num_taps; DRFIR: drfir_num_hi_taps */
  int32_t section_limit;       /* fiir_num_sections */
  int32_t sub_sampling_factor; /* 1, 2 or 4; the filter chain runs at rate / factor */
} zhdsp_rc_info;

typedef struct zhdsp_fs_limits {
  int32_t lowest_rate;         /* 32000 */
  int32_t highest_chain_rate;  /* 48000 */
  int32_t highest_device_rate; /* 192000 */
} zhdsp_fs_limits;

/* A process-wide record cleared and set to the defaults on every call: copy it at once. */
zhdsp_config* zhdsp_get_default_config(void);
/* 0, or 3 after one WARN message naming the first invalid field. */
int zhdsp_validate_config(const zhdsp_config* config);
const zhdsp_fs_limits* zhdsp_get_fs_limits(void);
/* True when the rate is supported; the info is filled either way. */
bool zhdsp_rc_get_info(zhdsp_rc_info* info, const zhdsp_config* config, int sample_rate, int block_size);

#ifdef __cplusplus
}
#endif

#endif
