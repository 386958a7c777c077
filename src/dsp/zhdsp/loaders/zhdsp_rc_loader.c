/*
 * Picks the room-correction loader by config->harth_topology and forwards alloc, init and open to
 * it behind a generic handle. All three calls need the same topology, since it alone decides which
 * type the handle is cast to. For a topology without a loader, alloc gives a null handle, init
 * then does nothing and open returns ZHDSP_ERR_GENERAL.
 */
#include <stddef.h>

#include "zhdsp/zhdsp_status.h"
#include "zhdsp_loaders.h"

void zhdsp_rc_loader_alloc(zdsp_allocator* allocator, zhdsp_filter_loader** out, const zhdsp_config* config) {
  *out = NULL;
  if (config->harth_topology == ZHDSP_HARTH_TOPOLOGY_FIIR) {
    zhdsp_fiir_loader_alloc(allocator, (zhdsp_fiir_loader**)out, config);
  } else if (config->harth_topology == ZHDSP_HARTH_TOPOLOGY_DRFIR) {
    zhdsp_drfir_loader_alloc(allocator, (zhdsp_drfir_loader**)out, config);
  } else if (config->harth_topology == ZHDSP_HARTH_TOPOLOGY_MRFIR) {
    /* When its memory runs out this call does not write to out, so the null set above stands and a
       later open fails cleanly. */
    zhdsp_mrfir_loader_alloc(allocator, (zhdsp_mrfir_loader**)out, config);
  }
}

void zhdsp_rc_loader_init(zhdsp_filter_loader* loader, const zhdsp_config* config, zhdsp_stage_link stage) {
  if (loader == NULL) return;
  if (config->harth_topology == ZHDSP_HARTH_TOPOLOGY_FIIR) {
    zhdsp_fiir_loader_init((zhdsp_fiir_loader*)loader, config, stage);
  } else if (config->harth_topology == ZHDSP_HARTH_TOPOLOGY_DRFIR) {
    zhdsp_drfir_loader_init((zhdsp_drfir_loader*)loader, config, stage);
  } else if (config->harth_topology == ZHDSP_HARTH_TOPOLOGY_MRFIR) {
    zhdsp_mrfir_loader_init((zhdsp_mrfir_loader*)loader, config, stage);
  }
}

int zhdsp_rc_loader_open(zhdsp_filter_loader* loader, const zhdsp_config* config) {
  if (loader == NULL) return ZHDSP_ERR_GENERAL;
  if (config->harth_topology == ZHDSP_HARTH_TOPOLOGY_FIIR) {
    return zhdsp_fiir_loader_open((zhdsp_fiir_loader*)loader);
  }
  if (config->harth_topology == ZHDSP_HARTH_TOPOLOGY_DRFIR) {
    return zhdsp_drfir_loader_open((zhdsp_drfir_loader*)loader);
  }
  if (config->harth_topology == ZHDSP_HARTH_TOPOLOGY_MRFIR) {
    return zhdsp_mrfir_loader_open((zhdsp_mrfir_loader*)loader);
  }
  return ZHDSP_ERR_GENERAL;
}
