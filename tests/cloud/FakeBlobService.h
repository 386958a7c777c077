/*
 * Answers the blob calls from one map keyed by raw uuid: an upload request registers the
 * description at once, and download, listing, lookup and removal then read or erase that entry.
 * Blob bytes do not pass through here; upload and download replies carry a URL made from the base
 * address and the uuid's text form. Every handler holds the same mutex and records the caller's
 * token before it can fail. The public fields let a test steer answers and inspect calls, under
 * that mutex while calls may be running.
 */
#pragma once
// A blob storage service for tests: keeps blob descriptions in memory and hands out URLs of a local
// HTTPS blob server (see https_blob_server.py), so uploads and downloads move real bytes.

#include <grpcpp/grpcpp.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/Uuid.h"
#include "connect/authentication/blobprotocol/blob_storage.grpc.pb.h"

namespace cloudtest {

class FakeBlobService final : public blobprotocol::BlobStorage::Service {
 public:
  explicit FakeBlobService(std::string urlBase) : m_urlBase(std::move(urlBase)) {}

  grpc::Status GetBlobUploadUrl(grpc::ServerContext*, const blobprotocol::BlobUploadRequest* request,
                                blobprotocol::BlobUploadResponse* reply) override {
    std::lock_guard<std::mutex> lock(mutex);
    tokens.push_back(request->auth_token_payload());
    uploadTypes.push_back(request->type_uuid());
    // The substitute is used once: it is cleared right away, so a following upload keeps its own
    // uuid. The caller learns the uuid actually assigned only from the reply.
    const std::string uuid = collideWith.empty() ? request->blob_uuid() : collideWith;
    collideWith.clear();
    // Creates the entry or reuses an existing one, so a second upload under the same uuid replaces
    // the description rather than adding a duplicate.
    blobprotocol::Blob& blob = blobs[uuid];
    blob.set_blob_uuid(uuid);
    blob.set_type_uuid(request->type_uuid());
    blob.set_owner("ada");
    blob.set_size(request->size());
    *blob.mutable_tags() = request->tags();
    reply->set_blob_uuid(uuid);
    reply->set_url(url("upload", uuid));
    return grpc::Status::OK;
  }

  grpc::Status GetBlobDownloadUrl(grpc::ServerContext*, const blobprotocol::BlobDownloadRequest* request,
                                  blobprotocol::BlobDownloadResponse* reply) override {
    std::lock_guard<std::mutex> lock(mutex);
    tokens.push_back(request->auth_token_payload());
    auto it = blobs.find(request->blob_uuid());
    if (it == blobs.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such blob");
    *reply->mutable_blob() = it->second;
    reply->set_url(url("blob", it->first));
    return grpc::Status::OK;
  }

  // Pages are offsets into the matching blobs in uuid order; page size 0 only counts.
  grpc::Status GetBlobs(grpc::ServerContext*, const blobprotocol::BlobRequest* request,
                        blobprotocol::BlobResponse* reply) override {
    std::lock_guard<std::mutex> lock(mutex);
    tokens.push_back(request->auth_token_payload());
    pageSizes.push_back(request->page_size());
    // Points into the map's entries, which is valid because the lock is held until the reply has
    // been filled.
    std::vector<const blobprotocol::Blob*> matches;
    for (const auto& entry : blobs) {
      const blobprotocol::Blob& blob = entry.second;
      if (!request->type_uuid().empty() && blob.type_uuid() != request->type_uuid()) continue;
      // A blob must carry every requested tag with equal key and value. With no requested tags the
      // loop is skipped and the blob matches.
      bool tagged = true;
      for (const blobprotocol::BlobTag& wanted : request->tags()) {
        bool found = false;
        for (const blobprotocol::BlobTag& tag : blob.tags())
          found = found || (tag.key() == wanted.key() && tag.value() == wanted.value());
        tagged = tagged && found;
      }
      if (tagged) matches.push_back(&blob);
    }
    // With 5 matches and page size 2, successive calls return tokens "2", "4" and "5"; asking
    // again with "5" gives an empty page and "5" once more.
    const size_t offset = request->page_token().empty() ? 0 : std::stoul(request->page_token());
    // Stays equal to the offset when the page size is 0, so no blobs are copied while the total
    // below is still reported.
    size_t end = offset;
    if (request->page_size() > 0) end = std::min(matches.size(), offset + static_cast<size_t>(request->page_size()));
    for (size_t i = offset; i < end; ++i) *reply->add_blobs() = *matches[i];
    reply->set_next_page_token(std::to_string(end));
    reply->set_num_total_hits(listTotal >= 0 ? listTotal : static_cast<int64_t>(matches.size()));
    return grpc::Status::OK;
  }

  grpc::Status BlobLookup(grpc::ServerContext*, const blobprotocol::BlobRequest* request,
                          blobprotocol::BlobResponse* reply) override {
    std::lock_guard<std::mutex> lock(mutex);
    tokens.push_back(request->auth_token_payload());
    // The prepared answer ignores the requested uuid. Without it, an unknown uuid gives OK with no
    // blobs, unlike a download, which answers NOT_FOUND.
    if (!lookupAnswer.empty()) {
      for (const blobprotocol::Blob& blob : lookupAnswer) *reply->add_blobs() = blob;
    } else if (auto it = blobs.find(request->blob_uuid()); it != blobs.end()) {
      *reply->add_blobs() = it->second;
    }
    reply->set_num_total_hits(lookupTotal >= 0 ? lookupTotal : reply->blobs_size());
    return grpc::Status::OK;
  }

  grpc::Status BlobRemove(grpc::ServerContext*, const blobprotocol::BlobModification* request,
                          commondata::Empty*) override {
    std::lock_guard<std::mutex> lock(mutex);
    tokens.push_back(request->auth_token_payload());
    // The erase count tells whether the uuid was known, so removing the same blob twice fails the
    // second time.
    if (blobs.erase(request->blob_uuid()) == 0) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such blob");
    return grpc::Status::OK;
  }

  std::mutex mutex;
  std::map<std::string, blobprotocol::Blob> blobs;  // by raw uuid
  std::string collideWith;                          // the uuid the next upload gets instead of its own
  std::vector<blobprotocol::Blob> lookupAnswer;     // when set, every lookup answers these
  int64_t lookupTotal = -1;                         // when >= 0, the total every lookup reports
  int64_t listTotal = -1;                           // when >= 0, the total every listing reports
  // One entry per call, in the order the calls took the lock, including calls that ended in
  // NOT_FOUND.
  std::vector<std::string> tokens;
  std::vector<std::string> uploadTypes;
  std::vector<int32_t> pageSizes;

 private:
  // The uuid arrives as raw bytes, the form the map uses, and is turned into text to fit in a URL
  // path.
  std::string url(const std::string& route, const std::string& uuid) const {
    return m_urlBase + "/" + route + "/" + datamodel::Uuid::fromRawString(uuid).toString() + "?sig=c2VjcmV0&expires=1";
  }
  const std::string m_urlBase;
};

}  // namespace cloudtest
