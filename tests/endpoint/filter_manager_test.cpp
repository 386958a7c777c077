// The slot store on disk: writes and their refusals, sections, population at start-up with its
// checks, updates, deletion, the two slot file formats, signed slots, and interrupted writes.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestKeys.h"
#include "endpoint/store/ApplicationSlotFileHook.h"
#include "endpoint/store/FilterManager.h"
#include "endpoint/store/sigwrap.h"
#include "support/SyncRecorder.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace ep = zio::endpoint;
using endpointtest::TestKeys;
using filter::FilterManager;
using testsupport::errorText;

// Builds a slot with one section, 0, and one rate, 48000 Hz. Cells alternate between (0, 0) and
// (1, 1), so nothing lies off the diagonal, and each holds 64 taps, so `cells` sets how large the
// stored file gets.
std::shared_ptr<ep::FilterSlot> makeSlot(const std::string& name, int cells = 1) {
  auto slot = std::make_shared<ep::FilterSlot>();
  slot->mutable_info()->set_name(name);
  slot->mutable_info()->set_num_inputs(2);
  // Indexing a protobuf map creates a missing entry, which is how the section and, below, its
  // matrix come into being.
  auto& section = (*slot->mutable_sections())[0];
  section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  section.set_filter_type(ep::FIIR_FILTER);
  auto& matrix = (*section.mutable_rates())[48000];
  for (int i = 0; i < cells; ++i) {
    auto* cell = matrix.add_cells();
    cell->set_input_idx(i % 2);
    cell->set_output_idx(i % 2);
    for (int t = 0; t < 64; ++t) cell->mutable_fiir()->mutable_fir()->add_fir_taps(float(t));
  }
  return slot;
}

// Replaces the whole file. The stream closes on return, so callers can read, resize or load the
// file straight away.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A hook that fails every write after writing part of the file.
class FailingHook : public FilterManager::FilterStoreHook {
 public:
  // Part of the file is written before the throw, so the store has a leftover to clear away and
  // not just an error to pass on.
  void onSaveFilter(fs::path file, const ep::FilterSlot&, std::function<void(float)>) override {
    writeFile(file, "partial");
    throw std::runtime_error("disk full");
  }
  void onSaveFilterBinary(fs::path file, const std::string&) override {
    writeFile(file, "partial");
    throw std::runtime_error("disk full");
  }
  std::pair<bool, std::shared_ptr<ep::FilterSlot>> onLoadFilter(fs::path) override { return {false, nullptr}; }
};

// The store's root is a subfolder that the fixture does not create, so a test can tell whether the
// store touched the disk at all. Each slot has a folder named by its index, with the slot in
// filter.bin and separately stored sections beside it.
class FilterManagerTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"filter-store"};
  std::string root() const { return (dir.path() / "filters").string(); }
  fs::path slotFile(int slot) const { return dir.path() / "filters" / std::to_string(slot) / "filter.bin"; }
};

TEST_F(FilterManagerTest, WritesCheckTheSlotIndex) {
  // The arguments are the number of slots, the root folder and whether to keep slots in memory
  // only. Four slots make 0 to 3 valid, so 4 and -1 are the nearest indexes on either side to be
  // refused.
  FilterManager store(4, root(), false);
  EXPECT_EQ(errorText([&] { store.setFilterForSlot(4, makeSlot("x"), {}, ""); }), "slot index out of range");
  EXPECT_EQ(errorText([&] { store.setFilterForSlot(-1, makeSlot("x"), {}, ""); }), "slot index out of range");
  EXPECT_EQ(errorText([&] { store.setFilterSectionInSlot(4, 1, std::make_shared<ep::FilterSection>(), {}); }),
            "slot index out of range");
  EXPECT_EQ(errorText([&] { store.setFilterForSlotSigned(-1, "", ""); }), "slot index out of range");
  std::vector<float> progress;
  store.setFilterForSlot(
      3, makeSlot("last"), [&](float p) { progress.push_back(p); }, "");
  EXPECT_EQ(progress, std::vector<float>{1.0f});  // the built-in hook reports completion
  EXPECT_TRUE(fs::exists(slotFile(3)));
  EXPECT_EQ(store.getInfoForSlot(3).name(), "last");
  EXPECT_FALSE(store.filterIsValid(3));  // not read from disk
  EXPECT_EQ(store.getNumberOfUsedSlots(), 1);
  // The available count is the size of the table, not what is still free: it stays 4 with one slot
  // in use.
  EXPECT_EQ(store.getNumberOfAvailableSlots(), 4);
}

TEST_F(FilterManagerTest, WithoutStoringNothingTouchesTheDisk) {
  FilterManager store(4, root(), true);
  auto slot = makeSlot("memory only");
  store.setFilterForSlot(1, slot, {}, "");
  store.setFilterSectionInSlot(1, 2, std::make_shared<ep::FilterSection>(), {});
  // This compares pointers: the table holds the caller's own object, not a copy, and storing
  // section 2 separately did not replace it.
  EXPECT_EQ(store.getFilterInSlot(1), slot);
  store.deleteSlot(1);
  EXPECT_FALSE(store.slotExists(1));
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(FilterManagerTest, AFailedWriteLeavesTheSlotAsItWas) {
  const auto& keys = TestKeys::get();
  FilterManager store(4, root(), false);
  // With the key set, the signed write below passes verification and gets as far as the hook,
  // whose error is the one expected.
  store.setPublicKeyForSignedFilters(keys.publicPem);
  auto before = makeSlot("before");
  store.setFilterForSlot(0, before, {}, "");
  const std::string onDisk = testsupport::readText(slotFile(0));

  FailingHook failing;
  // The store takes a bare pointer and does not own the hook, so a hook must stay alive for as
  // long as the store may call it.
  store.setSaveLoadHook(&failing);
  EXPECT_EQ(errorText([&] { store.setFilterForSlot(0, makeSlot("after"), {}, ""); }), "disk full");
  const auto envelope =
      sigwrap::sign_data(makeSlot("signed")->SerializeAsString(), sigwrap::content_type_filter_slot, keys.privatePem);
  EXPECT_EQ(errorText([&] { store.setFilterForSlotSigned(0, envelope, ""); }), "disk full");
  // A failed write must leave three things alone: the table's entry, its signed mark and the file.
  EXPECT_EQ(store.getFilterInSlot(0), before);
  EXPECT_FALSE(store.isSignedFilter(0));
  // The hook overwrites whatever path it is given, so an unchanged filter.bin shows that it was
  // given another one. The store moves a new file into place only after the hook has succeeded.
  EXPECT_EQ(testsupport::readText(slotFile(0)), onDisk);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(slotFile(0).parent_path()), fs::directory_iterator()), 1);
}

// A hook that writes a file one byte larger than the store reads back (sparse: nothing is written).
class OversizedHook : public FilterManager::FilterStoreHook {
 public:
  void onSaveFilter(fs::path file, const ep::FilterSlot&, std::function<void(float)>) override { grow(file); }
  void onSaveFilterBinary(fs::path file, const std::string&) override { grow(file); }
  std::pair<bool, std::shared_ptr<ep::FilterSlot>> onLoadFilter(fs::path) override { return {false, nullptr}; }

 private:
  // The file must exist before resize_file can extend it, hence the single byte first. One byte
  // over the bound is the smallest size that has to be refused.
  static void grow(const fs::path& file) {
    writeFile(file, "x");
    fs::resize_file(file, FilterManager::kMaxSlotFileBytes + 1);
  }
};

// A slot file the store would refuse to read back at the next start does not replace the one it
// reads: the write is refused and the slot stays as it was, on disk and in the table.
TEST_F(FilterManagerTest, AFileLargerThanTheStoreReadsBackIsNotStored) {
  FilterManager store(4, root(), false);
  auto before = makeSlot("before");
  store.setFilterForSlot(0, before, {}, "");
  const std::string onDisk = testsupport::readText(slotFile(0));
  OversizedHook oversized;
  store.setSaveLoadHook(&oversized);
  const std::string refusal = "Slot file of " + std::to_string(FilterManager::kMaxSlotFileBytes + 1) +
                              " bytes not stored: larger than " + std::to_string(FilterManager::kMaxSlotFileBytes) +
                              " bytes";
  EXPECT_EQ(errorText([&] { store.setFilterForSlot(0, makeSlot("after"), {}, ""); }), refusal);
  // Slot 0 would have been replaced and slot 1 newly created; both paths must refuse, and slot 1
  // must not appear in the table.
  EXPECT_EQ(errorText([&] { store.setFilterForSlot(1, makeSlot("new"), {}, ""); }), refusal);
  EXPECT_EQ(store.getFilterInSlot(0), before);
  EXPECT_FALSE(store.slotExists(1));
  EXPECT_EQ(testsupport::readText(slotFile(0)), onDisk);
  EXPECT_EQ(std::distance(fs::directory_iterator(slotFile(0).parent_path()), fs::directory_iterator()), 1);
}

TEST_F(FilterManagerTest, SeparatelyStoredSectionsComeFirst) {
  FilterManager store(4, root(), false);
  auto slot = makeSlot("s");
  (*slot->mutable_sections())[2].set_disposition(ep::SECTION_DISPOSITION_INPUT_EQ);
  (*slot->mutable_sections())[3].set_disposition(ep::SECTION_DISPOSITION_OUTPUT_EQ);
  store.setFilterForSlot(1, slot, {}, "");
  auto own = std::make_shared<ep::FilterSection>();
  own->set_disposition(ep::SECTION_DISPOSITION_INPUT_EQ);
  // Section 2 now exists twice, inside the slot and on its own. Lookups by index and by
  // disposition must both return the separate one, which the pointer comparisons below confirm.
  store.setFilterSectionInSlot(1, 2, own, {});
  EXPECT_EQ(store.getFilterSection(1, 2), own);
  // Section 3 exists only inside the slot, so there is no caller's object to compare with and the
  // test looks at its content.
  const auto copy = store.getFilterSection(1, 3);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->disposition(), ep::SECTION_DISPOSITION_OUTPUT_EQ);
  // A section missing from an existing slot gives null, while a slot that does not exist throws.
  // Callers have to handle the two differently.
  EXPECT_FALSE(store.getFilterSection(1, 5));
  EXPECT_THROW(store.getFilterSection(2, 0), std::out_of_range);
  const auto [index, section] = store.getFilterSectionByDisposition(1, ep::SECTION_DISPOSITION_INPUT_EQ);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(section, own);
  // When no section has the disposition, the index returned is -1, which cannot be mistaken for
  // section 0.
  EXPECT_EQ(store.getFilterSectionByDisposition(1, ep::SECTION_DISPOSITION_SPEAKER_ALIGNMENT).first, -1);
  EXPECT_FALSE(store.hasOffDiagonalElements(1));
  EXPECT_TRUE(fs::exists(slotFile(1).parent_path() / "section_2.bin"));
}

TEST_F(FilterManagerTest, SlotsSurviveARestartAndForeignOrBrokenOnesAreLeftOut) {
  ep::DeviceInfo device;
  device.set_manufacturer("Zolva");
  device.set_model_name("Harth Processor");
  device.set_unique_device_identifier("02000000-0000-0000-0100-000000000000");
  {
    // The inner scope ends this store before the next one opens the same folder, which stands for
    // a restart: only what is on disk carries over.
    FilterManager store(8, root(), false);
    store.setDeviceInfo(device);
    auto ours = makeSlot("ours");
    auto* metadata = ours->mutable_info()->mutable_slot_metadata();
    metadata->set_endpoint_manufacturer("Zolva");
    metadata->set_endpoint_model("Harth Processor");
    // Low 2 and high 1 print as 02000000-0000-0000-0100-000000000000, the identifier given to the
    // device above, so this slot passes the check.
    metadata->mutable_endpoint_uuid()->set_low(2);
    metadata->mutable_endpoint_uuid()->set_high(1);
    store.setFilterForSlot(0, ours, {}, "");
    auto foreign = makeSlot("foreign");
    foreign->mutable_info()->mutable_slot_metadata()->set_endpoint_manufacturer("Other");
    // Writing accepts a slot made for another manufacturer or device. The metadata is compared
    // when the folder is read, so slots 1 and 2 reach the disk and are left out only by the
    // population below.
    store.setFilterForSlot(1, foreign, {}, "");
    auto otherDevice = makeSlot("other device");
    otherDevice->mutable_info()->mutable_slot_metadata()->mutable_endpoint_uuid()->set_low(9);
    otherDevice->mutable_info()->mutable_slot_metadata()->mutable_endpoint_uuid()->set_high(9);
    store.setFilterForSlot(2, otherDevice, {}, "");
    auto halfUuid = makeSlot("half uuid");
    // Only the low half is set, and such a UUID is not held against the device's: slot 3 comes
    // back, whereas slot 2, with both halves set to 9, does not.
    halfUuid->mutable_info()->mutable_slot_metadata()->mutable_endpoint_uuid()->set_low(9);
    store.setFilterForSlot(3, halfUuid, {}, "");
    store.setFilterSectionInSlot(3, 12, std::make_shared<ep::FilterSection>(), {});
    store.setFilterForSlot(4, makeSlot("corrupt"), {}, "");
  }
  writeFile(slotFile(4), "not a slot file");
  // None of these folders may yield a slot: 007 and 3a are not how a slot index is written, 12
  // lies beyond the table of 8, and 5 holds a section but no slot file.
  fs::create_directories(dir.path() / "filters" / "007");
  fs::create_directories(dir.path() / "filters" / "12");
  fs::create_directories(dir.path() / "filters" / "3a");
  fs::create_directories(dir.path() / "filters" / "5");
  writeFile(dir.path() / "filters" / "5" / "section_1.bin", "");

  testsupport::LogCapture log(zolva::log::DEBUG);
  FilterManager store(8, "", false);
  // The device has to be known before population, because that is when each slot's metadata is
  // compared with it.
  store.setDeviceInfo(device);
  // The constructor was given no root here, so the path passed in this call is the one that is
  // read.
  store.populateFromFilterStore(root());
  EXPECT_TRUE(store.slotExists(0));
  EXPECT_EQ(store.getInfoForSlot(0).name(), "ours");
  EXPECT_TRUE(store.filterIsValid(0));
  EXPECT_FALSE(store.slotExists(1));
  EXPECT_FALSE(store.slotExists(2));
  EXPECT_TRUE(store.slotExists(3));
  EXPECT_TRUE(store.getFilterSection(3, 12));  // sections beyond 9 come back too
  EXPECT_FALSE(store.slotExists(4));
  EXPECT_FALSE(store.slotExists(5));
  EXPECT_FALSE(store.slotExists(7));
  // Only slots 0 and 3 are left of the five that were written.
  EXPECT_EQ(store.getNumberOfUsedSlots(), 2);
  EXPECT_TRUE(log.has(zolva::log::WARNING, "manufacturer mismatch"));
  EXPECT_TRUE(log.has(zolva::log::WARNING, "device_uuid mismatch"));
  // Either text will do, since the test leaves open which check refuses the corrupt file first.
  EXPECT_TRUE(log.has(zolva::log::WARNING, "failed to read filter header") ||
              log.has(zolva::log::WARNING, "filter verification error"));
  EXPECT_TRUE(log.has(zolva::log::INFO, "Slot index 12 not supported"));
}

TEST_F(FilterManagerTest, PopulationEdges) {
  FilterManager store(4, root(), false);
  store.setFilterForSlot(1, makeSlot("kept"), {}, "");
  testsupport::LogCapture log;
  FilterManager noRoot(4, "", false);
  // An empty argument stands for the root given to the constructor. Here that is empty as well, so
  // a WARNING is logged and nothing is read; further down, the same empty argument makes `store`
  // read its own root.
  noRoot.populateFromFilterStore("");
  EXPECT_TRUE(log.has(zolva::log::WARNING, "Filter store path is empty"));

  store.setFilterSectionInSlot(1, 2, std::make_shared<ep::FilterSection>(), {});
  // A section file older than the slot file belongs to an earlier filter.
  const auto written = fs::last_write_time(slotFile(1));
  // Setting the time back avoids a wait, and 10 seconds is well clear of file systems that keep
  // coarse times. Only the section is dropped; its slot stays.
  fs::last_write_time(slotFile(1).parent_path() / "section_2.bin", written - std::chrono::seconds(10));
  store.populateFromFilterStore("");
  EXPECT_TRUE(store.slotExists(1));
  EXPECT_FALSE(store.getFilterSection(1, 2));

  // Population replaces the table instead of adding to it. A folder that does not exist leaves the
  // table empty, although slot 1 is still on disk under the store's own root.
  store.populateFromFilterStore((dir.path() / "nowhere").string());
  EXPECT_EQ(store.getNumberOfUsedSlots(), 0);
  EXPECT_TRUE(log.has(zolva::log::INFO, "Filter store contains no filters"));
}

TEST_F(FilterManagerTest, UpdatesRenameUnsignedSlotsOnly) {
  const auto& keys = TestKeys::get();
  FilterManager store(4, root(), false);
  store.setPublicKeyForSignedFilters(keys.publicPem);
  auto original = makeSlot("old");
  store.setFilterForSlot(0, original, {}, "");
  ep::SlotInfoUpdate update;
  update.set_name("new");
  update.set_description("by the window");
  // The update puts a changed copy into the table instead of editing the shared object, so a
  // thread still working with the old pointer does not see it change.
  store.updateSlot(0, update);
  EXPECT_EQ(store.getInfoForSlot(0).name(), "new");
  EXPECT_EQ(store.getInfoForSlot(0).description(), "by the window");
  EXPECT_EQ(original->info().name(), "old");  // holders keep what they had
  // Reading the folder again shows that the new name went to disk and not just into the table.
  store.populateFromFilterStore("");
  EXPECT_EQ(store.getInfoForSlot(0).name(), "new");

  EXPECT_EQ(errorText([&] { store.updateSlot(2, update); }), "Slot index 2 does not exist");
  const auto envelope =
      sigwrap::sign_data(makeSlot("signed")->SerializeAsString(), sigwrap::content_type_filter_slot, keys.privatePem);
  store.setFilterForSlotSigned(1, envelope, "");
  EXPECT_TRUE(store.isSignedFilter(1));
  EXPECT_EQ(errorText([&] { store.updateSlot(1, update); }), "Update not possible for signed filters");
  // The envelope is stored byte for byte, because its signature has to verify again at the next
  // start. A rename would change the signed bytes, which is why signed slots refuse updates.
  EXPECT_EQ(testsupport::readText(slotFile(1)), envelope);
  EXPECT_EQ(store.getInfoForSlot(1).name(), "signed");
}

TEST_F(FilterManagerTest, SignedSlotsAreVerifiedAndStayVerifiedAfterARestart) {
  const auto& keys = TestKeys::get();
  const auto envelope =
      sigwrap::sign_data(makeSlot("signed")->SerializeAsString(), sigwrap::content_type_filter_slot, keys.privatePem);
  // Signed slots must behave the same whichever hook writes the files, so each pass uses a fresh
  // folder and a fresh store.
  for (bool application : {false, true}) {
    SCOPED_TRACE(application ? "application hook" : "built-in hook");
    testsupport::TempDir folder("signed-store");
    filter::ApplicationSlotFileHook hook;
    FilterManager store(4, folder.path().string(), false);
    if (application) store.setSaveLoadHook(&hook);
    store.setPublicKeyForSignedFilters(keys.publicPem);
    std::string damaged = envelope;
    // Flips a single bit, the smallest damage there can be, and the envelope must no longer
    // verify.
    damaged.back() = static_cast<char>(damaged.back() ^ 1);
    EXPECT_EQ(errorText([&] { store.setFilterForSlotSigned(2, damaged, ""); }), "filter verification error");
    EXPECT_FALSE(store.slotExists(2));
    // The signature here is good, but the content is not a protobuf message: each byte announces
    // another that never comes. The error must therefore come from parsing, after verification has
    // passed.
    const auto unparsable = sigwrap::sign_data("\xff\xff\xff", sigwrap::content_type_filter_slot, keys.privatePem);
    EXPECT_EQ(errorText([&] { store.setFilterForSlotSigned(2, unparsable, ""); }), "failed to parse filter");
    // A signature vouches for the sender, not for the values.
    auto unplayable = makeSlot("unplayable");
    // This adds a second cell next to the playable one from makeSlot. Its indexes are never set
    // and read as 0, which is why the message names input 0, output 0.
    ep::FilterCell* cell = (*(*unplayable->mutable_sections())[0].mutable_rates())[48000].add_cells();
    cell->mutable_drfir()->mutable_fir_lo()->add_fir_taps(std::numeric_limits<float>::infinity());
    const auto unplayableEnvelope =
        sigwrap::sign_data(unplayable->SerializeAsString(), sigwrap::content_type_filter_slot, keys.privatePem);
    EXPECT_EQ(errorText([&] { store.setFilterForSlotSigned(2, unplayableEnvelope, ""); }),
              "Signed filter holds a value that cannot play: section 0 at 48000 Hz, cell (input 0, output 0): fir_lo "
              "tap 0 is inf");
    store.setFilterForSlotSigned(2, envelope, "");
    // Population rebuilds the table from disk, so the signed mark checked below has to come from
    // the stored file.
    store.populateFromFilterStore("");
    ASSERT_TRUE(store.slotExists(2));
    EXPECT_TRUE(store.isSignedFilter(2));
    EXPECT_EQ(store.getInfoForSlot(2).name(), "signed");
  }
}

TEST_F(FilterManagerTest, DeletionRemovesTheFolderOfAnExistingSlotOnly) {
  FilterManager store(4, root(), false);
  store.setFilterForSlot(1, makeSlot("x"), {}, "");
  fs::create_directories(dir.path() / "filters" / "2");
  // Slot 2 has a folder but no entry in the table. Deletion goes by the table, so the folder is
  // left alone.
  store.deleteSlot(2);
  EXPECT_TRUE(fs::exists(dir.path() / "filters" / "2"));
  store.deleteSlot(1);
  EXPECT_FALSE(store.slotExists(1));
  EXPECT_FALSE(fs::exists(dir.path() / "filters" / "1"));
}

TEST_F(FilterManagerTest, BackupsCopyTheOldFileUnderAPlainName) {
  FilterManager store(4, root(), false);
  store.setFilterForSlot(0, makeSlot("first"), {}, "");
  const std::string first = testsupport::readText(slotFile(0));
  // Forgets the syncs of the first write, so that the list read below belongs to the second one
  // alone.
  testsupport::clearSynced();
  // The last argument names a backup: the slot file about to be replaced is first copied under
  // that name into the same folder.
  store.setFilterForSlot(0, makeSlot("second"), {}, "previous.bin");
  EXPECT_EQ(testsupport::readText(slotFile(0).parent_path() / "previous.bin"), first);
  // The copy is synced (under its temporary name) before its folder, as the slot file is.
  const std::vector<std::string> synced = testsupport::synced();
  // The recorded paths are compared as text, so the folder is brought into its canonical form
  // first.
  const std::string folder = fs::canonical(slotFile(0).parent_path()).string();
  const auto copy = std::find_if(synced.begin(), synced.end(), [&](const std::string& path) {
    return fs::path(path).filename().string().rfind(".previous.bin.tmp-", 0) == 0;
  });
  ASSERT_NE(copy, synced.end()) << "the backup is not synced";
  // The search starts at the copy, so a sync of the folder that came earlier does not count. If
  // the folder went first, a power cut could leave the name without its content.
  EXPECT_NE(std::find(copy, synced.end(), folder), synced.end()) << "its folder is not synced after it";
  // A backup that already exists is not overwritten. errorText returns "(no error)" when nothing
  // is thrown, so any refusal passes here.
  EXPECT_NE(errorText([&] { store.setFilterForSlot(0, makeSlot("third"), {}, "previous.bin"); }), "(no error)");
  // A name with path separators could put the copy outside the slot's folder, so it is refused
  // before anything is replaced.
  EXPECT_EQ(errorText([&] { store.setFilterForSlot(0, makeSlot("third"), {}, "../../escape"); }),
            "Invalid backup name '../../escape'");
  EXPECT_EQ(store.getInfoForSlot(0).name(), "second");
}

// In the third case low 0x0123456789abcdef is written from its last byte on, giving
// efcdab89-6745-2301, and high follows in the same way as 1032-547698badcfe. The dashes fall at
// fixed places and do not mark where low ends.
TEST(UuidText, RendersLowThenHighLeastSignificantByteFirst) {
  const struct {
    uint64_t low, high;
    const char* text;
  } cases[] = {
      {1, 0, "01000000-0000-0000-0000-000000000000"},
      {1, 2, "01000000-0000-0000-0200-000000000000"},
      {0x0123456789abcdefULL, 0xfedcba9876543210ULL, "efcdab89-6745-2301-1032-547698badcfe"},
  };
  for (const auto& c : cases) {
    ep::UUID uuid;
    uuid.set_low(c.low);
    uuid.set_high(c.high);
    EXPECT_EQ(filter::uuidToString(uuid), c.text);
  }
}

// ---- Slot file formats ----

class SlotFilesTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"slot-files"};
  fs::path file() const { return dir.path() / "filter.bin"; }
};

TEST_F(SlotFilesTest, ApplicationFilesCarryThePreambleAndReadBackEqual) {
  // With true the hook also writes filter.json, a readable copy, beside filter.bin.
  filter::ApplicationSlotFileHook hook(true);
  const auto slot = makeSlot("Evening", 2);
  std::vector<float> progress;
  // Stored through the store, so the files land in the slot's folder and nothing else stays there.
  FilterManager store(1, (dir.path() / "filters").string(), false);
  store.setSaveLoadHook(&hook);
  store.setFilterForSlot(
      0, slot, [&](float p) { progress.push_back(p); }, "");
  // Unlike the built-in hook, which reports 1.0 at the end, this one never calls the progress
  // function, so callers cannot take that call as the sign of completion.
  EXPECT_TRUE(progress.empty());
  const fs::path folder = dir.path() / "filters" / "0";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"filter.bin", "filter.json"}));
  fs::rename(folder / "filter.bin", file());
  fs::rename(folder / "filter.json", dir.path() / "filter.json");
  const std::string bytes = testsupport::readText(file());
  // The length is spelled out because the preamble holds zero bytes; without it the string would
  // end after the ninth byte. The message itself starts at offset 12.
  EXPECT_EQ(bytes.substr(0, 12), std::string("AVLZTEVK\x01\x00\x00\x00", 12));
  const auto [isSigned, read] = hook.onLoadFilter(file());
  EXPECT_FALSE(isSigned);
  // Protobuf maps serialise in no fixed order. With one section and one rate only one order is
  // possible, so comparing the bytes works here.
  EXPECT_EQ(read->SerializeAsString(), slot->SerializeAsString());

  // An outside tool decodes the body after the preamble.
  const char* source = std::getenv("ZHP_SOURCE_DIR");
  // The test needs this variable, which points to the folder holding proto/, and protoc on the
  // path. It fails without them instead of being skipped.
  ASSERT_NE(source, nullptr);
  // protoc knows nothing of the preamble, so the first 12 bytes are cut off before decoding.
  writeFile(dir.path() / "body.bin", bytes.substr(12));
  const std::string decode = "protoc --proto_path=" + std::string(source) +
                             "/proto --decode=zio.endpoint.FilterSlot zio/endpoint/filter_slot.proto < " +
                             (dir.path() / "body.bin").string() + " > " + (dir.path() / "decoded.txt").string();
  ASSERT_EQ(std::system(decode.c_str()), 0);
  EXPECT_NE(testsupport::readText(dir.path() / "decoded.txt").find("name: \"Evening\""), std::string::npos);

  // The readable copy is JSON with schema names, enum names and default values.
  const auto json = testsupport::readJson(dir.path() / "filter.json");
  ASSERT_FALSE(json.is_discarded());
  EXPECT_EQ(json["info"]["name"], "Evening");
  EXPECT_EQ(json["info"]["slot_index"], 0);
  EXPECT_EQ(json["sections"]["0"]["disposition"], "SECTION_DISPOSITION_HARTH");
}

TEST_F(SlotFilesTest, ReadersRefuseWhatIsNotTheirs) {
  filter::ApplicationSlotFileHook application;
  // This store is here only to lend its built-in hook and must outlive the reference taken on the
  // next line.
  FilterManager store(1, "", true);
  FilterManager::FilterStoreHook& builtIn = *store.getCurrentSaveLoadHook();
  const auto slot = makeSlot("x");
  struct Case {
    const char* name;
    std::string bytes;
    FilterManager::FilterStoreHook* reader;
    std::string error;
  };
  const std::string body = slot->SerializeAsString();
  const std::string builtInMagic("\xa6\x0b\x2c\x32\xa4\xad\x43\x82", 8);
  // Each case should stop at a different check, and the error text tells which one did. The
  // built-in reader needs eight header bytes, so seven are refused, while the header alone passes:
  // zero bytes are a valid, empty protobuf message.
  const Case cases[] = {
      {"other product", std::string("AVLZXXXX\x01\x00\x00\x00", 12) + body, &application,
       "filter file incorrect product"},
      {"version 2", std::string("AVLZTEVK\x02\x00\x00\x00", 12) + body, &application, "filter file incorrect version"},
      {"short preamble", "AVLZTE", &application, "filter file incorrect product"},
      {"built-in file to the application", builtInMagic + body, &application, "filter file incorrect format"},
      {"broken body", std::string("AVLZTEVK\x01\x00\x00\x00", 12) + "\xff\xff", &application,
       "Failed to parse filter data"},
      {"application file to the built-in reader", std::string("AVLZTEVK\x01\x00\x00\x00", 12) + body, &builtIn,
       "filter verification error"},
      {"seven bytes", "1234567", &builtIn, "failed to read filter header"},
      {"magic only", builtInMagic, &builtIn, "(no error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file(), c.bytes);
    EXPECT_EQ(errorText([&] { c.reader->onLoadFilter(file()); }), c.error);
  }
  EXPECT_EQ(errorText([&] { application.onLoadFilter(dir.path() / "missing.bin"); }),
            "Failed to open input file: " + (dir.path() / "missing.bin").string());
}

// A store folder may hold what no transfer wrote: a file beyond the transfer's bound (sparse here,
// so it takes no disk) or a link to a device. Neither is read; the slot is left out with a
// WARNING and the file stays where it is.
TEST_F(SlotFilesTest, FilesBeyondTheTransferBoundOrNotRegularAreNotRead) {
  filter::ApplicationSlotFileHook application;
  FilterManager store(4, (dir.path() / "store").string(), false);
  store.setSaveLoadHook(&application);
  store.setFilterForSlot(0, makeSlot("kept"), {}, "");
  store.setFilterForSlot(3, makeSlot("with a huge section"), {}, "");
  const fs::path huge = dir.path() / "store" / "1" / "filter.bin";
  const fs::path zero = dir.path() / "store" / "2" / "filter.bin";
  const fs::path section = dir.path() / "store" / "3" / "section_4.bin";
  fs::create_directories(huge.parent_path());
  fs::create_directories(zero.parent_path());
  // The file starts with a valid preamble, so that its size is the only reason left to refuse it.
  writeFile(huge, std::string("AVLZTEVK\x01\x00\x00\x00", 12));
  fs::resize_file(huge, FilterManager::kMaxSlotFileBytes + 1);
  // Reading /dev/zero never reaches an end, so the reader has to look at the kind of file before
  // it reads.
  fs::create_symlink("/dev/zero", zero);
  // The section is written after its slot file, so it is not dropped as belonging to an earlier
  // filter, and only its size can rule it out.
  writeFile(section, "");
  // Exactly 4 GiB, or 2^32 bytes: a size cut down to 32 bits would read as 0 and pass the check.
  // The cast is needed because 4 << 30 does not fit an int.
  fs::resize_file(section, std::uintmax_t(4) << 30);

  const std::string tooLarge = " is larger than " + std::to_string(FilterManager::kMaxSlotFileBytes) + " bytes";
  FilterManager plain(1, "", true);
  FilterManager::FilterStoreHook& builtIn = *plain.getCurrentSaveLoadHook();
  // The cast gives both pointers one type, without which the braced list does not compile. Both
  // formats must refuse with the same words.
  for (FilterManager::FilterStoreHook* reader :
       {static_cast<FilterManager::FilterStoreHook*>(&application), &builtIn}) {
    EXPECT_EQ(errorText([&] { reader->onLoadFilter(huge); }), "Slot file refused: '" + huge.string() + "'" + tooLarge);
    EXPECT_EQ(errorText([&] { reader->onLoadFilter(zero); }),
              "Slot file refused: '" + zero.string() + "' is no regular file");
  }

  testsupport::LogCapture log;
  store.populateFromFilterStore("");
  EXPECT_TRUE(store.slotExists(0));
  EXPECT_FALSE(store.slotExists(1));
  EXPECT_FALSE(store.slotExists(2));
  // A refused section costs only itself, and the slot it belongs to is still loaded.
  ASSERT_TRUE(store.slotExists(3));
  EXPECT_FALSE(store.getFilterSection(3, 4)) << "the huge section was read";
  EXPECT_TRUE(log.has(zolva::log::WARNING, "Slot file refused: '" + huge.string() + "'" + tooLarge));
  EXPECT_TRUE(log.has(zolva::log::WARNING, "Slot file refused: '" + zero.string() + "' is no regular file"));
  EXPECT_TRUE(log.has(zolva::log::WARNING, "Slot file refused: '" + section.string() + "' is larger than " +
                                               std::to_string(FilterManager::kMaxSlotFileBytes) + " bytes"));
  EXPECT_EQ(fs::file_size(huge), FilterManager::kMaxSlotFileBytes + 1);
  EXPECT_TRUE(fs::is_symlink(zero));
}

TEST_F(SlotFilesTest, ChannelCountsComeFromTheCellsWhenTheFileHasNone) {
  ep::FilterSlot slot;
  auto& first = (*slot.mutable_sections())[0];
  // Inputs are counted in the first section at its lowest rate: 48000 Hz has inputs 0, 1, 1, which
  // makes 2. Input 5 exists only at 96000 Hz, and counting there would give a larger number. The
  // higher rate is added first, so the order of insertion cannot decide.
  for (int rate : {96000, 48000}) {
    auto& matrix = (*first.mutable_rates())[rate];
    for (int in : {0, 1, rate == 96000 ? 5 : 1}) matrix.add_cells()->set_input_idx(in);
  }
  auto& last = (*slot.mutable_sections())[2];
  // Outputs come from the last section. Its four cells feed 0, 1, 2, 2, which makes 3, since a
  // repeated output counts once.
  for (int out : {0, 1, 2, 2}) (*last.mutable_rates())[44100].add_cells()->set_output_idx(out);
  filter::ApplicationSlotFileHook hook;
  hook.onSaveFilter(file(), slot, {});
  auto read = hook.onLoadFilter(file()).second;
  EXPECT_EQ(read->info().num_inputs(), 2);
  EXPECT_EQ(read->info().num_outputs(), 3);

  // One count in the file is enough to stop the filling in: the outputs then read 0, although the
  // cells would still give 3.
  slot.mutable_info()->set_num_inputs(6);
  hook.onSaveFilter(file(), slot, {});
  read = hook.onLoadFilter(file()).second;
  EXPECT_EQ(read->info().num_inputs(), 6);
  EXPECT_EQ(read->info().num_outputs(), 0);
}

// ---- Interrupted writes ----

TEST_F(FilterManagerTest, AProcessKilledWhileWritingLeavesAReadableSlot) {
  filter::ApplicationSlotFileHook hook;
  {
    FilterManager store(2, root(), false);
    store.setSaveLoadHook(&hook);
    // A complete slot is on disk before the first kill, so there is something readable to find
    // even if the child never finishes a write.
    store.setFilterForSlot(0, makeSlot("first", 40), {}, "");
  }
  // Different delays stop the child at different points: while opening the store, in the middle of
  // a file or between two rewrites.
  for (int delayMs : {2, 7, 15, 30}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test runner or destroy the fixture copied by the fork, so
    // it ends with _exit. Its 400 cells hold 25600 taps a slot, which gives the kill time to land
    // inside a write.
    if (child == 0) {
      FilterManager store(2, root(), false);
      store.setSaveLoadHook(&hook);
      for (int i = 0; i < 2000; ++i) store.setFilterForSlot(0, makeSlot("rewrite " + std::to_string(i), 400), {}, "");
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure the writer is gone before the parent opens the same folder.
    int status = 0;
    ::waitpid(child, &status, 0);
    FilterManager store(2, root(), false);
    store.setSaveLoadHook(&hook);
    store.populateFromFilterStore("");
    ASSERT_TRUE(store.slotExists(0)) << "after " << delayMs << " ms";
    const std::string name = store.getInfoForSlot(0).name();
    // Either the first slot or some complete rewrite is fine, as the kill can fall anywhere. A
    // missing slot or another name would mean that a half-written file had taken the place of
    // filter.bin.
    EXPECT_TRUE(name == "first" || name.rfind("rewrite ", 0) == 0) << name;
    // Population cleared what the killed writer left.
    for (const auto& entry : fs::directory_iterator(slotFile(0).parent_path()))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(FilterManagerTest, ThreadsWriteAndReadTheTableAtOnce) {
  FilterManager store(4, root(), false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing it. The store may be
    // captured by reference, since all threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        store.setFilterForSlot(t, makeSlot("t" + std::to_string(t)), {}, "");
        store.setFilterSectionInSlot(t, 1, std::make_shared<ep::FilterSection>(), {});
        ep::SlotInfoUpdate update;
        update.set_name("u" + std::to_string(i));
        store.updateSlot(t, update);
        (void)store.getInfoForSlot(t);
        (void)store.slotExists((t + 1) % 4);
        (void)store.getNumberOfUsedSlots();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each thread writes only its own slot, and in each pass the update follows the full write. The
  // last pass, i = 19, therefore leaves u19 and not the t name from makeSlot.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(store.getInfoForSlot(t).name(), "u19");
}

// Passes every call to the store's own hook; at the first slot file the store reads back it runs
// `duringScan` first.
class ScanHook : public FilterManager::FilterStoreHook {
 public:
  // `inner` is not owned and must stay alive for as long as this hook is called.
  explicit ScanHook(FilterManager::FilterStoreHook* inner) : m_inner(inner) {}
  std::function<void()> duringScan;
  void onSaveFilter(fs::path file, const ep::FilterSlot& filter, std::function<void(float)> progress) override {
    m_inner->onSaveFilter(file, filter, progress);
  }
  void onSaveFilterBinary(fs::path file, const std::string& bytes) override {
    m_inner->onSaveFilterBinary(file, bytes);
  }
  std::pair<bool, std::shared_ptr<ep::FilterSlot>> onLoadFilter(fs::path file) override {
    // The callback is taken out before it runs, so it runs once, at the first file, and later
    // files go straight to the inner hook.
    if (auto run = std::exchange(duringScan, nullptr)) run();
    return m_inner->onLoadFilter(file);
  }

 private:
  FilterManager::FilterStoreHook* m_inner;
};

// A device that starts again reads the store again while a transfer may be storing a slot: what
// was stored, changed or deleted meanwhile is what the table holds afterwards.
TEST_F(FilterManagerTest, WhatIsStoredWhileTheStoreIsReadAgainStays) {
  // How the two threads interleave differs from run to run, so the test is repeated, each time
  // from an empty folder.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(root());
    FilterManager store(8, root(), false);
    store.setFilterForSlot(0, makeSlot("there before"), {}, "");
    store.setFilterForSlot(1, makeSlot("renamed meanwhile"), {}, "");
    store.setFilterForSlot(2, makeSlot("deleted meanwhile"), {}, "");
    // The store's own hook is fetched before the next line replaces it; fetched afterwards, it
    // would be this hook passing calls to itself.
    ScanHook hook(store.getCurrentSaveLoadHook());
    store.setSaveLoadHook(&hook);
    std::promise<void> written;
    auto done = written.get_future();
    std::thread writer;
    // This runs on the thread that reads the store, with the writes on another. The wait has a
    // limit because a store may hold writes back until its scan ends; the scan would then wait for
    // the writer and the writer for the scan.
    hook.duringScan = [&] {
      writer = std::thread([&] {
        store.setFilterForSlot(5, makeSlot("stored meanwhile"), {}, "");
        store.setFilterSectionInSlot(5, 3, std::make_shared<ep::FilterSection>(), {});
        ep::SlotInfoUpdate update;
        update.set_name("renamed");
        store.updateSlot(1, update);
        store.deleteSlot(2);
        written.set_value();
      });
      // Room for the writes to land while the store is being read, unless they wait for it.
      done.wait_for(std::chrono::milliseconds(300));
    };
    store.populateFromFilterStore("");
    // The writes may finish only after the scan, so the table is checked after the join. The
    // thread has been started by then, since slots 0 to 2 gave the scan files to load.
    writer.join();
    EXPECT_EQ(store.getInfoForSlot(0).name(), "there before");
    ASSERT_TRUE(store.slotExists(5));
    EXPECT_EQ(store.getInfoForSlot(5).name(), "stored meanwhile");
    EXPECT_TRUE(store.getFilterSection(5, 3));
    EXPECT_EQ(store.getInfoForSlot(1).name(), "renamed");
    // The scan may have listed slot 2 before it was deleted, and must not bring it back from what
    // it saw then.
    EXPECT_FALSE(store.slotExists(2));
  }
}

}  // namespace
