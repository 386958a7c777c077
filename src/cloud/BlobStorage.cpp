/*
 * Talks to the blob service over gRPC and gives callers numeric handles for transfers, listings
 * and lookups. An upload or download first asks the service for a URL, then starts a transfer on
 * it and registers that; a listing or lookup queries the service in its constructor and is
 * registered afterwards. One process-wide table, guarded by its own lock, maps handles to shared
 * objects and to their sessions, so that a single handle or a whole session can be ended. Deleting
 * is a plain call without a handle.
 */
#include "cloud/BlobStorage.h"

#include <algorithm>
#include <map>

#include "cloud/Endpoints.h"
#include "cloud/Errors.h"
#include "cloud/Frame.h"
#include "connect/authentication/blobprotocol/blob_storage.grpc.pb.h"

namespace zc {

namespace {

// First total that no longer fits the int32_t in which counts are returned: 2147483647 still
// passes, 2147483648 is refused.
constexpr int64_t kMaxHits = int64_t{1} << 31;

std::unique_ptr<blobprotocol::BlobStorage::Stub> blob_stub() {
  return blobprotocol::BlobStorage::NewStub(blob_channel());
}

// Wait-for-ready with a deadline and no call metadata: the token travels in the request.
CallContext blob_context() { return context_with_token(kBlobCallTimeoutMs, nullptr); }

void add_tags(const TagMap& tags, google::protobuf::RepeatedPtrField<blobprotocol::BlobTag>* out) {
  for (const auto& [key, value] : tags) {
    blobprotocol::BlobTag* tag = out->Add();
    tag->set_key(key);
    tag->set_value(value);
  }
}

void check_page_size(int pageSize) {
  if (pageSize <= 0) throw datamodel::InvalidArgument("page size must be positive");
}

// Both maps use the same keys and change together under lock: store holds the owning reference,
// to_session tells which session's end cancels it.
struct SyncTable {
  std::mutex lock;
  std::map<SyncHandle, SyncObject> store;
  std::map<SyncHandle, uint64_t> to_session;
};

SyncTable& table() {
  static SyncTable* t = new SyncTable;  // outlives every static that might free a handle at exit
  return *t;
}

// The handle is the object's address, unique while the table keeps the object alive. After a free
// the same number can come back for a later object, so a freed handle must not be used again.
SyncHandle address_of(const SyncObject& object) {
  return std::visit([](const auto& p) { return static_cast<SyncHandle>(reinterpret_cast<uintptr_t>(p.get())); },
                    object);
}

// With the table's lock held.
SyncObject unregister_sync(SyncHandle handle) {
  SyncTable& t = table();
  auto it = t.store.find(handle);
  if (it == t.store.end()) throw datamodel::InvalidArgument("invalid sync handle");
  SyncObject object = std::move(it->second);
  t.store.erase(it);
  t.to_session.erase(handle);
  return object;
}

template <class Kind, class... Args>
SyncHandle start_and_register(uint64_t session, Args&&... args) {
  // Held as a Transfer pointer, the type that handle2transfer and the cancel code look for in the
  // variant. start comes before registration, so if it throws, no handle is left in the table.
  std::shared_ptr<Transfer> transfer = std::make_shared<Kind>(std::forward<Args>(args)...);
  transfer->start();
  return register_sync(SyncObject(std::move(transfer)), session);
}

// Asks for an upload URL; the service may assign another uuid when the proposed one collides.
std::pair<std::string, ObjectMetadata> get_upload_url(const auth_token& token, const ObjectMetadata& metadata) {
  blobprotocol::BlobUploadRequest request;
  request.set_auth_token_payload(token.payload);
  request.set_blob_uuid(metadata.uuid().toRawString());
  request.set_type_uuid(metadata.type().isNull() ? std::string(16, '\0') : metadata.type().toRawString());
  request.set_size(static_cast<int64_t>(metadata.size()));
  add_tags(metadata.tags(), request.mutable_tags());
  blobprotocol::BlobUploadResponse reply;
  auto context = blob_context();
  throw_status(blob_stub()->GetBlobUploadUrl(context.get(), request, &reply));
  // The reply decides the uuid. Callers must go on with the returned metadata, since after a
  // collision the uuid they proposed is not the one in use.
  const datamodel::Uuid assigned = datamodel::Uuid::fromRawString(reply.blob_uuid());
  if (assigned == metadata.uuid()) return {reply.url(), metadata};
  logw("uuid collision during upload " + metadata.uuid().toDashedString() + " requested, using " +
       assigned.toDashedString() + " instead");
  return {reply.url(), metadata.with_updated_uuid(assigned)};
}

ObjectMetadata upload_metadata(const zc_sync_object* object) {
  ObjectMetadata metadata = ObjectMetadata::from_c_object(object);
  assert_tag_contents(metadata.tags());
  return metadata;
}

std::pair<std::string, ObjectMetadata> get_download_url(const auth_token& token, const char* uuid) {
  const datamodel::Uuid id = read_c_uuid(uuid);
  blobprotocol::BlobDownloadRequest request;
  request.set_auth_token_payload(token.payload);
  request.set_blob_uuid(id.toRawString());
  blobprotocol::BlobDownloadResponse reply;
  auto context = blob_context();
  throw_status(blob_stub()->GetBlobDownloadUrl(context.get(), request, &reply));
  return {reply.url(), read_blob_meta(reply.blob())};
}

}  // namespace

Listing::Listing(const auth_token& token, const datamodel::Uuid& uuid, const datamodel::Uuid& type, TagMap tags)
    : m_uuid(uuid), m_type(type), m_tags(std::move(tags)), m_token(token) {
  // Page size 0 is used only here, to learn the total; get_page refuses it. A failed request
  // throws out of the constructor, so no listing comes into being.
  m_total = perform(0);
}

int32_t Listing::perform(int pageSize) {
  blobprotocol::BlobRequest request;
  request.set_auth_token_payload(m_token.payload);
  request.set_page_token(m_page_token);
  request.set_page_size(pageSize);
  if (!m_type.isNull()) request.set_type_uuid(m_type.toRawString());
  add_tags(m_tags, request.mutable_tags());
  blobprotocol::BlobResponse reply;
  auto context = blob_context();
  throw_status(blob_stub()->GetBlobs(context.get(), request, &reply));

  // Read the whole answer before anything changes, so a bad blob leaves the listing as it was.
  std::vector<ObjectMetadata> page;
  page.reserve(static_cast<size_t>(reply.blobs_size()));
  for (const blobprotocol::Blob& blob : reply.blobs()) page.push_back(read_blob_meta(blob));

  m_fetched += reply.blobs_size();
  m_page_token = reply.next_page_token();
  if (reply.num_total_hits() >= kMaxHits) throw datamodel::GeneralError("excesive number of hits");
  m_page = std::move(page);
  // The flat forms still point into the page just replaced, so they are rebuilt from m_page after
  // the metadata has reached its final place.
  m_page_objects.clear();
  for (const ObjectMetadata& metadata : m_page) m_page_objects.push_back(metadata.c_representation());
  return static_cast<int32_t>(reply.num_total_hits());
}

std::pair<int32_t, const zc_sync_object*> Listing::get_page(int pageSize) {
  check_page_size(pageSize);
  std::lock_guard<std::mutex> lock(m_lock);
  // Once everything is fetched, no further request is made. With a total of 25 and full pages of
  // 10, the calls give 10, 10, 5 and then 0 with a null pointer.
  if (m_fetched >= m_total) return {0, nullptr};
  perform(pageSize);
  // The array belongs to the listing and lasts until the next page is fetched or the listing ends;
  // m_lock does not cover the caller's reading of it.
  return {static_cast<int32_t>(m_page_objects.size()), m_page_objects.empty() ? nullptr : m_page_objects.data()};
}

LookupResult::LookupResult(const auth_token& token, const datamodel::Uuid& uuid) {
  blobprotocol::BlobRequest request;
  request.set_auth_token_payload(token.payload);
  request.set_blob_uuid(uuid.toRawString());
  blobprotocol::BlobResponse reply;
  auto context = blob_context();
  throw_status(blob_stub()->BlobLookup(context.get(), request, &reply));
  if (reply.num_total_hits() >= kMaxHits) throw datamodel::GeneralError("excesive number of hits");
  // There is no page token to go on with here, so a reply that holds fewer blobs than its total is
  // refused rather than cut short.
  if (reply.blobs_size() != reply.num_total_hits())
    throw datamodel::GeneralError("expected lookup call to be non-paginated");
  m_objects.reserve(static_cast<size_t>(reply.blobs_size()));
  for (const blobprotocol::Blob& blob : reply.blobs()) m_objects.push_back(read_blob_meta(blob));
  // The flat forms point into the metadata, which no longer moves.
  for (const ObjectMetadata& metadata : m_objects) m_flat.push_back(metadata.c_representation());
}

std::pair<int32_t, const zc_sync_object*> LookupResult::get_page(int pageSize) {
  check_page_size(pageSize);
  std::lock_guard<std::mutex> lock(m_lock);
  // Pages are slices of m_flat, which stays unchanged after construction, so earlier pointers hold
  // as long as the object does. Five objects with a page size of 2 give 2, 2, 1, then 0.
  const int32_t remaining = static_cast<int32_t>(m_flat.size()) - m_cursor;
  if (remaining <= 0) return {0, nullptr};
  const int32_t n = std::min(remaining, pageSize);
  const zc_sync_object* first = m_flat.data() + m_cursor;
  m_cursor += n;
  return {n, first};
}

SyncHandle register_sync(SyncObject object, uint64_t session) {
  // Taken before the move below: a moved-from pointer is null and would give the handle 0.
  const SyncHandle handle = address_of(object);
  SyncTable& t = table();
  std::lock_guard<std::mutex> lock(t.lock);
  t.store[handle] = std::move(object);
  t.to_session[handle] = session;
  return handle;
}

SyncObject handle2sync(SyncHandle handle) {
  SyncTable& t = table();
  std::lock_guard<std::mutex> lock(t.lock);
  auto it = t.store.find(handle);
  if (it == t.store.end()) throw datamodel::InvalidArgument("invalid sync handle");
  // Returns a shared reference, so the object outlives a free_handle that runs on another thread
  // meanwhile.
  return it->second;
}

std::shared_ptr<Transfer> handle2transfer(SyncHandle handle) {
  SyncObject object = handle2sync(handle);
  if (auto* transfer = std::get_if<std::shared_ptr<Transfer>>(&object)) return *transfer;
  throw datamodel::InvalidArgument("sync handle is not a transfer");
}

Listable handle2listable(SyncHandle handle) {
  SyncObject object = handle2sync(handle);
  if (auto* listing = std::get_if<std::shared_ptr<Listing>>(&object)) return *listing;
  if (auto* lookup = std::get_if<std::shared_ptr<LookupResult>>(&object)) return *lookup;
  throw datamodel::InvalidArgument("sync handle is not a listable");
}

// An unknown handle, such as one freed twice, is logged and otherwise ignored. A transfer is
// cancelled before its reference goes; a listing or lookup is just dropped.
void free_handle(SyncHandle handle) noexcept {
  try {
    // Declared outside the locked block so that its destructor, too, runs after the lock is
    // released.
    SyncObject object;
    {
      std::lock_guard<std::mutex> lock(table().lock);
      object = unregister_sync(handle);
    }
    // Outside the lock: dropping a transfer waits for its task to end.
    if (auto* transfer = std::get_if<std::shared_ptr<Transfer>>(&object)) (*transfer)->cancel();
  } catch (const datamodel::InvalidArgument&) {
    logw("user tried to free non existant sync handle (double free?)");
  } catch (...) {
    loge("unexpected exception during sync free");
  }
}

void cancel_all_for_session(uint64_t session) {
  std::vector<SyncObject> collected;
  {
    SyncTable& t = table();
    std::lock_guard<std::mutex> lock(t.lock);
    for (auto it = t.to_session.begin(); it != t.to_session.end();) {
      if (it->second != session) {
        ++it;
        continue;
      }
      auto stored = t.store.find(it->first);
      if (stored != t.store.end()) {
        collected.push_back(std::move(stored->second));
        t.store.erase(stored);
      }
      it = t.to_session.erase(it);
    }
  }
  // Two passes: first every collected transfer is told to stop, then clear drops the references
  // and waits. Cancelling and dropping one by one would let later transfers run on while earlier
  // ones end.
  for (SyncObject& object : collected)
    if (auto* transfer = std::get_if<std::shared_ptr<Transfer>>(&object)) (*transfer)->cancel();
  collected.clear();
}

SyncHandle upload(uint64_t session, const auth_token& token, const zc_sync_object* object) {
  const ObjectMetadata metadata = upload_metadata(object);
  // Checked before the service is asked, so a bad argument costs no request. A null pointer is
  // refused even for a size of 0.
  if (object->data == nullptr) throw datamodel::InvalidArgument("object datapointer is NULL");
  const char* data = static_cast<const char*>(object->data);
  // The bytes are copied, so the caller may release its buffer as soon as this returns.
  std::vector<char> bytes(data, data + metadata.size());
  auto [url, assigned] = get_upload_url(token, metadata);
  return start_and_register<DirectUploader>(session, std::move(url), assigned, std::move(bytes));
}

SyncHandle upload(uint64_t session, const auth_token& token, const zc_sync_object* object,
                  int (*function)(void*, int, void*), void* user) {
  const ObjectMetadata metadata = upload_metadata(object);
  auto [url, assigned] = get_upload_url(token, metadata);
  return start_and_register<CallbackUploader>(session, std::move(url), assigned, function, user);
}

SyncHandle download(uint64_t session, const auth_token& token, const char* uuid) {
  auto [url, metadata] = get_download_url(token, uuid);
  return start_and_register<DirectDownloader>(session, std::move(url), metadata);
}

SyncHandle download(uint64_t session, const auth_token& token, const char* uuid,
                    int (*function)(const void*, int, void*), void* user) {
  auto [url, metadata] = get_download_url(token, uuid);
  return start_and_register<CallbackDownloader>(session, std::move(url), metadata, function, user);
}

SyncHandle create_listing(uint64_t session, const auth_token& token, const datamodel::Uuid& uuid,
                          const zc_sync_query* query) {
  if (query == nullptr) throw datamodel::InvalidArgument("uuid pointer may not be NULL");
  const datamodel::Uuid type = read_c_uuid(query->type);
  TagMap tags = read_tags(query->num_tags, query->tags);
  // The constructor already sends the first request, so a failure throws before anything is
  // registered and no handle needs freeing.
  auto listing = std::make_shared<Listing>(token, uuid, type, std::move(tags));
  return register_sync(SyncObject(std::move(listing)), session);
}

SyncHandle create_lookup(uint64_t session, const auth_token& token, const datamodel::Uuid& uuid) {
  auto lookup = std::make_shared<LookupResult>(token, uuid);
  return register_sync(SyncObject(std::move(lookup)), session);
}

void delete_object(const auth_token& token, const char* uuid) {
  const datamodel::Uuid id = read_c_uuid(uuid);
  blobprotocol::BlobModification request;
  request.set_auth_token_payload(token.payload);
  request.set_blob_uuid(id.toRawString());
  // The reply carries nothing; the call blocks until the service answers or the deadline passes,
  // and the outcome is in the status alone.
  commondata::Empty reply;
  auto context = blob_context();
  throw_status(blob_stub()->BlobRemove(context.get(), request, &reply));
}

}  // namespace zc
