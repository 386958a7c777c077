#ifndef ZDSP_CELL_LOADER_H
#define ZDSP_CELL_LOADER_H

#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The loading interface shared by the FIR and the FDL convolvers: a second constant table whose
 * pointer sits right after the processor table pointer, so a runtime loads either kind the same
 * way. A set of cells is begun, filled cell by cell, then committed (heard from the next process
 * call on) or cancelled.
 */
typedef struct zdsp_cell_loader_ops {
  int (*clear_cells)(zdsp_processor* convolver);
  int (*load_cell)(zdsp_processor* convolver, int input, int output, const float* taps, int num_taps);
  int (*load_commit)(zdsp_processor* convolver);
  int (*load_cancel)(zdsp_processor* convolver);
} zdsp_cell_loader_ops;

/* The common beginning of every convolver record. */
typedef struct zdsp_cell_loader_processor {
  const zdsp_processor_ops* ops;
  const zdsp_cell_loader_ops* loader;
} zdsp_cell_loader_processor;

static inline const zdsp_cell_loader_ops* zdsp_cell_loader_of(zdsp_processor* convolver) {
  return ((zdsp_cell_loader_processor*)convolver)->loader;
}

#ifdef __cplusplus
}
#endif

#endif
