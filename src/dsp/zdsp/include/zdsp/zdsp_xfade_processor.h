#ifndef ZDSP_XFADE_PROCESSOR_H
#define ZDSP_XFADE_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Switches click-free between one or two lanes and an optional bypass processor, all taking the
 * same inputs and producing the same outputs. With two lanes a new filter goes into the idle lane
 * while the active one plays, and the idle lane is warmed up and cross-faded in. With one lane the
 * lane is faded out to the bypass (or silence), loaded, warmed up and faded back in. A warm-up
 * runs the incoming processor unheard on the live input until its output has settled: for its
 * latency or the length of its response, whichever is longer (zdsp_processor_get_settling), in
 * whole blocks; both processors run meanwhile. All processors with the same ramp length share one
 * raised-cosine ramp.
 */

/* Allocates a lane (index 0 or 1) or the bypass (index -1). */
typedef void (*zdsp_xfade_alloc_fn)(zdsp_allocator* allocator, zdsp_processor** processor, void* user, int index);

typedef struct zdsp_xfade_processor_config {
  int32_t ramp_length; /* samples; rounded up to a whole number of blocks */
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t block_size; /* a power of two */
  zdsp_xfade_alloc_fn lane0_alloc;
  void* lane0_user;
  zdsp_xfade_alloc_fn lane1_alloc; /* null: one lane */
  void* lane1_user;
  zdsp_xfade_alloc_fn bypass_alloc; /* null: no bypass processor, silence instead */
  void* bypass_user;
} zdsp_xfade_processor_config;

/* States of the switch. */
enum {
  ZDSP_XFADE_NORMAL = 0,
  ZDSP_XFADE_BYPASS_WARMUP = 1,
  ZDSP_XFADE_FADE_TO_BYPASS = 2,
  ZDSP_XFADE_BYPASSED = 3,
  ZDSP_XFADE_LANE_WARMUP = 4,
  ZDSP_XFADE_FADE_TO_LANE = 5,
  ZDSP_XFADE_IDLE_WARMUP = 6,
  ZDSP_XFADE_LANE_XFADE = 7
};

/* Requests handed to the process routine. */
enum {
  ZDSP_XFADE_REQUEST_NONE = 0,
  ZDSP_XFADE_REQUEST_NORMAL = 1,
  ZDSP_XFADE_REQUEST_BYPASS = 2,
  ZDSP_XFADE_REQUEST_SWITCH = 3
};

/* Lets the idle lane take over the input history of the lane that plays at the start of a lane
 * switch: returns the samples it then still needs to settle, or a negative value when it cannot
 * (it is then flushed and warmed up from rest). Called on the audio thread between blocks. */
typedef int (*zdsp_xfade_adopt_fn)(zdsp_processor* incoming, zdsp_processor* playing);

typedef struct zdsp_xfade_processor zdsp_xfade_processor;
typedef void (*zdsp_xfade_routine)(zdsp_xfade_processor* xfade, zdsp_context* context, float* const* inputs,
                                   int num_inputs, float* const* outputs, int num_outputs, int frames);

struct zdsp_xfade_processor {
  const zdsp_processor_ops* ops;
  zdsp_xfade_routine routine;
  zdsp_processor* lanes[2];
  zdsp_processor* bypass;
  int32_t block_size;
  int32_t num_lanes;
  int32_t active_lane;
  int32_t state;          /* read by other threads: accessed atomically */
  int32_t pending;        /* written by other threads: accessed atomically */
  uint64_t pending_stamp; /* the control stamp of the pending request, published with it */
  float* ramp;
  int32_t ramp_length; /* L: the configured length rounded up to whole blocks */
  int32_t ramp_position;
  int32_t countdown;
  int32_t phase;   /* samples into the current block: requests are taken at block boundaries only */
  uint8_t running; /* accessed atomically */
  int32_t num_inputs;
  int32_t num_outputs;
  zdsp_xfade_adopt_fn adopt; /* null: an idle lane always warms up from rest */
  /* scratch */
  float** segment_inputs;
  float** segment_outputs;
  float** buffers; /* max(inputs, outputs) channels of one block */
  float* fade_out; /* the complementary ramp of one block */
};

void zdsp_xfade_processor_alloc(zdsp_allocator* allocator, zdsp_xfade_processor** out,
                                const zdsp_xfade_processor_config* config);
int zdsp_xfade_processor_init(zdsp_xfade_processor* xfade, const zdsp_xfade_processor_config* config);

/* After init: how an idle lane takes over the history of the playing one (null: it does not). */
int zdsp_xfade_processor_set_adopt(zdsp_xfade_processor* xfade, zdsp_xfade_adopt_fn adopt);

int zdsp_xfade_processor_get_active_lane(const zdsp_xfade_processor* xfade, int* out);
/* The lane that may be loaded now; -1 for a null processor. */
int zdsp_xfade_processor_get_idle_lane(const zdsp_xfade_processor* xfade);
int zdsp_xfade_processor_set_active_lane(zdsp_xfade_processor* xfade, int lane);
int zdsp_xfade_processor_prepare_for_xfade(zdsp_xfade_processor* xfade);
int zdsp_xfade_processor_ready_for_xfade(const zdsp_xfade_processor* xfade, int* out);
int zdsp_xfade_processor_execute_xfade(zdsp_xfade_processor* xfade);
int zdsp_xfade_processor_cancel_xfade(zdsp_xfade_processor* xfade);
int zdsp_xfade_processor_set_bypass(zdsp_xfade_processor* xfade, int bypass);
/* The same from the audio thread inside a block, before the switch's own process call: the block
 * takes the request whatever the horizon of its context. */
int zdsp_xfade_processor_set_bypass_in_block(zdsp_xfade_processor* xfade, int bypass);
int zdsp_xfade_processor_get_bypass(const zdsp_xfade_processor* xfade, int* out);

int zdsp_xfade_processor_get_id(zdsp_processor* processor);
int zdsp_xfade_processor_get_latency(zdsp_processor* processor);
int zdsp_xfade_processor_get_response_length(zdsp_processor* processor);
int zdsp_xfade_processor_flush(zdsp_processor* processor);
/* Always writes the outputs; the mode is not used. */
int zdsp_xfade_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                                 float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
