/*
 * Reads and writes one filter slot as a file, which is either a fixed 12-byte preamble followed by
 * the serialised protobuf message, or a signed envelope kept byte for byte. Loading tells the two
 * forms apart by their first bytes and reports the result as the signed flag of the returned pair.
 * Failures on the slot file are thrown to the caller, while a failed write of the optional JSON
 * copy is only logged.
 */
#include "endpoint/store/ApplicationSlotFileHook.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include <google/protobuf/util/json_util.h>

#include "core/DurableFile.h"
#include "log/log.h"

namespace fs = std::filesystem;
namespace ep = zio::endpoint;

namespace filter {

namespace {

const unsigned char kEnvelopeMagic[4] = {0x46, 0x58, 0xF1, 0x1F};

// Assembles the value lowest byte first, whatever the byte order of the machine: 01 00 00 00 gives
// 1. The caller must have checked that four bytes exist from at onwards.
uint32_t le32(const std::string& bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) | (uint32_t(uint8_t(bytes[at + 1])) << 8) |
         (uint32_t(uint8_t(bytes[at + 2])) << 16) | (uint32_t(uint8_t(bytes[at + 3])) << 24);
}

// Distinct indexes that the cells of the lowest-rate matrix of section use on one side.
int distinctChannels(const ep::FilterSection& section, bool inputs) {
  if (section.rates().empty()) return 0;
  // A protobuf map has no fixed order, so the lowest rate has to be searched for. If its cells are
  // (input 0, output 0) and (input 1, output 0), the result is 2 for inputs and 1 for outputs.
  int lowest = section.rates().begin()->first;
  for (const auto& [rate, matrix] : section.rates()) lowest = std::min(lowest, rate);
  std::set<int> channels;
  for (const auto& cell : section.rates().at(lowest).cells())
    channels.insert(inputs ? cell.input_idx() : cell.output_idx());
  return static_cast<int>(channels.size());
}

}  // namespace

const unsigned char ApplicationSlotFileHook::zolva_file_preamble[12] = {'A', 'V', 'L', 'Z', 'T', 'E',
                                                                        'V', 'K', 1,   0,   0,   0};

void ApplicationSlotFileHook::setPublicKeyForSignedFilters(const std::string& pem) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_publicKey = pem;
}

void ApplicationSlotFileHook::onSaveFilter(fs::path file, const ep::FilterSlot& filter, std::function<void(float)>) {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Failed to open output file: " + file.string());
    out.write(reinterpret_cast<const char*>(zolva_file_preamble), sizeof zolva_file_preamble);
    if (!filter.SerializeToOstream(&out)) throw std::runtime_error("Failed to serialize filter data");
    // Buffered bytes may fail only when they are flushed, so the stream is closed before its state
    // is tested.
    out.close();
    if (!out) throw std::runtime_error("Failed to write output file: " + file.string());
  }
  if (!m_plainTextExport) return;
  // FilterManager passes the path of a temporary file, so only the folder is taken from it and the
  // name is fixed.
  const fs::path json = file.parent_path() / "filter.json";
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = true;
  std::string converted;
  if (!google::protobuf::util::MessageToJsonString(filter, &converted, options).ok())
    converted = "Error serializing filter\n";
  try {
    utils::writeFileDurably(json.string(), converted);
  } catch (const std::exception& e) {
    // The readable copy is a convenience: the slot itself is written.
    ZLOGS_WARNING(e.what());
  }
}

void ApplicationSlotFileHook::onSaveFilterBinary(fs::path file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Failed to open output file: " + file.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("Failed to write output file: " + file.string());
}

std::pair<bool, std::shared_ptr<ep::FilterSlot>> ApplicationSlotFileHook::onLoadFilter(fs::path file) {
  ZLOG_DEBUG("%s", "");
  const std::string bytes = FilterManager::readSlotFile(file);

  // A signed slot is stored as its envelope: read it back as signed, after checking it.
  if (bytes.size() >= sizeof kEnvelopeMagic && std::memcmp(bytes.data(), kEnvelopeMagic, sizeof kEnvelopeMagic) == 0) {
    // Copied out so that the signature check runs without holding the lock.
    std::string key;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      key = m_publicKey;
    }
    return {true, FilterManager::loadEnvelope(bytes, key)};
  }

  // These words are the preamble read back in little-endian order. Each size test comes first, so
  // le32 stays inside the buffer.
  if (bytes.size() < 4 || le32(bytes, 0) != 0x5A4C5641) throw std::runtime_error("filter file incorrect format");
  if (bytes.size() < 8 || le32(bytes, 4) != 0x4B564554) throw std::runtime_error("filter file incorrect product");
  if (bytes.size() < 12 || le32(bytes, 8) != 1) throw std::runtime_error("filter file incorrect version");
  auto slot = std::make_shared<ep::FilterSlot>();
  if (!slot->ParseFromArray(bytes.data() + 12, static_cast<int>(bytes.size() - 12)))
    throw std::runtime_error("Failed to parse filter data");

  // Older files carry no channel counts: take them from the cells of the first and last sections.
  if (slot->info().num_inputs() == 0 && !slot->sections().empty()) {
    // Map order is not index order: with sections 2, 0 and 1, the inputs come from section 0 and
    // the outputs from section 2.
    int first = slot->sections().begin()->first, last = first;
    for (const auto& [index, section] : slot->sections()) {
      first = std::min(first, index);
      last = std::max(last, index);
    }
    // Only the loaded message receives the counts; the file is left as it is.
    auto* info = slot->mutable_info();
    info->set_num_inputs(distinctChannels(slot->sections().at(first), true));
    info->set_num_outputs(distinctChannels(slot->sections().at(last), false));
  }
  return {false, slot};
}

}  // namespace filter
