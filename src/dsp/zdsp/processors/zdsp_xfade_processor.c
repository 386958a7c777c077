#include "zdsp/zdsp_xfade_processor.h"

#include <math.h>
#include <string.h>

#include "zdsp/zdsp_vector.h"
#include "zdsp_internal.h"

/* The request functions run on a loader thread while the audio thread processes: the words they
 * share are read and written atomically. A release store of a request publishes what the loader
 * wrote into the idle lane before it; the acquire load in the process routine picks it up. */
#define XF_LOAD(field) __atomic_load_n(&(field), __ATOMIC_ACQUIRE)
#define XF_STORE(field, value) __atomic_store_n(&(field), (value), __ATOMIC_RELEASE)
/* A request is cleared only after the state it leads to has been stored, so that a loader never
 * sees "no request, steady state" in between and loads the lane that is about to fade in. */
#define XF_DONE(field) __atomic_store_n(&(field), 0, __ATOMIC_RELEASE)

/* Places a request with its control stamp; the release store of the request publishes the stamp. */
static void place_request(zdsp_xfade_processor* xfade, int request, uint64_t stamp) {
  __atomic_store_n(&xfade->pending_stamp, stamp, __ATOMIC_RELAXED);
  XF_STORE(xfade->pending, request);
}

static const zdsp_processor_ops xfade_ops = {
    .get_id = zdsp_xfade_processor_get_id,
    .get_latency = zdsp_xfade_processor_get_latency,
    .flush = zdsp_xfade_processor_flush,
    .process = zdsp_xfade_processor_process,
    .get_response_length = zdsp_xfade_processor_get_response_length,
};

static int32_t round_up_blocks(int64_t samples, int32_t block) {
  if (samples <= 0 || block <= 0) return samples > 0 ? (int32_t)samples : 0;
  return (int32_t)((samples + block - 1) / block * block);
}

static int config_valid(const zdsp_xfade_processor_config* config) {
  return config != NULL && config->ramp_length >= 0 && config->num_inputs >= 0 && config->num_outputs >= 0 &&
         zdsp_is_power_of_two(config->block_size) && config->lane0_alloc != NULL;
}

static zdsp_processor* alloc_member(zdsp_allocator* allocator, zdsp_xfade_alloc_fn alloc, void* user, int index) {
  zdsp_processor* processor = NULL;
  uint64_t saved[ZDSP_NUM_BANKS];
  zdsp_allocator_get_current_scratch_offset(allocator, saved);
  alloc(allocator, &processor, user, index);
  zdsp_allocator_restore_scratch_offset(allocator, saved);
  return processor;
}

void zdsp_xfade_processor_alloc(zdsp_allocator* allocator, zdsp_xfade_processor** out,
                                const zdsp_xfade_processor_config* config) {
  if (!config_valid(config)) {
    zdsp_allocator_set_bad(allocator, "xfade: configuration error");
    return;
  }
  zdsp_xfade_processor* xfade = (zdsp_xfade_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*xfade), 1);
  int32_t length = round_up_blocks(config->ramp_length, config->block_size);
  /* Never an empty block: its first word carries the not-yet-filled mark. */
  size_t ramp_bytes = (size_t)(length > 0 ? length : 1) * sizeof(float);
  float* ramp = (float*)ZDSP_ALLOC_SHARED(allocator, ramp_bytes,
                                          zdsp_create_hashed_index("zdsp_real", (uint64_t)length, "xfade"));
  int channels = zdsp_max_int(config->num_inputs, config->num_outputs);
  size_t block = (size_t)config->block_size;
  float** segment_inputs = (float**)zdsp_alloc_scratch(allocator, (size_t)config->num_inputs, sizeof(float*));
  float** segment_outputs = (float**)zdsp_alloc_scratch(allocator, (size_t)config->num_outputs, sizeof(float*));
  /* The pointers to the scratch buffers are fixed at alloc, so their array is persistent. */
  float** buffers = (float**)zdsp_alloc_persistent(allocator, (size_t)channels, sizeof(float*), 1);
  if (xfade == NULL || ramp == NULL || segment_inputs == NULL || segment_outputs == NULL || buffers == NULL) {
    zdsp_allocator_set_bad(allocator, "xfade: out of memory");
    return;
  }
  int store = !zdsp_in_safe_space(buffers);
  for (int i = 0; i < channels; ++i) {
    float* buffer = (float*)zdsp_alloc_scratch(allocator, block, sizeof(float));
    if (store) buffers[i] = buffer;
  }
  float* fade_out = (float*)zdsp_alloc_scratch(allocator, block, sizeof(float));

  zdsp_processor* bypass = NULL;
  zdsp_processor* lane0 = NULL;
  zdsp_processor* lane1 = NULL;
  if (config->bypass_alloc != NULL) {
    bypass = alloc_member(allocator, config->bypass_alloc, config->bypass_user, -1);
  }
  lane0 = alloc_member(allocator, config->lane0_alloc, config->lane0_user, 0);
  if (config->lane1_alloc != NULL) {
    lane1 = alloc_member(allocator, config->lane1_alloc, config->lane1_user, 1);
  }
  if (!zdsp_allocator_good(allocator) || fade_out == NULL) return;

  xfade->ops = &xfade_ops;
  xfade->ramp = ramp;
  xfade->ramp_length = length;
  xfade->segment_inputs = segment_inputs;
  xfade->segment_outputs = segment_outputs;
  xfade->buffers = buffers;
  xfade->fade_out = fade_out;
  xfade->bypass = bypass;
  xfade->lanes[0] = lane0;
  xfade->lanes[1] = lane1;
  xfade->num_inputs = config->num_inputs;
  xfade->num_outputs = config->num_outputs;
  xfade->block_size = config->block_size;
  if (out != NULL) *out = xfade;
}

static void single_lane_routine(zdsp_xfade_processor* xfade, zdsp_context* context, float* const* inputs,
                                int num_inputs, float* const* outputs, int num_outputs, int frames);
static void dual_lane_routine(zdsp_xfade_processor* xfade, zdsp_context* context, float* const* inputs, int num_inputs,
                              float* const* outputs, int num_outputs, int frames);

int zdsp_xfade_processor_init(zdsp_xfade_processor* xfade, const zdsp_xfade_processor_config* config) {
  if (xfade == NULL || !config_valid(config)) return ZDSP_ERR_ARG;
  int32_t length = round_up_blocks(config->ramp_length, config->block_size);
  if (length != xfade->ramp_length || config->num_inputs > xfade->num_inputs ||
      config->num_outputs > xfade->num_outputs || config->block_size > xfade->block_size) {
    return ZDSP_ERR_ARG; /* the ramp and buffers were laid out for another configuration */
  }
  xfade->block_size = config->block_size;
  xfade->num_lanes = config->lane1_alloc != NULL ? 2 : 1;
  XF_STORE(xfade->active_lane, 0);
  if (length > 0 && zdsp_shared_mem_is_uninitialized(xfade->ramp)) {
    const double pi = 3.14159265358979323846;
    for (int32_t i = 0; i < length; ++i) {
      xfade->ramp[i] = (float)((1.0 - cos(pi * (double)i / (double)length)) / 2.0);
    }
  }
  xfade->routine = xfade->num_lanes == 2 ? dual_lane_routine : single_lane_routine;
  XF_STORE(xfade->state, ZDSP_XFADE_NORMAL);
  XF_STORE(xfade->pending, ZDSP_XFADE_REQUEST_NONE);
  XF_STORE(xfade->running, 0);
  xfade->ramp_position = 0;
  xfade->countdown = 0;
  xfade->phase = 0;
  xfade->adopt = NULL;
  return ZDSP_OK;
}

int zdsp_xfade_processor_set_adopt(zdsp_xfade_processor* xfade, zdsp_xfade_adopt_fn adopt) {
  if (xfade == NULL) return ZDSP_ERR_ARG;
  xfade->adopt = adopt;
  return ZDSP_OK;
}

int zdsp_xfade_processor_get_active_lane(const zdsp_xfade_processor* xfade, int* out) {
  if (xfade == NULL || out == NULL) return ZDSP_ERR_ARG;
  *out = XF_LOAD(xfade->active_lane);
  return ZDSP_OK;
}

int zdsp_xfade_processor_get_idle_lane(const zdsp_xfade_processor* xfade) {
  if (xfade == NULL) return -1;
  int active = XF_LOAD(xfade->active_lane);
  if (XF_LOAD(xfade->running) && XF_LOAD(xfade->state) != ZDSP_XFADE_BYPASSED) {
    return (active + 1) % xfade->num_lanes;
  }
  return active;
}

static int in_bypass_states(int state) {
  return state == ZDSP_XFADE_BYPASS_WARMUP || state == ZDSP_XFADE_FADE_TO_BYPASS || state == ZDSP_XFADE_BYPASSED;
}

int zdsp_xfade_processor_set_active_lane(zdsp_xfade_processor* xfade, int lane) {
  if (xfade == NULL) return ZDSP_ERR_ARG;
  if (xfade->num_lanes == 1) return lane == 0 ? ZDSP_OK : ZDSP_ERR_ARG;
  if (lane < 0 || lane > 1) return ZDSP_ERR_ARG;
  int state = XF_LOAD(xfade->state);
  if (lane == XF_LOAD(xfade->active_lane) || state == ZDSP_XFADE_BYPASSED) return ZDSP_OK;
  if (XF_LOAD(xfade->running) && (XF_LOAD(xfade->pending) != ZDSP_XFADE_REQUEST_NONE || state != ZDSP_XFADE_NORMAL)) {
    return ZDSP_ERR_BUSY;
  }
  place_request(xfade, ZDSP_XFADE_REQUEST_SWITCH, zdsp_control_stamp());
  return ZDSP_OK;
}

int zdsp_xfade_processor_prepare_for_xfade(zdsp_xfade_processor* xfade) {
  if (xfade == NULL) return ZDSP_ERR_ARG;
  if (!XF_LOAD(xfade->running)) return ZDSP_OK;
  if (XF_LOAD(xfade->pending) != ZDSP_XFADE_REQUEST_NONE) return ZDSP_ERR_BUSY;
  if (xfade->num_lanes == 1 && !in_bypass_states(XF_LOAD(xfade->state))) {
    place_request(xfade, ZDSP_XFADE_REQUEST_BYPASS, zdsp_control_stamp());
  }
  return ZDSP_OK;
}

int zdsp_xfade_processor_ready_for_xfade(const zdsp_xfade_processor* xfade, int* out) {
  if (xfade == NULL || out == NULL) return ZDSP_ERR_ARG;
  if (!XF_LOAD(xfade->running)) {
    *out = 1;
    return ZDSP_OK;
  }
  /* A request that the audio thread has not taken yet is a transition about to start: the idle
   * lane may already be the one it is going to fade in. */
  int state = XF_LOAD(xfade->state);
  int ready;
  if (XF_LOAD(xfade->pending) != ZDSP_XFADE_REQUEST_NONE) {
    ready = 0;
  } else if (xfade->num_lanes == 2) {
    ready = state == ZDSP_XFADE_NORMAL || state == ZDSP_XFADE_BYPASSED;
  } else {
    ready = state == ZDSP_XFADE_BYPASSED;
  }
  *out = ready;
  return ZDSP_OK;
}

int zdsp_xfade_processor_execute_xfade(zdsp_xfade_processor* xfade) {
  if (xfade == NULL) return ZDSP_ERR_ARG;
  int running = XF_LOAD(xfade->running);
  if (running && XF_LOAD(xfade->pending) != ZDSP_XFADE_REQUEST_NONE) return ZDSP_ERR_BUSY;
  int state = XF_LOAD(xfade->state);
  if (xfade->num_lanes == 2) {
    if (state == ZDSP_XFADE_BYPASSED) return ZDSP_OK; /* the loaded lane plays once bypass ends */
    /* Before the first process call the filter went into the active lane, the one that is
     * about to play: switching away from it would lose it. */
    if (!running) return ZDSP_OK;
    if (state != ZDSP_XFADE_NORMAL) return ZDSP_ERR_BUSY;
    place_request(xfade, ZDSP_XFADE_REQUEST_SWITCH, zdsp_control_stamp());
    return ZDSP_OK;
  }
  if (running && state != ZDSP_XFADE_BYPASSED) return ZDSP_ERR_BUSY;
  place_request(xfade, ZDSP_XFADE_REQUEST_NORMAL, zdsp_control_stamp());
  return ZDSP_OK;
}

int zdsp_xfade_processor_cancel_xfade(zdsp_xfade_processor* xfade) {
  if (xfade == NULL) return ZDSP_ERR_ARG;
  if (!XF_LOAD(xfade->running)) return ZDSP_OK;
  if (XF_LOAD(xfade->pending) != ZDSP_XFADE_REQUEST_NONE) return ZDSP_ERR_BUSY;
  int state = XF_LOAD(xfade->state);
  if (xfade->num_lanes == 2) return state == ZDSP_XFADE_NORMAL ? ZDSP_OK : ZDSP_ERR_BUSY;
  if (state != ZDSP_XFADE_BYPASSED) return ZDSP_ERR_BUSY;
  place_request(xfade, ZDSP_XFADE_REQUEST_NORMAL, zdsp_control_stamp());
  return ZDSP_OK;
}

static int set_bypass(zdsp_xfade_processor* xfade, int bypass, uint64_t stamp) {
  if (xfade == NULL) return ZDSP_ERR_ARG;
  if (!XF_LOAD(xfade->running)) {
    XF_STORE(xfade->state, bypass ? ZDSP_XFADE_BYPASSED : ZDSP_XFADE_NORMAL);
    XF_STORE(xfade->pending, ZDSP_XFADE_REQUEST_NONE);
    return ZDSP_OK;
  }
  if (bypass && in_bypass_states(XF_LOAD(xfade->state))) return ZDSP_OK;
  if (XF_LOAD(xfade->pending) != ZDSP_XFADE_REQUEST_NONE) return ZDSP_ERR_BUSY;
  place_request(xfade, bypass ? ZDSP_XFADE_REQUEST_BYPASS : ZDSP_XFADE_REQUEST_NORMAL, stamp);
  return ZDSP_OK;
}

int zdsp_xfade_processor_set_bypass(zdsp_xfade_processor* xfade, int bypass) {
  return set_bypass(xfade, bypass, zdsp_control_stamp());
}

int zdsp_xfade_processor_set_bypass_in_block(zdsp_xfade_processor* xfade, int bypass) {
  return set_bypass(xfade, bypass, 0);
}

int zdsp_xfade_processor_get_bypass(const zdsp_xfade_processor* xfade, int* out) {
  if (xfade == NULL || out == NULL) return ZDSP_ERR_ARG;
  int state = XF_LOAD(xfade->state);
  *out = XF_LOAD(xfade->pending) == ZDSP_XFADE_REQUEST_BYPASS || state == ZDSP_XFADE_FADE_TO_BYPASS ||
         state == ZDSP_XFADE_BYPASSED;
  return ZDSP_OK;
}

int zdsp_xfade_processor_get_id(zdsp_processor* processor) {
  (void)processor;
  return ZDSP_ID_XFADE_PROCESSOR;
}

int zdsp_xfade_processor_get_latency(zdsp_processor* processor) {
  zdsp_xfade_processor* xfade = (zdsp_xfade_processor*)processor;
  if (xfade == NULL) return ZDSP_ERR_ARG;
  int latency = 0;
  for (int i = 0; i < xfade->num_lanes; ++i) {
    if (xfade->lanes[i] == NULL) continue;
    int lane = zdsp_processor_get_latency(xfade->lanes[i]);
    if (lane > latency) latency = lane;
  }
  return latency;
}

/* Any lane may be the one that plays once this processor has settled. */
int zdsp_xfade_processor_get_response_length(zdsp_processor* processor) {
  zdsp_xfade_processor* xfade = (zdsp_xfade_processor*)processor;
  if (xfade == NULL) return 0;
  int length = 0;
  for (int i = 0; i < xfade->num_lanes; ++i) {
    if (xfade->lanes[i] != NULL) length = zdsp_max_int(length, zdsp_processor_get_settling(xfade->lanes[i]));
  }
  return length;
}

static void finish_transition(zdsp_xfade_processor* xfade);

int zdsp_xfade_processor_flush(zdsp_processor* processor) {
  zdsp_xfade_processor* xfade = (zdsp_xfade_processor*)processor;
  if (xfade == NULL) return ZDSP_ERR_ARG;
  for (int i = 0; i < xfade->num_lanes; ++i) {
    if (xfade->lanes[i] != NULL) zdsp_processor_flush(xfade->lanes[i]);
  }
  /* The processors were just reset: resuming the fade later would mix a stale position of the
   * outgoing one into the output, so the transition ends where it was going. */
  finish_transition(xfade);
  XF_STORE(xfade->running, 0);
  return ZDSP_OK;
}

int zdsp_xfade_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                                 float* const* outputs, int num_outputs, int frames, int mode) {
  (void)mode;
  zdsp_xfade_processor* xfade = (zdsp_xfade_processor*)processor;
  /* The scratch buffers hold one block. */
  if (frames > xfade->block_size) {
    ZDSP_ESCAPE(context, ZDSP_ERR_FRAMES);
    return ZDSP_ERR_FRAMES;
  }
  XF_STORE(xfade->running, 1);
  if (frames <= 0) return ZDSP_OK;
  xfade->routine(xfade, context, inputs, num_inputs, outputs, num_outputs, frames);
  return ZDSP_OK;
}

/* ---- the routines ---- */

typedef struct segment {
  float* const* inputs;
  float* const* outputs;
  int num_inputs;
  int num_outputs;
  int buffer_outputs; /* outputs a processor may write into the scratch buffers */
  int frames;
} segment;

static void run(zdsp_processor* processor, zdsp_context* context, const segment* s, float* const* outputs,
                int num_outputs) {
  zdsp_processor_process(processor, context, s->inputs, s->num_inputs, outputs, num_outputs, s->frames,
                         ZDSP_MODE_WRITE);
}

static void silence(const segment* s) {
  for (int o = 0; o < s->num_outputs; ++o) {
    if (s->outputs[o] != NULL) memset(s->outputs[o], 0, (size_t)s->frames * sizeof(float));
  }
}

/* Mixes outputs = outgoing x (1 - ramp) + incoming x ramp over the segment; silence stands in
 * for a missing processor. The incoming processor runs first, into scratch, so that both read the
 * inputs before anything is written to the outputs (which may be the same channels). */
static void fade(zdsp_xfade_processor* xfade, zdsp_context* context, const segment* s, zdsp_processor* outgoing,
                 zdsp_processor* incoming) {
  if (incoming != NULL) run(incoming, context, s, xfade->buffers, s->buffer_outputs);
  if (outgoing != NULL) {
    run(outgoing, context, s, s->outputs, s->num_outputs);
  } else {
    silence(s);
  }
  const float* ramp = xfade->ramp + xfade->ramp_position;
  uint32_t n = (uint32_t)s->frames;
  float* fade_out = xfade->fade_out;
  for (uint32_t k = 0; k < n; ++k) fade_out[k] = 1.0f - ramp[k];
  for (int o = 0; o < s->buffer_outputs; ++o) {
    float* out = s->outputs[o];
    if (out == NULL) continue;
    zdsp_vector_mul(out, out, fade_out, n);
    if (incoming != NULL) zdsp_vector_mul_acc(out, xfade->buffers[o], ramp, n);
  }
  xfade->ramp_position += s->frames;
}

/* Warms `warming` up into scratch and runs `playing` (silence when null) on the outputs. */
static void warm_up(zdsp_xfade_processor* xfade, zdsp_context* context, const segment* s, zdsp_processor* playing,
                    zdsp_processor* warming) {
  if (warming != NULL) run(warming, context, s, xfade->buffers, s->buffer_outputs);
  if (playing != NULL) {
    run(playing, context, s, s->outputs, s->num_outputs);
  } else {
    silence(s);
  }
  xfade->countdown -= s->frames;
}

static void set_segment(zdsp_xfade_processor* xfade, segment* s, float* const* inputs, int num_inputs,
                        float* const* outputs, int num_outputs, int offset, int frames) {
  if (offset == 0) {
    s->inputs = inputs;
    s->outputs = outputs;
  } else {
    int ni = zdsp_min_int(num_inputs, xfade->num_inputs);
    int no = zdsp_min_int(num_outputs, xfade->num_outputs);
    for (int i = 0; i < ni; ++i) {
      xfade->segment_inputs[i] = inputs[i] != NULL ? inputs[i] + offset : NULL;
    }
    for (int o = 0; o < no; ++o) {
      xfade->segment_outputs[o] = outputs[o] != NULL ? outputs[o] + offset : NULL;
    }
    s->inputs = xfade->segment_inputs;
    s->outputs = xfade->segment_outputs;
    num_inputs = ni;
    num_outputs = no;
  }
  int channels = zdsp_max_int(xfade->num_inputs, xfade->num_outputs);
  s->num_inputs = num_inputs;
  s->num_outputs = num_outputs;
  s->buffer_outputs = zdsp_min_int(num_outputs, channels);
  s->frames = frames;
}

static int remaining_ramp(const zdsp_xfade_processor* xfade) {
  int left = xfade->ramp_length - xfade->ramp_position;
  return left > 0 ? left : 0;
}

/* What plays in each state. A steady state plays one processor and takes requests; a warm-up
 * plays one and runs the incoming one unheard until it has settled; a fade mixes the two over
 * the ramp. The roles name processors relative to the active lane at the time of the step. */
enum { ROLE_NONE, ROLE_LANE, ROLE_IDLE, ROLE_BYPASS };
enum { KIND_STEADY, KIND_WARMUP, KIND_FADE };

typedef struct xfade_state {
  uint8_t kind;
  uint8_t heard;    /* steady: on the outputs; warm-up: still heard; fade: fading out */
  uint8_t incoming; /* warm-up: settling unheard; fade: fading in */
  uint8_t next;     /* after the warm-up or the fade */
  uint8_t switches; /* the end of the fade makes the idle lane the active one */
} xfade_state;

static const xfade_state states[] = {
    [ZDSP_XFADE_NORMAL] = {KIND_STEADY, ROLE_LANE, ROLE_NONE, ZDSP_XFADE_NORMAL, 0},
    [ZDSP_XFADE_BYPASS_WARMUP] = {KIND_WARMUP, ROLE_LANE, ROLE_BYPASS, ZDSP_XFADE_FADE_TO_BYPASS, 0},
    [ZDSP_XFADE_FADE_TO_BYPASS] = {KIND_FADE, ROLE_LANE, ROLE_BYPASS, ZDSP_XFADE_BYPASSED, 0},
    [ZDSP_XFADE_BYPASSED] = {KIND_STEADY, ROLE_BYPASS, ROLE_NONE, ZDSP_XFADE_BYPASSED, 0},
    [ZDSP_XFADE_LANE_WARMUP] = {KIND_WARMUP, ROLE_BYPASS, ROLE_LANE, ZDSP_XFADE_FADE_TO_LANE, 0},
    [ZDSP_XFADE_FADE_TO_LANE] = {KIND_FADE, ROLE_BYPASS, ROLE_LANE, ZDSP_XFADE_NORMAL, 0},
    [ZDSP_XFADE_IDLE_WARMUP] = {KIND_WARMUP, ROLE_LANE, ROLE_IDLE, ZDSP_XFADE_LANE_XFADE, 0},
    [ZDSP_XFADE_LANE_XFADE] = {KIND_FADE, ROLE_LANE, ROLE_IDLE, ZDSP_XFADE_NORMAL, 1},
};

static void finish_transition(zdsp_xfade_processor* xfade) {
  const int state = XF_LOAD(xfade->state);
  if (state < 0 || state >= (int)(sizeof(states) / sizeof(states[0]))) return;
  const xfade_state* st = &states[state];
  if (st->kind == KIND_WARMUP) st = &states[st->next]; /* a warm-up leads into its fade */
  if (st->kind == KIND_FADE) {
    if (st->switches) XF_STORE(xfade->active_lane, 1 - XF_LOAD(xfade->active_lane));
    XF_STORE(xfade->state, st->next);
  }
  xfade->countdown = 0;
  xfade->ramp_position = 0;
  xfade->phase = 0;
}

/* The requests a steady state turns into a transition; every other request is dropped there. */
typedef struct xfade_transition {
  uint8_t from;
  uint8_t request;
  uint8_t incoming;
  uint8_t warmup;
  uint8_t fade;
} xfade_transition;

static const xfade_transition transitions[] = {
    {ZDSP_XFADE_NORMAL, ZDSP_XFADE_REQUEST_SWITCH, ROLE_IDLE, ZDSP_XFADE_IDLE_WARMUP, ZDSP_XFADE_LANE_XFADE},
    {ZDSP_XFADE_NORMAL, ZDSP_XFADE_REQUEST_BYPASS, ROLE_BYPASS, ZDSP_XFADE_BYPASS_WARMUP, ZDSP_XFADE_FADE_TO_BYPASS},
    {ZDSP_XFADE_BYPASSED, ZDSP_XFADE_REQUEST_NORMAL, ROLE_LANE, ZDSP_XFADE_LANE_WARMUP, ZDSP_XFADE_FADE_TO_LANE},
};

static zdsp_processor* member(const zdsp_xfade_processor* xfade, int role, int active) {
  switch (role) {
    case ROLE_LANE:
      return xfade->lanes[active];
    case ROLE_IDLE:
      return xfade->num_lanes == 2 ? xfade->lanes[1 - active] : NULL;
    case ROLE_BYPASS:
      return xfade->bypass;
    default:
      return NULL;
  }
}

/* The incoming processor runs unheard until its output is settled, in whole blocks. An idle lane
 * takes over the input history of the lane that plays, where it can, and then needs only what
 * depends on its own filters; otherwise it starts from rest and runs for its latency or the length
 * of its response, whichever is longer. */
static void begin_transition(zdsp_xfade_processor* xfade, zdsp_processor* incoming, zdsp_processor* twin, int warmup,
                             int fade) {
  int settling = 0;
  if (incoming != NULL) {
    settling = twin != NULL && xfade->adopt != NULL ? xfade->adopt(incoming, twin) : -1;
    if (settling < 0) {
      zdsp_processor_flush(incoming);
      settling = zdsp_processor_get_settling(incoming);
    }
  }
  xfade->countdown = round_up_blocks(settling, xfade->block_size);
  xfade->ramp_position = 0;
  XF_STORE(xfade->state, xfade->countdown > 0 ? warmup : fade);
}

/* Takes the pending request in a steady state: 1 when it started a transition. */
static int take_request(zdsp_xfade_processor* xfade, zdsp_context* context, int state, int active) {
  const int request = XF_LOAD(xfade->pending);
  if (request == ZDSP_XFADE_REQUEST_NONE) return 0;
  /* Asked for after the block began: the next block takes it. */
  if (!zdsp_context_sees(context, __atomic_load_n(&xfade->pending_stamp, __ATOMIC_RELAXED))) return 0;
  for (size_t i = 0; i < sizeof(transitions) / sizeof(transitions[0]); ++i) {
    const xfade_transition* t = &transitions[i];
    if (t->from != state || t->request != request) continue;
    zdsp_processor* incoming = member(xfade, t->incoming, active);
    if (t->incoming == ROLE_IDLE && incoming == NULL) break; /* one lane: nothing to switch to */
    zdsp_processor* twin = t->incoming == ROLE_IDLE ? member(xfade, ROLE_LANE, active) : NULL;
    begin_transition(xfade, incoming, twin, t->warmup, t->fade);
    XF_DONE(xfade->pending);
    return 1;
  }
  /* While bypassed a lane switch needs no fade: the other lane plays once the bypass is left. */
  if (state == ZDSP_XFADE_BYPASSED && request == ZDSP_XFADE_REQUEST_SWITCH && xfade->num_lanes == 2) {
    XF_STORE(xfade->active_lane, 1 - active);
  }
  XF_DONE(xfade->pending);
  return 0;
}

/* One step of the state machine: consumes up to `left` samples, returns how many it consumed
 * (0 when it only changed state). */
static int step(zdsp_xfade_processor* xfade, zdsp_context* context, float* const* inputs, int num_inputs,
                float* const* outputs, int num_outputs, int done, int left) {
  int state = XF_LOAD(xfade->state);
  if (state < 0 || state >= (int)(sizeof(states) / sizeof(states[0]))) state = ZDSP_XFADE_BYPASSED;
  const xfade_state* st = &states[state];
  /* A processor driven in parts of a block (a share of it computed ahead) changes state where a
   * whole-block call would: at the next block boundary. */
  if (st->kind == KIND_STEADY && xfade->phase == 0 && take_request(xfade, context, state, XF_LOAD(xfade->active_lane)))
    return 0;
  const int active = XF_LOAD(xfade->active_lane);
  zdsp_processor* heard = member(xfade, st->heard, active);
  zdsp_processor* incoming = member(xfade, st->incoming, active);
  segment s;
  int n = xfade->phase == 0 ? left : zdsp_min_int(left, xfade->block_size - xfade->phase);

  switch (st->kind) {
    case KIND_STEADY:
      set_segment(xfade, &s, inputs, num_inputs, outputs, num_outputs, done, n);
      if (heard != NULL) {
        run(heard, context, &s, s.outputs, s.num_outputs);
      } else {
        silence(&s);
      }
      return n;
    case KIND_WARMUP:
      n = zdsp_max_int(zdsp_min_int(n, xfade->countdown), 0);
      if (n > 0) {
        set_segment(xfade, &s, inputs, num_inputs, outputs, num_outputs, done, n);
        warm_up(xfade, context, &s, heard, incoming);
      }
      if (xfade->countdown <= 0) {
        xfade->ramp_position = 0;
        XF_STORE(xfade->state, st->next);
      }
      return n;
    default:
      n = zdsp_min_int(n, remaining_ramp(xfade));
      if (n > 0) {
        set_segment(xfade, &s, inputs, num_inputs, outputs, num_outputs, done, n);
        fade(xfade, context, &s, heard, incoming);
      }
      if (remaining_ramp(xfade) == 0) {
        if (st->switches) XF_STORE(xfade->active_lane, 1 - active);
        XF_STORE(xfade->state, st->next);
      }
      return n;
  }
}

static void run_routine(zdsp_xfade_processor* xfade, zdsp_context* context, float* const* inputs, int num_inputs,
                        float* const* outputs, int num_outputs, int frames) {
  int done = 0;
  /* Every state change consumes nothing; a call makes at most a handful of them. */
  int changes = 0;
  while (done < frames && changes < 16) {
    int n = step(xfade, context, inputs, num_inputs, outputs, num_outputs, done, frames - done);
    if (n == 0) {
      ++changes;
    } else {
      done += n;
      xfade->phase = (xfade->phase + n) % xfade->block_size;
    }
  }
}

static void single_lane_routine(zdsp_xfade_processor* xfade, zdsp_context* context, float* const* inputs,
                                int num_inputs, float* const* outputs, int num_outputs, int frames) {
  if (xfade->lanes[0] == NULL) {
    ZDSP_ESCAPE(context, ZDSP_ERR_ARG);
    return;
  }
  run_routine(xfade, context, inputs, num_inputs, outputs, num_outputs, frames);
}

static void dual_lane_routine(zdsp_xfade_processor* xfade, zdsp_context* context, float* const* inputs, int num_inputs,
                              float* const* outputs, int num_outputs, int frames) {
  if (xfade->lanes[0] == NULL || xfade->lanes[1] == NULL) {
    ZDSP_ESCAPE(context, ZDSP_ERR_ARG);
    return;
  }
  run_routine(xfade, context, inputs, num_inputs, outputs, num_outputs, frames);
}
