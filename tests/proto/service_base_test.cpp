// What a class derived from the generated service bases gets from them.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <memory>
#include <stdexcept>

#include "zio/endpoint/endpoint_device.grpc.pb.h"
#include "zio/parameter/parameter_service.grpc.pb.h"

namespace {

namespace ep = zio::endpoint;

// Serves two methods and leaves the rest to the base.
class PartialDevice : public ep::EndpointDevice::Service {
 public:
  grpc::Status GetActiveSlot(grpc::ServerContext*, const ep::Void*, ep::Index* response) override {
    response->set_i(-1);
    return grpc::Status::OK;
  }
  grpc::Status SetActiveSlot(grpc::ServerContext*, const ep::Index* request, ep::Void*) override {
    // The value 99 is the switch for the exception test; other indexes get the ordinary error
    // status below.
    if (request->i() == 99) throw std::runtime_error("boom");
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "in measurement mode");
  }
};

// Runs both services in one server inside the test process. The builder keeps only pointers to the
// services, so they must outlive the server: members are destroyed in reverse order, which puts
// channel_ and server_ before parameters_ and device_.
class ServiceBase : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.RegisterService(&device_);
    builder.RegisterService(&parameters_);
    // No listening port is added; calls arrive only through the in-process channel. BuildAndStart
    // gives null on failure, hence the ASSERT before server_ is used.
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp failed, and server_ may then be null.
    if (server_) server_->Shutdown();
  }

  PartialDevice device_;
  zio::parameter::Parameter::Service parameters_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ServiceBase, OverriddenMethodsServeAndOthersAnswerUnimplemented) {
  auto stub = ep::EndpointDevice::NewStub(channel_);
  {
    // A ClientContext serves one call only, so each block makes its own.
    grpc::ClientContext ctx;
    ep::Index slot;
    ASSERT_TRUE(stub->GetActiveSlot(&ctx, ep::Void(), &slot).ok());
    EXPECT_EQ(slot.i(), -1);
  }
  {
    grpc::ClientContext ctx;
    ep::DeviceInfo info;
    info.set_name("untouched");
    const grpc::Status s = stub->GetDeviceInfo(&ctx, ep::Void(), &info);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    // The generated base answers with the code alone; there is no message text to rely on.
    EXPECT_EQ(s.error_message(), "");
  }
  {
    grpc::ClientContext ctx;
    ep::Index idx;
    idx.set_i(1);
    ep::Void out;
    const grpc::Status s = stub->SetActiveSlot(&ctx, idx, &out);
    // A status returned by an override reaches the client with both its code and its message.
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(s.error_message(), "in measurement mode");
  }
}

TEST_F(ServiceBase, StreamingDefaultsEndWithoutMessages) {
  auto stub = ep::EndpointDevice::NewStub(channel_);
  {
    grpc::ClientContext ctx;
    auto reader = stub->StartStimuli(&ctx, ep::StimuliStart());
    ep::Progress p;
    // Read returning false says only that the stream has ended; the reason comes from Finish.
    EXPECT_FALSE(reader->Read(&p));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    grpc::ClientContext ctx;
    ep::Void done;
    auto writer = stub->SendFilterData(&ctx, &done);
    // Tells the server that no more messages follow, which has to come before Finish; not a single
    // chunk is sent.
    writer->WritesDone();
    EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    grpc::ClientContext ctx;
    auto stream = stub->Notifications(&ctx);
    // Closes only the client's sending side, so reading can still go on until the server ends the
    // stream.
    stream->WritesDone();
    ep::NotificationInfo n;
    EXPECT_FALSE(stream->Read(&n));
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
}

// Index 99 makes the override throw. gRPC catches the exception in its handler and the server
// lives on; the client sees a fixed text, and the "boom" of the exception does not reach it.
TEST_F(ServiceBase, EscapedExceptionBecomesUnknown) {
  auto stub = ep::EndpointDevice::NewStub(channel_);
  grpc::ClientContext ctx;
  ep::Index idx;
  idx.set_i(99);
  ep::Void out;
  const grpc::Status s = stub->SetActiveSlot(&ctx, idx, &out);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "Unexpected error in RPC handling");
}

TEST_F(ServiceBase, ParameterBaseAnswersUnimplemented) {
  // parameters_ is the bare generated service without overrides, reached over the same channel as
  // the device service.
  auto stub = zio::parameter::Parameter::NewStub(channel_);
  grpc::ClientContext ctx;
  zio::parameter::Ids ids;
  const grpc::Status s = stub->GetParameterIds(&ctx, zio::parameter::ParamVoid(), &ids);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
