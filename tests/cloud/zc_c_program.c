/* A C11 program that knows the cloud client only through its flat header: it initialises, reads a
 * failure's code and text, describes a blob object in the plain structures, and terminates. Exit
 * status 0 when everything is as documented. */
#include "cloud/zc.h"

#include <stdio.h>
#include <string.h>

/* Runs the library through failure, start, second start, shutdown and restart, in an order that
   matters because each step relies on the state left by the one before. Checks go through expect,
   which counts a mismatch and carries on, so one run reports them all before main turns the count
   into the exit status. */
static int failures = 0;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

static int errors_logged = 0;
static void sink(log_level level, const char* message) {
  /* Counts just error messages that have a text, so an empty one would leave the count short. */
  if (level == ZC_LOG_ERROR && message[0] != '\0') ++errors_logged;
}

int main(void) {
  char text[256];
  /* Installed before the first start, so that the failure of that start is already delivered to
     it. */
  expect(zc_log_set_callback(ZC_LOG_ERROR, sink) == ZC_RESULT_SUCCESS, "sink installed");

  expect(zc_initialize("c program", "1.0.0") == ZC_RESULT_INVALID_ARGUMENT, "an id with a space is refused");
  expect(zc_last_errmsg(text, sizeof text) > 0, "the failure has a text");
  /* Equal pointers mean the match is at the very beginning of the text. */
  expect(strstr(text, "Client id: \"c program\"") == text, "the text names the id");
  expect(errors_logged == 1, "the failure reached the sink");

  /* Succeeds because the refused attempt did not leave the library half started. */
  expect(zc_initialize("c-program", "1.0.0") == ZC_RESULT_SUCCESS, "initialises");
  expect(zc_initialize("c-program", "1.0.0") == ZC_RESULT_INVALID_ARGUMENT, "only once");
  zc_last_errmsg(text, sizeof text);
  expect(strcmp(text, "libzc is already initialized") == 0, "already initialised text");
  expect(zc_auth_check_connection(0) == false, "a zero timeout is refused");
  zc_last_errmsg(text, sizeof text);
  expect(strcmp(text, "invalid timeout, timeout must be > 0") == 0, "timeout text");
  expect(strcmp(zc_strerror(ZC_RESULT_NETWORK_ERROR), "the service could not be reached") == 0, "strerror");
  expect(zc_set_region(ZC_REGION_CHINA) == 0 && zc_get_region() == ZC_REGION_CHINA, "region");
  zc_terminate();

  const zc_key_value tags[] = {{"room", "studio"}};
  zc_sync_object object = {0};
  object.num_tags = 1;
  /* The object holds a pointer to the tags, not a copy, so the array must live as long as the
     object. */
  object.tags = tags;
  object.size = ZC_SYNC_MAX_OBJECT_SIZE;
  const zc_sync_state state = {{0}, ZC_SYNC_DIRECTION_DOWNLOAD, 0.0f, false, ZC_RESULT_SUCCESS};
  expect(sizeof object.uuid == 16 && sizeof state.uuid == 16 && object.tags[0].key[0] == 'r' && state.direction == 2 &&
             ZC_SYNC_MAX_TAG_BYTES == 1024,
         "blob structures");

  expect(zc_initialize("c-program", "1.0.1") == ZC_RESULT_SUCCESS, "initialises again after terminate");
  zc_terminate();

  if (failures == 0) printf("OK\n");
  return failures == 0 ? 0 : 1;
}
