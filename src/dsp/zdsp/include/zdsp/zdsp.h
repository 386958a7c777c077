#ifndef ZDSP_H
#define ZDSP_H

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_context.h"
#include "zdsp/zdsp_log.h"
#include "zdsp/zdsp_malloc.h"
#include "zdsp/zdsp_processor.h"
#include "zdsp/zdsp_status.h"

#endif
