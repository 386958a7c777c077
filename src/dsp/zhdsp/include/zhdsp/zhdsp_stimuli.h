#ifndef ZHDSP_STIMULI_H
#define ZHDSP_STIMULI_H

#include <stdint.h>

#include "zhdsp/zhdsp_stimuli_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Measurement stimuli: lane 1 of the instance's inner switch. Starting the stimuli fades the
 * instance over to this lane, stopping fades back to the filter lane. It plays a sequence of
 * logarithmic sweeps, one output after the other, or loops a level-calibration signal on one
 * output; every output has its own attenuation, and outputs of speaker type 3 hear the stimuli
 * through a fixed two-biquad weighting filter. A watchdog stops the stimuli when nobody has
 * polled zhdsp_stimuli_watchdog for more than two seconds of processed audio.
 *
 * Every function here takes the instance and answers 6 (ZHDSP_ERR_OFFLINE) for a null one. They
 * may be called from control threads while the audio thread processes: a start is handed to the
 * audio thread, which applies it before its next stimuli block; the progress the watchdog reads
 * is published by the audio thread after each block.
 */

typedef struct zhdsp zhdsp;

/* Plays the measurement sweep on each output of the sequence in turn, with half a second of
 * silence after each. A null sequence selects 0, 1, ..., O-1, 0. The first two blocks are silent.
 * 1 when the sequence is refused (a count outside 1..O+1, an entry outside the outputs) or the
 * switch to the stimuli lane is refused; nothing is switched then. */
int zhdsp_stimuli_start(zhdsp* instance, zhdsp_stimuli_callback callback, void* user, const int32_t* sequence,
                        int count);
/* Loops the 10..300 Hz sweep on a subwoofer output, pink noise on any other; one silent block
 * first. 1 for a channel outside the outputs or a refused switch. */
int zhdsp_stimuli_level_cal_start(zhdsp* instance, int channel);
/* Reads the progress and re-arms the watchdog. 3 for a null state, 1 when no consistent state
 * could be read. */
int zhdsp_stimuli_watchdog(zhdsp* instance, zhdsp_stimuli_state* state);
/* 0..100 dB; 3 for a channel outside the outputs or an attenuation out of range. The change
 * ramps over the next block. */
int zhdsp_stimuli_set_channel_atten(zhdsp* instance, int channel, float db);
int zhdsp_stimuli_get_channel_atten(zhdsp* instance, int channel, float* db);
/* Fades back to the filter lane; 1 when the switch is refused (a fade still under way). */
int zhdsp_stimuli_stop(zhdsp* instance);

#ifdef __cplusplus
}
#endif

#endif
