/*
 * Sums two paths for each channel: a convolver applies the element's taps, and a delay line feeds
 * a recursive filter whose output continues where those taps end. Allocation lays out one delay
 * line and one tail per channel, and initialisation then resets them for the same configuration.
 * Elements are loaded channel by channel, and a commit afterwards finishes the loaded taps. While
 * processing, the convolver runs first and the tails add to its output, one channel after another
 * through a single shared scratch block.
 */
#include "zdsp/zdsp_fiir_processor.h"
#include "zdsp_internal.h"

#include <string.h>

static const zdsp_processor_ops fiir_ops = {
    .get_id = zdsp_fiir_processor_get_id,
    .get_latency = zdsp_fiir_processor_get_latency,
    .flush = zdsp_fiir_processor_flush,
    .process = zdsp_fiir_processor_process,
    .get_response_length = zdsp_fiir_processor_get_response_length,
};

/* Describes a convolver with one cell per channel: 2 channels give 2 inputs, 2 outputs and 2
   cells, not the 4 of a full matrix. Alloc and init both build their configuration here, so the
   two always agree. */
static void fdl_config_of(const zdsp_fiir_processor_config* config, zdsp_fdl_convolver_config* fdl) {
  fdl->double_buffer = 0;
  fdl->fft_size = config->fft_size;
  fdl->max_taps = config->max_taps;
  fdl->num_inputs = config->num_channels;
  fdl->num_outputs = config->num_channels;
  fdl->max_cells = config->num_channels;
}

/* Errors are reported through the allocator, since nothing is returned; out is written only when
   the whole layout succeeded. */
void zdsp_fiir_processor_alloc(zdsp_allocator* allocator, zdsp_fiir_processor** out,
                               const zdsp_fiir_processor_config* config) {
  if (config == NULL || config->max_taps < 0 || config->max_sections < 0 || config->num_channels <= 0 ||
      config->frames <= 0) {
    zdsp_allocator_set_bad(allocator, "fiir: configuration error");
    return;
  }
  /* The head's convolver takes blocks of exactly N / 2; with any other block the tails would
   * never run. */
  if (config->frames != config->fft_size / 2) {
    /* An fft_size of 512, for example, requires frames to be 256. */
    zdsp_allocator_set_bad(allocator, "fiir: frames (%d) != fft size / 2 (%d)", config->frames, config->fft_size / 2);
    return;
  }
  const int channels = config->num_channels;
  uint64_t saved[ZDSP_NUM_BANKS];
  zdsp_fiir_processor* fiir = (zdsp_fiir_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*fiir), 1);
  zdsp_delay_line** lines = (zdsp_delay_line**)zdsp_alloc_persistent(allocator, (size_t)channels, sizeof(*lines), 1);
  zdsp_piir_filter** tails = (zdsp_piir_filter**)zdsp_alloc_persistent(allocator, (size_t)channels, sizeof(*tails), 1);
  /* Below the members' scratch: it carries the delayed input into the tails. */
  float* scratch = (float*)zdsp_alloc_scratch(allocator, (size_t)config->frames, sizeof(float));

  zdsp_fdl_convolver_config fdl_config;
  fdl_config_of(config, &fdl_config);
  zdsp_fdl_convolver* fdl = NULL;
  /* Rewinding the scratch offset after each member lets their scratch areas overlap, which works
     because the members run one after another. The block reserved above lies below the saved
     offset and is therefore never overlaid by them. */
  zdsp_allocator_get_current_scratch_offset(allocator, saved);
  zdsp_fdl_convolver_alloc(allocator, &fdl, &fdl_config);
  zdsp_allocator_restore_scratch_offset(allocator, saved);

  /* The arrays can be the allocator's safe space instead of real memory, and then no pointer may
     be stored in them. The loop still runs in full so that each channel's members are requested
     from the allocator. */
  int store_lines = !zdsp_in_safe_space(lines);
  int store_tails = !zdsp_in_safe_space(tails);
  for (int c = 0; c < channels; ++c) {
    zdsp_piir_filter* tail = NULL;
    zdsp_allocator_get_current_scratch_offset(allocator, saved);
    zdsp_piir_filter_alloc(allocator, &tail, config->max_sections);
    zdsp_allocator_restore_scratch_offset(allocator, saved);
    zdsp_delay_line* line = NULL;
    zdsp_allocator_get_current_scratch_offset(allocator, saved);
    zdsp_delay_line_alloc(allocator, &line, config->max_taps, config->frames);
    zdsp_allocator_restore_scratch_offset(allocator, saved);
    if (store_tails) tails[c] = tail;
    if (store_lines) lines[c] = line;
  }
  /* Nothing is written into the processor before this check, as the pointers above need not be
     real memory when the allocator is not good. */
  if (!zdsp_allocator_good(allocator)) return;

  fiir->ops = &fiir_ops;
  fiir->fdl = fdl;
  fiir->delay_lines = lines;
  fiir->tails = tails;
  fiir->scratch = scratch;
  fiir->fft_size = config->fft_size;
  fiir->frames = config->frames;
  fiir->num_channels = channels;
  fiir->max_sections = config->max_sections;
  fiir->max_taps = config->max_taps;
  if (out != NULL) *out = fiir;
}

/* The configuration must equal the one given at alloc, except that max_sections may be smaller. */
int zdsp_fiir_processor_init(zdsp_fiir_processor* fiir, const zdsp_fiir_processor_config* config) {
  if (fiir == NULL || config == NULL) return ZDSP_ERR_ARG;
  if (config->num_channels != fiir->num_channels || config->max_sections > fiir->max_sections ||
      config->max_sections < 0 || config->max_taps != fiir->max_taps || config->frames != fiir->frames ||
      config->fft_size != fiir->fft_size) {
    return ZDSP_ERR_ARG;
  }
  /* The limit can only shrink: after an alloc for 8 sections and an init for 4, another init
     asking for 6 is refused. */
  fiir->max_sections = config->max_sections;
  /* The members are reset below, so a flush directly after init has nothing left to do. */
  fiir->flushed = 1;
  zdsp_fdl_convolver_config fdl_config;
  fdl_config_of(config, &fdl_config);
  int status = zdsp_fdl_convolver_init(fiir->fdl, &fdl_config);
  if (status != ZDSP_OK) return status;
  /* A channel without an element has no tail. */
  zdsp_piir_section none;
  memset(&none, 0, sizeof(none));
  for (int c = 0; c < fiir->num_channels; ++c) {
    status = zdsp_delay_line_init(fiir->delay_lines[c], config->max_taps, config->frames);
    if (status != ZDSP_OK) return status;
    status = zdsp_piir_filter_init(fiir->tails[c], &none, 0);
    if (status != ZDSP_OK) return status;
  }
  return ZDSP_OK;
}

/* Loads the taps into the cell that joins the channel's input to its own output, then places the
   tail behind them. Both pointers must be non-null even when their counts are 0. The taps still
   need a commit, while the delay and the sections go straight to the channel's members. */
int zdsp_fiir_processor_set_fiir_element(zdsp_fiir_processor* fiir, int channel, const float* taps, int num_taps,
                                         const zdsp_piir_section* sections, int num_sections) {
  if (fiir == NULL || taps == NULL || sections == NULL || channel < 0 || num_sections < 0 ||
      channel >= fiir->num_channels || num_sections > fiir->max_sections) {
    return ZDSP_ERR_ARG;
  }
  /* The tail's delay line holds at most max_taps: refuse a longer head before loading it. */
  if (num_taps < 0 || num_taps > fiir->max_taps) return ZDSP_ERR_ARG;
  zdsp_processor* fdl = (zdsp_processor*)fiir->fdl;
  int status = fiir->fdl->loader->load_cell(fdl, channel, channel, taps, num_taps);
  if (status != ZDSP_OK) return status;
  /* The tail's input is held back by the length of the head, so with 100 taps at indices 0 to 99
     the tail starts at sample 100. Adding the convolver's latency keeps the two aligned when the
     head itself comes out late. */
  status = zdsp_delay_line_set_delay(fiir->delay_lines[channel], num_taps + zdsp_processor_get_latency(fdl));
  if (status != ZDSP_OK) return status;
  return zdsp_piir_filter_init(fiir->tails[channel], sections, num_sections);
}

/* One call can follow the loading of several channels; only the convolver takes part, since the
   delay lines and tails have no commit step. */
int zdsp_fiir_processor_commit(zdsp_fiir_processor* fiir) {
  if (fiir == NULL) return ZDSP_ERR_ARG;
  return fiir->fdl->loader->load_commit((zdsp_processor*)fiir->fdl);
}

int zdsp_fiir_processor_get_id(zdsp_processor* processor) {
  (void)processor;
  return ZDSP_ID_FIIR_PROCESSOR;
}

int zdsp_fiir_processor_get_latency(zdsp_processor* processor) {
  zdsp_fiir_processor* fiir = (zdsp_fiir_processor*)processor;
  /* The tails add nothing to this figure, because their delay already includes the convolver's
     latency. */
  return zdsp_processor_get_latency((zdsp_processor*)fiir->fdl);
}

/* The heads' length: from there on the tails run on live input too. An IIR tail has no end, but
 * its start from rest decays like the tail itself. */
int zdsp_fiir_processor_get_response_length(zdsp_processor* processor) {
  zdsp_fiir_processor* fiir = (zdsp_fiir_processor*)processor;
  return fiir == NULL ? 0 : zdsp_processor_get_response_length((zdsp_processor*)fiir->fdl);
}

int zdsp_fiir_processor_flush(zdsp_processor* processor) {
  zdsp_fiir_processor* fiir = (zdsp_fiir_processor*)processor;
  /* Process clears this flag and a flush sets it, so repeated flushes without a block in between
     cost nothing. */
  if (fiir->flushed) return ZDSP_OK;
  zdsp_processor_flush((zdsp_processor*)fiir->fdl);
  for (int c = 0; c < fiir->num_channels; ++c) {
    zdsp_filter_flush((zdsp_filter*)fiir->delay_lines[c]);
    zdsp_filter_flush((zdsp_filter*)fiir->tails[c]);
  }
  fiir->flushed = 1;
  return ZDSP_OK;
}

int zdsp_fiir_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                                float* const* outputs, int num_outputs, int frames, int mode) {
  zdsp_fiir_processor* fiir = (zdsp_fiir_processor*)processor;
  if (num_outputs != num_inputs) {
    ZDSP_ESCAPE(context, ZDSP_ERR_ARG);
    return ZDSP_ERR_ARG;
  }
  /* Cleared before the convolver runs, so that a later flush resets the members even if this block
     is refused further down. */
  fiir->flushed = 0;
  /* The convolver must come first: in write mode it replaces the contents of the outputs and would
     erase tails that had been added earlier. */
  zdsp_processor_process((zdsp_processor*)fiir->fdl, context, inputs, num_inputs, outputs, num_outputs, frames, mode);
  /* The convolver refuses any other block, so past it frames fits the scratch. */
  if (frames != fiir->frames) return ZDSP_ERR_FRAMES;
  /* Without output the tails still take their input, but must not start adding. */
  int tail_mode = mode == ZDSP_MODE_NONE ? ZDSP_MODE_NONE : ZDSP_MODE_ADD;
  /* With 4 outputs on a processor set up for 2 channels, only channels 0 and 1 get a tail. */
  int channels = zdsp_min_int(num_outputs, fiir->num_channels);
  for (int c = 0; c < channels; ++c) {
    /* The delayed input is written to scratch whatever the caller's mode, because the tail reads
       it next. Each channel overwrites the block of the one before. */
    zdsp_filter_process((zdsp_filter*)fiir->delay_lines[c], context, inputs[c], fiir->scratch, frames, ZDSP_MODE_WRITE);
    zdsp_filter_process((zdsp_filter*)fiir->tails[c], context, fiir->scratch, outputs[c], frames, tail_mode);
  }
  return ZDSP_OK;
}
