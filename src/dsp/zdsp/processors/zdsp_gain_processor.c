/*
 * Scales each channel by its own gain, either at once or along a linear ramp. The processor places
 * one gain filter on each diagonal cell of a matrix processor, which does the routing. A new gain
 * is handed over through atomics: the setter stores target and ramp length and then raises a
 * counter, and the filter compares that counter at the start of each process call. Ramp progress
 * belongs to the processing side and is not touched by the setter.
 */
#include "zdsp/zdsp_gain_processor.h"

#include <string.h>

#include "zdsp/zdsp_vector.h"
#include "zdsp_internal.h"

static const zdsp_filter_ops gain_filter_ops = {
    .get_id = zdsp_gain_filter_get_id,
    .flush = zdsp_gain_filter_flush,
    .process = zdsp_gain_filter_process,
};

static const zdsp_processor_ops gain_processor_ops = {
    .get_id = zdsp_gain_processor_get_id,
    .get_latency = zdsp_gain_processor_get_latency,
    .flush = zdsp_gain_processor_flush,
    .process = zdsp_gain_processor_process,
    .get_response_length = NULL, /* settles at once */
};

void zdsp_gain_filter_alloc(zdsp_allocator* allocator, zdsp_gain_filter** out) {
  zdsp_gain_filter* filter = (zdsp_gain_filter*)zdsp_alloc_persistent(allocator, 1, sizeof(*filter), 1);
  if (filter == NULL) {
    zdsp_allocator_set_bad(allocator, "gain filter: out of memory");
    return;
  }
  filter->ops = &gain_filter_ops;
  if (out != NULL) *out = filter;
}

/* Starts at unity gain with both counters equal, so no change is pending. These are plain stores,
   so init must not run at the same time as a setter or a process call. */
int zdsp_gain_filter_init(zdsp_gain_filter* filter) {
  if (filter == NULL) return ZDSP_ERR_ARG;
  filter->ops = &gain_filter_ops;
  filter->target = 1.0f;
  filter->pending_ramp = 0;
  filter->changes = 0;
  filter->seen = 0;
  filter->ramp_target = 1.0f;
  filter->current = 1.0f;
  filter->step = 0.0f;
  filter->remaining_ramp = 0;
  return ZDSP_OK;
}

int zdsp_gain_filter_set_gain(zdsp_gain_filter* filter, float gain, int ramp_length) {
  if (filter == NULL) return ZDSP_ERR_ARG;
  __atomic_store(&filter->target, &gain, __ATOMIC_RELAXED);
  /* Zero or negative lengths become 0, which the processing side takes as a jump. */
  __atomic_store_n(&filter->pending_ramp, ramp_length > 0 ? ramp_length : 0, __ATOMIC_RELAXED);
  /* Must come after the two stores: the release increment pairs with the acquire load in
     take_change, so whoever sees the new count also sees the values stored before it. */
  __atomic_add_fetch(&filter->changes, 1u, __ATOMIC_RELEASE);
  return ZDSP_OK;
}

/* Takes a change set since the last call: a ramp from the current gain, or a jump. Two changes
 * in quick succession may be read mixed (one's gain, the other's ramp); the later count makes
 * the next call read them again. */
static void take_change(zdsp_gain_filter* filter) {
  const uint32_t changes = __atomic_load_n(&filter->changes, __ATOMIC_ACQUIRE);
  /* Only a difference counts, not which number is larger, so the unsigned counter may wrap from
     4294967295 to 0 and still signal a change. */
  if (changes == filter->seen) return;
  /* Remembers the count read before the values. A change arriving in between raises the counter
     past it and is picked up by the next call. */
  filter->seen = changes;
  float target;
  __atomic_load(&filter->target, &target, __ATOMIC_RELAXED);
  const int32_t ramp = __atomic_load_n(&filter->pending_ramp, __ATOMIC_RELAXED);
  filter->ramp_target = target;
  if (ramp > 0) {
    filter->remaining_ramp = ramp;
    /* Starting from the current gain avoids a step when a change interrupts a ramp: going from 0.5
       to 1.0 over 50 samples gives 0.01 per sample. */
    filter->step = (target - filter->current) / (float)ramp;
  } else {
    filter->current = target;
    filter->step = 0.0f;
    filter->remaining_ramp = 0;
  }
}

int zdsp_gain_filter_get_id(zdsp_filter* filter) {
  (void)filter;
  return ZDSP_ID_GAIN_FILTER;
}

/* Finishes a change at once: the newest target becomes the current gain and a running or pending
   ramp is dropped. */
int zdsp_gain_filter_flush(zdsp_filter* f) {
  zdsp_gain_filter* filter = (zdsp_gain_filter*)f;
  /* Marks the change as taken, since the next process call would otherwise start its ramp after
     all. */
  filter->seen = __atomic_load_n(&filter->changes, __ATOMIC_ACQUIRE);
  __atomic_load(&filter->target, &filter->ramp_target, __ATOMIC_RELAXED);
  filter->current = filter->ramp_target;
  filter->step = 0.0f;
  filter->remaining_ramp = 0;
  return ZDSP_OK;
}

/* Splits the block where the ramp ends. With 64 frames and 20 ramp samples left, 20 are ramped and
   the other 44 get the constant target gain. */
int zdsp_gain_filter_process(zdsp_filter* f, zdsp_context* context, const float* source, float* destination, int frames,
                             int mode) {
  (void)context;
  zdsp_gain_filter* filter = (zdsp_gain_filter*)f;
  take_change(filter);
  while (frames > 0 && filter->remaining_ramp > 0) {
    /* The smaller count uses up either the block or the ramp, so the loop body runs at most once
       per call. */
    int n = zdsp_min_int(frames, filter->remaining_ramp);
    if (mode == ZDSP_MODE_WRITE || mode == ZDSP_MODE_ADD) {
      if (mode == ZDSP_MODE_WRITE) {
        zdsp_vector_apply_ramp(destination, source, (uint32_t)n, filter->current, filter->step);
      } else {
        zdsp_vector_apply_ramp_acc(destination, source, (uint32_t)n, filter->current, filter->step);
      }
      /* The same single-precision running sum as the ramp kernel. */
      float g = filter->current;
      /* Adding step by step repeats the kernel's rounding; multiplying the step by n could round
         differently and leave a small jump at the start of the next block. */
      for (int k = 0; k < n; ++k) g += filter->step;
      filter->current = g;
    }
    filter->remaining_ramp -= n;
    /* Moves past the ramped part so that the constant gain below continues at the right sample. */
    source += n;
    destination += n;
    frames -= n;
    if (frames == 0) return ZDSP_OK;
  }

  /* Removes the rounding error that the summed steps have built up. If the ramp ended exactly with
     the block, this happens in the next call. */
  filter->current = filter->ramp_target;
  if (frames <= 0) return ZDSP_OK;
  if (mode == ZDSP_MODE_WRITE) {
    zdsp_vector_mul_scalar(destination, source, (uint32_t)frames, filter->ramp_target);
  } else if (mode == ZDSP_MODE_ADD) {
    zdsp_vector_mul_scalar_acc(destination, source, (uint32_t)frames, filter->ramp_target);
  }
  return ZDSP_OK;
}

void zdsp_gain_processor_alloc(zdsp_allocator* allocator, zdsp_gain_processor** out, int channels) {
  if (channels < 0 || channels > ZDSP_MAX_CHANNELS) {
    zdsp_allocator_set_bad(allocator, "gain processor: channels (%d) error", channels);
    return;
  }
  zdsp_gain_processor* processor = (zdsp_gain_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*processor), 1);
  zdsp_gain_filter** filters =
      (zdsp_gain_filter**)zdsp_alloc_persistent(allocator, (size_t)channels, sizeof(zdsp_gain_filter*), 1);
  if (processor == NULL || filters == NULL) {
    zdsp_allocator_set_bad(allocator, "gain processor: out of memory");
    return;
  }
  /* While measuring, the arrays are the safe space: store nothing into them. */
  int store = !zdsp_in_safe_space(filters);
  /* The filters are requested even when nothing is stored, so that the allocator sees the full
     need. */
  for (int i = 0; i < channels; ++i) {
    zdsp_gain_filter* filter = NULL;
    zdsp_gain_filter_alloc(allocator, &filter);
    if (store) filters[i] = filter;
  }
  zdsp_matrix_processor* matrix = NULL;
  /* One cell per channel is enough, because each channel leads only to itself. */
  zdsp_matrix_processor_alloc(allocator, &matrix, channels);
  if (!zdsp_allocator_good(allocator)) return;
  processor->ops = &gain_processor_ops;
  processor->filters = filters;
  processor->matrix = matrix;
  processor->num_channels = channels;
  if (out != NULL) *out = processor;
}

/* Sets the channels to unity gain. The channel count may be lower than at alloc and then limits
   later calls, while a negative ramp length is taken as 0. */
int zdsp_gain_processor_init(zdsp_gain_processor* processor, int channels, int ramp_length) {
  if (processor == NULL) return ZDSP_ERR_ARG;
  if (channels < 0 || channels > processor->num_channels) return ZDSP_ERR_ARG;
  processor->num_channels = channels;
  processor->ramp_length = ramp_length > 0 ? ramp_length : 0;
  int status = zdsp_matrix_processor_init(processor->matrix, channels);
  if (status != ZDSP_OK) return status;
  for (int i = 0; i < channels; ++i) {
    zdsp_gain_filter_init(processor->filters[i]);
    status = zdsp_matrix_processor_set_filter(processor->matrix, i, i, (zdsp_filter*)processor->filters[i]);
    if (status != ZDSP_OK) return status;
  }
  /* The cells registered in the loop form one set, which is handed over as a whole. */
  return zdsp_matrix_processor_commit(processor->matrix);
}

/* Takes effect at the filter's next process call, using the ramp length given at init. */
int zdsp_gain_processor_set_gain(zdsp_gain_processor* processor, int channel, float gain) {
  if (processor == NULL || channel < 0 || channel >= processor->num_channels) return ZDSP_ERR_ARG;
  return zdsp_gain_filter_set_gain(processor->filters[channel], gain, processor->ramp_length);
}

int zdsp_gain_processor_get_gain(const zdsp_gain_processor* processor, int channel, float* out) {
  if (processor == NULL || out == NULL || channel < 0 || channel >= processor->num_channels) {
    return ZDSP_ERR_ARG;
  }
  /* Returns the requested gain, not the one reached so far: halfway through a ramp from 1.0 to 0.0
     the result is already 0.0. */
  __atomic_load(&processor->filters[channel]->target, out, __ATOMIC_RELAXED);
  return ZDSP_OK;
}

int zdsp_gain_processor_get_id(zdsp_processor* processor) {
  (void)processor;
  return ZDSP_ID_GAIN_PROCESSOR;
}

int zdsp_gain_processor_get_latency(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

int zdsp_gain_processor_flush(zdsp_processor* processor) {
  zdsp_gain_processor* gain = (zdsp_gain_processor*)processor;
  return zdsp_matrix_processor_flush((zdsp_processor*)gain->matrix);
}

int zdsp_gain_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                                float* const* outputs, int num_outputs, int frames, int mode) {
  zdsp_gain_processor* gain = (zdsp_gain_processor*)processor;
  /* No block limit is tested here, since the gain filters work straight from source to destination
     without scratch. */
  return zdsp_matrix_processor_process((zdsp_processor*)gain->matrix, context, inputs, num_inputs, outputs, num_outputs,
                                       frames, mode);
}
