/*
 * Checks the zdsp cache, a fixed number of equally sized entries in one block of memory, reached
 * by index and looked up by id. An entry is created for an id, written, then committed; the tests
 * expect a later init over the same memory to bring back committed, unaltered entries and to drop
 * the rest. The fixture owns that memory, so a test can fill it with junk, change single bytes and
 * run init again. Its helpers work on one shared pair, the raw area and the record that points
 * into it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "zdsp/zdsp.h"
#include "zdsp/zdsp_cache.h"

namespace {

// A cache over an area the test owns, so that a second life can be started over the same bytes.
class ZdspCache : public ::testing::Test {
 protected:
  // The area must be sized before the real init, so a probe with no entries supplies the stride
  // for this capacity. The data pointer is set before the second init because that call works on
  // the bytes already there; filling with 0xA5 instead of zeros makes those bytes junk.
  void start(int32_t count, uint64_t capacity, bool clearArea) {
    zdsp_cache probe{};
    zdsp_cache_init(&probe, 0, capacity);  // only sizes the entries
    area.assign(static_cast<size_t>(count) * probe.stride, clearArea ? 0 : 0xA5);
    record = zdsp_cache{};
    record.data = area.data();
    zdsp_cache_init(&record, count, capacity);
  }
  // Passes the capacity as the first init left it, so the layout stays the same and the old
  // entries line up.
  void restart() { zdsp_cache_init(&record, record.count, record.capacity); }

  // Brings an entry to the state that outlives a restart. An ASSERT in this helper leaves only the
  // helper, so the calling test goes on after a failure here.
  void store(int32_t index, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(zdsp_cache_write_data(&record, index, 0, bytes.data(), bytes.size()), ZDSP_OK);
    ASSERT_EQ(zdsp_cache_entry_commit(&record, index), ZDSP_OK);
  }

  // record.data points into this vector, so resizing it without a new init would leave the record
  // dangling; start() does both together.
  std::vector<uint8_t> area;
  zdsp_cache record{};
};

TEST(ZdspCacheAlloc, TakesItsAreaFromTheAllocator) {
  zdsp_malloc_allocator heap{};
  zdsp_allocator* allocator = zdsp_malloc_allocator_init(0, &heap);
  zdsp_cache* cache = nullptr;
  zdsp_cache_alloc(allocator, &cache, ZDSP_BANK_DEFAULT, 3, 40);
  ASSERT_TRUE(zdsp_allocator_good(allocator));
  ASSERT_NE(cache, nullptr);
  zdsp_cache_init(cache, 3, 40);
  const int32_t index = zdsp_cache_create_entry_for_id(cache, 77);
  const uint8_t byte = 1;
  // One byte at capacity - 1 is the last position that fits, so this reaches the far end of an
  // entry in the allocated area.
  EXPECT_EQ(zdsp_cache_write_data(cache, index, cache->capacity - 1, &byte, 1), ZDSP_OK);
  EXPECT_EQ(zdsp_cache_entry_commit(cache, index), ZDSP_OK);
  zdsp_malloc_allocator_free(&heap);
}

TEST_F(ZdspCache, CapacityAndStrideFollowTheAlignment) {
  // The alignment is shared by the whole process, so the old value is kept and put back for the
  // tests that follow.
  const uint32_t saved = zdsp_malloc_get_alignment();
  ASSERT_EQ(zdsp_malloc_set_alignment(16), 0);
  start(2, 100, true);
  // With alignment 16, a request for 100 bytes is rounded up to 112, and the stride of 144 leaves
  // 32 bytes per entry beside the payload.
  EXPECT_EQ(record.capacity, 112u);
  EXPECT_EQ(record.stride, 144u);
  uint64_t rest = 0;
  // 1000 / 144 gives 6 whole entries, which use 864 bytes and leave a rest of 136.
  EXPECT_EQ(zdsp_cache_get_number_of_entries(1000, 100, &rest), 6u);
  EXPECT_EQ(rest, 1000u - 6 * 144);
  ASSERT_EQ(zdsp_malloc_set_alignment(saved), 0);
}

TEST_F(ZdspCache, AFreshAreaComesUpEmptyWhateverItHeld) {
  for (bool cleared : {true, false}) {
    start(4, 64, cleared);
    for (uint64_t id : {0ull, 1ull, 7ull, ~0ull}) EXPECT_EQ(zdsp_cache_find_entry_by_id(&record, id), -1) << id;
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(zdsp_cache_get_size(&record, i), 0u);
  }
}

TEST_F(ZdspCache, ANewIdTakesTheOldestEntry) {
  start(2, 32, true);
  EXPECT_EQ(zdsp_cache_create_entry_for_id(&record, 11), 0);
  EXPECT_EQ(zdsp_cache_create_entry_for_id(&record, 12), 1);
  EXPECT_EQ(zdsp_cache_create_entry_for_id(&record, 12), -1) << "an existing id is kept";
  // Both entries are taken, so 13 evicts 11, the one created first, and gets its index 0.
  EXPECT_EQ(zdsp_cache_create_entry_for_id(&record, 13), 0);
  EXPECT_EQ(zdsp_cache_find_entry_by_id(&record, 11), -1);
  EXPECT_EQ(zdsp_cache_find_entry_by_id(&record, 12), 1);
  EXPECT_EQ(zdsp_cache_find_entry_by_id(&record, 13), 0);
  EXPECT_EQ(zdsp_cache_create_entry_for_id(&record, 0), -1) << "id 0 marks an empty entry";
  // Creation order, not use, decides: 12 (counter 1) is now the oldest.
  EXPECT_EQ(zdsp_cache_create_entry_for_id(&record, 14), 1);
}

TEST_F(ZdspCache, CommittedEntriesSurviveASecondLifeAndAlteredOnesDoNot) {
  start(3, 64, false);
  const std::vector<uint8_t> blob = {1, 2, 3, 4, 5};
  const int32_t kept = zdsp_cache_create_entry_for_id(&record, 100);
  store(kept, blob);
  const int32_t altered = zdsp_cache_create_entry_for_id(&record, 200);
  store(altered, blob);
  const int32_t uncommitted = zdsp_cache_create_entry_for_id(&record, 300);
  ASSERT_EQ(zdsp_cache_write_data(&record, uncommitted, 0, blob.data(), blob.size()), ZDSP_OK);

  // Flips one bit after the commit, turning the stored 3 into 0x43. The size and id still look
  // right, so only a check of the content can reject the entry.
  static_cast<uint8_t*>(zdsp_cache_get_data(&record, altered))[2] ^= 0x40;
  restart();

  ASSERT_EQ(zdsp_cache_find_entry_by_id(&record, 100), kept);
  EXPECT_EQ(zdsp_cache_get_size(&record, kept), blob.size());
  EXPECT_EQ(std::memcmp(zdsp_cache_get_data(&record, kept), blob.data(), blob.size()), 0);
  EXPECT_EQ(zdsp_cache_find_entry_by_id(&record, 200), -1);
  EXPECT_EQ(zdsp_cache_find_entry_by_id(&record, 300), -1);
  // The survivor keeps its age: the emptied entries are taken first.
  EXPECT_NE(zdsp_cache_create_entry_for_id(&record, 400), kept);
  EXPECT_NE(zdsp_cache_create_entry_for_id(&record, 500), kept);
  EXPECT_EQ(zdsp_cache_create_entry_for_id(&record, 600), kept);
}

TEST_F(ZdspCache, WritesStopAtTheCapacityAndBadIndexesAreRefused) {
  start(2, 64, true);
  const int32_t index = zdsp_cache_create_entry_for_id(&record, 9);
  const std::vector<uint8_t> full(record.capacity, 0x5A);
  // Filling the entry exactly is allowed; one byte more, starting at offset capacity, is not.
  EXPECT_EQ(zdsp_cache_write_data(&record, index, 0, full.data(), full.size()), ZDSP_OK);
  EXPECT_EQ(zdsp_cache_write_data(&record, index, record.capacity, full.data(), 1), ZDSP_ERR_CAPACITY);
  // Offset plus length would wrap round to 1 in 64 bits, so a plain sum compared with the capacity
  // would let this through.
  EXPECT_EQ(zdsp_cache_write_data(&record, index, ~0ull, full.data(), 2), ZDSP_ERR_CAPACITY) << "no wrap-around";
  EXPECT_EQ(zdsp_cache_get_size(&record, index), record.capacity);
  EXPECT_EQ(zdsp_cache_entry_commit(&record, index), ZDSP_OK);

  // Covers one below the range, the first index past it (the count is 2) and one far outside.
  for (int32_t bad : {-1, 2, 1 << 30}) {
    EXPECT_EQ(zdsp_cache_write_data(&record, bad, 0, full.data(), 1), ZDSP_ERR_ARG) << bad;
    EXPECT_EQ(zdsp_cache_entry_commit(&record, bad), ZDSP_ERR_ARG) << bad;
    EXPECT_EQ(zdsp_cache_get_data(&record, bad), nullptr) << bad;
    EXPECT_EQ(zdsp_cache_get_size(&record, bad), 0u) << bad;
  }
  // Writing the same range twice grows the size past the capacity: the commit refuses it.
  EXPECT_EQ(zdsp_cache_write_data(&record, index, 0, full.data(), 1), ZDSP_OK);
  EXPECT_EQ(zdsp_cache_entry_commit(&record, index), ZDSP_ERR_CAPACITY);
}

TEST_F(ZdspCache, RemoveEmptiesTheEntry) {
  start(2, 16, true);
  store(zdsp_cache_create_entry_for_id(&record, 5), {9});
  EXPECT_EQ(zdsp_cache_remove_entry_by_id(&record, 6), ZDSP_ERR_STATE);
  EXPECT_EQ(zdsp_cache_remove_entry_by_id(&record, 5), ZDSP_OK);
  EXPECT_EQ(zdsp_cache_find_entry_by_id(&record, 5), -1);
  // The removal has to be recorded in the area itself, or the new init would find the old
  // committed entry again.
  restart();
  EXPECT_EQ(zdsp_cache_find_entry_by_id(&record, 5), -1);
}

}  // namespace
