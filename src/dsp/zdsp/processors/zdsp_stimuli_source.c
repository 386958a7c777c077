/*
 * Routes one generator to one output at a time, either endlessly or through a list of outputs with
 * repeats and a silent gap after each entry. Init must come first, then sequence or loop attaches
 * a generator; until then process returns an error. A list length of 0 is the mark for endless
 * mode, which process and get_info both test. The generator is borrowed, not copied: the source
 * flushes it, advances it and reads its position, so it must stay valid and should not be driven
 * from elsewhere meanwhile.
 */
#include <string.h>

#include "zdsp/zdsp_status.h"
#include "zdsp/zdsp_stimuli.h"

void zdsp_stimuli_source_alloc(zdsp_allocator* allocator, zdsp_stimuli_source** out, int outputs) {
  if (out == NULL) {
    zdsp_allocator_set_bad(allocator, "Stimuli: ptr_me == NULL");
    return;
  }
  if (outputs < 1) {
    zdsp_allocator_set_bad(allocator, "Stimuli: No outputs defined");
    return;
  }
  zdsp_stimuli_source* source = (zdsp_stimuli_source*)zdsp_alloc_persistent(allocator, 1, sizeof(*source), 1);
  /* The extra entry lets a list visit every output and return to one, such as 0, 1, 0 for two
     outputs. */
  int32_t* sequence = (int32_t*)zdsp_alloc_persistent(allocator, (size_t)outputs + 1, sizeof(int32_t), 1);
  source->sequence = sequence;
  source->num_outputs = outputs;
  source->max_outputs = outputs;
  *out = source;
}

static void clear_counters(zdsp_stimuli_source* source) {
  source->index = 0;
  source->repeat = 0;
  source->gap_position = 0;
  source->total = 0;
}

int zdsp_stimuli_source_init(zdsp_stimuli_source* source, int outputs) {
  /* The sequence array holds the allocated outputs + 1 entries. */
  if (source == NULL || outputs < 1 || outputs > source->max_outputs) return ZDSP_ERR_ARG;
  /* Without a generator process refuses to run, so a reused source cannot play its former setup. */
  source->generator = NULL;
  source->num_outputs = outputs;
  source->repeats = 0;
  source->gap = 0;
  source->length = 0;
  clear_counters(source);
  return ZDSP_OK;
}

int zdsp_stimuli_source_sequence(zdsp_stimuli_source* source, zdsp_stimuli_generator* generator,
                                 const int32_t* sequence, int length, int repeats, int gap) {
  /* The length limit follows the outputs set by init, which never exceed those allocated, so the
     copy below fits the array. */
  if (source == NULL || generator == NULL || sequence == NULL || length < 1 || length > source->num_outputs + 1 ||
      repeats < 1 || gap < 0) {
    return ZDSP_ERR_ARG;
  }
  for (int k = 0; k < length; ++k) {
    if (sequence[k] < 0 || sequence[k] >= source->num_outputs) return ZDSP_ERR_ARG;
  }
  /* Starts the stimulus at the first sample of its period. It comes before any change to the
     source, so a failure here leaves the previous sequence in place. */
  int status = zdsp_stimuli_generator_flush(generator);
  if (status != ZDSP_OK) return status;
  memcpy(source->sequence, sequence, (size_t)length * sizeof(int32_t));
  clear_counters(source);
  source->repeats = repeats;
  source->gap = gap;
  source->generator = generator;
  source->length = length;
  return ZDSP_OK;
}

int zdsp_stimuli_source_loop(zdsp_stimuli_source* source, zdsp_stimuli_generator* generator, int output) {
  if (source == NULL || generator == NULL || output < 0 || output >= source->num_outputs) return ZDSP_ERR_ARG;
  int status = zdsp_stimuli_generator_flush(generator);
  if (status != ZDSP_OK) return status;
  clear_counters(source);
  source->repeats = 0;
  source->gap = 0;
  source->sequence[0] = output;
  /* Length 0 selects endless mode; only the first list entry is used then. */
  source->length = 0;
  source->generator = generator;
  return ZDSP_OK;
}

/* Each entry passes through two phases, its repeats and then its gap, and both may span several
   calls because the counters live in the source. Once index reaches length nothing more is
   written, and the outputs keep the silence that process put there. */
static void play_sequence(zdsp_stimuli_source* source, float* const* outputs, int frames) {
  int done = 0;
  while (done < frames && source->index < source->length) {
    if (source->repeat < source->repeats) {
      float* out = outputs[source->sequence[source->index]];
      int n = zdsp_stimuli_generator_generate(source->generator, out + done, frames - done);
      if (n <= 0) break; /* a generator that produces nothing would never finish its period */
      source->total += n;
      done += n;
      /* A sweep wraps its position to 0 exactly when a period is complete, so this counts finished
         sweeps. */
      if (source->generator->position == 0) source->repeat++;
    } else {
      /* The gap writes nothing, as the outputs are already cleared. With a gap of 0, n is 0 and
         the step moves straight to the next entry without using up frames. */
      int n = source->gap - source->gap_position;
      if (n > frames - done) n = frames - done;
      source->total += n;
      source->gap_position += n;
      done += n;
      if (source->gap_position == source->gap) {
        source->repeat = 0;
        source->gap_position = 0;
        source->index++;
      }
    }
  }
}

int zdsp_stimuli_source_process(zdsp_stimuli_source* source, zdsp_context* context, float* const* outputs,
                                int num_outputs, int frames) {
  if (source == NULL || outputs == NULL || source->generator == NULL) {
    ZDSP_ESCAPE(context, ZDSP_ERR_ARG);
    return ZDSP_ERR_ARG;
  }
  if (frames < 0 || num_outputs != source->num_outputs) {
    ZDSP_ESCAPE(context, ZDSP_ERR_ARG);
    return ZDSP_ERR_ARG;
  }
  /* Every pointer is checked before the first write, so a rejected call leaves the outputs
     untouched. */
  for (int o = 0; o < num_outputs; ++o) {
    if (outputs[o] == NULL) {
      ZDSP_ESCAPE(context, ZDSP_ERR_ARG);
      return ZDSP_ERR_ARG;
    }
  }
  if (frames == 0) return ZDSP_OK;
  for (int o = 0; o < num_outputs; ++o) memset(outputs[o], 0, (size_t)frames * sizeof(float));

  if (source->length == 0) {
    float* out = outputs[source->sequence[0]];
    /* A sweep stops at its period's end, so it takes another call to wrap around and fill the rest
       of the block. */
    for (int done = 0; done < frames;) {
      int n = zdsp_stimuli_generator_generate(source->generator, out + done, frames - done);
      if (n <= 0) break;
      done += n;
    }
    return ZDSP_OK;
  }
  play_sequence(source, outputs, frames);
  return ZDSP_OK;
}

/* Replays the same list from its first entry; the list, repeats and gap are kept. */
int zdsp_stimuli_source_flush(zdsp_stimuli_source* source) {
  if (source == NULL) return ZDSP_ERR_ARG;
  clear_counters(source);
  if (source->generator == NULL) return ZDSP_OK;
  return zdsp_stimuli_generator_flush(source->generator);
}

int zdsp_stimuli_source_get_info(const zdsp_stimuli_source* source, zdsp_stimuli_info* info) {
  if (source == NULL || info == NULL) return ZDSP_ERR_ARG;
  if (source->length == 0) {
    info->progress = 0.0f;
    info->entry_progress = 0.0f;
    info->output = 0;
    return ZDSP_OK;
  }
  const int64_t period = source->generator != NULL ? source->generator->period : 0;
  /* Widened to 64 bits because the product can be large: 373 sweeps of 5760000 samples already
     exceed 2^31. */
  const int64_t per_entry = (int64_t)source->repeats * period + source->gap;
  const int64_t whole = per_entry * source->length;
  /* With a period of 4800, 2 repeats and a gap of 100, an entry lasts 9700 samples. For two
     entries and a total of 10000, progress is 10000 / 19400, the second entry is current and its
     progress is 300 / 9700. The test for a positive entry length also guards the divisions. */
  if (per_entry > 0 && source->total < whole) {
    info->progress = (float)((double)source->total / (double)whole);
    info->output = source->sequence[source->total / per_entry];
    info->entry_progress = (float)((double)(source->total % per_entry) / (double)per_entry);
  } else {
    /* A finished sequence reports its last output rather than reading past the list. */
    info->progress = 1.0f;
    info->entry_progress = 1.0f;
    info->output = source->sequence[source->length - 1];
  }
  return ZDSP_OK;
}
