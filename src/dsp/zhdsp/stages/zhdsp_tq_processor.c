/*
 * Builds and runs a five-section filter stage in which each section is a matrix processor and a
 * chain processor runs the five matrices in order. The configuration's section list gives the cell
 * and channel counts, first to allocate and later again to initialise. Setters change a cell's
 * filter and route it in its section's matrix, and a commit per section follows once the cells are
 * set. Processing and flushing go straight to the chain, which reaches the cells through the same
 * matrices that the setters route into.
 */
#include "zhdsp_tq_processor.h"

#include <stddef.h>
#include <string.h>

#include "zhdsp/zhdsp_sections.h"
#include "zhdsp_common.h"

static const zdsp_processor_ops tq_ops = {
    .get_id = zhdsp_tq_processor_get_id,
    .get_latency = zhdsp_tq_processor_get_latency,
    .flush = zhdsp_tq_processor_flush,
    .process = zhdsp_tq_processor_process,
    .get_response_length = NULL,
};

/* Decides for each index which of the parallel arrays iir[] and dg[] holds the section. Code that
   picks an array by index has to ask here first, since an index is filled in one of them only. */
static int is_iir(int section) { return section == 0 || section == 1 || section == 3; }

/* ---- IIR sections ---- */

void zhdsp_tq_iir_section_alloc(zdsp_allocator* allocator, zhdsp_tq_iir_section** out, int cells, int biquads,
                                int block_size) {
  (void)block_size;
  if (cells < 0 || biquads < 0) {
    zdsp_allocator_set_bad(allocator, "TQ: configuration error");
    return;
  }
  zhdsp_tq_iir_section* s = (zhdsp_tq_iir_section*)zdsp_alloc_persistent(allocator, 1, sizeof(*s), 1);
  zdsp_iir_coefficients** coefficients =
      (zdsp_iir_coefficients**)zdsp_alloc_persistent(allocator, (size_t)cells, sizeof(*coefficients), 1);
  zdsp_iir_filter** filters = (zdsp_iir_filter**)zdsp_alloc_persistent(allocator, (size_t)cells, sizeof(*filters), 1);
  if (s == NULL || coefficients == NULL || filters == NULL) {
    zdsp_allocator_set_bad(allocator, "TQ: out of memory");
    return;
  }
  /* The pointer arrays are written only when neither lies in the allocator's safe space. The cells
     are requested from the allocator either way, so the sequence of requests does not depend on
     it. */
  int store = !zdsp_in_safe_space(coefficients) && !zdsp_in_safe_space(filters);
  for (int c = 0; c < cells; ++c) {
    zdsp_iir_coefficients* k = NULL;
    zdsp_iir_filter* f = NULL;
    zdsp_iir_coefficients_alloc(allocator, &k, biquads);
    zdsp_iir_filter_alloc(allocator, &f, biquads);
    if (store) {
      coefficients[c] = k;
      filters[c] = f;
    }
  }
  zdsp_matrix_processor* matrix = NULL;
  zdsp_matrix_processor_alloc(allocator, &matrix, cells);
  /* On failure *out keeps the caller's value, which is why alloc_member sets its pointer to NULL
     before calling. */
  if (!zdsp_allocator_good(allocator)) return;
  s->coefficients = coefficients;
  s->filters = filters;
  s->matrix = matrix;
  s->num_cells = cells;
  s->max_biquads = biquads;
  /* Keeps the allocated size apart from num_cells, which init may lower. With 8 cells allocated,
     init with 6 makes the setter refuse cells 6 and 7, and a later init with 8 is still accepted. */
  s->allocated_cells = cells;
  if (out != NULL) *out = s;
}

int zhdsp_tq_iir_section_init(zhdsp_tq_iir_section* s, int cells) {
  if (s == NULL || cells < 0 || cells > s->allocated_cells) return ZHDSP_ERR_ARG;
  s->num_cells = cells;
  for (int c = 0; c < cells; ++c) {
    /* Each cell starts with zero biquads, and its filter is then initialised on that cell's own
       coefficients. */
    int status = zdsp_iir_coefficients_init(s->coefficients[c], NULL, 0);
    if (status == ZDSP_OK) status = zdsp_iir_filter_init(s->filters[c], s->coefficients[c]);
    if (status != ZDSP_OK) return status;
  }
  return zdsp_matrix_processor_init(s->matrix, cells);
}

int zhdsp_tq_iir_section_set_coeffs(zhdsp_tq_iir_section* s, int cell, int input, int output,
                                    const zdsp_iir_section* biquads, int count) {
  if (s == NULL || cell < 0 || cell >= s->num_cells) return ZHDSP_ERR_ARG;
  /* A null pointer is accepted only with a count of 0. The upper limit is the biquad count given
     at allocation, so with 4 per cell a count of 5 is refused before anything is changed. */
  if (count < 0 || count > s->max_biquads || (count > 0 && biquads == NULL)) return ZHDSP_ERR_ARG;
  int status = zdsp_iir_coefficients_init(s->coefficients[cell], biquads, count);
  /* The filter is initialised again after its coefficients change, and routing comes last, so a
     cell that fails either step is not routed by this call. Input and output are checked by no
     test here; they go to the matrix as given. */
  if (status == ZDSP_OK) status = zdsp_iir_filter_init(s->filters[cell], s->coefficients[cell]);
  if (status == ZDSP_OK)
    status = zdsp_matrix_processor_set_filter(s->matrix, input, output, (zdsp_filter*)s->filters[cell]);
  return status;
}

int zhdsp_tq_iir_section_commit(zhdsp_tq_iir_section* s) {
  return s == NULL ? ZHDSP_ERR_ARG : zdsp_matrix_processor_commit(s->matrix);
}

/* ---- delay/gain sections ---- */

void zhdsp_tq_dg_section_alloc(zdsp_allocator* allocator, zhdsp_tq_dg_section** out, int cells, int max_delay,
                               int block_size) {
  if (cells < 0 || max_delay < 0) {
    zdsp_allocator_set_bad(allocator, "TQ: configuration error");
    return;
  }
  zhdsp_tq_dg_section* s = (zhdsp_tq_dg_section*)zdsp_alloc_persistent(allocator, 1, sizeof(*s), 1);
  zdsp_delay_line** lines = (zdsp_delay_line**)zdsp_alloc_persistent(allocator, (size_t)cells, sizeof(*lines), 1);
  if (s == NULL || lines == NULL) {
    zdsp_allocator_set_bad(allocator, "TQ: out of memory");
    return;
  }
  /* As for the IIR cells, the lines are requested even when their pointers are not stored. */
  int store = !zdsp_in_safe_space(lines);
  for (int c = 0; c < cells; ++c) {
    zdsp_delay_line* line = NULL;
    zdsp_delay_line_alloc(allocator, &line, max_delay, block_size);
    if (store) lines[c] = line;
  }
  zdsp_matrix_processor* matrix = NULL;
  zdsp_matrix_processor_alloc(allocator, &matrix, cells);
  if (!zdsp_allocator_good(allocator)) return;
  s->lines = lines;
  s->matrix = matrix;
  s->num_cells = cells;
  s->allocated_cells = cells;
  if (out != NULL) *out = s;
}

/* The cell count may be at most the allocated one. The delay limit and block size are handed to
   every line, and the processor's init derives the delay limit by the same rule as alloc_member. */
int zhdsp_tq_dg_section_init(zhdsp_tq_dg_section* s, int cells, int max_delay, int block_size) {
  if (s == NULL || cells < 0 || cells > s->allocated_cells) return ZHDSP_ERR_ARG;
  s->num_cells = cells;
  for (int c = 0; c < cells; ++c) {
    int status = zdsp_delay_line_init(s->lines[c], max_delay, block_size);
    if (status != ZDSP_OK) return status;
  }
  return zdsp_matrix_processor_init(s->matrix, cells);
}

int zhdsp_tq_dg_section_set_delay_gain(zhdsp_tq_dg_section* s, int cell, int input, int output, int delay, float gain) {
  if (s == NULL || cell < 0 || cell >= s->num_cells) return ZHDSP_ERR_ARG;
  int status = zdsp_delay_line_set_gain(s->lines[cell], gain);
  if (status == ZDSP_OK) status = zdsp_delay_line_set_delay(s->lines[cell], delay);
  /* Routed only once the line has accepted both gain and delay. */
  if (status == ZDSP_OK)
    status = zdsp_matrix_processor_set_filter(s->matrix, input, output, (zdsp_filter*)s->lines[cell]);
  return status;
}

int zhdsp_tq_dg_section_commit(zhdsp_tq_dg_section* s) {
  return s == NULL ? ZHDSP_ERR_ARG : zdsp_matrix_processor_commit(s->matrix);
}

/* ---- the processor ---- */

typedef struct tq_layout {
  /* Carries the section sizes from layout_of through the chain allocator's user pointer to
     alloc_member. The processor field is set only on the allocation path; init needs just the
     sizes. */
  zhdsp_section_info sections[ZHDSP_TQ_SECTIONS];
  int32_t capacity;
  int32_t block;
  zhdsp_tq_processor* processor;
} tq_layout;

/* 0 and the sections' sizes, -1 without a Teltra section, or the index of a section that fails. */
static int layout_of(tq_layout* l, const zhdsp_config* config, const zhdsp_io_config* io, int block) {
  memset(l, 0, sizeof(*l));
  l->block = block;
  /* The five sections are taken as consecutive entries of the list, starting at the first IIR one. */
  int first = zhdsp_get_first_section_of_type(config, io, ZHDSP_SECTION_IIR);
  if (first < 0) return -1;
  for (int s = 0; s < ZHDSP_TQ_SECTIONS; ++s) {
    /* Shifted by one because 0 means success: a failure in section 2 returns 3, and the allocator
       message subtracts the one again. */
    if (zhdsp_get_section_info(first + s, config, io, &l->sections[s]) != ZHDSP_OK) return s + 1;
    const zhdsp_section_info* i = &l->sections[s];
    /* Capacity ends as the largest input or output count of any section. Sections of 2 in, 6 out
       and 6 in, 8 out give 8. */
    if (i->num_inputs > l->capacity) l->capacity = i->num_inputs;
    if (i->num_outputs > l->capacity) l->capacity = i->num_outputs;
  }
  return 0;
}

static void alloc_member(zdsp_allocator* allocator, zdsp_processor** out, void* user, int index, int* num_inputs,
                         int* num_outputs) {
  tq_layout* l = (tq_layout*)user;
  *out = NULL;
  /* An index outside 0 to 4 leaves *out null and the channel counts untouched. */
  if (index < 0 || index >= ZHDSP_TQ_SECTIONS) return;
  const zhdsp_section_info* info = &l->sections[index];
  if (is_iir(index)) {
    zhdsp_tq_iir_section* s = NULL;
    zhdsp_tq_iir_section_alloc(allocator, &s, info->num_cells, ZHDSP_TQ_BIQUADS_PER_CELL, l->block);
    /* The processor keeps the section while the chain receives only its matrix, so cells routed
       through the section reach the matrix the chain runs. */
    l->processor->iir[index] = s;
    if (s != NULL) *out = (zdsp_processor*)s->matrix;
  } else {
    zhdsp_tq_dg_section* s = NULL;
    /* Only section 4 gets a delay range; the lines of section 2 are allocated with a maximum delay
       of 0. */
    zhdsp_tq_dg_section_alloc(allocator, &s, info->num_cells, index == 4 ? ZHDSP_TQ_SECTION4_MAX_DELAY : 0, l->block);
    l->processor->dg[index] = s;
    if (s != NULL) *out = (zdsp_processor*)s->matrix;
  }
  *num_inputs = info->num_inputs;
  *num_outputs = info->num_outputs;
}

void zhdsp_tq_processor_alloc(zdsp_allocator* allocator, zhdsp_tq_processor** out, const zhdsp_config* config,
                              const zhdsp_io_config* io, int block_size) {
  tq_layout l;
  int failed = layout_of(&l, config, io, block_size);
  if (failed < 0) {
    zdsp_allocator_set_bad(allocator, "TQ not supported");
    return;
  }
  if (failed > 0) {
    zdsp_allocator_set_bad(allocator, "TQ Invalid argument section %d", failed - 1);
    return;
  }
  zhdsp_tq_processor* tq = (zhdsp_tq_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*tq), 1);
  if (tq == NULL) {
    zdsp_allocator_set_bad(allocator, "TQ: out of memory");
    return;
  }
  /* Must be set before the chain is allocated, because alloc_member stores the sections through
     it. */
  l.processor = tq;
  zdsp_chain_processor* chain = NULL;
  zdsp_chain_processor_alloc(allocator, &chain, l.capacity, l.capacity, block_size, alloc_member, &l);
  if (!zdsp_allocator_good(allocator)) return;
  tq->ops = &tq_ops;
  tq->chain = chain;
  tq->num_channels = l.capacity;
  if (out != NULL) *out = tq;
}

int zhdsp_tq_processor_init(zhdsp_tq_processor* tq, const zhdsp_config* config, const zhdsp_io_config* io,
                            int block_size) {
  if (tq == NULL) return ZHDSP_ERR_ARG;
  tq_layout l;
  /* The layout is derived anew, so the configuration should describe the sections that were
     allocated; a larger cell count is refused by the section's init. A missing section and an
     invalid one give the same error here. */
  if (layout_of(&l, config, io, block_size) != 0) return ZDSP_ERR_UNSUPPORTED;
  int status = zdsp_chain_processor_init(tq->chain, l.capacity, l.capacity, block_size);
  for (int s = 0; s < ZHDSP_TQ_SECTIONS && status == ZDSP_OK; ++s) {
    if (is_iir(s)) {
      status = zhdsp_tq_iir_section_init(tq->iir[s], l.sections[s].num_cells);
    } else {
      status = zhdsp_tq_dg_section_init(tq->dg[s], l.sections[s].num_cells, s == 4 ? ZHDSP_TQ_SECTION4_MAX_DELAY : 0,
                                        block_size);
    }
  }
  return status;
}

/* Gives NULL for a delay/gain index as well as for one out of range. The load table relies on this
   to reject cells sent to the wrong kind of section, and to tell the kinds apart when it abandons
   a load. */
zhdsp_tq_iir_section* zhdsp_tq_processor_get_iir_section(zhdsp_tq_processor* tq, int section) {
  return tq == NULL || section < 0 || section >= ZHDSP_TQ_SECTIONS || !is_iir(section) ? NULL : tq->iir[section];
}

zhdsp_tq_dg_section* zhdsp_tq_processor_get_dg_section(zhdsp_tq_processor* tq, int section) {
  return tq == NULL || section < 0 || section >= ZHDSP_TQ_SECTIONS || is_iir(section) ? NULL : tq->dg[section];
}

/* Makes no checks: s must be 0 to 4 and the sections must have been allocated. */
static zdsp_matrix_processor* matrix_of(zhdsp_tq_processor* tq, int s) {
  return is_iir(s) ? tq->iir[s]->matrix : tq->dg[s]->matrix;
}

void zhdsp_tq_processor_clear_all(zhdsp_tq_processor* tq) {
  for (int s = 0; s < ZHDSP_TQ_SECTIONS; ++s) {
    zdsp_matrix_processor* m = matrix_of(tq, s);
    /* What was staged is cancelled before the empty set is started, so no cell of an earlier load
       carries over into the next one. */
    zdsp_matrix_processor_cancel(m);
    zdsp_matrix_processor_clear(m);
  }
}

int zhdsp_tq_processor_commit_all(zhdsp_tq_processor* tq) {
  if (tq == NULL) return ZHDSP_ERR_ARG;
  for (int s = 0; s < ZHDSP_TQ_SECTIONS; ++s) {
    int status = zdsp_matrix_processor_commit(matrix_of(tq, s));
    /* Sections already committed stay so: if section 2 fails, 0 and 1 have been committed while 3
       and 4 have not been tried. */
    if (status != ZDSP_OK) return status;
  }
  return ZHDSP_OK;
}

int zhdsp_tq_processor_get_id(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

/* Stays 0 whatever delays the cells of section 4 are given. */
int zhdsp_tq_processor_get_latency(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

int zhdsp_tq_processor_flush(zdsp_processor* processor) {
  /* The cast holds because ops is the first member of the struct, so both pointers have the same
     address. */
  zhdsp_tq_processor* tq = (zhdsp_tq_processor*)processor;
  return zdsp_chain_processor_flush((zdsp_processor*)tq->chain);
}

int zhdsp_tq_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                               float* const* outputs, int num_outputs, int frames, int mode) {
  zhdsp_tq_processor* tq = (zhdsp_tq_processor*)processor;
  return zdsp_chain_processor_process((zdsp_processor*)tq->chain, context, inputs, num_inputs, outputs, num_outputs,
                                      frames, mode);
}
