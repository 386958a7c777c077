// The description RPCs over gRPC: indexed and variant lookups, the device identity, stimuli,
// slots, the cell check and the per-cell filter variants, and the generic filter query.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestDevice.h"
#include "zrpc/ClientContext.h"

namespace {

using namespace endpointtest;
using Code = grpc::StatusCode;

class DescriptionRpcsTest : public ::testing::Test {
 protected:
  // Built anew for each test, so edits made through modify do not carry over to the next one.
  ServedDevice served{makeServerInfo()};
  TestDevice& device() { return *served.device; }
  ep::EndpointDevice::Stub& stub() { return *served.stub; }
  void modify(const std::function<void(ServerInfo::State&)>& fn) { device().serverInfo().modify(fn); }
};

// Calls an RPC that takes an Index or a Variant; the answer as its text form.
using IndexedCall = std::function<grpc::Status(ep::EndpointDevice::Stub&, int, std::string&)>;

// Wraps a stub method so that lookups with different request and response types fit in one table.
// The request type decides whether the number is sent as an index or as a variant.
template <typename Request, typename Response, typename Method>
IndexedCall indexed(Method method) {
  // The method pointer is captured by value because the returned function outlives this call.
  return [method](ep::EndpointDevice::Stub& stub, int i, std::string& answer) {
    Request request;
    // A compile-time choice: the branch not taken is discarded, so a request type needs just its
    // own setter.
    if constexpr (std::is_same_v<Request, ep::Index>) {
      request.set_i(i);
    } else {
      request.set_v(i);
    }
    Response response;
    auto ctx = ServedDevice::context();
    auto status = (stub.*method)(ctx.get(), request, &response);
    // Filled in even when the call failed, so the caller can check that a refused lookup left the
    // response empty.
    answer = response.ShortDebugString();
    return status;
  };
}

TEST_F(DescriptionRpcsTest, IndexedLookupsAnswerTheEntryOrRefuseOutOfRange) {
  using S = ep::EndpointDevice::Stub;
  const std::map<std::string, IndexedCall> calls = {
      {"GetFilterInputInfo", indexed<ep::Index, ep::FilterChannelInfo>(&S::GetFilterInputInfo)},
      {"GetSpeakerInfo", indexed<ep::Index, ep::SpeakerInfo>(&S::GetSpeakerInfo)},
      {"GetSectionInfo", indexed<ep::Index, ep::SectionInfo>(&S::GetSectionInfo)},
      {"GetPinkNoiseInfo", indexed<ep::Variant, ep::PinkNoiseInfo>(&S::GetPinkNoiseInfo)},
      {"GetLogSweepInfo", indexed<ep::Variant, ep::LogSweepInfo>(&S::GetLogSweepInfo)},
      {"GetFIIRInfo", indexed<ep::Variant, ep::FIIRInfo>(&S::GetFIIRInfo)},
      {"GetDRFIRInfo", indexed<ep::Variant, ep::DRFIRInfo>(&S::GetDRFIRInfo)},
      {"GetIIRInfo", indexed<ep::Variant, ep::IIRInfo>(&S::GetIIRInfo)},
      {"GetDelayGainInfo", indexed<ep::Variant, ep::DelayGainInfo>(&S::GetDelayGainInfo)},
  };
  struct Case {
    const char* rpc;
    int index;
    Code code;
    const char* text;  // the status message, or a part of the answer when OK
  };
  // Most lookups are tried at a valid index and at the first one past the end, several also at -1,
  // which an upper-bound check alone would let through. Refusal texts are compared whole and
  // differ between methods, so a reworded message fails here.
  const Case cases[] = {
      {"GetFilterInputInfo", 1, Code::OK, "channel_index: 1 name: \"Right\""},
      {"GetFilterInputInfo", 2, Code::INVALID_ARGUMENT, "Index out of bounds"},
      {"GetFilterInputInfo", -1, Code::INVALID_ARGUMENT, "Index out of bounds"},
      {"GetSpeakerInfo", 2, Code::OK, "name: \"Subwoofer\" type: SUBWOOFER_SPEAKER"},
      {"GetSpeakerInfo", 3, Code::INVALID_ARGUMENT, "Index must be less then number of speakers."},
      {"GetSpeakerInfo", -1, Code::INVALID_ARGUMENT, "Index must be less then number of speakers."},
      {"GetSectionInfo", 0, Code::OK, "name: \"Room correction\" num_inputs: 2 num_outputs: 3"},
      {"GetSectionInfo", 1, Code::INVALID_ARGUMENT, "index out of range"},
      {"GetPinkNoiseInfo", 0, Code::OK, "samplerate: 48000"},
      {"GetPinkNoiseInfo", 1, Code::INVALID_ARGUMENT, "Invalid variant id."},
      {"GetPinkNoiseInfo", -1, Code::INVALID_ARGUMENT, "Invalid variant id."},
      {"GetLogSweepInfo", 1, Code::OK, "variant: 1"},
      {"GetLogSweepInfo", 2, Code::INVALID_ARGUMENT, "Invalid variant id."},
      {"GetLogSweepInfo", -1, Code::INVALID_ARGUMENT, "Invalid variant id."},
      {"GetFIIRInfo", 1, Code::OK, "variant: 1 samplerate: 48000"},
      {"GetFIIRInfo", 2, Code::INVALID_ARGUMENT, "variant out of range"},
      {"GetFIIRInfo", -1, Code::INVALID_ARGUMENT, "variant out of range"},
      {"GetDRFIRInfo", 1, Code::OK, "variant: 1 samplerate: 48000 num_fir_taps_lo: 1024"},
      {"GetDRFIRInfo", 2, Code::INVALID_ARGUMENT, "variant out of range"},
      {"GetIIRInfo", 2, Code::OK, "variant: 2 samplerate: 44100 num_biquads: 3"},
      {"GetIIRInfo", 3, Code::INVALID_ARGUMENT, "variant out of range"},
      {"GetDelayGainInfo", 1, Code::OK, "variant: 1 samplerate: 44100 max_delay: 100"},
      {"GetDelayGainInfo", -1, Code::INVALID_ARGUMENT, "variant out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rpc) + " " + std::to_string(c.index));
    std::string answer;
    // at() throws for a name missing from the table, whereas operator[] is not available on a
    // const map.
    const auto status = calls.at(c.rpc)(stub(), c.index, answer);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    if (c.code == Code::OK) {
      // A partial match, so a row names just the fields that identify the entry and does not
      // depend on the rest of the configuration.
      EXPECT_NE(answer.find(c.text), std::string::npos) << answer;
    } else {
      EXPECT_EQ(status.error_message(), c.text);
      EXPECT_EQ(answer, "");
    }
  }
}

TEST_F(DescriptionRpcsTest, FilterInputInfoWithoutInputsIsAConfigurationGap) {
  modify([](ServerInfo::State& s) { s.inputInfos.clear(); });
  // Both indexes give the same INTERNAL answer, so the empty list is noticed before the range
  // check. Otherwise -1 would be reported as the caller's mistake.
  for (int index : {0, -1}) {
    ep::Index request;
    request.set_i(index);
    ep::FilterChannelInfo response;
    auto ctx = ServedDevice::context();
    const auto status = stub().GetFilterInputInfo(ctx.get(), request, &response);
    EXPECT_EQ(status.error_code(), Code::INTERNAL);
    EXPECT_EQ(status.error_message(), "No input info specified");
  }
}

TEST_F(DescriptionRpcsTest, DeviceInfoReportsNoMicrophoneOnlyWhenTheMicHookFailsPlainly) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    int mics;
  };
  // An ordinary exception from the gain hook, the backend's included, is read as having no
  // microphone. A thrown grpc::Status is not: UNAVAILABLE means the hook could not answer now, so
  // the microphone is still counted.
  const Case cases[] = {
      {"hook answers", nullptr, 1},
      {"std::logic_error", [] { throw std::logic_error("no microphone"); }, 0},
      {"backend failure", [] { throw zrpc::ClientException(-98, "Unimplemented RPC"); }, 0},
      {"grpc::Status", [] { throw grpc::Status(Code::UNAVAILABLE, "later"); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A device of its own per case, so a failure installed for one case cannot affect the next.
    ServedDevice served2{makeServerInfo()};
    if (c.thrower) served2.device->fail("onGetMicGainInfo", c.thrower);
    ep::DeviceInfo info;
    auto ctx = ServedDevice::context();
    // The call has to succeed in all four cases; a failing hook changes the microphone count and
    // not the status.
    ASSERT_TRUE(served2.stub->GetDeviceInfo(ctx.get(), ep::Void(), &info).ok());
    EXPECT_EQ(info.num_mics(), c.mics);
    EXPECT_EQ(info.manufacturer(), "Zolva");
    EXPECT_EQ(info.unique_device_identifier(), "test-device-0001");
    EXPECT_EQ(info.num_filter_slots(), 4);
    EXPECT_EQ(info.num_speakers(), 3);
  }
}

TEST_F(DescriptionRpcsTest, MicInfoNamesTheMicrophoneAndMapsHookFailures) {
  ep::Index request;
  request.set_i(5);
  ep::MicInfo info;
  auto ctx = ServedDevice::context();
  ASSERT_TRUE(stub().GetMicInfo(ctx.get(), request, &info).ok());
  // The requested index shows up in the name, so it was passed on to the device's hook.
  EXPECT_EQ(info.name(), "mic 5");
  EXPECT_EQ(info.mic_calibration_size(), 0);

  struct Case {
    std::function<void()> thrower;
    Code code;
  };
  // The backend's -95 goes through the status mapping to INVALID_ARGUMENT, while an ordinary
  // exception has no code to map and becomes UNKNOWN. The text is kept in both.
  const Case cases[] = {
      {[] { throw zrpc::ClientException(-95, "bad channel"); }, Code::INVALID_ARGUMENT},
      {[] { throw std::runtime_error("bad channel"); }, Code::UNKNOWN},
  };
  for (const auto& c : cases) {
    ServedDevice failing{makeServerInfo()};
    failing.device->fail("onGetMicChannelInfo", c.thrower);
    auto ctx2 = ServedDevice::context();
    const auto status = failing.stub->GetMicInfo(ctx2.get(), request, &info);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), "bad channel");
  }
}

TEST_F(DescriptionRpcsTest, StimuliInfoListsSweepsThenPinkNoise) {
  // Sets the lists to known sizes and variants, so the expected answer does not depend on the
  // configuration document.
  modify([](ServerInfo::State& s) {
    s.logSweepInfos.resize(2);
    s.logSweepInfos[0].set_variant(0);
    s.logSweepInfos[1].set_variant(1);
    s.pinkNoiseInfos.resize(1);
    s.pinkNoiseInfos[0].set_variant(0);
  });
  ep::StimuliInfo info;
  auto ctx = ServedDevice::context();
  ASSERT_TRUE(stub().GetStimuliInfo(ctx.get(), ep::Void(), &info).ok());
  // ASSERT, because stimuli(i) must not be called with an index past the end. Variants count per
  // kind, so the pink noise entry is variant 0 again after sweeps 0 and 1.
  ASSERT_EQ(info.stimuli_size(), 3);
  EXPECT_EQ(info.stimuli(0).type(), ep::LOG_SWEEP_STIMULUS);
  EXPECT_EQ(info.stimuli(0).variant(), 0);
  EXPECT_EQ(info.stimuli(1).type(), ep::LOG_SWEEP_STIMULUS);
  EXPECT_EQ(info.stimuli(1).variant(), 1);
  EXPECT_EQ(info.stimuli(2).type(), ep::PINK_NOISE_STIMULUS);
  EXPECT_EQ(info.stimuli(2).variant(), 0);
}

TEST_F(DescriptionRpcsTest, SlotInfoCompletesTheDevicesCopyFromTheSections) {
  // The name must survive, and the 99 inputs must be replaced by the figure taken from the
  // sections. The sampling factor already present shows whether the service leaves a doubled entry
  // behind.
  device().set([](TestDevice& d) {
    d.slotInfo.set_name("Evening");
    d.slotInfo.set_num_inputs(99);
    d.slotInfo.add_sub_sampling_factor(1);
  });
  // The first section gets 5 inputs and the added one 6 inputs and 6 outputs, so the result tells
  // which end of the chain each figure was taken from.
  modify([](ServerInfo::State& s) {
    ep::SectionInfo eq;
    eq.set_num_inputs(6);
    eq.set_num_outputs(6);
    s.sections.push_back(eq);
    s.sections.front().set_num_inputs(5);
  });
  ep::Index request;
  // The last valid slot of the four configured.
  request.set_i(3);
  ep::SlotInfo info;
  auto ctx = ServedDevice::context();
  ASSERT_TRUE(stub().GetSlotInfo(ctx.get(), request, &info).ok());
  EXPECT_EQ(info.name(), "Evening");
  EXPECT_EQ(info.num_sections(), 2);
  EXPECT_EQ(info.num_inputs(), 5);   // first section's inputs
  EXPECT_EQ(info.num_outputs(), 6);  // last section's outputs
  // The device's copy already held a 1, and the finished list contains it once.
  EXPECT_EQ(std::vector<int>(info.sub_sampling_factor().begin(), info.sub_sampling_factor().end()),
            (std::vector<int>{1, 2, 4}));
}

TEST_F(DescriptionRpcsTest, SlotInfoRefusals) {
  struct Case {
    const char* name;
    int slot;
    std::function<void(ServedDevice&)> setup;
    Code code;
    const char* text;
  };
  // The device has 4 slots, so index 4 is the first one refused. Without sections there is nothing
  // to compute the counts from, which is a configuration fault and not the caller's. A failing
  // slot hook costs only the device's own details, since the counts come from the sections.
  const Case cases[] = {
      {"slot equal to the slot count", 4, nullptr, Code::INVALID_ARGUMENT, "index out of range"},
      {"negative slot", -1, nullptr, Code::INVALID_ARGUMENT, "index out of range"},
      {"no sections to count", 0,
       [](ServedDevice& d) { d.device->serverInfo().modify([](ServerInfo::State& s) { s.sections.clear(); }); },
       Code::INTERNAL, "No filter sections configured"},
      {"failing slot hook is ignored", 0,
       [](ServedDevice& d) { d.device->fail("onGetSlotInfo", [] { throw std::runtime_error("no such slot"); }); },
       Code::OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedDevice d{makeServerInfo()};
    if (c.setup) c.setup(d);
    ep::Index request;
    request.set_i(c.slot);
    ep::SlotInfo info;
    auto ctx = ServedDevice::context();
    const auto status = d.stub->GetSlotInfo(ctx.get(), request, &info);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.text);
    if (status.ok()) {
      // With the hook failing the section count is still filled in.
      EXPECT_EQ(info.num_sections(), 1);
    }
  }
}

TEST_F(DescriptionRpcsTest, CellIndexCheckNamesWhatIsOutOfRange) {
  // Called on the device directly, since a null cell cannot be sent over gRPC. It stands for a
  // transfer whose cell was never chosen and has a message of its own.
  EXPECT_EQ(device().isCellIndexValid(nullptr).error_message(), "No transfer cell has been set");
  struct Case {
    int section, input, output;
    const char* text;
  };
  // One index is wrong per row, so the text can be tied to it. The limits are exclusive: input 2
  // of 2 and output 3 of 3 are refused.
  const Case cases[] = {
      {0, 1, 2, ""},  // section 0 has 2 inputs, 3 outputs
      {1, 0, 0, "Section index out of range"},
      {-1, 0, 0, "Section index out of range"},
      {0, -1, 0, "Input channel index out of range"},
      {0, 2, 0, "Input channel index out of range"},
      {0, 0, 3, "Output channel index out of range"},
      {0, 0, -1, "Output channel index out of range"},
  };
  for (const auto& c : cases) {
    ep::CellIndex cell;
    cell.set_section_idx(c.section);
    cell.set_input_idx(c.input);
    cell.set_output_idx(c.output);
    const auto status = device().isCellIndexValid(&cell);
    // An empty text marks the row that is expected to pass.
    EXPECT_EQ(status.error_code(), *c.text ? Code::INVALID_ARGUMENT : Code::OK) << cell.ShortDebugString();
    EXPECT_EQ(status.error_message(), c.text) << cell.ShortDebugString();
  }
}

TEST_F(DescriptionRpcsTest, CellInfoListsTheVariantsACellAccepts) {
  using Entry = ServerInfo::FilterTypeAndVariants;
  struct Case {
    const char* name;
    Entry entry;  // the filter type of section 1
    int input, output;
    bool teltra;
    std::function<void(ServerInfo::State&)> change;
    Code code;
    std::string text;  // the status message, or the variants when OK
  };
  // Leaves no dual-rate variant with high-rate taps, so a diagonal cell has nothing to choose
  // from.
  const auto noHiTaps = [](ServerInfo::State& s) {
    for (auto& info : s.drfirInfos) info.set_num_fir_taps_hi(0);
  };
  const auto layerless = [](ServerInfo::State& s) { s.mrfirInfos[0].clear_layers(); };
  const auto noIir = [](ServerInfo::State& s) { s.iirInfos.clear(); };
  // A cell is diagonal when input and output are equal. FIIR accepts diagonal cells alone. For the
  // dual-rate kind the diagonal takes variant 0, which has high-rate taps, and cross terms take
  // variant 1 and need the teltra flag. For IIR an empty position list means all variants, while
  // {2, 0} is answered in that order, unsorted. A valid cell without a fitting filter gives
  // NOT_FOUND; a broken configuration gives INTERNAL.
  const Case cases[] = {
      {"FIIR diagonal", {ep::FIIR_FILTER, {}}, 2, 2, true, nullptr, Code::OK, "0 1"},
      {"FIIR cross term",
       {ep::FIIR_FILTER, {}},
       1,
       3,
       true,
       nullptr,
       Code::NOT_FOUND,
       "FIIR cross terms not supported"},
      {"DRFIR diagonal takes high-rate variants", {ep::DUAL_RATE_FILTER, {}}, 0, 0, true, nullptr, Code::OK, "0"},
      {"DRFIR cross term takes low-rate variants", {ep::DUAL_RATE_FILTER, {}}, 0, 1, true, nullptr, Code::OK, "1"},
      {"DRFIR cross term without Teltra",
       {ep::DUAL_RATE_FILTER, {}},
       0,
       1,
       false,
       nullptr,
       Code::NOT_FOUND,
       "DRFIR cross terms disabled"},
      {"DRFIR diagonal without high-rate variants",
       {ep::DUAL_RATE_FILTER, {}},
       0,
       0,
       true,
       noHiTaps,
       Code::NOT_FOUND,
       "No filter for input/output cell 0/0"},
      {"MRFIR diagonal", {ep::MULTI_RATE_FILTER, {}}, 3, 3, true, nullptr, Code::OK, "0"},
      {"MRFIR cross term without low-rate variants",
       {ep::MULTI_RATE_FILTER, {}},
       0,
       1,
       true,
       nullptr,
       Code::NOT_FOUND,
       "No filter for input/output cell 0/1"},
      {"MRFIR cross term without Teltra",
       {ep::MULTI_RATE_FILTER, {}},
       0,
       1,
       false,
       nullptr,
       Code::NOT_FOUND,
       "MRFIR cross terms disabled"},
      {"MRFIR info without layers",
       {ep::MULTI_RATE_FILTER, {}},
       0,
       0,
       true,
       layerless,
       Code::INTERNAL,
       "MRFIR info variant 0 has no layers"},
      {"delay/gain", {ep::DELAYGAIN_FILTER, {}}, 0, 1, true, nullptr, Code::OK, "0 1"},
      {"IIR, every variant", {ep::IIR_FILTER, {}}, 1, 0, true, nullptr, Code::OK, "0 1 2"},
      {"IIR, listed positions in order", {ep::IIR_FILTER, {2, 0}}, 1, 1, true, nullptr, Code::OK, "2 0"},
      {"parametric IIR", {ep::PARAMETRIC_IIR_FILTER, {1}}, 1, 1, true, nullptr, Code::OK, "1"},
      {"IIR position beyond the list",
       {ep::IIR_FILTER, {5}},
       1,
       1,
       true,
       nullptr,
       Code::INTERNAL,
       "IIR info position 5 of section 1 out of range"},
      {"IIR without infos",
       {ep::IIR_FILTER, {}},
       1,
       1,
       true,
       noIir,
       Code::NOT_FOUND,
       "IIR info is missing from configuration"},
      {"FIR type", {ep::FIR_FILTER, {}}, 0, 0, true, nullptr, Code::INTERNAL, "invalid filter type 0"},
      {"resampler type", {ep::RESAMPLE_FILTER, {}}, 0, 0, true, nullptr, Code::INTERNAL, "invalid filter type 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedDevice d{makeServerInfo()};
    // The flag belongs to the device, so the server information is refreshed afterwards to take it
    // in. The case's own edits follow and are applied to the refreshed state.
    d.device->set([&](TestDevice& t) { t.teltra = c.teltra; });
    d.device->updateServerInfoFromBackends();
    d.device->serverInfo().modify([&](ServerInfo::State& s) {
      // A second section next to the configured one. Its 4 inputs and 4 outputs make cells up to
      // 3/3 valid, so no case fails on the cell check.
      ep::SectionInfo section;
      section.set_section_index(1);
      section.set_num_inputs(4);
      section.set_num_outputs(4);
      s.sections.push_back(section);
      // Keyed by the section's position, which has to match the section index used in the cell
      // below.
      s.sectionFilterTypes[1] = c.entry;
      // Runs last, so a case can take away what the setup has just provided.
      if (c.change) c.change(s);
    });
    ep::CellIndex cell;
    cell.set_section_idx(1);
    cell.set_input_idx(c.input);
    cell.set_output_idx(c.output);
    ep::CellInfo info;
    auto ctx = ServedDevice::context();
    const auto status = d.stub->GetCellInfo(ctx.get(), cell, &info);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    if (c.code == Code::OK) {
      std::string variants;
      // Joins the variants in the order received, so the comparison covers their order too.
      for (int v : info.filter_variants()) variants += (variants.empty() ? "" : " ") + std::to_string(v);
      EXPECT_EQ(variants, c.text);
      // The configured type is reported as it stands: a parametric IIR section is looked up like
      // IIR but keeps its own type in the answer.
      EXPECT_EQ(info.filter_type(), c.entry.type);
    } else {
      EXPECT_EQ(status.error_message(), c.text);
    }
  }
}

TEST_F(DescriptionRpcsTest, CellInfoChecksTheCellAndNeedsASectionType) {
  ep::CellIndex cell;
  cell.set_section_idx(0);
  cell.set_input_idx(0);
  // Section 0 has 3 outputs, so the cell check refuses the call before the filter type is looked
  // at.
  cell.set_output_idx(5);
  ep::CellInfo info;
  auto ctx = ServedDevice::context();
  auto status = stub().GetCellInfo(ctx.get(), cell, &info);
  EXPECT_EQ(status.error_code(), Code::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "Output channel index out of range");

  // Adds a section 1 that is valid as a cell but has no filter type. Cell 0/1 passes the range
  // check, and the missing type is what fails.
  modify([](ServerInfo::State& s) {
    s.sectionFilterTypes.clear();
    ep::SectionInfo section;
    section.set_num_inputs(2);
    section.set_num_outputs(2);
    s.sections.push_back(section);
  });
  cell.set_section_idx(1);
  cell.set_output_idx(1);
  // The first context has been used up by the earlier call and cannot carry a second one.
  auto ctx2 = ServedDevice::context();
  status = stub().GetCellInfo(ctx2.get(), cell, &info);
  EXPECT_EQ(status.error_code(), Code::INTERNAL);
  EXPECT_EQ(status.error_message(), "Section to filter type for section 1 not specified");
}

TEST_F(DescriptionRpcsTest, FilterInfoAnswersTheKindAskedFor) {
  struct Case {
    // Held as int so that a number outside the enumeration, 99, can be listed too.
    int type;
    int variant;
    Code code;
    const char* text;
    ep::FilterInfo::InfoCase member;
  };
  // FIR_FILTER is a known kind without information to give and is answered UNIMPLEMENTED with an
  // empty text. PARAMETRIC_IIR_FILTER is refused like the unknown 99, although sections may use
  // it.
  const Case cases[] = {
      {ep::MULTI_RATE_FILTER, 0, Code::OK, "", ep::FilterInfo::kMrfir},
      {ep::MULTI_RATE_FILTER, 1, Code::INVALID_ARGUMENT, "variant out of range", ep::FilterInfo::INFO_NOT_SET},
      {ep::MULTI_RATE_FILTER, -1, Code::INVALID_ARGUMENT, "variant out of range", ep::FilterInfo::INFO_NOT_SET},
      {ep::RESAMPLE_FILTER, 0, Code::OK, "", ep::FilterInfo::kResample},
      {ep::RESAMPLE_FILTER, 1, Code::INVALID_ARGUMENT, "variant out of range", ep::FilterInfo::INFO_NOT_SET},
      {ep::IIR_FILTER, 2, Code::OK, "", ep::FilterInfo::kIir},
      {ep::FIIR_FILTER, 1, Code::OK, "", ep::FilterInfo::kFiir},
      {ep::FIIR_FILTER, 2, Code::INVALID_ARGUMENT, "variant out of range", ep::FilterInfo::INFO_NOT_SET},
      {ep::DUAL_RATE_FILTER, 0, Code::OK, "", ep::FilterInfo::kDrfir},
      {ep::DELAYGAIN_FILTER, 1, Code::OK, "", ep::FilterInfo::kDelayGain},
      {ep::FIR_FILTER, 0, Code::UNIMPLEMENTED, "", ep::FilterInfo::INFO_NOT_SET},
      {ep::PARAMETRIC_IIR_FILTER, 0, Code::INVALID_ARGUMENT, "Invalid filter type", ep::FilterInfo::INFO_NOT_SET},
      {99, 0, Code::INVALID_ARGUMENT, "Invalid filter type", ep::FilterInfo::INFO_NOT_SET},
  };
  const auto described = device().serverInfo().state();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.variant));
    ep::FilterInfoQuery query;
    query.set_type(static_cast<ep::FilterType>(c.type));
    query.set_variant(c.variant);
    ep::FilterInfo info;
    auto ctx = ServedDevice::context();
    const auto status = stub().GetFilterInfo(ctx.get(), query, &info);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.text);
    // On a refusal no member of the oneof may be set, so a client cannot mistake a default entry
    // for an answer.
    EXPECT_EQ(info.info_case(), c.member);
  }
  ep::FilterInfoQuery query;
  query.set_type(ep::MULTI_RATE_FILTER);
  ep::FilterInfo info;
  auto ctx = ServedDevice::context();
  ASSERT_TRUE(stub().GetFilterInfo(ctx.get(), query, &info).ok());
  // Compares the serialised bytes of the whole entry, so a field lost in copying is noticed
  // without listing the fields here.
  EXPECT_EQ(info.mrfir().SerializeAsString(), described->mrfirInfos[0].SerializeAsString());
}

// A device that answers one of the per-kind queries itself.
class OwnFiirDevice : public TestDevice {
 public:
  using TestDevice::TestDevice;
  // Answers any variant without consulting the configured list, and 77 taps serve as its signature
  // in the test below.
  grpc::Status GetFIIRInfo(grpc::ServerContext*, const ep::Variant* request, ep::FIIRInfo* response) override {
    response->set_variant(request->v());
    response->set_num_fir_taps(77);
    return grpc::Status::OK;
  }
};

TEST(FilterInfoQuery, ReachesTheDevicesOwnPerKindQuery) {
  OwnFiirDevice device(makeServerInfo());
  ep::FilterInfoQuery query;
  query.set_type(ep::FIIR_FILTER);
  // The configured device refuses FIIR variants from 2 on, so 9 can succeed only if the generic
  // query calls the overridden method instead of reading the list itself.
  query.set_variant(9);
  ep::FilterInfo info;
  // Called without gRPC, so there is no server context to pass; the override does not use it.
  ASSERT_TRUE(device.GetFilterInfo(nullptr, &query, &info).ok());
  EXPECT_EQ(info.fiir().variant(), 9);
  EXPECT_EQ(info.fiir().num_fir_taps(), 77);
}

TEST(HarthFilterType, DefaultPrefersFiirThenDualRateThenMultiRate) {
  struct Case {
    bool fiir, drfir, mrfir;
    ep::FilterType type;
  };
  // Each row removes the kind preferred in the row before, so the next one in line has to be
  // chosen.
  const Case cases[] = {
      {true, true, true, ep::FIIR_FILTER},
      {false, true, true, ep::DUAL_RATE_FILTER},
      {false, false, true, ep::MULTI_RATE_FILTER},
  };
  for (const auto& c : cases) {
    // A new device per row, because the lists cleared for one row would be missing in the next.
    TestDevice device(makeServerInfo());
    device.serverInfo().modify([&](ServerInfo::State& s) {
      if (!c.fiir) s.fiirInfos.clear();
      if (!c.drfir) s.drfirInfos.clear();
      if (!c.mrfir) s.mrfirInfos.clear();
    });
    EXPECT_EQ(device.onGetHarthFilterType(), c.type);
  }
  TestDevice none(makeServerInfo());
  none.serverInfo().modify([](ServerInfo::State& s) {
    s.fiirInfos.clear();
    s.drfirInfos.clear();
    s.mrfirInfos.clear();
  });
  // With all three lists empty there is no type to fall back to, so the hook throws instead of
  // naming a filter that the configuration does not have.
  EXPECT_EQ(testsupport::errorText([&] { none.onGetHarthFilterType(); }), "No filters defined for harth section");
}

}  // namespace
