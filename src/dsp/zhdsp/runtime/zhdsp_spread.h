/* A runtime block's work spread over the host callbacks that gather the next block (see
 * zhdsp_set_host_block): the block runs on a fiber that each callback resumes for a share of the
 * work, and its result is handed out while the block after it is gathered. The instance is driven
 * through its processor ops, one whole runtime block per call, as the reframer drives it. */
#ifndef ZHDSP_SPREAD_H
#define ZHDSP_SPREAD_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_context.h"
#include "zdsp/zdsp_processor.h"
#include "zdsp/zdsp_xfade_processor.h"
#include "zhdsp_fiber.h"

/* What spreading runs and where: set when spreading starts, unchanged while it is on. */
typedef struct zhdsp_spread_target {
  zdsp_processor* block;           /* runs one runtime block (the instance, through its ops) */
  zdsp_xfade_processor* rc_switch; /* the room-correction switch; null without one */
  float** input_buffers;           /* per input / output: a block each, used beside the spread's own */
  float** output_buffers;
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t block_size;
  int32_t sample_rate;
} zhdsp_spread_target;

typedef struct zhdsp_spread {
  int32_t on;
  zhdsp_spread_target target;
  int32_t position; /* frames of the next block gathered so far */
  float** gather;   /* per input: the block being gathered */
  float** work_in;  /* per input: the block the fiber works on */
  float** work_out; /* per output: where the fiber writes it */
  float** ready;    /* per output: the result handed out now */
  int32_t pending;  /* the fiber has a block to finish */
  int32_t status;   /* escape code of the block the fiber last ran; 0: none */
  int32_t run_to_end;
  /* Ticks the work of a block took lately, for each kind of block: one lane playing, a lane
   * switch starting (the take-over of the playing lane's history), two lanes running (a warm-up
   * or a fade). */
  uint64_t estimates[3];
  int32_t kind;       /* of the block under way */
  uint64_t spent;     /* ticks given to the current block so far */
  uint64_t slice_end; /* the fiber stops at its first chance past this tick */
  uint64_t period;    /* ticks of one host callback's period; 0: unknown */
  uint64_t entered;   /* the tick at which the current callback began */
  /* The control horizon of the block under way, taken when its input was complete: it takes the
   * requests made before that and no later ones, however far its work has got when they come. */
  uint64_t horizon;
  float** spare_in; /* the blocks spreading adds to the target's, as allocated */
  float** spare_out;
  char* stack;
  zhdsp_fiber fiber;
} zhdsp_spread;

/* What spreading needs besides the target's buffers: a second block of inputs and of outputs, and
 * the fiber's stack. Leaves spreading off. */
void zhdsp_spread_alloc(zdsp_allocator* allocator, zhdsp_spread* spread, int num_inputs, int num_outputs, int block);

/* Spreads the target's blocks over host callbacks of `frames` frames from here on, starting from
 * silence; 0 (spreading stays off) where it cannot: no stack allocated, no fiber. Measures the
 * fiber's clock the first time (it waits about two milliseconds): at set-up only. */
int zhdsp_spread_start(zhdsp_spread* spread, const zhdsp_spread_target* target, int frames);

/* Spreading off: the target is called whole again. */
void zhdsp_spread_stop(zhdsp_spread* spread);

/* One host callback: gathers the inputs, hands out the block before, and gives the fiber its share.
 * An escape of the block on the fiber is passed on through `context`. */
void zhdsp_spread_process(zhdsp_spread* spread, zdsp_context* context, float* const* inputs, float* const* outputs,
                          int frames);

/* Back to the state after start: nothing gathered, silence to hand out, no block under way. */
void zhdsp_spread_reset(zhdsp_spread* spread);

/* Releases what a sanitizer keeps for the fiber. */
void zhdsp_spread_forget(zhdsp_spread* spread);

/* Has the share policy read `ticks` (counting `ticks_per_second` a second) instead of the fiber's
 * clock; null puts the fiber's clock back. With a clock that counts the work done rather than the
 * time it took (bench/dsp/zhdsp/callback_work.cpp counts instructions), the policy's choices and
 * each callback's work no longer depend on the machine. Set before a runtime starts spreading,
 * never while one spreads. */
void zhdsp_spread_set_clock(uint64_t (*ticks)(void), uint64_t ticks_per_second);

#endif
