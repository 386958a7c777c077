/*
 * Submits one calculation to a remote service over gRPC and then follows it by ticket: the
 * constructor parses the request for the chosen job type, sends it and keeps the returned ticket,
 * which the later calls present again. A fetched result is cached under m_lock and marked by
 * m_done, after which progress, cancel and result answer without the server. The mutex stays held
 * during the fetch itself, so progress and cancel only try it and go on to the server when it is
 * busy.
 */
#include "cloud/CalcJob.h"

#include <climits>

#include "cloud/Crypto.h"
#include "cloud/Endpoints.h"
#include "cloud/Errors.h"
#include "cloud/Frame.h"
#include "cloud/zc.h"
#include "connect/calculation/calcprotocol/calculation.grpc.pb.h"

namespace zc {

namespace {

using Stub = calcprotocol::Calculation::Stub;

// The job's own mapping of a polling call's status; column `for_cancel` treats NOT_FOUND as done.
int32_t poll_code(grpc::StatusCode code, bool for_cancel) {
  switch (code) {
    case grpc::StatusCode::OK:
      return ZC_RESULT_SUCCESS;
    case grpc::StatusCode::CANCELLED:
      return ZC_RESULT_CANCELLATION;
    case grpc::StatusCode::INVALID_ARGUMENT:
      return ZC_RESULT_INVALID_ARGUMENT;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return ZC_RESULT_TIMEOUT;
    case grpc::StatusCode::NOT_FOUND:
      // Cancelling a job the server no longer knows succeeds, while a result fetch for it yields a
      // general error; progress handles NOT_FOUND itself before it gets here.
      return for_cancel ? ZC_RESULT_SUCCESS : ZC_RESULT_GENERAL_ERROR;
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED:
      return ZC_RESULT_AUTH_ERROR;
    case grpc::StatusCode::UNIMPLEMENTED:
      return ZC_RESULT_NOT_IMPLEMENTED;
    default:
      return ZC_RESULT_GENERAL_ERROR;
  }
}

template <class Request>
Request parse_request(const char* bytes, size_t size, const char* message) {
  Request request;
  // The size test must come first, since a size above INT_MAX would not survive the cast to int. A
  // null pointer passes only with size 0, which is parsed as an empty message.
  if (size > static_cast<size_t>(INT_MAX) || (bytes == nullptr && size != 0) ||
      !request.ParseFromArray(bytes, static_cast<int>(size)))
    throw datamodel::InvalidArgument(message);
  return request;
}

calcprotocol::JobTicket ticket_of(const std::string& bytes) {
  calcprotocol::JobTicket ticket;
  ticket.ParseFromString(bytes);
  return ticket;
}

}  // namespace

// The token is base64-encoded because gRPC metadata under a key without the "-bin" suffix carries
// only printable ASCII. Each case parses its request while the call's arguments are evaluated, so
// malformed bytes throw before anything is submitted.
calc_job::calc_job(const std::string& token, int64_t job_type, const char* request, size_t size)
    : m_channel(calc_channel()), m_token_text(base64enc(token)) {
  auto context = context_with_token(kSubmitTimeoutMs, &m_token_text);
  auto stub = calcprotocol::Calculation::NewStub(m_channel);
  calcprotocol::JobTicket ticket;
  grpc::Status status;
  switch (job_type) {
    case calcprotocol::CALC_PHASE_CORR:
      status = stub->PhaseCorr(
          context.get(), parse_request<commondata::PhaseCorrRequest>(request, size, "Bad protobuf argument"), &ticket);
      break;
    case calcprotocol::CALC_PVK_PREPROCESS:
      status = stub->PVKPreprocess(
          context.get(), parse_request<commondata::PVKPreprocessRequest>(request, size, "invalid argument data"),
          &ticket);
      break;
    case calcprotocol::CALC_PVK_CREATE_CHAN:
      status = stub->PVKCreateChan(
          context.get(), parse_request<commondata::PVKCreateChanRequest>(request, size, "invalid argument data"),
          &ticket);
      break;
    case calcprotocol::CALC_PVK_CALC_CHAN:
      status = stub->PVKCalcChan(context.get(),
                                 parse_request<commondata::PVKCalcChanRequest>(request, size, "invalid argument data"),
                                 &ticket);
      break;
    case calcprotocol::CALC_EXPORT_FILTER:
      status = stub->ExportFilter(
          context.get(), parse_request<commondata::FilterExportRequest>(request, size, "invalid argument data"),
          &ticket);
      break;
    default:
      throw datamodel::NotImplemented("Unsupported RPC");
  }
  throw_status(status);
  // Kept as serialized bytes that ticket_of turns back into a message for each call. No method
  // below changes them, so progress and cancel can read them without the lock.
  m_ticket = ticket.SerializeAsString();
}

// False can also mean that the mutex is busy, for instance while another thread waits in result;
// the caller is never blocked.
bool calc_job::is_done() {
  std::unique_lock<std::mutex> lock(m_lock, std::try_to_lock);
  return lock.owns_lock() && m_done;
}

int32_t calc_job::progress(float* progress) {
  {
    std::unique_lock<std::mutex> lock(m_lock, std::try_to_lock);
    if (lock.owns_lock() && m_done) {
      *progress = 1.0f;
      return ZC_RESULT_SUCCESS;
    }
  }
  auto context = context_with_token(kProgressTimeoutMs, &m_token_text);
  calcprotocol::Progress reply;
  const grpc::Status status =
      calcprotocol::Calculation::NewStub(m_channel)->GetProgress(context.get(), ticket_of(m_ticket), &reply);
  if (status.ok()) {
    *progress = reply.progress();
    return ZC_RESULT_SUCCESS;
  }
  // A job missing on the server counts as finished and reports 1.0. For the other errors *progress
  // stays unwritten.
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) {
    logw(
        "progress was called for job that was not found, assuming that the job was retired by zc_calc_result, "
        "server said: " +
        status.error_message());
    *progress = 1.0f;
    return ZC_RESULT_SUCCESS;
  }
  loge("progress call got error code " + std::to_string(static_cast<int>(status.error_code())) +
       " from server with message: " + status.error_message());
  return poll_code(status.error_code(), false);
}

int32_t calc_job::cancel() {
  {
    std::unique_lock<std::mutex> lock(m_lock, std::try_to_lock);
    if (lock.owns_lock() && m_done) return ZC_RESULT_SUCCESS;
  }
  auto context = context_with_token(kCancelTimeoutMs, &m_token_text);
  calcprotocol::Void reply;
  const grpc::Status status =
      calcprotocol::Calculation::NewStub(m_channel)->CancelCalculation(context.get(), ticket_of(m_ticket), &reply);
  // Success here does not set m_done, so a later result call still asks the server.
  return poll_code(status.error_code(), true);
}

int32_t calc_job::result(const char** data, size_t* size) {
  {
    std::unique_lock<std::mutex> lock(m_lock, std::try_to_lock);
    if (lock.owns_lock() && m_done) {
      *data = m_result.data();
      *size = m_result.size();
      return ZC_RESULT_SUCCESS;
    }
  }
  // This time the lock is waited for: a second caller sleeps through the first one's fetch, then
  // finds m_done set and shares its result instead of fetching again.
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_done) {
    *data = m_result.data();
    *size = m_result.size();
    return ZC_RESULT_SUCCESS;
  }
  auto context = context_with_token(kResultTimeoutMs, &m_token_text);
  calcprotocol::CalcResult reply;
  const grpc::Status status =
      calcprotocol::Calculation::NewStub(m_channel)->GetResult(context.get(), ticket_of(m_ticket), &reply);
  if (status.ok()) {
    // The caller gets pointers into m_result, not a copy. They stay valid as long as the job
    // lives, because m_done prevents a second assignment. After a failure m_done remains false, so
    // the next call fetches again.
    m_result = reply.result();
    *data = m_result.data();
    *size = m_result.size();
    m_done = true;
  } else {
    loge("result call got error code " + std::to_string(static_cast<int>(status.error_code())) +
         " from server with message: " + status.error_message());
  }
  m_result_code = poll_code(status.error_code(), false);
  return m_result_code;
}

}  // namespace zc
