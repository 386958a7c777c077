/* clock_gettime, for measuring the fiber's clock once at set-up. */
#define _POSIX_C_SOURCE 200809L

#include "zhdsp_spread.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zdsp/zdsp_dual_rate_processor.h"
#include "zdsp/zdsp_fdl_convolver.h"
#include "zdsp/zdsp_malloc.h"
#include "zdsp/zdsp_vector.h"
#include "zhdsp_rc_processor.h"

/* ---- the clock ---- */

/* A clock in place of the fiber's, with its rate; none on a device. */
static uint64_t (*replaced_clock)(void);
static uint64_t replaced_rate;

void zhdsp_spread_set_clock(uint64_t (*ticks)(void), uint64_t ticks_per_second) {
  __atomic_store_n(&replaced_rate, ticks != NULL ? ticks_per_second : 0, __ATOMIC_RELAXED);
  __atomic_store_n(&replaced_clock, ticks, __ATOMIC_RELEASE);
}

static inline uint64_t spread_ticks(void) {
  uint64_t (*const clock)(void) = __atomic_load_n(&replaced_clock, __ATOMIC_ACQUIRE);
  return __builtin_expect(clock != NULL, 0) ? clock() : zhdsp_fiber_ticks();
}

/* ---- the work computed ahead ---- */

/* The room-correction lanes that run in the next block: the playing one unless the stage is
 * bypassed, and the incoming one while it warms up or fades in. Only these are prepared: the
 * other lane may be the one a loader is writing. */
static int running_rc_lanes(zdsp_xfade_processor* xfade, zhdsp_rc_processor** lanes) {
  const int state = __atomic_load_n(&xfade->state, __ATOMIC_ACQUIRE);
  const int active = __atomic_load_n(&xfade->active_lane, __ATOMIC_ACQUIRE);
  int count = 0;
  if (state != ZDSP_XFADE_BYPASSED) lanes[count++] = (zhdsp_rc_processor*)xfade->lanes[active];
  if ((state == ZDSP_XFADE_IDLE_WARMUP || state == ZDSP_XFADE_LANE_XFADE) && xfade->num_lanes == 2) {
    lanes[count++] = (zhdsp_rc_processor*)xfade->lanes[1 - active];
  }
  return count;
}

/* A lane switch that the next block starts: steady on one lane, the other lane committed, and
 * asked for before `horizon` (0: whenever). */
static int switch_pending(zdsp_xfade_processor* xfade, uint64_t horizon, zhdsp_rc_processor** incoming,
                          zhdsp_rc_processor** playing) {
  if (xfade->num_lanes != 2 || __atomic_load_n(&xfade->state, __ATOMIC_ACQUIRE) != ZDSP_XFADE_NORMAL ||
      __atomic_load_n(&xfade->pending, __ATOMIC_ACQUIRE) != ZDSP_XFADE_REQUEST_SWITCH) {
    return 0;
  }
  if (horizon != 0 && __atomic_load_n(&xfade->pending_stamp, __ATOMIC_RELAXED) >= horizon) return 0;
  const int active = __atomic_load_n(&xfade->active_lane, __ATOMIC_ACQUIRE);
  *incoming = (zhdsp_rc_processor*)xfade->lanes[1 - active];
  *playing = (zhdsp_rc_processor*)xfade->lanes[active];
  return *incoming != NULL && *playing != NULL && __atomic_load_n(&(*incoming)->has_filter, __ATOMIC_ACQUIRE) &&
         __atomic_load_n(&(*playing)->has_filter, __ATOMIC_ACQUIRE);
}

/* The share done / total of the next block's tails in the room-correction lanes that run. */
static void prepare_running_tails(zdsp_xfade_processor* xfade, int done, int total) {
  zhdsp_rc_processor* lanes[2];
  const int count = running_rc_lanes(xfade, lanes);
  for (int l = 0; l < count; ++l) {
    zhdsp_rc_processor* rc = lanes[l];
    if (rc == NULL || rc->drfir == NULL || !__atomic_load_n(&rc->has_filter, __ATOMIC_ACQUIRE)) continue;
    for (int path = 0; path < 2; ++path) zdsp_fdl_convolver_prepare_tails(rc->drfir->convolvers[path], done, total);
  }
}

/* For a lane switch that the next block starts (the incoming lane takes over the playing lane's
 * history then): the history of the first `copied` inputs copied into the incoming lane, and the
 * share done / total of the incoming lane's first block computed from it. */
static void prepare_switch_share(zhdsp_rc_processor* incoming, zhdsp_rc_processor* playing, int copied, int done,
                                 int total) {
  zdsp_dual_rate_copy_history_ahead(incoming->drfir->dual_rate, playing->drfir->dual_rate, copied);
  for (int path = 0; path < 2; ++path) {
    zdsp_fdl_convolver* fdl = incoming->drfir->convolvers[path];
    zdsp_fdl_convolver_copy_history_ahead(fdl, playing->drfir->convolvers[path], copied);
    if (done > 0) zdsp_fdl_convolver_prepare_tails_from(fdl, playing->drfir->convolvers[path], done, total);
  }
}

/* ---- a block's work on a fiber ---- */

typedef struct spread_context {
  zdsp_context context; /* first: the hook gets this address */
  zhdsp_spread* spread;
} spread_context;

/* Run before every processor and filter call of the block: past the share of this callback the
 * fiber hands control back, and the next callback goes on from here. */
static void spread_yield(zdsp_context* context) {
  zhdsp_spread* spread = ((spread_context*)context)->spread;
  if (spread->run_to_end || spread_ticks() < spread->slice_end) return;
  zhdsp_fiber_yield(&spread->fiber);
}

/* Steps of the work computed ahead: each is about an eighth of one convolver's tails, the most
 * the fiber runs without a chance to stop (four convolvers run in a fade, two in a switch). */
enum { kTailSteps = 32, kSwitchSteps = 16 };

/* For a lane switch that the next block starts: the incoming lane's copy of the playing lane's
 * history and its tails from it, so that the block's take-over has little left to do. The copy
 * is the same whenever it is made, so it is made for any switch asked for. The tails only for a
 * switch asked for before this block began: one asked for since may come before or after this
 * point, and the next block would then sum its first output in another order. */
static void spread_prepare_switch(zdsp_xfade_processor* xfade, zdsp_context* context) {
  zhdsp_rc_processor* incoming = NULL;
  zhdsp_rc_processor* playing = NULL;
  if (!switch_pending(xfade, 0, &incoming, &playing) || incoming->drfir == NULL || playing->drfir == NULL) return;
  const int inputs = incoming->drfir->dual_rate->num_inputs;
  for (int copied = 1; copied <= inputs; ++copied) {
    prepare_switch_share(incoming, playing, copied, 0, kSwitchSteps);
    spread_yield(context);
  }
  if (!switch_pending(xfade, context->horizon, &incoming, &playing)) return;
  for (int step = 1; step <= kSwitchSteps; ++step) {
    prepare_switch_share(incoming, playing, inputs, step, kSwitchSteps);
    spread_yield(context);
  }
}

/* What the callbacks between two blocks compute ahead otherwise: the tails of the next block's
 * room-correction convolutions. In small steps, so the fiber can stop between them. */
static void spread_prepare_next(zhdsp_spread* spread, zdsp_context* context) {
  zdsp_xfade_processor* xfade = spread->target.rc_switch;
  if (xfade == NULL) return;
  for (int step = 1; step <= kTailSteps; ++step) {
    prepare_running_tails(xfade, step, kTailSteps);
    spread_yield(context);
  }
  spread_prepare_switch(xfade, context);
}

/* One block on the fiber, behind its own escape target: an escape ends the block with silence
 * and is passed on to the caller of zhdsp_process by the callback that sees it. */
static void spread_run_block(zhdsp_spread* spread) {
  const zhdsp_spread_target* target = &spread->target;
  spread_context block;
  block.spread = spread;
  const int status = ZDSP_CONTEXT_SETJMP(&block.context);
  if (status != 0) {
    spread->status = status;
    for (int j = 0; j < target->num_outputs; ++j) {
      memset(spread->work_out[j], 0, (size_t)target->block_size * sizeof(float));
    }
    return;
  }
  block.context.yield = spread_yield;
  block.context.horizon = spread->horizon;
  target->block->ops->process(target->block, &block.context, spread->work_in, target->num_inputs, spread->work_out,
                              target->num_outputs, target->block_size, ZDSP_MODE_WRITE);
  spread_prepare_next(spread, &block.context);
}

static void spread_fiber_main(void* arg) {
  zhdsp_spread* spread = (zhdsp_spread*)arg;
  zhdsp_fiber_arrived(&spread->fiber);
  for (;;) {
    spread_run_block(spread);
    spread->pending = 0;
    zhdsp_fiber_yield(&spread->fiber);
  }
}

/* ---- the share policy ---- */

enum { kBlockSteady, kBlockStartsSwitch, kBlockTwoLanes };

enum {
  kShareOfPeriodEighths = 5,  /* the most of its period a callback but the last gives the fiber */
  kUnmetKindSteadyBlocks = 3, /* a kind not met yet is taken for this many steady blocks */
  kOverdueDivisor = 4,        /* a block past its estimate gets this part of the estimate again, */
  kOverdueShareEighths = 3,   /* and at least this much of each callback's period */
  kRaiseDivisor = 2,          /* one heavier block raises the estimate by this part at most */
  kFallDivisor = 2            /* one lighter block lowers it by this part of the difference */
};

/* What kind of block the room-correction switch makes the one under way. */
static int spread_block_kind(const zhdsp_spread* spread) {
  zdsp_xfade_processor* xfade = spread->target.rc_switch;
  if (xfade == NULL) return kBlockSteady;
  zhdsp_rc_processor* incoming = NULL;
  zhdsp_rc_processor* playing = NULL;
  if (switch_pending(xfade, spread->horizon, &incoming, &playing)) return kBlockStartsSwitch;
  const int state = __atomic_load_n(&xfade->state, __ATOMIC_ACQUIRE);
  return state == ZDSP_XFADE_IDLE_WARMUP || state == ZDSP_XFADE_LANE_XFADE ? kBlockTwoLanes : kBlockSteady;
}

/* Gives the fiber this callback's share: what the work of the kind of block under way took
 * lately, less what it had so far, evenly over the callbacks left before the one that completes
 * the next block. That completing callback must finish the block whatever is left, besides the
 * next block's first share, so where a block spans more than two callbacks the plan ends half way
 * through the last callback before it: the other half is a reserve for a block heavier than its
 * estimate. What a callback did before (the completing one: the last block's end) counts against
 * its share, so a block that ran over its estimate takes its excess from the first share of the
 * next one, which the callbacks after it make up. The plan has no margin beyond that half: with
 * one, every block finished callbacks early and the callbacks before carried the work of those
 * left idle. A block found past its estimate gets a fair part of every callback's period until it
 * is done. Kinds are told apart because their work differs by half and more: a fade runs two
 * lanes, and the block that starts a lane switch takes over the playing lane's history and
 * computes the incoming lane's first block whole. A block's kind is known when it begins: a switch
 * asked for later waits for the next. */
static void spread_run(zhdsp_spread* spread, int frames, int to_end) {
  const uint64_t start = spread_ticks();
  uint64_t* estimate = &spread->estimates[spread->kind];
  /* A kind not met yet is taken for a few steady blocks: finishing early costs nothing. */
  const uint64_t expected =
      *estimate != 0 ? *estimate : (uint64_t)kUnmetKindSteadyBlocks * spread->estimates[kBlockSteady];
  /* Callbacks left until the next block is complete, this one and the completing one included. */
  const int left = (spread->target.block_size - spread->position + frames - 1) / frames;
  /* With a block over two callbacks, the one that completes it is the only other one: no reserve. */
  const int reserve = left > 1 && spread->target.block_size > 2 * frames;
  /* The plan in half callbacks. */
  const int halves = left > 0 ? 2 * left - reserve : 2;
  const int overdue = expected <= spread->spent;
  const uint64_t remaining = overdue ? expected / kOverdueDivisor : expected - spread->spent;
  spread->run_to_end = to_end || expected == 0;
  const uint64_t used = start - spread->entered;
  uint64_t slice = remaining * 2 / (uint64_t)halves;
  slice = slice > used ? slice - used : 0;
  /* A share is never more than a callback can carry: with the estimate raised by a block that lost
   * the processor, or with the callback already busy with the last block's end, the fiber stops
   * earlier and the callbacks after it take the rest. */
  if (spread->period != 0) {
    const uint64_t fair = spread->period * kOverdueShareEighths / 8;
    if (overdue && slice < fair) slice = fair;
    const uint64_t cap = spread->period * kShareOfPeriodEighths / 8;
    const uint64_t allowed = cap > used ? cap - used : 0;
    if (slice > allowed) slice = allowed;
  }
  spread->slice_end = start + slice;
  zhdsp_fiber_resume(&spread->fiber);
  spread->spent += spread_ticks() - start;
  if (spread->pending) return;
  /* The estimate follows a heavier block up to half of itself and a lighter one half way. The
   * ticks are the wall clock's: a block during which the thread lost the processor counts the time
   * it waited, often many times the block's work, and taken whole such a block would have the
   * callbacks after it hand the fiber shares as many times too large (each one a dropout). So one
   * block raises the estimate by half at most: a block that is truly heavier is followed within a
   * few blocks, while its callbacks that finish the block carry the rest. A lighter block brings
   * it down as fast: an estimate that came down slowly stayed near the heaviest of the last blocks
   * in the jitter of the clock, and the blocks finished early (as with a margin in the plan). */
  const uint64_t spent = spread->spent;
  if (*estimate == 0) {
    *estimate = spent;
  } else if (spent > *estimate) {
    /* A tick more at least: an estimate taken from a block that ran whole between two readings of
     * a coarse clock could not grow otherwise. */
    const uint64_t raised = *estimate + *estimate / kRaiseDivisor + 1;
    *estimate = spent < raised ? spent : raised;
  } else {
    *estimate -= (*estimate - spent) / kFallDivisor;
  }
  if (!zhdsp_fiber_stack_intact(&spread->fiber)) abort(); /* memory past the fiber's stack is gone */
}

/* ---- the host callbacks ---- */

void zhdsp_spread_process(zhdsp_spread* spread, zdsp_context* context, float* const* inputs, float* const* outputs,
                          int frames) {
  const zhdsp_spread_target* target = &spread->target;
  spread->entered = spread_ticks();
  const int block = target->block_size;
  int remaining = frames;
  while (remaining > 0) {
    const int position = spread->position;
    const int chunk = remaining < block - position ? remaining : block - position;
    const int offset = frames - remaining;
    for (int i = 0; i < target->num_inputs; ++i) {
      float* to = spread->gather[i] + position;
      const float* from = inputs != NULL ? inputs[i] : NULL;
      if (from != NULL) {
        zdsp_vector_copy(to, from + offset, (uint32_t)chunk);
      } else {
        memset(to, 0, (size_t)chunk * sizeof(float));
      }
    }
    for (int j = 0; outputs != NULL && j < target->num_outputs; ++j) {
      if (outputs[j] != NULL) zdsp_vector_copy(outputs[j] + offset, spread->ready[j] + position, (uint32_t)chunk);
    }
    spread->position += chunk;
    remaining -= chunk;
    if (spread->position < block) continue;
    spread->position = 0;
    if (spread->pending) spread_run(spread, frames, 1);
    float** swap = spread->ready;
    spread->ready = spread->work_out;
    spread->work_out = swap;
    swap = spread->work_in;
    spread->work_in = spread->gather;
    spread->gather = swap;
    spread->horizon = zdsp_control_horizon();
    spread->kind = spread_block_kind(spread);
    spread->pending = 1;
    spread->spent = 0;
  }
  if (spread->pending) spread_run(spread, frames, 0);
  if (spread->status != 0) {
    const int status = spread->status;
    spread->status = 0;
    zdsp_context_longjmp_fmt(context, status, "%s:%d", "process", __LINE__);
  }
}

void zhdsp_spread_reset(zhdsp_spread* spread) {
  const zhdsp_spread_target* target = &spread->target;
  const size_t bytes = (size_t)target->block_size * sizeof(float);
  for (int i = 0; i < target->num_inputs; ++i) {
    memset(spread->gather[i], 0, bytes);
    memset(spread->work_in[i], 0, bytes);
  }
  for (int j = 0; j < target->num_outputs; ++j) {
    memset(spread->ready[j], 0, bytes);
    memset(spread->work_out[j], 0, bytes);
  }
  spread->position = 0;
  spread->pending = 0;
  spread->status = 0;
  spread->spent = 0;
  zhdsp_fiber_start(&spread->fiber, spread->stack, ZHDSP_FIBER_STACK_SIZE, spread_fiber_main, spread);
}

/* ---- set-up ---- */

static float** alloc_blocks(zdsp_allocator* allocator, int channels, int block) {
  float** array = (float**)zdsp_alloc_persistent(allocator, (size_t)channels, sizeof(float*), 1);
  const int store = array != NULL && !zdsp_in_safe_space(array);
  for (int c = 0; c < channels; ++c) {
    float* buffer = (float*)zdsp_alloc_persistent(allocator, (size_t)block, sizeof(float), 1);
    if (store) array[c] = buffer;
  }
  return array;
}

void zhdsp_spread_alloc(zdsp_allocator* allocator, zhdsp_spread* spread, int num_inputs, int num_outputs, int block) {
  float** spare_in = alloc_blocks(allocator, num_inputs, block);
  float** spare_out = alloc_blocks(allocator, num_outputs, block);
  char* stack = (char*)zdsp_alloc_persistent(allocator, ZHDSP_FIBER_STACK_SIZE, 1, 0);
  memset(spread, 0, sizeof(*spread));
  if (!zdsp_allocator_good(allocator)) return;
  spread->spare_in = spare_in;
  spread->spare_out = spare_out;
  spread->stack = stack;
}

static uint64_t nanoseconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* The fiber's clock in ticks per second, measured once over two milliseconds (at set-up only:
 * it waits). 0 where the fiber has no clock. */
static uint64_t ticks_per_second(void) {
  const uint64_t replaced = __atomic_load_n(&replaced_rate, __ATOMIC_RELAXED);
  if (replaced != 0) return replaced;
  static uint64_t measured;
  uint64_t rate = __atomic_load_n(&measured, __ATOMIC_RELAXED);
  if (rate != 0 || zhdsp_fiber_ticks() == 0) return rate;
  const uint64_t from = nanoseconds(), first = zhdsp_fiber_ticks();
  uint64_t now = from;
  while (now - from < 2000000u) now = nanoseconds();
  const uint64_t ticks = zhdsp_fiber_ticks() - first;
  rate = (uint64_t)((double)ticks * 1e9 / (double)(now - from));
  __atomic_store_n(&measured, rate, __ATOMIC_RELAXED);
  return rate;
}

int zhdsp_spread_start(zhdsp_spread* spread, const zhdsp_spread_target* target, int frames) {
  spread->on = 0;
  if (spread->stack == NULL || !zhdsp_fiber_supported()) return 0;
  spread->target = *target;
  spread->gather = spread->spare_in;
  spread->work_in = target->input_buffers;
  spread->work_out = spread->spare_out;
  spread->ready = target->output_buffers;
  memset(spread->estimates, 0, sizeof(spread->estimates));
  spread->period = ticks_per_second() * (uint64_t)frames / (uint64_t)target->sample_rate;
  zhdsp_spread_reset(spread);
  spread->on = 1;
  return 1;
}

void zhdsp_spread_stop(zhdsp_spread* spread) { spread->on = 0; }

void zhdsp_spread_forget(zhdsp_spread* spread) { zhdsp_fiber_forget(&spread->fiber); }
