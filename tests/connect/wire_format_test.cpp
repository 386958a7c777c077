// Golden bytes of the cloud and common-data schemas: what our messages write, and what they make of
// bytes that the services and stored files may hold.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "support/WireGolden.h"
#include "connect/authentication/authprotocol/admin.pb.h"
#include "connect/authentication/authprotocol/auth_request.pb.h"
#include "connect/authentication/authprotocol/login_info.pb.h"
#include "connect/authentication/authprotocol/registration.pb.h"
#include "connect/authentication/blobprotocol/blob.pb.h"
#include "connect/calculation/calcprotocol/calc_result.pb.h"
#include "connect/calculation/calcprotocol/calculation.pb.h"
#include "connect/calculation/calcprotocol/job_ticket.pb.h"
#include "connect/calculation/calcprotocol/progress.pb.h"
#include "connect/commondata/auth_token.pb.h"
#include "connect/commondata/bassmanagement.pb.h"
#include "connect/commondata/belmot.pb.h"
#include "connect/commondata/blank.pb.h"
#include "connect/commondata/error_codes.pb.h"
#include "connect/commondata/filterdesign.pb.h"
#include "connect/commondata/filterexport.pb.h"
#include "connect/commondata/log.pb.h"
#include "connect/commondata/measurement.pb.h"
#include "connect/commondata/pavlinkit.pb.h"
#include "connect/commondata/pmat.pb.h"
#include "connect/commondata/spectrum.pb.h"
#include "connect/commondata/token_payloads.pb.h"
#include "connect/commondata/waveform.pb.h"
#include "connect/logging/logprotocol/logging.pb.h"
#include "connect/session/session_data.pb.h"

// Deprecated fields are part of the wire format and are written and read here on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

namespace cd = commondata;
namespace ap = authprotocol;
namespace bp = blobprotocol;
namespace cp = calcprotocol;
namespace lp = logprotocol;
using google::protobuf::Message;
using namespace testsupport;

// A uuid as the cloud schemas carry it: exactly 16 raw bytes, here with the version-4 and variant bits.
const std::string kUuid = bytes("00 11 22 33 44 55 46 77 88 99 AA BB CC DD EE FF");
// Two different fill bytes let the golden bytes show when two key fields have been swapped. At 32
// bytes the length prefix is 20 hex, so a key in a field numbered up to 15 takes 34 bytes: one for
// the tag, one for the length and 32 for the key.
const std::string kKeyA(32, '\x11');
const std::string kKeyB(32, '\x22');
// A negative integer is sign-extended to 64 bits before it is written, and a varint byte carries
// seven of them. Nine FF bytes hold 63 ones and the closing 01 holds the last, so even a 32-bit
// field takes ten bytes for -1.
const std::string kMinusOne = bytes("FF FF FF FF FF FF FF FF FF 01");  // -1 as a ten-byte varint

// The columns are name, mode, message, input bytes, expected output bytes and an optional check on
// fields. Encode rows leave the input column blank, Reject rows the output column, and Reparse
// rows use both, because reading and writing again may reorder or repack the bytes. The constants
// used in the rows must stay above the table, since objects in one source file are initialised
// from top to bottom.
const WireCase kCases[] = {
    // ---- stored session record -----------------------------------------------------------
    {"SessionWithoutAccountOrTokenIsEmpty", Mode::Encode, build<session::SessionData>(), "", "",
     expect<session::SessionData>([](const auto& m) {
       // A sub-message has presence of its own, so these checks tell a missing account from an
       // empty one, which writes a tag and a zero length in SessionEmptyAccountIsPresent.
       EXPECT_FALSE(m.has_auth_data());
       EXPECT_FALSE(m.has_auth_token());
     })},
    {"SessionWithTokenOnly", Mode::Encode, build<session::SessionData>([](auto& m) {
       // Calling mutable_auth_token() is what makes the token present. Its two numbers take a tag
       // byte and a value byte apiece, 10 01 and 18 02, which gives the length 04 after the outer
       // tag 12.
       m.mutable_auth_token()->set_valid_from(1);
       m.mutable_auth_token()->set_valid_until(2);
     }),
     "", bytes("12 04 10 01 18 02")},
    {"SessionEmptyAccountIsPresent", Mode::Encode, build<session::SessionData>([](auto& m) { m.mutable_auth_data(); }),
     "", bytes("0A 00"), expect<session::SessionData>([](const auto& m) {
       // Asking for the mutable account is enough to set it, although no field inside was touched:
       // 0A is field 1 with a length, and 00 says that nothing follows. Code that only wants to
       // look should use the const accessor, or it changes what is stored.
       EXPECT_TRUE(m.has_auth_data());
       EXPECT_FALSE(m.has_auth_token());
     })},
    {"SessionWithWholeAccount", Mode::Encode, build<session::SessionData>([](auto& m) {
       // The prefix 67 hex is 103, the sum of the nested fields with their tag and length bytes:
       // 18 for the uuid, 7 for the email, 10 for the password and 34 for each key.
       auto* a = m.mutable_auth_data();
       a->set_user_uuid(kUuid);
       a->set_email("a@b.c");
       a->set_password("password");
       a->set_private_key(kKeyA);
       a->set_public_key(kKeyB);
     }),
     "",
     bytes("0A 67 0A 10") + kUuid + bytes("12 05") + "a@b.c" + bytes("1A 08") + "password" + bytes("22 20") + kKeyA +
         bytes("2A 20") + kKeyB,
     expect<session::SessionData>([](const auto& m) {
       // The nested size leaves out the account's own tag and length byte, hence 103 inside and
       // 105 for the whole session. A length above 127 would need a second length byte, and the
       // difference would then be three.
       EXPECT_EQ(m.auth_data().ByteSizeLong(), 103u);
       EXPECT_EQ(m.ByteSizeLong(), 105u);
     })},
    {"SessionTokenNegativeValidFrom", Mode::Encode, build<session::AuthToken>([](auto& m) { m.set_valid_from(-1); }),
     "", bytes("10") + kMinusOne},
    {"SessionPasswordNotUtf8", Mode::Reject, build<session::SessionData>(), bytes("0A 04 1A 02 C3 28"), ""},
    {"SessionPrivateKeyTakesAnyBytes", Mode::Reparse, build<session::SessionData>(), bytes("0A 04 22 02 C3 28"),
     bytes("0A 04 22 02 C3 28")},
    {"SessionUnknownFieldSurvives", Mode::Reparse, build<session::AuthData>(), bytes("48 05 12 01 78"),
     bytes("12 01 78 48 05")},

    // ---- account messages ----------------------------------------------------------------
    {"AuthInfoOfPasswordSignIn", Mode::Encode, build<ap::AuthInfo>([](auto& m) {
       // The tags 12 and 2A are fields 2 and 5; the numbers between them are unset and leave no
       // trace. The size is 2 + 5 for the email plus 2 + 8 for the password, 17 in all.
       m.set_email("a@b.c");
       m.set_password("password");
     }),
     "", bytes("12 05") + "a@b.c" + bytes("2A 08") + "password",
     expect<ap::AuthInfo>([](const auto& m) { EXPECT_EQ(m.ByteSizeLong(), 17u); })},
    {"AuthInfoOfNamedRegistration", Mode::Encode, build<ap::AuthInfo>([](auto& m) {
       // The same 17 bytes as a password sign-in, followed by two keys of 34 bytes each, make 85.
       // The keys sit in fields 14 and 15, the last numbers whose tag fits in one byte.
       m.set_email("a@b.c");
       m.set_password("password");
       m.set_new_pubkey(kKeyA);
       m.set_new_privkey(kKeyB);
     }),
     "", bytes("12 05") + "a@b.c" + bytes("2A 08") + "password" + bytes("72 20") + kKeyA + bytes("7A 20") + kKeyB,
     expect<ap::AuthInfo>([](const auto& m) { EXPECT_EQ(m.ByteSizeLong(), 85u); })},
    {"AuthRequestWithSealAndKey", Mode::Encode, build<ap::AuthRequest>([](auto& m) {
       // The 57 bytes give the length 39 hex. With tag and length the sealed part takes 59 bytes
       // and the key 34, so the request is 93 bytes long. The 17 bytes in the sum match the size
       // checked in AuthInfoOfPasswordSignIn.
       m.set_encrypted_auth(std::string(57, '\x5A'));  // 24-byte nonce + 16-byte tag + 17 bytes
       m.set_temp_pubkey(kKeyA);
     }),
     "", bytes("0A 39") + std::string(57, '\x5A') + bytes("12 20") + kKeyA,
     expect<ap::AuthRequest>([](const auto& m) { EXPECT_EQ(m.ByteSizeLong(), 93u); })},
    {"AnonymousRegistration", Mode::Encode, build<ap::RegistrationRequest>([](auto& m) { m.set_client_pubkey(kKeyA); }),
     "", bytes("32 20") + kKeyA},
    {"TokenSignInAccessToken", Mode::Encode, build<ap::TokenAuthRequest>([](auto& m) {
       // The token type is field 4, so its tag 20 follows directly on field 2. ACCESS_TOKEN is
       // written as 2 and ID_TOKEN, in the next row, as 1; swapping the two enum values would
       // change the meaning of a request without making it unreadable.
       m.set_provider("p");
       m.set_token("t");
       m.set_token_type(ap::TokenAuthRequest::ACCESS_TOKEN);
     }),
     "", bytes("0A 01 70 12 01 74 20 02")},
    {"TokenSignInIdToken", Mode::Encode, build<ap::TokenAuthRequest>([](auto& m) {
       // The token is left unset here and takes no bytes, so a reader sees the same as if it had
       // been set to an empty string.
       m.set_provider("p");
       m.set_token_type(ap::TokenAuthRequest::ID_TOKEN);
     }),
     "", bytes("0A 01 70 20 01")},
    {"TokenSignInUnknownKindNotWritten", Mode::Encode,
     build<ap::TokenAuthRequest>([](auto& m) { m.set_provider("p"); }), "", bytes("0A 01 70")},
    {"TokenTypeOutsideEnumKept", Mode::Reparse, build<ap::TokenAuthRequest>(), bytes("20 03"), bytes("20 03"),
     expect<ap::TokenAuthRequest>([](const auto& m) { EXPECT_EQ(static_cast<int>(m.token_type()), 3); })},
    {"UpgradeHasNoOldCredentials", Mode::Encode, build<ap::LoginInfo>([](auto& m) {
       // The new credentials and the client key are fields 6 and 7. Fields 2 to 5 are absent
       // altogether from the output rather than written as empty values, which is how the receiver
       // can see that they were not given.
       m.set_auth_token_payload("tok");
       m.set_encrypted_new_auth("n");
       m.set_client_pubkey("k");
     }),
     "", bytes("0A 03 74 6F 6B 32 01 6E 3A 01 6B")},
    {"UserNotVerifiedIsEmpty", Mode::Encode, build<ap::User>([](auto& m) { m.set_verified(false); }), "", ""},
    {"UserVerified", Mode::Encode, build<ap::User>([](auto& m) { m.set_verified(true); }), "", bytes("28 01")},
    {"AuthInfoEmailNotUtf8", Mode::Reject, build<ap::AuthInfo>(), bytes("12 01 FF"), ""},
    {"UserPasswordNotUtf8", Mode::Reject, build<ap::User>(), bytes("7A 02 C3 28"), ""},

    // ---- service-level common records ----------------------------------------------------
    {"EmptyIsEmpty", Mode::Encode, build<cd::Empty>(), "", ""},
    {"VoidIsEmpty", Mode::Encode, build<cd::Void>(), "", ""},
    {"TokenWithoutPayloadIsEmpty", Mode::Encode, build<cd::AuthToken>(), "", ""},
    {"GrantWrittenInNumberOrder", Mode::Encode, build<cd::AuthGrant>([](auto& m) {
       // The setters run in the reverse of the written order to show that the field number alone
       // decides the place. 1000 is 7 * 128 + 104, written low group first as E8 07; 4600 is 35 *
       // 128 + 120, written as F8 23.
       m.set_valid_until(4600);
       m.set_valid_from(1000);
       m.set_encrypted_payload("E");
     }),
     "", bytes("0A 01 45 20 E8 07 28 F8 23")},
    {"ResultCodeBeyondTwentyBitsInAField", Mode::Encode,
     build<cd::CleanupInfo>([](auto& m) { m.set_error_code(cd::RESULT_BELOW_MINIMUM_SLOT_GAIN_WARNING); }), "",
     bytes("A8 01 81 80 40")},
    {"TokenPayloadEmailNotUtf8", Mode::Reject, build<cd::AuthTokenPayload>(), bytes("82 01 01 FF"), ""},
    {"GrantUnknownFieldSurvives", Mode::Reparse, build<cd::AuthGrant>(), bytes("10 07 0A 01 45"),
     bytes("0A 01 45 10 07")},

    // ---- log entry records ---------------------------------------------------------------
    {"LogEntryEmpty", Mode::Encode, build<cd::LogEntry>(), "", ""},
    {"LogEntryOriginOnly", Mode::Encode, build<cd::LogEntry>([](auto& m) { m.set_origin(cd::LIB_ZC); }), "",
     bytes("30 01")},
    {"LogEntryTextWithNanoseconds", Mode::Encode, build<cd::LogEntry>([](auto& m) {
       // The nanoseconds are the largest value below one full second and take five varint bytes,
       // as the seconds do. The error code accepts a bare integer, so 13 can be set although
       // ResultCode does not declare it.
       m.set_epoch_sec(1700000000);
       m.set_epoch_nano(999999999);
       m.set_error_code(13);
       m.set_description("hi");
       m.set_origin(cd::LIB_ZC);
     }),
     "", bytes("10 80 E2 CF AA 06 18 FF 93 EB DC 03 20 0D 2A 02 68 69 30 01")},
    {"LogEntryVerbosityMinusOne", Mode::Encode, build<cd::LogEntry>([](auto& m) { m.set_verbosity_level(-1); }), "",
     bytes("08") + kMinusOne},
    {"LogEntryUuidReplacesRecordSetBefore", Mode::Encode, build<cd::LogEntry>([](auto& m) {
       // The record and its uuid belong to one oneof, so setting the uuid discards the waveform
       // together with its sample rate. Setting them the other way round would drop the uuid. The
       // uuid is field 21, and numbers above 15 need a two-byte tag: 21 * 8 + 2 is 170, written as
       // AA 01.
       m.mutable_waveform()->set_samplerate(48000);
       m.set_waveform_uuid(kUuid);
     }),
     "", bytes("AA 01 10") + kUuid, expect<cd::LogEntry>([](const auto& m) {
       // has_waveform() is checked as well as the case, to show that the earlier member is really
       // gone and not merely hidden behind the newer one.
       EXPECT_EQ(m.data_case(), cd::LogEntry::kWaveformUuid);
       EXPECT_FALSE(m.has_waveform());
     })},
    {"LogEntryWithAttachedMeasurement", Mode::Encode,
     build<cd::LogEntry>([](auto& m) { m.mutable_measurement()->set_uuid(kUuid); }), "",
     bytes("72 13 A2 06 10") + kUuid, expect<cd::LogEntry>([](const auto& m) {
       // The length 13 hex is 19: a two-byte tag for field 100, one length byte and the 16 bytes
       // of the uuid. Reading the uuid back shows that it went into the attached record and not
       // into the entry's own fields.
       EXPECT_EQ(m.data_case(), cd::LogEntry::kMeasurement);
       EXPECT_EQ(m.measurement().uuid(), kUuid);
     })},
    {"LogEntryEmptyAttachedRecordIsPresent", Mode::Encode, build<cd::LogEntry>([](auto& m) { m.mutable_position(); }),
     "", bytes("82 01 00"),
     expect<cd::LogEntry>([](const auto& m) { EXPECT_EQ(m.data_case(), cd::LogEntry::kPosition); })},
    {"LogEntryLastMemberOnWireWinsUuid", Mode::Reparse, build<cd::LogEntry>(), bytes("5A 00 C2 01 10") + kUuid,
     bytes("C2 01 10") + kUuid,
     expect<cd::LogEntry>([](const auto& m) { EXPECT_EQ(m.data_case(), cd::LogEntry::kMeasurementUuid); })},
    {"LogEntryLastMemberOnWireWinsRecord", Mode::Reparse, build<cd::LogEntry>(),
     bytes("AA 01 10") + kUuid + bytes("5A 00"), bytes("5A 00"),
     expect<cd::LogEntry>([](const auto& m) { EXPECT_EQ(m.data_case(), cd::LogEntry::kWaveform); })},
    {"LogEntryDeprecatedFieldsInNumberOrder", Mode::Encode, build<cd::LogEntry>([](auto& m) {
       // The setters again run against the number order, and the output is 6, 9, 11, 15. The token
       // payload and the uuid stay beside the waveform, so they are not members of the oneof that
       // holds it.
       m.set_uuid("u");
       m.mutable_waveform();
       m.mutable_token_payload();
       m.set_origin(cd::LIB_ZC);
     }),
     "", bytes("30 01 4A 00 5A 00 7A 01 75")},
    {"LogEntryOriginOutsideEnumKept", Mode::Reparse, build<cd::LogEntry>(), bytes("30 07"), bytes("30 07"),
     expect<cd::LogEntry>([](const auto& m) { EXPECT_EQ(static_cast<int>(m.origin()), 7); })},
    {"LogEntryUnknownFieldSurvives", Mode::Reparse, build<cd::LogEntry>(), bytes("F8 01 05 30 01"),
     bytes("30 01 F8 01 05")},
    {"LogEntryDescriptionNotUtf8", Mode::Reject, build<cd::LogEntry>(), bytes("2A 02 C3 28"), ""},
    {"LogEntryNestedRecordTextNotUtf8", Mode::Reject, build<cd::LogEntry>(), bytes("72 05 AA 06 02 C3 28"), ""},
    {"KeyValuePairFloat", Mode::Encode, build<cd::KeyValuePair>([](auto& m) {
       // A float is written as four bytes, lowest first: 1.5 has the bit pattern 3FC00000 and
       // appears as 00 00 C0 3F. The tag 1D is field 3 with the fixed 32-bit wire type.
       m.set_key("a");
       m.set_float_val(1.5f);
     }),
     "", bytes("0A 01 61 1D 00 00 C0 3F")},
    {"KeyValuePairZeroIntIsStillWritten", Mode::Encode, build<cd::KeyValuePair>([](auto& m) { m.set_int_val(0); }), "",
     bytes("20 00"),
     expect<cd::KeyValuePair>([](const auto& m) { EXPECT_EQ(m.value_case(), cd::KeyValuePair::kIntVal); })},
    {"StatEntryNameNotUtf8", Mode::Reject, build<cd::StatEntry>(), bytes("12 01 80"), ""},

    // ---- log upload protocol -------------------------------------------------------------
    {"LogBlockDefaultIsEmpty", Mode::Encode, build<lp::LogBlock>(), "", ""},
    {"ForgetUserRequestDefaultIsEmpty", Mode::Encode, build<lp::ForgetUserRequest>(), "", ""},
    {"ForgetUserResponseDefaultIsEmpty", Mode::Encode, build<lp::ForgetUserResponse>(), "", ""},
    {"LogBlock", Mode::Encode, build<lp::LogBlock>([](auto& m) {
       // Both 03 bytes after the tags mean different things: the first is the value of total_size,
       // the second the length of the chunk. Nothing in the message ties the two together, so the
       // caller has to keep them in step.
       m.set_total_size(3);
       m.set_chunk("abc");
     }),
     "", bytes("08 03 12 03 61 62 63")},
    {"ForgetUserUuidNotUtf8", Mode::Reject, build<lp::ForgetUserRequest>(), bytes("0A 01 FF"), ""},

    // ---- calculation ---------------------------------------------------------------------
    {"TicketDefaultIsEmpty", Mode::Encode, build<cp::JobTicket>(), "", ""},
    {"ProgressDefaultIsEmpty", Mode::Encode, build<cp::Progress>(), "", ""},
    {"CalcResultDefaultIsEmpty", Mode::Encode, build<cp::CalcResult>(), "", ""},
    {"CalcVoidIsEmpty", Mode::Encode, build<cp::Void>(), "", ""},
    {"TicketJobTypeOutsideEnumKept", Mode::Reparse, build<cp::JobTicket>(), bytes("10 AC 02"), bytes("10 AC 02"),
     expect<cp::JobTicket>([](const auto& m) { EXPECT_EQ(static_cast<int>(m.job_type()), 300); })},
    {"TicketGoesBackWithFieldsWeDoNotKnow", Mode::Reparse, build<cp::JobTicket>(),
     bytes("22 01 7A 0A 02 01 02 10 64 18 05"), bytes("0A 02 01 02 10 64 18 05 22 01 7A")},
    {"ProgressHalf", Mode::Encode, build<cp::Progress>([](auto& m) { m.set_progress(0.5f); }), "",
     bytes("15 00 00 00 3F")},

    // ---- blob storage --------------------------------------------------------------------
    {"BlobRequestDefaultIsEmpty", Mode::Encode, build<bp::BlobRequest>(), "", ""},
    {"UploadWithoutTypeWritesSixteenZeroBytes", Mode::Encode,
     build<bp::BlobUploadRequest>([](auto& m) { m.set_type_uuid(std::string(16, '\0')); }), "",
     bytes("1A 10") + std::string(16, '\0')},
    {"UploadRequest", Mode::Encode, build<bp::BlobUploadRequest>([](auto& m) {
       // The size is 40 * 2^28, chosen above the 32-bit range: four bytes of 80 skip 28 zero bits
       // and 28 hex is the 40. A 32-bit field would lose it. The type uuid, field 3, is not set
       // here and is left out, unlike the sixteen zero bytes of the row before.
       m.set_auth_token_payload("T");
       m.set_blob_uuid(kUuid);
       m.set_size(10737418240);
       // The tag is a nested record inside a list. It has its own length of 3, covering the key's
       // tag, length and single letter, and its unset value takes no space.
       auto* tag = m.add_tags();
       tag->set_key("k");
     }),
     "", bytes("0A 01 54 12 10") + kUuid + bytes("20 80 80 80 80 28 2A 03 0A 01 6B")},
    {"BlobIdAndCreationTimeSurvive", Mode::Reparse, build<bp::Blob>(), bytes("08 07 28 2A"), bytes("08 07 28 2A")},
    {"DownloadResponseWithoutUuidField", Mode::Encode, build<bp::BlobDownloadResponse>([](auto& m) {
       // Field 2 does not occur between the blob, field 1, and the url, field 3. The blob holds
       // just its size, field 7, so its length is 2.
       m.mutable_blob()->set_size(5);
       m.set_url("u");
     }),
     "", bytes("0A 02 38 05 1A 01 75")},
    {"BlobOwnerNotUtf8", Mode::Reject, build<bp::Blob>(), bytes("22 01 FF"), ""},
    {"BlobTagInResponseNotUtf8", Mode::Reject, build<bp::BlobResponse>(), bytes("0A 05 32 03 0A 01 FF"), ""},

    // ---- spectra, waveforms and polynomial matrices ----------------------------------------
    {"Waveform", Mode::Encode, build<cd::Waveform>([](auto& m) {
       // 48000 splits into the groups 0, 119 and 2, low group first, which gives 80 F7 02. The
       // samples are packed: one tag and one length of 8 for two floats, instead of a tag before
       // each. The next row shows that the unpacked form is read too and comes out packed.
       m.set_samplerate(48000);
       m.add_samples(1.0f);
       m.add_samples(-1.0f);
     }),
     "", bytes("08 80 F7 02 12 08 00 00 80 3F 00 00 80 BF")},
    {"WaveformSamplesOneByOne", Mode::Reparse, build<cd::Waveform>(), bytes("15 00 00 80 3F 15 00 00 80 BF"),
     bytes("12 08 00 00 80 3F 00 00 80 BF")},
    {"PMatWithEmptyElement", Mode::Encode, build<cd::PMat>([](auto& m) {
       // The first polynomial takes 12 bytes, 0C hex: two for the degree, two for the tag and
       // length of the packed coefficients and eight for the two floats. The second is empty but
       // still writes 22 00.
       m.set_samplerate(48000);
       m.set_num_columns(1);
       m.set_num_rows(2);
       auto* p = m.add_elements();
       p->set_max_degree(1);
       p->add_coefficients(0.5f);
       p->add_coefficients(0.25f);
       // An empty element has to keep its place, because the elements are found by position:
       // dropping it would leave one polynomial for a matrix of one column and two rows. Nothing
       // in the parser compares the count with the dimensions, as the 3 by 3 matrix with one
       // element in the next row shows, so a reader must check it before indexing.
       m.add_elements();
     }),
     "", bytes("08 80 F7 02 10 01 18 02 22 0C 10 01 1A 08 00 00 00 3F 00 00 80 3E 22 00"),
     expect<cd::PMat>([](const auto& m) { EXPECT_EQ(m.elements_size(), 2); })},
    {"PMatElementCountNotChecked", Mode::Reparse, build<cd::PMat>(), bytes("10 03 18 03 22 00"),
     bytes("10 03 18 03 22 00")},
    {"PolynomialSamplerateMinusOne", Mode::Encode, build<cd::Polynomial>([](auto& m) { m.set_samplerate(-1); }), "",
     bytes("08") + kMinusOne},
    {"PolynomialScaleMinusZero", Mode::Encode, build<cd::Polynomial>([](auto& m) { m.set_mu_scale_factor(-0.0f); }), "",
     bytes("2D 00 00 00 80"),
     expect<cd::Polynomial>([](const auto& m) { EXPECT_TRUE(std::signbit(m.mu_scale_factor())); })},
    {"PolynomialScalePlusZeroNotWritten", Mode::Encode,
     build<cd::Polynomial>([](auto& m) { m.set_mu_scale_factor(0.0f); }), "", ""},
    {"PolynomialUnknownFieldAfterKnown", Mode::Reparse, build<cd::Polynomial>(), bytes("20 07 32 01 AB"),
     bytes("32 01 AB 20 07")},
    {"SpectrumLinearFlagFromAnyVarint", Mode::Reparse, build<cd::PowerSpectrum>(), bytes("20 02"), bytes("20 01")},

    // ---- measurement records ---------------------------------------------------------------
    {"MeasurementEmptyVersionIsPresent", Mode::Encode,
     build<cd::HarthMeasurement>([](auto& m) { m.mutable_lusk_version(); }), "", bytes("BA 06 00")},
    {"MeasurementHeaderComesLast", Mode::Encode, build<cd::HarthMeasurement>([](auto& m) {
       // The uuid has number 100 and so follows the measured data, although it is set first. The
       // sample rate is field 3, and the empty cleanup record in field 51 is still written with
       // length 0.
       m.set_uuid("u");
       m.add_cleanup_infos();
       m.set_samplerate(48000);
     }),
     "", bytes("18 80 F7 02 9A 03 00 A2 06 01 75")},
    {"CleanupPositionIndexComesLast", Mode::Encode, build<cd::CleanupInfo>([](auto& m) {
       // The index is field 50 and the uuid field 1, so the order of the setters is turned round:
       // 0A 01 70 comes first and 90 03 02 last.
       m.set_position_idx(2);
       m.set_position_uuid("p");
     }),
     "", bytes("0A 01 70 90 03 02"), expect<cd::CleanupInfo>([](const auto& m) {
       // Neither field was set, yet both read as favourable results, because these are the
       // defaults. A record whose outcome was never filled in cannot be told from a good one by
       // these getters.
       EXPECT_EQ(m.error_code(), cd::RESULT_SUCCESS);
       EXPECT_EQ(m.overall_quality(), cd::GOOD);
     })},
    {"PositionMasterGainMinusZero", Mode::Encode, build<cd::MeasurePosition>([](auto& m) { m.set_master_gain(-0.0f); }),
     "", bytes("7D 00 00 00 80")},
    {"SpeakerOfHighTypeNumber", Mode::Encode, build<cd::Speaker>([](auto& m) { m.set_type(cd::DOLBY_ATMOS_SPEAKER); }),
     "", bytes("10 65")},
    {"SpeakerTypeOutsideEnumKept", Mode::Reparse, build<cd::Speaker>(), bytes("10 07"), bytes("10 07"),
     expect<cd::Speaker>([](const auto& m) { EXPECT_EQ(static_cast<int>(m.type()), 7); })},
    {"MeasurementSpeakerTypesPacked", Mode::Encode, build<cd::HarthMeasurement>([](auto& m) {
       // Enum lists are packed like numbers. DOLBY_ATMOS_SPEAKER is 101, 65 hex, and still fits in
       // one byte, so the two types make a length of 2; a value from 128 on would take two bytes
       // and raise the length.
       m.add_speaker_types(cd::FULLRANGE_SPEAKER);
       m.add_speaker_types(cd::DOLBY_ATMOS_SPEAKER);
     }),
     "", bytes("DA 01 02 01 65")},
    {"MeasurementSpeakerTypesOneByOne", Mode::Reparse, build<cd::HarthMeasurement>(), bytes("D8 01 01 D8 01 65"),
     bytes("DA 01 02 01 65")},
    {"InputChannelIndexMinusOne", Mode::Encode, build<cd::InputChannel>([](auto& m) { m.set_index(-1); }), "",
     bytes("08") + kMinusOne},
    {"HarthUserUuidIsTextAndChecked", Mode::Reject, build<cd::HarthMeasurement>(), bytes("AA 06 02 C3 28"), ""},
    {"TkmxUserUuidIsBytes", Mode::Reparse, build<cd::TKMXMeasurement>(), bytes("AA 06 02 C3 28"),
     bytes("AA 06 02 C3 28")},
    {"MeasurementSpeakerNameNotUtf8", Mode::Reject, build<cd::HarthMeasurement>(), bytes("E2 01 01 61 E2 01 01 FF"),
     ""},
    {"MeasurementUnusedNumberSurvives", Mode::Reparse, build<cd::HarthMeasurement>(), bytes("20 09 18 01"),
     bytes("18 01 20 09")},
    {"KnownNumberWithOtherWireTypeKeptAside", Mode::Reparse, build<cd::Speaker>(), bytes("1D 00 00 80 3F 18 02"),
     bytes("18 02 1D 00 00 80 3F"), expect<cd::Speaker>([](const auto& m) { EXPECT_EQ(m.groupid(), 2); })},

    // ---- bass-management optimisation records ----------------------------------------------
    {"BMParametersInNumberOrder", Mode::Encode, build<cd::BMParamenters>([](auto& m) {
       // The fields are 20, 21 and 25, set here from last to first. The floats are fixed four-byte
       // values, while bits_q is a varint, so its value takes a single byte.
       m.set_bits_q(3);
       m.set_power_weight(2.0f);
       m.set_max_delay(1.0f);
     }),
     "", bytes("A5 01 00 00 80 3F AD 01 00 00 00 40 C8 01 03")},
    {"BMDesignLevelAfterParams", Mode::Encode, build<cd::BMDesign>([](auto& m) {
       // The parameters are field 12 and the level is field 13, so the empty parameters, 62 00,
       // come before 68 01 although the level was set first.
       m.set_opt_level(cd::BM_LEVEL_ONE);
       m.mutable_params();
     }),
     "", bytes("62 00 68 01")},
    {"BMDesignStageOutsideEnumKept", Mode::Reparse, build<cd::BMDesign>(), bytes("28 09"), bytes("28 09")},
    {"AllpassDelayMinusOne", Mode::Encode, build<cd::AllpassFilter>([](auto& m) { m.set_delay_samples(-1); }), "",
     bytes("38") + kMinusOne},
    {"BMStateEmptyBestIndividualIsPresent", Mode::Encode,
     build<cd::BMState>([](auto& m) { m.mutable_best_individual(); }), "", bytes("42 00")},
    {"BMIndividualGenesPacked", Mode::Reparse, build<cd::BMIndividual>(), bytes("08 01 08 00 0A 01 01"),
     bytes("0A 03 01 00 01")},

    // ---- filter-design records -------------------------------------------------------------
    {"HarthParametersUuidComesLast", Mode::Encode, build<cd::HarthParameters>([](auto& m) {
       // The uuid is number 100 in this record too and lands behind the speaker count in field 1,
       // so a reader cannot count on finding the uuid at the start.
       m.set_uuid(kUuid);
       m.set_num_speakers(2);
     }),
     "", bytes("08 02 A2 06 10") + kUuid},
    {"HarthParametersDouble", Mode::Encode, build<cd::HarthParameters>([](auto& m) { m.set_exphase_alpha(0.5); }), "",
     bytes("89 01 00 00 00 00 00 00 E0 3F")},
    {"Biquad", Mode::Encode, build<cd::Biquad>([](auto& m) {
       // Coefficients are a packed list of floats: 1.0 is 3F800000 and -2.0 is C0000000, both
       // written lowest byte first after one tag and the length 8.
       m.add_coeffs(1.0f);
       m.add_coeffs(-2.0f);
     }),
     "", bytes("0A 08 00 00 80 3F 00 00 00 C0")},
    {"BiquadOneByOne", Mode::Reparse, build<cd::Biquad>(), bytes("0D 00 00 80 3F 0D 00 00 00 C0"),
     bytes("0A 08 00 00 80 3F 00 00 00 C0")},
    {"SystemPeakDegsMinusOne", Mode::Encode, build<cd::HarthSystem>([](auto& m) { m.add_peak_degs(-1); }), "",
     bytes("2A 0A") + kMinusOne},
    {"SystemDeprecatedSpeakerTypes", Mode::Encode, build<cd::HarthSystem>([](auto& m) {
       // The deprecated list is still written in packed form, tag 42 for field 8, so files that
       // hold it keep their content when they are read and written again.
       m.add_speaker_types(cd::FULLRANGE_SPEAKER);
       m.add_speaker_types(cd::DOLBY_ATMOS_SPEAKER);
     }),
     "", bytes("42 02 01 65")},
    {"SystemSpeakerTypeOutsideEnumKept", Mode::Reparse, build<cd::HarthSystem>(), bytes("40 07"), bytes("42 01 07")},
    {"EqualizationGainMinusZero", Mode::Encode, build<cd::InputEqualization>([](auto& m) { m.set_gain_db(-0.0f); }), "",
     bytes("15 00 00 00 80")},
    {"SosOfTwoEmptyBiquads", Mode::Encode, build<cd::SOS>([](auto& m) {
       // The two identical pairs 0A 00 carry the number of sections. Were empty records left out
       // of lists, the reader would see none instead of two.
       m.add_biquads();
       m.add_biquads();
     }),
     "", bytes("0A 00 0A 00")},
    {"DesignWithEmptyFilter", Mode::Encode, build<cd::HarthDesign>([](auto& m) { m.mutable_filter(); }), "",
     bytes("22 00")},
    {"DesignSwitches", Mode::Encode, build<cd::HarthDesign>([](auto& m) {
       // The switches are fields 104 and 105. A bool is written as 1 when true and left out when
       // false, so the absence of a switch leaves the correction enabled.
       m.set_disable_phase_correction(true);
       m.set_disable_delay_gain(true);
     }),
     "", bytes("C0 06 01 C8 06 01")},
    {"TkmxDesignEmptyVersion", Mode::Encode, build<cd::TKMXDesign>([](auto& m) { m.mutable_lusk_version(); }), "",
     bytes("BA 06 00")},
    {"PhaseCorrRequest", Mode::Encode, build<cd::PhaseCorrRequest>([](auto& m) {
       // The system is field 11 and holds raw bytes, not checked text; the next row feeds it a
       // sequence that is not valid UTF-8 and gets it back unchanged.
       m.set_device_uuid(kUuid);
       m.set_system("abc");
     }),
     "", bytes("0A 10") + kUuid + bytes("5A 03 61 62 63")},
    {"PhaseCorrSystemTakesAnyBytes", Mode::Reparse, build<cd::PhaseCorrRequest>(), bytes("5A 02 C3 28"),
     bytes("5A 02 C3 28")},
    {"FilterPlaybackDeviceNotUtf8", Mode::Reject, build<cd::HarthFilter>(), bytes("0A 02 C3 28"), ""},
    {"DesignEmbeddingBadFilterNotUtf8", Mode::Reject, build<cd::HarthDesign>(), bytes("22 04 0A 02 C3 28"), ""},
    {"FilterUnusedNumberSurvives", Mode::Reparse, build<cd::HarthFilter>(), bytes("38 05 10 01"), bytes("10 01 38 05")},

    // ---- filter export request -------------------------------------------------------------
    {"ExportDefaultIsEmpty", Mode::Encode, build<cd::FilterExportRequest>(), "", "",
     expect<cd::FilterExportRequest>(
         [](const auto& m) { EXPECT_EQ(m.filter_design_case(), cd::FilterExportRequest::FILTER_DESIGN_NOT_SET); })},
    {"ExportEmptyDesignIsSet", Mode::Encode,
     build<cd::FilterExportRequest>([](auto& m) { m.set_filter_design_data(""); }), "", bytes("1A 00"),
     expect<cd::FilterExportRequest>(
         [](const auto& m) { EXPECT_EQ(m.filter_design_case(), cd::FilterExportRequest::kFilterDesignData); })},
    {"ExportEmptyUuidIsSet", Mode::Encode,
     build<cd::FilterExportRequest>([](auto& m) { m.set_filter_design_uuid(""); }), "", bytes("22 00")},
    {"ExportByUuid", Mode::Encode, build<cd::FilterExportRequest>([](auto& m) {
       // The uuid is set first but is field 4, so the filter type in field 1 and the topology in
       // field 2 precede it. ZOLVA_PVK is written as 1. Field 3, the other way to give the design,
       // cannot appear beside the uuid.
       m.set_filter_design_uuid(kUuid);
       m.set_topology_data("t");
       m.set_filter_type(cd::ZOLVA_PVK);
     }),
     "", bytes("08 01 12 01 74 22 10") + kUuid},
    {"ExportLastMemberOnWireWinsUuid", Mode::Reparse, build<cd::FilterExportRequest>(), bytes("1A 01 61 22 01 62"),
     bytes("22 01 62")},
    {"ExportLastMemberOnWireWinsDesign", Mode::Reparse, build<cd::FilterExportRequest>(), bytes("22 01 62 1A 01 61"),
     bytes("1A 01 61")},
    {"ExportTypeOutsideEnumKept", Mode::Reparse, build<cd::FilterExportRequest>(), bytes("08 07"), bytes("08 07")},
    {"ExportKnownNumberWithOtherWireType", Mode::Reparse, build<cd::FilterExportRequest>(), bytes("18 05 08 01"),
     bytes("08 01 18 05"), expect<cd::FilterExportRequest>([](const auto& m) {
       // Field 3 arrives as a varint instead of a length-prefixed value. The parser then treats it
       // like an unknown field: the oneof stays unset, and the bytes 18 05 are kept and written
       // after the known ones.
       EXPECT_EQ(m.filter_design_case(), cd::FilterExportRequest::FILTER_DESIGN_NOT_SET);
     })},

    // ---- Pavlin kit ------------------------------------------------------------------------
    {"PvkRequestEmpty", Mode::Encode, build<cd::PVKCreateChanRequest>(), "", ""},
    {"ChannelSpecSupportSpeakersOneByOne", Mode::Reparse, build<cd::PavlinChannelSpec>(), bytes("20 01 20 02"),
     bytes("22 02 01 02")},
    {"ConstantsGdTypeOutsideEnumKept", Mode::Reparse, build<cd::PavlinConstants>(), bytes("70 07"), bytes("70 07")},
    {"PhasecorrFilterUnusedNumberSurvives", Mode::Reparse, build<cd::PhasecorrFilter>(),
     bytes("15 00 00 80 3F 0D 00 00 80 3F"), bytes("0D 00 00 80 3F 15 00 00 80 3F")},
    {"PavlinDesignInNumberOrder", Mode::Encode, build<cd::PavlinDesign>([](auto& m) {
       // The calls run from the highest number to the lowest: 100 for the uuid, then 19 down to 15
       // for the lists. The tags from 16 on take two bytes, which is why 7A 00 is shorter than its
       // neighbours.
       m.set_uuid("u");
       m.add_input_eqs();
       m.add_channel_powercorr_targets();
       m.add_channel_powercorr_filters();
       m.add_channel_powercorr_specs();
       m.add_channel_filters();
     }),
     "", bytes("7A 00 82 01 00 8A 01 00 92 01 00 9A 01 00 A2 06 01 75")},
    {"ParametersCreationTimeAt103", Mode::Encode, build<cd::PavlinParameters>([](auto& m) { m.set_creation_time(5); }),
     "", bytes("B8 06 05")},
    {"ChannelSpecCreationTimeAt110", Mode::Encode,
     build<cd::PavlinChannelSpec>([](auto& m) { m.set_creation_time(5); }), "", bytes("F0 06 05")},
    {"ParametersCreationTimeAt110IsUnknown", Mode::Reparse, build<cd::PavlinParameters>(), bytes("F0 06 05"),
     bytes("F0 06 05"), expect<cd::PavlinParameters>([](const auto& m) { EXPECT_EQ(m.creation_time(), 0); })},
    {"AlignmentSpeakerMinusOne", Mode::Encode, build<cd::AlignmentAdjustment>([](auto& m) { m.set_speaker_idx(-1); }),
     "", bytes("08") + kMinusOne},

    // ---- imported project header -----------------------------------------------------------
    {"ProjectDefaultIsEmpty", Mode::Encode, build<cd::BelmotProject>(), "", ""},
    {"ProjectEmptyPlaybackDevice", Mode::Encode, build<cd::BelmotProject>([](auto& m) { m.mutable_playdev(); }), "",
     bytes("A2 01 00"), expect<cd::BelmotProject>([](const auto& m) {
       // An empty device record counts as present, and touching the playback side must not create
       // the recording side. Code that converts a project can therefore use presence to tell which
       // devices were given.
       EXPECT_TRUE(m.has_playdev());
       EXPECT_FALSE(m.has_recdev());
     })},
    {"ProjectVersionAndRate", Mode::Encode, build<cd::BelmotProject>([](auto& m) {
       // The format version is field 1 and comes first in the bytes, although it is set last. The
       // sample rate is field 40, whose tag 320 is written as C0 02.
       m.set_samplerate(48000);
       m.set_format_version(3);
     }),
     "", bytes("08 03 C0 02 80 F7 02")},
    {"ProjectSpeakerTypes", Mode::Encode, build<cd::BelmotProject>([](auto& m) {
       // The same pair of types as in the measurement, but under field 43, so the tag is DA 02
       // instead of DA 01. The packed content, 02 01 65, is identical.
       m.add_speaker_types(cd::FULLRANGE_SPEAKER);
       m.add_speaker_types(cd::DOLBY_ATMOS_SPEAKER);
     }),
     "", bytes("DA 02 02 01 65")},
    {"ProjectSpeakerTypeSingleAndUnnamed", Mode::Reparse, build<cd::BelmotProject>(), bytes("D8 02 01 D8 02 07"),
     bytes("DA 02 02 01 07")},
    {"ProjectGroupIdMinusOne", Mode::Encode, build<cd::BelmotProject>([](auto& m) { m.add_channel_group_ids(-1); }), "",
     bytes("E2 02 0A") + kMinusOne},
    {"ProjectSpeakerNames", Mode::Encode, build<cd::BelmotProject>([](auto& m) {
       // An empty name inside a list is written, unlike an empty single field. This keeps the
       // names in line with their positions: without EA 02 00 the name L would move from the
       // second place to the first.
       m.add_speaker_names("");
       m.add_speaker_names("L");
     }),
     "", bytes("EA 02 00 EA 02 01 4C")},
    {"ProjectNameNotUtf8", Mode::Reject, build<cd::BelmotProject>(), bytes("12 01 FF"), ""},
    {"ProjectKeyTakesAnyBytes", Mode::Reparse, build<cd::BelmotProject>(), bytes("6A 01 FF"), bytes("6A 01 FF")},
    {"ProjectDeviceOccurrencesMerge", Mode::Reparse, build<cd::BelmotProject>(),
     bytes("A2 01 07 AA 01 01 4E C8 01 01 A2 01 03 C8 01 02"), bytes("A2 01 07 AA 01 01 4E C8 01 02")},
};

// The parameterised suite runs under the name CloudSchemas/WireFormat. The plain tests below use
// the bare suite name, do not derive from this class and so have no GetParam().
class WireFormat : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireFormat, MatchesGoldenBytes) { testsupport::checkWireCase(GetParam()); }

// The row's name becomes the last part of the test name, as in
// CloudSchemas/WireFormat.MatchesGoldenBytes/SessionWithTokenOnly. GoogleTest therefore needs the
// names to be unique in the table and made up of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(CloudSchemas, WireFormat, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

// Parsing keeps enum numbers that the schema does not declare, as the OutsideEnumKept rows show,
// so code that reads an enum from outside has to ask the IsValid function itself. A speaker type
// of 7, for example, survives parsing but is not valid.
TEST(WireFormat, EnumValidityFollowsTheDeclaredValuesOnly) {
  struct Case {
    const char* name;
    // The generated IsValid functions all take a plain int and return bool, so one pointer type
    // serves enums of different types in a single table.
    bool (*valid)(int);
    std::vector<int> yes, no;
  };
  // The numbers sit at the edges of the gaps, to show that validity is not a range check: 99 and
  // 108 are result codes while 100 and 109 are not, and 1048577 is one while 1048576 is not. The
  // refused job type 300 is the same number that TicketJobTypeOutsideEnumKept reads and writes
  // back.
  const Case cases[] = {
      {"ResultCode",
       cd::ResultCode_IsValid,
       {0, 1, 8, 16, 99, 108, 1001, 9999, 1048577},
       {-1, 7, 12, 13, 17, 100, 109, 1000, 1005, 1048576}},
      {"LogLevel", cd::LogLevel_IsValid, {-1, 0, 2}, {-2, 3}},
      {"ErrorOrigin", cd::ErrorOrigin_IsValid, {0, 3}, {-1, 4}},
      {"TokenType", ap::TokenAuthRequest_TokenType_IsValid, {0, 1, 2}, {-1, 3}},
      {"JobType", cp::JobType_IsValid, {0, 100, 200, 201, 202, 400}, {1, 99, 203, 300, 401}},
      {"SpeakerType", cd::SpeakerType_IsValid, {0, 5, 101}, {6, 7, 100}},
      {"RecordingQuality", cd::RecordingQuality_IsValid, {0, 4, 99}, {5, 98}},
      {"FilterExportType", cd::FilterExportType_IsValid, {0, 2}, {-1, 3, 7}},
      {"GDFilterType", cd::GDFilterType_IsValid, {0, 1}, {2}},
  };
  for (const Case& c : cases) {
    for (int v : c.yes) EXPECT_TRUE(c.valid(v)) << c.name << " " << v;
    for (int v : c.no) EXPECT_FALSE(c.valid(v)) << c.name << " " << v;
  }
  // The lists above are samples and would not notice a newly declared code. The count does, so
  // adding or removing a result code means changing this number and looking at the lists again.
  EXPECT_EQ(cd::ResultCode_descriptor()->value_count(), 29);
}

// The three parts cover lists and plain numbers, oneof members, and nested records. They matter to
// code that lays a partial update over an existing message.
TEST(WireFormat, MergeAppendsListsAndCopiesOnlyWhatWouldBeWritten) {
  cd::MagnitudeSpectrum target, source;
  target.set_samplerate(44100);
  target.add_freqs_hz(50);
  source.add_freqs_hz(100);
  source.add_freqs_hz(200);
  // The source never set its sample rate, so there is nothing to copy and the target keeps 44100.
  // It follows that a merge cannot reset such a number to zero. The frequencies are appended
  // behind the existing 50, without sorting or removing duplicates.
  target.MergeFrom(source);
  EXPECT_EQ(target.samplerate(), 44100);
  // The repeated field is copied into a vector to compare content and order at once. Exact
  // comparison is sound here because these whole numbers have exact float values.
  EXPECT_EQ(std::vector<float>(target.freqs_hz().begin(), target.freqs_hz().end()), (std::vector<float>{50, 100, 200}));

  // A oneof member set in the source replaces the target's, even with an empty value.
  cd::FilterExportRequest request, other;
  request.set_filter_type(cd::ZOLVA_TKMX);
  request.set_topology_data("keep");
  request.set_filter_design_data("design");
  // A oneof records which member is set apart from its value, so this call selects the uuid even
  // though it is empty. After the merge the text "design" is gone, while the type and the
  // topology, which the source did not set, remain.
  other.set_filter_design_uuid("");
  request.MergeFrom(other);
  EXPECT_EQ(request.filter_type(), cd::ZOLVA_TKMX);
  EXPECT_EQ(request.topology_data(), "keep");
  EXPECT_EQ(request.filter_design_case(), cd::FilterExportRequest::kFilterDesignUuid);
  EXPECT_EQ(request.filter_design_uuid(), "");

  // Present sub-messages merge field by field; a negative zero counts as set.
  cd::BMDesign design, update;
  // The target has one parameter and the update another. Replacing the nested record as a whole
  // would lose the population size of 40; merging it keeps 40 and adds the 7 generations.
  design.mutable_params()->set_pop_size(40);
  design.set_mono_sub_gain(3.0f);
  update.mutable_params()->set_max_generations(7);
  // Negative zero compares equal to zero but has its sign bit set, and that bit pattern is what
  // makes the field count as set. It therefore overwrites 3.0, which a positive zero would have
  // left alone.
  update.set_mono_sub_gain(-0.0f);
  update.add_filters();
  design.MergeFrom(update);
  EXPECT_EQ(design.params().pop_size(), 40);
  EXPECT_EQ(design.params().max_generations(), 7);
  // The sign bit has to be examined directly, since a comparison with 0.0f would succeed for both
  // zeros and could not show which of them was stored.
  EXPECT_TRUE(std::signbit(design.mono_sub_gain()));
  // The empty filter added to the update counts as an element, so the list grows from none to one.
  EXPECT_EQ(design.filters_size(), 1);
}

TEST(WireFormat, TruncatedOrMalformedInputIsRefused) {
  // A valid entry of 19 bytes: two for the tag, one for the length 16 and the uuid. Removing the
  // last byte leaves 15 where 16 are promised, so this one cut is the sole reason for the refusal.
  const std::string uuidEntry = bytes("AA 01 10") + kUuid;
  const std::string inputs[] = {
      uuidEntry.substr(0, uuidEntry.size() - 1),     // length runs past the end
      bytes("10 FF FF FF FF FF FF FF FF FF FF 01"),  // varint longer than ten bytes
      bytes("00 01"),                                // field number 0
      bytes("0C"),                                   // end-group that closes no group
      bytes("72 80"),                                // length cut in the middle
  };
  for (const std::string& in : inputs) {
    // A new message for each input keeps the cases independent. A failed parse may leave the
    // fields that were read before the error, so callers must look at the return value before they
    // use the message.
    cd::LogEntry entry;
    EXPECT_FALSE(entry.ParseFromString(in)) << hexOf(in);
  }
}

// Unknown groups have to be parsed in order to be kept, and each level goes one deeper into the
// parser. The recursion limit turns such input into an ordinary parse failure instead of
// exhausting the stack.
TEST(WireFormat, DeeplyNestedInputIsRefusedNotOverflowed) {
  // Groups of a number the schema does not know, nested far beyond the parser's recursion limit.
  std::string deep;
  // The tag is 511 * 8 + 3, that is 4091, written as FB 1F; the matching end tag is one higher, FC
  // 1F. As many groups are closed as opened, so the input is well formed and the nesting depth
  // alone causes the refusal.
  for (int i = 0; i < 5000; ++i) deep += bytes("FB 1F");  // start group, field 511
  for (int i = 0; i < 5000; ++i) deep += bytes("FC 1F");  // end group, field 511
  cd::LogEntry entry;
  EXPECT_FALSE(entry.ParseFromString(deep));
  // A second message type takes the same input, to show that the limit does not depend on the
  // schema of the log entry.
  cd::HarthMeasurement measurement;
  EXPECT_FALSE(measurement.ParseFromString(deep));
}

}  // namespace
