#pragma once
// The client side of the blob storage service: uploads and downloads through signed URLs, listings
// and lookups handed out page by page, deletion, and the process-wide table of integer handles that
// keeps transfers, listings and lookups alive past the call that made them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/ObjectMetadata.h"
#include "cloud/Session.h"
#include "cloud/Transfer.h"
#include "cloud/Uuid.h"
#include "cloud/zc_sync.h"

namespace zc {

// Every blob storage call gives up after this long, so a dead service ends in an error instead of a
// call that waits forever.
constexpr int kBlobCallTimeoutMs = 15000;

// The objects of a type and tag filter, fetched from the service one page at a time.
class Listing {
 public:
  // Sends the first request (page size 0), which reports the total number of hits.
  Listing(const auth_token& token, const datamodel::Uuid& uuid, const datamodel::Uuid& type, TagMap tags);
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // Fetches the next page; returns the total the service reported.
  int32_t perform(int pageSize);
  // The next page (count and objects) while objects remain, else (0, null). The array stays valid
  // until the next get_page. A page size of 0 or less is refused (InvalidArgument).
  std::pair<int32_t, const zc_sync_object*> get_page(int pageSize);
  int32_t num_hits() const { return m_total; }
  const datamodel::Uuid& uuid() const { return m_uuid; }
  void cancel() {}

 private:
  const datamodel::Uuid m_uuid;
  const datamodel::Uuid m_type;
  const TagMap m_tags;
  int32_t m_total = 0;
  int32_t m_fetched = 0;
  const auth_token m_token;
  std::string m_page_token;
  std::vector<ObjectMetadata> m_page;
  std::vector<zc_sync_object> m_page_objects;
  std::mutex m_lock;
};

// The objects of one uuid, fetched at once and handed out page by page.
class LookupResult {
 public:
  LookupResult(const auth_token& token, const datamodel::Uuid& uuid);
  LookupResult(const LookupResult&) = delete;
  LookupResult& operator=(const LookupResult&) = delete;

  int32_t num_hits() const { return static_cast<int32_t>(m_objects.size()); }
  // Up to pageSize further objects, or (0, null) once all were handed out. The arrays stay valid
  // while the lookup exists. A page size of 0 or less is refused (InvalidArgument).
  std::pair<int32_t, const zc_sync_object*> get_page(int pageSize);
  void cancel() {}

 private:
  int32_t m_cursor = 0;
  std::vector<ObjectMetadata> m_objects;
  std::vector<zc_sync_object> m_flat;
  std::mutex m_lock;
};

using SyncHandle = uint64_t;
using SyncObject = std::variant<std::shared_ptr<Transfer>, std::shared_ptr<Listing>, std::shared_ptr<LookupResult>>;
using Listable = std::variant<std::shared_ptr<Listing>, std::shared_ptr<LookupResult>>;

// The handle table. A handle is known only while the table holds it: every lookup goes through the
// table, so a freed or made-up handle is refused, never dereferenced.
SyncHandle register_sync(SyncObject object, uint64_t session);
// InvalidArgument "invalid sync handle" for a handle the table does not hold.
SyncObject handle2sync(SyncHandle handle);
// InvalidArgument "sync handle is not a transfer".
std::shared_ptr<Transfer> handle2transfer(SyncHandle handle);
// InvalidArgument "sync handle is not a listable".
Listable handle2listable(SyncHandle handle);
// Removes the handle, cancels a transfer and drops the table's owner; logs and never throws.
void free_handle(SyncHandle handle) noexcept;
// Removes every handle of the session, cancels its transfers and drops them.
void cancel_all_for_session(uint64_t session);

// Factories: each makes the object, starts a transfer, registers it under the session and returns
// the handle. Failures throw and register nothing.
SyncHandle upload(uint64_t session, const auth_token& token, const zc_sync_object* object);
SyncHandle upload(uint64_t session, const auth_token& token, const zc_sync_object* object,
                  int (*function)(void*, int, void*), void* user);
SyncHandle download(uint64_t session, const auth_token& token, const char* uuid);
SyncHandle download(uint64_t session, const auth_token& token, const char* uuid,
                    int (*function)(const void*, int, void*), void* user);
SyncHandle create_listing(uint64_t session, const auth_token& token, const datamodel::Uuid& uuid,
                          const zc_sync_query* query);
SyncHandle create_lookup(uint64_t session, const auth_token& token, const datamodel::Uuid& uuid);
void delete_object(const auth_token& token, const char* uuid);

}  // namespace zc
