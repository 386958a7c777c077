/*
 * Builds and runs a filter chain of up to three cross-faded stages in the order input EQ, Teltra,
 * room correction, of which only the last is part of every chain. Allocation and initialisation
 * each derive a chain_layout from their arguments, and those arguments must match for the two
 * passes to agree. During zhdsp_chain_alloc the member chain calls back for its stages, and the
 * callbacks fill the stage records; zhdsp_chain_init then prepares the processors, cross-faders
 * and lanes found there. Processing first steps the stage switches, then runs the member chain
 * over the block.
 */
#include "zhdsp_chain.h"

#include <stddef.h>
#include <string.h>

#include "zdsp/zdsp_unit_processor.h"
#include "zhdsp_common.h"

/* The callbacks receive a zdsp_processor pointer and cast it back to zhdsp_chain, which works
   because the ops pointer is the first field of that struct; it must stay first. */
static const zdsp_processor_ops chain_ops = {
    .get_id = zhdsp_chain_get_id,
    .get_latency = zhdsp_chain_get_latency,
    .flush = zhdsp_chain_flush,
    .process = zhdsp_chain_process,
    .get_response_length = zhdsp_chain_get_response_length,
};

/* Dimensions and settings shared by the alloc and init passes. */
typedef struct chain_layout {
  /* n and o are the chain's input and output counts, and fade is a length in samples that is a
     whole number of blocks. */
  int32_t n, o, rc_inputs, lanes, rate, block, fade, bands;
  int has_eq, has_teltra, has_rc_bypass;
  const zhdsp_config* config;
  const zhdsp_io_config* io;
  zhdsp_chain* chain; /* record being allocated (may be the measuring pass's safe space) */
} chain_layout;

/* Clears the whole record, so chain is null afterwards: the caller has to set it before a callback
   uses the layout. */
static void layout_of(chain_layout* l, const zhdsp_config* config, const zhdsp_io_config* io, int lanes, int rate,
                      int block) {
  memset(l, 0, sizeof(*l));
  l->n = io->num_inputs;
  l->o = io->num_outputs;
  /* The width at which room correction takes its signal. With 2 inputs and 8 outputs the full
     topology gives 2, so room correction itself goes from 2 to 8 channels; other topologies give
     8, as the Teltra stage has already widened the signal where there is one. */
  l->rc_inputs = config->teltra_topology == ZHDSP_TELTRA_TOPOLOGY_FULL ? l->n : l->o;
  /* Only a request for exactly 2 gives two lanes; other values, 0 or 3 for instance, fall back to
     one. */
  l->lanes = lanes == 2 ? 2 : 1;
  l->rate = rate;
  l->block = block;
  l->fade = zhdsp_chain_fade_length(rate, block);
  l->bands = config->input_eq_num_sos;
  l->has_eq = config->input_eq_num_sos > 0;
  l->has_teltra = config->teltra_topology == ZHDSP_TELTRA_TOPOLOGY_IIR;
  l->has_rc_bypass = config->has_rc_bypass != 0;
  l->config = config;
  l->io = io;
}

/* Rounds up by adding block_size - 1 before the integer division. At 48000 Hz with blocks of 256,
   960 samples become 1215 / 256 = 4 blocks, so 1024. A block size of zero or less gives 0 instead
   of a division by zero. */
int zhdsp_chain_fade_length(int rate, int block_size) {
  if (block_size <= 0) return 0;
  int samples = rate / 50;
  return (block_size + samples - 1) / block_size * block_size;
}

/* ---- member allocation callbacks ---- */

static void alloc_pass_unit(zdsp_allocator* allocator, zdsp_processor** out, void* user, int index) {
  (void)user;
  (void)index;
  /* One unit processor serves as the bypass of whichever stage asks for it, so the layout passed
     as user is not needed. */
  zdsp_unit_processor_alloc(allocator, (zdsp_unit_processor**)out, 1);
}

static void alloc_eq(zdsp_allocator* allocator, zdsp_processor** out, void* user, int index) {
  (void)index;
  chain_layout* l = (chain_layout*)user;
  zhdsp_eq_processor* eq = NULL;
  zhdsp_eq_processor_alloc(allocator, &eq, l->n, l->bands, l->block);
  /* The EQ is also kept in the chain record, because zhdsp_chain_init and
     zhdsp_chain_get_eq_processor reach it there and not through the stage's lanes. */
  l->chain->eq = eq;
  *out = (zdsp_processor*)eq;
}

static void alloc_teltra_lane(zdsp_allocator* allocator, zdsp_processor** out, void* user, int index) {
  (void)index;
  chain_layout* l = (chain_layout*)user;
  zhdsp_tq_processor_alloc(allocator, (zhdsp_tq_processor**)out, l->config, l->io, l->block);
}

/* A room-correction lane is silent until a filter is loaded into it. */
static void alloc_rc_lane(zdsp_allocator* allocator, zdsp_processor** out, void* user, int index) {
  (void)index;
  chain_layout* l = (chain_layout*)user;
  zhdsp_rc_processor_alloc(allocator, (zhdsp_rc_processor**)out, l->config, l->rc_inputs, l->o, l->rate, l->block);
}

/* Both passes fill the configuration through this function, so the cross-fader is initialised with
   the shape it was allocated with. The cleared record leaves lane1_alloc null: the EQ has a single
   lane and fades only against its bypass. */
static void eq_xfade_config(zdsp_xfade_processor_config* c, chain_layout* l) {
  memset(c, 0, sizeof(*c));
  c->ramp_length = l->fade;
  c->num_inputs = l->n;
  c->num_outputs = l->n;
  c->block_size = l->block;
  c->lane0_alloc = alloc_eq;
  c->lane0_user = l;
  c->bypass_alloc = alloc_pass_unit;
  c->bypass_user = l;
}

static void teltra_xfade_config(zdsp_xfade_processor_config* c, chain_layout* l) {
  memset(c, 0, sizeof(*c));
  c->ramp_length = l->fade;
  c->num_inputs = l->n;
  c->num_outputs = l->o;
  c->block_size = l->block;
  c->lane0_alloc = alloc_teltra_lane;
  c->lane0_user = l;
  /* A second lane exists only in a two-lane chain; it lets one lane keep playing while the other
     is prepared. */
  c->lane1_alloc = l->lanes == 2 ? alloc_teltra_lane : NULL;
  c->lane1_user = l;
  c->bypass_alloc = alloc_pass_unit;
  c->bypass_user = l;
}

static void rc_xfade_config(zdsp_xfade_processor_config* c, chain_layout* l) {
  memset(c, 0, sizeof(*c));
  c->ramp_length = l->fade;
  /* The inputs follow rc_inputs and not the chain's own count, since a Teltra stage ahead may have
     changed the width. */
  c->num_inputs = l->rc_inputs;
  c->num_outputs = l->o;
  c->block_size = l->block;
  c->lane0_alloc = alloc_rc_lane;
  c->lane0_user = l;
  c->lane1_alloc = l->lanes == 2 ? alloc_rc_lane : NULL;
  c->lane1_user = l;
  /* Unlike the other two stages, room correction gets a bypass processor only when the
     configuration asks for one. */
  c->bypass_alloc = l->has_rc_bypass ? alloc_pass_unit : NULL;
  c->bypass_user = l;
}

/* Allocates the cross-fader and copies its lane and bypass pointers into the stage record, where
   initialisation and the lane getters find them. On failure both the record and *out keep what
   they held. */
static void alloc_stage(zdsp_allocator* allocator, zhdsp_xfader_stage* stage, const zdsp_xfade_processor_config* c,
                        zdsp_processor** out) {
  zdsp_xfade_processor* xfade = NULL;
  zdsp_xfade_processor_alloc(allocator, &xfade, c);
  if (!zdsp_allocator_good(allocator) || xfade == NULL) return;
  stage->xfade = xfade;
  stage->lanes[0] = xfade->lanes[0];
  stage->lanes[1] = xfade->lanes[1];
  stage->bypass = xfade->bypass;
  *out = (zdsp_processor*)xfade;
}

/* The chain's members in processing order: the stages that the configuration has. */
static void alloc_element(zdsp_allocator* allocator, zdsp_processor** out, void* user, int index, int* num_inputs,
                          int* num_outputs) {
  chain_layout* l = (chain_layout*)user;
  zhdsp_chain* chain = l->chain;
  zdsp_xfade_processor_config c;
  int position = 0;
  *out = NULL;
  /* position advances only for stages that are present, because && skips the increment when the
     flag is 0. With Teltra but no EQ, index 0 is Teltra and index 1 room correction; with both,
     room correction is index 2. An index beyond that leaves *out null. */
  if (l->has_eq && index == position++) {
    eq_xfade_config(&c, l);
    alloc_stage(allocator, &chain->input_eq, &c, out);
    *num_inputs = l->n;
    *num_outputs = l->n;
    return;
  }
  if (l->has_teltra && index == position++) {
    teltra_xfade_config(&c, l);
    alloc_stage(allocator, &chain->teltra, &c, out);
    *num_inputs = l->n;
    *num_outputs = l->o;
    return;
  }
  if (index == position) {
    rc_xfade_config(&c, l);
    alloc_stage(allocator, &chain->room_correction, &c, out);
    *num_inputs = l->rc_inputs;
    *num_outputs = l->o;
  }
}

void zhdsp_chain_alloc(zdsp_allocator* allocator, zhdsp_chain** out, const zhdsp_config* config,
                       const zhdsp_io_config* io, int lanes, int rate, int block_size) {
  zhdsp_rc_info info;
  /* Only the return value matters here: it tells whether room correction supports this
     configuration at this rate and block size. The info itself is not used further. */
  if (config == NULL || io == NULL || !zhdsp_rc_get_info(&info, config, rate, block_size)) {
    zdsp_allocator_set_bad(allocator, "samplerate %d not supported", rate);
    return;
  }
  zhdsp_chain* chain = (zhdsp_chain*)zdsp_alloc_persistent(allocator, 1, sizeof(*chain), 1);
  if (chain == NULL) {
    zdsp_allocator_set_bad(allocator, "chain: out of memory");
    return;
  }
  chain_layout l;
  layout_of(&l, config, io, lanes, rate, block_size);
  /* Has to precede the member allocation below, whose callbacks write the EQ pointer and the stage
     records through l.chain. */
  l.chain = chain;
  /* Without input EQ and Teltra stage the room correction takes the chain's inputs itself: a
   * chain that could only escape on every block is refused here. */
  if (!l.has_eq && !l.has_teltra && l.rc_inputs != l.n) {
    zdsp_allocator_set_bad(allocator, "chain: #in error, index = %d", 0);
    return;
  }
  zdsp_chain_processor* members = NULL;
  zdsp_chain_processor_alloc(allocator, &members, l.o, l.o, block_size, alloc_element, &l);
  /* On failure *out is left untouched, so the caller never receives a half-built chain. */
  if (!zdsp_allocator_good(allocator)) return;
  chain->ops = &chain_ops;
  chain->chain = members;
  chain->num_lanes = l.lanes;
  chain->num_inputs = l.n;
  chain->num_outputs = l.o;
  chain->rc_inputs = l.rc_inputs;
  chain->rate = rate;
  chain->block_size = block_size;
  chain->fade_length = l.fade;
  if (out != NULL) *out = chain;
}

/* Expects a chain allocated with the same configuration, I/O and lane count: the layout computed
   here decides which stage records and lanes are used. status holds the first failure, later steps
   are skipped, and that value is returned before the chain's own rate, block size and lane count
   are updated. */
int zhdsp_chain_init(zhdsp_chain* chain, const zhdsp_config* config, const zhdsp_io_config* io, int lanes, int rate,
                     int block_size) {
  if (chain == NULL || config == NULL || io == NULL) return ZHDSP_ERR_ARG;
  chain_layout l;
  layout_of(&l, config, io, lanes, rate, block_size);
  l.chain = chain;
  zdsp_xfade_processor_config c;
  int status = ZDSP_OK;
  if (l.has_eq) {
    status = zhdsp_eq_processor_init(chain->eq, l.n, l.bands, block_size);
    eq_xfade_config(&c, &l);
    if (status == ZDSP_OK) status = zdsp_xfade_processor_init(chain->input_eq.xfade, &c);
  }
  if (status == ZDSP_OK && l.has_teltra) {
    teltra_xfade_config(&c, &l);
    status = zdsp_xfade_processor_init(chain->teltra.xfade, &c);
  }
  if (status == ZDSP_OK) {
    rc_xfade_config(&c, &l);
    status = zdsp_xfade_processor_init(chain->room_correction.xfade, &c);
    /* The hook for taking over another lane's history is set on the room-correction cross-fader
       alone, and only once that has been initialised. */
    if (status == ZDSP_OK)
      status = zdsp_xfade_processor_set_adopt(chain->room_correction.xfade, zhdsp_rc_processor_adopt_history);
  }
  for (int lane = 0; lane < l.lanes && status == ZDSP_OK; ++lane) {
    if (l.has_teltra) {
      status = zhdsp_tq_processor_init((zhdsp_tq_processor*)chain->teltra.lanes[lane], config, io, block_size);
      if (status != ZDSP_OK) break;
    }
    status = zhdsp_rc_processor_init((zhdsp_rc_processor*)chain->room_correction.lanes[lane], config, l.rc_inputs, l.o,
                                     rate, block_size);
  }
  if (status == ZDSP_OK) status = zdsp_chain_processor_init(chain->chain, l.o, l.o, block_size);
  if (status != ZDSP_OK) return status;
  chain->num_lanes = l.lanes;
  chain->rate = rate;
  chain->block_size = block_size;
  /* The stages start bypassed and stay so until they are enabled. */
  zhdsp_xfader_stage* stages[3] = {&chain->room_correction, &chain->teltra, &chain->input_eq};
  for (int i = 0; i < 3; ++i) {
    /* A stage the configuration left out has no cross-fader and is passed over. */
    if (stages[i]->xfade == NULL) continue;
    zdsp_xfade_processor_set_bypass(stages[i]->xfade, 1);
    zhdsp_xfader_stage_reset(stages[i], ZHDSP_XFADER_START, 0);
  }
  return ZHDSP_OK;
}

/* Stages the chain cannot have, such as ZHDSP_STAGE_SUB_SAMPLING, and stages this configuration
   lacks both come back as null. */
zhdsp_xfader_stage* zhdsp_chain_get_stage(zhdsp_chain* chain, int stage) {
  if (chain == NULL) return NULL;
  zhdsp_xfader_stage* s = NULL;
  if (stage == ZHDSP_STAGE_TELTRA) s = &chain->teltra;
  if (stage == ZHDSP_STAGE_ROOM_CORRECTION) s = &chain->room_correction;
  if (stage == ZHDSP_STAGE_INPUT_EQ) s = &chain->input_eq;
  return s != NULL && s->xfade != NULL ? s : NULL;
}

zdsp_xfade_processor* zhdsp_chain_get_xfader(zhdsp_chain* chain, int stage) {
  zhdsp_xfader_stage* s = zhdsp_chain_get_stage(chain, stage);
  return s == NULL ? NULL : s->xfade;
}

zhdsp_eq_processor* zhdsp_chain_get_eq_processor(zhdsp_chain* chain) { return chain == NULL ? NULL : chain->eq; }

zhdsp_tq_processor* zhdsp_chain_get_tq_processor(zhdsp_chain* chain, int lane) {
  if (chain == NULL || lane < 0 || lane > 1 || chain->teltra.xfade == NULL) return NULL;
  return (zhdsp_tq_processor*)chain->teltra.lanes[lane];
}

zhdsp_rc_processor* zhdsp_chain_get_rc_processor(zhdsp_chain* chain, int lane) {
  if (chain == NULL || lane < 0 || lane > 1 || chain->room_correction.xfade == NULL) return NULL;
  return (zhdsp_rc_processor*)chain->room_correction.lanes[lane];
}

int zhdsp_chain_get_filter_latency(zhdsp_chain* chain) {
  if (chain == NULL || chain->room_correction.xfade == NULL) return 0;
  int lane = 0;
  /* lane is preset to 0, as the status of this call is not looked at. */
  zdsp_xfade_processor_get_active_lane(chain->room_correction.xfade, &lane);
  return zhdsp_rc_processor_get_filter_latency(zhdsp_chain_get_rc_processor(chain, lane));
}

int zhdsp_chain_get_id(zdsp_processor* processor) {
  (void)processor;
  return ZHDSP_ID_FILTER_CHAIN;
}

int zhdsp_chain_get_latency(zdsp_processor* processor) {
  zhdsp_chain* chain = (zhdsp_chain*)processor;
  return zdsp_chain_processor_get_latency((zdsp_processor*)chain->chain);
}

int zhdsp_chain_get_response_length(zdsp_processor* processor) {
  zhdsp_chain* chain = (zhdsp_chain*)processor;
  return zdsp_processor_get_response_length((zdsp_processor*)chain->chain);
}

int zhdsp_chain_flush(zdsp_processor* processor) {
  zhdsp_chain* chain = (zhdsp_chain*)processor;
  return zdsp_chain_processor_flush((zdsp_processor*)chain->chain);
}

int zhdsp_chain_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                        float* const* outputs, int num_outputs, int frames, int mode) {
  zhdsp_chain* chain = (zhdsp_chain*)processor;
  /* All three switches advance once per call, before any audio is processed, so that a stage's
     state is settled for the whole block. Absent stages are stepped too, so the step must accept a
     record whose cross-fader is null. */
  zhdsp_xfader_stage_step(&chain->input_eq, context);
  zhdsp_xfader_stage_step(&chain->teltra, context);
  zhdsp_xfader_stage_step(&chain->room_correction, context);
  return zdsp_chain_processor_process((zdsp_processor*)chain->chain, context, inputs, num_inputs, outputs, num_outputs,
                                      frames, mode);
}
