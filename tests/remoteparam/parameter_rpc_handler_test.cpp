#include "remoteparam/ParameterRpcHandler.h"

#include "support/TestSupport.h"

#include <dirent.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zio::parameter::Id;
using zio::parameter::Ids;
using zio::parameter::ParamInfo;
using zio::parameter::ParamNotify;
using zio::parameter::ParamValues;
using zio::parameter::ParamVoid;

// NNG 1.5.2 loses a message that is in flight to a subscriber while that subscriber's socket
// closes (fixed in later NNG releases). Streams that end while changes are published hit it; the
// message belongs to NNG from nng_send on, so the report says nothing about this code.
extern "C" const char* __lsan_default_suppressions() { return "leak:nng_send\n"; }

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

ParamInfo makeInfo(int id, double min, double def, double max, double step) {
  ParamInfo info;
  info.mutable_id()->set_id(id);
  info.set_name("param " + std::to_string(id));
  info.set_min(min);
  info.set_default_(def);
  info.set_max(max);
  info.set_step_size(step);
  return info;
}

// A parameter of the application: a value behind a lock and a record of what was set.
struct Backing {
  std::mutex mutex;
  double value = 0.0;
  std::vector<double> applied;
  bool throwOnSet = false;

  double get() {
    std::lock_guard<std::mutex> lock(mutex);
    return value;
  }
  bool set(double v) {
    std::lock_guard<std::mutex> lock(mutex);
    if (throwOnSet) throw std::runtime_error("setter broke");
    applied.push_back(v);
    const bool changed = v != value;
    value = v;
    return changed;
  }
  std::vector<double> takeApplied() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(applied, {});
  }
};

size_t threadCount() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// One open notification stream, read on a thread of its own.
class StreamClient {
 public:
  StreamClient(zio::parameter::Parameter::Stub& stub, const std::string& userAgent = "") {
    if (!userAgent.empty()) m_context.AddMetadata("zio-user-agent", userAgent);
    m_reader = stub.ParameterNotification(&m_context, ParamVoid());
    m_reader->WaitForInitialMetadata();  // the server subscribed: later changes reach us
    m_thread = std::thread([this] {
      ParamNotify notify;
      while (m_reader->Read(&notify)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(notify);
        m_arrived.notify_all();
      }
      m_status = m_reader->Finish();
    });
  }
  ~StreamClient() { cancel(); }

  // Waits until `count` messages arrived in all; answers them.
  std::vector<ParamNotify> waitFor(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_arrived.wait_for(lock, timeout, [&] { return m_received.size() >= count; });
    return std::vector<ParamNotify>(m_received.begin(), m_received.end());
  }
  size_t receivedCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.size();
  }
  grpc::Status cancel() {
    if (m_thread.joinable()) {
      m_context.TryCancel();
      m_thread.join();
    }
    return m_status;
  }

 private:
  grpc::ClientContext m_context;
  std::unique_ptr<grpc::ClientReader<ParamNotify>> m_reader;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::deque<ParamNotify> m_received;
  grpc::Status m_status;
};

std::vector<int> idsOf(const ParamNotify& n) {
  std::vector<int> ids;
  for (const Id& id : n.ids().ids()) ids.push_back(id.id());
  return ids;
}

class ParameterRpcHandlerTest : public ::testing::Test {
 protected:
  // Ids 1 and 2 are the two input-EQ shelves (-2 .. 7 dB, default 0, step 0.1); 3 has no step;
  // 4 has its default at its maximum, 5 at its minimum.
  void SetUp() override {
    handler = std::make_shared<ParameterRpcHandler>();
    const std::map<int, ParamInfo> infos = {{1, makeInfo(1, -2, 0, 7, 0.1)},
                                            {2, makeInfo(2, -2, 0, 7, 0.1)},
                                            {3, makeInfo(3, -2, 0, 7, 0.0)},
                                            {4, makeInfo(4, -10, 0, 0, 0.5)},
                                            {5, makeInfo(5, 0, 0, 10, 0.5)}};
    for (const auto& [id, info] : infos) {
      Backing& b = backing[id];
      handler->addParameter(
          id, info, [&b] { return b.get(); }, [&b](double v) { return b.set(v); });
    }
    start();
  }

  void start() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(handler.get());
    server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    ASSERT_GT(port, 0);
    stub = zio::parameter::Parameter::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  int port = 0;

  void TearDown() override {
    if (server) server->Shutdown(std::chrono::system_clock::now() + 2s);
  }

  grpc::Status set(const std::vector<std::pair<int, double>>& values, bool normalized = false,
                   const char* userAgent = nullptr) {
    grpc::ClientContext context;
    if (userAgent) context.AddMetadata("zio-user-agent", userAgent);
    ParamValues request;
    for (const auto& [id, value] : values) {
      auto* v = request.add_values();
      v->mutable_id()->set_id(id);
      v->set_value(value);
    }
    ParamVoid response;
    return normalized ? stub->SetParameterValuesNormalized(&context, request, &response)
                      : stub->SetParameterValues(&context, request, &response);
  }

  grpc::Status get(const std::vector<int>& ids, std::vector<double>* values, bool normalized = false) {
    grpc::ClientContext context;
    Ids request;
    for (int id : ids) request.add_ids()->set_id(id);
    ParamValues response;
    const grpc::Status status = normalized ? stub->GetParameterValuesNormalized(&context, request, &response)
                                           : stub->GetParameterValues(&context, request, &response);
    values->clear();
    for (const auto& v : response.values()) values->push_back(v.value());
    return status;
  }

  std::shared_ptr<ParameterRpcHandler> handler;
  std::map<int, Backing> backing;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<zio::parameter::Parameter::Stub> stub;
};

TEST_F(ParameterRpcHandlerTest, IdsAndInfoComeFromTheRegistrations) {
  grpc::ClientContext c1;
  Ids ids;
  ASSERT_TRUE(stub->GetParameterIds(&c1, ParamVoid(), &ids).ok());
  std::vector<int> got;
  for (const Id& id : ids.ids()) got.push_back(id.id());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));

  grpc::ClientContext c2;
  Id id;
  id.set_id(4);
  ParamInfo info;
  ASSERT_TRUE(stub->GetParameterInfo(&c2, id, &info).ok());
  EXPECT_EQ(info.name(), "param 4");
  EXPECT_EQ(info.min(), -10.0);
  EXPECT_EQ(info.step_size(), 0.5);

  grpc::ClientContext c3;
  id.set_id(99);
  const grpc::Status missing = stub->GetParameterInfo(&c3, id, &info);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(missing.error_message(), "Param ID not found");

  EXPECT_THROW(handler->addParameter(
                   3, makeInfo(3, 0, 0, 1, 0), [] { return 0.0; }, [](double) { return true; }),
               std::runtime_error);
  std::vector<double> values;
  ASSERT_TRUE(get({3}, &values).ok());
  backing[3].set(1.5);
  ASSERT_TRUE(get({3, 3}, &values).ok());
  EXPECT_EQ(values, (std::vector<double>{1.5, 1.5}));  // the first registration stays
}

TEST(ParameterRpcHandlerEmpty, EmptyTableAnswersNoIdsAndNoInfo) {
  ParameterRpcHandler handler;
  grpc::ServerContext context;
  Ids ids;
  EXPECT_TRUE(handler.GetParameterIds(&context, nullptr, &ids).ok());
  EXPECT_EQ(ids.ids_size(), 0);
  Id id;
  ParamInfo info;
  const grpc::Status status = handler.GetParameterInfo(&context, &id, &info);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "Param ID not found");
}

TEST_F(ParameterRpcHandlerTest, SetValuesAreRoundedToTheStepAndLimitedToTheRange) {
  struct Case {
    int id;
    double request;
    double applied;
  };
  const std::vector<Case> cases = {
      {1, -0.25, -0.3},  // halves round away from zero
      {1, 0.25, 0.3},   {1, 9.0, 7.0},    {1, -5.0, -2.0},
      {1, 3.14, 3.1},   {1, -2.04, -2.0}, {3, 1.234567, 1.234567},  // no step: unrounded, still limited
      {3, 100.0, 7.0},  {4, -3.3, -3.5},  {4, 0.2, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + ": " + std::to_string(c.request));
    ASSERT_TRUE(set({{c.id, c.request}}).ok());
    const std::vector<double> applied = backing[c.id].takeApplied();
    ASSERT_EQ(applied.size(), 1u);
    // The device holds its values in single precision.
    EXPECT_EQ(static_cast<float>(applied[0]), static_cast<float>(c.applied));
  }
}

TEST_F(ParameterRpcHandlerTest, NormalisedScaleMapsMinDefaultMaxToMinusOneZeroOne) {
  struct Read {
    int id;
    double plain, normalized;
  };
  for (const Read& r : {Read{1, -1.0, -0.5},
                        {1, 3.5, 0.5},
                        {1, -2.0, -1.0},
                        {1, 7.0, 1.0},
                        {1, 0.0, 0.0},
                        {1, 14.0, 2.0},  // outside the range maps outside the scale, unclamped
                        {4, -5.0, -0.5},
                        {4, 0.0, 0.0},  // default at the maximum
                        {5, 5.0, 0.5},
                        {5, 0.0, 0.0}}) {
    SCOPED_TRACE(std::to_string(r.id) + ": " + std::to_string(r.plain));
    backing[r.id].set(r.plain);
    std::vector<double> values;
    ASSERT_TRUE(get({r.id}, &values, true).ok());
    ASSERT_EQ(values.size(), 1u);
    EXPECT_DOUBLE_EQ(values[0], r.normalized);
  }

  backing[1].takeApplied();
  struct Write {
    double normalized, applied;
  };
  for (const Write& w : {Write{-1.0, -2.0}, {-0.5, -1.0}, {0.0, 0.0}, {1.0, 7.0}, {0.5, 3.5}, {3.0, 7.0}}) {
    SCOPED_TRACE(w.normalized);
    ASSERT_TRUE(set({{1, w.normalized}}, true).ok());
    const std::vector<double> applied = backing[1].takeApplied();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(static_cast<float>(applied[0]), static_cast<float>(w.applied));
  }
}

TEST_F(ParameterRpcHandlerTest, RefusedRequestsChangeNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, double>> values;
    bool normalized;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown id after a known one", {{1, 1.0}, {42, 1.0}}, false, "Parameter with id 42 not found"},
      {"unknown id, normalised", {{-7, 0.5}, {1, 0.5}}, true, "Parameter with id -7 not found"},
      {"NaN", {{1, 1.0}, {2, kNaN}}, false, "Value nan for parameter with id 2 is not accepted"},
      {"infinity", {{1, 1.0}, {2, kInf}}, false, "Value inf for parameter with id 2 is not accepted"},
      {"minus infinity, normalised", {{2, -kInf}}, true, "Value -inf for parameter with id 2 is not accepted"},
      {"NaN, normalised", {{1, 0.1}, {3, kNaN}}, true, "Value nan for parameter with id 3 is not accepted"},
  };
  StreamClient stream(*stub);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status status = set(c.values, c.normalized);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), c.message);
    for (auto& [id, b] : backing) EXPECT_TRUE(b.takeApplied().empty()) << "parameter " << id;
  }

  std::vector<double> values;
  for (bool normalized : {false, true}) {
    const grpc::Status status = get({1, 8}, &values, normalized);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "Parameter with id 8 not found");
    EXPECT_TRUE(values.empty());
  }
  // A marker change: nothing the refused requests did came before it.
  handler->notifyChangedParameters({1}, "marker");
  const auto received = stream.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].change_id(), "marker");
}

// Sends `bytes` as the request of `method` ("/zio.parameter.Parameter/...") as they are, parsed or
// not; answers the status and, on success, the answer's bytes.
grpc::Status rawCall(grpc::Channel& channel, const std::string& method, const std::string& bytes,
                     std::string* answer = nullptr) {
  grpc::GenericStub stub(std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::CompletionQueue queue;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  grpc::Slice slice(bytes.data(), bytes.size());
  const grpc::ByteBuffer request(&slice, 1);
  auto call = stub.PrepareUnaryCall(&context, method, request, &queue);
  call->StartCall();
  grpc::ByteBuffer response;
  grpc::Status status;
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  EXPECT_TRUE(queue.Next(&tag, &ok));
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  if (answer && status.ok()) {
    std::vector<grpc::Slice> slices;
    answer->clear();
    if (response.Dump(&slices).ok())
      for (const auto& s : slices) answer->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return status;
}

// `message` followed by a field no version of the schema knows (number 15, bytes) so that the
// whole is exactly `size` bytes: a parser skips it, the bound counts it.
std::string paddedTo(const std::string& message, size_t size) {
  const auto varint = [](size_t n) {
    std::string out;
    for (; n >= 0x80; n >>= 7) out += char(0x80 | (n & 0x7f));
    return out + char(n);
  };
  for (size_t padding = 0;; ++padding) {
    const std::string field = char(15 << 3 | 2) + varint(padding) + std::string(padding, 'p');
    if (message.size() + field.size() == size) return message + field;
    if (message.size() + field.size() > size) throw std::logic_error("no padding reaches the size");
  }
}

// A request is measured before it is parsed: one past its method's bound is refused for its size
// even when it could not be parsed at all, while one of exactly the bound is parsed and served,
// with the unknown field in it skipped. Floods of large requests leave the service answering.
TEST_F(ParameterRpcHandlerTest, RequestsPastTheirMethodsBoundAreRefusedBeforeTheyAreParsed) {
  Ids threeIds;
  for (int id : {1, 2, 3}) threeIds.add_ids()->set_id(id);
  ParamValues twoValues;
  for (int id : {1, 2}) {
    auto* v = twoValues.add_values();
    v->mutable_id()->set_id(id);
    v->set_value(id == 1 ? 1.0 : 0.5);
  }
  Id four;
  four.set_id(4);
  const size_t small = ParameterRpcHandler::kMaxSmallRequestBytes;
  const size_t large = ParameterRpcHandler::kMaxValueRequestBytes;
  const struct {
    const char* method;
    size_t bound;
    std::string request;  // within the bound, served
  } cases[] = {
      {"GetParameterIds", small, ParamVoid().SerializeAsString()},
      {"GetParameterInfo", small, four.SerializeAsString()},
      {"GetParameterValues", large, threeIds.SerializeAsString()},
      {"SetParameterValues", large, twoValues.SerializeAsString()},
      {"GetParameterValuesNormalized", large, threeIds.SerializeAsString()},
      {"SetParameterValuesNormalized", large, twoValues.SerializeAsString()},
  };
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string path = std::string("/zio.parameter.Parameter/") + c.method;
    // Bytes no parser takes: the size alone answers.
    grpc::Status status = rawCall(*channel, path, std::string(c.bound + 1, '\xff'));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    EXPECT_EQ(status.error_message(), "Request of " + std::to_string(c.bound + 1) + " bytes; at most " +
                                          std::to_string(c.bound) + " are taken");
    status = rawCall(*channel, path, paddedTo(c.request, c.bound + 1));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    // The same bytes within the bound are parsed, and refused as what they are.
    status = rawCall(*channel, path, std::string(16, '\xff'));
    EXPECT_NE(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_FALSE(status.ok());
    std::string answer;
    status = rawCall(*channel, path, paddedTo(c.request, c.bound), &answer);
    EXPECT_TRUE(status.ok()) << status.error_message();
    if (std::string(c.method) == "GetParameterValues") {
      ParamValues values;
      ASSERT_TRUE(values.ParseFromString(answer));
      EXPECT_EQ(values.values_size(), 3);
    }
  }
  EXPECT_EQ(backing[1].takeApplied(), (std::vector<double>{1.0, 7.0})) << "plain 1 and normalised 1";

  // A flood of well-formed requests of 3.4 MB, each a hundred thousand values and more, on four
  // threads, and a client served meanwhile.
  ParamValues huge;
  for (int i = 0; i < 230000; ++i) {
    auto* v = huge.add_values();
    v->mutable_id()->set_id(1);
    v->set_value(1.0);
  }
  const std::string hugeBytes = huge.SerializeAsString();
  ASSERT_GT(hugeBytes.size(), 3400000u);
  std::atomic<int> refused{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t)
    flood.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (rawCall(*channel, "/zio.parameter.Parameter/SetParameterValues", hugeBytes).error_code() ==
            grpc::StatusCode::RESOURCE_EXHAUSTED)
          ++refused;
    });
  std::vector<double> values;
  EXPECT_TRUE(get({1, 2}, &values).ok());
  for (auto& t : flood) t.join();
  EXPECT_EQ(refused.load(), 40);
  EXPECT_TRUE(backing[1].takeApplied().empty());
  EXPECT_TRUE(set({{2, 3.0}}).ok());
}

TEST_F(ParameterRpcHandlerTest, FailingAccessorsAnswerUnknownAndKeepWhatWasApplied) {
  StreamClient stream(*stub);
  backing[2].throwOnSet = true;
  const grpc::Status status = set({{1, 1.0}, {2, 1.0}, {3, 1.0}});
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "Unexpected error in RPC handling");
  EXPECT_EQ(backing[1].takeApplied(), std::vector<double>{1.0});
  EXPECT_TRUE(backing[3].takeApplied().empty());

  ParameterRpcHandler bare;
  bare.addParameter(1, makeInfo(1, 0, 0, 1, 0), nullptr, nullptr);
  grpc::ServerContext context;
  Ids ids;
  ids.add_ids()->set_id(1);
  ParamValues values;
  EXPECT_EQ(bare.GetParameterValues(&context, &ids, &values).error_code(), grpc::StatusCode::UNKNOWN);

  handler->notifyChangedParameters({9}, "marker");
  const auto received = stream.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].change_id(), "marker") << "the failed set published nothing";
}

TEST_F(ParameterRpcHandlerTest, StreamsGetEachChangeOnceWithItsOrigin) {
  testsupport::LogCapture log(zolva::log::DEBUG);
  StreamClient first(*stub, "tool-a");
  StreamClient second(*stub);

  // The client's own set reaches its own stream too; an unchanged value and an empty request
  // publish nothing.
  ASSERT_TRUE(set({{1, 2.0}, {2, 0.0}, {3, 1.0}}, false, "tool-a").ok());  // 2 keeps its value
  ASSERT_TRUE(set({}, false, "tool-a").ok());
  ASSERT_TRUE(set({{1, 0.5}}, false, "").ok());
  ASSERT_TRUE(set({{1, 0.7}}).ok());
  const std::string longAgent(200, 'x');
  ASSERT_TRUE(set({{1, 0.8}}, false, longAgent.c_str()).ok());
  std::vector<int> many;
  for (int i = 0; i < 17; ++i) many.push_back(100 + i);
  handler->notifyChangedParameters(many, "marwen");
  handler->notifyChangedParameters({}, "nothing");

  for (StreamClient* stream : {&first, &second}) {
    const auto got = stream->waitFor(6);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].change_id(), "tool-a");
    EXPECT_EQ(idsOf(got[0]), (std::vector<int>{1, 3}));
    EXPECT_EQ(got[1].change_id(), "empty");
    EXPECT_EQ(got[2].change_id(), "none");
    EXPECT_EQ(got[3].change_id(), std::string(128, 'x'));
    EXPECT_EQ(got[4].change_id(), "marwen");
    EXPECT_EQ(idsOf(got[4]), std::vector<int>(many.begin(), many.begin() + 16));
    EXPECT_EQ(got[5].change_id(), "marwen");
    EXPECT_EQ(idsOf(got[5]), std::vector<int>{116});
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(first.receivedCount(), 6u);

  EXPECT_EQ(first.cancel().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(second.cancel().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(log.has(zolva::log::DEBUG, "enter, client=tool-a", "ParameterNotification"));
  EXPECT_TRUE(log.has(zolva::log::DEBUG, "enter, client=none", "ParameterNotification"));
  // The server ends each call within its 50 ms cancellation poll; the sink must outlive that.
  for (const char* exit : {"exit, client=tool-a", "exit, client=none"}) {
    for (int i = 0; i < 250 && !log.has(zolva::log::DEBUG, exit); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(log.has(zolva::log::DEBUG, exit, "ParameterNotification")) << exit;
  }
}

TEST_F(ParameterRpcHandlerTest, CancelledStreamsLeaveNoThreadBehind) {
  // The first round lets the server's own thread pool grow to what the load needs; rounds after
  // it must end near where it ended. Each stream holds a subscriber thread while it is open, so a
  // leak would add kStreams threads per round; gRPC's pool alone may keep a poller or two more on a
  // loaded machine, which is not what this test is about.
  constexpr int kStreams = 8;
  size_t afterFirstRound = 0;
  for (int round = 0; round < 4; ++round) {
    {
      std::vector<std::unique_ptr<StreamClient>> streams;
      for (int i = 0; i < kStreams; ++i) streams.push_back(std::make_unique<StreamClient>(*stub));
      handler->notifyChangedParameters({1}, "round");
      for (auto& s : streams) ASSERT_EQ(s->waitFor(1).size(), 1u);
      for (auto& s : streams) EXPECT_EQ(s->cancel().error_code(), grpc::StatusCode::CANCELLED);
    }
    // The server notices a cancellation within its 50 ms poll; give it time on a slow machine.
    size_t count = threadCount();
    for (int i = 0; i < 100 && round > 0 && count >= afterFirstRound + kStreams / 2; ++i) {
      std::this_thread::sleep_for(50ms);
      count = threadCount();
    }
    if (round == 0) {
      std::this_thread::sleep_for(500ms);
      afterFirstRound = threadCount();
    } else {
      EXPECT_LT(count, afterFirstRound + kStreams / 2) << "round " << round;
    }
  }
  // Changes after every stream is gone go nowhere and fail nothing.
  handler->notifyChangedParameters({1}, "after");
}

TEST_F(ParameterRpcHandlerTest, ConcurrentSetsAndStreamsStayConsistent) {
  constexpr int kClients = 3;  // one parameter each
  constexpr int kSets = 50;
  StreamClient stream(*stub);
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // Alternating -1 plain and 0.5 normalised (3.5 plain): every set changes the value.
      for (int i = 0; i < kSets; ++i)
        if (!set({{1 + c, i % 2 ? 0.5 : -1.0}}, i % 2 == 1).ok()) ++failures;
    });
  }
  std::vector<std::thread> streams;
  for (int s = 0; s < 3; ++s)
    streams.emplace_back([&] {
      for (int i = 0; i < 5; ++i) StreamClient(*stub).cancel();
    });
  for (auto& t : clients) t.join();
  for (auto& t : streams) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Every set changed its value, so every one was published.
  EXPECT_EQ(stream.waitFor(kClients * kSets, 10s).size(), static_cast<size_t>(kClients * kSets));
}

}  // namespace
