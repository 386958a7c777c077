/*
 * Runs one IIR filter per channel, all with the same coefficients, and leaves the routing to an
 * inner matrix processor. Alloc reserves the filters and the matrix; init then sets the filters up
 * and puts filter i on the cell from input i to output i, so channels do not mix. Processing and
 * flushing are forwarded to that matrix. Init has to succeed before the first process call,
 * because alloc adds no cells to the matrix.
 */
#include "zdsp/zdsp_iir_processor.h"

static const zdsp_processor_ops iir_processor_ops = {
    .get_id = zdsp_iir_processor_get_id,
    .get_latency = zdsp_iir_processor_get_latency,
    .flush = zdsp_iir_processor_flush,
    .process = zdsp_iir_processor_process,
    .get_response_length = NULL, /* settles at once */
};

void zdsp_iir_processor_alloc(zdsp_allocator* allocator, zdsp_iir_processor** out, int channels, int sections,
                              int spare) {
  (void)spare;
  if (channels < 0 || channels > ZDSP_MAX_CHANNELS || sections < 0) {
    zdsp_allocator_set_bad(allocator, "iir processor: channels (%d) or sections (%d) error", channels, sections);
    return;
  }
  zdsp_iir_processor* processor = (zdsp_iir_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*processor), 1);
  zdsp_iir_filter** filters =
      (zdsp_iir_filter**)zdsp_alloc_persistent(allocator, (size_t)channels, sizeof(zdsp_iir_filter*), 1);
  if (processor == NULL || filters == NULL) {
    zdsp_allocator_set_bad(allocator, "iir processor: out of memory");
    return;
  }
  zdsp_matrix_processor* matrix = NULL;
  zdsp_matrix_processor_alloc(allocator, &matrix, channels);
  /* The filters are requested even when the array must not be written, so the allocator still sees
     the full demand; only the store into the array is skipped. */
  int store = !zdsp_in_safe_space(filters);
  for (int i = 0; i < channels; ++i) {
    zdsp_iir_filter* filter = NULL;
    zdsp_iir_filter_alloc(allocator, &filter, sections);
    if (store) filters[i] = filter;
  }
  if (!zdsp_allocator_good(allocator)) return;
  processor->ops = &iir_processor_ops;
  processor->filters = filters;
  processor->num_channels = channels;
  processor->matrix = matrix;
  if (out != NULL) *out = processor;
}

int zdsp_iir_processor_init(zdsp_iir_processor* processor, zdsp_iir_coefficients* coefficients, int channels) {
  if (processor == NULL || coefficients == NULL) return ZDSP_ERR_ARG;
  if (channels < 0 || channels > processor->num_channels) return ZDSP_ERR_ARG;
  /* The new count is also the limit for later calls: after an alloc for 8 channels and an init
     with 2, an init with 4 returns ZDSP_ERR_ARG. */
  processor->num_channels = channels;
  int status = zdsp_matrix_processor_init(processor->matrix, channels);
  for (int i = 0; i < channels && status == ZDSP_OK; ++i) {
    status = zdsp_iir_filter_init(processor->filters[i], coefficients);
    if (status == ZDSP_OK) {
      status = zdsp_matrix_processor_set_filter(processor->matrix, i, i, (zdsp_filter*)processor->filters[i]);
    }
  }
  if (status != ZDSP_OK) return status;
  /* The committed set becomes active at the start of the next process call, which also flushes its
     filters, so a repeated init restarts them from rest. */
  return zdsp_matrix_processor_commit(processor->matrix);
}

int zdsp_iir_processor_get_id(zdsp_processor* processor) {
  (void)processor;
  return ZDSP_ID_IIR_PROCESSOR;
}

int zdsp_iir_processor_get_latency(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

int zdsp_iir_processor_flush(zdsp_processor* processor) {
  zdsp_iir_processor* iir = (zdsp_iir_processor*)processor;
  return zdsp_matrix_processor_flush((zdsp_processor*)iir->matrix);
}

int zdsp_iir_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                               float* const* outputs, int num_outputs, int frames, int mode) {
  zdsp_iir_processor* iir = (zdsp_iir_processor*)processor;
  return zdsp_matrix_processor_process((zdsp_processor*)iir->matrix, context, inputs, num_inputs, outputs, num_outputs,
                                       frames, mode);
}
