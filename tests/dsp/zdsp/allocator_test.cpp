/*
 * Tests a C allocation API from its callers' side: the replaceable heap backend, the heap
 * allocator, the measure-then-carve pair, shared blocks, object registration, error text, the safe
 * space and the hash. In the two-pass path an allocation function first runs against a measurer
 * that just adds up sizes, zdsp_mem_measurer_done closes that pass, and zdsp_auto_allocator_init
 * builds a second allocator from the totals, against which the same requests are repeated to get
 * real addresses. A refused request marks its allocator bad and yields safe-space memory, so code
 * can keep writing through the pointer. Backend, default alignment, error text and safe space
 * outlive a single test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "support/AllocationCounter.h"
#include "zdsp/zdsp.h"
#include "zdsp_test_util.h"

namespace {

using zdsp_test::takeLastError;

// Passed to the backend as its user pointer. Comparing given with released shows whether each raw
// pointer came back exactly as it was handed out, in the same order.
struct BackendLog {
  int allocations = 0;
  std::vector<void*> given;
  std::vector<void*> released;
  bool fail = false;
};

void* logging_alloc(void* user, size_t bytes, int, uint32_t) {
  auto* log = static_cast<BackendLog*>(user);
  // Counted before the fail check, so a refused request still shows up here although nothing is
  // added to given. A count of 0 therefore proves that the backend was not called.
  ++log->allocations;
  if (log->fail) return nullptr;
  void* raw = std::malloc(bytes);
  log->given.push_back(raw);
  return raw;
}

void logging_free(void* user, void* raw) {
  static_cast<BackendLog*>(user)->released.push_back(raw);
  std::free(raw);
}

class ZdspAllocator : public ::testing::Test {
 protected:
  // Drains error text left behind by earlier code, so that a message read inside a test belongs to
  // that test.
  void SetUp() override { takeLastError(); }
  void TearDown() override {
    // The tests register a BackendLog that lives on the stack of the test body and is gone by the
    // time this runs. Without the reset, the next heap request would call logging_alloc with a
    // dangling user pointer.
    zdsp_malloc_reset_default_backend();
    zdsp_malloc_set_alignment(16);
    takeLastError();
  }
};

TEST_F(ZdspAllocator, DefaultAlignmentAcceptsOnlyPowersOfTwoFrom4To128) {
  const struct {
    uint32_t alignment;
    int status;
  } cases[] = {{4, 0}, {8, 0}, {16, 0}, {32, 0}, {64, 0}, {128, 0}, {0, 3}, {2, 3}, {24, 3}, {256, 3}};
  for (const auto& c : cases) {
    // Starting each case from 32 makes a refusal visible: after 24 is rejected with status 3, the
    // getter must still report 32 and not a value left by the previous case.
    ASSERT_EQ(zdsp_malloc_set_alignment(32), 0);
    EXPECT_EQ(zdsp_malloc_set_alignment(c.alignment), c.status) << c.alignment;
    EXPECT_EQ(zdsp_malloc_get_alignment(), c.status == 0 ? c.alignment : 32u) << c.alignment;
  }
}

TEST_F(ZdspAllocator, AlignedBlockRefusesBadAlignmentWithoutAskingTheBackend) {
  BackendLog log;
  ASSERT_EQ(zdsp_malloc_set_backend(logging_alloc, logging_free, &log), 0);
  // 3 is not a power of two and 256 is one step above the largest accepted alignment, so the two
  // calls cover both reasons for refusal.
  EXPECT_EQ(zdsp_malloc_aligned(3, 100, 0, 2), nullptr);
  EXPECT_EQ(zdsp_malloc_aligned(256, 100, 0, 2), nullptr);
  EXPECT_EQ(log.allocations, 0);
  EXPECT_EQ(zdsp_malloc_set_backend(nullptr, logging_free, &log), 3);
  EXPECT_EQ(zdsp_malloc_set_backend(logging_alloc, nullptr, &log), 3);
}

TEST_F(ZdspAllocator, AlignedBlockIsAlignedAndFreeReturnsTheBackendsPointer) {
  BackendLog log;
  ASSERT_EQ(zdsp_malloc_set_backend(logging_alloc, logging_free, &log), 0);
  for (uint32_t alignment : {4u, 16u, 64u, 128u}) {
    // Assigning over the log empties it in place. Its address, which the backend already holds,
    // stays valid, so there is no need to register it again for each alignment.
    log = BackendLog{};
    void* block = zdsp_malloc_aligned(alignment, 1000, 0, 2);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
    std::memset(block, 0x5a, 1000);  // the whole block is usable
    zdsp_free(block);
    ASSERT_EQ(log.given.size(), 1u);
    // The caller holds an aligned address that may differ from what malloc returned. Passing that
    // address to std::free would be undefined, so zdsp_free has to recover the raw pointer, and
    // this comparison checks that it does.
    EXPECT_EQ(log.released, log.given);
  }
  zdsp_free(nullptr);
  auto* cleared = static_cast<unsigned char*>(zdsp_calloc(10, 7, 0, 2));
  ASSERT_NE(cleared, nullptr);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(cleared[i], 0);
  zdsp_free(cleared);
}

TEST_F(ZdspAllocator, MeasurerReproducesScratchOverlayAndPersistentRounding) {
  zdsp_mem_measurer m;
  zdsp_allocator* a = zdsp_mem_measurer_init(&m, 16);
  uint64_t saved[ZDSP_NUM_BANKS];
  zdsp_allocator_get_current_scratch_offset(a, saved);
  zdsp_alloc_scratch(a, 100, 1);
  // Going back to the saved offset lets the next request reuse the same bytes. With 16-byte
  // rounding the requests take 112 and 304, so the bank needs the larger, 304, while scratch_total
  // keeps adding: 112 + 304 = 416.
  zdsp_allocator_restore_scratch_offset(a, saved);
  zdsp_allocator_get_current_scratch_offset(a, saved);
  zdsp_alloc_scratch(a, 300, 1);
  zdsp_allocator_restore_scratch_offset(a, saved);
  // For persistent memory the start of a block is rounded, not the end of the last one: 4 bytes at
  // offset 0, then 4 more at offset 16, give 20 and not 32. Total memory is then 304 + 20 = 324.
  zdsp_alloc_persistent(a, 1, 4, 1);
  zdsp_alloc_persistent(a, 4, 1, 0);
  zdsp_mem_measurer_done(&m, false);

  EXPECT_TRUE(zdsp_allocator_good(a));
  EXPECT_EQ(zdsp_mem_measurer_size(&m, ZDSP_MEM_SCRATCH, 2), 304u);
  EXPECT_EQ(m.scratch_total[2], 416u);
  EXPECT_EQ(zdsp_mem_measurer_size(&m, ZDSP_MEM_PERSISTENT, 2), 20u);
  EXPECT_EQ(zdsp_mem_measurer_total_mem(&m), 324u);
  EXPECT_EQ(zdsp_mem_measurer_size(&m, ZDSP_MEM_SHARED, 2), 0u);
  // Banks run from 0 to 7, so 8 is the first index out of range. That, a shared kind and a null
  // measurer each answer 0 instead of reading past the tables.
  EXPECT_EQ(zdsp_mem_measurer_size(&m, ZDSP_MEM_PERSISTENT, 8), 0u);
  EXPECT_EQ(zdsp_mem_measurer_size(nullptr, ZDSP_MEM_PERSISTENT, 2), 0u);
  EXPECT_EQ(m.done, 1);
}

// The component used by the two-pass tests: a record, two scratch children overlaid, a
// persistent array and a shared block.
struct Widget {
  const void* ops;
  float* first_scratch;
  float* second_scratch;
  int32_t* persistent;
  uint32_t* shared;
};

// Must make the same requests in the same order on every pass, because the second pass carves from
// sizes the first one measured. While measuring, w points into the safe space, so the field writes
// are harmless but their values mean nothing until the carving pass.
void widget_alloc(zdsp_allocator* a, Widget** out) {
  auto* w = static_cast<Widget*>(zdsp_alloc_persistent(a, 1, sizeof(Widget), 1));
  uint64_t saved[ZDSP_NUM_BANKS];
  zdsp_allocator_get_current_scratch_offset(a, saved);
  w->first_scratch = static_cast<float*>(zdsp_alloc_scratch(a, 25, sizeof(float)));
  // Releases the first child's scratch before the second asks for its own, which is what makes the
  // two overlap. Leaving it out would place them one after the other and raise the measured size.
  zdsp_allocator_restore_scratch_offset(a, saved);
  zdsp_allocator_get_current_scratch_offset(a, saved);
  w->second_scratch = static_cast<float*>(zdsp_alloc_scratch(a, 75, sizeof(float)));
  zdsp_allocator_restore_scratch_offset(a, saved);
  w->persistent = static_cast<int32_t*>(zdsp_alloc_persistent(a, 10, sizeof(int32_t), 1));
  w->shared = static_cast<uint32_t*>(ZDSP_ALLOC_SHARED(a, 64, 0x1234u));
  *out = w;
}

TEST_F(ZdspAllocator, AutoAllocatorCarvesTheMeasuredBanks) {
  zdsp_test::TwoPass pass;
  Widget* w = nullptr;
  ASSERT_TRUE(pass.build([&](zdsp_allocator* a) { widget_alloc(a, &w); }, 32)) << pass.error();
  auto& automatic = pass.automatic();
  auto* persistent = static_cast<uint8_t*>(zdsp_auto_allocator_data(&automatic, 0, 2));
  auto* scratch = static_cast<uint8_t*>(zdsp_auto_allocator_data(&automatic, 1, 2));
  ASSERT_NE(persistent, nullptr);
  ASSERT_NE(scratch, nullptr);
  // The equality also shows that w was last written by the carving pass, since a pointer from the
  // measuring pass would lie in the safe space.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(w), persistent);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(w->persistent), persistent + 64);  // 40-byte record rounded
  EXPECT_EQ(reinterpret_cast<uint8_t*>(w->first_scratch), scratch);
  EXPECT_EQ(w->second_scratch, w->first_scratch);  // siblings overlay
  // At alignment 32 the scratch requests of 100 and 300 bytes round to 128 and 320, and the
  // overlay keeps the larger. Persistent memory ends at 64 + 10 * 4 = 104.
  EXPECT_EQ(zdsp_mem_measurer_size(&pass.measurer(), 1, 2), 320u);
  EXPECT_EQ(zdsp_mem_measurer_size(&pass.measurer(), 0, 2), 104u);
  EXPECT_TRUE(zdsp_shared_mem_is_uninitialized(w->shared));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w->shared) % 32, 0u);
  EXPECT_EQ(zdsp_auto_allocator_data(&automatic, 2, 2), nullptr);
  EXPECT_EQ(zdsp_auto_allocator_data(&automatic, 0, 8), nullptr);
  EXPECT_EQ(zdsp_auto_allocator_data(nullptr, 0, 2), nullptr);

  // A reset carves the same layout again.
  zdsp_auto_allocator_reset(&automatic);
  Widget* again = nullptr;
  // Repeating the requests without the reset would ask for more than was measured and fail. After
  // it, carving starts again at the beginning of each bank, so the addresses match the first run.
  widget_alloc(&automatic.base, &again);
  EXPECT_EQ(again, w);
  EXPECT_EQ(again->persistent, w->persistent);
  EXPECT_TRUE(zdsp_allocator_good(&automatic.base));
}

TEST_F(ZdspAllocator, SecondPassAskingMoreThanMeasuredIsRefusedNotCarved) {
  zdsp_mem_measurer m;
  zdsp_allocator* measuring = zdsp_mem_measurer_init(&m, 16);
  zdsp_alloc_persistent(measuring, 16, 1, 0);
  zdsp_mem_measurer_done(&m, false);
  zdsp_auto_allocator automatic;
  zdsp_allocator* carving = zdsp_auto_allocator_init(&m, &automatic);
  // 16 bytes were measured and 32 are requested. The allocator must turn bad and divert the caller
  // to the safe space, because carving would run past the end of the bank.
  void* block = zdsp_alloc_persistent(carving, 32, 1, 1);
  EXPECT_FALSE(zdsp_allocator_good(carving));
  EXPECT_TRUE(zdsp_in_safe_space(block));
  EXPECT_NE(takeLastError().find("does not fit"), std::string::npos);
  // Nothing was measured for bank 5, so there is no memory behind it at all, and the request is
  // diverted in the same way.
  void* other_bank = zdsp_allocator_alloc(carving, 0, 1, 4, 5, 0, "", 0);
  EXPECT_TRUE(zdsp_in_safe_space(other_bank));
  zdsp_auto_allocator_free(&automatic);
}

TEST_F(ZdspAllocator, SameSharedIdGivesOneBlockAndKeepsTheFirstSize) {
  zdsp_test::TwoPass pass;
  void* blocks[2] = {};
  ASSERT_TRUE(pass.build([&](zdsp_allocator* a) {
    blocks[0] = ZDSP_ALLOC_SHARED(a, 40, 77u);
    blocks[1] = ZDSP_ALLOC_SHARED(a, 4000, 77u);
  }));
  EXPECT_EQ(blocks[0], blocks[1]);
  EXPECT_EQ(pass.measurer().shared[0].size, 40u);
  // An id of 0 marks an unused slot, so this shows that the second request for id 77 did not add
  // an entry of its own.
  EXPECT_EQ(pass.measurer().shared[1].id, 0u);

  zdsp_malloc_allocator heap;
  zdsp_allocator* a = zdsp_malloc_allocator_init(0, &heap);
  void* first = ZDSP_ALLOC_SHARED(a, 40, 77u);
  void* second = ZDSP_ALLOC_SHARED(a, 4000, 77u);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(zdsp_shared_mem_is_uninitialized(first));
  int records = 0;
  zdsp_malloc_allocator_dump_cb(
      &heap,
      [](void* user, void*, uint64_t bytes, int kind, uint32_t id) {
        ++*static_cast<int*>(user);
        EXPECT_EQ(bytes, 40u);
        EXPECT_EQ(kind, 2);
        EXPECT_EQ(id, 77u);
      },
      &records);
  EXPECT_EQ(records, 1);
  zdsp_malloc_allocator_free(&heap);
}

TEST_F(ZdspAllocator, SeventeenthSharedIdFailsTheMeasurerButThePassCompletes) {
  zdsp_mem_measurer m;
  zdsp_allocator* a = zdsp_mem_measurer_init(&m, 0);
  int returned = 0;
  for (uint32_t id = 1; id <= 17; ++id) {
    // The measurer has room for 16 distinct ids. The 17th is refused, yet it returns the safe
    // space like the others, so an allocation function can finish its pass and the failure is
    // found afterwards through zdsp_allocator_good.
    if (ZDSP_ALLOC_SHARED(a, 8, id) == zdsp_get_safe_space()) ++returned;
  }
  zdsp_alloc_persistent(a, 1, 8, 0);
  zdsp_mem_measurer_done(&m, false);
  EXPECT_EQ(returned, 17);
  EXPECT_FALSE(zdsp_allocator_good(a));
  EXPECT_EQ(takeLastError(), "Max # shared allocations reached");
  // Measuring goes on after the failure: the 8 persistent bytes requested later are still counted.
  EXPECT_EQ(zdsp_mem_measurer_size(&m, 0, 2), 8u);
}

TEST_F(ZdspAllocator, SharedIdUnknownToTheMeasurerNamesTheRequest) {
  zdsp_mem_measurer m;
  zdsp_mem_measurer_init(&m, 0);
  zdsp_mem_measurer_done(&m, false);
  zdsp_auto_allocator automatic;
  zdsp_allocator* a = zdsp_auto_allocator_init(&m, &automatic);
  // For kind 2 the fifth argument is the shared id; for persistent memory the same position holds
  // the bank. The last two arguments are the source position that ends up in the error text.
  void* block = zdsp_allocator_alloc(a, 2, 1, 16, 99u, 0, "xfade.c", 42);
  EXPECT_EQ(block, zdsp_get_safe_space());
  EXPECT_FALSE(zdsp_allocator_good(a));
  EXPECT_EQ(takeLastError(), "Shared memory not found (xfade.c:42)");
  zdsp_auto_allocator_free(&automatic);
}

TEST_F(ZdspAllocator, FirstErrorTextIsKeptAndReadOnce) {
  zdsp_mem_measurer m;
  zdsp_allocator* a = zdsp_mem_measurer_init(&m, 0);
  zdsp_allocator_set_bad(a, "first %d", 1);
  zdsp_allocator_set_bad(a, "second %d", 2);
  EXPECT_FALSE(zdsp_allocator_good(a));
  char small[6];
  // The return value is the full length of the text, 7 for "first 1", even though the 6-byte
  // buffer holds five characters and the terminator. A short read still consumes the message, so
  // the cut-off rest cannot be fetched later.
  EXPECT_EQ(zdsp_allocator_get_last_error(a, small, sizeof small), 7);
  EXPECT_STREQ(small, "first");
  char text[64];
  EXPECT_EQ(zdsp_allocator_get_last_error(a, text, sizeof text), 0);
  EXPECT_STREQ(text, "");

  // Without an allocator the message still reaches the place takeLastError reads from, and 400
  // characters are cut to 255.
  zdsp_allocator_set_bad(nullptr, "%s", std::string(400, 'x').c_str());
  EXPECT_EQ(takeLastError().size(), 255u);
}

TEST_F(ZdspAllocator, HeapAllocatorReleasesNewestFirstIncludingRegisteredObjects) {
  // Static so that the captureless release callback can reach it. It therefore survives a repeated
  // run in the same process, which is why it is cleared first.
  static std::vector<int> order;
  order.clear();
  zdsp_malloc_allocator heap;
  zdsp_allocator* a = zdsp_malloc_allocator_init(64, &heap);
  static int one = 1, two = 2;
  auto release = [](void* object) { order.push_back(*static_cast<int*>(object)); };
  EXPECT_EQ(zdsp_allocator_register(a, &one, release), &one);
  auto* block = static_cast<unsigned char*>(zdsp_alloc_persistent(a, 100, 1, 1));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(block[i], 0);
  EXPECT_EQ(zdsp_allocator_register(a, &two, release), &two);
  std::vector<int> kinds;
  zdsp_malloc_allocator_dump_cb(
      &heap,
      [](void* user, void*, uint64_t, int kind, uint32_t) { static_cast<std::vector<int>*>(user)->push_back(kind); },
      &kinds);
  // Registered objects are listed with kind -1 among the memory blocks. This list reads the same
  // in both directions, so it is the check on order below that proves release runs from newest to
  // oldest.
  EXPECT_EQ(kinds, (std::vector<int>{-1, 0, -1}));
  zdsp_malloc_allocator_free(&heap);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_EQ(heap.head, nullptr);
}

TEST_F(ZdspAllocator, HeapExhaustionFailsTheAllocatorInsteadOfHandingOutNull) {
  BackendLog log;
  log.fail = true;
  ASSERT_EQ(zdsp_malloc_set_backend(logging_alloc, logging_free, &log), 0);
  // The plain allocation function does report failure as null; it is the allocators built on top
  // that swap in the safe space.
  EXPECT_EQ(zdsp_malloc(16, 0, 2), nullptr);

  zdsp_malloc_allocator heap;
  zdsp_allocator* a = zdsp_malloc_allocator_init(0, &heap);
  void* block = zdsp_alloc_persistent(a, 10, 4, 1);
  EXPECT_TRUE(zdsp_in_safe_space(block));
  EXPECT_FALSE(zdsp_allocator_good(a));
  // Registration has no substitute pointer to offer, so null is how the caller learns that the
  // object was not taken over.
  EXPECT_EQ(zdsp_allocator_register(a, &log, [](void*) {}), nullptr);
  zdsp_malloc_allocator_free(&heap);

  zdsp_mem_measurer m;
  zdsp_allocator* measuring = zdsp_mem_measurer_init(&m, 0);
  zdsp_alloc_persistent(measuring, 10, 4, 1);
  zdsp_mem_measurer_done(&m, false);
  zdsp_auto_allocator automatic;
  zdsp_allocator* carving = zdsp_auto_allocator_init(&m, &automatic);
  // The backend refuses the memory for the measured 40 bytes, so the bank has no data. The failure
  // then surfaces at the carving request as a bad allocator and a safe-space pointer.
  EXPECT_EQ(zdsp_auto_allocator_data(&automatic, 0, 2), nullptr);
  EXPECT_TRUE(zdsp_in_safe_space(zdsp_alloc_persistent(carving, 10, 4, 1)));
  EXPECT_FALSE(zdsp_allocator_good(carving));
  zdsp_auto_allocator_free(&automatic);
}

TEST_F(ZdspAllocator, RegisteredObjectsAreReleasedByMeasurerAndAutoAllocator) {
  static int released = 0;
  released = 0;
  auto release = [](void*) { ++released; };
  static int objects[65];
  zdsp_mem_measurer m;
  zdsp_allocator* measuring = zdsp_mem_measurer_init(&m, 0);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(zdsp_allocator_register(measuring, &objects[i], release), &objects[i]);
  // The measurer holds 64 registrations. The 65th is turned away with null and its callback is not
  // run, which is why the count after zdsp_mem_measurer_done is 64 and not 65.
  EXPECT_EQ(zdsp_allocator_register(measuring, &objects[64], release), nullptr);
  zdsp_mem_measurer_done(&m, false);
  EXPECT_EQ(released, 64);

  zdsp_auto_allocator automatic;
  zdsp_allocator* carving = zdsp_auto_allocator_init(&m, &automatic);
  zdsp_allocator_register(carving, &objects[0], release);
  zdsp_allocator_register(carving, &objects[1], release);
  // Each allocator releases what was registered with it: 64 from the measuring pass plus these two
  // make 66.
  zdsp_auto_allocator_free(&automatic);
  EXPECT_EQ(released, 66);
}

TEST_F(ZdspAllocator, MeasurerReportShowsBanksTotalsAndLargestAllocation) {
  zdsp_mem_measurer m;
  zdsp_allocator* a = zdsp_mem_measurer_init(&m, 16);
  auto* record = static_cast<uint32_t*>(zdsp_alloc_persistent(a, 1, 24, 1));
  record[5] = 7;  // the alloc function writes its record into the safe space
  zdsp_alloc_persistent(a, 1, 100, 0);
  zdsp_alloc_scratch(a, 1, 50);
  zdsp_allocator_alloc(a, 0, 1, 8, 5, 0, "", 0);
  ZDSP_ALLOC_SHARED(a, 12, 3u);
  ::testing::internal::CaptureStdout();
  zdsp_mem_measurer_done(&m, true);
  std::string report = ::testing::internal::GetCapturedStdout();
  // Persistent bank 2 is 24 rounded up to 32, plus 100, giving 132, and bank 5 adds 8 for a total
  // of 140. Scratch is 50 rounded to 64. The grand total is 140 + 64 = 204; the 12 shared bytes
  // have their own line and are not in it.
  const std::string expected =
      "       Index       0       1       2       3       4       5       6       7   TOTAL\n"
      "  PERSISTENT       0       0     132       0       0       8       0       0     140\n"
      "     SCRATCH       0       0      64       0       0       0       0       0      64\n"
      "SCRATCH(TOT)       0       0      64       0       0       0       0       0      64\n"
      " SHARED(TOT):       12\n" +
      std::string(12 + 72 - 3, ' ') +
      "204\n"  // the grand total sits under TOTAL
      "Largest allocation size: 24 bytes\n";
  EXPECT_EQ(report, expected);
}

TEST_F(ZdspAllocator, HashFoldsNameSizeAndTagInThatOrder) {
  // Recomputes the hash independently, with unsigned arithmetic that wraps at 32 bits. The size
  // goes in as eight raw bytes, so the expected index assumes a little-endian host.
  auto djb = [](uint32_t h, const std::vector<unsigned char>& bytes) {
    for (unsigned char b : bytes) h = h * 33u + b;
    return h;
  };
  uint32_t expected = 5381;
  expected = djb(expected, {'z', 'd', 's', 'p', '_', 'r', 'e', 'a', 'l'});
  expected = djb(expected, {0x00, 0x01, 0, 0, 0, 0, 0, 0});  // 256, little-endian
  expected = djb(expected, {'x', 'f', 'a', 'd', 'e'});
  EXPECT_EQ(zdsp_create_hashed_index("zdsp_real", 256, "xfade"), expected);
  uint32_t state;
  zdsp_hash_init(&state);
  EXPECT_EQ(state, 5381u);
  zdsp_hash_update(&state, "a", 1);
  // One step by hand: 5381 * 33 + 97, the code of 'a', is 177670.
  EXPECT_EQ(state, 177670u);
}

TEST_F(ZdspAllocator, SafeSpaceCanBeReplacedAndRestored) {
  alignas(16) static unsigned char area[16384];
  zdsp_set_safe_space(area, sizeof area);
  EXPECT_EQ(zdsp_get_safe_space(), area);
  EXPECT_EQ(zdsp_get_safe_space_size(), sizeof area);
  EXPECT_TRUE(zdsp_in_safe_space(area + 16383));
  // The range is half open: area + 16383 is the last byte inside and area + 16384 is already
  // outside.
  EXPECT_FALSE(zdsp_in_safe_space(area + 16384));
  // A null area brings back the built-in space of 8192 bytes. It has to happen here because
  // TearDown does not restore the safe space, and later tests would otherwise keep using this
  // array.
  zdsp_set_safe_space(nullptr, 0);
  EXPECT_EQ(zdsp_get_safe_space_size(), 8192u);
  EXPECT_FALSE(zdsp_in_safe_space(area));
}

// Whether every page of [block, block + bytes) is in memory: one not yet touched would cost its
// first user (the audio thread) a page fault.
bool resident(const void* block, std::size_t bytes) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // mincore requires a page-aligned start, so the range is widened downwards and the page count
  // rounded up. With 4096-byte pages, 8192 bytes starting 100 bytes into a page span 8292 bytes
  // from the page start and need 3 entries.
  const uintptr_t from = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(block) + bytes;
  std::vector<unsigned char> pages((to - from + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(from), to - from, pages.data()) != 0) return false;
  for (unsigned char p : pages) {
    // The low bit of each entry says whether the page is resident. Asking the kernel avoids
    // reading the block, which would fault the pages in and make the test pass regardless.
    if ((p & 1) == 0) return false;
  }
  return true;
}

// Blocks big enough to be fresh mappings, asked for without zeroing, as a fiber stack, a lane's
// scratch and a shared table are: in memory as soon as they are handed out, from both allocators.
TEST_F(ZdspAllocator, BlocksAreInMemoryWhenHandedOut) {
  constexpr std::size_t kBytes = 4u << 20;
  auto build = [](zdsp_allocator* a, void* blocks[3]) {
    blocks[0] = zdsp_alloc_persistent(a, kBytes, 1, 0);
    blocks[1] = zdsp_alloc_scratch(a, kBytes, 1);
    blocks[2] = ZDSP_ALLOC_SHARED(a, kBytes, 91u);
  };
  const char* names[3] = {"persistent", "scratch", "shared"};

  zdsp_malloc_allocator heap;
  zdsp_allocator* a = zdsp_malloc_allocator_init(0, &heap);
  void* blocks[3] = {};
  build(a, blocks);
  ASSERT_TRUE(zdsp_allocator_good(a));
  // Nothing may write to the blocks between build and this check, or the pages would be resident
  // because of the test itself.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(resident(blocks[i], kBytes)) << "heap, " << names[i];
  zdsp_malloc_allocator_free(&heap);

  zdsp_test::TwoPass pass;
  void* carved[3] = {};
  ASSERT_TRUE(pass.build([&](zdsp_allocator* allocator) { build(allocator, carved); })) << pass.error();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(resident(carved[i], kBytes)) << "carved, " << names[i];
}

TEST(ZdspAllocationCounter, SeesHeapUseAndNothingElse) {
  std::size_t quiet = testsupport::countAllocations([] {});
  EXPECT_EQ(quiet, 0u);
  std::size_t busy = testsupport::countAllocations([] {
    // The volatile pointer keeps the compiler from removing the malloc and free pair as unused,
    // which would lower the count.
    void* volatile p = std::malloc(64);
    std::free(p);
    void* q = ::operator new(40);  // a new-expression could be elided
    ::operator delete(q);
  });
  // One for malloc and one for operator new. The two releases do not count.
  EXPECT_EQ(busy, 2u);
}

}  // namespace
