/* What the instance offers the rest of the runtime beyond the public interface: the stimuli calls,
 * which take the instance, reach its stimuli processor here. Nothing below the runtime includes it. */
#ifndef ZHDSP_RUNTIME_H
#define ZHDSP_RUNTIME_H

#include "zhdsp_common.h"

typedef struct zhdsp zhdsp;
typedef struct zhdsp_stimuli_processor zhdsp_stimuli_processor;
typedef struct zdsp_xfade_processor zdsp_xfade_processor;

/* Members of an instance: its stimuli processor, and the switch between filter and stimuli lane. */
zhdsp_stimuli_processor* zhdsp_get_stimuli(zhdsp* instance);
zdsp_xfade_processor* zhdsp_get_inner_xfade(zhdsp* instance);

/* 1 once zhdsp_lib_init succeeded and until zhdsp_lib_terminate. */
int zhdsp_lib_is_initialised(void);

#endif
