/*
 * Runs audio through a full-rate branch and a low-rate branch and sums the two. The full-rate
 * branch passes the inputs, optionally delayed, to one processor; the low-rate branch decimates
 * them with FIR filters, runs a second processor and interpolates the result. Alloc carves the
 * filters, work buffers and both inner processors, and init must then prepare the filters with a
 * matching configuration before process is called. Two work buffers serve both branches and change
 * roles within a process call. A record can also take over the input history of a twin with the
 * same layout, and history_version tells whether a copy made ahead still matches.
 */
#include "zdsp/zdsp_dual_rate_processor.h"

#include <stddef.h>
#include <string.h>

#include "zdsp/zdsp_vector.h"
#include "zdsp_internal.h"

/* Generic processor calls reach this code through the table. The functions cast the zdsp_processor
   pointer straight back to zdsp_dual_rate_processor, so only a record of that type may carry it. */
static const zdsp_processor_ops dual_rate_ops = {
    .get_id = zdsp_dual_rate_get_id,
    .get_latency = zdsp_dual_rate_get_latency,
    .flush = zdsp_dual_rate_flush,
    .process = zdsp_dual_rate_process,
    .get_response_length = zdsp_dual_rate_get_response_length,
};

/* Errors are reported through the allocator, not by a return value, and *out is written only on
   success. The configuration's arrays are read again by init, so hi_delays must still be valid
   then. */
void zdsp_dual_rate_alloc(zdsp_allocator* allocator, zdsp_dual_rate_processor** out,
                          const zdsp_dual_rate_config* config) {
  /* A NULL config gives a NULL set, so the test below stops before it reads any field of config. */
  const zdsp_coefficient_set* set = config == NULL ? NULL : zdsp_coefficients_get(config->coefficient_set);
  if (set == NULL || config->num_inputs < 1 || config->num_outputs < 1 || config->frames < 1) {
    zdsp_allocator_set_bad(allocator, "DR: configuration error");
    return;
  }
  const int total = zdsp_coefficients_factor(config->coefficient_set);
  /* Whole low-rate blocks need a multiple of the total factor: with a factor of 6, 480 frames give
     80 low-rate frames, while 500 leave a remainder of 2 and are refused. */
  if (config->frames % total != 0) {
    zdsp_allocator_set_bad(allocator, "DR: Block %d size not aligned", config->frames);
    return;
  }
  /* A NULL hi_delays means no delay lines at all, whereas a delay of zero still gets its own line. */
  if (config->hi_delays != NULL) {
    for (int i = 0; i < config->num_inputs; ++i) {
      if (config->hi_delays[i] < 0) {
        zdsp_allocator_set_bad(allocator, "DR: negative delay for input %d", i);
        return;
      }
    }
  }
  const int inputs = config->num_inputs;
  const int outputs = config->num_outputs;
  const int stages = set->num_stages;
  /* The pointer array and both work buffers hold inputs in one step and outputs in another, so
     they are sized for the larger count: 2 inputs, 6 outputs and 480 frames need 6 * 480 = 2880
     floats per buffer. */
  const int channels = zdsp_max_int(inputs, outputs);
  const int frames = config->frames;

  zdsp_dual_rate_processor* dr = (zdsp_dual_rate_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*dr), 1);
  /* One flat table, indexed by channel * stages + stage: with two stages, stage 1 of input 3 is
     entry 7. The interpolators use the same scheme per output. */
  zdsp_fir_decimator** decimators =
      (zdsp_fir_decimator**)zdsp_alloc_persistent(allocator, (size_t)(inputs * stages), sizeof(*decimators), 1);
  zdsp_fir_interpolator** interpolators =
      (zdsp_fir_interpolator**)zdsp_alloc_persistent(allocator, (size_t)(outputs * stages), sizeof(*interpolators), 1);
  zdsp_delay_line** lines = NULL;
  if (config->hi_delays != NULL) {
    lines = (zdsp_delay_line**)zdsp_alloc_persistent(allocator, (size_t)inputs, sizeof(*lines), 1);
  }
  /* The record's own scratch comes first, below every member's: the members overlay each other,
   * never these buffers. */
  float** lo_inputs = (float**)zdsp_alloc_scratch(allocator, (size_t)inputs, sizeof(float*));
  float** pointers = (float**)zdsp_alloc_scratch(allocator, (size_t)channels, sizeof(float*));
  float* buffer_a = (float*)zdsp_alloc_scratch(allocator, (size_t)channels * (size_t)frames, sizeof(float));
  float* buffer_b = (float*)zdsp_alloc_scratch(allocator, (size_t)channels * (size_t)frames, sizeof(float));

  uint64_t saved[ZDSP_NUM_BANKS];
  /* Entries past the stages in use stay NULL and are copied into the record that way. */
  zdsp_fir_decimate_coefficients* decimate_coefficients[ZDSP_COEFFICIENTS_MAX_STAGES] = {NULL, NULL};
  zdsp_fir_interpolate_coefficients* interpolate_coefficients[ZDSP_COEFFICIENTS_MAX_STAGES] = {NULL, NULL};
  /* Coefficients are held once per stage and shared by the filters of all channels; only the
     filter state is per channel. */
  for (int s = 0; s < stages; ++s) {
    zdsp_fir_decimate_coefficients_alloc(allocator, &decimate_coefficients[s], set->stages[s].num_taps);
    zdsp_fir_interpolate_coefficients_alloc(allocator, &interpolate_coefficients[s], set->stages[s].num_taps);
  }
  /* While the allocator is only measuring, the table is a placeholder that must not be indexed.
     The allocations in the loop still run so that their sizes are counted, but their pointers are
     dropped. */
  const int store_decimators = !zdsp_in_safe_space(decimators);
  for (int i = 0; i < inputs; ++i) {
    for (int s = 0; s < stages; ++s) {
      zdsp_fir_decimator* decimator = NULL;
      /* Rewinding the scratch offset after a member lets the next one overlay its scratch. This
         works because members run one after another, so nothing in a member's scratch may be
         expected to survive until its next call. */
      zdsp_allocator_get_current_scratch_offset(allocator, saved);
      zdsp_fir_decimate_alloc(allocator, &decimator, set->stages[s].num_taps, set->stages[s].factor, frames);
      zdsp_allocator_restore_scratch_offset(allocator, saved);
      if (store_decimators) decimators[i * stages + s] = decimator;
    }
  }
  const int store_interpolators = !zdsp_in_safe_space(interpolators);
  for (int o = 0; o < outputs; ++o) {
    for (int s = 0; s < stages; ++s) {
      zdsp_fir_interpolator* interpolator = NULL;
      zdsp_allocator_get_current_scratch_offset(allocator, saved);
      zdsp_fir_interpolate_alloc(allocator, &interpolator, set->stages[s].num_taps, set->stages[s].factor, frames);
      zdsp_allocator_restore_scratch_offset(allocator, saved);
      if (store_interpolators) interpolators[o * stages + s] = interpolator;
    }
  }
  if (lines != NULL) {
    const int store_lines = !zdsp_in_safe_space(lines);
    for (int i = 0; i < inputs; ++i) {
      zdsp_delay_line* line = NULL;
      zdsp_allocator_get_current_scratch_offset(allocator, saved);
      zdsp_delay_line_alloc(allocator, &line, config->hi_delays[i], frames);
      zdsp_allocator_restore_scratch_offset(allocator, saved);
      if (store_lines) lines[i] = line;
    }
  }

  zdsp_processor* lo = NULL;
  zdsp_processor* hi = NULL;
  /* Either inner processor may be absent. Its callback allocates it from the same allocator, and
     the scratch rewind makes the two overlay each other as the filters do. */
  if (config->lo_alloc != NULL) {
    zdsp_allocator_get_current_scratch_offset(allocator, saved);
    config->lo_alloc(allocator, &lo, config->lo_user);
    zdsp_allocator_restore_scratch_offset(allocator, saved);
  }
  if (config->hi_alloc != NULL) {
    zdsp_allocator_get_current_scratch_offset(allocator, saved);
    config->hi_alloc(allocator, &hi, config->hi_user);
    zdsp_allocator_restore_scratch_offset(allocator, saved);
  }
  /* The record is filled only after every part has been carved without error, so a failure leaves
     both the record and *out unwritten. */
  if (!zdsp_allocator_good(allocator)) return;

  dr->ops = &dual_rate_ops;
  dr->decimators = decimators;
  dr->interpolators = interpolators;
  dr->hi_delay_lines = lines;
  dr->coefficient_set = config->coefficient_set;
  for (int s = 0; s < ZDSP_COEFFICIENTS_MAX_STAGES; ++s) {
    dr->decimate_coefficients[s] = decimate_coefficients[s];
    dr->interpolate_coefficients[s] = interpolate_coefficients[s];
    /* An unused stage gets the neutral factor 1. */
    dr->factors[s] = s < stages ? set->stages[s].factor : 1;
  }
  dr->num_inputs = inputs;
  dr->num_outputs = outputs;
  dr->num_stages = stages;
  dr->total_factor = total;
  dr->frames = frames;
  dr->hi = hi;
  dr->lo = lo;
  dr->lo_inputs = lo_inputs;
  dr->channels = pointers;
  dr->buffer_a = buffer_a;
  dr->buffer_b = buffer_b;
  if (out != NULL) *out = dr;
}

/* Prepares coefficients first, then the filters that refer to them, then the delay lines, and
   stops at the first failing status. The hi and lo processors are not initialised here. Of
   hi_delays only the presence is compared with alloc, not the values. */
int zdsp_dual_rate_init(zdsp_dual_rate_processor* dr, const zdsp_dual_rate_config* config) {
  if (dr == NULL || config == NULL) return ZDSP_ERR_ARG;
  /* Everything was sized at alloc for this configuration. */
  if (config->coefficient_set != dr->coefficient_set || config->num_inputs != dr->num_inputs ||
      config->num_outputs != dr->num_outputs || config->frames != dr->frames ||
      (config->hi_delays == NULL) != (dr->hi_delay_lines == NULL)) {
    return ZDSP_ERR_ARG;
  }
  const zdsp_coefficient_set* set = zdsp_coefficients_get(dr->coefficient_set);
  const int stages = dr->num_stages;
  /* Drops any copy made ahead. The version is raised rather than reset, so a twin that noted an
     earlier value sees that its copy of this history is out of date. */
  dr->copy_twin = NULL;
  ++dr->history_version;
  for (int s = 0; s < stages; ++s) {
    const zdsp_coefficient_stage* stage = &set->stages[s];
    int status =
        zdsp_fir_decimate_coefficients_init(dr->decimate_coefficients[s], stage->taps, stage->num_taps, stage->factor);
    if (status != ZDSP_OK) return status;
    status = zdsp_fir_interpolate_coefficients_init(dr->interpolate_coefficients[s], stage->taps, stage->num_taps,
                                                    stage->factor);
    if (status != ZDSP_OK) return status;
  }
  for (int i = 0; i < dr->num_inputs; ++i) {
    for (int s = 0; s < stages; ++s) {
      int status = zdsp_fir_decimate_init(dr->decimators[i * stages + s], dr->decimate_coefficients[s], dr->frames);
      if (status != ZDSP_OK) return status;
    }
  }
  for (int o = 0; o < dr->num_outputs; ++o) {
    for (int s = 0; s < stages; ++s) {
      int status =
          zdsp_fir_interpolate_init(dr->interpolators[o * stages + s], dr->interpolate_coefficients[s], dr->frames);
      if (status != ZDSP_OK) return status;
    }
  }
  if (dr->hi_delay_lines != NULL) {
    for (int i = 0; i < dr->num_inputs; ++i) {
      zdsp_delay_line* line = dr->hi_delay_lines[i];
      int status = zdsp_delay_line_init(line, config->hi_delays[i], dr->frames);
      if (status == ZDSP_OK) status = zdsp_delay_line_set_delay(line, config->hi_delays[i]);
      if (status != ZDSP_OK) return status;
    }
  }
  return ZDSP_OK;
}

/* Fails with ZDSP_ERR_ARG when the record was allocated without hi_delays. The history version
   stays as it is, because history copies do not include the delay setting. */
int zdsp_dual_rate_set_hi_delay(zdsp_dual_rate_processor* dr, int input, int delay) {
  if (dr == NULL || dr->hi_delay_lines == NULL || input < 0 || input >= dr->num_inputs) return ZDSP_ERR_ARG;
  return zdsp_delay_line_set_delay(dr->hi_delay_lines[input], delay);
}

int zdsp_dual_rate_get_id(zdsp_processor* processor) {
  (void)processor;
  return ZDSP_ID_DUAL_RATE_PROCESSOR;
}

/* The branches run side by side, so the slower one counts, with the low-rate latency converted to
   full-rate samples. With hi 0, lo 16, a factor of 6 and a filter delay of 100 the result is
   max(0, 96) + 100 = 196. The hi delay lines are not included. */
int zdsp_dual_rate_get_latency(zdsp_processor* processor) {
  zdsp_dual_rate_processor* dr = (zdsp_dual_rate_processor*)processor;
  int hi = dr->hi != NULL ? zdsp_processor_get_latency(dr->hi) : 0;
  int lo = dr->lo != NULL ? zdsp_processor_get_latency(dr->lo) * dr->total_factor : 0;
  return zdsp_max_int(hi, lo) + zdsp_coefficients_delay(dr->coefficient_set);
}

/* The full-rate path: its delay and its processor. The low-rate path: its processor at the low
 * rate, and the decimation and interpolation filters, each about twice the one-way delay long. */
int zdsp_dual_rate_get_response_length(zdsp_processor* processor) {
  zdsp_dual_rate_processor* dr = (zdsp_dual_rate_processor*)processor;
  int delay = 0;
  /* The longest current delay among the inputs is used, so the result follows later calls of
     zdsp_dual_rate_set_hi_delay. */
  for (int i = 0; dr->hi_delay_lines != NULL && i < dr->num_inputs; ++i) {
    delay = zdsp_max_int(delay, dr->hi_delay_lines[i]->delay);
  }
  int hi = dr->hi != NULL ? delay + zdsp_processor_get_settling(dr->hi) : 0;
  int lo = dr->lo != NULL ? zdsp_processor_get_settling(dr->lo) * dr->total_factor : 0;
  /* Twice the delay for each of the two filter directions makes the 4. With a filter delay of 100,
     a low settling of 50 and a factor of 6, the low path takes 300 + 400 = 700 samples. */
  return zdsp_max_int(hi, lo + 4 * zdsp_coefficients_delay(dr->coefficient_set));
}

/* Guards the memcpy calls in copy_input_side: state sizes must agree on both sides. The
   interpolators' sizes are not compared, since their state is flushed instead of copied. */
static int same_layout(const zdsp_dual_rate_processor* a, const zdsp_dual_rate_processor* b) {
  if (a->num_inputs != b->num_inputs || a->num_outputs != b->num_outputs || a->num_stages != b->num_stages ||
      a->frames != b->frames || a->coefficient_set != b->coefficient_set || (a->hi == NULL) != (b->hi == NULL) ||
      (a->lo == NULL) != (b->lo == NULL) || (a->hi_delay_lines == NULL) != (b->hi_delay_lines == NULL)) {
    return 0;
  }
  for (int k = 0; k < a->num_inputs * a->num_stages; ++k) {
    const zdsp_fir_decimator* x = a->decimators[k];
    const zdsp_fir_decimator* y = b->decimators[k];
    if (x->max_taps != y->max_taps || x->block != y->block) return 0;
  }
  for (int i = 0; a->hi_delay_lines != NULL && i < a->num_inputs; ++i) {
    if (a->hi_delay_lines[i]->length != b->hi_delay_lines[i]->length) return 0;
  }
  return 1;
}

/* The input side (decimators, full-rate delay lines) is the same for any filter: it is copied.
 * The interpolators carry the low-rate filter's output, so they start from rest and need their
 * own span, in full-rate samples, to settle. */
/* The decimators and delay lines of inputs [from, to). */
static void copy_input_side(zdsp_dual_rate_processor* dr, const zdsp_dual_rate_processor* twin, int from, int to) {
  const int stages = dr->num_stages;
  for (int k = from * stages; k < to * stages; ++k) {
    zdsp_fir_decimator* into = dr->decimators[k];
    /* The state holds max_taps + block floats, the two values that same_layout compared. */
    memcpy(into->state, twin->decimators[k]->state, ((size_t)into->max_taps + (size_t)into->block) * sizeof(float));
  }
  for (int i = from; dr->hi_delay_lines != NULL && i < to; ++i) {
    zdsp_delay_line* into = dr->hi_delay_lines[i];
    const zdsp_delay_line* line = twin->hi_delay_lines[i];
    if (into->buffer != NULL) memcpy(into->buffer, line->buffer, (size_t)into->length * sizeof(float));
    /* The write position has to travel with the buffer, or the copied samples would be read at the
       wrong age. The delay itself is not copied: this record keeps its own. */
    into->write_position = line->write_position;
    into->flushed = line->flushed;
  }
}

/* A copy made ahead counts only if it came from this twin and neither side has changed its history
   since. Init, process, flush and adopt all raise history_version, so any of them on either record
   makes the copy stale. */
static int copy_is_current(const zdsp_dual_rate_processor* dr, const zdsp_dual_rate_processor* twin) {
  return dr->copy_twin == twin && dr->copy_version == twin->history_version &&
         dr->copy_own_version == dr->history_version;
}

/* Spreads the copying over several calls, where end is the exclusive input index to reach. With 8
   inputs, calls with end 3 and then 8 copy inputs 0 to 2 and then 3 to 7. If either history
   changed in between, copying restarts at input 0. Neither record may be processing meanwhile, as
   nothing here is synchronised. */
void zdsp_dual_rate_copy_history_ahead(zdsp_dual_rate_processor* dr, const zdsp_dual_rate_processor* twin, int end) {
  if (dr == NULL || twin == NULL || dr == twin || !same_layout(dr, twin)) return;
  if (!copy_is_current(dr, twin)) {
    dr->copy_twin = twin;
    dr->copy_version = twin->history_version;
    dr->copied_inputs = 0;
  }
  end = zdsp_min_int(end, dr->num_inputs);
  if (end > dr->copied_inputs) {
    copy_input_side(dr, twin, dr->copied_inputs, end);
    dr->copied_inputs = end;
  }
  dr->copy_own_version = dr->history_version;
}

/* Returns -1 and changes nothing if the layouts differ, otherwise the number of full-rate samples
   until the flushed interpolators have settled. The histories inside the hi and lo processors are
   not touched. */
int zdsp_dual_rate_adopt_history(zdsp_dual_rate_processor* dr, const zdsp_dual_rate_processor* twin) {
  if (dr == NULL || twin == NULL || dr == twin || !same_layout(dr, twin)) return -1;
  const int stages = dr->num_stages;
  /* Inputs copied ahead from the same history need no second copy. */
  copy_input_side(dr, twin, copy_is_current(dr, twin) ? dr->copied_inputs : 0, dr->num_inputs);
  /* The copy is used up, and the new version outdates any copy that another record took from this
     one. */
  dr->copy_twin = NULL;
  ++dr->history_version;
  int span = 0, scale = 1;
  for (int s = 0; s < stages; ++s) {
    /* An interpolator's input samples are scale full-rate samples apart. With factors 2 and 3 and
       phase lengths 8 and 4, the span is 8 * 2 + 4 * 6 = 40. */
    scale *= dr->factors[s];
    span += dr->interpolators[s]->max_phase_length * scale;
  }
  for (int k = 0; k < dr->num_outputs * stages; ++k) zdsp_filter_flush((zdsp_filter*)dr->interpolators[k]);
  return span;
}

/* Clears the filters of both directions, the delay lines and the inner processors, and outdates
   copies of the old history. */
int zdsp_dual_rate_flush(zdsp_processor* processor) {
  zdsp_dual_rate_processor* dr = (zdsp_dual_rate_processor*)processor;
  const int stages = dr->num_stages;
  ++dr->history_version;
  for (int k = 0; k < dr->num_inputs * stages; ++k) zdsp_filter_flush((zdsp_filter*)dr->decimators[k]);
  for (int k = 0; k < dr->num_outputs * stages; ++k) zdsp_filter_flush((zdsp_filter*)dr->interpolators[k]);
  if (dr->hi_delay_lines != NULL) {
    for (int i = 0; i < dr->num_inputs; ++i) zdsp_filter_flush((zdsp_filter*)dr->hi_delay_lines[i]);
  }
  if (dr->hi != NULL) zdsp_processor_flush(dr->hi);
  if (dr->lo != NULL) zdsp_processor_flush(dr->lo);
  return ZDSP_OK;
}

static int finish_low_band(zdsp_dual_rate_processor* dr, zdsp_context* context, float* const* outputs, int ni, int no,
                           int frames, int mode);

/* Accepts any multiple of the total factor up to the configured block, including 0. The decimators
   read the inputs after the full-rate processor has written the outputs, so with both branches
   present an output must not overlap an input. */
int zdsp_dual_rate_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                           float* const* outputs, int num_outputs, int frames, int mode) {
  zdsp_dual_rate_processor* dr = (zdsp_dual_rate_processor*)processor;
  /* The work buffers hold the configured block: a longer call would run past them. */
  if (frames < 0 || frames % dr->total_factor != 0 || frames > dr->frames) {
    ZDSP_ESCAPE(context, ZDSP_ERR_FRAMES);
    return ZDSP_ERR_FRAMES;
  }
  /* Channels beyond the configured counts are ignored. If fewer are passed, the filters of the
     remaining channels are not run and keep their old state. */
  const int ni = zdsp_min_int(num_inputs, dr->num_inputs);
  const int no = zdsp_min_int(num_outputs, dr->num_outputs);
  const int stride = dr->frames;
  const int stages = dr->num_stages;
  float* const a = dr->buffer_a;
  float* const b = dr->buffer_b;
  ++dr->history_version;

  if (dr->hi != NULL) {
    float* const* hi_inputs = inputs;
    if (dr->hi_delay_lines != NULL) {
      for (int i = 0; i < ni; ++i) {
        /* buffer_b is borrowed for the delayed inputs until the full-rate processor returns; the
           decimators then overwrite it. */
        dr->channels[i] = b + (size_t)i * stride;
        zdsp_filter_process((zdsp_filter*)dr->hi_delay_lines[i], context, inputs[i], dr->channels[i], frames,
                            ZDSP_MODE_WRITE);
      }
      hi_inputs = dr->channels;
    }
    /* Must run before the low band is added: it uses the caller's mode directly on the outputs,
       and a write would erase anything already there. */
    zdsp_processor_process(dr->hi, context, hi_inputs, ni, outputs, no, frames, mode);
  }
  if (dr->lo == NULL) return ZDSP_OK;

  for (int i = 0; i < ni; ++i) {
    float* low = b + (size_t)i * stride;
    zdsp_fir_decimator* const* decimators = dr->decimators + i * stages;
    if (stages == 1) {
      zdsp_filter_process((zdsp_filter*)decimators[0], context, inputs[i], low, frames, ZDSP_MODE_WRITE);
    } else {
      /* buffer_a only carries the samples between the two stages and is reused for the next input.
         With factors 2 and 3, 480 frames become 240 here and 80 in buffer_b. */
      zdsp_filter_process((zdsp_filter*)decimators[0], context, inputs[i], a, frames, ZDSP_MODE_WRITE);
      zdsp_filter_process((zdsp_filter*)decimators[1], context, a, low, frames / dr->factors[0], ZDSP_MODE_WRITE);
    }
    dr->lo_inputs[i] = low;
  }
  return finish_low_band(dr, context, outputs, ni, no, frames, mode);
}

/* The low-rate processor on the decimated inputs (lo_inputs), interpolated and added to the
 * outputs. */
static int finish_low_band(zdsp_dual_rate_processor* dr, zdsp_context* context, float* const* outputs, int ni, int no,
                           int frames, int mode) {
  const int stride = dr->frames;
  const int stages = dr->num_stages;
  float* const a = dr->buffer_a;
  float* const b = dr->buffer_b;
  /* The pointer array is free again now that the full-rate processor has finished, and is
     redirected to buffer_a. The low-rate processor therefore reads buffer_b and writes buffer_a
     without overlap. */
  for (int o = 0; o < no; ++o) dr->channels[o] = a + (size_t)o * stride;
  const int low_frames = frames / dr->total_factor;
  zdsp_processor_process(dr->lo, context, dr->lo_inputs, ni, dr->channels, no, low_frames, ZDSP_MODE_WRITE);

  /* Without a high-rate branch a write call has nothing to add to: the low band is the output.
   * A call without output only keeps the filters running. */
  const int add = dr->hi != NULL || mode == ZDSP_MODE_ADD;
  for (int o = 0; o < no; ++o) {
    float* low = a + (size_t)o * stride;
    float* up = b + (size_t)o * stride;
    zdsp_fir_interpolator* const* interpolators = dr->interpolators + o * stages;
    /* Stages run in the reverse order of decimation, the last one first. Overwriting buffer_b is
       fine here, as the low-rate processor has already consumed the decimated inputs. */
    zdsp_filter_process((zdsp_filter*)interpolators[stages - 1], context, low, up, low_frames, ZDSP_MODE_WRITE);
    float* result = up;
    if (stages == 2) {
      /* The second step goes back into this output's own slice of buffer_a, leaving the low-rate
         samples of later outputs intact. With factors 2 and 3, 80 frames became 80 * 3 = 240 above
         and become 480 here. */
      zdsp_filter_process((zdsp_filter*)interpolators[0], context, up, low, low_frames * dr->factors[1],
                          ZDSP_MODE_WRITE);
      result = low;
    }
    /* The skip comes after the interpolators so that their state advances even when no output is
       wanted; outputs[o] is not accessed in that case. */
    if (mode == ZDSP_MODE_NONE) continue;
    if (add) {
      zdsp_vector_add_inplace(outputs[o], result, (uint32_t)frames);
    } else {
      zdsp_vector_copy(outputs[o], result, (uint32_t)frames);
    }
  }
  return ZDSP_OK;
}
