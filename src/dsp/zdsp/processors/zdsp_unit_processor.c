/*
 * A processor without memory or delay that either passes its inputs to the outputs or yields
 * silence, as chosen at alloc. Callers reach it through the shared operation table, and since it
 * keeps no signal state, flush has nothing to reset.
 */
#include "zdsp/zdsp_unit_processor.h"

#include <string.h>

#include "zdsp/zdsp_vector.h"
#include "zdsp_internal.h"

static const zdsp_processor_ops unit_ops = {
    .get_id = zdsp_unit_processor_get_id,
    .get_latency = zdsp_unit_processor_get_latency,
    .flush = zdsp_unit_processor_flush,
    .process = zdsp_unit_processor_process,
    .get_response_length = NULL, /* settles at once */
};

void zdsp_unit_processor_alloc(zdsp_allocator* allocator, zdsp_unit_processor** out, int pass) {
  zdsp_unit_processor* unit = (zdsp_unit_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*unit), 1);
  if (unit == NULL) {
    zdsp_allocator_set_bad(allocator, "unit processor: out of memory");
    return;
  }
  unit->ops = &unit_ops;
  unit->pass = pass ? 1 : 0;
  if (out != NULL) *out = unit;
}

int zdsp_unit_processor_get_id(zdsp_processor* processor) {
  (void)processor;
  return ZDSP_ID_UNIT_PROCESSOR;
}

int zdsp_unit_processor_get_latency(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

int zdsp_unit_processor_flush(zdsp_processor* processor) {
  (void)processor;
  return ZDSP_OK;
}

/* In write mode every output is defined afterwards; in add mode only the passed channels change,
   and any other mode leaves the outputs alone. */
int zdsp_unit_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                                float* const* outputs, int num_outputs, int frames, int mode) {
  (void)context;
  zdsp_unit_processor* unit = (zdsp_unit_processor*)processor;
  if (frames <= 0) return ZDSP_OK;
  int n = 0;
  if (unit->pass) {
    if (mode != ZDSP_MODE_WRITE && mode != ZDSP_MODE_ADD) return ZDSP_OK;
    n = zdsp_min_int(num_inputs, num_outputs);
    for (int i = 0; i < n; ++i) {
      if (mode == ZDSP_MODE_ADD) {
        zdsp_vector_add_inplace(outputs[i], inputs[i], (uint32_t)frames);
      } else if (outputs[i] != inputs[i]) {
        zdsp_vector_copy(outputs[i], inputs[i], (uint32_t)frames);
      }
    }
  }
  if (mode == ZDSP_MODE_WRITE) {
    /* Clears the outputs that have no input: with 2 inputs and 4 outputs, n is 2 and outputs 2 and
       3 become silent. Without pass n is still 0, so all are cleared. */
    for (int o = n; o < num_outputs; ++o) {
      if (outputs[o] != NULL) memset(outputs[o], 0, (size_t)frames * sizeof(float));
    }
  }
  return ZDSP_OK;
}
