// Fuzz target over reading outside JSON (layout documents): whatever the bytes, the reader either
// refuses them, leaving nothing behind, or builds a tree whose depth and number of values are the
// ones it reports, within its bounds, and which holds exactly what a strict parser makes of the
// same bytes (so nothing a lenient parser would read, such as a single-quoted string or an overlong
// bracket, gets through). Text that a strict parser accepts is refused only for a bound or for what
// the framework's values cannot hold.
//
// With ZHP_FUZZ_WRITE_SEEDS=<folder> the program writes its seed corpus there (sound documents and
// the nesting tricks that once got past a count of brackets) and exits.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/base/OutsideJson.h"
#include "core/Utf8.h"

namespace {

using Json = nlohmann::json;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "outside JSON fault: %s\n", what);
  std::abort();
}

std::string times(int n, const std::string& s) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Objects of 256 names each, about `bytes` long; the first `distinct` names differ, later ones
// repeat the first 256.
std::string names(std::size_t bytes, std::size_t distinct) {
  std::string text = "[{";
  for (std::size_t i = 0; text.size() + 16 < bytes; ++i) {
    if (i > 0 && i % 256 == 0) {
      text.back() = '}';
      text += ",{";
    }
    text += "\"n" + std::to_string(i < distinct ? i : i % 256) + "\":0,";
  }
  text.back() = '}';
  return text + "]";
}

void writeSeeds(const std::string& folder) {
  const std::string layout =
      R"({"channelSet": "5.1 Surround", "speakerInfo": [{"name": "Left", "type": "FULLRANGE_SPEAKER", )"
      R"("group_id": 1, "associated_input": {"i": 0}}, {"name": "LFE", "type": "SUBWOOFER_SPEAKER"}], )"
      R"("inputInfo": [{"name": "L"}, {"name": "LFE"}]})";
  const std::vector<std::string> seeds = {
      layout,
      "\xef\xbb\xbf" + layout,
      // A quote inside single quotes: a count of brackets that skips strings saw one string to the end.
      "{\"speakerInfo\": ['\"', " + times(2000, "["),
      "{\"speakerInfo\": ['x', \"y\"]}",
      // Brackets and quotes as overlong forms, which a lenient decoder reads as ASCII.
      "{\"speakerInfo\": " + times(1000, "\xc1\x9b"),
      "[\"a\xc0\xa2, [\xe0\x80\x9b]",
      times(32, "[") + times(32, "]"),
      times(33, "{\"a\":") + "0" + times(33, "}"),
      R"({"s": "K\u00fcche \ud83c\udfb5 \"[\\/]\"\n\u0007", "n": [0, -0, 1e3, -2147483648, 9223372036854775808, 1.5e-7]})",
      R"({"a": 1, "a": 2, "": 3, "b\u0000": 4})",
      "{/* [ */} // ]",
      // Past the bound of different names within the inputs' length, and the same length of
      // repeated names.
      names(60000, 1u << 20),
      names(60000, 256),
      "[1, 2] [",
  };
  for (std::size_t i = 0; i < seeds.size(); ++i)
    std::ofstream(folder + "/seed-" + std::to_string(i), std::ios::binary) << seeds[i];
}

// The depth and number of values of a framework tree, walked with a stack of its own.
std::pair<std::size_t, std::size_t> measure(const juce::var& root) {
  std::size_t deepest = 0, values = 0;
  std::vector<std::pair<const juce::var*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    const auto [v, depth] = stack.back();
    stack.pop_back();
    ++values;
    if (const auto* array = v->getArray()) {
      if (depth + 1 > deepest) deepest = depth + 1;
      for (const auto& e : *array) stack.push_back({&e, depth + 1});
    } else if (auto* object = v->getDynamicObject()) {
      if (depth + 1 > deepest) deepest = depth + 1;
      for (const auto& p : object->getProperties()) stack.push_back({&p.value, depth + 1});
    }
  }
  return {deepest, values};
}

// How many different names the objects of a framework tree hold.
std::size_t distinctNames(const juce::var& root) {
  std::set<std::string> names;
  std::vector<const juce::var*> stack{&root};
  while (!stack.empty()) {
    const juce::var* v = stack.back();
    stack.pop_back();
    if (const auto* array = v->getArray()) {
      for (const auto& e : *array) stack.push_back(&e);
    } else if (auto* object = v->getDynamicObject()) {
      for (const auto& p : object->getProperties()) {
        names.insert(p.name.toString().toStdString());
        stack.push_back(&p.value);
      }
    }
  }
  return names.size();
}

// Whether the framework tree holds exactly what the strict parser's tree holds, compared with a
// stack of its own.
bool same(const juce::var& root, const Json& strict) {
  std::vector<std::pair<const juce::var*, const Json*>> stack{{&root, &strict}};
  while (!stack.empty()) {
    const auto [v, j] = stack.back();
    stack.pop_back();
    switch (j->type()) {
      case Json::value_t::null:
        if (!v->isVoid()) return false;
        break;
      case Json::value_t::boolean:
        if (!v->isBool() || static_cast<bool>(*v) != j->get<bool>()) return false;
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
        if (j->is_number_unsigned() && j->get<std::uint64_t>() > std::uint64_t{INT64_MAX}) {
          if (!v->isDouble() || static_cast<double>(*v) != static_cast<double>(j->get<std::uint64_t>())) return false;
        } else if (!(v->isInt() || v->isInt64()) || static_cast<juce::int64>(*v) != j->get<std::int64_t>()) {
          return false;
        }
        break;
      case Json::value_t::number_float:
        if (!v->isDouble() || static_cast<double>(*v) != j->get<double>()) return false;
        break;
      case Json::value_t::string:
        if (!v->isString() || v->toString().toStdString() != j->get_ref<const std::string&>()) return false;
        break;
      case Json::value_t::array: {
        const auto* array = v->getArray();
        if (array == nullptr || static_cast<std::size_t>(array->size()) != j->size()) return false;
        for (std::size_t i = 0; i < j->size(); ++i) stack.push_back({&array->getReference(int(i)), &(*j)[i]});
        break;
      }
      case Json::value_t::object: {
        auto* object = v->getDynamicObject();
        if (object == nullptr || static_cast<std::size_t>(object->getProperties().size()) != j->size()) return false;
        for (const auto& [name, value] : j->items()) {
          const juce::var* held = object->getProperties().getVarPointer(
              juce::Identifier(juce::String::fromUTF8(name.data(), static_cast<int>(name.size()))));
          if (held == nullptr) return false;
          stack.push_back({held, &value});
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool startsWithAny(const std::string& text, std::initializer_list<const char*> starts) {
  for (const char* start : starts)
    if (text.rfind(start, 0) == 0) return true;
  return false;
}

void check(const std::string& bytes, const outside::JsonBounds& bounds) {
  const outside::JsonRead read = outside::readJson(bytes, bounds);
  if (!read.read()) {
    if (!read.value.isVoid() || read.depth != 0 || read.values != 0) fault("a refusal left a tree behind");
    if (bytes.size() > bounds.maxBytes || utils::utf8InvalidAt(bytes) != std::string::npos) return;
    // A strict parser reads it: only a bound or what the framework's values cannot hold refuses it.
    if (Json::accept(bytes) &&
        !startsWithAny(read.refusal,
                       {"nested deeper than", "an object holds more than", "a string holds NUL", "a name holds NUL",
                        "an object holds an empty name", "an object holds the name", "the text holds more than"}))
      fault("sound text was refused for no bound");
    return;
  }
  if (bytes.size() > bounds.maxBytes) fault("text beyond the size bound was read");
  if (utils::utf8InvalidAt(bytes) != std::string::npos) fault("text that is not well-formed UTF-8 was read");
  if (read.depth > bounds.maxDepth) fault("the reported depth is beyond the bound");
  if (distinctNames(read.value) > bounds.maxDistinctNames) fault("more different names were read than the bound");
  if (measure(read.value) != std::make_pair(read.depth, read.values))
    fault("the reported depth or number of values is not the tree's");
  if (!Json::accept(bytes)) fault("text a strict parser refuses was read");
  if (!same(read.value, Json::parse(bytes))) fault("the tree differs from the strict parser's");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("ZHP_FUZZ_WRITE_SEEDS")) {
    writeSeeds(seeds);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The layout documents' bounds, and tight ones that the inputs reach.
  check(bytes, {1u << 20, 32, 256});
  check(bytes, {4096, 4, 8, 16});
  return 0;
}
