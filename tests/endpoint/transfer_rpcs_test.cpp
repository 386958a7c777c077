// The filter transfer over gRPC: checks and refusals of every call, how cells, commons and
// crossovers land in the slot, the byte upload, and the hand-over with its progress values; and
// the slot selection and maintenance calls.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NotificationClient.h"
#include "TestDevice.h"
#include "TestKeys.h"
#include "endpoint/store/ApplicationSlotFileHook.h"
#include "endpoint/store/FilterManager.h"
#include "endpoint/store/sigwrap.h"
#include "zrpc/ClientContext.h"

namespace {

using namespace endpointtest;
using testsupport::eventually;
using Code = grpc::StatusCode;
namespace fs = std::filesystem;

// The device has three sections: 0 room correction (2 in, 3 out), 1 input EQ (2 in, 2 out),
// 2 Teltra (3 in, 3 out).
class EndpointTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device().serverInfo().modify([](ServerInfo::State& s) {
      s.sections.resize(3);
      s.sections[1].set_section_index(1);
      s.sections[1].set_num_inputs(2);
      s.sections[1].set_num_outputs(2);
      s.sections[1].set_disposition(ep::SECTION_DISPOSITION_INPUT_EQ);
      s.sections[2].set_section_index(2);
      s.sections[2].set_num_inputs(3);
      s.sections[2].set_num_outputs(3);
      s.sections[2].set_disposition(ep::SECTION_DISPOSITION_BASS_MANAGEMENT);
      s.sectionFilterTypes[0] = {ep::FIIR_FILTER, {}};
      s.sectionFilterTypes[1] = {ep::PARAMETRIC_IIR_FILTER, {}};
      s.sectionFilterTypes[2] = {ep::IIR_FILTER, {}};
    });
  }

  TestDevice& device() { return *served.device; }
  ep::EndpointDevice::Stub& stub() { return *served.stub; }
  // Another client, on a connection of its own.
  ep::EndpointDevice::Stub& otherClient() {
    if (!m_other) {
      grpc::ChannelArguments args;
      args.SetInt("zhp.test.own-connection", 2);
      m_otherChannel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(served.port),
                                                 grpc::InsecureChannelCredentials(), args);
      m_other = ep::EndpointDevice::NewStub(m_otherChannel);
    }
    return *m_other;
  }

  grpc::Status begin(int slot, const std::string& name = "Evening") { return begin(stub(), slot, name); }
  grpc::Status begin(ep::EndpointDevice::Stub& client, int slot, const std::string& name = "Evening") {
    ep::SlotInfo info;
    info.set_slot_index(slot);
    info.set_name(name);
    ep::Void none;
    return client.BeginFilterTransfer(ServedDevice::context().get(), info, &none);
  }
  grpc::Status cell(int section, int input, int output) { return cell(stub(), section, input, output); }
  grpc::Status cell(ep::EndpointDevice::Stub& client, int section, int input, int output) {
    ep::CellIndex index;
    index.set_section_idx(section);
    index.set_input_idx(input);
    index.set_output_idx(output);
    ep::Void none;
    return client.SetTransferCell(ServedDevice::context().get(), index, &none);
  }
  grpc::Status iir(int variant, float rate) {
    ep::IIR filter;
    filter.mutable_info()->set_variant(variant);
    filter.mutable_info()->set_samplerate(rate);
    filter.add_biquads()->set_b0(1);
    ep::Void none;
    return stub().SetCellIIR(ServedDevice::context().get(), filter, &none);
  }
  grpc::Status fiir(int variant, float rate) { return fiir(stub(), variant, rate); }
  // With a tap of the given value when it is not 0.
  grpc::Status fiir(ep::EndpointDevice::Stub& client, int variant, float rate, float tap = 0.0f) {
    ep::FIIR filter;
    filter.mutable_info()->set_variant(variant);
    filter.mutable_info()->set_samplerate(rate);
    if (tap != 0.0f) filter.mutable_fir()->add_fir_taps(tap);
    ep::Void none;
    return client.SetCellFIIR(ServedDevice::context().get(), filter, &none);
  }
  // A transfer of slot 1 with one cell, and an upload into it (on ctx) that has written its first
  // 100 bytes ('a' at offset 0) and is left open.
  void openUpload(grpc::ClientContext& ctx, ep::Void& none,
                  std::unique_ptr<grpc::ClientWriter<ep::DataChunk>>& writer) {
    ASSERT_TRUE(begin(1).ok());
    ASSERT_TRUE(cell(0, 0, 0).ok());
    writer = stub().SendFilterData(&ctx, &none);
    ep::DataChunk chunk;
    chunk.set_data(std::string(100, 'a'));
    ASSERT_TRUE(writer->Write(chunk));
  }
  // bytes in chunks of at most chunk bytes, each at the offset where it belongs.
  grpc::Status uploadBytes(const std::string& bytes, size_t chunk) {
    auto ctx = ServedDevice::context();
    ep::Void none;
    auto writer = stub().SendFilterData(ctx.get(), &none);
    for (size_t offset = 0; offset < bytes.size(); offset += chunk) {
      ep::DataChunk message;
      message.set_offset(offset);
      message.set_data(bytes.substr(offset, chunk));
      if (!writer->Write(message)) break;
    }
    writer->WritesDone();
    return writer->Finish();
  }
  // Chunks of the given sizes at the given offsets; the status of the upload.
  grpc::Status upload(const std::vector<std::pair<uint64_t, size_t>>& chunks) { return upload(stub(), chunks); }
  grpc::Status upload(ep::EndpointDevice::Stub& client, const std::vector<std::pair<uint64_t, size_t>>& chunks) {
    auto ctx = ServedDevice::context();
    ep::Void none;
    auto writer = client.SendFilterData(ctx.get(), &none);
    for (const auto& [offset, size] : chunks) {
      ep::DataChunk chunk;
      chunk.set_offset(offset);
      chunk.set_data(std::string(size, static_cast<char>('a' + offset % 26)));
      if (!writer->Write(chunk)) break;
    }
    writer->WritesDone();
    return writer->Finish();
  }
  struct Ended {
    grpc::Status status;
    std::vector<float> progress;
  };
  Ended end(int slot) { return end(stub(), slot); }
  Ended end(ep::EndpointDevice::Stub& client, int slot) {
    ep::Index index;
    index.set_i(slot);
    auto ctx = ServedDevice::context();
    auto reader = client.EndFilterTransfer(ctx.get(), index);
    Ended result;
    ep::Progress progress;
    while (reader->Read(&progress)) {
      result.progress.push_back(progress.progress());
      EXPECT_EQ(progress.message(), "");
    }
    result.status = reader->Finish();
    return result;
  }
  std::vector<TestDevice::Handed> handed() {
    return device().get([](const TestDevice& d) { return d.handed; });
  }

  ServedDevice served{makeServerInfo()};

 private:
  std::shared_ptr<grpc::Channel> m_otherChannel;
  std::unique_ptr<ep::EndpointDevice::Stub> m_other;
};

void expectStatus(const grpc::Status& status, Code code, const std::string& text) {
  EXPECT_EQ(status.error_code(), code) << status.error_message();
  EXPECT_EQ(status.error_message(), text);
}

ep::FilterSlot slotOf(const TestDevice::Handed& h) {
  ep::FilterSlot slot;
  EXPECT_TRUE(slot.ParseFromString(h.bytes));
  return slot;
}

TEST_F(EndpointTransferTest, ARoomCorrectionTransferHandsTheWholeSlotWithUnscaledProgress) {
  ASSERT_TRUE(begin(2).ok());
  ASSERT_TRUE(cell(0, 1, 1).ok());
  ASSERT_TRUE(fiir(1, 48000).ok());
  ASSERT_TRUE(cell(2, 0, 2).ok());
  ASSERT_TRUE(iir(2, 44100.9f).ok());
  ep::CrossoverInfo crossover;
  crossover.set_channel_index(1);
  crossover.set_crossover_freq(80);
  ep::DRFIRCOMMON common;
  common.mutable_info()->set_variant(1);
  ep::Void none;
  ASSERT_TRUE(stub().SetInputCrossoverInfo(ServedDevice::context().get(), crossover, &none).ok());
  ASSERT_TRUE(stub().SetCommonDRFIR(ServedDevice::context().get(), common, &none).ok());

  const auto ended = end(2);
  ASSERT_TRUE(ended.status.ok()) << ended.status.error_message();
  EXPECT_EQ(ended.progress, (std::vector<float>{0.33f, 0.5f, 1.0f, 1.0f}));
  const auto h = handed();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].slot, 2);
  EXPECT_EQ(h[0].section, -1);
  const auto slot = slotOf(h[0]);
  EXPECT_EQ(slot.info().name(), "Evening");
  EXPECT_EQ(slot.info().num_inputs(), 2);   // first section's inputs
  EXPECT_EQ(slot.info().num_outputs(), 3);  // last section's outputs
  ASSERT_EQ(slot.sections().size(), 2u);
  const auto& room = slot.sections().at(0);
  EXPECT_EQ(room.disposition(), ep::SECTION_DISPOSITION_HARTH);
  EXPECT_EQ(room.filter_type(), ep::FIIR_FILTER);
  ASSERT_EQ(room.rates().at(48000).cells_size(), 1);
  EXPECT_EQ(room.rates().at(48000).cells(0).filter_case(), ep::FilterCell::kFiir);
  EXPECT_EQ(room.rates().at(48000).cells(0).input_idx(), 1);
  const auto& teltra = slot.sections().at(2);
  EXPECT_EQ(teltra.filter_type(), ep::IIR_FILTER);
  ASSERT_EQ(teltra.rates().count(44100), 1u);  // 44100.9 Hz is filed under 44100
  EXPECT_EQ(teltra.rates().at(44100).cells(0).output_idx(), 2);
  ASSERT_EQ(slot.crossover_info_size(), 1);
  EXPECT_EQ(slot.crossover_info(0).input_idx(), 1);
  EXPECT_EQ(slot.crossover_info(0).frequency(), 80.0f);
  ASSERT_EQ(slot.common_size(), 1);
  EXPECT_EQ(slot.common(0).drfir().info().variant(), 1);

  // The transfer is over.
  expectStatus(end(2).status, Code::FAILED_PRECONDITION, "Not in filter transfer mode");
}

TEST_F(EndpointTransferTest, SectionTransfersHandEachTouchedSectionToTheNamedSlot) {
  ASSERT_TRUE(begin(3).ok());
  ASSERT_TRUE(cell(2, 0, 0).ok());
  ASSERT_TRUE(iir(0, 48000).ok());
  ASSERT_TRUE(cell(1, 1, 1).ok());  // chosen, no cell sent: handed over without rates
  const auto ended = end(3);
  ASSERT_TRUE(ended.status.ok()) << ended.status.error_message();
  const float step = (1.0f - 0.33f) / 2;
  EXPECT_EQ(ended.progress, (std::vector<float>{0.33f, 0.33f + 0.5f * step, 0.33f + 1.0f * step, 0.33f + 1.5f * step,
                                                0.33f + 2.0f * step, 1.0f}));
  EXPECT_FLOAT_EQ(0.33f + 1.0f * step, 0.665f);
  const auto h = handed();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].slot, 3);
  EXPECT_EQ(h[0].section, 1);
  EXPECT_EQ(h[1].slot, 3);
  EXPECT_EQ(h[1].section, 2);
  ep::FilterSection eq;
  ASSERT_TRUE(eq.ParseFromString(h[0].bytes));
  EXPECT_EQ(eq.disposition(), ep::SECTION_DISPOSITION_INPUT_EQ);
  EXPECT_EQ(eq.filter_type(), ep::PARAMETRIC_IIR_FILTER);
  EXPECT_TRUE(eq.rates().empty());
  ep::FilterSection teltra;
  ASSERT_TRUE(teltra.ParseFromString(h[1].bytes));
  EXPECT_EQ(teltra.rates().at(48000).cells_size(), 1);
}

TEST_F(EndpointTransferTest, UploadedBytesAreTheWholeFilter) {
  ASSERT_TRUE(begin(1).ok());
  ASSERT_TRUE(upload({{0, 100}, {100, 100}}).ok());
  // Without a transfer cell the transfer cannot end, and stays open.
  expectStatus(end(1).status, Code::INVALID_ARGUMENT, "No transfer cell has been set");
  ASSERT_TRUE(cell(0, 0, 0).ok());
  ASSERT_TRUE(fiir(0, 48000).ok());  // dropped: the bytes win
  const auto ended = end(1);
  ASSERT_TRUE(ended.status.ok());
  EXPECT_EQ(ended.progress, std::vector<float>{1.0f});
  const auto h = handed();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].section, -2);
  EXPECT_EQ(h[0].bytes, std::string(100, 'a') + std::string(100, 'w'));
}

// A signed filter as the calibration tool sends it: the envelope in chunks, handed to a device that
// keeps it in a slot store as the application does. Envelopes signed here and by openssl are stored
// with only the final progress value; a damaged one is refused and leaves the slot empty.
TEST_F(EndpointTransferTest, SignedUploadsReachTheStoreVerified) {
  const auto& keys = TestKeys::get();
  testsupport::TempDir dir("signed-uploads");
  const std::string root = (dir.path() / "filters").string();
  filter::ApplicationSlotFileHook files;
  filter::FilterManager store(4, root, false);
  store.setSaveLoadHook(&files);
  store.setPublicKeyForSignedFilters(keys.publicPem);
  device().set([&](TestDevice& d) { d.store = &store; });

  // Large enough to take several chunks.
  const auto slotNamed = [](const std::string& name) {
    ep::FilterSlot slot;
    slot.mutable_info()->set_name(name);
    auto& section = (*slot.mutable_sections())[0];
    section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
    section.set_filter_type(ep::FIIR_FILTER);
    auto* fir = (*section.mutable_rates())[48000].add_cells()->mutable_fiir()->mutable_fir();
    for (int t = 0; t < 3000; ++t) fir->add_fir_taps(std::sin(0.01f * float(t)));
    return slot.SerializeAsString();
  };
  const std::string ours = sigwrap::sign_data(slotNamed("ours"), sigwrap::content_type_filter_slot, keys.privatePem);

  // openssl signs the content type and the payload; the envelope is built around its signature.
  const std::string content = std::string("\0\0\0\1", 4) + slotNamed("openssl");
  std::ofstream(dir.file("content.bin"), std::ios::binary) << content;
  ASSERT_EQ(std::system(("openssl dgst -sha256 -sign " + keys.folder + "/priv.pem -sigopt rsa_padding_mode:pss -out " +
                         dir.file("content.sig") + " " + dir.file("content.bin") + " >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string signature = testsupport::readText(dir.file("content.sig"));
  ASSERT_EQ(signature.size(), 256u);
  const std::string byOpenssl = std::string("\x46\x58\xF1\x1F\x01\x01\x00", 7) + signature + content;
  std::string flipped = byOpenssl;
  flipped[flipped.size() / 2] ^= 0x01;

  struct Case {
    const char* name;
    int slot;
    const std::string& envelope;
    size_t chunk;
    Code code;
    const char* text;
    std::vector<float> progress;
    const char* stored;  // the stored slot's name; none when refused
  };
  const Case cases[] = {
      {"signed here", 1, ours, 4096, Code::OK, "", {1.0f}, "ours"},
      {"signed by openssl", 2, byOpenssl, 1000, Code::OK, "", {1.0f}, "openssl"},
      {"a flipped byte", 3, flipped, 4096, Code::UNKNOWN, "filter verification error", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(begin(c.slot).ok());
    ASSERT_TRUE(uploadBytes(c.envelope, c.chunk).ok());
    ASSERT_TRUE(cell(0, 0, 0).ok());
    const auto ended = end(c.slot);
    expectStatus(ended.status, c.code, c.text);
    EXPECT_EQ(ended.progress, c.progress);
    const auto h = handed().back();
    EXPECT_EQ(h.slot, c.slot);
    EXPECT_EQ(h.section, -2);
    EXPECT_TRUE(h.bytes == c.envelope);
    const fs::path file = fs::path(root) / std::to_string(c.slot) / "filter.bin";
    if (c.stored) {
      EXPECT_TRUE(store.isSignedFilter(c.slot));
      EXPECT_EQ(store.getInfoForSlot(c.slot).name(), c.stored);
      EXPECT_TRUE(testsupport::readText(file) == c.envelope);
    } else {
      EXPECT_FALSE(store.slotExists(c.slot));
      EXPECT_FALSE(fs::exists(file));
    }
  }
  device().set([](TestDevice& d) { d.store = nullptr; });
}

// Offsets, the size limit and the order of the calls around an upload: what each call answers and
// which bytes, if any, reach the device as a signed filter.
TEST_F(EndpointTransferTest, UploadRefusals) {
  enum Kind { Begin, Upload, Cell, End };
  struct Step {
    Kind kind;
    int slot;                                         // Begin, End
    std::vector<std::pair<uint64_t, size_t>> chunks;  // Upload
    Code code;
    const char* text;
  };
  const Step cellSet{Cell, 0, {}, Code::OK, ""};
  const auto ok = [](Kind kind, int slot = 0, std::vector<std::pair<uint64_t, size_t>> chunks = {}) {
    return Step{kind, slot, std::move(chunks), Code::OK, ""};
  };
  const auto refused = [](Kind kind, int slot, std::vector<std::pair<uint64_t, size_t>> chunks, Code code,
                          const char* text) {
    return Step{kind, slot, std::move(chunks), code, text};
  };
  struct Case {
    const char* name;
    size_t limit;
    std::vector<Step> steps;
    long handed;  // bytes handed over as a signed filter; -1: none
  };
  const Code invalid = Code::INVALID_ARGUMENT;
  const Case cases[] = {
      {"offset ahead of the bytes received",
       1000,
       {ok(Begin), refused(Upload, 0, {{0, 100}, {100, 100}, {150, 10}}, invalid, "Data offset mismatch"), cellSet,
        ok(End)},
       200},
      {"offset behind",
       1000,
       {ok(Begin), refused(Upload, 0, {{0, 100}, {0, 100}}, invalid, "Data offset mismatch"), cellSet, ok(End)},
       100},
      {"first chunk not at 0",
       1000,
       {ok(Begin), refused(Upload, 0, {{10, 5}}, invalid, "Data offset mismatch"), cellSet, ok(End)},
       -1},
      {"beyond the limit",
       150,
       {ok(Begin), refused(Upload, 0, {{0, 100}, {100, 100}}, Code::RESOURCE_EXHAUSTED, "Filter data too large"),
        cellSet, ok(End)},
       100},
      {"up to the limit", 200, {ok(Begin), ok(Upload, 0, {{0, 100}, {100, 100}}), cellSet, ok(End)}, 200},
      {"a second begin drops the bytes", 1000, {ok(Begin), ok(Upload, 0, {{0, 100}}), ok(Begin), cellSet, ok(End)}, -1},
      {"end before the transfer cell",
       1000,
       {ok(Begin), ok(Upload, 0, {{0, 100}}), refused(End, 0, {}, invalid, "No transfer cell has been set"), cellSet,
        ok(End)},
       100},
      {"end of another slot",
       1000,
       {ok(Begin, 2), ok(Upload, 0, {{0, 100}}), cellSet, refused(End, 0, {}, invalid, "wrong slot index"), ok(End, 2)},
       100},
      {"end twice",
       1000,
       {ok(Begin), ok(Upload, 0, {{0, 100}}), cellSet, ok(End),
        refused(End, 0, {}, Code::FAILED_PRECONDITION, "Not in filter transfer mode")},
       100},
      {"bytes without a begin are refused and not kept",
       1000,
       {refused(Upload, 0, {{0, 100}}, Code::FAILED_PRECONDITION, "Not in filter transfer mode"),
        refused(Cell, 0, {}, Code::FAILED_PRECONDITION, "Not in filter transfer mode"), ok(Begin),
        ok(Upload, 0, {{0, 40}}), cellSet, ok(End)},
       40},
      {"bytes after the end are refused",
       1000,
       {ok(Begin), ok(Upload, 0, {{0, 100}}), cellSet, ok(End),
        refused(Upload, 0, {{100, 10}}, Code::FAILED_PRECONDITION, "Not in filter transfer mode"), ok(Begin),
        ok(Upload, 0, {{0, 20}}), cellSet, ok(End)},
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device().setTransferDataLimit(c.limit);
    const size_t before = handed().size();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      grpc::Status status;
      switch (step.kind) {
        case Begin:
          status = begin(step.slot);
          break;
        case Upload:
          status = upload(step.chunks);
          break;
        case Cell:
          status = cell(0, 0, 0);
          break;
        case End:
          status = end(step.slot).status;
          break;
      }
      expectStatus(status, step.code, step.text);
    }
    long signedBytes = -1;
    const auto h = handed();
    for (size_t i = before; i < h.size(); ++i)
      if (h[i].section == -2) signedBytes = static_cast<long>(h[i].bytes.size());
    EXPECT_EQ(signedBytes, c.handed);
  }
}

// An upload holds a server thread while it waits for its client: one runs at a time, a further one
// is refused with a text, and one that brings nothing for the idle timeout is ended, which frees
// its place. One that keeps sending is never ended for the time it takes as a whole.
TEST_F(EndpointTransferTest, OneUploadAtATimeAndAnIdleOneIsEnded) {
  using namespace std::chrono_literals;
  testsupport::LogCapture log;
  ep::Void none;
  // The held upload keeps its place for as long as the probes below take on a busy machine: its idle
  // timeout is longer than the test, and the test ends the call itself.
  device().setFilterDataIdleTimeout(10min);
  ASSERT_TRUE(begin(1).ok());
  std::unique_ptr<grpc::ClientContext> heldContext;
  std::unique_ptr<grpc::ClientWriter<ep::DataChunk>> held;
  const auto hold = [&] {
    heldContext = ServedDevice::context(std::chrono::seconds(120));
    held = stub().SendFilterData(heldContext.get(), &none);
  };
  hold();
  // The held upload has its place once a further one is refused. The server may take a probe
  // before the held upload, which is then refused as any second upload is: its stream closes, and
  // it is opened again (a held upload that has its place takes the chunk).
  grpc::Status refused;
  ASSERT_TRUE(eventually(
      [&] {
        refused = upload({});
        if (refused.error_code() == Code::RESOURCE_EXHAUSTED) return true;
        ep::DataChunk chunk;
        chunk.set_offset(0);
        chunk.set_data(std::string(10, 'h'));
        if (!held->Write(chunk)) {
          EXPECT_EQ(held->Finish().error_code(), Code::RESOURCE_EXHAUSTED);
          hold();
        }
        return false;
      },
      120s));
  expectStatus(refused, Code::RESOURCE_EXHAUSTED, "Another filter data upload is in progress");
  for (int i = 0; i < 3; ++i)
    expectStatus(upload({{0, 10}}), Code::RESOURCE_EXHAUSTED, "Another filter data upload is in progress");
  heldContext->TryCancel();
  EXPECT_EQ(held->Finish().error_code(), Code::CANCELLED);

  // The place is free again once the method has returned. An upload that brings nothing is ended by
  // the idle timeout: the server cancels it (the call's own deadline would end it as exceeded).
  device().setFilterDataIdleTimeout(500ms);
  ASSERT_TRUE(eventually([&] { return upload({}).ok(); }, 120s));
  auto idleContext = ServedDevice::context(std::chrono::seconds(120));
  auto idle = stub().SendFilterData(idleContext.get(), &none);
  const grpc::Status ended = idle->Finish();
  EXPECT_EQ(ended.error_code(), Code::CANCELLED) << ended.error_message();
  // The client learns of the cancellation before the method has returned and said why.
  EXPECT_TRUE(eventually(
      [&] { return log.has(zolva::log::WARNING, "Filter data upload ended: nothing came for 500 ms"); }, 120s));

  // A slow but steady upload keeps its place past the timeout: a chunk every twentieth of it, for
  // twice its length (a busy machine may hold the client back for several chunks at a time). It
  // uploads into a transfer of its own: the held upload may have taken a chunk above.
  device().setFilterDataIdleTimeout(3000ms);
  ASSERT_TRUE(eventually([&] { return upload({}).ok(); }, 120s));
  ASSERT_TRUE(begin(1).ok());
  auto steadyContext = ServedDevice::context(std::chrono::seconds(120));
  auto steady = stub().SendFilterData(steadyContext.get(), &none);
  for (uint64_t offset = 0; offset < 40 * 10; offset += 10) {
    ep::DataChunk chunk;
    chunk.set_offset(offset);
    chunk.set_data(std::string(10, 'x'));
    if (!steady->Write(chunk)) {
      const grpc::Status ended = steady->Finish();
      FAIL() << "the steady upload was ended at offset " << offset << ": " << ended.error_code() << " "
             << ended.error_message();
    }
    std::this_thread::sleep_for(150ms);
  }
  steady->WritesDone();
  const grpc::Status steadyStatus = steady->Finish();
  EXPECT_TRUE(steadyStatus.ok()) << steadyStatus.error_message();
}

// A value no filter can play (NaN, an infinity, a magnitude past +120 dB, a delay out of bounds) in
// any kind of cell or common entry is refused naming the cell and what is wrong; the transfer then
// ends without handing anything to the device. Values a filter may hold pass.
TEST_F(EndpointTransferTest, ValuesThatCannotPlayAreRefusedAndTheTransferStoresNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto fir = [](ep::FIR* f, float tap) {
    f->add_fir_taps(0.5f);
    f->add_fir_taps(tap);
  };
  const auto biquad = [](ep::Biquad* b, float a2) {
    b->set_b0(1.0f);
    b->set_a2(a2);
  };
  struct Case {
    const char* name;
    std::function<void(ep::FilterCell&)> fill;
    const char* refusal;  // nullptr: accepted
    int section = 0;      // 0 plays DRFIR cells in this test, 1 parametric ones, 2 IIR ones
  };
  const auto band = [](ep::FilterCell& c, int type, float q, float frequency, float rate = 48000.0f) {
    auto* parametric = c.mutable_parametric_iir();
    parametric->mutable_info()->set_samplerate(rate);
    auto* b = parametric->add_biquads();
    b->set_type(static_cast<ep::BiquadType>(type));
    b->set_gain(-3.0f);
    b->set_q(q);
    b->set_center_frequency(frequency);
  };
  const std::vector<Case> cases = {
      {"FIIR tap", [&](ep::FilterCell& c) { fir(c.mutable_fiir()->mutable_fir(), nan); }, "fir tap 1 is nan"},
      {"FIIR biquad",
       [&](ep::FilterCell& c) {
         fir(c.mutable_fiir()->mutable_fir(), 1.0f);
         biquad(c.mutable_fiir()->mutable_iir()->add_biquads(), inf);
       },
       "iir biquad 0 a2 is inf"},
      {"DRFIR low-rate tap", [&](ep::FilterCell& c) { fir(c.mutable_drfir()->mutable_fir_lo(), nan); },
       "fir_lo tap 1 is nan"},
      {"DRFIR full-rate tap", [&](ep::FilterCell& c) { fir(c.mutable_drfir()->mutable_fir_hi(), -inf); },
       "fir_hi tap 1 is -inf"},
      {"DRFIR huge tap", [&](ep::FilterCell& c) { fir(c.mutable_drfir()->mutable_fir_lo(), 1e30f); },
       "fir_lo tap 1 is 1e+30, beyond 1e+06"},
      {"DRFIR delay", [&](ep::FilterCell& c) { c.mutable_drfir()->set_delay_hi(INT32_MAX); },
       "delay_hi is 2147483647, outside -1048576 to 1048576"},
      {"DRFIR gain", [&](ep::FilterCell& c) { c.mutable_drfir()->set_max_gain(nan); }, "max_gain is nan"},
      {"IIR coefficient", [&](ep::FilterCell& c) { biquad(c.mutable_iir()->add_biquads(), -1e30f); },
       "biquad 0 a2 is -1e+30, beyond 1e+06"},
      {"parametric gain", [&](ep::FilterCell& c) { c.mutable_parametric_iir()->add_biquads()->set_gain(inf); },
       "biquad 0 gain is inf"},
      {"parametric frequency",
       [&](ep::FilterCell& c) { c.mutable_parametric_iir()->add_biquads()->set_center_frequency(nan); },
       "biquad 0 center_frequency is nan"},
      {"delay/gain gain", [&](ep::FilterCell& c) { c.mutable_delay_gain()->set_gain(nan); }, "gain is nan"},
      {"delay/gain delay", [&](ep::FilterCell& c) { c.mutable_delay_gain()->set_delay(-1); },
       "delay is -1, outside 0 to 1048576"},
      {"MRFIR tap", [&](ep::FilterCell& c) { fir(c.mutable_mrfir()->add_layers()->mutable_fir(), inf); },
       "layer 0 tap 1 is inf"},
      {"MRFIR bulk delay", [&](ep::FilterCell& c) { c.mutable_mrfir()->add_layers()->set_bulk_delay(INT32_MIN); },
       "layer 0 bulk_delay is -2147483648, outside 0 to 1048576"},
      // What a filter may hold passes: large taps, a full-rate path ahead of the low-rate one.
      {"DRFIR large tap and early full rate",
       [&](ep::FilterCell& c) {
         fir(c.mutable_drfir()->mutable_fir_lo(), 1000.0f);
         c.mutable_drfir()->set_delay_hi(-52);
       },
       nullptr},
      {"IIR bound", [&](ep::FilterCell& c) { biquad(c.mutable_iir()->add_biquads(), -1e6f); }, nullptr, 2},
      // A band needs a type, a positive Q and a frequency inside the band of the cell's rate.
      {"parametric band", [&](ep::FilterCell& c) { band(c, ep::PeakNotch, 0.7f, 1000.0f); }, nullptr, 1},
      {"parametric band near half the rate", [&](ep::FilterCell& c) { band(c, ep::HP, 0.7f, 21999.0f, 44000.0f); },
       nullptr, 1},
      {"parametric Q 0", [&](ep::FilterCell& c) { band(c, ep::PeakNotch, 0.0f, 1000.0f); },
       "biquad 0 Q is 0, not above 0", 1},
      {"parametric Q -1", [&](ep::FilterCell& c) { band(c, ep::LP, -1.0f, 1000.0f); }, "biquad 0 Q is -1, not above 0",
       1},
      {"parametric frequency 0", [&](ep::FilterCell& c) { band(c, ep::PeakNotch, 1.0f, 0.0f); },
       "biquad 0 center_frequency is 0, outside 0 to 24000 Hz", 1},
      {"parametric frequency above half the rate", [&](ep::FilterCell& c) { band(c, ep::PeakNotch, 1.0f, 30000.0f); },
       "biquad 0 center_frequency is 30000, outside 0 to 24000 Hz", 1},
      {"parametric frequency at half a lower rate",
       [&](ep::FilterCell& c) { band(c, ep::PeakNotch, 1.0f, 22050.0f, 44100.0f); },
       "biquad 0 center_frequency is 22050, outside 0 to 22050 Hz", 1},
      {"parametric frequency beyond the device at a higher rate",
       [&](ep::FilterCell& c) { band(c, ep::PeakNotch, 1.0f, 30000.0f, 96000.0f); },
       "biquad 0 center_frequency is 30000, outside 0 to 24000 Hz", 1},
      {"parametric negative frequency", [&](ep::FilterCell& c) { band(c, ep::PeakNotch, 1.0f, -1000.0f); },
       "biquad 0 center_frequency is -1000, outside 0 to 24000 Hz", 1},
      {"parametric type 99", [&](ep::FilterCell& c) { band(c, 99, 1.0f, 1000.0f); },
       "biquad 0 type is 99, no band type", 1},
      // A section plays the cells of its own kind: others would play silence.
      {"parametric IIR in the room correction", [&](ep::FilterCell& c) { band(c, ep::PeakNotch, 0.7f, 1000.0f); },
       "parametric_iir cell in a DUAL_RATE_FILTER section, which plays drfir cells only"},
      {"IIR in the room correction", [&](ep::FilterCell& c) { biquad(c.mutable_iir()->add_biquads(), 0.5f); },
       "iir cell in a DUAL_RATE_FILTER section, which plays drfir cells only"},
      {"delay/gain in the room correction", [&](ep::FilterCell& c) { c.mutable_delay_gain()->set_gain(1.0f); },
       "delay_gain cell in a DUAL_RATE_FILTER section, which plays drfir cells only"},
      {"FIIR in the bass management", [&](ep::FilterCell& c) { fir(c.mutable_fiir()->mutable_fir(), 1.0f); },
       "fiir cell in a IIR_FILTER section, which plays iir cells only", 2},
  };
  device().serverInfo().modify([](ServerInfo::State& s) { s.sectionFilterTypes[0] = {ep::DUAL_RATE_FILTER, {}}; });
  ep::Void none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = handed().size();
    ASSERT_TRUE(begin(1).ok());
    ASSERT_TRUE(cell(c.section, 1, 1).ok());
    ep::FilterCell request;
    c.fill(request);
    const grpc::Status status = stub().SetFilterCell(ServedDevice::context().get(), request, &none);
    const auto ended = end(1);
    if (!c.refusal) {
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_TRUE(ended.status.ok()) << ended.status.error_message();
      EXPECT_EQ(handed().size(), before + 1);
      continue;
    }
    const std::string text =
        "Cell (section " + std::to_string(c.section) + ", input 1, output 1): " + std::string(c.refusal);
    expectStatus(status, Code::INVALID_ARGUMENT, text);
    // The client that goes on regardless stores nothing: the filter would lack the cell.
    expectStatus(ended.status, Code::INVALID_ARGUMENT, "Filter transfer refused: " + text);
    EXPECT_TRUE(ended.progress.empty());
    EXPECT_EQ(handed().size(), before);
    expectStatus(end(1).status, Code::FAILED_PRECONDITION, "Not in filter transfer mode");
  }

  // Common entries alike, and a new transfer starts clean.
  ASSERT_TRUE(begin(1).ok());
  ep::FilterCommon drfir;
  drfir.mutable_drfir()->mutable_low_pass()->add_fir_taps(nan);
  expectStatus(stub().SetFilterCommon(ServedDevice::context().get(), drfir, &none), Code::INVALID_ARGUMENT,
               "DRFIR common: low_pass tap 0 is nan");
  ep::FilterCommon resample;
  resample.mutable_resample()->add_stages()->mutable_iir()->add_biquads()->set_b1(inf);
  expectStatus(stub().SetFilterCommon(ServedDevice::context().get(), resample, &none), Code::INVALID_ARGUMENT,
               "Resample common: stage 0 biquad 0 b1 is inf");
  ASSERT_TRUE(begin(1).ok());
  ASSERT_TRUE(cell(0, 1, 1).ok());
  ep::FilterCommon fine;
  fine.mutable_drfir()->mutable_low_pass()->add_fir_taps(0.25f);
  ASSERT_TRUE(stub().SetFilterCommon(ServedDevice::context().get(), fine, &none).ok());
  EXPECT_TRUE(end(1).status.ok());
}

// The hand-over of a transfer runs as long as the device takes to store it: a further end while
// one runs is refused at once with a text, and its transfer stays open for a later end.
TEST_F(EndpointTransferTest, OneTransferEndsAtATime) {
  std::mutex mutex;
  std::condition_variable wake;
  bool release = false;
  device().fail("onSetFilterSlot", [&] {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(begin(1).ok());
  ASSERT_TRUE(cell(0, 1, 1).ok());
  std::thread first([&] { EXPECT_TRUE(end(1).status.ok()); });
  ASSERT_TRUE(eventually([&] { return device().callCount("onSetFilterSlot") == 1; }));
  ASSERT_TRUE(begin(2).ok());
  ASSERT_TRUE(cell(0, 1, 1).ok());
  expectStatus(end(2).status, Code::RESOURCE_EXHAUSTED, "Another filter transfer is ending");
  {
    std::lock_guard<std::mutex> guard(mutex);
    release = true;
  }
  wake.notify_all();
  first.join();
  EXPECT_TRUE(end(2).status.ok());
  EXPECT_EQ(device().callCount("onSetFilterSlot"), 2);
}

// Empty chunks bring nothing and keep no upload alive, and an upload that brings bytes all the
// time is still ended at the time limit: neither holds the one place for good, and another client's
// upload into a transfer of its own is served once the holder is ended. Until then a second upload
// of the holder's client is refused for want of the place, and the other client's, into a transfer
// it did not begin, for that. The holder sends a chunk every
// 100 ms, a tenth of the idle time: a loaded machine that delays a chunk does not end it early.
TEST_F(EndpointTransferTest, NeitherEmptyChunksNorATrickleHoldTheUploadPlace) {
  using namespace std::chrono_literals;
  testsupport::LogCapture log;
  constexpr auto kIdle = 1000ms;
  constexpr auto kLimit = 2500ms;
  constexpr auto kEvery = 100ms;
  device().setFilterDataIdleTimeout(kIdle);
  device().setFilterDataTimeLimit(kLimit);
  // Another client, on a connection of its own, connected before any upload's clock runs.
  grpc::ChannelArguments args;
  args.SetInt("zhp.test.own-connection", 1);
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(served.port), grpc::InsecureChannelCredentials(), args);
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)));
  auto other = ep::EndpointDevice::NewStub(channel);
  const auto otherUpload = [&] {
    auto ctx = ServedDevice::context();
    ep::Void none;
    auto writer = other->SendFilterData(ctx.get(), &none);
    ep::DataChunk chunk;
    chunk.set_data("bytes");
    writer->Write(chunk);
    writer->WritesDone();
    return writer->Finish();
  };

  const struct {
    const char* name;
    size_t bytes;  // in each chunk
    const char* logged;
    std::chrono::milliseconds lasts;
  } cases[] = {{"empty chunks", 0, "Filter data upload ended: nothing came for 1000 ms", kIdle},
               {"a trickle of bytes", 1, "Filter data upload ended: it ran for 2500 ms", kLimit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(begin(1).ok());  // no bytes uploaded yet
    auto ctx = ServedDevice::context();
    ep::Void none;
    const auto began = std::chrono::steady_clock::now();
    auto holder = stub().SendFilterData(ctx.get(), &none);
    // The other client tries once the holder has the place (before, it could take the place from
    // the holder), while the holder keeps sending until the service ends it or for 10 s.
    uint64_t offset = 0;
    int written = 0;
    for (; written < 100; ++written) {
      ep::DataChunk chunk;
      chunk.set_offset(offset);
      chunk.set_data(std::string(c.bytes, 'x'));
      if (!holder->Write(chunk)) break;
      offset += c.bytes;
      if (written == 0) {
        ASSERT_TRUE(eventually([&] { return device().uploadHeld(); })) << "the holder's upload never began";
        expectStatus(upload({}), Code::RESOURCE_EXHAUSTED, "Another filter data upload is in progress");
        expectStatus(otherUpload(), Code::FAILED_PRECONDITION, "The filter transfer was begun by another client");
      }
      std::this_thread::sleep_for(kEvery);
    }
    const grpc::Status ended = holder->Finish();
    EXPECT_FALSE(ended.ok());
    const auto held = std::chrono::steady_clock::now() - began;
    EXPECT_GE(held, c.lasts) << ended.error_code() << " " << ended.error_message();
    // Ended by the service, not by the client stopping: the chunks sent are at most the ones that
    // fit in its time and the few on their way as it ended (a slow machine sends fewer, not more).
    EXPECT_LT(written, 100) << "the holder kept the place for as long as it sent";
    EXPECT_LE(written, c.lasts / kEvery + 5);
    ASSERT_TRUE(eventually([&] { return log.has(zolva::log::WARNING, c.logged); }));
    // The place is free at once: the service gives it back as it ends the upload.
    const auto logged = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !device().uploadHeld(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - logged, 1s);
    // A new transfer of the other client's takes its upload.
    ep::SlotInfo info;
    info.set_slot_index(1);
    ASSERT_TRUE(other->BeginFilterTransfer(ServedDevice::context().get(), info, &none).ok());
    EXPECT_TRUE(otherUpload().ok());
  }
}

// The last chunk of an upload lands as the idle deadline passes: whichever comes first, the answer
// says what became of the bytes: OK when every byte was taken, and an upload that was ended kept
// only the bytes before the chunk that came too late. The idle time is long enough that a busy
// machine delivers the first chunk within it; the second comes from well before it to after it.
TEST_F(EndpointTransferTest, AnUploadEndingAtTheIdleDeadlineIsAnsweredAsItsBytesWereTaken) {
  using namespace std::chrono_literals;
  device().setFilterDataIdleTimeout(1000ms);
  int answeredOk = 0;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    auto ctx = ServedDevice::context();
    ep::Void none;
    std::unique_ptr<grpc::ClientWriter<ep::DataChunk>> writer;
    ASSERT_NO_FATAL_FAILURE(openUpload(*ctx, none, writer));
    // Half the idle time to a little past it, the last ones around the deadline.
    std::this_thread::sleep_for(500ms + std::chrono::milliseconds(50 * i));
    ep::DataChunk chunk;
    chunk.set_offset(100);
    chunk.set_data(std::string(100, 'b'));
    writer->Write(chunk);
    writer->WritesDone();
    const grpc::Status status = writer->Finish();
    const size_t before = handed().size();
    ASSERT_TRUE(end(1).status.ok());
    const auto h = handed();
    ASSERT_EQ(h.size(), before + 1);
    EXPECT_EQ(h.back().bytes.size(), status.ok() ? 200u : 100u) << status.error_message();
    answeredOk += status.ok();
  }
  // The ones well before the deadline were all taken.
  EXPECT_GE(answeredOk, 1);
}

// A client told that its upload was ended at the idle deadline may send the rest at once: the
// place is given back before the end reaches the client, however long the service still takes over
// the ended call (here a log that is slow to take its warning, as on a loaded machine).
TEST_F(EndpointTransferTest, AnUploadEndedAtItsDeadlineFreesItsPlaceBeforeItsClientHears) {
  using namespace std::chrono_literals;
  struct SlowLog : testsupport::LogCapture {
    void log(const zolva::log::LogEvent& event) override {
      testsupport::LogCapture::log(event);
      if (event.message.rfind("Filter data upload ended", 0) == 0) std::this_thread::sleep_for(500ms);
    }
  } log;
  device().setFilterDataIdleTimeout(200ms);
  auto ctx = ServedDevice::context();
  ep::Void none;
  std::unique_ptr<grpc::ClientWriter<ep::DataChunk>> writer;
  ASSERT_NO_FATAL_FAILURE(openUpload(*ctx, none, writer));
  // Then nothing: the service ends the upload.
  EXPECT_FALSE(writer->Finish().ok());
  const grpc::Status rest = upload({{100, 100}});
  EXPECT_TRUE(rest.ok()) << rest.error_message();
  ASSERT_TRUE(end(1).status.ok());
  EXPECT_EQ(handed().back().bytes.size(), 200u);
  EXPECT_TRUE(
      eventually([&] { return log.has(zolva::log::WARNING, "Filter data upload ended: nothing came for 200 ms"); }));
}

// One bound covers the open transfer as a whole: cells, commons and uploaded bytes. What would
// take it beyond is refused before anything of it is stored, and a new transfer starts from nothing.
TEST_F(EndpointTransferTest, CellsCommonsAndUploadsShareOneBoundAndNothingBeyondItIsStored) {
  device().setTransferDataLimit(4000);
  ep::FIIR big;
  big.mutable_info()->set_variant(0);
  for (int i = 0; i < 300; ++i) big.mutable_fir()->add_fir_taps(0.5f);  // about 1200 bytes
  ep::DRFIRCOMMON common;
  common.mutable_low_pass()->mutable_fir_taps()->Resize(300, 0.25f);
  ep::Void none;
  auto addCell = [&](float rate) {
    big.mutable_info()->set_samplerate(rate);
    return stub().SetCellFIIR(ServedDevice::context().get(), big, &none);
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(begin(2).ok());
    ASSERT_TRUE(cell(0, 0, 0).ok());
    for (int rate = 1; rate <= 3; ++rate) ASSERT_TRUE(addCell(float(rate)).ok()) << rate;
    expectStatus(addCell(4), Code::RESOURCE_EXHAUSTED, "Filter transfer too large");
    expectStatus(stub().SetCommonDRFIR(ServedDevice::context().get(), common, &none), Code::RESOURCE_EXHAUSTED,
                 "Filter transfer too large");
    expectStatus(upload({{0, 500}}), Code::RESOURCE_EXHAUSTED, "Filter data too large");
    ASSERT_TRUE(upload({{0, 100}}).ok());  // what still fits
  }
  // A filter without its refused cell is not the one sent: the transfer ends in nothing.
  ASSERT_TRUE(begin(2).ok());
  ASSERT_TRUE(cell(0, 0, 0).ok());
  for (int rate = 1; rate <= 3; ++rate) ASSERT_TRUE(addCell(float(rate)).ok());
  ASSERT_FALSE(addCell(4).ok());
  expectStatus(end(2).status, Code::RESOURCE_EXHAUSTED, "Filter transfer refused: Filter transfer too large");
  EXPECT_TRUE(handed().empty());
  // The cells that fit end in a slot.
  ASSERT_TRUE(begin(2).ok());
  ASSERT_TRUE(cell(0, 0, 0).ok());
  for (int rate = 1; rate <= 3; ++rate) ASSERT_TRUE(addCell(float(rate)).ok());
  ASSERT_TRUE(end(2).status.ok());
  const auto h = handed();
  ASSERT_EQ(h.size(), 1u);
  const auto slot = slotOf(h.back());
  EXPECT_EQ(slot.sections().at(0).rates().size(), 3u);
  EXPECT_EQ(slot.common_size(), 0);
}

// The bound counts a transfer as its slot file will hold it (each cell in its matrix, the
// sections and the file's preamble): a transfer that ends within the bound is one the store reads
// back; one that would not fit is refused at the transfer, its cells or its end.
TEST_F(EndpointTransferTest, TheBoundCountsTheSlotFileAsItWillBeWritten) {
  ep::FIIR small;
  small.mutable_info()->set_variant(0);
  for (int i = 0; i < 20; ++i) small.mutable_fir()->add_fir_taps(0.5f);
  ep::Void none;
  int stored = 0;
  for (size_t limit = 3000; limit < 3400; limit += 37) {
    SCOPED_TRACE(limit);
    device().setTransferDataLimit(limit);
    ASSERT_TRUE(begin(2).ok());
    ASSERT_TRUE(cell(0, 0, 0).ok());
    grpc::Status status;
    int taken = 0;
    for (int rate = 1; rate < 200; ++rate) {
      small.mutable_info()->set_samplerate(float(rate));
      status = stub().SetCellFIIR(ServedDevice::context().get(), small, &none);
      if (!status.ok()) break;
      taken = rate;
    }
    expectStatus(status, Code::RESOURCE_EXHAUSTED, "Filter transfer too large");
    // The cells that were taken, sent on their own.
    ASSERT_TRUE(begin(2).ok());
    ASSERT_TRUE(cell(0, 0, 0).ok());
    for (int rate = 1; rate <= taken; ++rate) {
      small.mutable_info()->set_samplerate(float(rate));
      ASSERT_TRUE(stub().SetCellFIIR(ServedDevice::context().get(), small, &none).ok());
    }
    const size_t before = handed().size();
    const auto ended = end(2);
    if (ended.status.ok()) {
      ASSERT_EQ(handed().size(), before + 1);
      EXPECT_LE(TransferSession::kSlotFileHeaderBytes + handed().back().bytes.size(), limit);
      ++stored;
    } else {
      EXPECT_EQ(ended.status.error_code(), Code::RESOURCE_EXHAUSTED);
      EXPECT_EQ(ended.status.error_message().rfind("Filter transfer too large: its slot file would take ", 0), 0u)
          << ended.status.error_message();
      EXPECT_EQ(handed().size(), before);
    }
  }
  EXPECT_GT(stored, 0) << "no transfer near the bound was stored";
}

// Each of the two counts holds on its own: many tiny cells across sections and rates whose count
// passes the bound are refused as they come, and a transfer whose cells fit while its slot file
// (the slot's information, its sections and matrices) would not is refused at its end. Neither
// stores anything.
TEST_F(EndpointTransferTest, TheCellCountAndTheSlotFileAreEachBounded) {
  constexpr size_t kLimit = 2000;
  ep::Void none;
  const auto tinyCells = [&](int rates) {
    grpc::Status status;
    for (int rate = 1; rate <= rates && status.ok(); ++rate) {
      for (const int section : {0, 2}) {
        if (!(status = cell(section, 0, 0)).ok()) break;
        if (section == 0) {
          ep::FIIR fiir;
          fiir.mutable_info()->set_samplerate(float(rate));
          fiir.mutable_fir()->add_fir_taps(0.5f);
          status = stub().SetCellFIIR(ServedDevice::context().get(), fiir, &none);
        } else {
          status = iir(0, float(rate));
        }
        if (!status.ok()) break;
      }
    }
    return status;
  };
  const struct {
    const char* name;
    size_t nameBytes;  // the slot's name: in the slot file, not among the cells
    int rates;
    Code cellCode;
    const char* cellText;
    const char* endPrefix;
  } cases[] = {
      {"the cells' count passes the bound", 10, 100, Code::RESOURCE_EXHAUSTED, "Filter transfer too large",
       "Filter transfer refused: Filter transfer too large"},
      {"the cells fit, the slot file does not", kLimit - 100, 3, Code::OK, "",
       "Filter transfer too large: its slot file would take "},
  };
  device().setTransferDataLimit(kLimit);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(begin(2, std::string(c.nameBytes, 'n')).ok());
    expectStatus(tinyCells(c.rates), c.cellCode, c.cellText);
    const auto ended = end(2);
    EXPECT_EQ(ended.status.error_code(), Code::RESOURCE_EXHAUSTED);
    EXPECT_EQ(ended.status.error_message().rfind(c.endPrefix, 0), 0u) << ended.status.error_message();
    EXPECT_TRUE(handed().empty());
  }
}

// Any part of a transfer that is refused (a cell whose variant, rate or kind the device does not
// know, one without a position or set twice, a position or a crossover out of range) would be
// missing from the filter: the end is refused with the first refusal, the stored slot stays, and
// the transfer after it starts clean.
TEST_F(EndpointTransferTest, ATransferWithARefusedPartEndsInNothing) {
  ep::Void none;
  const auto good = [&] { return fiir(0, 48000); };
  ep::FIIR badVariant;
  badVariant.mutable_info()->set_variant(99);
  ep::FIIR badRate;
  badRate.mutable_info()->set_samplerate(std::numeric_limits<float>::quiet_NaN());
  ep::FilterCell fir;
  fir.mutable_fir();
  ep::CrossoverInfo crossover;
  crossover.set_channel_index(0);
  crossover.set_crossover_freq(80.0f);
  const struct {
    const char* name;
    std::function<grpc::Status()> refused;
    Code code;
    const char* text;
    const char* endText = nullptr;  // the end's refusal, when it is not the call's own text
  } cases[] = {
      {"variant", [&] { return stub().SetCellFIIR(ServedDevice::context().get(), badVariant, &none); },
       Code::INVALID_ARGUMENT, "variant out of range"},
      {"sample rate", [&] { return stub().SetCellFIIR(ServedDevice::context().get(), badRate, &none); },
       Code::INVALID_ARGUMENT, "sample rate out of range"},
      {"no filter", [&] { return stub().SetFilterCell(ServedDevice::context().get(), ep::FilterCell(), &none); },
       Code::INVALID_ARGUMENT, "invalid filter type"},
      {"a kind the device does not take",
       [&] { return stub().SetFilterCell(ServedDevice::context().get(), fir, &none); }, Code::UNIMPLEMENTED, "",
       "a call refused with status 12"},
      {"no common kind",
       [&] { return stub().SetFilterCommon(ServedDevice::context().get(), ep::FilterCommon(), &none); },
       Code::INVALID_ARGUMENT, "Invalid filter type"},
      {"set twice", good, Code::INTERNAL, "Cell has already been set"},
      {"position", [&] { return cell(0, 2, 0); }, Code::INVALID_ARGUMENT, "Input channel index out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool alone : {false, true}) {
      SCOPED_TRACE(alone ? "every cell refused" : "one cell taken, one refused");
      ASSERT_TRUE(begin(1).ok());
      ASSERT_TRUE(cell(0, 1, 1).ok());
      if (!alone || std::string(c.name) == "set twice") {
        ASSERT_TRUE(good().ok());
      }
      expectStatus(c.refused(), c.code, c.text);
      const auto ended = end(1);
      EXPECT_EQ(ended.status.error_code(), Code::INVALID_ARGUMENT);
      EXPECT_EQ(ended.status.error_message(),
                std::string("Filter transfer refused: ") + (c.endText ? c.endText : c.text));
      EXPECT_TRUE(handed().empty());
    }
  }
  // A new transfer forgets the refusals of the one before.
  ASSERT_TRUE(begin(1).ok());
  ASSERT_TRUE(cell(0, 1, 1).ok());
  expectStatus(stub().SetCellFIIR(ServedDevice::context().get(), badVariant, &none), Code::INVALID_ARGUMENT,
               "variant out of range");
  ASSERT_TRUE(begin(1).ok());
  ASSERT_TRUE(cell(0, 1, 1).ok());
  ASSERT_TRUE(good().ok());
  ASSERT_TRUE(stub().SetInputCrossoverInfo(ServedDevice::context().get(), crossover, &none).ok());
  ASSERT_TRUE(end(1).status.ok());
  EXPECT_EQ(handed().size(), 1u);
}

// Refused transfer calls are any client's to repeat: however many come, from however many threads,
// the log takes one warning for each kind a minute and no error.
TEST_F(EndpointTransferTest, AFloodOfRefusedTransferCallsLeavesOneWarningPerKind) {
  testsupport::LogCapture log(zolva::log::DEBUG_LEVEL);
  ep::FIIR unplayable;
  unplayable.mutable_info()->set_variant(0);
  unplayable.mutable_fir()->add_fir_taps(std::numeric_limits<float>::quiet_NaN());
  ep::Void none;
  const auto flood = [&](const std::function<grpc::Status()>& call, Code code) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) EXPECT_EQ(call().error_code(), code);
      });
    }
    for (auto& thread : threads) thread.join();
  };
  const auto setCell = [&] { return stub().SetCellFIIR(ServedDevice::context().get(), unplayable, &none); };
  flood(setCell, Code::FAILED_PRECONDITION);  // not in a transfer
  ASSERT_TRUE(begin(1).ok());
  flood(setCell, Code::FAILED_PRECONDITION);  // no transfer cell
  ASSERT_TRUE(cell(0, 0, 0).ok());
  flood(setCell, Code::INVALID_ARGUMENT);  // a value that cannot play
  ep::GainDelay gain;
  gain.set_gain_db(std::numeric_limits<float>::infinity());
  flood([&] { return stub().SetInputGainDelay(ServedDevice::context().get(), gain, &none); }, Code::INVALID_ARGUMENT);
  ep::FIIR fine;
  fine.mutable_info()->set_variant(0);
  fine.mutable_fir()->add_fir_taps(0.5f);
  ASSERT_TRUE(stub().SetCellFIIR(ServedDevice::context().get(), fine, &none).ok());
  flood([&] { return stub().SetCellFIIR(ServedDevice::context().get(), fine, &none); }, Code::INTERNAL);  // set already
  int warnings = 0;
  for (const auto& e : log.events()) {
    EXPECT_LT(e.level, zolva::log::ERROR) << e.function << ": " << e.message;
    warnings += e.level == zolva::log::WARNING;
  }
  // Three kinds: calls outside their transfer state, refused values and cells set twice; fewer
  // when an earlier test of this process logged them within the minute.
  EXPECT_LE(warnings, 3);
}

TEST_F(EndpointTransferTest, CellsAreFiledPerSectionRateAndPosition) {
  ASSERT_TRUE(begin(0).ok());
  ASSERT_TRUE(cell(2, 1, 1).ok());
  struct Case {
    int variant;
    float rate;
    Code code;
    const char* text;
  };
  const Case cases[] = {
      {0, 48000, Code::OK, ""},
      {1, 96000, Code::OK, ""},
      {2, 48000.5f, Code::INTERNAL, "Cell has already been set"},
      {3, 44100, Code::INVALID_ARGUMENT, "variant out of range"},  // three IIR variants
      {-1, 44100, Code::INVALID_ARGUMENT, "variant out of range"},
      {0, std::numeric_limits<float>::quiet_NaN(), Code::INVALID_ARGUMENT, "sample rate out of range"},
      {0, 1e20f, Code::INVALID_ARGUMENT, "sample rate out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.variant) + " @ " + std::to_string(c.rate));
    expectStatus(iir(c.variant, c.rate), c.code, c.text);
  }
  expectStatus(end(0).status, Code::INVALID_ARGUMENT, "Filter transfer refused: Cell has already been set");
  // The accepted cells on their own; a cell without its info is variant 0 at rate 0.
  ASSERT_TRUE(begin(0).ok());
  ASSERT_TRUE(cell(2, 1, 1).ok());
  ASSERT_TRUE(iir(0, 48000).ok());
  ASSERT_TRUE(iir(1, 96000).ok());
  ep::Void none;
  ASSERT_TRUE(stub().SetCellIIR(ServedDevice::context().get(), ep::IIR(), &none).ok());
  ASSERT_TRUE(end(0).status.ok());
  const auto section = [&] {
    ep::FilterSection s;
    EXPECT_TRUE(s.ParseFromString(handed().back().bytes));
    return s;
  }();
  EXPECT_EQ(section.rates().size(), 3u);
  EXPECT_EQ(section.rates().at(48000).cells_size(), 1);
  EXPECT_EQ(section.rates().at(96000).cells_size(), 1);
  EXPECT_EQ(section.rates().at(0).cells_size(), 1);
}

TEST_F(EndpointTransferTest, DispatchersForwardByKind) {
  ASSERT_TRUE(begin(0).ok());
  ASSERT_TRUE(cell(2, 0, 1).ok());
  struct Case {
    const char* name;
    ep::FilterCell cell;
    Code code;
    const char* text;
  };
  ep::FilterCell withIir;
  withIir.set_input_idx(7);  // ignored: the position is the transfer cell
  withIir.mutable_iir()->mutable_info()->set_samplerate(48000);
  ep::FilterCell withFir;
  withFir.mutable_fir();
  ep::FilterCell withMrfir;
  withMrfir.mutable_mrfir()->mutable_info()->set_variant(1);  // one MRFIR variant
  const Case cases[] = {
      {"IIR", withIir, Code::OK, ""},
      {"FIR", withFir, Code::UNIMPLEMENTED, ""},
      {"MRFIR", withMrfir, Code::INVALID_ARGUMENT, "variant out of range"},
      {"nothing", ep::FilterCell(), Code::INVALID_ARGUMENT, "invalid filter type"},
  };
  ep::Void none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectStatus(stub().SetFilterCell(ServedDevice::context().get(), c.cell, &none), c.code, c.text);
  }
  ep::FilterCommon resample;
  resample.mutable_resample()->set_variant(0);
  EXPECT_TRUE(stub().SetFilterCommon(ServedDevice::context().get(), resample, &none).ok());
  expectStatus(stub().SetFilterCommon(ServedDevice::context().get(), ep::FilterCommon(), &none), Code::INVALID_ARGUMENT,
               "Invalid filter type");

  ASSERT_TRUE(cell(0, 0, 0).ok());
  expectStatus(end(0).status, Code::INVALID_ARGUMENT, "Filter transfer refused: a call refused with status 12");
  EXPECT_TRUE(handed().empty());
  // The accepted cell and common on their own.
  ASSERT_TRUE(begin(0).ok());
  ASSERT_TRUE(cell(2, 0, 1).ok());
  ASSERT_TRUE(stub().SetFilterCell(ServedDevice::context().get(), withIir, &none).ok());
  ASSERT_TRUE(stub().SetFilterCommon(ServedDevice::context().get(), resample, &none).ok());
  ASSERT_TRUE(cell(0, 0, 0).ok());  // room correction: the whole slot is handed over
  ASSERT_TRUE(end(0).status.ok());
  const auto slot = slotOf(handed().back());
  const auto& cells = slot.sections().at(2).rates().at(48000).cells();
  ASSERT_EQ(cells.size(), 1);
  EXPECT_EQ(cells[0].input_idx(), 0);
  EXPECT_EQ(cells[0].output_idx(), 1);
  ASSERT_EQ(slot.common_size(), 1);
  EXPECT_EQ(slot.common(0).common_case(), ep::FilterCommon::kResample);
}

TEST_F(EndpointTransferTest, CallsOutsideATransferAreRefused) {
  const auto notOpen = [](const grpc::Status& s) {
    expectStatus(s, Code::FAILED_PRECONDITION, "Not in filter transfer mode");
  };
  notOpen(cell(0, 0, 0));
  notOpen(iir(0, 48000));
  ep::Void none;
  notOpen(stub().SetInputCrossoverInfo(ServedDevice::context().get(), ep::CrossoverInfo(), &none));
  notOpen(stub().SetCommonDRFIR(ServedDevice::context().get(), ep::DRFIRCOMMON(), &none));
  notOpen(end(0).status);
  // The variant and cell checks come first.
  expectStatus(iir(5, 48000), Code::INVALID_ARGUMENT, "variant out of range");
  expectStatus(cell(0, 2, 0), Code::INVALID_ARGUMENT, "Input channel index out of range");
  expectStatus(begin(4), Code::INVALID_ARGUMENT, "Slot index out of range");
  expectStatus(begin(-1), Code::INVALID_ARGUMENT, "Slot index out of range");

  ASSERT_TRUE(begin(0).ok());
  ASSERT_TRUE(cell(2, 0, 0).ok());
  expectStatus(end(1).status, Code::INVALID_ARGUMENT, "wrong slot index");
  ASSERT_TRUE(end(0).status.ok());  // still open after the refusal
  // A cell without a position is missing from the filter.
  ASSERT_TRUE(begin(0).ok());
  expectStatus(iir(0, 48000), Code::FAILED_PRECONDITION, "Transfer cell not set");
  ASSERT_TRUE(cell(2, 0, 0).ok());
  expectStatus(end(0).status, Code::INVALID_ARGUMENT, "Filter transfer refused: Transfer cell not set");
}

TEST_F(EndpointTransferTest, ANewBeginDropsTheOpenTransferButKeepsTheCell) {
  ASSERT_TRUE(begin(0).ok());
  ASSERT_TRUE(upload({{0, 10}}).ok());
  ASSERT_TRUE(cell(0, 1, 2).ok());
  ASSERT_TRUE(fiir(0, 48000).ok());
  ASSERT_TRUE(begin(1).ok());
  // The kept cell still names the position, though no section is marked touched for it.
  ASSERT_TRUE(fiir(0, 48000).ok());
  const auto ended = end(1);
  ASSERT_TRUE(ended.status.ok());
  EXPECT_EQ(ended.progress, (std::vector<float>{0.33f, 0.5f, 1.0f, 1.0f}));
  const auto h = handed();
  ASSERT_EQ(h.size(), 1u);  // the bytes and the first slot's cell are gone
  EXPECT_EQ(h[0].slot, 1);
  EXPECT_EQ(slotOf(h[0]).sections().at(0).rates().at(48000).cells_size(), 1);
}

// A transfer belongs to the connection that began it. Another client that never began one (one
// whose own transfer was dropped, say) adds nothing to it and cannot end it, whatever it sends, and
// its refused values do not spoil it: the transfer ends with what its own client sent.
TEST_F(EndpointTransferTest, OnlyTheClientThatBeganATransferAddsToItOrEndsIt) {
  ep::EndpointDevice::Stub& other = otherClient();
  ASSERT_TRUE(begin(1).ok());
  ASSERT_TRUE(cell(0, 0, 0).ok());
  ASSERT_TRUE(fiir(stub(), 0, 48000, 0.25f).ok());
  ASSERT_TRUE(cell(0, 1, 1).ok());
  ASSERT_TRUE(fiir(stub(), 0, 48000, 0.25f).ok());

  const auto notItsOwn = [](const grpc::Status& status) {
    expectStatus(status, Code::FAILED_PRECONDITION, "The filter transfer was begun by another client");
  };
  ep::Void none;
  notItsOwn(cell(other, 0, 0, 1));
  notItsOwn(fiir(other, 0, 48000, 0.125f));
  ep::FilterCell filterCell;
  filterCell.mutable_fiir()->mutable_fir()->add_fir_taps(0.125f);
  notItsOwn(other.SetFilterCell(ServedDevice::context().get(), filterCell, &none));
  ep::DRFIRCOMMON common;
  notItsOwn(other.SetCommonDRFIR(ServedDevice::context().get(), common, &none));
  notItsOwn(other.SetInputCrossoverInfo(ServedDevice::context().get(), ep::CrossoverInfo(), &none));
  notItsOwn(other.SetInputGainDelay(ServedDevice::context().get(), ep::GainDelay(), &none));
  notItsOwn(upload(other, {{0, 10}}));
  const auto othersEnd = end(other, 1);
  notItsOwn(othersEnd.status);
  EXPECT_TRUE(othersEnd.progress.empty());
  // Refused for what it is, and still no part of the transfer.
  expectStatus(fiir(other, 9, 48000), Code::INVALID_ARGUMENT, "variant out of range");
  expectStatus(cell(other, 0, 5, 0), Code::INVALID_ARGUMENT, "Input channel index out of range");
  EXPECT_TRUE(handed().empty());

  ASSERT_TRUE(end(1).status.ok());
  const auto h = handed();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].slot, 1);
  const auto cells = slotOf(h[0]).sections().at(0).rates().at(48000).cells();
  ASSERT_EQ(cells.size(), 2);
  for (const auto& c : cells) EXPECT_EQ(c.fiir().fir().fir_taps(0), 0.25f);
  EXPECT_EQ(slotOf(h[0]).common_size(), 0);
  EXPECT_EQ(slotOf(h[0]).gain_delay_size(), 0);
}

// A begin starts over whoever sends it: the transfer that was open is gone, so its client's later
// calls are refused rather than ending in the newcomer's filter, and the newcomer starts at no
// position (the one the first client chose is none of its own).
TEST_F(EndpointTransferTest, ABeginFromAnotherClientStartsOverAndTheFirstClientIsRefused) {
  ep::EndpointDevice::Stub& other = otherClient();
  ASSERT_TRUE(begin(1, "first").ok());
  ASSERT_TRUE(cell(0, 0, 0).ok());
  ASSERT_TRUE(fiir(stub(), 0, 48000, 0.25f).ok());
  ASSERT_TRUE(cell(0, 1, 1).ok());
  ASSERT_TRUE(fiir(stub(), 0, 48000, 0.25f).ok());
  ASSERT_TRUE(begin(other, 1, "second").ok());
  ASSERT_TRUE(cell(other, 0, 0, 0).ok());
  ASSERT_TRUE(fiir(other, 0, 48000, 0.125f).ok());

  const auto gone = [](const grpc::Status& status) {
    expectStatus(status, Code::FAILED_PRECONDITION, "The filter transfer was begun by another client");
  };
  gone(fiir(stub(), 0, 44100, 0.25f));
  const auto firstEnd = end(1);
  gone(firstEnd.status);
  EXPECT_TRUE(firstEnd.progress.empty());
  EXPECT_TRUE(handed().empty());

  ASSERT_TRUE(end(other, 1).status.ok());
  auto h = handed();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(slotOf(h[0]).info().name(), "second");
  const auto cells = slotOf(h[0]).sections().at(0).rates().at(48000).cells();
  ASSERT_EQ(cells.size(), 1);
  EXPECT_EQ(cells[0].fiir().fir().fir_taps(0), 0.125f);
  expectStatus(end(1).status, Code::FAILED_PRECONDITION, "Not in filter transfer mode");

  ASSERT_TRUE(begin(2).ok());
  ASSERT_TRUE(cell(0, 1, 2).ok());
  ASSERT_TRUE(begin(other, 2).ok());
  expectStatus(fiir(other, 0, 48000, 0.125f), Code::FAILED_PRECONDITION, "Transfer cell not set");
  // Its own begin again keeps its own position.
  ASSERT_TRUE(cell(other, 0, 1, 1).ok());
  ASSERT_TRUE(begin(other, 2).ok());
  ASSERT_TRUE(fiir(other, 0, 48000, 0.125f).ok());
}

// A transfer whose client sends nothing for the idle time (a client that was killed half-way)
// ends, and nothing of it is stored. One whose client keeps calling stays open however long it
// takes: calls every twentieth of the idle time for twice its length.
TEST_F(EndpointTransferTest, ATransferWhoseClientFallsSilentEndsStoringNothing) {
  using namespace std::chrono_literals;
  testsupport::LogCapture log;
  device().setTransferIdleTimeout(300ms);
  ASSERT_TRUE(begin(1).ok());
  ASSERT_TRUE(cell(0, 0, 0).ok());
  ASSERT_TRUE(fiir(stub(), 0, 48000, 0.25f).ok());
  ASSERT_TRUE(eventually([&] {
    return log.has(zolva::log::WARNING, "Filter transfer of slot 1 ended: its client sent nothing for 300 ms");
  }));
  expectStatus(end(1).status, Code::FAILED_PRECONDITION, "Not in filter transfer mode");
  expectStatus(end(otherClient(), 1).status, Code::FAILED_PRECONDITION, "Not in filter transfer mode");
  EXPECT_TRUE(handed().empty());

  device().setTransferIdleTimeout(2000ms);
  ASSERT_TRUE(begin(1).ok());
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(cell(0, 0, 0).ok()) << "call " << i;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(fiir(stub(), 0, 48000, 0.25f).ok());
  EXPECT_TRUE(end(1).status.ok());
  EXPECT_EQ(handed().size(), 1u);
}

TEST_F(EndpointTransferTest, ATransferThatTouchedNothingReachesNoHook) {
  ASSERT_TRUE(begin(0).ok());
  ASSERT_TRUE(cell(2, 1, 2).ok());
  ASSERT_TRUE(begin(0).ok());
  const auto ended = end(0);
  ASSERT_TRUE(ended.status.ok());
  EXPECT_EQ(ended.progress, (std::vector<float>{0.33f, 1.0f}));
  EXPECT_TRUE(handed().empty());
}

TEST_F(EndpointTransferTest, AFailingHandOverEndsTheTransferWithTheDevicesError) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    Code code;
    const char* text;
  };
  const Case cases[] = {
      {"store error", [] { throw std::runtime_error("disk full"); }, Code::UNKNOWN, "disk full"},
      {"backend error", [] { throw zrpc::ClientException(-93, "lost"); }, Code::DATA_LOSS, "lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device().fail("onSetFilterSlot", c.thrower);
    ASSERT_TRUE(begin(0).ok());
    ASSERT_TRUE(cell(0, 0, 0).ok());
    const auto ended = end(0);
    expectStatus(ended.status, c.code, c.text);
    EXPECT_EQ(ended.progress, std::vector<float>{0.33f});
    expectStatus(end(0).status, Code::FAILED_PRECONDITION, "Not in filter transfer mode");
  }
}

TEST_F(EndpointTransferTest, ConcurrentTransfersAndUploadsStayConsistent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        begin(t);
        cell(2, t % 3, (t + i) % 3);
        iir(i % 3, 48000);
        upload({{0, 16}});
        end(t);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Whatever interleaving happened, each hand-over was whole.
  for (const auto& h : handed()) {
    if (h.section == -1) {
      EXPECT_TRUE(ep::FilterSlot().ParseFromString(h.bytes));
    } else if (h.section >= 0) {
      EXPECT_TRUE(ep::FilterSection().ParseFromString(h.bytes));
    }
  }
}

// ---- Slot selection and maintenance ----

TEST_F(EndpointTransferTest, SetActiveSlotChecksTheSlotAndTheMeasurementMode) {
  ep::Void none;
  for (int slot : {4, -1}) {
    ep::Index index;
    index.set_i(slot);
    expectStatus(stub().SetActiveSlot(ServedDevice::context().get(), index, &none), Code::INVALID_ARGUMENT,
                 "index out of range");
  }
  ep::Index index;
  index.set_i(3);
  NotificationClient client(stub());
  ASSERT_TRUE(client.next());
  ASSERT_TRUE(client.send({ep::MEASUREMENT_MODE_ENTERED}));
  ASSERT_TRUE(eventually([&] { return device().callCount("onMeasurementModeEntered") == 1; }));
  expectStatus(stub().SetActiveSlot(ServedDevice::context().get(), index, &none), Code::FAILED_PRECONDITION,
               "in measurement mode");
  EXPECT_EQ(device().callCount("onSetActiveSlot"), 0);
  client.close();
  ASSERT_TRUE(eventually([&] { return device().callCount("onMeasurementModeExited") == 1; }));
  EXPECT_TRUE(stub().SetActiveSlot(ServedDevice::context().get(), index, &none).ok());
  EXPECT_EQ(device().callCount("onSetActiveSlot"), 1);

  ep::Index active;
  ASSERT_TRUE(stub().GetActiveSlot(ServedDevice::context().get(), ep::Void(), &active).ok());
  EXPECT_EQ(active.i(), 0);
}

TEST_F(EndpointTransferTest, SlotHookFailuresBecomeStatuses) {
  struct Case {
    const char* name;
    const char* hook;
    std::function<grpc::Status()> call;
    std::function<void()> thrower;
    Code code;
  };
  ep::Void none;
  ep::Index three;
  three.set_i(3);  // a slot of the device, empty: the store decides
  ep::SlotInfoUpdate update;
  update.set_slot_index(7);
  const auto storeError = [] { throw std::runtime_error("Slot index 7 does not exist"); };
  const auto statusError = [] { throw grpc::Status(Code::ABORTED, "Slot index 7 does not exist"); };
  const Case cases[] = {
      {"update, store refuses", "onFilterUpdated",
       [&] { return stub().UpdateSlotInfo(ServedDevice::context().get(), update, &none); }, storeError,
       Code::INVALID_ARGUMENT},
      {"update, status", "onFilterUpdated",
       [&] { return stub().UpdateSlotInfo(ServedDevice::context().get(), update, &none); }, statusError, Code::ABORTED},
      {"delete, store refuses", "onFilterSlotDeleted",
       [&] { return stub().DeleteSlot(ServedDevice::context().get(), three, &none); }, storeError,
       Code::INVALID_ARGUMENT},
      {"select, device fails", "onSetActiveSlot",
       [&] {
         ep::Index one;
         one.set_i(1);
         return stub().SetActiveSlot(ServedDevice::context().get(), one, &none);
       },
       storeError, Code::UNKNOWN},
      {"active slot, device fails", "onGetActiveSlot",
       [&] {
         ep::Index active;
         return stub().GetActiveSlot(ServedDevice::context().get(), ep::Void(), &active);
       },
       storeError, Code::UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device().fail(c.hook, c.thrower);
    expectStatus(c.call(), c.code, "Slot index 7 does not exist");
    device().fail(c.hook, [] {});
  }
  EXPECT_TRUE(stub().UpdateSlotInfo(ServedDevice::context().get(), update, &none).ok());
  EXPECT_TRUE(stub().DeleteSlot(ServedDevice::context().get(), three, &none).ok());
}

TEST_F(EndpointTransferTest, DeletingASlotOutsideTheDeviceIsRefusedWithoutReachingTheDevice) {
  const int before = device().callCount("onFilterSlotDeleted");
  for (int index : {-1, 4, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(index);
    ep::Index slot;
    slot.set_i(index);
    ep::Void none;
    expectStatus(stub().DeleteSlot(ServedDevice::context().get(), slot, &none), Code::INVALID_ARGUMENT,
                 "Slot index " + std::to_string(index) + " does not exist");
  }
  EXPECT_EQ(device().callCount("onFilterSlotDeleted"), before);
}

}  // namespace
