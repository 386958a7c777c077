/*
 * Describes a stored object by owner, ids, size and tags, and converts that description between a
 * C struct, a protobuf blob and a C++ class. Input from C is validated on its way in by
 * from_c_object() and read_tags(); read_blob_meta() builds the same class from a message. On the
 * way out, c_representation() lends pointers into the object's own strings by way of m_c_tags, an
 * array that has to be rebuilt whenever m_tags changes.
 */
#include "cloud/ObjectMetadata.h"

#include <cstring>

#include "connect/authentication/blobprotocol/blob.pb.h"

namespace zc {

datamodel::Uuid read_c_uuid(const char* bytes) {
  if (!bytes) throw datamodel::InvalidArgument("uuid pointer may not be NULL");
  // The explicit length keeps zero bytes inside the id, where a C-string copy would stop. The
  // caller's buffer must hold 16 bytes.
  return datamodel::Uuid::fromRawString(std::string(bytes, 16));
}

void write_c_uuid(char* out, const datamodel::Uuid& uuid) { std::memcpy(out, uuid.getRawData(), 16); }

TagMap read_tags(int count, const zc_key_value* tags) {
  if (count < 0) throw datamodel::InvalidArgument("number of tags can not be negative");
  TagMap map;
  // A null tags pointer is accepted only together with a count of 0, hence this return before the
  // pointer check.
  if (count == 0) return map;
  if (!tags) throw datamodel::InvalidArgument("tags pointer can not be null when number of tags is non zero");
  const std::string limit = std::to_string(ZC_SYNC_MAX_TAG_BYTES);
  for (int i = 0; i < count; ++i) {
    const zc_key_value& pair = tags[i];
    if (!pair.key || !pair.value) throw datamodel::InvalidArgument("nullptr in key value pair");
    // Bounded reads: a text without terminator within the limit is refused, never read further.
    const size_t key_length = strnlen(pair.key, ZC_SYNC_MAX_TAG_BYTES);
    // strnlen returns the limit itself when it finds no terminator. If the limit were 256, a key
    // of 255 bytes would pass and one of 256 would be refused.
    if (key_length >= ZC_SYNC_MAX_TAG_BYTES)
      throw datamodel::InvalidArgument("a sync tag key can be at the most " + limit +
                                       " bytes including null terminator");
    const size_t value_length = strnlen(pair.value, ZC_SYNC_MAX_TAG_BYTES);
    if (value_length >= ZC_SYNC_MAX_TAG_BYTES)
      throw datamodel::InvalidArgument("a sync tag value can be at the most " + limit +
                                       " bytes including null terminator");
    // A repeated key overwrites the earlier value.
    map[std::string(pair.key, key_length)] = std::string(pair.value, value_length);
  }
  return map;
}

void assert_tag_contents(const TagMap& tags) {
  for (const auto& tag : tags)
    if (tag.first.empty()) throw datamodel::InvalidArgument("empty tag keys are not allowed");
}

ObjectMetadata::ObjectMetadata(const datamodel::Uuid& uuid, const datamodel::Uuid& type, uint64_t size, TagMap tags)
    : ObjectMetadata(std::string(), uuid, type, size, std::move(tags)) {}

ObjectMetadata::ObjectMetadata(std::string owner, const datamodel::Uuid& uuid, const datamodel::Uuid& type,
                               uint64_t size, TagMap tags)
    : m_owner(std::move(owner)), m_uuid(uuid), m_type(type), m_size(size), m_tags(std::move(tags)) {
  update_c_tags();
}

ObjectMetadata::ObjectMetadata(const ObjectMetadata& other)
    : m_owner(other.m_owner), m_uuid(other.m_uuid), m_type(other.m_type), m_size(other.m_size), m_tags(other.m_tags) {
  // m_c_tags is built anew, not copied, because the other object's array points into the other
  // object's strings.
  update_c_tags();
}

// A move is carried out as a full copy, so the source keeps its strings and the pointers in its
// own m_c_tags stay valid.
ObjectMetadata::ObjectMetadata(ObjectMetadata&& other) : ObjectMetadata(static_cast<const ObjectMetadata&>(other)) {}

ObjectMetadata& ObjectMetadata::operator=(const ObjectMetadata& other) {
  if (this != &other) {
    m_owner = other.m_owner;
    m_uuid = other.m_uuid;
    m_type = other.m_type;
    m_size = other.m_size;
    m_tags = other.m_tags;
    update_c_tags();
  }
  return *this;
}

ObjectMetadata& ObjectMetadata::operator=(ObjectMetadata&& other) {
  return *this = static_cast<const ObjectMetadata&>(other);
}

ObjectMetadata ObjectMetadata::from_c_object(const zc_sync_object* object) {
  if (!object) throw datamodel::InvalidArgument("provided sync object is NULL");
  if (object->size == 0) throw datamodel::InvalidArgument("sync object size is 0");
  if (object->size > ZC_SYNC_MAX_OBJECT_SIZE)
    throw datamodel::InvalidArgument("sync object size " + std::to_string(object->size) +
                                     " exceeds current maximum of " + std::to_string(ZC_SYNC_MAX_OBJECT_SIZE));
  const datamodel::Uuid uuid = read_c_uuid(object->uuid);
  if (uuid.isNull()) throw datamodel::InvalidArgument("object uuid should consist of random bytes, not zeros");
  // Unlike the object's own id, the type id may be all zeros.
  const datamodel::Uuid type = read_c_uuid(object->type);
  return ObjectMetadata(uuid, type, object->size, read_tags(object->num_tags, object->tags));
}

ObjectMetadata ObjectMetadata::with_updated_uuid(const datamodel::Uuid& uuid) const {
  ObjectMetadata copy(*this);
  // Only the id changes, so the tag array made by the copy constructor still fits.
  copy.m_uuid = uuid;
  return copy;
}

// The struct owns nothing: owner and tags point into this object and must not be used once it is
// changed or destroyed.
zc_sync_object ObjectMetadata::c_representation() const {
  zc_sync_object object{};
  object.owner = m_owner.c_str();
  write_c_uuid(object.uuid, m_uuid);
  write_c_uuid(object.type, m_type);
  object.num_tags = static_cast<int32_t>(m_c_tags.size());
  object.tags = m_c_tags.empty() ? nullptr : m_c_tags.data();
  object.size = m_size;
  object.data = nullptr;
  return object;
}

// The stored pointers lead into the strings held by m_tags, so each change to that map has to be
// followed by this call.
void ObjectMetadata::update_c_tags() {
  m_c_tags.clear();
  m_c_tags.reserve(m_tags.size());
  for (const auto& tag : m_tags) m_c_tags.push_back(zc_key_value{tag.first.c_str(), tag.second.c_str()});
}

ObjectMetadata read_blob_meta(const blobprotocol::Blob& blob) {
  TagMap tags;
  for (const blobprotocol::BlobTag& tag : blob.tags()) tags[tag.key()] = tag.value();
  return ObjectMetadata(blob.owner(), datamodel::Uuid::fromRawString(blob.blob_uuid()),
                        datamodel::Uuid::fromRawString(blob.type_uuid()), static_cast<uint64_t>(blob.size()),
                        std::move(tags));
}

}  // namespace zc
