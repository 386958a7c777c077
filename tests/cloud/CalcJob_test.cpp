// Calculation jobs against a fake calculation service over TLS on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeCalcService.h"
#include "TestAuthority.h"
#include "cloud/CalcJob.h"
#include "cloud/Crypto.h"
#include "cloud/Errors.h"
#include "cloud/zc.h"
#include "support/TestSupport.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace {

// Ten bytes, counted by hand: 3 for "raw", 1 for \x01, 5 for "token", 1 for \xff. The two bytes
// outside plain text show whether a token survives the trip to the service, where it is expected
// in base64.
const std::string kToken("raw\x01token\xff", 10);

// Holds the one fake service and the one library session that the tests share. Members are
// destroyed in reverse order, so the server goes before the service it points to, and the folder
// outlives the authority built in it.
struct CalcWorld : ::testing::Environment {
  void SetUp() override {
    authority = std::make_unique<cloudtest::TestAuthority>(folder, "calc");
    server = std::make_unique<cloudtest::TlsServer>(*authority, std::vector<grpc::Service*>{&service});
    // Both variables are set before zc_initialize, so the library starts with the test authority
    // and the test server's address already in its environment. setenv copies its value, so the
    // temporary strings may go.
    setenv("ZOLVA_CA_OVERRIDE", authority->caPem().c_str(), 1);
    setenv("ZOLVA_CONNECT_CALC_TEST_SERVER", server->address().c_str(), 1);
    ASSERT_EQ(zc_initialize("calc-test", "1.0.0"), ZC_RESULT_SUCCESS);
  }
  void TearDown() override {
    // The library shuts down while the server still runs, so it never outlives the peer it talks
    // to.
    zc_terminate();
    server.reset();
  }
  testsupport::TempDir folder{"zhp-cloud-calc"};
  std::unique_ptr<cloudtest::TestAuthority> authority;
  cloudtest::FakeCalcService service;
  std::unique_ptr<cloudtest::TlsServer> server;
};
// Runs during static initialization, before any test starts. googletest owns and deletes the
// environment; `world` only borrows it.
CalcWorld* world = static_cast<CalcWorld*>(::testing::AddGlobalTestEnvironment(new CalcWorld));

// Puts the shared service back to plain answers before each test. Job numbers and call counters
// are not reset, so tests must compare counters with an earlier reading instead of a fixed number.
class CalcJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(world->service.mutex);
    world->service.forced = grpc::Status::OK;
    world->service.submitStatus = grpc::Status::OK;
    world->service.resultDelay = std::chrono::milliseconds(0);
    world->service.tokens.clear();
  }
  // Takes a pointer to member, so one helper reads any int counter. It locks the service mutex
  // itself, and a caller already holding that mutex would lock it twice.
  static int calls(int cloudtest::FakeCalcService::*counter) {
    std::lock_guard<std::mutex> lock(world->service.mutex);
    return world->service.*counter;
  }
  // The forced status stays until it is replaced: a later force(OK) or the next SetUp ends it.
  static void force(grpc::StatusCode code) {
    std::lock_guard<std::mutex> lock(world->service.mutex);
    world->service.forced = grpc::Status(code, "forced answer");
  }
};

template <class Error>
void expectError(const std::function<void()>& call, const std::string& text) {
  // Checks both the exception type and its exact text. An exception of another type is not caught
  // here and leaves through the test body, which googletest reports as a failure.
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// A request of each job type with its fields set, so a request that reaches the service as another
// message, or loses bytes on the way, shows.
struct JobCase {
  // The job type number handed to calc_job; it decides which message the bytes are parsed as.
  int64_t type;
  // Held by its base class, so the test loop can serialize, parse and compare every request type
  // through reflection.
  std::shared_ptr<google::protobuf::Message> request;
  std::string field;  // one field of `request` that the result must give back
};

std::vector<JobCase> jobCases() {
  auto phase = std::make_shared<commondata::PhaseCorrRequest>();
  phase->set_device_uuid(std::string(16, '\x11'));
  phase->set_system("system octets");
  // The explicit length 3 keeps the leading zero byte; built from the bare literal, the string
  // would end there and be empty.
  phase->set_parameters(std::string("\x00\x01\xfe", 3));
  auto preprocess = std::make_shared<commondata::PVKPreprocessRequest>();
  preprocess->set_measurement_uuid(std::string(16, '\x22'));
  preprocess->set_pvk_design_uuid(std::string(16, '\x23'));
  auto create = std::make_shared<commondata::PVKCreateChanRequest>();
  create->set_pvk_design_uuid(std::string(16, '\x33'));
  create->mutable_chan_spec()->set_input_channel_index(3);
  create->mutable_chan_spec()->add_support_speaker_indicies(7);
  create->set_pvk_chan_params_uuid(std::string(16, '\x34'));
  auto calc = std::make_shared<commondata::PVKCalcChanRequest>();
  // Each id repeats its own byte, so an id that lands in another field is noticed.
  calc->set_pvk_design_uuid(std::string(16, '\x44'));
  calc->set_pvk_chan_params_uuid(std::string(16, '\x45'));
  calc->set_pvk_filter_uuid(std::string(16, '\x46'));
  auto exportFilter = std::make_shared<commondata::FilterExportRequest>();
  exportFilter->set_filter_type(commondata::ZOLVA_TKMX);
  exportFilter->set_topology_data("topology");
  exportFilter->set_filter_design_uuid(std::string(16, '\x55'));
  return {{100, phase, "device_uuid"},
          {200, preprocess, "measurement_uuid"},
          {201, create, "pvk_chan_params_uuid"},
          {202, calc, "pvk_filter_uuid"},
          {400, exportFilter, "filter_design_uuid"}};
}

TEST_F(CalcJobTest, EveryJobTypeRunsFromSubmissionToResult) {
  using cloudtest::FakeCalcService;
  for (const JobCase& c : jobCases()) {
    const int64_t type = c.type;
    SCOPED_TRACE(type);
    const std::string request = c.request->SerializeAsString();
    // The constructor submits the job before it returns; the lookup below relies on that to find
    // the newest job under the current `submitted` number.
    zc::calc_job job(kToken, type, request.data(), request.size());
    {
      // The service parsed the request as the message of the job's type, with nothing lost.
      std::lock_guard<std::mutex> lock(world->service.mutex);
      // With submitted at 3, the key is "job-3". The lock ends with this block because calls()
      // takes the same mutex further down.
      const FakeCalcService::Job& seen = world->service.jobs["job-" + std::to_string(world->service.submitted)];
      EXPECT_EQ(seen.type, type);
      EXPECT_EQ(seen.requestType, c.request->GetDescriptor()->full_name());
      EXPECT_EQ(seen.request, request);
    }
    EXPECT_FALSE(job.is_done());
    float progress = -1;
    // At most ten polls, so a job that never reaches 1.0 fails the next check instead of hanging
    // the test.
    for (int i = 0; i < 10 && progress < 1.0f; ++i) ASSERT_EQ(job.progress(&progress), ZC_RESULT_SUCCESS);
    EXPECT_EQ(progress, 1.0f);
    const char* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(job.result(&data, &size), ZC_RESULT_SUCCESS);
    // The result bytes are the service's message, whole: they parse, and a field set in the request
    // comes back.
    std::unique_ptr<google::protobuf::Message> answer(c.request->New());
    ASSERT_TRUE(answer->ParseFromArray(data, static_cast<int>(size)));
    const google::protobuf::FieldDescriptor* field = answer->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(answer->GetReflection()->GetString(*answer, field),
              c.request->GetReflection()->GetString(*c.request, field));
    EXPECT_EQ(answer->SerializeAsString(), request);
    EXPECT_TRUE(job.is_done());

    // Once done, the job answers from itself.
    const int progressCalls = calls(&FakeCalcService::progressCalls);
    const int cancelCalls = calls(&FakeCalcService::cancelCalls);
    const int resultCalls = calls(&FakeCalcService::resultCalls);
    // Cleared first, so the 1.0 checked next must have been written by this call.
    progress = 0;
    EXPECT_EQ(job.progress(&progress), ZC_RESULT_SUCCESS);
    EXPECT_EQ(progress, 1.0f);
    EXPECT_EQ(job.cancel(), ZC_RESULT_SUCCESS);
    const char* again = nullptr;
    EXPECT_EQ(job.result(&again, &size), ZC_RESULT_SUCCESS);
    // The same pointer, not just equal bytes: the job keeps its result and hands out that buffer
    // again.
    EXPECT_EQ(again, data);
    EXPECT_EQ(calls(&FakeCalcService::progressCalls), progressCalls);
    EXPECT_EQ(calls(&FakeCalcService::cancelCalls), cancelCalls);
    EXPECT_EQ(calls(&FakeCalcService::resultCalls), resultCalls);
  }
  std::lock_guard<std::mutex> lock(world->service.mutex);
  for (const std::string& token : world->service.tokens) EXPECT_EQ(token, zc::base64enc(kToken));
}

TEST_F(CalcJobTest, UnsupportedTypesAndBadRequestsAreRefusedBeforeAnyCall) {
  // 0x0a announces a length-delimited field 1 and 0x05 a length of five, but only two bytes
  // follow. The literal is split because "\x05ab" would be read as one hex escape.
  const std::string bad(
      "\x0a\x05"
      "ab",
      4);  // a length past the end
  // The data is malformed as well, so getting NotImplemented shows that the type is checked before
  // the request is parsed.
  for (int64_t type : {int64_t{0}, int64_t{300}, int64_t{-1}, int64_t{1} << 40})
    expectError<datamodel::NotImplemented>([&] { zc::calc_job(kToken, type, bad.data(), bad.size()); },
                                           "Unsupported RPC");
  expectError<datamodel::InvalidArgument>([&] { zc::calc_job(kToken, 100, bad.data(), bad.size()); },
                                          "Bad protobuf argument");
  for (int64_t type : {200, 201, 202, 400})
    expectError<datamodel::InvalidArgument>([&] { zc::calc_job(kToken, type, bad.data(), bad.size()); },
                                            "invalid argument data");
  // A null pointer with a nonzero size is refused; the other tests pass "" with size 0, which is
  // accepted as a message with no fields set.
  EXPECT_THROW(zc::calc_job(kToken, 400, nullptr, 5), datamodel::InvalidArgument);
  std::lock_guard<std::mutex> lock(world->service.mutex);
  // SetUp emptied the list, so an entry here would mean that a refused job had still reached the
  // service.
  EXPECT_TRUE(world->service.tokens.empty());
}

TEST_F(CalcJobTest, FailedSubmissionThrowsTheStatusError) {
  {
    std::lock_guard<std::mutex> lock(world->service.mutex);
    world->service.submitStatus = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token expired");
  }
  // A refused submission surfaces from the constructor, so no job object exists afterwards. The
  // service's status message becomes the exception text unchanged.
  expectError<datamodel::AuthError>([] { zc::calc_job(kToken, 400, "", 0); }, "token expired");
}

TEST_F(CalcJobTest, ACancelledJobEndsCancelled) {
  zc::calc_job job(kToken, 100, "", 0);
  EXPECT_EQ(job.cancel(), ZC_RESULT_SUCCESS);
  float progress = -1;
  EXPECT_EQ(job.progress(&progress), ZC_RESULT_CANCELLATION);
  // The -1 here and the 77 below are markers: a cancelled job must leave the caller's outputs
  // untouched.
  EXPECT_EQ(progress, -1);
  const char* data = nullptr;
  size_t size = 77;
  EXPECT_EQ(job.result(&data, &size), ZC_RESULT_CANCELLATION);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 77u);
  EXPECT_FALSE(job.is_done());
}

TEST_F(CalcJobTest, StatusesOfPollingCallsMapToTheJobsCodes) {
  struct Case {
    grpc::StatusCode status;
    int32_t progress, cancel, result;
  };
  // Columns are the status, then the codes expected from progress, cancel and result. For
  // NOT_FOUND, progress and cancel give 0 while result gives 1, as there is nothing left to fetch.
  const Case cases[] = {
      {grpc::StatusCode::NOT_FOUND, 0, 0, 1},        {grpc::StatusCode::DEADLINE_EXCEEDED, 4, 4, 4},
      {grpc::StatusCode::INVALID_ARGUMENT, 2, 2, 2}, {grpc::StatusCode::PERMISSION_DENIED, 9, 9, 9},
      {grpc::StatusCode::UNAUTHENTICATED, 9, 9, 9},  {grpc::StatusCode::UNAVAILABLE, 1, 1, 1},
      {grpc::StatusCode::ALREADY_EXISTS, 1, 1, 1},   {grpc::StatusCode::UNIMPLEMENTED, 99, 99, 99},
      {grpc::StatusCode::CANCELLED, 5, 5, 5},
  };
  // One job goes through all the rows, which works only because no failure marks it done.
  zc::calc_job job(kToken, 202, "", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    force(c.status);
    float progress = -1;
    EXPECT_EQ(job.progress(&progress), c.progress);
    // Only NOT_FOUND writes a progress: the job is taken as retired.
    EXPECT_EQ(progress, c.status == grpc::StatusCode::NOT_FOUND ? 1.0f : -1.0f);
    EXPECT_EQ(job.cancel(), c.cancel);
    const char* data = nullptr;
    // The size pointer may be null here, and a failing call must leave `data` null.
    EXPECT_EQ(job.result(&data, nullptr), c.result);
    EXPECT_EQ(data, nullptr);
    EXPECT_FALSE(job.is_done());
  }
  // A failed result asks again next time.
  force(grpc::StatusCode::OK);
  const char* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(job.result(&data, &size), ZC_RESULT_SUCCESS);
  EXPECT_TRUE(job.is_done());
}

TEST_F(CalcJobTest, ConcurrentResultsMakeOneCall) {
  zc::calc_job job(kToken, 400, "", 0);
  {
    std::lock_guard<std::mutex> lock(world->service.mutex);
    // The delay holds the first result call open long enough for the second thread to arrive while
    // it is running. If a thread does come late, the kept result still makes it one call.
    world->service.resultDelay = std::chrono::milliseconds(200);
  }
  const int before = calls(&cloudtest::FakeCalcService::resultCalls);
  const char* data[2] = {};
  size_t size[2] = {};
  int32_t code[2] = {-1, -1};
  std::thread a([&] { code[0] = job.result(&data[0], &size[0]); });
  std::thread b([&] { code[1] = job.result(&data[1], &size[1]); });
  // While a result is under way, the others never wait for it.
  float progress = 0;
  EXPECT_EQ(job.progress(&progress), ZC_RESULT_SUCCESS);
  // Both joins come before the checks: the threads write into these locals by reference, and
  // reading them earlier would be a data race.
  a.join();
  b.join();
  EXPECT_EQ(code[0], ZC_RESULT_SUCCESS);
  EXPECT_EQ(code[1], ZC_RESULT_SUCCESS);
  EXPECT_EQ(data[0], data[1]);
  EXPECT_EQ(size[0], size[1]);
  EXPECT_EQ(calls(&cloudtest::FakeCalcService::resultCalls), before + 1);
}

}  // namespace
