/*
 * Gathers records of known size from input cut at any point and hands each complete one to a stage
 * loader's finish callback, which checks it and sets up the next. Opening begins the load in the
 * stage; writes then move core->state on to the loader's done value, and commit reaches the stage
 * only from there. Commit from that state and abandon both go back to idle, so another load needs
 * a new open.
 */
#include "zhdsp_loader_core.h"

#include <string.h>

void zhdsp_loader_core_init(zhdsp_loader_core* core, const zhdsp_filter_loader_ops* ops, zhdsp_stage_link link) {
  memset(core, 0, sizeof(*core));
  core->ops = ops;
  core->link = link;
  core->state = ZHDSP_LOADER_IDLE;
}

int zhdsp_loader_core_open(zhdsp_loader_core* core, uint32_t size) {
  const int status = core->link.ops->begin(core->link.stage);
  if (status != ZHDSP_OK) return status;
  core->state = ZHDSP_LOADER_HEADER;
  zhdsp_loader_core_expect(core, NULL, size);
  return ZHDSP_OK;
}

void zhdsp_loader_core_expect(zhdsp_loader_core* core, void* where, uint32_t size) {
  core->record = where != NULL ? (uint8_t*)where : core->header;
  core->record_size = size;
  core->gathered = 0;
}

int zhdsp_loader_core_gather(zhdsp_loader_core* core, const uint8_t* bytes, size_t count, size_t* consumed) {
  size_t missing = core->record_size - core->gathered;
  /* With 10 of 16 bytes gathered, a piece of 20 gives 6 and leaves 14 unconsumed. */
  size_t n = count < missing ? count : missing;
  if (n > 0) memcpy(core->record + core->gathered, bytes, n);
  core->gathered += (uint32_t)n;
  *consumed += n;
  return core->gathered == core->record_size;
}

int zhdsp_loader_core_ready(zhdsp_loader_core* core) { return core->link.ops->ready(core->link.stage); }

int zhdsp_loader_core_put(zhdsp_loader_core* core, const zhdsp_load_item* item) {
  return core->link.ops->put(core->link.stage, item);
}

int zhdsp_loader_core_write(zhdsp_loader_core* core, int done, int idle_answer, zhdsp_loader_record_fn finish,
                            const uint8_t* bytes, size_t count, size_t* consumed) {
  if (core->state == ZHDSP_LOADER_IDLE || core->state == done) return idle_answer;
  if (!zhdsp_loader_core_ready(core)) return ZHDSP_LOAD_NOT_READY;
  for (;;) {
    if (!zhdsp_loader_core_gather(core, bytes + *consumed, count - *consumed, consumed)) return ZHDSP_LOAD_MORE;
    const int status = finish(core);
    /* An empty next record needs no input, so it is finished in this call; a blob that ends with
       one would otherwise wait for bytes that never come. */
    if (status != ZHDSP_LOAD_MORE || core->record_size != 0) return status;
  }
}

int zhdsp_loader_core_commit(zhdsp_loader_core* core, int done) {
  if (core->state != done) return ZHDSP_LOAD_FAILED;
  /* Idle before the stage answers, so a refused commit ends the load too. */
  core->state = ZHDSP_LOADER_IDLE;
  return core->link.ops->commit(core->link.stage);
}

void zhdsp_loader_core_abandon(zhdsp_loader_core* core) {
  core->state = ZHDSP_LOADER_IDLE;
  core->link.ops->abandon(core->link.stage);
}

int zhdsp_loader_core_cancel(zhdsp_filter_loader* loader) {
  zhdsp_loader_core_abandon((zhdsp_loader_core*)loader);
  return ZHDSP_LOAD_SUCCESS;
}
