#include "app/base/OutsideJson.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/base/OutsideText.h"
#include "core/Utf8.h"

namespace outside {
namespace {

using Json = nlohmann::json;

// Builds the framework's value from the parser's events. The parser stops at the first event that
// returns false: the bound is never passed, not even by one level.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(const JsonBounds& bounds) : m_bounds(bounds) {}

  bool null() override { return add(juce::var()); }
  bool boolean(bool value) override { return add(juce::var(value)); }
  bool number_integer(number_integer_t value) override { return add(integer(value)); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      return add(juce::var(static_cast<double>(value)));
    return add(integer(static_cast<std::int64_t>(value)));
  }
  bool number_float(number_float_t value, const string_t&) override { return add(juce::var(value)); }
  bool string(string_t& value) override {
    if (value.find('\0') != std::string::npos) return refuse("a string holds NUL");
    return add(juce::var(text(value)));
  }
  // Only the binary formats make these.
  bool binary(binary_t&) override { return refuse("binary data"); }

  bool start_object(std::size_t) override {
    if (!deeper()) return false;
    return open(juce::var(new juce::DynamicObject()));
  }
  bool key(string_t& name) override {
    if (name.empty()) return refuse("an object holds an empty name");
    if (name.find('\0') != std::string::npos) return refuse("a name holds NUL");
    Frame& frame = m_stack.back();
    if (++frame.names > m_bounds.maxNames)
      return refuse("an object holds more than " + std::to_string(m_bounds.maxNames) + " names");
    // Each different name is made the framework's once per text.
    auto known = m_names.find(name);
    if (known == m_names.end()) {
      if (m_names.size() >= m_bounds.maxDistinctNames)
        return refuse("the text holds more than " + std::to_string(m_bounds.maxDistinctNames) + " different names");
      known = m_names.emplace(name, juce::Identifier(text(name))).first;
    }
    frame.name = known->second;
    if (frame.value.getDynamicObject()->hasProperty(frame.name))
      return refuse("an object holds the name '" + name + "' twice");
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (!deeper()) return false;
    return open(juce::var(juce::Array<juce::var>()));
  }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // "[json.exception.parse_error.101] parse error at line 1, ...": the reason without its code.
    std::string what = e.what();
    const std::size_t code = what.find("] ");
    if (what.rfind("[json.exception.", 0) == 0 && code != std::string::npos) what.erase(0, code + 2);
    return refuse(what);
  }

  JsonRead result() {
    JsonRead read;
    if (!m_refusal.empty()) {
      read.refusal = std::move(m_refusal);
      return read;
    }
    read.value = std::move(m_root);
    read.depth = m_deepest;
    read.values = m_values;
    return read;
  }

 private:
  struct Frame {
    juce::var value;
    // The name the next value takes (objects only), and how many names came so far.
    juce::Identifier name;
    std::size_t names = 0;
  };

  // The framework's parser keeps numbers within 31 bits as int and the rest as int64: documents
  // read here compare and print as they did.
  static juce::var integer(std::int64_t value) {
    if (value > std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())
      return juce::var(static_cast<int>(value));
    return juce::var(static_cast<juce::int64>(value));
  }

  bool refuse(std::string why) {
    if (m_refusal.empty()) m_refusal = std::move(why);
    return false;
  }

  bool deeper() {
    if (m_stack.size() + 1 > m_bounds.maxDepth)
      return refuse("nested deeper than " + std::to_string(m_bounds.maxDepth) + " levels");
    return true;
  }

  // A container goes into its parent at once (the framework shares it) and is filled from the stack.
  bool open(juce::var container) {
    if (!add(container)) return false;
    m_stack.push_back({std::move(container), {}, 0});
    if (m_stack.size() > m_deepest) m_deepest = m_stack.size();
    return true;
  }

  bool close() {
    m_stack.pop_back();
    return true;
  }

  bool add(juce::var value) {
    ++m_values;
    if (m_stack.empty()) {
      m_root = std::move(value);
      return true;
    }
    Frame& frame = m_stack.back();
    if (auto* array = frame.value.getArray()) {
      array->add(std::move(value));
    } else {
      frame.value.getDynamicObject()->setProperty(frame.name, std::move(value));
    }
    return true;
  }

  const JsonBounds m_bounds;
  juce::var m_root;
  std::vector<Frame> m_stack;
  std::unordered_map<std::string, juce::Identifier> m_names;
  std::size_t m_deepest = 0;
  std::size_t m_values = 0;
  std::string m_refusal;
};

}  // namespace

JsonRead readJson(std::string_view bytes, const JsonBounds& bounds) {
  JsonRead refused;
  if (bytes.size() > bounds.maxBytes) {
    refused.refusal = "larger than " + std::to_string(bounds.maxBytes) + " bytes";
    return refused;
  }
  if (utils::utf8InvalidAt(bytes) != std::string::npos) {
    refused.refusal = "not well-formed UTF-8";
    return refused;
  }
  Builder builder(bounds);
  const bool parsed = Json::sax_parse(bytes.data(), bytes.data() + bytes.size(), &builder);
  JsonRead read = builder.result();
  // The parser reports every failure through an event; a false result without one is a fault here.
  if (!parsed && read.read()) read = JsonRead{juce::var(), "not read", 0, 0};
  return read;
}

}  // namespace outside
