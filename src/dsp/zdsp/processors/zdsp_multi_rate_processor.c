/*
 * Runs a stack of processors at falling sample rates and sums their results at the full rate.
 * Layer 0 works at the caller's rate, and each further layer divides the rate of the one above by
 * its factor. A process call first goes down the stack, filtering, decimating and filling each
 * layer's delay lines, then comes back up, running the processors and interpolating the growing
 * sum. Both passes share two work buffers and two pointer arrays taken from scratch. Alloc fixes
 * the layout, and init must then be given a configuration that fits it.
 */
#include "zdsp/zdsp_multi_rate_processor.h"

#include <stddef.h>
#include <string.h>

#include "zdsp/zdsp_ir_tools.h"
#include "zdsp/zdsp_vector.h"
#include "zdsp_internal.h"

static const zdsp_processor_ops multi_rate_ops = {
    .get_id = zdsp_multi_rate_get_id,
    .get_latency = zdsp_multi_rate_get_latency,
    .flush = zdsp_multi_rate_flush,
    .process = zdsp_multi_rate_process,
    .get_response_length = zdsp_multi_rate_get_response_length,
};

static int layer_delay_lines(const zdsp_multi_rate_config* config, const zdsp_multi_rate_layer_config* layer) {
  /* A count of zero or less stands for one delay line per input of the whole processor. */
  return layer->num_delay_lines > 0 ? layer->num_delay_lines : config->num_inputs;
}

/* Checks what alloc and init both rely on; returns the failing layer's text or null. */
static const char* check_config(const zdsp_multi_rate_config* config, int* bad_layer) {
  if (config == NULL || config->num_inputs < 1 || config->num_outputs < 1 || config->frames < 1 ||
      config->num_layers < 1 || config->layers == NULL) {
    return "MR: configuration error";
  }
  int frames = config->frames;
  for (int i = 0; i < config->num_layers; ++i) {
    const zdsp_multi_rate_layer_config* layer = &config->layers[i];
    *bad_layer = i;
    /* Layer 0 is not resampled, so its factor and section count are not looked at. */
    if (i > 0) {
      if (layer->factor < 1 || frames % layer->factor != 0) return "MR: layer %d factor does not divide its block";
      if (layer->max_sections < 0) return "MR: layer %d section count error";
      /* Each factor must divide the block left by the layers above: 512 frames with factors 4 and
         2 give 128, then 64, while a factor of 3 on 512 is refused. */
      frames /= layer->factor;
    }
    /* A layer without an alloc callback has no processor and only passes the signal through, so
       its delay line settings do not matter. */
    if (layer->alloc != NULL) {
      int lines = layer_delay_lines(config, layer);
      if (layer->delay < 0 || layer->first_input < 0 || layer->first_input + lines > config->num_inputs) {
        return "MR: layer %d delay line error";
      }
    }
  }
  return NULL;
}

void zdsp_multi_rate_alloc(zdsp_allocator* allocator, zdsp_multi_rate_processor** out,
                           const zdsp_multi_rate_config* config) {
  int bad_layer = 0;
  const char* error = check_config(config, &bad_layer);
  if (error != NULL) {
    zdsp_allocator_set_bad(allocator, error, bad_layer);
    return;
  }
  const int inputs = config->num_inputs;
  const int outputs = config->num_outputs;
  /* The same strips carry inputs on the way down and outputs on the way up, so they are sized for
     the larger count: 2 inputs and 6 outputs need 6 strips. */
  const int channels = zdsp_max_int(inputs, outputs);
  zdsp_multi_rate_processor* mr = (zdsp_multi_rate_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*mr), 1);
  /* The record's own scratch comes first, below every member's. */
  float** input_pointers = (float**)zdsp_alloc_scratch(allocator, (size_t)channels, sizeof(float*));
  float** output_pointers = (float**)zdsp_alloc_scratch(allocator, (size_t)channels, sizeof(float*));
  float* buffer_a = (float*)zdsp_alloc_scratch(allocator, (size_t)channels * (size_t)config->frames, sizeof(float));
  float* buffer_b = (float*)zdsp_alloc_scratch(allocator, (size_t)channels * (size_t)config->frames, sizeof(float));
  zdsp_multi_rate_layer* layers =
      (zdsp_multi_rate_layer*)zdsp_alloc_persistent(allocator, (size_t)config->num_layers, sizeof(*layers), 1);
  const int store_layers = !zdsp_in_safe_space(layers);

  uint64_t saved[ZDSP_NUM_BANKS];
  int frames = config->frames;
  for (int i = 0; i < config->num_layers; ++i) {
    const zdsp_multi_rate_layer_config* lc = &config->layers[i];
    zdsp_multi_rate_layer layer;
    memset(&layer, 0, sizeof(layer));
    if (i > 0) {
      /* Putting the offset back after each member lets the next one use the same scratch region,
         which works because process runs the members one after another. The buffers taken above
         lie before the saved offset and are therefore not shared. */
      zdsp_allocator_get_current_scratch_offset(allocator, saved);
      zdsp_iir_processor_alloc(allocator, &layer.down, inputs, lc->max_sections, 0);
      zdsp_allocator_restore_scratch_offset(allocator, saved);
      zdsp_allocator_get_current_scratch_offset(allocator, saved);
      zdsp_iir_processor_alloc(allocator, &layer.up, outputs, lc->max_sections, 0);
      zdsp_allocator_restore_scratch_offset(allocator, saved);
      /* Divided only after the two resampling filters are requested; from here on the count is
         this layer's own block, which sizes its delay lines. */
      frames /= lc->factor;
    }
    layer.factor = i > 0 ? lc->factor : 1;
    layer.frames = frames;
    if (lc->alloc != NULL) {
      layer.num_delay_lines = layer_delay_lines(config, lc);
      layer.first_input = lc->first_input;
      /* In samples of this layer's rate. The margin of 4 is usable later: a configured delay of
         100 allows changes up to 104. */
      layer.max_delay = lc->delay + 4;
      layer.delay_lines = (zdsp_delay_line**)zdsp_alloc_persistent(allocator, (size_t)layer.num_delay_lines,
                                                                   sizeof(zdsp_delay_line*), 1);
      const int store_lines = !zdsp_in_safe_space(layer.delay_lines);
      for (int j = 0; j < layer.num_delay_lines; ++j) {
        zdsp_delay_line* line = NULL;
        zdsp_allocator_get_current_scratch_offset(allocator, saved);
        zdsp_delay_line_alloc(allocator, &line, layer.max_delay, frames);
        zdsp_allocator_restore_scratch_offset(allocator, saved);
        if (store_lines) layer.delay_lines[j] = line;
      }
      zdsp_allocator_get_current_scratch_offset(allocator, saved);
      /* The caller's callback creates the layer's processor. It is told the layer index, so one
         callback can serve several layers. */
      lc->alloc(allocator, &layer.processor, lc->user, i);
      zdsp_allocator_restore_scratch_offset(allocator, saved);
    }
    /* The layer is assembled in a local record and copied only if the array may be written, so the
       loop makes its requests either way. */
    if (store_layers) layers[i] = layer;
  }
  /* On a failed allocation the caller's pointer is left as it was. */
  if (!zdsp_allocator_good(allocator)) return;

  mr->ops = &multi_rate_ops;
  mr->num_layers = config->num_layers;
  mr->num_inputs = inputs;
  mr->num_outputs = outputs;
  mr->frames = config->frames;
  mr->layers = layers;
  mr->input_pointers = input_pointers;
  mr->output_pointers = output_pointers;
  mr->buffer_a = buffer_a;
  mr->buffer_b = buffer_b;
  if (out != NULL) *out = mr;
}

int zdsp_multi_rate_init(zdsp_multi_rate_processor* mr, const zdsp_multi_rate_config* config) {
  int bad_layer = 0;
  if (mr == NULL || check_config(config, &bad_layer) != NULL) return ZDSP_ERR_ARG;
  /* These counts shaped the buffers and the layer array, so they must match exactly; a smaller
     value is refused as well. */
  if (config->num_inputs != mr->num_inputs || config->num_outputs != mr->num_outputs || config->frames != mr->frames ||
      config->num_layers != mr->num_layers) {
    return ZDSP_ERR_ARG;
  }
  /* Layers are set up in order and an error returns at once, so after a failure the earlier layers
     already carry the new settings. The layer processors themselves are not initialised here. */
  for (int i = 0; i < mr->num_layers; ++i) {
    const zdsp_multi_rate_layer_config* lc = &config->layers[i];
    zdsp_multi_rate_layer* layer = &mr->layers[i];
    /* The delay lines and filters were laid out for the allocated layers. */
    if ((lc->alloc != NULL) != (layer->processor != NULL || layer->delay_lines != NULL)) return ZDSP_ERR_ARG;
    if (i > 0) {
      /* Coefficients are needed only here and are not examined during alloc, so a missing set
         shows up at this point. */
      if (lc->factor != layer->factor || lc->coefficients == NULL) return ZDSP_ERR_ARG;
      int status = zdsp_iir_processor_init(layer->down, lc->coefficients, mr->num_inputs);
      if (status != ZDSP_OK) return status;
      status = zdsp_iir_processor_init(layer->up, lc->coefficients, mr->num_outputs);
      if (status != ZDSP_OK) return status;
    }
    if (layer->delay_lines != NULL) {
      /* The delay may shrink but not outgrow the lines. The limit shrinks with it: allocated for
         100 and initialised with 50, max_delay goes from 104 to 54, and a later init with 80 is
         refused. */
      if (layer_delay_lines(config, lc) != layer->num_delay_lines || lc->delay + 4 > layer->max_delay) {
        return ZDSP_ERR_ARG;
      }
      layer->first_input = lc->first_input;
      layer->max_delay = lc->delay + 4;
      for (int j = 0; j < layer->num_delay_lines; ++j) {
        int status = zdsp_delay_line_init(layer->delay_lines[j], layer->max_delay, layer->frames);
        if (status == ZDSP_OK) status = zdsp_delay_line_set_delay(layer->delay_lines[j], lc->delay);
        if (status != ZDSP_OK) return status;
      }
    }
  }
  return ZDSP_OK;
}

int zdsp_multi_rate_total_factor(const zdsp_multi_rate_processor* mr, int* out) {
  if (mr == NULL || out == NULL) return ZDSP_ERR_ARG;
  int total = 1;
  /* Layer 0 has a factor of 1 and can be left out. Factors 4 and 2 below it give 8. */
  for (int i = 1; i < mr->num_layers; ++i) total *= mr->layers[i].factor;
  *out = total;
  return ZDSP_OK;
}

int zdsp_multi_rate_update_iir_coefficients(zdsp_multi_rate_processor* mr, int layer,
                                            zdsp_iir_coefficients* coefficients) {
  if (mr == NULL || coefficients == NULL || layer < 0 || layer >= mr->num_layers) return ZDSP_ERR_ARG;
  zdsp_multi_rate_layer* l = &mr->layers[layer];
  /* Layer 0 has no resampling filters, so there is nothing to update and the call succeeds. */
  if (l->down == NULL) return ZDSP_OK;
  /* Goes through the full filter init, so both filter sets restart from rest at the next process
     call instead of carrying their history over. */
  int status = zdsp_iir_processor_init(l->down, coefficients, mr->num_inputs);
  if (status == ZDSP_OK) status = zdsp_iir_processor_init(l->up, coefficients, mr->num_outputs);
  return status;
}

int zdsp_multi_rate_set_delay(zdsp_multi_rate_processor* mr, int layer, int delay) {
  if (mr == NULL || layer < 0 || layer >= mr->num_layers) return ZDSP_ERR_ARG;
  zdsp_multi_rate_layer* l = &mr->layers[layer];
  /* The delay counts samples at the layer's own rate, and the margin added to the configured delay
     may be used up. */
  if (l->delay_lines == NULL || delay < 0 || delay > l->max_delay) return ZDSP_ERR_ARG;
  int status = ZDSP_OK;
  for (int j = 0; j < l->num_delay_lines; ++j) status = zdsp_delay_line_set_delay(l->delay_lines[j], delay);
  return status;
}

int zdsp_multi_rate_get_id(zdsp_processor* processor) {
  (void)processor;
  return ZDSP_ID_MULTI_RATE_PROCESSOR;
}

int zdsp_multi_rate_get_latency(zdsp_processor* processor) {
  zdsp_multi_rate_processor* mr = (zdsp_multi_rate_processor*)processor;
  int latency = 0;
  int scale = 1;
  for (int i = 0; i < mr->num_layers; ++i) {
    scale *= mr->layers[i].factor;
    if (mr->layers[i].processor == NULL) continue;
    /* A layer's latency is counted in its own samples, so it is scaled by the product of factors
       down to it. With factors 4 and 2 and a latency of 64 on both layers, the values are 256 and
       512, and 512 is returned. The layers run side by side, hence the maximum and not the sum. */
    int layer_latency = zdsp_processor_get_latency(mr->layers[i].processor) * scale;
    if (layer_latency > latency) latency = layer_latency;
  }
  return latency;
}

/* Per layer its input delay and its processor, at the layer's rate. The IIR resampling filters
 * start from rest like any IIR: their start decays with their own response. */
int zdsp_multi_rate_get_response_length(zdsp_processor* processor) {
  zdsp_multi_rate_processor* mr = (zdsp_multi_rate_processor*)processor;
  int64_t length = 0;
  int64_t scale = 1;
  for (int i = 0; i < mr->num_layers; ++i) {
    const zdsp_multi_rate_layer* layer = &mr->layers[i];
    scale *= layer->factor;
    if (layer->processor == NULL) continue;
    int32_t delay = 0;
    for (int k = 0; k < layer->num_delay_lines; ++k) {
      /* The lines of a layer may differ in delay, so the longest one counts. */
      if (layer->delay_lines[k]->delay > delay) delay = layer->delay_lines[k]->delay;
    }
    /* Computed in 64 bits because the scaling can leave the int range; the result is clamped on
       return. A delay of 10 and a settling of 100 at scale 4 give 440. */
    int64_t layer_length = (delay + (int64_t)zdsp_processor_get_settling(layer->processor)) * scale;
    if (layer_length > length) length = layer_length;
  }
  return length > INT32_MAX ? INT32_MAX : (int)length;
}

int zdsp_multi_rate_flush(zdsp_processor* processor) {
  zdsp_multi_rate_processor* mr = (zdsp_multi_rate_processor*)processor;
  for (int i = 0; i < mr->num_layers; ++i) {
    zdsp_multi_rate_layer* layer = &mr->layers[i];
    /* Layer 0 has no resampling filters, and layers without a processor have no delay lines, hence
       the null checks. */
    if (layer->down != NULL) zdsp_processor_flush((zdsp_processor*)layer->down);
    if (layer->up != NULL) zdsp_processor_flush((zdsp_processor*)layer->up);
    for (int j = 0; layer->delay_lines != NULL && j < layer->num_delay_lines; ++j) {
      zdsp_filter_flush((zdsp_filter*)layer->delay_lines[j]);
    }
    if (layer->processor != NULL) zdsp_processor_flush(layer->processor);
  }
  return ZDSP_OK;
}

int zdsp_multi_rate_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                            float* const* outputs, int num_outputs, int frames, int mode) {
  zdsp_multi_rate_processor* mr = (zdsp_multi_rate_processor*)processor;
  /* The work buffers hold the configured block: a longer call would run past them. */
  if (frames < 0 || frames > mr->frames) {
    ZDSP_ESCAPE(context, ZDSP_ERR_FRAMES);
    return ZDSP_ERR_FRAMES;
  }
  const int ni = zdsp_min_int(num_inputs, mr->num_inputs);
  const int no = zdsp_min_int(num_outputs, mr->num_outputs);
  /* Strips sit a full configured block apart at every rate, so channel c starts at c * stride even
     when a layer uses only part of its strip. */
  const size_t stride = (size_t)mr->frames;
  float* const a = mr->buffer_a;
  float* const b = mr->buffer_b;
  float** in = mr->input_pointers;
  float** out = mr->output_pointers;
  const int last = mr->num_layers - 1;

  /* Down: each layer filters and picks samples from the one above, then feeds its delay lines. */
  float* const* current = inputs;
  /* Frames should be a multiple of all the factors multiplied together, since each layer divides
     the count as an integer: 512 with factors 4 and 2 runs as 512, 128, 64 and climbs back to 512. */
  int current_frames = frames;
  for (int i = 0; i <= last; ++i) {
    zdsp_multi_rate_layer* layer = &mr->layers[i];
    if (i > 0) {
      for (int c = 0; c < ni; ++c) out[c] = a + c * stride;
      /* The filter has to run before samples are dropped, or content above the lower rate's range
         would fold back into it. It reads the caller's inputs for layer 1 and buffer b for deeper
         layers, and writes to a, so source and target stay apart. */
      zdsp_processor_process((zdsp_processor*)layer->down, context, current, ni, out, ni, current_frames,
                             ZDSP_MODE_WRITE);
      for (int c = 0; c < ni; ++c) {
        zdsp_down_sample(a + c * stride, b + c * stride, current_frames, layer->factor);
        in[c] = b + c * stride;
      }
      current = in;
      current_frames /= layer->factor;
    }
    if (layer->processor != NULL) {
      for (int j = 0; j < layer->num_delay_lines && layer->first_input + j < ni; ++j) {
        /* Stores the layer's input without producing output. This is needed because the next layer
           reuses buffer b; the way up reads the signal back from the delay lines. */
        zdsp_filter_process((zdsp_filter*)layer->delay_lines[j], context, current[layer->first_input + j], NULL,
                            current_frames, ZDSP_MODE_NONE);
      }
    }
  }

  /* Up: from the slowest layer, each adds its processor's result to what the slower layers made
   * and lifts the sum to the rate above. */
  for (int i = last; i >= 0; --i) {
    zdsp_multi_rate_layer* layer = &mr->layers[i];
    const int h = current_frames;
    /* Buffer b holds the running sum at this layer's rate. The slowest layer starts it and each
       layer above builds on it. */
    for (int c = 0; c < no; ++c) out[c] = b + c * stride;
    if (layer->processor != NULL) {
      for (int j = 0; j < layer->num_delay_lines; ++j) {
        in[j] = a + j * stride;
        /* Reads the delayed input into a, which is free at this point because the sum lives in b. */
        zdsp_filter_process((zdsp_filter*)layer->delay_lines[j], context, NULL, in[j], h, ZDSP_MODE_WRITE);
      }
      /* Only the slowest layer may write. A layer above that wrote as well would wipe out what the
         slower ones contributed. */
      zdsp_processor_process(layer->processor, context, in, layer->num_delay_lines, out, no, h,
                             i == last ? ZDSP_MODE_WRITE : ZDSP_MODE_ADD);
    } else if (i == last) {
      /* With no processor on the slowest layer the sum has to start from silence, as b still holds
         the decimated input. */
      for (int c = 0; c < no; ++c) memset(out[c], 0, (size_t)h * sizeof(float));
    }
    if (i > 0) {
      for (int c = 0; c < no; ++c) {
        /* Lifts the sum from b into a, then filters it back into b, where the layer above expects
           it. 64 frames with a factor of 2 become 128, the block size of the next round. */
        zdsp_up_sample(b + c * stride, a + c * stride, h, layer->factor);
        in[c] = a + c * stride;
      }
      zdsp_processor_process((zdsp_processor*)layer->up, context, in, no, out, no, h * layer->factor, ZDSP_MODE_WRITE);
      current_frames = h * layer->factor;
    } else if (mode == ZDSP_MODE_WRITE) {
      /* Layer 0 hands the finished sum to the caller. In the mode without output nothing is
         copied, yet filters and delay lines have advanced as usual. */
      for (int c = 0; c < no; ++c) zdsp_vector_copy(outputs[c], out[c], (uint32_t)h);
    } else if (mode == ZDSP_MODE_ADD) {
      for (int c = 0; c < no; ++c) zdsp_vector_add_inplace(outputs[c], out[c], (uint32_t)h);
    }
  }
  return ZDSP_OK;
}
