// What the device contributes to its description: sections and their filter variants, gain
// ranges, the cross-terms flag, the streaming information and the base GetStreamingInfo.

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestDevice.h"
#include "zrpc/ClientContext.h"

namespace {

using namespace endpointtest;
using Code = grpc::StatusCode;

// The arguments follow the struct's member order: inputs, outputs, cells, type. The expectations
// below tie the types to roles: 5 input gain/delay, 4 input EQ, 1 Teltra IIR, 2 Teltra delay, 3
// room correction.
filter_control_section_info_msg record(int inputs, int outputs, int cells, int type) {
  return filter_control_section_info_msg{inputs, outputs, cells, type};
}

// Renders a section's filter type and variants as one comparable string: type 4 with variants 0
// and 2 gives "4: 0 2". A type with no variants gives "2:", while "none" means the map has no
// entry for the section.
std::string variantsOf(const ServerInfo::State& s, int section) {
  auto it = s.sectionFilterTypes.find(section);
  if (it == s.sectionFilterTypes.end()) return "none";
  std::string text = std::to_string(it->second.type) + ":";
  for (int v : it->second.variants) text += " " + std::to_string(v);
  return text;
}

// One update turns eight backend records into section descriptions. The filter variants are picked
// from the document's info lists, at most one per sample rate and only where the capacity
// suffices.
TEST(BackendInformation, SectionsOfTheFullRuntimeGetTheirDispositionsAndVariants) {
  TestDevice device(makeServerInfo());
  device.set([](TestDevice& d) {
    // Indices 2 to 6 form the Teltra group. What a section there needs depends on its place, not
    // just its type: the type 1 records at 2, 3 and 5 need 4, 4 and 3 biquads.
    d.sections = {record(2, 2, 0, 5), record(2, 2, 0, 4), record(2, 3, 0, 1), record(3, 3, 0, 1),
                  record(3, 3, 0, 2), record(3, 3, 0, 1), record(3, 3, 0, 2), record(2, 3, 6, 3)};
  });
  device.updateServerInfoFromBackends();
  const auto s = device.serverInfo().state();
  // An ASSERT, because the loop below indexes eight sections and would read past the end of a
  // shorter list.
  ASSERT_EQ(s->sections.size(), 8u);
  const ep::SectionDisposition dispositions[] = {
      ep::SECTION_DISPOSITION_INPUT_GAIN_DELAY, ep::SECTION_DISPOSITION_INPUT_EQ,
      ep::SECTION_DISPOSITION_BASS_MANAGEMENT,  ep::SECTION_DISPOSITION_BASS_MANAGEMENT,
      ep::SECTION_DISPOSITION_BASS_MANAGEMENT,  ep::SECTION_DISPOSITION_BASS_MANAGEMENT,
      ep::SECTION_DISPOSITION_BASS_MANAGEMENT,  ep::SECTION_DISPOSITION_HARTH,
  };
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(s->sections[i].section_index(), i);
    EXPECT_EQ(s->sections[i].disposition(), dispositions[i]) << i;
    EXPECT_EQ(s->sections[i].name(), "") << i;
  }
  EXPECT_EQ(s->sections[2].num_outputs(), 3);
  // IIR infos: {0, 48 kHz, 4 biquads}, {1, 48 kHz, 8}, {2, 44.1 kHz, 3}; delay/gain infos:
  // {0, 48 kHz, 960 samples}, {1, 44.1 kHz, 100 samples}.
  const std::map<int, std::string> expected = {
      {0, "5: 0"},    // 10 ms: 480 samples at 48 kHz fit, 441 at 44.1 kHz do not
      {1, "4: 0 2"},  // input EQ: two biquads, one variant per rate
      {2, "1: 0"},    // Teltra IIR needing 4 biquads
      {3, "1: 0"},    // 4 biquads
      {4, "5: 0 1"},  // no delay needed
      {5, "1: 0 2"},  // 3 biquads
      {6, "5: 0"},    // 150 samples
      {7, "2:"},      // room correction: FIIR listed first
  };
  // IIR variant 1 appears nowhere, since variant 0 already fits at 48 kHz. Section 5 needs 3
  // biquads, so variant 2 serves 44.1 kHz as well; sections 2 and 3 need 4, which its 3 cannot
  // hold.
  for (const auto& [section, text] : expected) EXPECT_EQ(variantsOf(*s, section), text) << section;
}

// The same record, with 2 outputs and 4 cells, is described under each filter kind. A high-rate
// variant is limited to one cell per output, so 2, a low-rate one gets all 4, and FIIR lists no
// limits.
TEST(BackendInformation, RoomCorrectionCellsPerVariant) {
  struct Case {
    const char* name;
    std::function<void(ServerInfo::State&)> lists;
    ep::FilterType type;
    std::map<int, int> cells;
  };
  const Case cases[] = {
      {"dual-rate: high-rate variants one cell per output, low-rate any cell",
       [](ServerInfo::State& s) { s.fiirInfos.clear(); },
       ep::DUAL_RATE_FILTER,
       {{0, 2}, {1, 4}}},
      {"multi-rate",
       [](ServerInfo::State& s) {
         // FIIR is taken before dual-rate, and dual-rate before multi-rate, so both earlier lists
         // have to be empty for the multi-rate one to be used.
         s.fiirInfos.clear();
         s.drfirInfos.clear();
         // A copy, so variant 0 keeps its FIR taps. With none in its first layer, variant 1 counts
         // as low-rate and is expected to get 4 cells instead of 2.
         auto low = s.mrfirInfos[0];
         low.set_variant(1);
         low.mutable_layers(0)->set_num_fir_taps(0);
         s.mrfirInfos.push_back(low);
       },
       ep::MULTI_RATE_FILTER,
       {{0, 2}, {1, 4}}},
      {"FIIR", nullptr, ep::FIIR_FILTER, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDevice device(makeServerInfo());
    // The lists have to change before the update, which picks the filter kind from them. The FIIR
    // case has an empty function, and calling that would throw.
    if (c.lists) device.serverInfo().modify(c.lists);
    device.set([](TestDevice& d) { d.sections = {record(2, 2, 4, 3)}; });
    device.updateServerInfoFromBackends();
    const auto s = device.serverInfo().state();
    ASSERT_EQ(s->sections.size(), 1u);
    const auto& maxCells = s->sections[0].max_cells_for_variant();
    // Copied from the protobuf map into a std::map, so it can be compared with the expected one
    // and printed in order.
    const std::map<int, int> cells(maxCells.begin(), maxCells.end());
    EXPECT_EQ(cells, c.cells);
    EXPECT_EQ(s->sectionFilterTypes.at(0).type, c.type);
  }
}

// In each case section 0 is valid and section 1 is the one that fails. The update logs the reason
// and returns without throwing, so the device keeps a partial description.
TEST(BackendInformation, AFailingSectionKeepsWhatCameBeforeAndLogsWhy) {
  struct Case {
    const char* name;
    std::function<void(ServerInfo::State&)> lists;
    std::vector<filter_control_section_info_msg> records;
    std::string error;
  };
  const Case cases[] = {
      {"no IIR variant with enough biquads",
       [](ServerInfo::State& s) {
         // Two biquads are just enough for the input EQ of section 0, but the Teltra IIR in
         // section 1 needs 4, so the failure lands on section 1.
         s.iirInfos.resize(1);
         s.iirInfos[0].set_num_biquads(2);
       },
       {record(2, 2, 0, 4), record(2, 2, 0, 1), record(2, 2, 0, 1)},
       "IIRInfo not defined to satisfy required num of biquads (4)"},
      {"no delay/gain variant holding 10 ms",
       [](ServerInfo::State& s) {
         // 10 ms at 48 kHz is 480 samples, far above the 10 left here. The other variant is
         // dropped so that it cannot be chosen instead.
         s.delayGainInfos.resize(1);
         s.delayGainInfos[0].set_max_delay(10);
       },
       {record(2, 2, 0, 4), record(2, 2, 0, 5), record(2, 2, 0, 3)},
       "DelayGainInfo not defined to satisfy required delay (10.000000 ms)"},
      {"unknown section type",
       nullptr,
       {record(2, 2, 0, 4), record(2, 2, 0, 9), record(2, 2, 0, 3)},
       "wrong disposition 9"},
      {"a Teltra delay section before the group",
       nullptr,
       {record(2, 2, 0, 4), record(2, 2, 0, 2), record(2, 2, 0, 3)},
       "Section 1 lies outside the Teltra group"},
      {"no filter kind for room correction",
       [](ServerInfo::State& s) {
         // All three kinds have to go: while any list has an entry, room correction would fall
         // back to that kind.
         s.fiirInfos.clear();
         s.drfirInfos.clear();
         s.mrfirInfos.clear();
       },
       {record(2, 2, 0, 4), record(2, 2, 0, 3), record(2, 2, 0, 3)},
       "No filters defined for harth section"},
      {"multi-rate variant without layers",
       [](ServerInfo::State& s) {
         // Leaves multi-rate as the only kind, so its variant without layers is reached.
         s.fiirInfos.clear();
         s.drfirInfos.clear();
         s.mrfirInfos[0].clear_layers();
       },
       {record(2, 2, 0, 4), record(2, 2, 4, 3), record(2, 2, 0, 3)},
       "MRFIR info variant 0 has no layers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDevice device(makeServerInfo());
    if (c.lists) device.serverInfo().modify(c.lists);
    device.set([&](TestDevice& d) { d.sections = c.records; });
    testsupport::LogCapture log;
    device.updateServerInfoFromBackends();
    EXPECT_TRUE(log.has(zolva::log::ERROR, c.error, "updateServerInfoFromBackends"));
    const auto s = device.serverInfo().state();
    // The list has the full length of the records even though work stopped at section 1.
    ASSERT_EQ(s->sections.size(), 3u);
    EXPECT_EQ(s->sections[0].disposition(), ep::SECTION_DISPOSITION_INPUT_EQ);
    // Only the type is compared, because the variants differ by case: the first case has a single
    // IIR info left and gives "4: 0", the others "4: 0 2".
    EXPECT_EQ(variantsOf(*s, 0).substr(0, 2), "4:");
    // The failing section and those after it stay as a default section.
    EXPECT_EQ(s->sections[2].SerializeAsString(), "");
    EXPECT_EQ(variantsOf(*s, 2), "none");
  }
}

// The device reports an empty section list here, and the update makes up a single section whose
// inputs and outputs both equal the number of speakers.
TEST(BackendInformation, ADeviceWithoutSectionsGetsOneRoomCorrectionSection) {
  TestDevice device(makeServerInfo());
  // Without FIIR the choice falls to dual-rate. The type map is emptied so that the type checked
  // at the end can only come from this update.
  device.serverInfo().modify([](ServerInfo::State& s) {
    s.fiirInfos.clear();
    s.sectionFilterTypes.clear();
  });
  device.updateServerInfoFromBackends();
  const auto s = device.serverInfo().state();
  ASSERT_EQ(s->sections.size(), 1u);
  EXPECT_EQ(s->sections[0].disposition(), ep::SECTION_DISPOSITION_HARTH);
  EXPECT_EQ(s->sections[0].num_inputs(), 3);  // the speakers
  EXPECT_EQ(s->sections[0].num_outputs(), 3);
  EXPECT_EQ(s->sectionFilterTypes.at(0).type, ep::DUAL_RATE_FILTER);
}

// The failing hook's own error does not come out of the update. What the caller sees is the later
// check on the section count, and both sections are still there afterwards.
TEST(BackendInformation, WithoutFilterTypesOnlyASingleSectionIsAccepted) {
  TestDevice device(makeServerInfo());
  device.fail("getBackendFilterSectionInfo", [] { throw std::runtime_error("runtime not ready"); });
  device.serverInfo().modify([](ServerInfo::State& s) { s.sections.resize(2); });
  EXPECT_EQ(testsupport::errorText([&] { device.updateServerInfoFromBackends(); }),
            "Only one section in 'sections' allowed");
  EXPECT_EQ(device.serverInfo().state()->sections.size(), 2u);
}

// Two updates show when a range is asked for again: the speaker range from the document needs 0
// calls, the stimuli range is kept after 1, and the failing microphone range is tried both times,
// so 2.
TEST(BackendInformation, GainRangesAreAskedForOnceAndFailuresLeaveThemAbsent) {
  TestDevice device(makeServerInfo());  // the document gives the speaker range
  device.fail("onGetMicGainInfo", [] { throw std::logic_error("no microphone"); });
  testsupport::LogCapture log;
  device.updateServerInfoFromBackends();
  device.updateServerInfoFromBackends();
  const auto s = device.serverInfo().state();
  EXPECT_FALSE(s->micGainInfo);
  ASSERT_TRUE(s->stimuliGainInfo);
  EXPECT_EQ(s->stimuliGainInfo->min_value(), -12);
  ASSERT_TRUE(s->speakerGainInfo);
  EXPECT_EQ(s->speakerGainInfo->min_value(), -50);
  // TestDevice would report -50 too, so the value alone does not show where the range came from;
  // the missing call does.
  EXPECT_EQ(device.callCount("onGetSpeakerGainInfo"), 0);
  EXPECT_EQ(device.callCount("onGetStimuliGainInfo"), 1);
  EXPECT_EQ(device.callCount("onGetMicGainInfo"), 2);
  EXPECT_TRUE(log.has(zolva::log::WARNING, "Microphone gain range: no microphone"));
}

TEST(BackendInformation, CrossTermsFollowTheTeltraStage) {
  TestDevice device(makeServerInfo());
  device.set([](TestDevice& d) { d.teltra = false; });
  device.updateServerInfoFromBackends();
  EXPECT_TRUE(device.crossTermsOff());
  // The hook throws before it reads the device's value, so this update gets no answer; cross terms
  // must still be off after it.
  device.fail("getBackendTeltraInfo", [] { throw std::runtime_error("unknown"); });
  device.updateServerInfoFromBackends();
  EXPECT_TRUE(device.crossTermsOff());
  // Replaces the throwing function with one that does nothing, so the hook answers again.
  device.fail("getBackendTeltraInfo", [] {});
  device.set([](TestDevice& d) { d.teltra = true; });
  device.updateServerInfoFromBackends();
  EXPECT_FALSE(device.crossTermsOff());
}

// Playback and capture may each be missing, but when both exist they must agree on sample rate and
// block size. A mismatch is logged and thrown, and the earlier streaming information stays in
// place.
TEST(StreamingInformation, BuiltFromTheDevicesStreams) {
  struct Case {
    const char* name;
    // In each stream the second number is the block size and the third the sample rate. A rate of
    // 0 means that the stream does not exist.
    backend_stream_format capture;
    backend_stream_format playback;
    std::string error;
    std::string streaming;  // short text form afterwards
    int mics;
  };
  // The streaming information the document gives, which has to survive a refused update.
  const std::string before = "samplerate: 48000 buffer_size: 512";
  const Case cases[] = {
      {"playback only",
       {0, 0, 0},
       {2, 256, 44100},
       "",
       "samplerate: 44100 buffer_size: 256 supports_playback: true",
       1},
      {"both",
       {1, 512, 48000},
       {2, 512, 48000},
       "",
       "samplerate: 48000 buffer_size: 512 supports_playback: true supports_recording: true",
       1},
      {"neither", {0, 0, 0}, {0, 0, 0}, "", "", 0},
      {"rates differ",
       {1, 512, 48000},
       {2, 512, 44100},
       "Capture and playback backend must share sample rate",
       before,
       1},
      {"block sizes differ",
       {1, 512, 48000},
       {2, 256, 48000},
       "Capture and playback backend must share block size",
       before,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDevice device(makeServerInfo());
    device.set([&](TestDevice& d) {
      d.streams = {c.capture, c.playback};
      // Differs from the 48000 the device reports by default, so the sweep rate checked below
      // proves that the hook's answer was stored.
      d.stimuliRate = 44100;
    });
    testsupport::LogCapture log;
    EXPECT_EQ(testsupport::errorText([&] { device.updateStreamingInfoFromBackends(); }),
              c.error.empty() ? "(no error)" : c.error);
    // The text form leaves out unset fields: a missing supports_recording means false, and an
    // empty string means nothing is set.
    EXPECT_EQ(device.serverInfo().getStreamingInfo().ShortDebugString(), c.streaming);
    EXPECT_EQ(device.serverInfo().getDeviceInfo().num_mics(), c.mics);
    if (c.error.empty()) {
      EXPECT_EQ(device.serverInfo().getLogSweepInfos()[0].samplerate(), 44100.0f);
    } else {
      EXPECT_TRUE(log.has(zolva::log::ERROR, c.error));
    }
  }
}

// The RPC asks hasCaptureBackend first. With a capture backend the stored information is returned,
// without one 44100 and 512. An unimplemented question (-98) still gives OK with an empty reply,
// while other failures become an error status.
TEST(StreamingInformation, BaseRpcAnswersDefaultsWithoutACaptureBackend) {
  struct Case {
    const char* name;
    bool capture;
    std::function<void()> thrower;
    Code code;
    std::string answer;
  };
  const Case cases[] = {
      {"no capture backend", false, nullptr, Code::OK, "samplerate: 44100 buffer_size: 512"},
      {"capture backend", true, nullptr, Code::OK, "samplerate: 48000 buffer_size: 512"},
      {"backend without the question", false, [] { throw zrpc::ClientException(-98, "Unimplemented RPC"); }, Code::OK,
       ""},
      {"backend refuses", false, [] { throw zrpc::ClientException(-95, "refused"); }, Code::INVALID_ARGUMENT, ""},
      {"device fails", false, [] { throw std::runtime_error("refused"); }, Code::UNKNOWN, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedDevice served{makeServerInfo()};
    // Setting the capture format is enough, because hasCaptureBackend answers true once its sample
    // rate is above 0.
    if (c.capture) served.device->set([](TestDevice& d) { d.streams.capture = backend_stream_format{1, 512, 48000}; });
    if (c.thrower) served.device->fail("hasCaptureBackend", c.thrower);
    ep::StreamingInfo info;
    // The temporary context lives until the end of the full expression, so it outlasts this
    // blocking call. A context serves one call, hence a new one each time.
    const auto status = served.stub->GetStreamingInfo(ServedDevice::context().get(), ep::Void(), &info);
    EXPECT_EQ(status.error_code(), c.code);
    // The reply is compared only on success, since a failed call carries no message to check.
    if (status.ok()) {
      EXPECT_EQ(info.ShortDebugString(), c.answer);
    }
  }
}

}  // namespace
