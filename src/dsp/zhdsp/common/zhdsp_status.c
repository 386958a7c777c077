/*
 * Turns status codes into constant texts by table index, so the table must keep the enum's numeric
 * order.
 */
#include "zhdsp/zhdsp_status.h"

static const char* const status_texts[] = {
    "Success", "General failure", "Memory error", "Invalid argument", "Unsupported", "Not implemented", "Off-line",
};

const char* zhdsp_strerror(int code) {
  if (code < 0 || code >= (int)(sizeof(status_texts) / sizeof(status_texts[0]))) return "Unknown error";
  return status_texts[code];
}
