#pragma once
// One calculation on the cloud calculation service: submitted at construction, then polled for
// progress, cancelled, and its result bytes fetched.

#include <grpcpp/channel.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zc {

class calc_job {
 public:
  // Deadlines of the job's calls, in milliseconds.
  static constexpr int kSubmitTimeoutMs = 45000;
  static constexpr int kProgressTimeoutMs = 5000;
  static constexpr int kCancelTimeoutMs = 5000;
  static constexpr int kResultTimeoutMs = 75000;

  // Parses `request` into the message of `job_type` and submits it. Throws NotImplemented for an
  // unknown type, InvalidArgument for bytes that do not parse, and the status's error otherwise.
  calc_job(const std::string& token, int64_t job_type, const char* request, size_t size);
  calc_job(const calc_job&) = delete;
  calc_job& operator=(const calc_job&) = delete;

  bool is_done();
  // These never throw: they return a zc_result_enum code and log what the service said.
  int32_t progress(float* progress);
  int32_t cancel();
  // On success points at the result bytes, which stay valid for the life of the job.
  int32_t result(const char** data, size_t* size);

 private:
  std::shared_ptr<grpc::Channel> m_channel;
  std::string m_token_text;
  std::string m_ticket;
  std::mutex m_lock;
  bool m_done = false;
  int32_t m_result_code = 0;
  std::string m_result;
};

}  // namespace zc
