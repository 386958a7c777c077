// Fuzz target over the slot files a store reads at start. The input is slot 0's file: byte 0 picks
// its form, even as a plain slot file (the store's magic, then the rest), odd as the rest alone (an
// envelope or anything else). Whatever the bytes, reading the store never throws; the slot is left
// out, or it is there with a filter that the store writes back as a file that reads back the same.
// With ZHP_FUZZ_WRITE_SEEDS=<folder> the program writes seed inputs there and exits.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "endpoint/store/FilterManager.h"

namespace fs = std::filesystem;
namespace ep = zio::endpoint;

namespace {

const char kMagic[8] = {'\xa6', '\x0b', '\x2c', '\x32', '\xa4', '\xad', '\x43', '\x82'};

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "slot file fault: %s\n", what);
  std::abort();
}

fs::path root() {
  static const fs::path folder = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "slot-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fault("no temporary folder");
    return fs::path(pattern);
  }();
  return folder;
}

void writeFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::shared_ptr<ep::FilterSlot> readBack(const std::string& store) {
  filter::FilterManager manager(4, store, true);
  try {
    manager.populateFromFilterStore("");
  } catch (...) {
    fault("reading the store threw");
  }
  if (!manager.slotExists(0)) return nullptr;
  auto slot = manager.getFilterInSlot(0);
  if (!slot) fault("a slot without a filter");
  (void)manager.getInfoForSlot(0);
  return slot;
}

std::string written(const ep::FilterSlot& slot) {
  std::string bytes;
  google::protobuf::io::StringOutputStream stream(&bytes);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  if (!slot.SerializeToCodedStream(&coded)) fault("a filter does not serialise");
  coded.Trim();
  return bytes;
}

ep::FilterSlot validSlot() {
  ep::FilterSlot slot;
  slot.mutable_info()->set_name("Living room");
  slot.mutable_info()->set_description("B\xc3\xbcro");
  ep::FilterSection& section = (*slot.mutable_sections())[0];
  section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  section.set_filter_type(ep::FIIR_FILTER);
  ep::FilterCell* cell = (*section.mutable_rates())[48000].add_cells();
  cell->mutable_fiir()->mutable_fir()->add_fir_taps(0.5f);
  cell->mutable_fiir()->mutable_iir()->add_biquads();
  return slot;
}

void writeSeeds(const char* folder) {
  const std::string plain = validSlot().SerializeAsString();
  // A group opened 100,000 times (field 1, wire type 3): nesting that only the parser's own depth
  // bound stops.
  std::string groups;
  for (int i = 0; i < 100000; ++i) groups += '\x0b';
  // The name field (1 of info, 1 of the slot) holding an overlong '<' and a surrogate.
  std::string overlong = "\x0a\x09\x0a\x07\xc0\xbc\xed\xa0\x80x<";
  const std::vector<std::string> seeds = {
      std::string(1, '\0') + plain,
      std::string(1, '\0') + groups,
      std::string(1, '\0') + overlong,
      std::string(1, '\1') + "-----BEGIN ENVELOPE-----\nnot really\n",
      std::string(1, '\1') + std::string(kMagic, 7),
      std::string(1, '\0'),
  };
  int n = 0;
  for (const auto& seed : seeds)
    std::ofstream(std::string(folder) + "/seed-" + std::to_string(n++), std::ios::binary) << seed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("ZHP_FUZZ_WRITE_SEEDS")) {
    writeSeeds(folder);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string bytes = data[0] % 2 == 0 ? std::string(kMagic, sizeof kMagic) + rest : rest;
  const std::string store = (root() / "store").string();
  fs::remove_all(store);
  writeFile(fs::path(store) / "0" / "filter.bin", bytes);
  const auto slot = readBack(store);
  if (!slot) return 0;

  // What the store writes of the filter, it reads back the same.
  const std::string again = (root() / "again").string();
  fs::remove_all(again);
  {
    filter::FilterManager writer(4, again, false);
    writer.setFilterForSlot(0, std::make_shared<ep::FilterSlot>(*slot), {}, "");
  }
  const auto reread = readBack(again);
  if (!reread) fault("a filter the store wrote is not read back");
  // Compared as written (deterministically): a NaN tap is the same NaN, never equal to itself.
  if (written(*slot) != written(*reread)) fault("a filter reads back different");
  return 0;
}
