#include "zhdsp/zhdsp_rc_processor.h"

#include <stddef.h>
#include <string.h>

#include "zdsp/zdsp_unit_processor.h"
#include "zhdsp/zhdsp_lib.h"
#include "zhdsp_internal.h"

static const zdsp_processor_ops rc_ops = {
    zhdsp_rc_processor_get_id,  zhdsp_rc_processor_get_latency,         zhdsp_rc_processor_flush,
    zhdsp_rc_processor_process, zhdsp_rc_processor_get_response_length,
};

static int fiir_config_of(zdsp_fiir_processor_config* c, const zhdsp_config* config, int channels, int rate,
                          int block_size) {
  zhdsp_rc_info info;
  if (!zhdsp_rc_get_info(&info, config, rate, block_size)) return 0;
  memset(c, 0, sizeof(*c));
  c->fft_size = info.partition_size;
  c->max_taps = config->fiir_num_taps;
  c->max_sections = config->fiir_num_sections;
  c->num_channels = channels;
  c->frames = block_size;
  return 1;
}

void zhdsp_fiir_rc_processor_alloc(zdsp_allocator* allocator, zdsp_fiir_processor** out, const zhdsp_config* config,
                                   int channels, int rate, int block_size) {
  zdsp_fiir_processor_config c;
  if (!fiir_config_of(&c, config, channels, rate, block_size)) {
    zdsp_allocator_set_bad(allocator, "samplerate (%d) not supported", rate);
    return;
  }
  zdsp_fiir_processor_alloc(allocator, out, &c);
}

int zhdsp_fiir_rc_processor_init(zdsp_fiir_processor* processor, const zhdsp_config* config, int channels, int rate,
                                 int block_size) {
  zdsp_fiir_processor_config c;
  if (processor == NULL || !fiir_config_of(&c, config, channels, rate, block_size)) return ZHDSP_ERR_ARG;
  return zdsp_fiir_processor_init(processor, &c);
}

int zhdsp_fiir_rc_processor_set_fiir_element(zdsp_fiir_processor* processor, int channel, const float* taps,
                                             int num_taps, const zdsp_piir_section* sections, int num_sections) {
  return zdsp_fiir_processor_set_fiir_element(processor, channel, taps, num_taps, sections, num_sections);
}

int zhdsp_fiir_rc_processor_commit(zdsp_fiir_processor* processor) { return zdsp_fiir_processor_commit(processor); }

void zhdsp_rc_processor_alloc(zdsp_allocator* allocator, zhdsp_rc_processor** out, const zhdsp_config* config,
                              int inputs, int outputs, int rate, int block_size) {
  (void)inputs;
  zhdsp_rc_processor* rc = (zhdsp_rc_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*rc), 1);
  if (rc == NULL) {
    zdsp_allocator_set_bad(allocator, "RC: out of memory");
    return;
  }
  zdsp_processor* wrapped = NULL;
  uint64_t saved[ZDSP_NUM_BANKS];
  zdsp_allocator_get_current_scratch_offset(allocator, saved);
  if (config->harth_topology == ZHDSP_HARTH_TOPOLOGY_FIIR) {
    zdsp_fiir_processor* fiir = NULL;
    zhdsp_fiir_rc_processor_alloc(allocator, &fiir, config, outputs, rate, block_size);
    wrapped = (zdsp_processor*)fiir;
  } else {
    /* The structures of the other topologies are not built yet: a lane without filter. */
    zdsp_unit_processor* silent = NULL;
    zdsp_unit_processor_alloc(allocator, &silent, 0);
    wrapped = (zdsp_processor*)silent;
  }
  zdsp_allocator_restore_scratch_offset(allocator, saved);
  if (!zdsp_allocator_good(allocator)) return;
  rc->ops = &rc_ops;
  rc->wrapped = wrapped;
  rc->topology = config->harth_topology;
  rc->filter_latency = 0;
  if (out != NULL) *out = rc;
}

int zhdsp_rc_processor_init(zhdsp_rc_processor* rc, const zhdsp_config* config, int inputs, int outputs, int rate,
                            int block_size) {
  if (rc == NULL || config == NULL) return ZHDSP_ERR_ARG;
  rc->filter_latency = 0;
  zhdsp_rc_processor_set_has_filter(rc, 0);
  switch ((int)config->harth_topology) {
    case ZHDSP_HARTH_TOPOLOGY_FIIR:
      if (inputs != outputs) return ZHDSP_ERR_ARG;
      return zhdsp_fiir_rc_processor_init((zdsp_fiir_processor*)rc->wrapped, config, outputs, rate, block_size);
    case ZHDSP_HARTH_TOPOLOGY_DRFIR:
      if (inputs != outputs && config->teltra_topology != ZHDSP_TELTRA_TOPOLOGY_FULL) return ZHDSP_ERR_ARG;
      return ZHDSP_OK;
    case ZHDSP_HARTH_TOPOLOGY_MRFIR:
      return ZHDSP_OK;
    default:
      return ZHDSP_ERR_GENERAL;
  }
}

int zhdsp_rc_processor_get_filter_latency(const zhdsp_rc_processor* rc) {
  return rc == NULL ? 0 : __atomic_load_n(&rc->filter_latency, __ATOMIC_ACQUIRE);
}

void zhdsp_rc_processor_set_filter_latency(zhdsp_rc_processor* rc, int latency) {
  if (rc != NULL) __atomic_store_n(&rc->filter_latency, latency, __ATOMIC_RELEASE);
}

zdsp_processor* zhdsp_rc_get_wrapped_processor(zhdsp_rc_processor* rc) { return rc == NULL ? NULL : rc->wrapped; }

void zhdsp_rc_processor_set_has_filter(zhdsp_rc_processor* rc, int has_filter) {
  if (rc != NULL) __atomic_store_n(&rc->has_filter, (uint8_t)(has_filter ? 1 : 0), __ATOMIC_RELEASE);
}

int zhdsp_rc_processor_get_id(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

int zhdsp_rc_processor_get_latency(zdsp_processor* processor) {
  zhdsp_rc_processor* rc = (zhdsp_rc_processor*)processor;
  return zdsp_processor_get_latency(rc->wrapped);
}

int zhdsp_rc_processor_get_response_length(zdsp_processor* processor) {
  zhdsp_rc_processor* rc = (zhdsp_rc_processor*)processor;
  if (!__atomic_load_n(&rc->has_filter, __ATOMIC_ACQUIRE)) return 0;
  return zdsp_processor_get_response_length(rc->wrapped);
}

int zhdsp_rc_processor_flush(zdsp_processor* processor) {
  zhdsp_rc_processor* rc = (zhdsp_rc_processor*)processor;
  return zdsp_processor_flush(rc->wrapped);
}

int zhdsp_rc_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                               float* const* outputs, int num_outputs, int frames, int mode) {
  zhdsp_rc_processor* rc = (zhdsp_rc_processor*)processor;
  if (!__atomic_load_n(&rc->has_filter, __ATOMIC_ACQUIRE)) {
    if (mode == ZDSP_MODE_WRITE && frames > 0) {
      for (int o = 0; o < num_outputs; ++o) {
        if (outputs[o] != NULL) memset(outputs[o], 0, (size_t)frames * sizeof(float));
      }
    }
    return ZDSP_OK;
  }
  return zdsp_processor_process(rc->wrapped, context, inputs, num_inputs, outputs, num_outputs, frames, mode);
}
