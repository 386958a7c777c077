#include "app/processor/StateStream.h"

#include "core/Utf8.h"

#include <cstdint>
#include <cstring>
#include <set>

namespace processorstate {
namespace {

// The framework's 6-bit alphabet for binary data in text.
const char kAlphabet[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

// Kinds of value in the stream, as the framework's writer marks them.
enum Kind : unsigned {
  kInt = 1,
  kTrue = 2,
  kFalse = 3,
  kDouble = 4,
  kString = 5,
  kInt64 = 6,
  kArray = 7,
  kBinary = 8,
  kUndefined = 9,
};

// Names and texts must be UTF-8 in its shortest form: the framework's decoder takes any lead byte at
// its word and would read "C0 BC" as '<'.
bool isShortestUtf8(const unsigned char* p, std::size_t size) {
  return utils::utf8InvalidAt(std::string_view(reinterpret_cast<const char*>(p), size)) == std::string_view::npos;
}

struct Refused {
  std::string why;
};

// Walks the stream in the order and with the reads of the framework's reader.
class Walker {
 public:
  Walker(const unsigned char* data, std::size_t size) : m_data(data), m_size(size) {}

  void tree(int depth) {
    nested(depth);
    counted();
    text("tree type");
    const std::size_t properties = count("property");
    // The reader merges a name's second value into the first (comparing them, which for two empty
    // binary values is undefined behaviour inside the framework); the writer never repeats a name.
    std::set<std::string> names;
    for (std::size_t i = 0; i < properties; ++i) {
      counted();
      if (!names.insert(text("property name")).second) refuse("holds a property name twice");
      value(depth + 1);
    }
    // A child takes at least three bytes: a one-letter type and two empty counts.
    const std::size_t children = count("child", 3);
    for (std::size_t i = 0; i < children; ++i) tree(depth + 1);
  }

 private:
  std::size_t left() const { return m_size - m_at; }

  [[noreturn]] static void refuse(std::string why) { throw Refused{std::move(why)}; }

  void need(std::size_t bytes, const char* what) {
    if (bytes > left()) refuse(std::string("ends inside a ") + what);
  }

  void nested(int depth) {
    if (depth > kMaxStateNesting) refuse("nests deeper than " + std::to_string(kMaxStateNesting) + " levels");
  }

  void counted() {
    if (++m_elements > kMaxStateElements)
      refuse("holds more than " + std::to_string(kMaxStateElements) + " trees, properties and values");
  }

  // A count as the framework's compressed integer: a size byte (its top bit the sign) and up to four
  // little-endian bytes. Each item counted takes at least itemBytes of what follows.
  std::size_t count(const char* what, std::size_t itemBytes = 1) {
    need(1, what);
    const unsigned size = m_data[m_at++];
    if (size == 0) return 0;
    if ((size & 0x80) != 0) refuse(std::string("holds a negative ") + what + " count");
    if (size > 4) refuse(std::string("holds a malformed ") + what + " count");
    need(size, what);
    std::uint32_t value = 0;
    for (unsigned k = 0; k < size; ++k) value |= std::uint32_t{m_data[m_at++]} << (8 * k);
    if (value > 0x7fffffffu) refuse(std::string("holds a negative ") + what + " count");
    if (value > left() / itemBytes)
      refuse(std::string("claims ") + std::to_string(value) + " " + what + " items in the " + std::to_string(left()) +
             " bytes left");
    return value;
  }

  // A name or type: UTF-8 up to a zero byte, never empty.
  std::string text(const char* what) {
    const void* end = std::memchr(m_data + m_at, 0, left());
    if (end == nullptr) refuse(std::string("ends inside a ") + what);
    const std::size_t length = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - (m_data + m_at));
    if (length == 0) refuse(std::string("holds an empty ") + what);
    if (!isShortestUtf8(m_data + m_at, length)) refuse(std::string("holds a ") + what + " that is not valid UTF-8");
    const std::string name(reinterpret_cast<const char*>(m_data + m_at), length);
    m_at += length + 1;
    return name;
  }

  // A value: its size, then (when not empty) its kind and what that kind reads. The reader trusts
  // the kind, not the size: the two must agree, or the rest of the stream would be read otherwise.
  void value(int depth) {
    nested(depth);
    counted();
    const std::size_t size = count("value byte");
    if (size == 0) return;
    const std::size_t start = m_at;
    const unsigned kind = m_data[m_at++];
    switch (kind) {
      case kTrue:
      case kFalse:
      case kUndefined:
        break;
      case kInt:
        need(4, "number"), m_at += 4;
        break;
      case kInt64:
      case kDouble:
        need(8, "number"), m_at += 8;
        break;
      case kBinary:
        m_at += size - 1;
        break;
      case kString: {
        // The writer ends the text with a zero byte and has none inside it.
        const unsigned char* p = m_data + m_at;
        const std::size_t length = size - 1;
        if (length == 0 || p[length - 1] != 0 || std::memchr(p, 0, length - 1) != nullptr ||
            !isShortestUtf8(p, length - 1))
          refuse("holds a text value that is not valid UTF-8 ending in a zero byte");
        m_at += length;
        break;
      }
      case kArray: {
        const std::size_t elements = count("array element");
        for (std::size_t i = 0; i < elements; ++i) value(depth + 1);
        break;
      }
      default:
        refuse("holds a value of unknown kind " + std::to_string(kind));
    }
    if (m_at - start != size) refuse("holds a value whose stated size differs from its content");
  }

  const unsigned char* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
  std::size_t m_elements = 0;
};

}  // namespace

std::string textRefusal(const std::string& text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos) return "has no byte count";
  if (dot == 0 || dot > 8 || text[0] == '0' || text.find_first_not_of("0123456789") < dot)
    return "has no valid byte count";
  const std::size_t bytes = std::stoul(text.substr(0, dot));
  if (bytes > kMaxStateBytes) return "claims more than " + std::to_string(kMaxStateBytes) + " bytes";
  const std::size_t characters = (bytes * 8 + 5) / 6;
  if (text.size() - dot - 1 != characters) return "does not hold as many characters as its byte count needs";
  if (text.find_first_not_of(kAlphabet, dot + 1) != std::string::npos) return "holds characters outside its alphabet";
  return {};
}

std::string streamRefusal(const void* data, std::size_t size) {
  if (data == nullptr || size == 0) return "is empty";
  if (size > kMaxStateBytes) return "is larger than " + std::to_string(kMaxStateBytes) + " bytes";
  try {
    Walker(static_cast<const unsigned char*>(data), size).tree(1);
  } catch (const Refused& refused) {
    return refused.why;
  }
  return {};
}

}  // namespace processorstate
