/*
 * Checks the conversions between the flat C sync object, the owning metadata class and the
 * service's blob message. The first tests feed flat objects in and compare exact error texts or
 * the fields read back. Later ones cover tag order and duplicates, the separate check for empty
 * tag keys, and copies that must outlive their source. The last reads a blob message, including
 * type fields of the wrong length.
 */
#include "cloud/ObjectMetadata.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connect/authentication/blobprotocol/blob.pb.h"
#include "support/TestSupport.h"

namespace {

using zc::ObjectMetadata;

// The two uuids differ, so swapping the object's uuid with its type would show up in the
// comparisons.
const unsigned char kUuid[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x46, 0x87,
                                 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const unsigned char kType[16] = {0xf0, 1, 2, 3, 4, 5, 0x46, 7, 0x88, 9, 10, 11, 12, 13, 14, 15};

// A valid flat object with two tags; each case below spoils one thing.
struct FlatObject {
  // The strings and the tag array live beside the flat object that points to them, so an instance
  // must stay alive and in place while its object is used.
  std::string key1 = "kind", value1 = "measurement", key2 = "room", value2 = "studio";
  std::vector<zc_key_value> tags;
  zc_sync_object object{};

  FlatObject() {
    tags = {{key1.c_str(), value1.c_str()}, {key2.c_str(), value2.c_str()}};
    object.owner = "ignored on input";
    std::memcpy(object.uuid, kUuid, 16);
    std::memcpy(object.type, kType, 16);
    object.num_tags = 2;
    // Taken after the vector is filled, since filling it could move its storage.
    object.tags = tags.data();
    object.size = 1000;
    object.data = "not read";
  }
};

// One row of the table: a change applied to a valid object and the exact error text it must cause.
struct Case {
  const char* name;
  std::function<void(FlatObject&)> spoil;
  const char* error;  // nullptr: accepted
};

TEST(ObjectMetadataTest, ChecksFlatObjectsAgainstTheLimits) {
  // The limit counts the terminator: 1023 characters take 1024 bytes and pass, while 1024
  // characters take 1025 and fail. The strings must outlive the table, because its lambdas capture
  // them by reference and store their raw pointers.
  const std::string key1023(1023, 'k'), key1024(1024, 'k'), value1023(1023, 'v'), value1024(1024, 'v');
  const std::vector<Case> cases = {
      {"valid", [](FlatObject&) {}, nullptr},
      {"size 1", [](FlatObject& f) { f.object.size = 1; }, nullptr},
      {"size at the maximum", [](FlatObject& f) { f.object.size = 10737418240ULL; }, nullptr},
      {"size 0", [](FlatObject& f) { f.object.size = 0; }, "sync object size is 0"},
      {"size above the maximum", [](FlatObject& f) { f.object.size = 10737418241ULL; },
       "sync object size 10737418241 exceeds current maximum of 10737418240"},
      {"all-zero uuid", [](FlatObject& f) { std::memset(f.object.uuid, 0, 16); },
       "object uuid should consist of random bytes, not zeros"},
      {"all-zero type means no type", [](FlatObject& f) { std::memset(f.object.type, 0, 16); }, nullptr},
      {"negative tag count", [](FlatObject& f) { f.object.num_tags = -1; }, "number of tags can not be negative"},
      {"tags missing", [](FlatObject& f) { f.object.tags = nullptr; },
       "tags pointer can not be null when number of tags is non zero"},
      {"no tags, no array", [](FlatObject& f) { f.object.num_tags = 0, f.object.tags = nullptr; }, nullptr},
      {"null key", [](FlatObject& f) { f.tags[1].key = nullptr; }, "nullptr in key value pair"},
      {"null value", [](FlatObject& f) { f.tags[0].value = nullptr; }, "nullptr in key value pair"},
      {"key of 1023 bytes", [&](FlatObject& f) { f.tags[0].key = key1023.c_str(); }, nullptr},
      {"key of 1024 bytes", [&](FlatObject& f) { f.tags[0].key = key1024.c_str(); },
       "a sync tag key can be at the most 1024 bytes including null terminator"},
      {"value of 1023 bytes", [&](FlatObject& f) { f.tags[1].value = value1023.c_str(); }, nullptr},
      {"value of 1024 bytes", [&](FlatObject& f) { f.tags[1].value = value1024.c_str(); },
       "a sync tag value can be at the most 1024 bytes including null terminator"},
      {"key checked before value",
       [&](FlatObject& f) { f.tags[0].key = key1024.c_str(), f.tags[0].value = value1024.c_str(); },
       "a sync tag key can be at the most 1024 bytes including null terminator"},
      {"empty key passes here", [](FlatObject& f) { f.tags[0].key = ""; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each row keeps one row's change from affecting the next.
    FlatObject flat;
    c.spoil(flat);
    const std::string text = testsupport::errorText([&] { ObjectMetadata::from_c_object(&flat.object); });
    // The helper yields "(no error)" when nothing is thrown, so accepted and refused rows share
    // one comparison.
    EXPECT_EQ(text, c.error ? c.error : "(no error)");
  }
  // Null arguments need their own checks, as the table can only alter an object that exists.
  EXPECT_EQ(testsupport::errorText([] { ObjectMetadata::from_c_object(nullptr); }), "provided sync object is NULL");
  EXPECT_EQ(testsupport::errorText([] { zc::read_c_uuid(nullptr); }), "uuid pointer may not be NULL");
}

TEST(ObjectMetadataTest, TakesEverythingButOwnerAndData) {
  FlatObject flat;
  const ObjectMetadata meta = ObjectMetadata::from_c_object(&flat.object);
  EXPECT_EQ(meta.uuid(), datamodel::Uuid(kUuid));
  EXPECT_EQ(meta.type(), datamodel::Uuid(kType));
  EXPECT_EQ(meta.size(), 1000u);
  // The input did name an owner, so an empty one here shows that the field is not taken over.
  EXPECT_EQ(meta.owner(), "");
  EXPECT_EQ(meta.tags(), (zc::TagMap{{"kind", "measurement"}, {"room", "studio"}}));

  // The flat view points into the metadata it came from, which therefore has to outlive it.
  const zc_sync_object out = meta.c_representation();
  EXPECT_STREQ(out.owner, "");
  EXPECT_EQ(std::memcmp(out.uuid, kUuid, 16), 0);
  EXPECT_EQ(std::memcmp(out.type, kType, 16), 0);
  EXPECT_EQ(out.size, 1000u);
  EXPECT_EQ(out.data, nullptr);

  // Sixteen zero bytes are accepted for the type and read as no type, whereas the same bytes as
  // object uuid are an error.
  std::memset(flat.object.type, 0, 16);
  EXPECT_TRUE(ObjectMetadata::from_c_object(&flat.object).type().isNull());
}

TEST(ObjectMetadataTest, FlatTagsAreDistinctKeysInByteOrderAndTheLastDuplicateWins) {
  // Five pairs with "a" twice leave four tags. Bytes compare as unsigned values: "B" is 0x42, "a"
  // 0x61, "b" 0x62, and the last key starts with 0xc3, so it sorts at the end. Signed comparison
  // would put it first.
  const zc_key_value pairs[] = {{"b", "1"}, {"a", "first"}, {"\xc3\xa9t\xc3\xa9", "x"}, {"a", "second"}, {"B", "2"}};
  const ObjectMetadata meta(datamodel::Uuid(kUuid), datamodel::Uuid(nullptr), 1, zc::read_tags(5, pairs));
  const zc_sync_object out = meta.c_representation();
  ASSERT_EQ(out.num_tags, 4);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"B", "2"}, {"a", "second"}, {"b", "1"}, {"\xc3\xa9t\xc3\xa9", "x"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out.tags[i].key, expected[i].first);
    EXPECT_EQ(out.tags[i].value, expected[i].second);
  }
  // A null array is fine as long as the count is 0.
  EXPECT_TRUE(zc::read_tags(0, nullptr).empty());
}

TEST(ObjectMetadataTest, UploadsRefuseEmptyTagKeys) {
  const zc_key_value pairs[] = {{"", "value"}};
  // Reading accepts the empty key, and only the separate content check refuses it. An empty value
  // passes that check.
  const zc::TagMap tags = zc::read_tags(1, pairs);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(testsupport::errorText([&] { zc::assert_tag_contents(tags); }), "empty tag keys are not allowed");
  EXPECT_EQ(testsupport::errorText([] { zc::assert_tag_contents({{"k", ""}}); }), "(no error)");
}

// The flat view of a copy must point into the copy: destroying or changing the source leaves it valid
// (AddressSanitizer sees any pointer left behind).
TEST(ObjectMetadataTest, CopiesOwnTheirFlatTags) {
  // Held by pointer so that the source can be destroyed before the copies are examined.
  auto source = std::make_unique<ObjectMetadata>("owner-1", datamodel::Uuid(kUuid), datamodel::Uuid(kType), 5,
                                                 zc::TagMap{{"key", "value"}, {"other", "text"}});
  ObjectMetadata copied(*source);
  // Moving must leave the source intact: the assignment and the renamed copy below are still made
  // from it.
  ObjectMetadata moved(std::move(*source));
  // Starts with another uuid and no tags, so leftovers of the old contents would be noticed after
  // the assignment.
  ObjectMetadata assigned(datamodel::Uuid(kType), datamodel::Uuid(nullptr), 1, {});
  assigned = *source;
  const ObjectMetadata renamed = source->with_updated_uuid(datamodel::Uuid(kType));
  EXPECT_EQ(source->tags().size(), 2u) << "the source keeps its contents";
  // From here on, a flat tag still pointing into the source would refer to freed memory.
  source.reset();

  for (const ObjectMetadata* meta : std::vector<const ObjectMetadata*>{&copied, &moved, &assigned, &renamed}) {
    const zc_sync_object out = meta->c_representation();
    ASSERT_EQ(out.num_tags, 2);
    EXPECT_STREQ(out.owner, "owner-1");
    EXPECT_STREQ(out.tags[0].key, "key");
    EXPECT_STREQ(out.tags[1].value, "text");
  }
  // Only the renamed copy has the new uuid; its owner and tags were checked with the others above.
  EXPECT_EQ(renamed.uuid(), datamodel::Uuid(kType));
  EXPECT_EQ(copied.uuid(), datamodel::Uuid(kUuid));
}

TEST(ObjectMetadataTest, ReadsTheServicesBlobDescription) {
  blobprotocol::Blob blob;
  blob.set_id(77);
  blob.set_owner("someone");
  blob.set_blob_uuid(std::string(reinterpret_cast<const char*>(kUuid), 16));
  // Larger than 32 bits can hold and above the 10737418240 allowed for flat objects, so a size
  // from the service is not held to that limit.
  blob.set_size(123456789012LL);
  blob.set_created_at(1700000000);
  // The key "z" comes twice and its later value "3" must win, as with flat tags.
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"z", "1"}, {"a", "2"}, {"z", "3"}}) {
    blobprotocol::BlobTag* tag = blob.add_tags();
    tag->set_key(key);
    tag->set_value(value);
  }
  const ObjectMetadata meta = zc::read_blob_meta(blob);
  EXPECT_EQ(meta.owner(), "someone");
  EXPECT_EQ(meta.uuid(), datamodel::Uuid(kUuid));
  EXPECT_TRUE(meta.type().isNull()) << "an empty type field means no type";
  EXPECT_EQ(meta.size(), 123456789012ULL);
  EXPECT_EQ(meta.tags(), (zc::TagMap{{"a", "2"}, {"z", "3"}}));

  // Lengths 1, 15 and 17 are all refused; 0 is left out because an empty field means no type. The
  // rest of the message stays valid, so the type's length alone causes the error.
  for (const size_t length : {1u, 15u, 17u}) {
    blobprotocol::Blob bad = blob;
    bad.set_type_uuid(std::string(length, 'x'));
    EXPECT_EQ(testsupport::errorText([&] { zc::read_blob_meta(bad); }),
              "invalid uuid bytes, must have length of 16 bytes, got " + std::to_string(length));
  }
}

}  // namespace
