// Golden bytes of the device protocol: what our messages write, and what they make of
// bytes that other implementations may send.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "support/WireGolden.h"
#include "zio/endpoint/audio_buffer.pb.h"
#include "zio/endpoint/device_info.pb.h"
#include "zio/endpoint/filter.pb.h"
#include "zio/endpoint/filter_slot.pb.h"
#include "zio/endpoint/gain_info.pb.h"
#include "zio/endpoint/notification_info.pb.h"
#include "zio/endpoint/operation_mode.pb.h"
#include "zio/endpoint/resample.pb.h"
#include "zio/endpoint/section_info.pb.h"
#include "zio/endpoint/speaker_info.pb.h"
#include "zio/endpoint/stimuli.pb.h"
#include "zio/endpoint/streaming_info.pb.h"
#include "zio/endpoint/utility_messages.pb.h"
#include "zio/parameter/parameter_messages.pb.h"

namespace {

namespace ep = zio::endpoint;
namespace zp = zio::parameter;
using google::protobuf::Message;
using namespace testsupport;

// Returns the bytes of n copies of a float as a packed field holds them, without tag or length.
// For 0.5f each copy is 00 00 00 3F.
std::string floatsLE(float value, int n) {
  std::string one(4, '\0');
  std::memcpy(one.data(), &value, 4);  // the test host is little-endian like the wire
  std::string out;
  for (int i = 0; i < n; ++i) out += one;
  return out;
}

// Each row gives a name, a mode, a builder, input bytes, expected bytes and sometimes a check on
// the message. Encode rows fill the message in the builder and leave the input empty. Reparse rows
// start from a default message and state how the input bytes look once parsed and written again.
// Reject rows hold input that must not parse, so they expect no bytes. The name becomes part of
// the test name and must be unique and made of letters, digits and underscores.
const WireCase kCases[] = {
    // Defaults are not written; parsing nothing gives the defaults back.
    {"OperationModeAllOff", Mode::Encode, build<ep::OperationMode>(), "", ""},
    {"OperationModeAllOn", Mode::Encode, build<ep::OperationMode>([](auto& m) {
       // The expected bytes are pairs of tag and value. A tag is the field number times 8 plus the
       // wire type, so 08 is field 1 as a varint and 28 is field 5.
       m.set_gain_enabled(true);
       m.set_delay_enabled(true);
       m.set_filtering_enabled(true);
       m.set_measure_enabled(true);
       m.set_streaming_enabled(true);
     }),
     "", bytes("08 01 10 01 18 01 20 01 28 01")},
    {"VoidIsEmpty", Mode::Encode, build<ep::Void>(), "", ""},
    {"DefaultDeviceInfo", Mode::Encode, build<ep::DeviceInfo>(), "", ""},
    {"DefaultSlotInfo", Mode::Encode, build<ep::SlotInfo>(), "", ""},
    {"DefaultDrfirInfo", Mode::Encode, build<ep::DRFIRInfo>(), "", ""},
    {"DefaultCellIndex", Mode::Encode, build<ep::CellIndex>(), "", ""},
    {"DefaultUuid", Mode::Encode, build<ep::UUID>(), "", ""},
    {"DefaultDataChunk", Mode::Encode, build<ep::DataChunk>(), "", ""},
    {"DefaultProgress", Mode::Encode, build<ep::Progress>(), "", ""},
    {"StimulusOfPeriodicSweepZero", Mode::Encode, build<ep::Stimulus>(), "", ""},
    {"EmptyAudioBuffers", Mode::Encode, build<ep::AudioBuffers>(), "", ""},
    {"EmptyNotification", Mode::Encode, build<ep::NotificationInfo>(), "", ""},
    {"FilterInfoWithoutMember", Mode::Encode, build<ep::FilterInfo>(), "", "",
     expect<ep::FilterInfo>([](const auto& m) { EXPECT_EQ(m.info_case(), ep::FilterInfo::INFO_NOT_SET); })},
    {"SectionInfoUndefinedDisposition", Mode::Encode,
     build<ep::SectionInfo>([](auto& m) { m.set_disposition(ep::SECTION_DISPOSITION_UNDEFINED); }), "", ""},

    // Scalars: tags, negative varints, -0.0, zigzag, 64-bit values.
    {"SpeakerGainRange", Mode::Encode, build<ep::GainInfo>([](auto& m) {
       // Tag 09 is field 1 with wire type 1, eight bytes in little-endian order: -50.0 ends in 49
       // C0. Tag 11 is field 2 in the same form, and 22 is field 4, a string with its length in
       // front.
       m.set_min_value(-50.0);
       m.set_step_size(0.5);
       // Zero is the default, so this setter adds nothing to the bytes, and no tag 19 for field 3
       // appears. The next row sets 1.0 to show that tag.
       m.set_max_value(0.0);
       m.set_units("dB");
     }),
     "", bytes("09 00 00 00 00 00 00 49 C0 11 00 00 00 00 00 00 E0 3F 22 02 64 42")},
    {"GainInfoMaxIsFieldThree", Mode::Encode, build<ep::GainInfo>([](auto& m) { m.set_max_value(1.0); }), "",
     bytes("19 00 00 00 00 00 00 F0 3F")},
    {"IndexMinusOneTakesTenBytes", Mode::Encode, build<ep::Index>([](auto& m) { m.set_i(-1); }), "",
     bytes("08 FF FF FF FF FF FF FF FF FF 01")},
    {"ProgressMinusZeroIsWritten", Mode::Encode, build<ep::Progress>([](auto& m) { m.set_progress(-0.0f); }), "",
     bytes("0D 00 00 00 80"), expect<ep::Progress>([](const auto& m) { EXPECT_TRUE(std::signbit(m.progress())); })},
    {"LogSweepFadeOutMinusZero", Mode::Encode, build<ep::LogSweepInfo>([](auto& m) { m.set_fade_out_tail_hz(-0.0); }),
     "", bytes("41 00 00 00 00 00 00 00 80")},
    {"CreationTimeNegative", Mode::Encode, build<ep::SlotInfo>([](auto& m) { m.set_creation_time(-1); }), "",
     bytes("50 FF FF FF FF FF FF FF FF FF 01")},
    {"CreationTimePresentDay", Mode::Encode, build<ep::SlotInfo>([](auto& m) { m.set_creation_time(1700000000000); }),
     "", bytes("50 80 D0 95 FF BC 31")},
    {"MrfirLayerFirstHasNoResampler", Mode::Encode,
     build<ep::MRFIRLayerInfo>([](auto& m) { m.set_resample_info_variant(-1); }), "",
     bytes("18 FF FF FF FF FF FF FF FF FF 01")},
    {"ParamIdMinusOneZigzag", Mode::Encode, build<zp::Id>([](auto& m) { m.set_id(-1); }), "", bytes("08 01")},
    {"ParamIdLowShelfZigzag", Mode::Encode, build<zp::Id>([](auto& m) { m.set_id(65552); }), "", bytes("08 A0 80 08")},
    {"BlockCounterAboveTwoToThe63", Mode::Encode,
     build<ep::AudioBuffers>([](auto& m) { m.set_index((uint64_t{1} << 63) + 5); }), "",
     bytes("10 85 80 80 80 80 80 80 80 80 01")},
    {"UuidHalves", Mode::Encode, build<ep::UUID>([](auto& m) {
       // These are plain varints, so 1 is written as 01. The parameter ids above use zigzag
       // instead, which doubles a positive number: 65552 becomes 131104, written as A0 80 08, and
       // -1 becomes 1.
       m.set_low(1);
       m.set_high(2);
     }),
     "", bytes("08 01 10 02")},

    // Repeated numbers are packed; parsing takes packed, unpacked and mixed runs in order.
    {"FirTapsPacked", Mode::Encode, build<ep::FIR>([](auto& m) {
       // Tag 12 is field 2 as one block, and 08 is its length, two floats of four bytes. In the
       // next row tag 15 is the same field as a single float; the runs 1, then 2, then 3 join into
       // one block of 0C, or 12, bytes.
       m.add_fir_taps(1.0f);
       // Elements of a repeated field are always written, whatever their value, and the sign bit
       // stays as the last 80.
       m.add_fir_taps(-0.0f);
     }),
     "", bytes("12 08 00 00 80 3F 00 00 00 80")},
    {"FirTapsUnpackedAndMixed", Mode::Reparse, build<ep::FIR>(),
     bytes("15 00 00 80 3F 12 04 00 00 00 40 15 00 00 40 40"), bytes("12 0C 00 00 80 3F 00 00 00 40 00 00 40 40")},
    {"SubSamplingFactorsPacked", Mode::Encode, build<ep::SlotInfo>([](auto& m) {
       // Tag 6A is field 13 as a block and 68 is the same field as a single varint, which the next
       // row mixes: 2, then a block with 4, then 8.
       m.add_sub_sampling_factor(2);
       m.add_sub_sampling_factor(4);
     }),
     "", bytes("6A 02 02 04")},
    {"SubSamplingFactorsUnpackedAndMixed", Mode::Reparse, build<ep::SlotInfo>(), bytes("68 02 6A 01 04 68 08"),
     bytes("6A 03 02 04 08")},
    {"SpeakerIndexesUnpacked", Mode::Reparse, build<ep::StimuliPrepare>(), bytes("20 01 20 00"), bytes("22 02 01 00")},
    {"NotificationDeviceInfoChangedIsAnEntry", Mode::Encode,
     build<ep::NotificationInfo>([](auto& m) { m.add_changes(ep::DEVICE_INFO_CHANGED); }), "", bytes("0A 01 00")},
    {"NotificationChangesUnpacked", Mode::Reparse, build<ep::NotificationInfo>(), bytes("08 01 08 04"),
     bytes("0A 02 01 04")},
    {"AudioBufferOf512Samples", Mode::Encode, build<ep::AudioBuffer>([](auto& m) {
       // 512 floats take 2048 bytes, a length that needs a two-byte varint, 80 10. With the tag
       // that makes 3 + 2048 = 2051 bytes, the size checked below.
       for (int i = 0; i < 512; ++i) m.add_samples(0.5f);
     }),
     "", bytes("12 80 10") + floatsLE(0.5f, 512),
     expect<ep::AudioBuffer>([](const auto& m) { EXPECT_EQ(m.ByteSizeLong(), 2051u); })},
    {"AudioSamplesUnpacked", Mode::Reparse, build<ep::AudioBuffer>(), bytes("15 00 00 00 3F 15 00 00 80 3F"),
     bytes("12 08 00 00 00 3F 00 00 80 3F")},

    // Oneofs: presence survives even for defaults; the member parsed last wins.
    {"ResampleStageInfoNumSosZero", Mode::Encode, build<ep::ResampleStageInfo>([](auto& m) {
       m.set_factor(4);
       // A oneof member is written even at zero, as 10 00, because its presence carries meaning; a
       // plain field at zero would vanish.
       m.set_num_sos(0);
     }),
     "", bytes("08 04 10 00"), expect<ep::ResampleStageInfo>([](const auto& m) {
       // The case value tells that num_sos was chosen; its value of 0 alone could not.
       EXPECT_EQ(m.max_coeffs_case(), ep::ResampleStageInfo::kNumSos);
     })},
    {"ResampleStageEmptyIir", Mode::Encode, build<ep::ResampleStage>([](auto& m) { m.mutable_iir(); }), "",
     bytes("12 00"),
     expect<ep::ResampleStage>([](const auto& m) { EXPECT_EQ(m.coeffs_case(), ep::ResampleStage::kIir); })},
    {"ResampleStageLastMemberWins", Mode::Reparse, build<ep::ResampleStage>(), bytes("12 00 1A 00"), bytes("1A 00"),
     expect<ep::ResampleStage>([](const auto& m) { EXPECT_EQ(m.coeffs_case(), ep::ResampleStage::kFir); })},
    {"FilterInfoLastMemberWins", Mode::Reparse, build<ep::FilterInfo>(), bytes("0A 02 08 01 12 02 08 02"),
     bytes("12 02 08 02")},
    {"FilterInfoSameMemberMerges", Mode::Reparse, build<ep::FilterInfo>(), bytes("0A 02 08 01 0A 05 15 00 00 80 3F"),
     bytes("0A 07 08 01 15 00 00 80 3F")},
    {"FilterCellFiirThenIir", Mode::Reparse, build<ep::FilterCell>(), bytes("2A 00 1A 00"), bytes("1A 00"),
     expect<ep::FilterCell>([](const auto& m) { EXPECT_EQ(m.filter_case(), ep::FilterCell::kIir); })},
    {"FilterCellDelayAfterMember", Mode::Encode, build<ep::FilterCell>([](auto& m) {
       // Set first but written last, since fields go out in order of their numbers. The tag A0 01
       // is 160, which is field 20, and so takes two bytes; iir is field 3, tag 1A.
       m.set_cell_delay(7);
       m.mutable_iir();
     }),
     "", bytes("1A 00 A0 01 07")},
    {"StreamingCaptureStreamPresentWhenEmpty", Mode::Encode,
     build<ep::StreamingInfo>([](auto& m) { m.mutable_capture_stream(); }), "", bytes("2A 00"),
     expect<ep::StreamingInfo>([](const auto& m) {
       // An empty submessage is still present: 2A 00 is field 5 with length 0. The has_ accessors
       // tell it from one that was not set.
       EXPECT_TRUE(m.has_capture_stream());
       EXPECT_FALSE(m.has_playback_stream());
     })},

    // Maps: entries write key and value even at their defaults; the last duplicate wins.
    {"SlotWithOneEmptySection", Mode::Encode, build<ep::FilterSlot>([](auto& m) { (*m.mutable_sections())[0]; }), "",
     bytes("12 04 08 00 12 00")},
    {"SectionMapInKeyOrder", Mode::Encode, build<ep::SectionInfo>([](auto& m) {
       (*m.mutable_max_cells_for_variant())[5] = 64;
       (*m.mutable_max_cells_for_variant())[4] = 2;
     }),
     "", bytes("3A 04 08 04 10 02 3A 04 08 05 10 40")},
    {"SectionMapDuplicateKeyKeepsLast", Mode::Reparse, build<ep::FilterSlot>(),
     bytes("12 06 08 00 12 02 08 01 12 06 08 00 12 02 08 02"), bytes("12 06 08 00 12 02 08 02")},
    {"MapEntryWithoutKeyOrValue", Mode::Reparse, build<ep::SectionInfo>(), bytes("3A 02 10 05 3A 02 08 03"),
     bytes("3A 04 08 00 10 05 3A 04 08 03 10 00")},
    {"SpeakerKeyValuesDuplicateKey", Mode::Reparse, build<ep::SpeakerInfo>(),
     bytes("52 06 0A 01 61 12 01 31 52 06 0A 01 61 12 01 32"), bytes("52 06 0A 01 61 12 01 32")},

    // Open enums keep numbers they do not know.
    {"FilterTypeOutOfRangeKept", Mode::Reparse, build<ep::FilterInfoQuery>(), bytes("10 09"), bytes("10 09"),
     expect<ep::FilterInfoQuery>([](const auto& m) {
       // 9 has no name in the enum, yet the field holds it and writes it back, so a number from a
       // newer schema survives a round trip. Code that switches on the type must therefore expect
       // values outside the enum.
       EXPECT_EQ(m.type(), 9);
       EXPECT_FALSE(ep::FilterType_IsValid(m.type()));
     })},
    {"SpeakerTypeSevenKept", Mode::Reparse, build<ep::SpeakerInfo>(), bytes("10 07"), bytes("10 07"),
     expect<ep::SpeakerInfo>([](const auto& m) { EXPECT_FALSE(ep::SpeakerType_IsValid(m.type())); })},
    {"SectionDispositionSevenKept", Mode::Reparse, build<ep::SectionInfo>(), bytes("30 07"), bytes("30 07")},
    {"ChangeTypeUnknownKept", Mode::Reparse, build<ep::ClientNotificationInfo>(), bytes("0A 02 01 05"),
     bytes("0A 02 01 05"), expect<ep::ClientNotificationInfo>([](const auto& m) {
       // The block holds 1 and 5; index 1 is the second entry, the unknown 5. It stays in its
       // place instead of being moved to the unknown fields.
       EXPECT_FALSE(ep::ClientChangeType_IsValid(m.changes(1)));
     })},

    // Unknown and reserved fields are kept and written back after the known ones.
    {"FilterChannelReservedFieldKept", Mode::Reparse, build<ep::FilterChannelInfo>(), bytes("20 05 08 01"),
     bytes("08 01 20 05")},
    {"StimuliPrepareReservedFieldsKept", Mode::Reparse, build<ep::StimuliPrepare>(), bytes("10 03 1A 01 78 28 01"),
     bytes("28 01 10 03 1A 01 78")},
    {"GainInfoUnknownStringKept", Mode::Reparse, build<ep::GainInfo>(), bytes("4A 02 68 69 22 02 64 42"),
     bytes("22 02 64 42 4A 02 68 69")},
    {"VoidKeepsUnknownFields", Mode::Reparse, build<ep::Void>(), bytes("08 2A"), bytes("08 2A")},

    // Strings must be valid UTF-8; bytes are not checked.
    {"ProgressInvalidUtf8", Mode::Reject, build<ep::Progress>(), bytes("12 01 FF"), ""},
    {"SlotNameInvalidUtf8", Mode::Reject, build<ep::SlotInfo>(), bytes("12 02 C3 28"), ""},
    {"DeviceManufacturerInvalidUtf8", Mode::Reject, build<ep::DeviceInfo>(), bytes("0A 01 80"), ""},
    {"SpeakerMapKeyInvalidUtf8", Mode::Reject, build<ep::SpeakerInfo>(), bytes("52 05 0A 01 FF 12 00"), ""},
    {"ParamChangeIdInvalidUtf8", Mode::Reject, build<zp::ParamNotify>(), bytes("0A 02 ED A0"), ""},
    {"DataChunkBytesUnchecked", Mode::Reparse, build<ep::DataChunk>(), bytes("08 03 12 02 FF FE"),
     bytes("08 03 12 02 FF FE")},
};

// Carries one row of the table. Instantiated cases run under DeviceProtocol/WireFormat, so the
// plain tests below can use the suite name WireFormat beside them.
class WireFormat : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireFormat, MatchesGoldenBytes) { testsupport::checkWireCase(GetParam()); }

// ValuesIn turns each row of kCases into a test of its own, so a new row needs no other change.
INSTANTIATE_TEST_SUITE_P(DeviceProtocol, WireFormat, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

// Checked while compiling, so nothing happens at run time. The base is the one protobuf uses for
// messages without fields; adding a field to either message breaks the build here.
TEST(WireFormat, VoidUsesTheZeroFieldBase) {
  static_assert(std::is_base_of_v<google::protobuf::internal::ZeroFieldsBase, ep::Void>);
  static_assert(std::is_base_of_v<google::protobuf::internal::ZeroFieldsBase, zp::ParamVoid>);
}

TEST(WireFormat, SettingAOneofMemberClearsTheOther) {
  ep::ResampleStageInfo stage;
  stage.set_num_sos(3);
  stage.set_num_fir_taps(64);
  EXPECT_EQ(stage.max_coeffs_case(), ep::ResampleStageInfo::kNumFirTaps);
  // Reading a member that is not the active one is allowed and gives its default, so the earlier 3
  // is gone.
  EXPECT_EQ(stage.num_sos(), 0);

  ep::FilterInfo info;
  // mutable_fir makes fir the active member as a side effect, which gives the merge below
  // something to replace.
  info.mutable_fir()->set_variant(1);
  ep::FilterInfo other;
  other.mutable_iir()->set_num_biquads(6);
  info.MergeFrom(other);  // another member replaces the target's member
  EXPECT_EQ(info.info_case(), ep::FilterInfo::kIir);
  EXPECT_EQ(info.iir().num_biquads(), 6);
  // Passing null clears the whole oneof, even though iir and not delaygain is the active member.
  info.set_allocated_delaygain(nullptr);
  EXPECT_EQ(info.info_case(), ep::FilterInfo::INFO_NOT_SET);
}

// Getters of unset submessages return a shared default instance, so callers may read through them
// without a null check. Code that has to tell absent from empty must ask the has_ accessor.
TEST(WireFormat, AbsentMessageFieldsReadAsEmpty) {
  ep::SpeakerInfo speaker;
  EXPECT_FALSE(speaker.has_associated_input());
  // Reading does not create the field; only the mutable_ accessor does.
  EXPECT_EQ(speaker.associated_input().i(), 0);
  ep::FIIR fiir;
  EXPECT_EQ(fiir.fir().fir_taps_size(), 0);
  // This also holds over several levels: neither iir nor its info was set.
  EXPECT_EQ(fiir.iir().info().variant(), 0);
  ep::ParametricBiquad band;
  // An unset enum field reads as its zero value, which is Allpass here, so a band without a type
  // cannot be told from one set to Allpass.
  EXPECT_EQ(band.type(), ep::Allpass);
}

}  // namespace
