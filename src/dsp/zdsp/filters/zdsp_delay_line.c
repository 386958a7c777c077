/*
 * Delays a signal by a settable number of samples through a ring buffer and applies a gain on the
 * way out. Allocation fixes the largest buffer, init sets the ring length in use and clears it,
 * and the setters then change delay and gain between process calls. Process stores the input at
 * the write position and reads the given delay behind it, or, without input, reads stored history
 * again. A line with no maximum delay has no buffer and applies only the gain.
 */
#include "zdsp/zdsp_delay_line.h"

#include <string.h>

#include "zdsp/zdsp_malloc.h"
#include "zdsp/zdsp_vector.h"

static const zdsp_filter_ops delay_line_ops = {
    .get_id = zdsp_delay_line_get_id,
    .flush = zdsp_delay_line_flush,
    .process = zdsp_delay_line_process,
};

/* A whole number of aligned units of floats holding the longest delay plus one block. */
static int32_t delay_line_length(int max_delay, int block) {
  /* Zero length is the mark of a line without a buffer, which process and flush test for. */
  if (max_delay <= 0) return 0;
  /* The alignment is in bytes and a float takes 4. With 16-byte alignment the unit is 4 floats, so
     a delay of 100 plus a block of 30 rounds up from 130 to 132. */
  int64_t unit = zdsp_malloc_get_alignment() / 4;
  if (unit < 1) unit = 1;
  int64_t needed = (int64_t)max_delay + (block > 0 ? block : 0);
  return (int32_t)((needed + unit - 1) / unit * unit);
}

/* Failure is reported by marking the allocator bad, and out is then left untouched. The ring
   length in use is set by zdsp_delay_line_init, which has to run before the line is processed. */
void zdsp_delay_line_alloc(zdsp_allocator* allocator, zdsp_delay_line** out, int max_delay, int block) {
  zdsp_delay_line* line = (zdsp_delay_line*)zdsp_alloc_persistent(allocator, 1, sizeof(*line), 1);
  if (line == NULL) {
    zdsp_allocator_set_bad(allocator, "delay line: out of memory");
    return;
  }
  int32_t length = delay_line_length(max_delay, block);
  float* buffer = NULL;
  if (length > 0) {
    buffer = (float*)zdsp_alloc_persistent(allocator, (size_t)length, sizeof(float), 1);
    if (buffer == NULL) {
      zdsp_allocator_set_bad(allocator, "delay line: out of memory");
      return;
    }
  }
  line->ops = &delay_line_ops;
  line->buffer = buffer;
  line->allocated_length = length;
  line->max_delay = max_delay > 0 ? max_delay : 0;
  line->gain = 1.0f;
  line->flushed = 1;
  if (out != NULL) *out = line;
}

/* May be called again with a smaller size; the buffer is kept and only the ring in use shrinks.
   Delay returns to 0 and gain to 1, so both must be set after this call. */
int zdsp_delay_line_init(zdsp_delay_line* line, int max_delay, int block) {
  if (line == NULL) return ZDSP_ERR_ARG;
  int32_t length = delay_line_length(max_delay, block);
  /* The buffer was sized at alloc; a longer line would run past it. */
  if (length > line->allocated_length) return ZDSP_ERR_ARG;
  line->ops = &delay_line_ops;
  line->length = length;
  if (length > 0) memset(line->buffer, 0, (size_t)length * sizeof(float));
  line->max_delay = max_delay > 0 ? max_delay : 0;
  line->gain = 1.0f;
  line->write_position = 0;
  line->delay = 0;
  line->flushed = 1;
  return ZDSP_OK;
}

/* Accepts 0 up to and including max_delay. Only the read distance changes: stored samples stay,
   and the next process call jumps straight to the new delay. */
int zdsp_delay_line_set_delay(zdsp_delay_line* line, int delay) {
  if (line == NULL || delay < 0 || delay > line->max_delay) return ZDSP_ERR_ARG;
  line->delay = delay;
  return ZDSP_OK;
}

int zdsp_delay_line_get_delay(const zdsp_delay_line* line, int* out) {
  if (line == NULL || out == NULL) return ZDSP_ERR_ARG;
  *out = line->delay;
  return ZDSP_OK;
}

int zdsp_delay_line_get_max_delay(const zdsp_delay_line* line) { return line == NULL ? 0 : line->max_delay; }

int zdsp_delay_line_set_gain(zdsp_delay_line* line, float gain) {
  if (line == NULL) return ZDSP_ERR_ARG;
  line->gain = gain;
  return ZDSP_OK;
}

int zdsp_delay_line_get_gain(const zdsp_delay_line* line, float* out) {
  if (line == NULL || out == NULL) return ZDSP_ERR_ARG;
  *out = line->gain;
  return ZDSP_OK;
}

int zdsp_delay_line_get_id(zdsp_filter* filter) {
  (void)filter;
  return ZDSP_ID_DELAY_LINE;
}

int zdsp_delay_line_flush(zdsp_filter* filter) {
  zdsp_delay_line* line = (zdsp_delay_line*)filter;
  /* The flag saves clearing a ring that has not been used since the last init or flush. Delay and
     gain survive a flush. */
  if (line->flushed) return ZDSP_OK;
  if (line->length > 0) memset(line->buffer, 0, (size_t)line->length * sizeof(float));
  line->write_position = 0;
  line->flushed = 1;
  return ZDSP_OK;
}

/* A null destination, or a mode that is neither write nor add, produces no output, while the
   caller's ring still advances. */
static void emit(float* destination, const float* from, int n, float gain, int mode) {
  if (destination == NULL) return;
  if (mode == ZDSP_MODE_WRITE) {
    zdsp_vector_mul_scalar(destination, from, (uint32_t)n, gain);
  } else if (mode == ZDSP_MODE_ADD) {
    zdsp_vector_mul_scalar_acc(destination, from, (uint32_t)n, gain);
  }
}

/* A null source reads the last frames again without storing anything or moving the write position,
   so one stored block can be read several times with different delays. */
int zdsp_delay_line_process(zdsp_filter* filter, zdsp_context* context, const float* source, float* destination,
                            int frames, int mode) {
  (void)context;
  zdsp_delay_line* line = (zdsp_delay_line*)filter;
  line->flushed = 0;
  if (frames <= 0) return ZDSP_OK;
  if (line->length == 0) {
    if (source != NULL) {
      emit(destination, source, frames, line->gain, mode);
    } else if (mode == ZDSP_MODE_WRITE && destination != NULL) {
      memset(destination, 0, (size_t)frames * sizeof(float));
    }
    return ZDSP_OK;
  }

  const int32_t length = line->length;
  const int32_t delay = line->delay;
  /* Without input the write position already lies past the block, so the start goes back by frames
     as well. At write position 100 with delay 10 and 32 frames, reading covers 58 to 89. */
  int64_t back = (int64_t)delay + (source != NULL ? 0 : frames);
  int64_t start = ((int64_t)line->write_position - back) % length;
  /* The remainder is negative when the start lies before the buffer: in a ring of 132, write
     position 5 and delay 20 give -15, which becomes 117. */
  int32_t read = (int32_t)(start < 0 ? start + length : start);
  int remaining = frames;
  /* Each piece ends where the read or write position meets the end of the ring. With a ring of
     132, write position 0, delay 3 and 8 frames, the first piece reads 129 to 131, and the second
     stores 3 to 7 and reads 0 to 4. */
  while (remaining > 0) {
    int piece = remaining;
    if (piece > length - read) piece = length - read;
    if (source != NULL) {
      int32_t write = line->write_position;
      if (piece > length - write) piece = length - write;
      /* The step is stored before it is read: a delay shorter than the step reads this step's
       * own input back, and in-place use (source == destination) overwrites only input already
       * stored. Bounded so that the store never reaches history still to be read. */
      if (delay > 0 && piece > length - delay) piece = length - delay;
      memcpy(line->buffer + write, source, (size_t)piece * sizeof(float));
      emit(destination, delay > 0 ? line->buffer + read : line->buffer + write, piece, line->gain, mode);
      write += piece;
      line->write_position = write == length ? 0 : write;
      source += piece;
    } else {
      emit(destination, line->buffer + read, piece, line->gain, mode);
    }
    if (destination != NULL) destination += piece;
    read += piece;
    if (read == length) read = 0;
    remaining -= piece;
  }
  return ZDSP_OK;
}
