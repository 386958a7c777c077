#pragma once
// A calculation service for tests: jobs advance a quarter per progress poll, can be cancelled, and
// every polling call can be made to answer a chosen status instead.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connect/calculation/calcprotocol/calculation.grpc.pb.h"

namespace cloudtest {

class FakeCalcService final : public calcprotocol::Calculation::Service {
 public:
  grpc::Status PhaseCorr(grpc::ServerContext* c, const commondata::PhaseCorrRequest* r,
                         calcprotocol::JobTicket* t) override {
    return submit(c, calcprotocol::CALC_PHASE_CORR, *r, t);
  }
  grpc::Status PVKPreprocess(grpc::ServerContext* c, const commondata::PVKPreprocessRequest* r,
                             calcprotocol::JobTicket* t) override {
    return submit(c, calcprotocol::CALC_PVK_PREPROCESS, *r, t);
  }
  grpc::Status PVKCreateChan(grpc::ServerContext* c, const commondata::PVKCreateChanRequest* r,
                             calcprotocol::JobTicket* t) override {
    return submit(c, calcprotocol::CALC_PVK_CREATE_CHAN, *r, t);
  }
  grpc::Status PVKCalcChan(grpc::ServerContext* c, const commondata::PVKCalcChanRequest* r,
                           calcprotocol::JobTicket* t) override {
    return submit(c, calcprotocol::CALC_PVK_CALC_CHAN, *r, t);
  }
  grpc::Status ExportFilter(grpc::ServerContext* c, const commondata::FilterExportRequest* r,
                            calcprotocol::JobTicket* t) override {
    return submit(c, calcprotocol::CALC_EXPORT_FILTER, *r, t);
  }

  grpc::Status GetProgress(grpc::ServerContext* c, const calcprotocol::JobTicket* t,
                           calcprotocol::Progress* reply) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++progressCalls;
    record(c);
    if (forced.error_code() != grpc::StatusCode::OK) return forced;
    Job& job = jobs[t->job_uuid()];
    if (job.cancelled) return grpc::Status(grpc::StatusCode::CANCELLED, "job was cancelled");
    job.progress = std::min(1.0f, job.progress + 0.25f);
    reply->set_progress(job.progress);
    reply->set_queue_position(0);
    return grpc::Status::OK;
  }

  grpc::Status CancelCalculation(grpc::ServerContext* c, const calcprotocol::JobTicket* t,
                                 calcprotocol::Void*) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++cancelCalls;
    record(c);
    if (forced.error_code() != grpc::StatusCode::OK) return forced;
    jobs[t->job_uuid()].cancelled = true;
    return grpc::Status::OK;
  }

  grpc::Status GetResult(grpc::ServerContext* c, const calcprotocol::JobTicket* t,
                         calcprotocol::CalcResult* reply) override {
    std::this_thread::sleep_for(resultDelay);
    std::lock_guard<std::mutex> lock(mutex);
    ++resultCalls;
    record(c);
    if (forced.error_code() != grpc::StatusCode::OK) return forced;
    Job& job = jobs[t->job_uuid()];
    if (job.cancelled) return grpc::Status(grpc::StatusCode::CANCELLED, "job was cancelled");
    // The result is a message of its own: the request echoed, so a test can parse the bytes the
    // client hands back and compare them with what it sent.
    reply->set_result(job.request);
    return grpc::Status::OK;
  }

  struct Job {
    int type = 0;
    std::string request;      // as the service parsed it, serialised again
    std::string requestType;  // full name of the message the request parsed as
    float progress = 0;
    bool cancelled = false;
  };

  std::mutex mutex;
  std::map<std::string, Job> jobs;  // by ticket uuid
  std::vector<std::string> tokens;  // "authtoken" of every call
  grpc::Status submitStatus = grpc::Status::OK;
  grpc::Status forced = grpc::Status::OK;  // answer of every polling call when not OK
  std::chrono::milliseconds resultDelay{0};
  int submitted = 0, progressCalls = 0, cancelCalls = 0, resultCalls = 0;

 private:
  void record(grpc::ServerContext* context) {
    auto it = context->client_metadata().find("authtoken");
    tokens.push_back(it == context->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size()));
  }
  grpc::Status submit(grpc::ServerContext* context, int type, const google::protobuf::Message& request,
                      calcprotocol::JobTicket* ticket) {
    std::lock_guard<std::mutex> lock(mutex);
    record(context);
    if (!submitStatus.ok()) return submitStatus;
    const std::string uuid = "job-" + std::to_string(++submitted);
    jobs[uuid] = Job{type, request.SerializeAsString(), request.GetDescriptor()->full_name()};
    ticket->set_job_uuid(uuid);
    ticket->set_job_type(static_cast<calcprotocol::JobType>(type));
    ticket->set_unix_timestamp_ns(1);
    return grpc::Status::OK;
  }
};

}  // namespace cloudtest
