/*
 * Lets a processor that needs a fixed block size be called with any number of frames. Incoming
 * samples gather in one buffer per input while the previous block's result is read from the output
 * buffers at the same position. When the position reaches the block size, the inner processor runs
 * once over the whole block and the position returns to zero. This exchange delays the signal by
 * one block.
 */
#include "zdsp/zdsp_reframer_processor.h"

#include <string.h>

#include "zdsp/zdsp_vector.h"
#include "zdsp_internal.h"

static const zdsp_processor_ops reframer_ops = {
    .get_id = zdsp_reframer_processor_get_id,
    .get_latency = zdsp_reframer_processor_get_latency,
    .flush = zdsp_reframer_processor_flush,
    .process = zdsp_reframer_processor_process,
    .get_response_length = zdsp_reframer_processor_get_response_length,
};

static float** alloc_channels(zdsp_allocator* allocator, int channels, int block) {
  float** array = (float**)zdsp_alloc_persistent(allocator, (size_t)channels, sizeof(float*), 1);
  if (array == NULL) return NULL;
  /* Every channel buffer is requested even if the pointer array must not be written, so the
     allocator sees the full demand. */
  int store = !zdsp_in_safe_space(array);
  for (int i = 0; i < channels; ++i) {
    float* buffer = (float*)zdsp_alloc_persistent(allocator, (size_t)block, sizeof(float), 1);
    if (store) array[i] = buffer;
  }
  return array;
}

void zdsp_reframer_processor_alloc(zdsp_allocator* allocator, zdsp_reframer_processor** out, int num_inputs,
                                   int num_outputs, int block) {
  if (num_inputs < 0 || num_outputs < 0 || block <= 0) {
    zdsp_allocator_set_bad(allocator, "reframer: configuration error");
    return;
  }
  zdsp_reframer_processor* reframer =
      (zdsp_reframer_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*reframer), 1);
  float** in = alloc_channels(allocator, num_inputs, block);
  float** outs = alloc_channels(allocator, num_outputs, block);
  if (reframer == NULL || in == NULL || outs == NULL || !zdsp_allocator_good(allocator)) {
    zdsp_allocator_set_bad(allocator, "reframer: out of memory");
    return;
  }
  reframer->ops = &reframer_ops;
  reframer->input_buffers = in;
  reframer->output_buffers = outs;
  reframer->num_inputs = num_inputs;
  reframer->num_outputs = num_outputs;
  reframer->block = block;
  /* The allocated sizes are kept apart from the current ones, so init can shrink and grow again:
     allocated for 1024, a block of 256 may be followed by 1024, but 2048 is refused. */
  reframer->allocated_inputs = num_inputs;
  reframer->allocated_outputs = num_outputs;
  reframer->allocated_block = block;
  if (out != NULL) *out = reframer;
}

int zdsp_reframer_processor_init(zdsp_reframer_processor* reframer, int num_inputs, int num_outputs, int block,
                                 zdsp_processor* inner) {
  if (reframer == NULL || inner == NULL) return ZDSP_ERR_ARG;
  if (num_inputs < 0 || num_inputs > reframer->allocated_inputs || num_outputs < 0 ||
      num_outputs > reframer->allocated_outputs || block <= 0 || block > reframer->allocated_block) {
    return ZDSP_ERR_ARG;
  }
  reframer->num_inputs = num_inputs;
  reframer->num_outputs = num_outputs;
  reframer->block = block;
  /* The inner processor is only referenced, so it has to stay alive as long as this one is used. */
  reframer->inner = inner;
  /* Only the position is reset here; clearing the buffers is left to flush. */
  reframer->position = 0;
  return ZDSP_OK;
}

int zdsp_reframer_processor_get_id(zdsp_processor* processor) {
  (void)processor;
  return ZDSP_ID_REFRAMER_PROCESSOR;
}

int zdsp_reframer_processor_get_response_length(zdsp_processor* processor) {
  zdsp_reframer_processor* reframer = (zdsp_reframer_processor*)processor;
  int inner = reframer->inner != NULL ? zdsp_processor_get_settling(reframer->inner) : 0;
  /* The block covers the wait until an input sample is processed and read out; the inner
     processor's settling comes on top. */
  return reframer->block + inner;
}

int zdsp_reframer_processor_get_latency(zdsp_processor* processor) {
  zdsp_reframer_processor* reframer = (zdsp_reframer_processor*)processor;
  int inner = reframer->inner != NULL ? zdsp_processor_get_latency(reframer->inner) : 0;
  /* A sample stored at position p is read out at position p of the next block, exactly one block
     later. A block of 256 around an inner latency of 64 gives 320. */
  return reframer->block + inner;
}

int zdsp_reframer_processor_flush(zdsp_processor* processor) {
  zdsp_reframer_processor* reframer = (zdsp_reframer_processor*)processor;
  size_t bytes = (size_t)reframer->block * sizeof(float);
  for (int i = 0; i < reframer->num_inputs; ++i) memset(reframer->input_buffers[i], 0, bytes);
  /* With the output buffers zeroed, the first block read after a flush is silence and not a
     leftover result. */
  for (int i = 0; i < reframer->num_outputs; ++i) memset(reframer->output_buffers[i], 0, bytes);
  reframer->position = 0;
  return reframer->inner != NULL ? zdsp_processor_flush(reframer->inner) : ZDSP_OK;
}

int zdsp_reframer_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs,
                                    int num_inputs, float* const* outputs, int num_outputs, int frames, int mode) {
  zdsp_reframer_processor* reframer = (zdsp_reframer_processor*)processor;
  int ni = zdsp_min_int(reframer->num_inputs, num_inputs);
  int no = zdsp_min_int(reframer->num_outputs, num_outputs);
  int block = reframer->block;
  int remaining = frames;
  while (remaining > 0) {
    int position = reframer->position;
    /* A chunk ends at the block boundary or at the end of the call. With a block of 256, position
       200 and 128 frames, the chunks are 56 and 72; the inner processor runs after the first, and
       the position ends at 72. */
    int chunk = block - position;
    if (chunk > remaining) chunk = remaining;
    int offset = frames - remaining;
    size_t bytes = (size_t)chunk * sizeof(float);

    /* Inputs are stored before outputs are written, so a caller may pass the same array for both.
       Missing or null inputs are stored as silence, which keeps samples of an earlier block from
       being processed again. */
    for (int i = 0; i < reframer->num_inputs; ++i) {
      float* dst = reframer->input_buffers[i] + position;
      if (i < ni && inputs[i] != NULL) {
        zdsp_vector_copy(dst, inputs[i] + offset, (uint32_t)chunk);
      } else {
        memset(dst, 0, bytes);
      }
    }

    /* The block's result is complete only once the inner processor has run, so it is kept in
     * the buffers and handed to the caller whole: mode 0 writes it, mode 1 adds it. */
    if (mode == ZDSP_MODE_WRITE || mode == ZDSP_MODE_ADD) {
      for (int j = 0; j < num_outputs; ++j) {
        float* dst = outputs[j];
        if (dst == NULL) continue;
        dst += offset;
        if (j < no) {
          /* This is the previous block's result. It must be read before the inner processor runs
             below, which overwrites the buffer. */
          const float* src = reframer->output_buffers[j] + position;
          if (mode == ZDSP_MODE_WRITE) {
            zdsp_vector_copy(dst, src, (uint32_t)chunk);
          } else {
            zdsp_vector_add_inplace(dst, src, (uint32_t)chunk);
          }
        } else if (mode == ZDSP_MODE_WRITE) {
          /* Outputs beyond the configured ones get silence in write mode; when adding, they are
             left as they are. */
          memset(dst, 0, bytes);
        }
      }
    }

    reframer->position += chunk;
    remaining -= chunk;
    if (reframer->position >= block) {
      reframer->position = 0;
      /* The buffers must hold only this block's result, whatever the caller's mode. */
      int inner_mode = mode == ZDSP_MODE_NONE ? ZDSP_MODE_NONE : ZDSP_MODE_WRITE;
      if (reframer->inner != NULL) {
        /* Runs on complete blocks only, possibly several times in one call. Even without output it
           is called, so its state keeps up with the input. */
        zdsp_processor_process(reframer->inner, context, reframer->input_buffers, ni, reframer->output_buffers, no,
                               block, inner_mode);
      }
    }
  }
  return ZDSP_OK;
}
