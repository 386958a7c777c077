#pragma once
// A cloud blob's description inside the client (owner, object and type uuid, size, tags) and its
// conversions to and from the plain structures of the flat interface.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cloud/Errors.h"
#include "cloud/Uuid.h"
#include "cloud/zc_sync.h"

namespace blobprotocol {
class Blob;
}

namespace zc {

using TagMap = std::map<std::string, std::string>;

// The uuid of the 16 bytes at `bytes`, all zero included; a null pointer throws InvalidArgument.
datamodel::Uuid read_c_uuid(const char* bytes);
void write_c_uuid(char* out, const datamodel::Uuid& uuid);
// The tags of a flat array; a later pair with the same key replaces the earlier value. Throws
// InvalidArgument for a negative count, a missing array, a null text or a text over the tag limit.
TagMap read_tags(int count, const zc_key_value* tags);
// Uploads refuse empty tag keys (InvalidArgument).
void assert_tag_contents(const TagMap& tags);

class ObjectMetadata;
// The description of a blob as the storage service reports it; a uuid field of a length other than
// 0 or 16 throws InvalidArgument.
ObjectMetadata read_blob_meta(const blobprotocol::Blob& blob);

class ObjectMetadata {
 public:
  ObjectMetadata(const datamodel::Uuid& uuid, const datamodel::Uuid& type, uint64_t size, TagMap tags);
  ObjectMetadata(std::string owner, const datamodel::Uuid& uuid, const datamodel::Uuid& type, uint64_t size,
                 TagMap tags);
  // Both copy: the flat tags of every object point into that object's own map.
  ObjectMetadata(const ObjectMetadata& other);
  ObjectMetadata(ObjectMetadata&& other);
  ObjectMetadata& operator=(const ObjectMetadata& other);
  ObjectMetadata& operator=(ObjectMetadata&& other);

  // Checks a flat object (size, uuid, tags) and takes everything but owner and data.
  static ObjectMetadata from_c_object(const zc_sync_object* object);

  ObjectMetadata with_updated_uuid(const datamodel::Uuid& uuid) const;

  const std::string& owner() const { return m_owner; }
  const datamodel::Uuid& uuid() const { return m_uuid; }
  const datamodel::Uuid& type() const { return m_type; }
  uint64_t size() const { return m_size; }
  const TagMap& tags() const { return m_tags; }
  // A flat view whose pointers stay valid while this object lives unchanged; data is null.
  zc_sync_object c_representation() const;

  void update_c_tags();

 private:
  std::string m_owner;
  datamodel::Uuid m_uuid;
  datamodel::Uuid m_type;
  uint64_t m_size;
  TagMap m_tags;
  std::vector<zc_key_value> m_c_tags;
};

}  // namespace zc
