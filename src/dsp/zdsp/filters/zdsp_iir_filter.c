/*
 * Runs a cascade of second-order sections over a float stream, each feeding the next. Coefficients
 * are stored with b0 divided out of every numerator, and the product of all the b0 values is
 * applied once per sample at the end. A filter keeps a pointer to its coefficient object plus two
 * state floats per section, so coefficient updates reach a running filter without clearing its
 * state. Allocate both objects, initialise the coefficients, then bind them with the filter's
 * init; until then the filter is silent.
 */
#include <string.h>

#include "zdsp/zdsp_iir.h"
#include "zdsp/zdsp_status.h"
#include "zdsp_internal.h"

static const zdsp_filter_ops iir_filter_ops = {
    .get_id = zdsp_iir_filter_get_id,
    .flush = zdsp_iir_filter_flush,
    .process = zdsp_iir_filter_process,
};

void zdsp_iir_coefficients_alloc(zdsp_allocator* allocator, zdsp_iir_coefficients** out, int max_sections) {
  if (max_sections < 0) {
    zdsp_allocator_set_bad(allocator, "IIR: invalid section count %d", max_sections);
    return;
  }
  zdsp_iir_coefficients* c = (zdsp_iir_coefficients*)zdsp_alloc_persistent(allocator, 1, sizeof(*c), 1);
  zdsp_iir_stored_section* sections = (zdsp_iir_stored_section*)zdsp_alloc_persistent(
      allocator, (size_t)max_sections, sizeof(zdsp_iir_stored_section), 1);
  float* gains = (float*)zdsp_alloc_persistent(allocator, (size_t)max_sections, sizeof(float), 1);
  c->sections = sections;
  c->gains = gains;
  c->num_sections = 0;
  c->total_gain = 1.0f;
  c->max_sections = max_sections;
  if (out != NULL) *out = c;
}

/* Converts a section to the stored form: feedback signs flipped so that the inner loop only adds,
   and b1 and b2 relative to b0. A null section becomes a pass-through with zero ratios and gain 1. */
static void store_section(zdsp_iir_coefficients* c, int index, const zdsp_iir_section* s) {
  zdsp_iir_stored_section* d = &c->sections[index];
  if (s == NULL) {
    d->neg_a1 = d->neg_a2 = d->b1_over_b0 = d->b2_over_b0 = 0.0f;
    c->gains[index] = 1.0f;
    return;
  }
  d->neg_a1 = -s->a1;
  d->neg_a2 = -s->a2;
  /* Guards the division. A b0 of 0 stores a gain of 0, which makes the total gain 0 for the whole
     cascade. */
  if (s->b0 != 0.0f) {
    d->b1_over_b0 = s->b1 / s->b0;
    d->b2_over_b0 = s->b2 / s->b0;
  } else {
    d->b1_over_b0 = 0.0f;
    d->b2_over_b0 = 0.0f;
  }
  c->gains[index] = s->b0;
}

static void update_total_gain(zdsp_iir_coefficients* c) {
  float gain = 1.0f;
  /* Multiplied afresh from the stored gains, since a gain of 0 could not be divided out of the old
     product. Gains 0.5, 4 and 0.25 give 0.5. */
  for (int i = 0; i < c->num_sections; ++i) gain *= c->gains[i];
  c->total_gain = gain;
}

int zdsp_iir_coefficients_init(zdsp_iir_coefficients* coefficients, const zdsp_iir_section* sections, int count) {
  if (coefficients == NULL || count < 0 || count > coefficients->max_sections) return ZDSP_ERR_ARG;
  coefficients->num_sections = count;
  for (int i = 0; i < count; ++i) store_section(coefficients, i, sections ? &sections[i] : NULL);
  update_total_gain(coefficients);
  return ZDSP_OK;
}

int zdsp_iir_coefficients_update(zdsp_iir_coefficients* coefficients, const zdsp_iir_section* section, int index) {
  if (coefficients == NULL || section == NULL || index < 0 || index >= coefficients->num_sections) return ZDSP_ERR_ARG;
  /* The total gain depends on every section, so it must be refreshed after each store. */
  store_section(coefficients, index, section);
  update_total_gain(coefficients);
  return ZDSP_OK;
}

int zdsp_iir_coefficients_num_of_sections(const zdsp_iir_coefficients* coefficients, int* count) {
  if (coefficients == NULL || count == NULL) return ZDSP_ERR_ARG;
  *count = coefficients->num_sections;
  return ZDSP_OK;
}

int zdsp_iir_coefficients_get_section(const zdsp_iir_coefficients* coefficients, int index, zdsp_iir_section* section,
                                      float* gain) {
  if (coefficients == NULL || section == NULL || index < 0 || index >= coefficients->num_sections) return ZDSP_ERR_ARG;
  const zdsp_iir_stored_section* s = &coefficients->sections[index];
  const float g = coefficients->gains[index];
  section->a1 = -s->neg_a1;
  section->a2 = -s->neg_a2;
  /* With a gain pointer the caller gets the normalised section and b0 apart; without one, b0 is
     multiplied back in. A section stored from b = 0.5, 1, 0.5 reads back as 1, 2, 1 with gain 0.5,
     or as 0.5, 1, 0.5. */
  if (gain != NULL) {
    section->b0 = 1.0f;
    section->b1 = s->b1_over_b0;
    section->b2 = s->b2_over_b0;
    *gain = g;
  } else {
    section->b0 = g;
    section->b1 = s->b1_over_b0 * g;
    section->b2 = s->b2_over_b0 * g;
  }
  return ZDSP_OK;
}

/* Scales only the numerator, so the level changes while the poles, and with them stability, stay
   as they were. */
void zdsp_iir_section_scale(zdsp_iir_section* section, float factor) {
  section->b0 *= factor;
  section->b1 *= factor;
  section->b2 *= factor;
}

void zdsp_iir_filter_alloc(zdsp_allocator* allocator, zdsp_iir_filter** out, int max_sections) {
  if (max_sections < 0) {
    zdsp_allocator_set_bad(allocator, "IIR: invalid section count %d", max_sections);
    return;
  }
  zdsp_iir_filter* f = (zdsp_iir_filter*)zdsp_alloc_persistent(allocator, 1, sizeof(*f), 1);
  float* state = (float*)zdsp_alloc_persistent(allocator, 2 * (size_t)max_sections, sizeof(float), 1);
  f->ops = &iir_filter_ops;
  f->coefficients = NULL;
  f->state = state;
  f->anti_denormal = ZDSP_ANTI_DENORMAL;
  f->max_sections = max_sections;
  if (out != NULL) *out = f;
}

int zdsp_iir_filter_init(zdsp_iir_filter* filter, zdsp_iir_coefficients* coefficients) {
  if (filter == NULL || coefficients == NULL) return ZDSP_ERR_ARG;
  if (coefficients->num_sections > filter->max_sections) return ZDSP_ERR_ARG;
  /* The pointer is kept and nothing is copied, so the coefficient object must outlive its use by
     this filter. */
  filter->coefficients = coefficients;
  filter->anti_denormal = ZDSP_ANTI_DENORMAL;
  memset(filter->state, 0, 2 * (size_t)filter->max_sections * sizeof(float));
  return ZDSP_OK;
}

int zdsp_iir_filter_get_id(zdsp_filter* filter) {
  (void)filter;
  return ZDSP_ID_IIR_FILTER;
}

int zdsp_iir_filter_flush(zdsp_filter* filter) {
  zdsp_iir_filter* f = (zdsp_iir_filter*)filter;
  memset(f->state, 0, 2 * (size_t)f->max_sections * sizeof(float));
  return ZDSP_OK;
}

int zdsp_iir_filter_process(zdsp_filter* filter, zdsp_context* context, const float* source, float* destination,
                            int frames, int mode) {
  zdsp_iir_filter* f = (zdsp_iir_filter*)filter;
  const zdsp_iir_coefficients* c = f->coefficients;
  (void)context;
  const float d = f->anti_denormal;
  /* The small offset added to each input keeps decaying state out of the slow denormal range. Its
     sign flips on every call so that it does not build up as a constant bias. */
  f->anti_denormal = -d;
  if (c == NULL) {
    /* Without coefficients the output is silence: write mode clears the destination, and add mode
       has nothing to add. A negative frame count is clamped because it would turn into a huge
       size. */
    if (mode == ZDSP_MODE_WRITE) memset(destination, 0, (size_t)(frames > 0 ? frames : 0) * sizeof(float));
    return ZDSP_OK;
  }
  /* Coefficients re-initialised with more sections than this filter holds state for run only
   * the sections it can hold. */
  const int sections = zdsp_min_int(c->num_sections, f->max_sections);
  const float gain = c->total_gain;
  const zdsp_iir_stored_section* s = c->sections;
  float* w = f->state;
  for (int i = 0; i < frames; ++i) {
    float v = source[i] + d;
    for (int k = 0; k < sections; ++k) {
      float w1 = w[2 * k], w2 = w[2 * k + 1];
      /* Direct form II: w1 and w2 are this section's w0 from one and two samples ago. With a1 =
         -0.5, b0 = 2, the other coefficients 0 and the offset ignored, an impulse of 1 gives w0 =
         1 then 0.5, and outputs 2 then 1. */
      float w0 = v + s[k].neg_a1 * w1 + s[k].neg_a2 * w2;
      v = w0 + s[k].b1_over_b0 * w1 + s[k].b2_over_b0 * w2;
      w[2 * k + 1] = w1;
      w[2 * k] = w0;
    }
    float y = v * gain;
    /* In any other mode nothing is written, yet the state has still advanced. */
    if (mode == ZDSP_MODE_WRITE)
      destination[i] = y;
    else if (mode == ZDSP_MODE_ADD)
      destination[i] += y;
  }
  return ZDSP_OK;
}
