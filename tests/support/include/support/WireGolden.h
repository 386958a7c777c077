#pragma once
// Golden-bytes cases for protobuf messages: a table of what a message writes, what it makes of
// bytes a peer may send, and what it refuses, checked by one routine.
// Header only; a suite that includes it links the protobuf messages it tests.

#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

namespace testsupport {

// "0A 01 FF" as the three bytes it spells.
inline std::string bytes(const std::string& hex) {
  std::string out;
  std::istringstream in(hex);
  for (std::string b; in >> b;) out.push_back(static_cast<char>(std::stoi(b, nullptr, 16)));
  return out;
}

// The bytes of `s` spelt like the argument of bytes(), so a mismatch reads byte by byte.
inline std::string hexOf(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Deterministic form: map entries in ascending key order.
inline std::string serialize(const google::protobuf::Message& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(m.SerializeToCodedStream(&coded));
  }
  return out;
}

enum class Mode {
  Encode,   // `make` serialises to `wire`; `wire` parses back to an equal message
  Reparse,  // `input` parses and is written again as `wire`
  Reject,   // `input` does not parse
};

struct WireCase {
  const char* name;
  Mode mode;
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
  std::string input;                                                      // Reparse, Reject
  std::string wire;                                                       // Encode, Reparse
  std::function<void(const google::protobuf::Message&)> check = nullptr;  // on the parsed message
};

inline void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// A maker of a T, filled in by `fill`.
template <typename T>
std::function<std::unique_ptr<google::protobuf::Message>()> build(std::function<void(T&)> fill = nullptr) {
  return [fill] {
    auto m = std::make_unique<T>();
    if (fill) fill(*m);
    return m;
  };
}

// A check of the parsed message as a T.
template <typename T>
std::function<void(const google::protobuf::Message&)> expect(std::function<void(const T&)> f) {
  return [f](const google::protobuf::Message& m) { f(dynamic_cast<const T&>(m)); };
}

inline void checkWireCase(const WireCase& c) {
  std::unique_ptr<google::protobuf::Message> parsed = c.make();
  switch (c.mode) {
    case Mode::Encode: {
      const std::unique_ptr<google::protobuf::Message> built = c.make();
      EXPECT_EQ(hexOf(serialize(*built)), hexOf(c.wire));
      parsed->Clear();
      ASSERT_TRUE(parsed->ParseFromString(c.wire));
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, *built));
      EXPECT_EQ(hexOf(serialize(*parsed)), hexOf(c.wire));
      break;
    }
    case Mode::Reparse:
      ASSERT_TRUE(parsed->ParseFromString(c.input));
      EXPECT_EQ(hexOf(serialize(*parsed)), hexOf(c.wire));
      break;
    case Mode::Reject:
      EXPECT_FALSE(parsed->ParseFromString(c.input));
      return;
  }
  if (c.check) c.check(*parsed);
}

}  // namespace testsupport
