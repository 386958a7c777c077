/* What the measurement stimuli tell and what they sound like: the events of a run, the state the
 * watchdog reads, and the weighting that outputs of speaker type 3 hear them through. Shared by
 * the stimuli stage and the instance's stimuli calls (zhdsp/zhdsp_stimuli.h). */
#ifndef ZHDSP_STIMULI_TYPES_H
#define ZHDSP_STIMULI_TYPES_H

#include <stdint.h>

#include "zdsp/zdsp_iir.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Events sent to the callback, on the audio thread. */
enum {
  ZHDSP_STIMULI_EVENT_STARTED = 0,        /* the first channel is reported (channel 0) */
  ZHDSP_STIMULI_EVENT_FINISHED = 1,       /* sequence done (its last channel), or watchdog stop (-1) */
  ZHDSP_STIMULI_EVENT_CHANNEL_BEGIN = 2,  /* the source moved to this channel */
  ZHDSP_STIMULI_EVENT_CHANNEL_END = 3,    /* the source left this channel (also at the end) */
  ZHDSP_STIMULI_EVENT_CHANNEL_PLAYING = 4 /* once per channel, on a later block of it */
};

typedef struct zhdsp_stimuli_event {
  int32_t event;
  int32_t channel;
} zhdsp_stimuli_event;

/* Runs on the audio thread and must not block; the record is valid only during the call. */
typedef void (*zhdsp_stimuli_callback)(void* user, const zhdsp_stimuli_event* event);

typedef struct zhdsp_stimuli_state {
  float progress;         /* of the whole sequence, 0..1 (0 while looping) */
  float segment_position; /* within the current channel's entry, 0..1 */
  int32_t channel;
} zhdsp_stimuli_state;

/* The weighting biquads of a speaker-type-3 output at a rate. */
void zhdsp_stimuli_weighting(int sample_rate, zdsp_iir_section biquads[2]);

#ifdef __cplusplus
}
#endif

#endif
