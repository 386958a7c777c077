/*
 * Each call is checked by passing its "authtoken" metadata to a replaceable predicate, and what
 * passes is stored for the test to inspect. Plain and streamed log entries end up in the same
 * list, while streams also keep their block sizes and joined bytes. One mutex guards the shared
 * records and is held during the token check.
 */
#pragma once
// A log service for tests on the generated base: records what arrives, reassembles streamed entries,
// and refuses tokens that `accepts` turns down.

#include <grpcpp/grpcpp.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "connect/logging/logprotocol/logging.grpc.pb.h"

namespace cloudtest {

class FakeLogService final : public logprotocol::Logging::Service {
 public:
  std::function<bool(const std::string& token)> accepts = [](const std::string&) { return true; };

  // One accepted StreamLog call: both size lists have an element per block, and the bytes are the
  // chunks joined in arrival order.
  struct Stream {
    std::vector<size_t> chunkSizes;
    std::vector<int32_t> totalSizes;
    std::string bytes;
  };

  grpc::Status Log(grpc::ServerContext* context, const commondata::LogEntry* entry, logprotocol::Void*) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!accepted(context)) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token refused");
    entries.push_back(*entry);
    // The check above has just appended this call's token and the lock is still held, so the last
    // token belongs to this entry.
    entryTokens.push_back(tokens.back());
    return grpc::Status::OK;
  }
  grpc::Status LogStat(grpc::ServerContext* context, const commondata::StatEntry* entry, logprotocol::Void*) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!accepted(context)) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token refused");
    stats.push_back(*entry);
    return grpc::Status::OK;
  }
  grpc::Status StreamLog(grpc::ServerContext* context, grpc::ServerReader<logprotocol::LogBlock>* reader,
                         logprotocol::Void*) override {
    // Reads the whole stream into a local before taking the lock, so a slow sender does not hold
    // up other calls.
    Stream stream;
    for (logprotocol::LogBlock block; reader->Read(&block);) {
      stream.chunkSizes.push_back(block.chunk().size());
      stream.totalSizes.push_back(block.total_size());
      stream.bytes += block.chunk();
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!accepted(context)) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token refused");
    // Stored before parsing, so a test can still inspect the blocks of a stream whose bytes are no
    // valid entry.
    streams.push_back(stream);
    commondata::LogEntry entry;
    if (!entry.ParseFromString(stream.bytes)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad entry");
    entries.push_back(entry);
    entryTokens.push_back(tokens.back());
    return grpc::Status::OK;
  }

  std::mutex mutex;
  std::vector<commondata::LogEntry> entries;
  std::vector<commondata::StatEntry> stats;
  std::vector<Stream> streams;
  std::vector<std::string> tokens;
  std::vector<std::string> entryTokens;  // the "authtoken" each of `entries` came with
  int refused = 0;

 private:
  // Needs the mutex held by the caller. A missing header counts as an empty token, and refused
  // tokens are recorded too.
  bool accepted(grpc::ServerContext* context) {
    auto it = context->client_metadata().find("authtoken");
    const std::string token =
        it == context->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
    tokens.push_back(token);
    if (accepts(token)) return true;
    ++refused;
    return false;
  }
};

}  // namespace cloudtest
