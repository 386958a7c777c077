// The filter caches: recorded blobs replay like a direct load; only whole recordings replay.
#include "loader_test_util.h"

namespace {

using namespace loader_test;

// A blob recorded while it loads is replayed for its id without the caller's bytes and plays exactly
// like the direct load; invalidate forgets it; id -1 never touches the cache.
TEST(FilterCache, RecordedBlobReplaysLikeADirectLoadAndInvalidateForgetsIt) {
  CacheBudget budget;
  const int block = 128;
  const Blob a = fiirBlob(twoChannels(10));
  const Blob b = fiirBlob(twoChannels(20));

  Instance direct(config48(2), 2, 2, 48000, block);
  ASSERT_TRUE(direct.ok());
  zhdsp_drc_enable(direct.get(), 1);
  loadRoomCorrection(direct, a, a.size(), block);
  const auto expected = impulseResponse(direct, block, 400);

  Instance instance(config48(2), 2, 2, 48000, block);
  ASSERT_TRUE(instance.ok());
  zhdsp_drc_enable(instance.get(), 1);
  runSilence(instance, 2, block);
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, 7), 0);
  Fed fed = feed(loader, a, 13);  // recorded piece by piece
  ASSERT_EQ(fed.status, 2);
  ASSERT_EQ(zhdsp_filter_loader_invalidate(loader), 9);  // a recording loader has nothing to forget yet
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
  runSilence(instance, 40, block);
  EXPECT_EQ(impulseResponse(instance, block, 400), expected);

  loadRoomCorrection(instance, b, b.size(), block);  // something else plays meanwhile
  ASSERT_NE(impulseResponse(instance, block, 400), expected);

  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, 7), 0);
  const uint8_t junk[3] = {1, 2, 3};
  std::size_t consumed = 0;
  ASSERT_EQ(zhdsp_filter_loader_write(loader, junk, sizeof junk, &consumed), 2);
  EXPECT_EQ(consumed, a.size());
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
  runSilence(instance, 40, block);
  const auto replayed = impulseResponse(instance, block, 400);
  for (int c = 0; c < 2; ++c) {
    for (int n = 0; n < 400; ++n) ASSERT_NEAR(replayed[c][n], expected[c][n], 1e-6) << c << " " << n;
  }

  EXPECT_EQ(probe(instance.get(), -1), 1);  // -1: the stage loader, never the cache
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, 7), 0);
  EXPECT_EQ(zhdsp_filter_loader_invalidate(loader), 0);
  EXPECT_EQ(zhdsp_filter_loader_invalidate(loader), 3);
  zhdsp_filter_loader_cancel(loader);
  EXPECT_EQ(probe(instance.get(), 7), 1);  // recorded afresh: the junk byte is not a blob
}

// Entries live in memory the instance keeps across initialisations: an intact one is replayed after
// zhdsp_init, one with a single changed byte is dropped, and a load that was cancelled or failed
// leaves nothing to replay.
TEST(FilterCache, OnlyWholeIntactRecordingsAreReplayed) {
  const uint32_t bank = 5;  // nothing else lives there: the cache's data area is all of it
  CacheBudget budget(bank);
  const int block = 128;
  const zhdsp_config config = config48(2);
  zhdsp_test::Io io(2, 2);
  zhdsp* instance = nullptr;
  zdsp_test::TwoPass passes;
  ASSERT_TRUE(passes.build([&](zdsp_allocator* a) {
    zhdsp_alloc(a, &instance, &config, &io.config, 48000, 48000, block);
  })) << passes.error();
  auto init = [&] { ASSERT_EQ(zhdsp_init(instance, &config, &io.config, 48000, 48000, block), 0); };
  init();
  const Blob blob = fiirBlob(twoChannels(30));

  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_drc_load_filter(instance, &loader, nullptr, 7), 0);
  ASSERT_EQ(feed(loader, blob, blob.size()).status, 2);
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);

  // Cancelled half way, failed on a bad word, abandoned by opening again: none of them is recorded.
  ASSERT_EQ(zhdsp_drc_load_filter(instance, &loader, nullptr, 8), 0);
  ASSERT_EQ(feed(loader, Blob(blob.begin(), blob.begin() + 40), 40).status, 1);
  ASSERT_EQ(zhdsp_filter_loader_cancel(loader), 0);
  Blob badVersion = blob;
  badVersion[0] ^= 0x40;
  ASSERT_EQ(zhdsp_drc_load_filter(instance, &loader, nullptr, 9), 0);
  ASSERT_EQ(feed(loader, badVersion, badVersion.size()).status, 7);
  ASSERT_EQ(zhdsp_drc_load_filter(instance, &loader, nullptr, 10), 0);
  ASSERT_EQ(feed(loader, Blob(blob.begin(), blob.begin() + 40), 40).status, 1);
  for (int64_t id : {8, 9, 10}) EXPECT_EQ(probe(instance, id), 1) << id;

  init();
  EXPECT_EQ(probe(instance, 7), 2);

  auto* area = static_cast<uint8_t*>(zdsp_auto_allocator_data(&passes.automatic(), ZDSP_MEM_PERSISTENT, bank));
  ASSERT_NE(area, nullptr);
  uint8_t* content = nullptr;  // the entry recorded for id 7 holds the blob's bytes
  const uint64_t areaSize = zdsp_mem_measurer_size(&passes.measurer(), ZDSP_MEM_PERSISTENT, bank);
  for (uint64_t at = 0; at + blob.size() <= areaSize && content == nullptr; ++at) {
    if (std::equal(blob.begin(), blob.end(), area + at)) content = area + at;
  }
  ASSERT_NE(content, nullptr);
  content[blob.size() / 2] ^= 0x01;
  init();
  EXPECT_EQ(probe(instance, 7), 1);
}

// Recording and replaying copy into memory the instance set aside when it was made.
TEST(FilterCache, RecordingAndReplayingDoNotAllocate) {
  CacheBudget budget;
  const int block = 128;
  Instance instance(config48(2), 2, 2, 48000, block);
  ASSERT_TRUE(instance.ok());
  zhdsp_drc_enable(instance.get(), 1);
  const Blob blob = fiirBlob(twoChannels(40));
  Channels in(2, block, 0.1f), out(2, block);
  zdsp_test::AllocationCounter counter;
  for (int round = 0; round < 3; ++round) {  // recorded, replayed, invalidated, recorded again
    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, 11), 0);
    Fed fed = feed(loader, blob, 13);
    ASSERT_EQ(fed.status, 2);
    ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
    if (round == 1) {
      ASSERT_EQ(zhdsp_filter_loader_invalidate(loader), 0);
    }
    for (int b = 0; b < 20; ++b) ASSERT_EQ(instance.process(in, out, block), 0);
  }
  EXPECT_EQ(counter.stop(), 0u);
}

// What each operation of the cache's loaders answers, from an instance where id 7 was recorded and
// plays. Every case runs on a fresh instance; a step's status is checked where it is given.
TEST(FilterCache, LoaderOperationsAnswerTheirStatus) {
  CacheBudget budget;
  const int block = 128;
  const Blob blob = fiirBlob(twoChannels(50));
  enum Op { kOpen, kWriteBlob, kWriteJunk, kCommit, kCancel, kInvalidate, kRun };
  struct Step {
    Op op;
    int64_t id;  // kOpen: the cache id; kWriteJunk: the expected consumed count (-1: the blob's size)
    int status;
  };
  struct Case {
    const char* name;
    int lanes;
    std::vector<Step> steps;
  };
  // Opening right after a commit answers 1: the lane switch it asked for has not started yet.
  const Case cases[] = {
      {"replay answers 2 for any bytes", 2, {{kOpen, 7, 0}, {kWriteJunk, -1, 2}, {kCommit, 0, 0}}},
      {"commit before the replay", 2, {{kOpen, 7, 0}, {kCommit, 0, 3}, {kCancel, 0, 0}}},
      {"replay cancelled, then replayed again",
       2,
       {{kOpen, 7, 0}, {kWriteJunk, -1, 2}, {kCancel, 0, 0}, {kOpen, 7, 0}, {kWriteJunk, -1, 2}}},
      {"invalidate, then again", 2, {{kOpen, 7, 0}, {kInvalidate, 0, 0}, {kInvalidate, 0, 3}, {kCancel, 0, 0}}},
      {"invalidated id records afresh",
       2,
       {{kOpen, 7, 0}, {kInvalidate, 0, 0}, {kCancel, 0, 0}, {kOpen, 7, 0}, {kWriteJunk, 5, 1}}},
      {"a recording loader has no invalidate", 2, {{kOpen, 8, 0}, {kInvalidate, 0, 9}, {kWriteBlob, 0, 2}}},
      {"recorded then replayed",
       2,
       {{kOpen, 8, 0},
        {kWriteBlob, 0, 2},
        {kCommit, 0, 0},
        {kOpen, 8, 1},
        {kRun, 0, 0},
        {kOpen, 8, 0},
        {kWriteJunk, -1, 2}}},
      {"id 0 is never recorded",
       2,
       {{kOpen, 0, 0}, {kWriteBlob, 0, 2}, {kCommit, 0, 0}, {kRun, 0, 0}, {kOpen, 0, 0}, {kWriteJunk, 5, 1}}},
      {"id -1 is the stage loader", 2, {{kOpen, -1, 0}, {kInvalidate, 0, 9}, {kWriteJunk, 5, 1}}},
      {"one lane: the replay waits for the bypass",
       1,
       {{kOpen, 7, 0}, {kWriteJunk, 0, 4}, {kRun, 0, 0}, {kWriteJunk, -1, 2}, {kCommit, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance instance(config48(c.lanes), 2, 2, 48000, block);
    ASSERT_TRUE(instance.ok());
    zhdsp_drc_enable(instance.get(), 1);
    runSilence(instance, 12, block);
    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, 7), 0);
    Fed recorded{4, 0, 0};
    for (int attempt = 0; attempt < 100 && recorded.status == 4; ++attempt) {
      recorded = feed(loader, blob, blob.size());
      if (recorded.status == 4) runSilence(instance, 1, block);
    }
    ASSERT_EQ(recorded.status, 2);
    ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
    runSilence(instance, 40, block);
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      const Step& step = c.steps[k];
      const uint8_t junk[5] = {9, 8, 7, 6, 5};
      std::size_t consumed = 0;
      int status = 0;
      switch (step.op) {
        case kOpen:
          status = zhdsp_drc_load_filter(instance.get(), &loader, nullptr, step.id);
          break;
        case kWriteBlob:
          status = feed(loader, blob, blob.size()).status;
          break;
        case kWriteJunk:
          status = zhdsp_filter_loader_write(loader, junk, sizeof junk, &consumed);
          EXPECT_EQ(consumed, step.id < 0 ? blob.size() : static_cast<std::size_t>(step.id)) << "step " << k;
          break;
        case kCommit:
          status = zhdsp_filter_loader_commit(loader);
          break;
        case kCancel:
          status = zhdsp_filter_loader_cancel(loader);
          break;
        case kInvalidate:
          status = zhdsp_filter_loader_invalidate(loader);
          break;
        case kRun:
          runSilence(instance, 40, block);
          break;
      }
      EXPECT_EQ(status, step.status) << "step " << k;
    }
  }
}

}  // namespace
