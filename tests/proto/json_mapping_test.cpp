// The JSON form that the description document and the slot export rely on.

#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include <string>

#include "zio/endpoint/filter_slot.pb.h"
#include "zio/endpoint/section_info.pb.h"
#include "zio/endpoint/speaker_info.pb.h"

namespace {

namespace ep = zio::endpoint;
using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonPrintOptions;

// Prints with the schema's own field names, such as group_id, instead of the printer's default
// lowerCamelCase names. A failed conversion is recorded through EXPECT, so the caller still goes
// on with whatever text was written.
std::string toJson(const google::protobuf::Message& m) {
  JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out, opts).ok());
  return out;
}

// Parses into a fresh T. Keys that the schema lacks are skipped instead of failing the parse. A
// failure prints the JSON text but still returns the message, so later expectations run on it.
template <typename T>
T fromJson(const std::string& json) {
  JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  T m;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &m, opts).ok()) << json;
  return m;
}

TEST(JsonMapping, SpeakerTypeAliasesReadAsOneNumberAndPrintTheFirstName) {
  EXPECT_EQ(fromJson<ep::SpeakerInfo>(R"({"type":"FULLRANGE_SPEAKER"})").type(), 1);
  EXPECT_EQ(fromJson<ep::SpeakerInfo>(R"({"type":"LARGE_SPEAKER"})").type(), 1);
  EXPECT_EQ(fromJson<ep::SpeakerInfo>(R"({"type":"BASS_MANAGED_SPEAKER"})").type(), 6);
  EXPECT_EQ(fromJson<ep::SpeakerInfo>(R"({"type":101})").type(), ep::DOLBY_ATMOS_SPEAKER);
  ep::SpeakerInfo s;
  // The message holds only the number, so the printer cannot tell which alias was set:
  // FULLRANGE_SPEAKER goes in as 1 and comes out as LARGE_SPEAKER.
  s.set_type(ep::FULLRANGE_SPEAKER);
  EXPECT_EQ(toJson(s), R"({"type":"LARGE_SPEAKER"})");
  s.set_type(ep::BASS_MANAGED_SPEAKER);
  EXPECT_EQ(toJson(s), R"({"type":"SMALL_SPEAKER"})");
  s.set_type(static_cast<ep::SpeakerType>(7));
  EXPECT_EQ(toJson(s), R"({"type":7})");
}

TEST(JsonMapping, DescriptionEntriesReadBySchemaOrCamelNamesIgnoringUnknownKeys) {
  const auto a = fromJson<ep::SpeakerInfo>(R"({"group_id":3,"associated_input":{"i":1},"colour":"red"})");
  const auto b = fromJson<ep::SpeakerInfo>(R"({"groupId":3,"associatedInput":{"i":1}})");
  EXPECT_EQ(a.group_id(), 3);
  EXPECT_EQ(a.associated_input().i(), 1);
  // Comparing the serialised bytes covers every field at once, not just the two read above.
  EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());

  const auto section = fromJson<ep::SectionInfo>(
      R"({"section_index":0,"num_inputs":2,"num_outputs":2,"disposition":"SECTION_DISPOSITION_HARTH"})");
  EXPECT_EQ(section.disposition(), ep::SECTION_DISPOSITION_HARTH);
  EXPECT_EQ(section.num_outputs(), 2);
  EXPECT_EQ(fromJson<ep::IIRInfo>(R"({"samplerate":48000})").samplerate(),
            fromJson<ep::IIRInfo>(R"({"samplerate":48000.0})").samplerate());
}

TEST(JsonMapping, UnknownEnumNumberPrintsAsNumber) {
  ep::SectionInfo s;
  s.set_disposition(static_cast<ep::SectionDisposition>(7));
  EXPECT_EQ(toJson(s), R"({"disposition":7})");
}

TEST(JsonMapping, SlotExportWritesIntegerMapKeysAsStringsAndKeepsQ) {
  ep::FilterSlot slot;
  ep::FilterSection& section = (*slot.mutable_sections())[0];
  section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  ep::ParametricBiquad* band = (*section.mutable_rates())[48000].add_cells()->mutable_parametric_iir()->add_biquads();
  // The field is spelled Q in JSON while its accessor is lower case. 0.7f has no exact binary
  // form, yet it prints as 0.7, the short text that reads back as the same float.
  band->set_q(0.7f);
  const std::string json = toJson(slot);
  EXPECT_EQ(json, R"({"sections":{"0":{"disposition":"SECTION_DISPOSITION_HARTH",)"
                  R"("rates":{"48000":{"cells":[{"parametric_iir":{"biquads":[{"Q":0.7}]}}]}}}}})");
  // Each map holds a single entry, so map order cannot make equal messages serialise differently
  // here.
  EXPECT_EQ(fromJson<ep::FilterSlot>(json).SerializeAsString(), slot.SerializeAsString());

  // Default options turn field names into lowerCamelCase; the capital Q has to survive that too.
  JsonPrintOptions camel;
  std::string out;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*band, &out, camel).ok());
  EXPECT_EQ(out, R"({"Q":0.7})");
}

}  // namespace
