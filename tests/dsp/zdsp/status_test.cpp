#include <gtest/gtest.h>

#include <set>
#include <string>

#include "zdsp/zdsp_status.h"

namespace {

// The numbers travel in escapes and stored results: each name stays pinned to its number, and
// every status has a text of its own.
TEST(ZdspStatus, EveryNameKeepsItsNumberAndHasItsOwnText) {
  struct Row {
    int status;
    int number;
    const char* text;
  };
  const Row rows[] = {
      {ZDSP_OK, 0, "ok"},
      {ZDSP_ERR_STATE, 1, "refused in the present state"},
      {ZDSP_ERR_MEMORY, 2, "out of memory"},
      {ZDSP_ERR_ARG, 3, "invalid argument"},
      {ZDSP_ERR_CAPACITY, 4, "capacity exceeded"},
      {ZDSP_ERR_FRAMES, 6, "frame count does not match the block"},
      {ZDSP_ERR_FFT_TYPE, 9, "unknown transform type"},
      {ZDSP_ERR_FFT_CALL, 10, "transform call does not fit the transform"},
      {ZDSP_ERR_UNSUPPORTED, 12, "unsupported"},
      {ZDSP_ERR_BUSY, 13, "busy"},
  };
  std::set<std::string> texts;
  for (const Row& row : rows) {
    EXPECT_EQ(row.status, row.number) << row.text;
    EXPECT_STREQ(zdsp_strerror(row.status), row.text);
    texts.insert(zdsp_strerror(row.status));
  }
  EXPECT_EQ(texts.size(), sizeof(rows) / sizeof(rows[0]));
  for (int unknown : {5, 7, 8, 11, 14, -1, 1 << 30}) EXPECT_STREQ(zdsp_strerror(unknown), "unknown status") << unknown;
}

}  // namespace
