#include "zhdsp_dg_processor.h"

#include <stddef.h>
#include <string.h>

#include "zdsp/zdsp_vector.h"
#include "zhdsp_common.h"

static const zdsp_processor_ops dg_ops = {
    .get_id = zhdsp_dg_processor_get_id,
    .get_latency = zhdsp_dg_processor_get_latency,
    .flush = zhdsp_dg_processor_flush,
    .process = zhdsp_dg_processor_process,
    .get_response_length = NULL, /* the delay switches with its own fades; no cross-fade lane holds this processor */
};

/* Scratch blocks: the delayed block, the block at a new delay, and the result when the caller's
 * mode does not let it be written to the output directly. */
enum { DELAYED = 0, REDELAYED = 1, RESULT = 2, SCRATCH_BLOCKS = 3 };

void zhdsp_dg_processor_alloc(zdsp_allocator* allocator, zhdsp_dg_processor** out, int channels, int max_delay,
                              int block_size) {
  if (channels < 0 || max_delay < 0 || block_size <= 0) {
    zdsp_allocator_set_bad(allocator, "DG: configuration error");
    return;
  }
  zhdsp_dg_processor* dg = (zhdsp_dg_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*dg), 1);
  zhdsp_dg_channel* list = (zhdsp_dg_channel*)zdsp_alloc_persistent(allocator, (size_t)channels, sizeof(*list), 1);
  if (dg == NULL || list == NULL) {
    zdsp_allocator_set_bad(allocator, "DG: out of memory");
    return;
  }
  int store = !zdsp_in_safe_space(list);
  for (int c = 0; c < channels; ++c) {
    zdsp_delay_line* line = NULL;
    zdsp_delay_line_alloc(allocator, &line, max_delay, block_size);
    if (store) list[c].line = line;
  }
  float* scratch = (float*)zdsp_alloc_scratch(allocator, (size_t)block_size * SCRATCH_BLOCKS, sizeof(float));
  if (!zdsp_allocator_good(allocator) || scratch == NULL) {
    zdsp_allocator_set_bad(allocator, "DG: out of memory");
    return;
  }
  dg->ops = &dg_ops;
  dg->channels = list;
  dg->scratch = scratch;
  dg->num_channels = channels;
  dg->max_delay = max_delay;
  dg->block_size = block_size;
  dg->allocated_channels = channels;
  if (out != NULL) *out = dg;
}

int zhdsp_dg_processor_init(zhdsp_dg_processor* dg, int channels, int max_delay, int block_size) {
  if (dg == NULL || channels < 0 || channels > dg->allocated_channels || block_size <= 0 ||
      block_size > dg->block_size) {
    return ZHDSP_ERR_ARG;
  }
  dg->ops = &dg_ops;
  dg->num_channels = channels;
  dg->block_size = block_size;
  for (int c = 0; c < channels; ++c) {
    zhdsp_dg_channel* ch = &dg->channels[c];
    int status = zdsp_delay_line_init(ch->line, max_delay, block_size);
    if (status != ZDSP_OK) return status;
    ZHDSP_STORE(ch->target_delay, 0);
    ZHDSP_STORE(ch->target_gain, zhdsp_float_bits(1.0f));
    ch->applied_delay = 0;
    ch->applied_gain = 1.0f;
  }
  dg->max_delay = max_delay;
  ZHDSP_STORE(dg->delay_enabled, (uint8_t)0);
  ZHDSP_STORE(dg->gain_enabled, (uint8_t)0);
  dg->previous_delay_enabled = 0;
  dg->previous_gain_enabled = 0;
  dg->started = 0;
  return ZHDSP_OK;
}

static int channel_ok(const zhdsp_dg_processor* dg, int channel) {
  return dg != NULL && channel >= 0 && channel < dg->num_channels;
}

int zhdsp_dg_processor_set_delay(zhdsp_dg_processor* dg, int channel, int samples) {
  if (!channel_ok(dg, channel) || samples < 0 || samples > dg->max_delay) return ZHDSP_ERR_ARG;
  ZHDSP_STORE(dg->channels[channel].target_delay, (int32_t)samples);
  return ZHDSP_OK;
}

int zhdsp_dg_processor_set_gain(zhdsp_dg_processor* dg, int channel, float factor) {
  if (!channel_ok(dg, channel) || !(factor >= 0.0f && factor <= ZHDSP_DG_MAX_GAIN)) return ZHDSP_ERR_ARG;
  ZHDSP_STORE(dg->channels[channel].target_gain, zhdsp_float_bits(factor));
  return ZHDSP_OK;
}

int zhdsp_dg_processor_get_delay(const zhdsp_dg_processor* dg, int channel, int* samples) {
  if (!channel_ok(dg, channel) || samples == NULL) return ZHDSP_ERR_ARG;
  *samples = ZHDSP_LOAD(dg->channels[channel].target_delay);
  return ZHDSP_OK;
}

int zhdsp_dg_processor_get_gain(const zhdsp_dg_processor* dg, int channel, float* factor) {
  if (!channel_ok(dg, channel) || factor == NULL) return ZHDSP_ERR_ARG;
  *factor = zhdsp_bits_float(ZHDSP_LOAD(dg->channels[channel].target_gain));
  return ZHDSP_OK;
}

int zhdsp_dg_processor_get_max_delay(const zhdsp_dg_processor* dg) { return dg == NULL ? 0 : dg->max_delay; }

int zhdsp_dg_processor_delay_enable(zhdsp_dg_processor* dg, int enable) {
  if (dg == NULL) return ZHDSP_ERR_ARG;
  ZHDSP_STORE(dg->delay_enabled, (uint8_t)(enable ? 1 : 0));
  return ZHDSP_OK;
}

int zhdsp_dg_processor_delay_is_enabled(const zhdsp_dg_processor* dg, uint8_t* enabled) {
  if (dg == NULL || enabled == NULL) return ZHDSP_ERR_ARG;
  *enabled = ZHDSP_LOAD(dg->delay_enabled);
  return ZHDSP_OK;
}

int zhdsp_dg_processor_gain_enable(zhdsp_dg_processor* dg, int enable) {
  if (dg == NULL) return ZHDSP_ERR_ARG;
  ZHDSP_STORE(dg->gain_enabled, (uint8_t)(enable ? 1 : 0));
  return ZHDSP_OK;
}

int zhdsp_dg_processor_gain_is_enabled(const zhdsp_dg_processor* dg, uint8_t* enabled) {
  if (dg == NULL || enabled == NULL) return ZHDSP_ERR_ARG;
  *enabled = ZHDSP_LOAD(dg->gain_enabled);
  return ZHDSP_OK;
}

int zhdsp_dg_processor_get_id(zdsp_processor* processor) {
  (void)processor;
  return ZHDSP_ID_DG_PROCESSOR;
}

int zhdsp_dg_processor_get_latency(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

int zhdsp_dg_processor_flush(zdsp_processor* processor) {
  zhdsp_dg_processor* dg = (zhdsp_dg_processor*)processor;
  dg->started = 0;
  for (int c = 0; c < dg->num_channels; ++c) zdsp_delay_line_flush((zdsp_filter*)dg->channels[c].line);
  return ZHDSP_OK;
}

/* out_j = from_j + (to_j - from_j) x j / F */
static void crossfade(float* out, const float* from, const float* to, int frames) {
  const float scale = 1.0f / (float)frames;
  for (int j = 0; j < frames; ++j) {
    float t = (float)j * scale;
    out[j] = from[j] + (to[j] - from[j]) * t;
  }
}

/* Sample j multiplied by a + j x (b - a) / F. */
static void ramp(float* out, int frames, float a, float b) {
  const float step = (b - a) / (float)frames;
  for (int j = 0; j < frames; ++j) out[j] *= a + (float)j * step;
}

static void copy(float* dst, const float* src, int frames) {
  if (dst != src) zdsp_vector_copy(dst, src, (uint32_t)frames);
}

int zhdsp_dg_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                               float* const* outputs, int num_outputs, int frames, int mode) {
  zhdsp_dg_processor* dg = (zhdsp_dg_processor*)processor;
  if (frames > dg->block_size) {
    ZDSP_ESCAPE(context, ZDSP_ERR_FRAMES);
    return ZDSP_ERR_FRAMES;
  }
  if (frames <= 0) return ZDSP_OK;
  const uint8_t delay_on = ZHDSP_LOAD(dg->delay_enabled);
  const uint8_t gain_on = ZHDSP_LOAD(dg->gain_enabled);
  if (!dg->started) {
    dg->previous_delay_enabled = delay_on;
    dg->previous_gain_enabled = gain_on;
  }
  float* delayed = dg->scratch + (size_t)DELAYED * (size_t)dg->block_size;
  float* redelayed = dg->scratch + (size_t)REDELAYED * (size_t)dg->block_size;
  float* staging = dg->scratch + (size_t)RESULT * (size_t)dg->block_size;
  int channels = dg->num_channels < num_outputs ? dg->num_channels : num_outputs;
  for (int i = 0; i < channels; ++i) {
    zhdsp_dg_channel* ch = &dg->channels[i];
    zdsp_filter* line = (zdsp_filter*)ch->line;
    const int32_t target_delay = ZHDSP_LOAD(ch->target_delay);
    const float target_gain = zhdsp_bits_float(ZHDSP_LOAD(ch->target_gain));
    if (!dg->started) {
      ch->applied_delay = target_delay;
      ch->applied_gain = target_gain;
    }
    const float* in = i < num_inputs ? inputs[i] : NULL;
    float* result = mode == ZDSP_MODE_WRITE && outputs[i] != NULL ? outputs[i] : staging;
    if (in == NULL) {
      memset(redelayed, 0, (size_t)frames * sizeof(float));
      in = redelayed; /* silence; the block is free until a delay change needs it */
    }

    /* The delay line always runs, so that switching it on finds its history. Around a switch or
     * a delay change it writes into scratch, as the fade reads the input too (the output may be
     * the input itself). Switching on fades straight to the target delay, so that a delay set in
     * the same block does not jump in the next one. */
    const int turning_on = delay_on && !dg->previous_delay_enabled;
    const int steady = delay_on == dg->previous_delay_enabled && (!delay_on || target_delay == ch->applied_delay);
    zdsp_delay_line_set_delay(ch->line, turning_on ? target_delay : ch->applied_delay);
    if (steady) {
      /* Most blocks: the line writes the result itself (it stores the input before it reads, so
       * the result may be the input); switched off, it only keeps its history. */
      zdsp_delay_line_process(line, context, in, delay_on ? result : NULL, frames, ZDSP_MODE_WRITE);
      zdsp_delay_line_set_delay(ch->line, target_delay);
      if (!delay_on) copy(result, in, frames);
    } else {
      zdsp_delay_line_process(line, context, in, delayed, frames, ZDSP_MODE_WRITE);
      zdsp_delay_line_set_delay(ch->line, target_delay);
      if (delay_on == dg->previous_delay_enabled) {
        /* The old and the new delay read the same history; the block fades from one to the other. */
        zdsp_delay_line_process(line, context, NULL, redelayed, frames, ZDSP_MODE_WRITE);
        crossfade(result, delayed, redelayed, frames);
      } else if (delay_on) {
        crossfade(result, in, delayed, frames);
      } else {
        crossfade(result, delayed, in, frames);
      }
    }

    if (gain_on != dg->previous_gain_enabled) {
      if (gain_on) {
        /* Towards the target, not the gain of the previous block: a gain set together with the
         * switch must not jump at the next block. */
        ramp(result, frames, 1.0f, target_gain);
      } else {
        ramp(result, frames, ch->applied_gain, 1.0f);
      }
    } else if (gain_on) {
      if (target_gain != ch->applied_gain) {
        ramp(result, frames, ch->applied_gain, target_gain);
      } else if (ch->applied_gain != 1.0f) {
        zdsp_vector_mul_scalar_inplace(result, (uint32_t)frames, ch->applied_gain);
      }
    }

    if (result == staging && outputs[i] != NULL) {
      if (mode == ZDSP_MODE_ADD) zdsp_vector_add_inplace(outputs[i], staging, (uint32_t)frames);
    }
    ch->applied_delay = target_delay;
    ch->applied_gain = target_gain;
  }
  dg->started = 1;
  dg->previous_delay_enabled = delay_on;
  dg->previous_gain_enabled = gain_on;
  return ZDSP_OK;
}
