/*
 * Plays measurement signals, sweeps or pink noise, on the outputs as one lane of a crossfade
 * switch. A control thread checks a start, posts it in a request slot and then switches the lane
 * on; the audio thread picks the slot up at the top of a block without taking its lock. After a
 * stretch of silence each block runs from the source through one weighting filter per output to a
 * ramped attenuation. Progress goes back through a second counter-guarded record, which the
 * watchdog call reads. That call also has to come regularly, or the audio thread switches back to
 * lane 0 by itself. Set-up needs alloc, then init with the same sizes, before any other call.
 */
#include "zhdsp_stimuli_processor.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include "zdsp/zdsp_iir.h"
#include "zdsp/zdsp_stimuli.h"
#include "zdsp/zdsp_vector.h"
#include "zdsp/zdsp_xfade_processor.h"
#include "zhdsp_common.h"

/* Indices into the generators array: a sequence start plays the main sweep, while a level
   calibration takes the low sweep for a subwoofer and pink noise for other speaker types. */
enum { GEN_MAIN_SWEEP = 0, GEN_LOW_SWEEP = 1, GEN_PINK_NOISE = 2, NUM_GENERATORS = 3 };
/* Selects the source call in take_request: a sequence walks the posted list of outputs, a loop
   stays on the one posted output. */
enum { PLAY_SEQUENCE = 0, PLAY_LOOP = 1 };

#define WEIGHTING_BIQUADS 2
/* Measured in samples played, not wall time: 96000 samples at 48000 Hz. The silence before a
   signal does not count, because the counter only advances once the source runs. */
#define WATCHDOG_SECONDS 2
/* Tries of a control thread to read a state the audio thread is publishing at that moment. */
#define READ_TRIES 10000

/* A start handed from a control thread to the audio thread. `generation` is odd while a control
 * thread writes the slot and moves on by two with every start; the audio thread applies a slot
 * whose generation it has not applied yet, and skips one caught mid-write until the next block. */
typedef struct stimuli_request {
  /* 0 means that nothing was posted since init; the first start takes it from 0 over 1 to 2. */
  uint32_t generation;
  uint32_t writer; /* 1 while a control thread holds the slot */
  int32_t mode;    /* PLAY_* */
  int32_t generator;
  /* Valid entries in `sequence`, 1 to outputs + 1; entries beyond it may be left over from an
     earlier start. */
  int32_t length;
  int32_t output; /* the looped output */
  /* Samples of silence before the source runs: two blocks for a sequence, one for a level
     calibration. */
  int32_t preroll;
  zhdsp_stimuli_callback callback;
  void* user;
  int32_t* sequence; /* outputs + 1 entries */
} stimuli_request;

/* The source's state as the audio thread last saw it, for the watchdog: the generation of the
 * start it belongs to, between two increments of `sequence` (odd while the audio thread writes). */
typedef struct stimuli_published {
  uint32_t sequence;
  uint32_t generation;
  /* Floats are kept as their bit patterns so that integer atomics can carry them between the
     threads. */
  uint32_t progress; /* float bits */
  uint32_t segment;  /* float bits */
  int32_t channel;
} stimuli_published;

struct zhdsp_stimuli_processor {
  const zdsp_processor_ops* ops;
  zdsp_xfade_processor* xfade; /* the instance's inner switch: lane 1 is this processor */
  int32_t num_outputs;
  int32_t block_size;
  int32_t sample_rate;
  zdsp_stimuli_generator* generators[NUM_GENERATORS];
  zdsp_stimuli_source* source;
  int32_t* speaker_types;
  zdsp_iir_coefficients** weighting_coefficients;
  zdsp_iir_filter** weighting;
  float** scratch;     /* one block per output (allocator scratch) */
  uint32_t* target;    /* attenuation factor bits per output, written by control threads */
  /* The factor reached at the end of the last block, from which the next block's ramp sets out. */
  float* current;      /* attenuation factor per output (audio thread) */
  uint8_t* event_sent; /* event 4 sent, per channel */
  stimuli_request request;
  stimuli_published published;
  /* audio thread */
  uint32_t applied;  /* generation of the start in play; 0 before the first */
  int64_t counter;   /* samples played since the start (read by control threads) */
  int64_t mark;      /* the counter at the last watchdog poll (written by control threads) */
  int32_t preroll;   /* samples of silence still to play */
  int32_t has_state; /* a source state was reported since the start */
  float last_progress;
  /* -1 from a start until the first report, which is how send_events recognises that the signal
     has just begun. */
  int32_t last_channel;
  /* Set once the switch has accepted the return to lane 0, so the watchdog acts at most once per
     start. */
  int32_t watchdog_fired;
  zhdsp_stimuli_callback callback;
  void* user;
  /* The sizes the buffers were allocated for; init refuses any others, since the buffers cannot
     grow. */
  int32_t allocated_outputs;
  int32_t allocated_block;
};

static int stimuli_get_id(zdsp_processor* processor);
static int stimuli_get_latency(zdsp_processor* processor);
static int stimuli_flush(zdsp_processor* processor);
static int stimuli_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                           float* const* outputs, int num_outputs, int frames, int mode);

/* Signals start at once: nothing to settle. */
static const zdsp_processor_ops stimuli_ops = {
    .get_id = stimuli_get_id,
    .get_latency = stimuli_get_latency,
    .flush = stimuli_flush,
    .process = stimuli_process,
    .get_response_length = NULL,
};

/* The values are in the order a1, a2, b0, b1, b2, so only b0 = 1 is set and the output equals the
   input. */
static const zdsp_iir_section pass_through = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f};

/* ---- set-up ---- */

void zhdsp_stimuli_weighting(int sample_rate, zdsp_iir_section biquads[2]) {
  /* At 48000 Hz the ready-made coefficients are used and no cosine is evaluated; they agree with
     the formulas below at e = 1 up to rounding. */
  if (sample_rate == 48000) {
    static const zdsp_iir_section at48k[2] = {{-0.085169546f, 0.63954324f, 1.008974f, -0.19254959f, 0.45888382f},
                                              {-1.2309469f, 0.6058529f, 1.0f, -1.1234838f, 0.6058529f}};
    biquads[0] = at48k[0];
    biquads[1] = at48k[1];
    return;
  }
  /* Only the angles of the poles and zeros move with the rate, while a2 and b2 keep their radii.
     At 96000 Hz e is 0.5, so the angle 0.6588 becomes 0.3294. The factor before each cosine is
     twice the radius: 2 * sqrt(0.63954324) is about 1.59943. */
  const double e = 48000.0 / (double)sample_rate;
  const float b1 = (float)(-1.348780862138715 * cos(1.4288314129941873 * e));
  biquads[0].a1 = (float)(-1.5994289422190302 * cos(1.5175211571037615 * e));
  biquads[0].a2 = 0.63954324f;
  biquads[0].b0 = 1.008974f;
  /* The factor in b1 belongs to a numerator whose first coefficient is 1, so it is scaled by the
     same 1.008974 that b0 carries. */
  biquads[0].b1 = (float)((double)b1 * 1.008974);
  biquads[0].b2 = 0.45888382f;
  biquads[1].a1 = (float)(-1.5567310646808297 * cos(0.6588031617472405 * e));
  biquads[1].a2 = 0.6058529f;
  biquads[1].b0 = 1.0f;
  biquads[1].b1 = (float)(-1.5567310646808297 * cos(0.7645496072754773 * e));
  biquads[1].b2 = 0.6058529f;
}

void zhdsp_stimuli_alloc(zdsp_allocator* allocator, zhdsp_stimuli_processor** out, const zhdsp_io_config* io,
                         int block_size) {
  /* The upper limit on outputs also keeps the fixed arrays of ZDSP_MAX_CHANNELS + 1 entries, in
     start and take_request, large enough for every sequence. */
  if (io == NULL || io->num_outputs < 1 || io->num_outputs > ZDSP_MAX_CHANNELS || block_size <= 0) {
    zdsp_allocator_set_bad(allocator, "Stimuli: invalid arguments");
    return;
  }
  const size_t o = (size_t)io->num_outputs;
  zhdsp_stimuli_processor* s = (zhdsp_stimuli_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*s), 1);
  if (s == NULL) {
    zdsp_allocator_set_bad(allocator, "Stimuli: out of memory");
    return;
  }
  zdsp_stimuli_generator* generators[NUM_GENERATORS] = {NULL, NULL, NULL};
  zdsp_stimuli_generator_alloc(allocator, &generators[GEN_MAIN_SWEEP], ZDSP_STIMULI_LOG_SWEEP);
  zdsp_stimuli_generator_alloc(allocator, &generators[GEN_LOW_SWEEP], ZDSP_STIMULI_LOG_SWEEP);
  zdsp_stimuli_generator_alloc(allocator, &generators[GEN_PINK_NOISE], ZDSP_STIMULI_PINK_NOISE);
  zdsp_stimuli_source* source = NULL;
  zdsp_stimuli_source_alloc(allocator, &source, io->num_outputs);
  /* One entry more than there are outputs, because the built-in sequence comes back to output 0
     after the last one. */
  int32_t* sequence = (int32_t*)zdsp_alloc_persistent(allocator, o + 1, sizeof(int32_t), 1);
  int32_t* speakers = (int32_t*)zdsp_alloc_persistent(allocator, o, sizeof(int32_t), 1);
  uint32_t* target = (uint32_t*)zdsp_alloc_persistent(allocator, o, sizeof(uint32_t), 1);
  float* current = (float*)zdsp_alloc_persistent(allocator, o, sizeof(float), 1);
  uint8_t* sent = (uint8_t*)zdsp_alloc_persistent(allocator, o, sizeof(uint8_t), 1);
  zdsp_iir_coefficients** coefficients =
      (zdsp_iir_coefficients**)zdsp_alloc_persistent(allocator, o, sizeof(zdsp_iir_coefficients*), 1);
  zdsp_iir_filter** filters = (zdsp_iir_filter**)zdsp_alloc_persistent(allocator, o, sizeof(zdsp_iir_filter*), 1);
  float** scratch = (float**)zdsp_alloc_persistent(allocator, o, sizeof(float*), 1);
  if (sequence == NULL || speakers == NULL || target == NULL || current == NULL || sent == NULL ||
      coefficients == NULL || filters == NULL || scratch == NULL) {
    zdsp_allocator_set_bad(allocator, "Stimuli: out of memory");
    return;
  }
  /* While measuring every request answers the same safe space: nothing is stored into it. */
  const int store = !zdsp_in_safe_space(filters);
  /* The requests are made whether or not their results are stored, so that the measuring pass asks
     for the same memory as the real one. */
  for (size_t i = 0; i < o; ++i) {
    zdsp_iir_coefficients* c = NULL;
    zdsp_iir_filter* f = NULL;
    zdsp_iir_coefficients_alloc(allocator, &c, WEIGHTING_BIQUADS);
    zdsp_iir_filter_alloc(allocator, &f, WEIGHTING_BIQUADS);
    /* The source writes here and the weighting filter reads from here into the output, so a block
       must hold block_size samples. */
    float* block = (float*)zdsp_alloc_scratch(allocator, (size_t)block_size, sizeof(float));
    if (store) {
      coefficients[i] = c;
      filters[i] = f;
      scratch[i] = block;
    }
  }
  /* Members are only linked into the processor after every request has succeeded; on failure *out
     stays as the caller left it. */
  if (!zdsp_allocator_good(allocator)) return;
  s->ops = &stimuli_ops;
  for (int g = 0; g < NUM_GENERATORS; ++g) s->generators[g] = generators[g];
  s->source = source;
  s->request.sequence = sequence;
  s->speaker_types = speakers;
  s->target = target;
  s->current = current;
  s->event_sent = sent;
  s->weighting_coefficients = coefficients;
  s->weighting = filters;
  s->scratch = scratch;
  s->num_outputs = io->num_outputs;
  s->block_size = block_size;
  s->allocated_outputs = io->num_outputs;
  s->allocated_block = block_size;
  if (out != NULL) *out = s;
}

/* Sets up generators, source and filters, then resets both sides of the request hand-over
   together. It must not run beside processing or control calls, since it clears the generations
   that they compare. The first member status that is not OK is returned. */
int zhdsp_stimuli_init(zhdsp_stimuli_processor* s, zdsp_xfade_processor* xfade, int sample_rate,
                       int stimuli_sample_rate, int block_size, const zhdsp_io_config* io) {
  if (s == NULL || io == NULL || io->speaker_types == NULL || io->num_outputs != s->allocated_outputs ||
      block_size != s->allocated_block) {
    return ZHDSP_ERR_ARG;
  }
  const int o = io->num_outputs;
  /* Checked before anything is written, so a refused rate leaves the processor as it was. Outputs
     of other speaker types accept rates outside this range. */
  for (int i = 0; i < o; ++i) {
    if (io->speaker_types[i] == ZHDSP_SPEAKER_WEIGHTED && (sample_rate < 32000 || sample_rate > 192000)) {
      return ZHDSP_ERR_ARG;
    }
  }
  s->ops = &stimuli_ops;
  s->xfade = xfade;
  s->num_outputs = o;
  s->block_size = block_size;
  s->sample_rate = sample_rate;

  /* The second value grows with the rate so that the duration does not change: at 48000 Hz it is
     240000 samples here, five seconds, and 24000 for the low sweep. The fourth is half the stimuli
     rate, which may differ from the device rate. */
  const zdsp_stimuli_sweep_params main_sweep = {sample_rate, 5 * sample_rate, 10.0f, (float)(stimuli_sample_rate / 2),
                                                300.0f};
  const zdsp_stimuli_sweep_params low_sweep = {sample_rate, sample_rate / 2, 10.0f, 300.0f, 30.0f};
  const zdsp_stimuli_noise_params noise = {sample_rate, 0};
  int status = zdsp_stimuli_generator_init(s->generators[GEN_MAIN_SWEEP], ZDSP_STIMULI_LOG_SWEEP, &main_sweep);
  /* Each step runs only while the status is OK, so the first failure is the one that gets
     returned. */
  if (status == ZDSP_OK) {
    status = zdsp_stimuli_generator_init(s->generators[GEN_LOW_SWEEP], ZDSP_STIMULI_LOG_SWEEP, &low_sweep);
  }
  if (status == ZDSP_OK) {
    status = zdsp_stimuli_generator_init(s->generators[GEN_PINK_NOISE], ZDSP_STIMULI_PINK_NOISE, &noise);
  }
  if (status == ZDSP_OK) status = zdsp_stimuli_source_init(s->source, o);
  if (status != ZDSP_OK) return status;

  zdsp_iir_section weighting[WEIGHTING_BIQUADS];
  zhdsp_stimuli_weighting(sample_rate, weighting);
  for (int i = 0; i < o; ++i) {
    s->speaker_types[i] = io->speaker_types[i];
    /* An output without weighting still gets a filter, of a single pass-through section, so that
       processing treats all outputs alike and needs no case per speaker type. */
    int weighted = io->speaker_types[i] == ZHDSP_SPEAKER_WEIGHTED;
    status = zdsp_iir_coefficients_init(s->weighting_coefficients[i], weighted ? weighting : &pass_through,
                                        weighted ? WEIGHTING_BIQUADS : 1);
    /* The filter is bound to its coefficients here, so these have to be set up first. */
    if (status == ZDSP_OK) status = zdsp_iir_filter_init(s->weighting[i], s->weighting_coefficients[i]);
    if (status != ZDSP_OK) return status;
    /* Target and current both start at 1.0, which is 0 dB, so attenuate finds nothing to do until
       a control call changes the target. */
    ZHDSP_STORE(s->target[i], zhdsp_float_bits(1.0f));
    s->current[i] = 1.0f;
    s->event_sent[i] = 0;
  }
  memset(s->request.sequence, 0, (size_t)(o + 1) * sizeof(int32_t));
  /* Equal to `applied` below, so take_request finds nothing new and the processor stays silent
     until the first start. */
  ZHDSP_STORE(s->request.generation, 0u);
  ZHDSP_STORE(s->request.writer, 0u);
  ZHDSP_STORE(s->published.sequence, 0u);
  ZHDSP_STORE(s->published.generation, 0u);
  s->applied = 0;
  ZHDSP_STORE(s->counter, (int64_t)0);
  ZHDSP_STORE(s->mark, (int64_t)0);
  s->preroll = 0;
  s->has_state = 0;
  s->last_progress = 0.0f;
  s->last_channel = -1;
  s->watchdog_fired = 0;
  s->callback = NULL;
  s->user = NULL;
  return ZHDSP_OK;
}

/* ---- control threads ---- */

static void lock_request(stimuli_request* r) {
  /* The exchange returns the previous value, so only the thread that saw 0 gets the slot and the
     others spin. Only control threads come here: the audio thread relies on the generation instead
     and so cannot be held up. Hold the slot for a few loads and stores at most. */
  while (__atomic_exchange_n(&r->writer, 1u, __ATOMIC_ACQUIRE) != 0) {
  }
}

static void unlock_request(stimuli_request* r) { __atomic_store_n(&r->writer, 0u, __ATOMIC_RELEASE); }

/* Publishes a start for the audio thread. The caller holds the slot. */
static void post_request(zhdsp_stimuli_processor* s, int mode, int generator, const int32_t* sequence, int length,
                         int output, int preroll, zhdsp_stimuli_callback callback, void* user) {
  stimuli_request* r = &s->request;
  uint32_t generation = __atomic_load_n(&r->generation, __ATOMIC_RELAXED);
  /* Odd from here on. Each field below is stored with release order, so an audio thread that reads
     a new field also sees this change when it checks the generation again, and drops the mixed
     copy. */
  __atomic_store_n(&r->generation, generation + 1, __ATOMIC_RELAXED);
  __atomic_store_n(&r->mode, mode, __ATOMIC_RELEASE);
  __atomic_store_n(&r->generator, generator, __ATOMIC_RELEASE);
  __atomic_store_n(&r->length, length, __ATOMIC_RELEASE);
  __atomic_store_n(&r->output, output, __ATOMIC_RELEASE);
  __atomic_store_n(&r->preroll, preroll, __ATOMIC_RELEASE);
  __atomic_store_n(&r->callback, callback, __ATOMIC_RELEASE);
  __atomic_store_n(&r->user, user, __ATOMIC_RELEASE);
  for (int k = 0; k < length; ++k) __atomic_store_n(&r->sequence[k], sequence[k], __ATOMIC_RELEASE);
  /* Even again, and two more than before, for instance 4 to 5 to 6. Release order makes every
     field visible to a thread that reads this value with acquire. */
  __atomic_store_n(&r->generation, generation + 2, __ATOMIC_RELEASE);
}

/* Lane 1 is this processor, lane 0 the other side. Any failure of the switch is folded into
   ZHDSP_ERR_GENERAL. */
static int switch_to(zhdsp_stimuli_processor* s, int lane) {
  return zdsp_xfade_processor_set_active_lane(s->xfade, lane) == ZDSP_OK ? ZHDSP_OK : ZHDSP_ERR_GENERAL;
}

/* A null sequence means every output in turn and then output 0 again, for example 0, 1, 2, 0 with
   three outputs; `count` is ignored in that case. The entries are copied into the slot, so the
   caller's array is free again on return. */
int zhdsp_stimuli_processor_start(zhdsp_stimuli_processor* s, zhdsp_stimuli_callback callback, void* user,
                                  const int32_t* sequence, int count) {
  if (s == NULL) return ZHDSP_ERR_GENERAL;
  const int o = s->num_outputs;
  int32_t built_in[ZDSP_MAX_CHANNELS + 1];
  if (sequence == NULL) {
    for (int i = 0; i < o; ++i) built_in[i] = i;
    built_in[o] = 0;
    sequence = built_in;
    count = o + 1;
  }
  if (count < 1 || count > o + 1) return ZHDSP_ERR_GENERAL;
  /* The audio thread does not check the entries again, so a wrong output has to be refused here. */
  for (int k = 0; k < count; ++k) {
    if (sequence[k] < 0 || sequence[k] >= o) return ZHDSP_ERR_GENERAL;
  }
  lock_request(&s->request);
  post_request(s, PLAY_SEQUENCE, GEN_MAIN_SWEEP, sequence, count, 0, 2 * s->block_size, callback, user);
  unlock_request(&s->request);
  /* Only after posting, so that the start is already waiting when the lane comes in. */
  return switch_to(s, 1);
}

/* Loops one generator on one output. Without a callback it sends no events, but the watchdog still
   applies, so the caller must keep polling for as long as the signal should play. */
int zhdsp_stimuli_processor_level_cal_start(zhdsp_stimuli_processor* s, int channel) {
  if (s == NULL || channel < 0 || channel >= s->num_outputs) return ZHDSP_ERR_GENERAL;
  int generator = s->speaker_types[channel] == ZHDSP_SPEAKER_SUBWOOFER ? GEN_LOW_SWEEP : GEN_PINK_NOISE;
  /* The loop goes by `output`; the list of one entry is there because take_request refuses a
     length below 1. */
  const int32_t single[1] = {channel};
  lock_request(&s->request);
  post_request(s, PLAY_LOOP, generator, single, 1, channel, s->block_size, NULL, NULL);
  unlock_request(&s->request);
  return switch_to(s, 1);
}

/* What the source reports right after the start in `r` (held by the caller). */
static void initial_state(const stimuli_request* r, zhdsp_stimuli_state* state) {
  state->progress = 0.0f;
  state->segment_position = 0.0f;
  int mode = __atomic_load_n(&r->mode, __ATOMIC_ACQUIRE);
  /* A sequence begins on its first listed output, while a loop reports channel 0 whichever output
     it plays on. */
  state->channel = mode == PLAY_SEQUENCE ? __atomic_load_n(&r->sequence[0], __ATOMIC_ACQUIRE) : 0;
}

int zhdsp_stimuli_processor_watchdog(zhdsp_stimuli_processor* s, zhdsp_stimuli_state* state) {
  if (state == NULL) return ZHDSP_ERR_ARG;
  if (s == NULL) return ZHDSP_ERR_GENERAL;
  /* This is what keeps the signal alive: the audio thread measures its allowance from the mark, so
     each poll grants another WATCHDOG_SECONDS of playing. */
  __atomic_store_n(&s->mark, __atomic_load_n(&s->counter, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);

  stimuli_request* r = &s->request;
  lock_request(r);
  /* Even at this point, because a writer makes it even again before it gives up the slot. */
  uint32_t wanted = __atomic_load_n(&r->generation, __ATOMIC_ACQUIRE);
  zhdsp_stimuli_state initial;
  initial_state(r, &initial);
  unlock_request(r);
  if (wanted == 0) {
    /* Nothing was started: the source reports an empty loop. */
    state->progress = 0.0f;
    state->segment_position = 0.0f;
    state->channel = 0;
    return ZHDSP_OK;
  }
  stimuli_published* p = &s->published;
  /* Reads without a lock and tries again whenever the audio thread was writing. The limit keeps a
     control thread from spinning here without end. */
  for (int tries = 0; tries < READ_TRIES; ++tries) {
    uint32_t before = __atomic_load_n(&p->sequence, __ATOMIC_ACQUIRE);
    if ((before & 1u) != 0) continue;
    uint32_t generation = __atomic_load_n(&p->generation, __ATOMIC_ACQUIRE);
    uint32_t progress = __atomic_load_n(&p->progress, __ATOMIC_ACQUIRE);
    uint32_t segment = __atomic_load_n(&p->segment, __ATOMIC_ACQUIRE);
    int32_t channel = __atomic_load_n(&p->channel, __ATOMIC_ACQUIRE);
    /* An unchanged even number shows that the four values came from a single publish; otherwise
       they could belong to different blocks. */
    if (__atomic_load_n(&p->sequence, __ATOMIC_RELAXED) != before) continue;
    if (generation != wanted) {
      /* The audio thread has not taken the latest start yet. */
      *state = initial;
    } else {
      state->progress = zhdsp_bits_float(progress);
      state->segment_position = zhdsp_bits_float(segment);
      state->channel = channel;
    }
    return ZHDSP_OK;
  }
  /* Every try collided with a publish. The caller's state has not been written in this case. */
  return ZHDSP_ERR_GENERAL;
}

/* Stores the factor 10^(-db/20), so 20 dB becomes 0.1; the audio thread ramps to it within its
   next block. The negated range check also refuses NaN, for which every comparison is false. */
int zhdsp_stimuli_processor_set_channel_atten(zhdsp_stimuli_processor* s, int channel, float db) {
  if (s == NULL) return ZHDSP_ERR_GENERAL;
  if (channel < 0 || channel >= s->num_outputs || !(db >= 0.0f && db <= 100.0f)) return ZHDSP_ERR_ARG;
  ZHDSP_STORE(s->target[channel], zhdsp_float_bits(powf(10.0f, -db / 20.0f)));
  return ZHDSP_OK;
}

/* Turns the stored factor back into decibels, 0.1 into 20. It reports the target, not where the
   ramp is, and the 100 dB limit of the setter keeps the factor above zero for the logarithm. */
int zhdsp_stimuli_processor_get_channel_atten(zhdsp_stimuli_processor* s, int channel, float* db) {
  if (s == NULL) return ZHDSP_ERR_GENERAL;
  if (db == NULL || channel < 0 || channel >= s->num_outputs) return ZHDSP_ERR_ARG;
  *db = -20.0f * log10f(zhdsp_bits_float(ZHDSP_LOAD(s->target[channel])));
  return ZHDSP_OK;
}

/* Only asks for lane 0. The posted start and the source are left as they are, and no event is sent
   from here. */
int zhdsp_stimuli_processor_stop(zhdsp_stimuli_processor* s) {
  if (s == NULL) return ZHDSP_ERR_GENERAL;
  return switch_to(s, 0);
}

/* ---- audio thread ---- */

/* Takes a start that a control thread has posted; 1 when one was applied. */
static int take_request(zhdsp_stimuli_processor* s) {
  stimuli_request* r = &s->request;
  uint32_t generation = __atomic_load_n(&r->generation, __ATOMIC_ACQUIRE);
  /* Odd means a control thread is still writing, equal means this start is already playing; in
     both cases the current signal goes on and the next block looks again. */
  if ((generation & 1u) != 0 || generation == s->applied) return 0;
  int32_t mode = __atomic_load_n(&r->mode, __ATOMIC_ACQUIRE);
  int32_t generator = __atomic_load_n(&r->generator, __ATOMIC_ACQUIRE);
  int32_t length = __atomic_load_n(&r->length, __ATOMIC_ACQUIRE);
  int32_t output = __atomic_load_n(&r->output, __ATOMIC_ACQUIRE);
  int32_t preroll = __atomic_load_n(&r->preroll, __ATOMIC_ACQUIRE);
  zhdsp_stimuli_callback callback = __atomic_load_n(&r->callback, __ATOMIC_ACQUIRE);
  void* user = __atomic_load_n(&r->user, __ATOMIC_ACQUIRE);
  int32_t sequence[ZDSP_MAX_CHANNELS + 1];
  /* The copy may still be a mixed one at this point, so the length is checked before it bounds the
     writes into the local array. */
  if (length < 1 || length > s->num_outputs + 1) return 0;
  for (int k = 0; k < length; ++k) sequence[k] = __atomic_load_n(&r->sequence[k], __ATOMIC_ACQUIRE);
  /* A changed generation means that a newer start was being written during the copy. Nothing has
     been applied yet, so the copy is simply dropped. */
  if (__atomic_load_n(&r->generation, __ATOMIC_RELAXED) != generation) return 0;

  zdsp_stimuli_generator* g = s->generators[generator];
  int status = mode == PLAY_LOOP ? zdsp_stimuli_source_loop(s->source, g, output)
                                 : zdsp_stimuli_source_sequence(s->source, g, sequence, length, 1, s->sample_rate / 2);
  /* Set before the status is looked at, so that a start the source refuses is not tried again in
     every block. */
  s->applied = generation;
  if (status != ZDSP_OK) return 0; /* checked when posted: cannot happen */
  s->callback = callback;
  s->user = user;
  /* Counter and mark restart together, which gives the new signal a full watchdog allowance. */
  __atomic_store_n(&s->counter, (int64_t)0, __ATOMIC_RELEASE);
  __atomic_store_n(&s->mark, (int64_t)0, __ATOMIC_RELEASE);
  s->preroll = preroll;
  s->has_state = 0;
  s->last_progress = 0.0f;
  s->last_channel = -1;
  s->watchdog_fired = 0;
  memset(s->event_sent, 0, (size_t)s->num_outputs);
  return 1;
}

static void publish(zhdsp_stimuli_processor* s, const zdsp_stimuli_info* info) {
  stimuli_published* p = &s->published;
  uint32_t sequence = __atomic_load_n(&p->sequence, __ATOMIC_RELAXED);
  /* The audio thread is the only writer, so a plain increment is enough. The odd value tells the
     watchdog call to try again, and the even value at the end releases the record. */
  __atomic_store_n(&p->sequence, sequence + 1, __ATOMIC_RELAXED);
  /* Lets the reader tell this state from one that belongs to an earlier start. */
  __atomic_store_n(&p->generation, s->applied, __ATOMIC_RELEASE);
  __atomic_store_n(&p->progress, zhdsp_float_bits(info->progress), __ATOMIC_RELEASE);
  __atomic_store_n(&p->segment, zhdsp_float_bits(info->entry_progress), __ATOMIC_RELEASE);
  __atomic_store_n(&p->channel, info->output, __ATOMIC_RELEASE);
  __atomic_store_n(&p->sequence, sequence + 2, __ATOMIC_RELEASE);
}

/* Runs the callback on the audio thread, inside the block, so it must return quickly. The record
   lives on this stack frame, so the callback has to copy what it wants to keep. Callers check that
   a callback is set. */
static void send(zhdsp_stimuli_processor* s, int event, int channel) {
  zhdsp_stimuli_event record = {event, channel};
  s->callback(s->user, &record);
}

/* Compares the source's state with the last one reported and tells the callback what changed. */
static void send_events(zhdsp_stimuli_processor* s, const zdsp_stimuli_info* info) {
  const int channel = info->output;
  /* Comparing with the last progress makes this pair go out once, when the value first reaches 1,
     and not in every block that follows. */
  if (info->progress >= 1.0f && s->last_progress < 1.0f) {
    send(s, ZHDSP_STIMULI_EVENT_CHANNEL_END, s->last_channel);
    send(s, ZHDSP_STIMULI_EVENT_FINISHED, channel);
  } else if (info->progress < 1.0f) {
    /* First report after a start. PLAYING cannot go out in the same block, since it sits in a
       later branch of this chain. */
    if (s->last_channel < 0) {
      send(s, ZHDSP_STIMULI_EVENT_STARTED, 0);
      send(s, ZHDSP_STIMULI_EVENT_CHANNEL_BEGIN, channel);
    } else if (channel != s->last_channel) {
      /* When the source reports outputs 0, 1, 0, the events are BEGIN 0, PLAYING 0, END 0, BEGIN
         1, PLAYING 1, END 1, BEGIN 0, END 0. The second visit to 0 gets no PLAYING, because
         event_sent is only cleared by a new start. */
      send(s, ZHDSP_STIMULI_EVENT_CHANNEL_END, s->last_channel);
      send(s, ZHDSP_STIMULI_EVENT_CHANNEL_BEGIN, channel);
    } else if (channel >= 0 && channel < s->num_outputs && !s->event_sent[channel] && info->entry_progress >= -0.1f) {
      s->event_sent[channel] = 1;
      send(s, ZHDSP_STIMULI_EVENT_CHANNEL_PLAYING, channel);
    }
  }
  s->last_progress = info->progress;
  s->last_channel = channel;
}

static void attenuate(zhdsp_stimuli_processor* s, float* const* outputs, int frames) {
  for (int i = 0; i < s->num_outputs; ++i) {
    const float target = zhdsp_bits_float(ZHDSP_LOAD(s->target[i]));
    const float current = s->current[i];
    /* A straight ramp over the block avoids a jump in level: from 1.0 to 0.1 in 256 frames the
       step is -0.003515625. The caller has already returned for zero frames, so the division is
       defined. */
    const float step = (target - current) / (float)frames;
    /* Only unity gain without a change can be skipped; a steady factor of 0.5 also has step 0 but
       must still be applied. */
    if (!(step == 0.0f && current == 1.0f)) {
      zdsp_vector_apply_ramp(outputs[i], outputs[i], (uint32_t)frames, current, step);
    }
    /* Takes the exact target rather than the summed steps, so rounding does not build up from
       block to block. */
    s->current[i] = target;
  }
}

static int stimuli_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                           float* const* outputs, int num_outputs, int frames, int mode) {
  (void)inputs;
  (void)num_inputs;
  (void)mode;
  zhdsp_stimuli_processor* s = (zhdsp_stimuli_processor*)processor;
  /* More frames than block_size would run past the scratch blocks. */
  if (outputs == NULL || num_outputs != s->num_outputs || frames < 0 || frames > s->block_size) {
    zdsp_context_longjmp_fmt(context, ZDSP_ERR_ARG, "%s:%d", "stimuli", __LINE__);
    return ZDSP_ERR_ARG;
  }
  if (frames == 0) return ZDSP_OK;
  const int o = s->num_outputs;
  take_request(s);
  /* Silent until the first start is taken and then until its silence is used up. 512 samples in
     blocks of 256 give two silent blocks; a remainder smaller than a block still costs a whole
     one. */
  if (s->applied == 0 || s->preroll > 0) {
    for (int i = 0; i < o; ++i) memset(outputs[i], 0, (size_t)frames * sizeof(float));
    if (s->applied != 0) s->preroll -= frames;
    /* Runs on silence too, so that a changed attenuation has already been reached when the signal
       sets in. */
    attenuate(s, outputs, frames);
    return ZDSP_OK;
  }
  zdsp_stimuli_info info;
  if (zdsp_stimuli_source_get_info(s->source, &info) == ZDSP_OK) {
    /* Events describe the source as it stands before this block, whereas the state published below
       is the one after it. */
    if (s->callback != NULL) send_events(s, &info);
  }
  zdsp_stimuli_source_process(s->source, context, s->scratch, o, frames);
  for (int i = 0; i < o; ++i) {
    /* Writes over whatever the output buffers held, which is why the mode passed by the caller is
       not used. */
    zdsp_iir_filter_process((zdsp_filter*)s->weighting[i], context, s->scratch[i], outputs[i], frames, ZDSP_MODE_WRITE);
  }
  if (zdsp_stimuli_source_get_info(s->source, &info) == ZDSP_OK) publish(s, &info);

  int64_t counter = __atomic_load_n(&s->counter, __ATOMIC_RELAXED) + frames;
  __atomic_store_n(&s->counter, counter, __ATOMIC_RELEASE);
  /* Strictly more than the allowance: at 48000 Hz with 256 frames, 375 blocks make exactly 96000
     samples, so the 376th fires. The product is formed in 64 bits. */
  if (!s->watchdog_fired &&
      counter - __atomic_load_n(&s->mark, __ATOMIC_ACQUIRE) > (int64_t)WATCHDOG_SECONDS * s->sample_rate) {
    /* If the switch refuses, the flag stays clear and the next block asks again. */
    if (zdsp_xfade_processor_set_active_lane(s->xfade, 0) == ZDSP_OK) {
      s->watchdog_fired = 1;
      /* Carries channel -1 in place of an output reported by the source. */
      if (s->callback != NULL) send(s, ZHDSP_STIMULI_EVENT_FINISHED, -1);
    }
  }
  attenuate(s, outputs, frames);
  return ZDSP_OK;
}

static int stimuli_get_id(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

static int stimuli_get_latency(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

/* Called when the lane is faded in or the instance flushed: the weighting filters start from
 * rest; a start already handed over stays. */
static int stimuli_flush(zdsp_processor* processor) {
  zhdsp_stimuli_processor* s = (zhdsp_stimuli_processor*)processor;
  for (int i = 0; i < s->num_outputs; ++i) zdsp_iir_filter_flush((zdsp_filter*)s->weighting[i]);
  return ZDSP_OK;
}
