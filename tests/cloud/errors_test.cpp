// gRPC statuses and HTTP statuses become the client's errors and result codes.

#include <gtest/gtest.h>
#include <grpcpp/support/status.h>

#include <string>
#include <vector>

#include "cloud/Errors.h"
#include "cloud/Frame.h"
#include "cloud/zc.h"

namespace {

// Feeds gRPC statuses, exceptions and HTTP statuses to the client's mapping functions and checks
// the code and the text that come out. Statuses go through throw_status and are caught again by
// thrown(); callables go through to_result_code, which turns whatever they throw into a result
// code and a last-error text. This helper reads that text back. The text outlives the call that
// set it and success does not clear it, so a check either plants a known text first or relies on
// the one left by the step before.
std::string lastError() {
  char buffer[512];
  zc_last_errmsg(buffer, sizeof buffer);
  return buffer;
}

// What throw_status made of a status: the code through the second base, the text through what().
std::pair<int, std::string> thrown(grpc::StatusCode code, const std::string& message) {
  try {
    zc::throw_status(grpc::Status(code, message));
  } catch (const datamodel::ZolvaBaseError& e) {
    // A cross-cast from one base of the thrown object to the other. On a reference it throws
    // std::bad_cast if the error is not a std::runtime_error as well, so an error that lost that
    // base fails the test.
    const auto& asRuntime = dynamic_cast<const std::runtime_error&>(e);
    EXPECT_EQ(e.message, asRuntime.what());
    return {static_cast<int>(e.code), asRuntime.what()};
  }
  // Reached only when throw_status comes back without throwing, which the table below expects for
  // OK alone.
  return {0, "(returned)"};
}

TEST(StatusMapping, EveryGrpcCodeBecomesItsError) {
  struct Case {
    grpc::StatusCode status;
    int code;
  };
  // Several statuses share a code: UNKNOWN, ABORTED, OUT_OF_RANGE and DATA_LOSS all become 1, the
  // two permission statuses 9, and RESOURCE_EXHAUSTED, INTERNAL and UNAVAILABLE 1001. A caller
  // cannot get the gRPC status back from the code.
  const Case cases[] = {
      {grpc::StatusCode::OK, 0},
      {grpc::StatusCode::CANCELLED, 5},
      {grpc::StatusCode::UNKNOWN, 1},
      {grpc::StatusCode::INVALID_ARGUMENT, 2},
      {grpc::StatusCode::DEADLINE_EXCEEDED, 4},
      {grpc::StatusCode::NOT_FOUND, 11},
      {grpc::StatusCode::ALREADY_EXISTS, 10},
      {grpc::StatusCode::PERMISSION_DENIED, 9},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, 1001},
      {grpc::StatusCode::FAILED_PRECONDITION, 6},
      {grpc::StatusCode::ABORTED, 1},
      {grpc::StatusCode::OUT_OF_RANGE, 1},
      {grpc::StatusCode::UNIMPLEMENTED, 99},
      {grpc::StatusCode::INTERNAL, 1001},
      {grpc::StatusCode::UNAVAILABLE, 1001},
      {grpc::StatusCode::DATA_LOSS, 1},
      {grpc::StatusCode::UNAUTHENTICATED, 9},
  };
  for (const Case& c : cases) {
    // The number makes each text unique, for example "server says 16" for UNAUTHENTICATED, so a
    // text left over from another case cannot pass.
    const std::string text = c.status == grpc::StatusCode::OK ? "" : "server says " + std::to_string(c.status);
    const auto [code, what] = thrown(c.status, text);
    EXPECT_EQ(code, c.code) << "gRPC status " << c.status;
    // For OK the text is the marker from thrown(), not the server's message.
    if (c.code != 0) {
      EXPECT_EQ(what, text);
    }
  }
  // An empty message stays empty.
  EXPECT_EQ(thrown(grpc::StatusCode::INTERNAL, "").second, "");
}

TEST(StatusMapping, FlatCallEndingInAnErrorReturnsItsCodeAndText) {
  // The server's message arrives unchanged, with no prefix, because the exception is one of the
  // client's own.
  const zc_result_enum code = zc::to_result_code(
      [] { zc::throw_status(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token expired at 12:00")); });
  EXPECT_EQ(code, ZC_RESULT_AUTH_ERROR);
  EXPECT_EQ(lastError(), "token expired at 12:00");

  // Exceptions from outside the client's hierarchy all become the general error: a std::exception
  // keeps its text behind a prefix, and a thrown value of another type, such as the int below, has
  // no text to keep.
  EXPECT_EQ(zc::to_result_code([] { throw std::runtime_error("disk full"); }), ZC_RESULT_GENERAL_ERROR);
  EXPECT_EQ(lastError(), "bad exception: disk full");
  EXPECT_EQ(zc::to_result_code([] { throw 17; }), ZC_RESULT_GENERAL_ERROR);
  EXPECT_EQ(lastError(), "unknown error");

  // Success leaves the last failure's text in place.
  EXPECT_EQ(zc::to_result_code([] {}), ZC_RESULT_SUCCESS);
  // Callers therefore have to decide by the code; the text alone does not tell whether the last
  // call failed.
  EXPECT_EQ(lastError(), "unknown error");
}

TEST(StatusMapping, HttpStatusClassesBecomeResultCodes) {
  struct Case {
    int status;
    zc_result_enum code;
    const char* text;  // nullptr: the last error is left alone
  };
  // The rows sit on the edges of the classes: 99/100, 199/200, 499/500 and 599/600. Informational,
  // redirect and client-error statuses share one code and differ only in their text.
  const Case cases[] = {
      {99, ZC_RESULT_THIRD_PARTY_ERROR, "got invalid http code 99"},
      {-1, ZC_RESULT_THIRD_PARTY_ERROR, "got invalid http code -1"},
      {100, ZC_RESULT_NON_EXISTENT, "server returned the unexpected info code 100"},
      {199, ZC_RESULT_NON_EXISTENT, "server returned the unexpected info code 199"},
      {200, ZC_RESULT_SUCCESS, nullptr},
      {204, ZC_RESULT_SUCCESS, nullptr},
      {299, ZC_RESULT_SUCCESS, nullptr},
      {302, ZC_RESULT_NON_EXISTENT, "server returned an unexpected redirect code 302"},
      {404, ZC_RESULT_NON_EXISTENT, "server returned the unexpected code 404"},
      {499, ZC_RESULT_NON_EXISTENT, "server returned the unexpected code 499"},
      {500, ZC_RESULT_NETWORK_ERROR, "http server error 500"},
      {503, ZC_RESULT_NETWORK_ERROR, "http server error 503"},
      {599, ZC_RESULT_NETWORK_ERROR, "http server error 599"},
      {600, ZC_RESULT_THIRD_PARTY_ERROR, "got invalid http code 600"},
  };
  for (const Case& c : cases) {
    // Planting a text shows both outcomes: a failure must replace "before", a 2xx status must
    // leave it.
    zc::error(ZC_RESULT_GENERAL_ERROR, "before");
    EXPECT_EQ(zc::http_code_to_zc_result(c.status), c.code) << c.status;
    EXPECT_EQ(lastError(), c.text ? c.text : "before") << c.status;
  }
}

TEST(StatusMapping, ResultCodesOfErrorsMatchTheFlatInterface) {
  // to_result_code also has an overload that takes an ErrorCode directly; the lines after it use
  // the one that runs a callable.
  EXPECT_EQ(zc::to_result_code(datamodel::ErrorCode::NetworkError), ZC_RESULT_NETWORK_ERROR);
  EXPECT_EQ(zc::to_result_code(datamodel::ErrorCode::ValidationFailed), ZC_RESULT_VALIDATION_FAILED);
  EXPECT_EQ(zc::to_result_code([] { throw datamodel::BadState("not now"); }), ZC_RESULT_BAD_STATE);
  EXPECT_EQ(zc::to_result_code([] { throw datamodel::VersionError("too old"); }), ZC_RESULT_VERSION_ERROR);
  EXPECT_EQ(zc::to_result_code([] { throw datamodel::ThirdPartyError("curl"); }), ZC_RESULT_THIRD_PARTY_ERROR);
  EXPECT_STREQ(zc_strerror(ZC_RESULT_TIMEOUT), "timed out");
  // A value outside the list gets a fallback text rather than a null pointer.
  EXPECT_STREQ(zc_strerror(static_cast<zc_result_enum>(12345)), "unknown result code");
}

}  // namespace
