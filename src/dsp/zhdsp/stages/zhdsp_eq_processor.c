/*
 * Filters each channel through a cascade of biquad bands whose coefficients control threads may
 * replace while audio runs. A change travels from the band's request slot, through a pending mask
 * of bands and one of channels, to the process call, which turns it into a target and a per-step
 * increment. The stepped coefficients are pushed into the channel's filter, and a matrix processor
 * holding these filters on its diagonal does the filtering. Only the request slots and pending
 * masks are shared between threads; glide state belongs to the audio thread. Allocation comes
 * first, then init, then band changes and processing. The shelf functions at the end touch no
 * processor state and just design sections.
 */
#include "zhdsp_eq_processor.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include "zdsp/zdsp_coefficients.h"
#include "zhdsp_common.h"

static const zdsp_processor_ops eq_ops = {
    .get_id = zhdsp_eq_processor_get_id,
    .get_latency = zhdsp_eq_processor_get_latency,
    .flush = zhdsp_eq_processor_flush,
    .process = zhdsp_eq_processor_process,
    .get_response_length = NULL, /* IIR sections: they start from rest and decay with their own response */
};

/* Only b0 is 1, so the output equals the input: a band that is never set leaves its channel
   unchanged. */
static const zdsp_iir_section pass_through = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f};

/* Reports failure by marking the allocator bad; *out is written only on success, so the caller's
   pointer keeps its old value otherwise. */
void zhdsp_eq_processor_alloc(zdsp_allocator* allocator, zhdsp_eq_processor** out, int channels, int bands,
                              int block_size) {
  /* The limits of 64 also keep each channel and band index within one bit of the 64-bit pending
     and gliding masks. */
  if (channels < 0 || channels > ZHDSP_EQ_MAX_CHANNELS || bands < 0 || bands > ZHDSP_EQ_MAX_BANDS || block_size <= 0) {
    zdsp_allocator_set_bad(allocator, "EQ: %d channels, %d bands not supported", channels, bands);
    return;
  }
  zhdsp_eq_processor* eq = (zhdsp_eq_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*eq), 1);
  zhdsp_eq_channel* list = (zhdsp_eq_channel*)zdsp_alloc_persistent(allocator, (size_t)channels, sizeof(*list), 1);
  if (eq == NULL || list == NULL) {
    zdsp_allocator_set_bad(allocator, "EQ: out of memory");
    return;
  }
  /* While measuring every request answers the same safe space: nothing read back from it. */
  int store = !zdsp_in_safe_space(list);
  for (int c = 0; c < channels; ++c) {
    zhdsp_eq_channel channel;
    memset(&channel, 0, sizeof(channel));
    size_t section = sizeof(zdsp_iir_section);
    channel.target = (zdsp_iir_section*)zdsp_alloc_persistent(allocator, (size_t)bands, section, 1);
    channel.increment = (zdsp_iir_section*)zdsp_alloc_persistent(allocator, (size_t)bands, section, 1);
    channel.current = (zdsp_iir_section*)zdsp_alloc_persistent(allocator, (size_t)bands, section, 1);
    channel.remaining = (int32_t*)zdsp_alloc_persistent(allocator, (size_t)bands, sizeof(int32_t), 1);
    channel.requests = (zhdsp_eq_request*)zdsp_alloc_persistent(allocator, (size_t)bands, sizeof(zhdsp_eq_request), 1);
    zdsp_iir_coefficients_alloc(allocator, &channel.coefficients, bands);
    zdsp_iir_filter_alloc(allocator, &channel.filter, bands);
    /* The channel is built in a local and copied only into real memory, so the measuring pass
       makes the same requests as the real one. */
    if (store) list[c] = channel;
  }
  zdsp_matrix_processor* matrix = NULL;
  zdsp_matrix_processor_alloc(allocator, &matrix, channels);
  float** sub_inputs = (float**)zdsp_alloc_scratch(allocator, (size_t)channels, sizeof(float*));
  float** sub_outputs = (float**)zdsp_alloc_scratch(allocator, (size_t)channels, sizeof(float*));
  if (!zdsp_allocator_good(allocator) || sub_inputs == NULL || sub_outputs == NULL) {
    zdsp_allocator_set_bad(allocator, "EQ: out of memory");
    return;
  }
  eq->ops = &eq_ops;
  eq->channels = list;
  eq->matrix = matrix;
  eq->sub_inputs = sub_inputs;
  eq->sub_outputs = sub_outputs;
  eq->num_channels = channels;
  eq->num_bands = bands;
  eq->block_size = block_size;
  /* The allocated sizes stay fixed as the upper bound for init, which may configure fewer channels
     or bands. */
  eq->allocated_channels = channels;
  eq->allocated_bands = bands;
  if (out != NULL) *out = eq;
}

/* Puts the configured channels and bands back to pass-through with no glide or request left over.
   The first member that fails ends the loop, and its status is returned. */
int zhdsp_eq_processor_init(zhdsp_eq_processor* eq, int channels, int bands, int block_size) {
  if (eq == NULL || channels < 0 || bands < 0 || channels > ZHDSP_EQ_MAX_CHANNELS || bands > ZHDSP_EQ_MAX_BANDS) {
    return ZHDSP_ERR_ARG;
  }
  if (channels > eq->allocated_channels || bands > eq->allocated_bands || block_size <= 0) return ZHDSP_ERR_ARG;
  eq->ops = &eq_ops;
  eq->num_channels = channels;
  eq->num_bands = bands;
  eq->block_size = block_size;
  eq->gliding = 0;
  ZHDSP_STORE(eq->pending, (uint64_t)0);
  int status = zdsp_matrix_processor_init(eq->matrix, channels);
  for (int c = 0; c < channels && status == ZDSP_OK; ++c) {
    zhdsp_eq_channel* channel = &eq->channels[c];
    for (int b = 0; b < bands; ++b) {
      channel->target[b] = pass_through;
      channel->current[b] = pass_through;
      memset(&channel->increment[b], 0, sizeof(zdsp_iir_section));
      channel->remaining[b] = 0;
      /* This also zeroes the slot's sequence and writer words, so init must not run beside a band
         change. */
      memset(&channel->requests[b], 0, sizeof(zhdsp_eq_request));
    }
    channel->gliding = 0;
    ZHDSP_STORE(channel->pending, (uint64_t)0);
    status = zdsp_iir_coefficients_init(channel->coefficients, NULL, bands);
    if (status == ZDSP_OK) status = zdsp_iir_filter_init(channel->filter, channel->coefficients);
    /* Filter c joins input c to output c, so channels are never mixed. */
    if (status == ZDSP_OK) status = zdsp_matrix_processor_set_filter(eq->matrix, c, c, (zdsp_filter*)channel->filter);
  }
  if (status == ZDSP_OK && channels > 0) status = zdsp_matrix_processor_commit(eq->matrix);
  return status;
}

/* A control thread hands the biquad over through the band's request slot: a sequence word that
 * is odd while the slot is written, then the pending bits. The slot's words are stored with
 * release and loaded with acquire, so a reader that sees any new word also sees the odd
 * sequence when it checks again. Concurrent control threads take
 * turns on the slot; the audio thread never waits, it skips a slot caught mid-write (whose
 * writer sets the pending bits again when it is done). */
int zhdsp_eq_processor_set_band(zhdsp_eq_processor* eq, int glide, int channel, int band,
                                const zdsp_iir_section* biquad) {
  if (eq == NULL || biquad == NULL || channel < 0 || channel >= eq->num_channels || band < 0 || band >= eq->num_bands) {
    return ZHDSP_ERR_ARG;
  }
  zhdsp_eq_channel* ch = &eq->channels[channel];
  zhdsp_eq_request* request = &ch->requests[band];
  /* The exchange returns 0 to exactly one thread, which then owns the slot; the others spin until
     the release store at the end. The audio thread never touches this word. */
  while (__atomic_exchange_n(&request->writer, 1u, __ATOMIC_ACQUIRE) != 0) {
  }
  uint32_t sequence = __atomic_load_n(&request->sequence, __ATOMIC_RELAXED);
  __atomic_store_n(&request->sequence, sequence + 1, __ATOMIC_RELAXED);
  const float values[5] = {biquad->a1, biquad->a2, biquad->b0, biquad->b1, biquad->b2};
  for (int k = 0; k < 5; ++k) __atomic_store_n(&request->words[k], zhdsp_float_bits(values[k]), __ATOMIC_RELEASE);
  /* With one step the first decrement in step_glides reaches 0 and the target is copied at once. A
     glide takes 64 steps of at most 16 frames, so at most 1024 frames, about 21 ms at 48 kHz. */
  __atomic_store_n(&request->steps, glide ? (uint32_t)ZHDSP_EQ_GLIDE_STEPS : 1u, __ATOMIC_RELEASE);
  __atomic_store_n(&request->sequence, sequence + 2, __ATOMIC_RELEASE);
  /* The band bit must be set before the channel bit, because the audio thread takes them in the
     opposite order. Reversed, it could clear the channel bit, find no band, and leave the request
     lying until the channel's next change. */
  __atomic_fetch_or(&ch->pending, (uint64_t)1 << band, __ATOMIC_RELEASE);
  __atomic_fetch_or(&eq->pending, (uint64_t)1 << channel, __ATOMIC_RELEASE);
  __atomic_store_n(&request->writer, 0u, __ATOMIC_RELEASE);
  return ZHDSP_OK;
}

/* Copies a consistent request out of the slot, or returns 0 with the outputs untouched when a
   writer was active. */
static int read_request(zhdsp_eq_request* request, zdsp_iir_section* target, int32_t* steps) {
  uint32_t before = __atomic_load_n(&request->sequence, __ATOMIC_ACQUIRE);
  if ((before & 1u) != 0) return 0;
  float v[5];
  for (int k = 0; k < 5; ++k) v[k] = zhdsp_bits_float(__atomic_load_n(&request->words[k], __ATOMIC_ACQUIRE));
  /* A count of 0 is turned into 1 below, since take_requests divides by it. */
  uint32_t count = __atomic_load_n(&request->steps, __ATOMIC_ACQUIRE);
  /* If the sequence was 4 at the start and a writer has since moved it to 5 or 6, the words may
     mix two biquads and are dropped. */
  if (__atomic_load_n(&request->sequence, __ATOMIC_RELAXED) != before) return 0;
  target->a1 = v[0];
  target->a2 = v[1];
  target->b0 = v[2];
  target->b1 = v[3];
  target->b2 = v[4];
  *steps = count == 0 ? 1 : (int32_t)count;
  return 1;
}

/* A new change restarts the band's glide from wherever its coefficients are now. */
static void take_requests(zhdsp_eq_processor* eq) {
  /* This cheap look keeps the usual block without changes free of an atomic exchange; the ordering
     comes from the exchange that follows. */
  if (__atomic_load_n(&eq->pending, __ATOMIC_RELAXED) == 0) return;
  uint64_t channels = __atomic_exchange_n(&eq->pending, (uint64_t)0, __ATOMIC_ACQUIRE);
  while (channels != 0) {
    int c = __builtin_ctzll(channels);
    /* Clears the lowest set bit: 0110 & 0101 leaves 0100. */
    channels &= channels - 1;
    if (c >= eq->num_channels) continue;
    zhdsp_eq_channel* ch = &eq->channels[c];
    uint64_t bands = __atomic_exchange_n(&ch->pending, (uint64_t)0, __ATOMIC_ACQUIRE);
    while (bands != 0) {
      int b = __builtin_ctzll(bands);
      bands &= bands - 1;
      if (b >= eq->num_bands) continue;
      zdsp_iir_section target;
      int32_t steps;
      if (!read_request(&ch->requests[b], &target, &steps)) continue;
      const zdsp_iir_section* now = &ch->current[b];
      float n = (float)steps;
      ch->target[b] = target;
      /* Measured from the current value, not the old target, so a change in mid-glide causes no
         jump. For b0 going from 1 to 2 in 64 steps the increment is 0.015625; after 63 steps it
         stands at 1.984375, and the last step copies 2. */
      ch->increment[b].a1 = (target.a1 - now->a1) / n;
      ch->increment[b].a2 = (target.a2 - now->a2) / n;
      ch->increment[b].b0 = (target.b0 - now->b0) / n;
      ch->increment[b].b1 = (target.b1 - now->b1) / n;
      ch->increment[b].b2 = (target.b2 - now->b2) / n;
      ch->remaining[b] = steps;
      ch->gliding |= (uint64_t)1 << b;
      eq->gliding |= (uint64_t)1 << c;
    }
  }
}

/* Advances every gliding band by one step. The loops walk copies of the masks, so bits can be
   cleared in the live ones on the way. */
static void step_glides(zhdsp_eq_processor* eq) {
  uint64_t channels = eq->gliding;
  while (channels != 0) {
    int c = __builtin_ctzll(channels);
    channels &= channels - 1;
    zhdsp_eq_channel* ch = &eq->channels[c];
    uint64_t bands = ch->gliding;
    while (bands != 0) {
      int b = __builtin_ctzll(bands);
      bands &= bands - 1;
      zdsp_iir_section* now = &ch->current[b];
      /* The last step copies the target instead of adding, so rounding errors from the additions
         do not remain. */
      if (--ch->remaining[b] <= 0) {
        *now = ch->target[b];
        ch->gliding &= ~((uint64_t)1 << b);
      } else {
        const zdsp_iir_section* inc = &ch->increment[b];
        now->a1 += inc->a1;
        now->a2 += inc->a2;
        now->b0 += inc->b0;
        now->b1 += inc->b1;
        now->b2 += inc->b2;
      }
      /* Must follow both branches: the filter gets the exact target only through this update, as
         the band is not visited again once its bit is cleared. */
      zdsp_iir_coefficients_update(ch->coefficients, now, b);
    }
    if (ch->gliding == 0) eq->gliding &= ~((uint64_t)1 << c);
  }
}

int zhdsp_eq_processor_get_id(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

int zhdsp_eq_processor_get_latency(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

/* Flushes the matrix only; a running glide and pending requests carry on afterwards. */
int zhdsp_eq_processor_flush(zdsp_processor* processor) {
  zhdsp_eq_processor* eq = (zhdsp_eq_processor*)processor;
  return zdsp_matrix_processor_flush((zdsp_processor*)eq->matrix);
}

int zhdsp_eq_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                               float* const* outputs, int num_outputs, int frames, int mode) {
  zhdsp_eq_processor* eq = (zhdsp_eq_processor*)processor;
  zdsp_processor* matrix = (zdsp_processor*)eq->matrix;
  int ni = num_inputs < eq->num_channels ? num_inputs : eq->num_channels;
  int no = num_outputs < eq->num_channels ? num_outputs : eq->num_channels;
  int done = 0;
  while (done < frames) {
    take_requests(eq);
    /* Without a glide the rest of the block goes through in one call, so a request arriving
       meanwhile waits for the next process call. During a long glide, 40 frames are cut into 16,
       16 and 8, and the short piece still counts as a full step. */
    int n = frames - done;
    if (eq->gliding != 0) {
      if (n > ZHDSP_EQ_SUB_BLOCK) n = ZHDSP_EQ_SUB_BLOCK;
      step_glides(eq);
      /* The step just taken ended the last glide, so the coefficients are final and the remainder
         needs no further cutting. */
      if (eq->gliding == 0) n = frames - done;
    }
    if (done == 0) {
      zdsp_matrix_processor_process(matrix, context, inputs, ni, outputs, no, n, mode);
    } else {
      /* Null pointers are passed on as null; adding the offset would make them look like real
         buffers. */
      for (int i = 0; i < ni; ++i) eq->sub_inputs[i] = inputs[i] != NULL ? inputs[i] + done : NULL;
      for (int o = 0; o < no; ++o) eq->sub_outputs[o] = outputs[o] != NULL ? outputs[o] + done : NULL;
      zdsp_matrix_processor_process(matrix, context, eq->sub_inputs, ni, eq->sub_outputs, no, n, mode);
    }
    done += n;
  }
  /* Outputs beyond the EQ's channels carry nothing. */
  if (mode == ZDSP_MODE_WRITE) {
    /* In other modes these outputs are left untouched. */
    for (int o = no; o < num_outputs; ++o) {
      if (outputs[o] != NULL) memset(outputs[o], 0, (size_t)frames * sizeof(float));
    }
  }
  return ZDSP_OK;
}

/* ---- shelf designs ---- */

/* Q from the cookbook's shelf-slope relation. */
static float shelf_q(float gain_db, float slope) {
  /* The square root of the linear gain, hence 40 and not 20. With slope 1 the first term below
     vanishes and Q is 0.7071 at any gain; above 1 it turns negative, and the sum under the root
     must stay positive. */
  float a = powf(10.0f, gain_db / 40.0f);
  return 1.0f / sqrtf((1.0f / slope - 1.0f) * (1.0f / a + a) + 2.0f);
}

/* Corner fixed at 105 Hz with slope 1, so only the gain varies. */
void zhdsp_eq_create_lo_shelf(float gain_db, int sample_rate, zdsp_iir_section* biquad) {
  if (biquad == NULL) return;
  zdsp_param_iir_set(ZDSP_PARAM_IIR_LOW_SHELF, biquad, (float)sample_rate, 105.0f, gain_db, shelf_q(gain_db, 1.0f));
}

/* Corner and slope follow the gain, with separate curves for boost and cut. Boost runs from 13857
   Hz and slope 1.881 at 0 dB to about 7000 Hz and 1.1 at +4 dB; cut runs from 18200 Hz and 1.0
   just below 0 dB to about 4000 Hz and 0.21 at -3 dB. Beyond these ends the shape is held. The
   curves do not meet at 0 dB, where a shelf is flat whatever its corner. Either output may be
   null. */
void zhdsp_eq_hi_shelf_shape(float gain_db, float* corner_hz, float* slope) {
  float f, s;
  if (gain_db >= 0.0f) {
    float c = gain_db < 4.0f ? gain_db : 4.0f;
    f = 13857.0f - 1714.3f * c;
    s = (0.0476f * c - 0.3857f) * c + 1.881f;
  } else {
    float c = gain_db > -3.0f ? gain_db : -3.0f;
    f = ((1866.7f * c + 11200.0f) * c + 21533.3f) * c + 18200.0f;
    s = ((-0.23f * c - 1.15f) * c - 1.117f) * c + 1.0f;
  }
  if (corner_hz != NULL) *corner_hz = f;
  if (slope != NULL) *slope = s;
}

void zhdsp_eq_create_hi_shelf(float gain_db, int sample_rate, zdsp_iir_section* biquad) {
  if (biquad == NULL) return;
  float corner, slope;
  zhdsp_eq_hi_shelf_shape(gain_db, &corner, &slope);
  /* Only the shape is limited, the gain is passed in full: +10 dB uses the corner and slope of +4
     dB. */
  zdsp_param_iir_set(ZDSP_PARAM_IIR_HIGH_SHELF, biquad, (float)sample_rate, corner, gain_db, shelf_q(gain_db, slope));
}
