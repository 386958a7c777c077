/*
 * Runs second-order sections in parallel: every section receives the same input sample and their
 * outputs are summed. Coefficients are copied into the filter next to each section's two state
 * values, so the caller's array is not needed after init. Allocation fixes the maximum section
 * count, and init sets how many run.
 */
#include <string.h>

#include "zdsp/zdsp_iir.h"
#include "zdsp/zdsp_status.h"

static const zdsp_filter_ops piir_filter_ops = {
    .get_id = zdsp_piir_filter_get_id,
    .flush = zdsp_piir_filter_flush,
    .process = zdsp_piir_filter_process,
};

void zdsp_piir_filter_alloc(zdsp_allocator* allocator, zdsp_piir_filter** out, int max_sections) {
  if (max_sections < 0) {
    zdsp_allocator_set_bad(allocator, "PIIR: invalid section count %d", max_sections);
    return;
  }
  zdsp_piir_filter* f = (zdsp_piir_filter*)zdsp_alloc_persistent(allocator, 1, sizeof(*f), 1);
  zdsp_piir_filter_section* sections = (zdsp_piir_filter_section*)zdsp_alloc_persistent(
      allocator, (size_t)max_sections, sizeof(zdsp_piir_filter_section), 1);
  f->ops = &piir_filter_ops;
  f->sections = sections;
  f->num_sections = 0;
  f->anti_denormal = ZDSP_ANTI_DENORMAL;
  f->max_sections = max_sections;
  if (out != NULL) *out = f;
}

int zdsp_piir_filter_init(zdsp_piir_filter* filter, const zdsp_piir_section* sections, int count) {
  if (filter == NULL || count < 0 || count > filter->max_sections || (sections == NULL && count > 0))
    return ZDSP_ERR_ARG;
  for (int i = 0; i < count; ++i) {
    zdsp_piir_filter_section* d = &filter->sections[i];
    d->a1 = sections[i].a1;
    d->a2 = sections[i].a2;
    d->b0 = sections[i].b0;
    d->b1 = sections[i].b1;
    /* State is cleared along with the coefficients, so sections brought into use by a larger count
       also start from silence. */
    d->s1 = 0.0f;
    d->s2 = 0.0f;
  }
  filter->num_sections = count;
  filter->anti_denormal = ZDSP_ANTI_DENORMAL;
  return ZDSP_OK;
}

int zdsp_piir_filter_get_id(zdsp_filter* filter) {
  (void)filter;
  return ZDSP_ID_PIIR_FILTER;
}

int zdsp_piir_filter_flush(zdsp_filter* filter) {
  zdsp_piir_filter* f = (zdsp_piir_filter*)filter;
  for (int i = 0; i < f->num_sections; ++i) {
    f->sections[i].s1 = 0.0f;
    f->sections[i].s2 = 0.0f;
  }
  return ZDSP_OK;
}

int zdsp_piir_filter_process(zdsp_filter* filter, zdsp_context* context, const float* source, float* destination,
                             int frames, int mode) {
  zdsp_piir_filter* f = (zdsp_piir_filter*)filter;
  (void)context;
  const float d = f->anti_denormal;
  f->anti_denormal = -d;
  const int count = f->num_sections;
  /* An empty sum is silence, whereas a cascade with no sections would pass its input through. */
  if (count == 0) {
    if (mode == ZDSP_MODE_WRITE && frames > 0) memset(destination, 0, (size_t)frames * sizeof(float));
    return ZDSP_OK;
  }
  zdsp_piir_filter_section* s = f->sections;
  for (int i = 0; i < frames; ++i) {
    const float v = source[i] + d;
    float y = 0.0f;
    for (int k = 0; k < count; ++k) {
      /* Transposed direct form II; s2 holds the negated second state. */
      float out = s[k].b0 * v + s[k].s1;
      /* Must run before s2 is overwritten, as it needs the value from the previous sample. With b0
         = 1, a2 = 0.25, b1 and a1 0 and the offset ignored, an impulse of 1 gives outputs 1, 0,
         -0.25. */
      s[k].s1 = s[k].b1 * v - s[k].a1 * out - s[k].s2;
      s[k].s2 = s[k].a2 * out;
      y += out;
    }
    if (mode == ZDSP_MODE_WRITE)
      destination[i] = y;
    else if (mode == ZDSP_MODE_ADD)
      destination[i] += y;
  }
  return ZDSP_OK;
}
