// The client against a scripted peer that answers with hand-made reply bytes.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "test_support.h"
#include "zrpc/ClientContext.h"

using namespace zrpc_test;

// Each test scripts a peer with hand-made reply bytes, lets a client connect to it and checks what
// comes back: a filled result, an exception's code and text, or the request bytes the peer
// recorded. A reply is a big-endian status, a text length and the text, optionally followed by the
// hash of a type name and the value. The peer has to exist before the client, since the client
// connects in its constructor and throws when nobody listens. The last tests go below that level,
// to a raw listener, the C functions and the error helper.
struct result_msg {
  int32_t a;
  int32_t b;
};

namespace {

const char* const kName = "some_rpc";

class ClientTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Tests that build the peer and the client themselves call this once and keep the string,
  // because both ends need the same address.
  std::string url() { return uniqueUrl(GetParam()); }
};

// The defaults describe a call that returned normally, so an empty {} in a table of cases expects
// no exception, code 0 and no text.
struct Outcome {
  bool thrown = false;
  int code = 0;
  std::string text;
};

// Only the call itself is inside the try. A client that cannot connect throws out of this function
// and fails the test, so it is never mistaken for an expected outcome.
template <typename Call>
Outcome run(const std::string& url, const Bytes& reply, Call call) {
  ScriptedReplier peer(url, {reply});
  zrpc::ClientContext client(url, 2000);
  Outcome outcome;
  try {
    call(client);
  } catch (const zrpc::ClientException& e) {
    outcome = Outcome{true, e.code(), e.what()};
  }
  return outcome;
}

}  // namespace

TEST_P(ClientTest, TypedResultCallAnswersEveryReplyShape) {
  const Bytes ok = statusRecord(0);
  const Bytes tag = be32(zrpc::get_hash("result_msg"));
  const Bytes value = raw(result_msg{7, 8});
  const std::string prefix = "zrpc_client_receive (type='result_msg'): ";
  struct Case {
    const char* what;
    Bytes reply;
    Outcome expected;
    // Compared only when no exception is expected, so failing cases leave it empty.
    result_msg out;
  };
  // Failures the client finds itself carry -100 and the prefix with the type; a negative status
  // from the peer keeps its own code and text. Only -98 has the procedure name added. The length
  // 0xffffffff guards the bounds check: added to the 8 header bytes in 32 bits it would wrap to 7,
  // less than the 11 bytes that arrived.
  const std::vector<Case> cases{
      {"status only leaves the result untouched", ok, {}, {-1, -1}},
      {"result", ok + tag + value, {}, {7, 8}},
      {"longer result is cut", ok + tag + value + "xyzw", {}, {7, 8}},
      {"shorter result", ok + tag + value.substr(0, 4), {true, -100, prefix + "CLIENT_RECV_LENGTH_ERROR"}, {}},
      {"other type",
       ok + be32(zrpc::get_hash("other_msg")) + value,
       {true, -100, prefix + "CLIENT_RECV_TYPE_ERROR"},
       {}},
      {"1 byte after the text", ok + "x", {true, -100, prefix + "CLIENT_RECV_TYPE_NO_HASH_ERROR"}, {}},
      {"3 bytes after the text", ok + "xyz", {true, -100, prefix + "CLIENT_RECV_TYPE_NO_HASH_ERROR"}, {}},
      {"reply shorter than 8 bytes", ok.substr(0, 5), {true, -100, prefix + "CLIENT_RECV_ERROR"}, {}},
      {"text shorter than announced", be32(0) + be32(10) + "abcd", {true, -100, prefix + "CLIENT_RECV_ERROR"}, {}},
      {"text length far beyond the reply",
       be32(0) + be32(0xffffffffu) + "abc",
       {true, -100, prefix + "CLIENT_RECV_ERROR"},
       {}},
      {"unknown procedure", statusRecord(-98), {true, -98, "Unimplemented RPC:some_rpc"}, {}},
      {"unknown procedure with text", statusRecord(-98, "gone"), {true, -98, "gone, Unimplemented RPC:some_rpc"}, {}},
      {"handler failure", statusRecord(-99, "boom"), {true, -99, "boom"}, {}},
      {"backend's own code", statusRecord(-95, "bad value"), {true, -95, "bad value"}, {}},
      {"positive status is no failure", statusRecord(5, "note"), {}, {-1, -1}},
  };
  for (const Case& c : cases) {
    // The -1 values show whether the client wrote the result: a reply with a status only, or with
    // the positive status 5, must leave them standing.
    result_msg out{-1, -1};
    const Outcome got =
        run(url(), c.reply, [&](zrpc::ClientContext& client) { client.call_rpc<result_msg>(kName, &out, sizeof out); });
    EXPECT_EQ(got.thrown, c.expected.thrown) << c.what;
    EXPECT_EQ(got.code, c.expected.code) << c.what;
    EXPECT_EQ(got.text, c.expected.text) << c.what;
    if (!c.expected.thrown) {
      EXPECT_EQ(out.a, c.out.a) << c.what;
      EXPECT_EQ(out.b, c.out.b) << c.what;
    }
  }
}

// The tag 1234 matches no expected type, yet the call succeeds, since without a result there is
// nothing to check it against. The error text of a broken reply then has no type part.
TEST_P(ClientTest, CallWithoutResultDropsAResultAndNamesNoType) {
  const Outcome dropped =
      run(url(), statusRecord(0) + be32(1234) + "data", [](zrpc::ClientContext& client) { client.call_rpc(kName); });
  EXPECT_FALSE(dropped.thrown);
  const Outcome broken =
      run(url(), statusRecord(0).substr(0, 6), [](zrpc::ClientContext& client) { client.call_rpc(kName); });
  EXPECT_EQ(broken.code, -100);
  EXPECT_EQ(broken.text, "zrpc_client_receive: CLIENT_RECV_ERROR");
}

TEST_P(ClientTest, RequestsCarryTheArgumentOnlyWhenComplete) {
  const std::string u = url();
  const result_msg arg{1, 2};
  // One reply for each of the five requests; every send below is followed by its receive before
  // the next one starts.
  ScriptedReplier peer(u, std::vector<Bytes>(5, statusRecord(0)));
  zrpc::ClientContext client(u, 2000);
  // This and the next two sends each lack one part of the argument: the type name, the pointer,
  // then the size. Each must shrink to the 4-byte hash of the procedure name, with no
  // half-described argument behind it.
  client.send_message(kName, nullptr, &arg, sizeof arg);
  client.receive();
  client.send_message(kName, "result_msg", nullptr, sizeof arg);
  client.receive();
  client.send_message(kName, "result_msg", &arg, 0);
  client.receive();
  client.send_message(kName);
  client.receive();
  client.call_rpc(kName, arg);

  const Bytes nameOnly = be32(zrpc::get_hash(kName));
  const std::vector<Bytes> expected{nameOnly, nameOnly, nameOnly, nameOnly,
                                    nameOnly + be32(zrpc::get_hash("result_msg")) + raw(arg)};
  EXPECT_EQ(peer.requests(), expected);
}

TEST_P(ClientTest, VariableLengthArgumentSendsTheGivenByteCount) {
  const std::string u = url();
  ScriptedReplier peer(u, {statusRecord(0)});
  zrpc::ClientContext client(u, 2000);
  // The block holds 12 bytes while result_msg has 8, so the request is 4 + 4 + 12 = 20 bytes only
  // if the explicit size wins over the size of the type.
  const int32_t block[3] = {2, 11, 12};
  client.call_rpc(kName, *reinterpret_cast<const result_msg*>(block), sizeof block);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].size(), 8 + sizeof block);
  EXPECT_EQ(peer.requests()[0].substr(8), Bytes(reinterpret_cast<const char*>(block), sizeof block));
}

TEST_P(ClientTest, RawTextResultIsAppended) {
  const std::string u = url();
  // Text is accepted under the tag "const char" only; the second reply differs in nothing but its
  // tag and must be refused.
  ScriptedReplier peer(u, {statusRecord(0) + be32(zrpc::get_hash("const char")) + "hello",
                           statusRecord(0) + be32(zrpc::get_hash("char")) + "hello"});
  zrpc::ClientContext client(u, 2000);
  std::string text = ">";
  client.send_message(kName);
  auto status = client.receive_raw(text);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 0);
  EXPECT_EQ(text, ">hello");

  client.send_message(kName);
  try {
    client.receive_raw(text);
    FAIL() << "a result of another type was taken as text";
  } catch (const zrpc::ClientException& e) {
    EXPECT_EQ(e.code(), -100);
    EXPECT_STREQ(e.what(), "zrpc_client_receive: CLIENT_RECV_TYPE_ERROR");
  }
}

// A time-out gives the same code and text as a malformed reply, so a caller cannot tell the two
// apart by them.
TEST_P(ClientTest, ReceiveTimeOutIsATransportFailure) {
  const std::string u = url();
  ScriptedReplier silent(u, {});
  zrpc::ClientContext client(u, 100);
  try {
    client.call_rpc(kName);
    FAIL() << "no reply, no failure";
  } catch (const zrpc::ClientException& e) {
    EXPECT_EQ(e.code(), -100);
    EXPECT_STREQ(e.what(), "zrpc_client_receive: CLIENT_RECV_ERROR");
  }
}

TEST_P(ClientTest, NobodyListeningIsAConnectionFailure) {
  const std::string u = url();
  try {
    zrpc::ClientContext client(u, 100);
    FAIL() << "connected to nobody";
  } catch (const zrpc::ClientException& e) {
    EXPECT_EQ(e.code(), -97);
    EXPECT_EQ(std::string(e.what()), "Failed to connect to " + u);
  }
}

// Replies up to the result size the client named pass; one byte more fails the receive.
TEST_P(ClientTest, ReplyBeyondTheExpectedResultFailsTheReceive) {
  struct Case {
    const char* what;
    size_t maxResult;
    size_t result;
    bool thrown;
  };
  // The limit counts the result alone: 4096 bytes pass at the default although 1023 bytes of
  // status text come with them.
  for (const Case& c : std::vector<Case>{{"default size", ZRPC_CLIENT_DEFAULT_MAX_RESULT, 4096, false},
                                         {"beyond the default", ZRPC_CLIENT_DEFAULT_MAX_RESULT, 4097, true},
                                         {"named larger", 100000, 100000, false},
                                         {"beyond the named", 100000, 100001, true},
                                         {"named smaller", 16, 17, true}}) {
    const std::string u = url();
    // A status text of the longest kind travels beside the result.
    ScriptedReplier peer(
        u, {statusRecord(0, std::string(1023, 't')) + be32(zrpc::get_hash("const char")) + Bytes(c.result, 'r')});
    zrpc::ClientContext client(u, c.thrown ? 300 : 2000, c.maxResult);
    std::string text;
    client.send_message(kName);
    Outcome got;
    try {
      client.receive_raw(text);
    } catch (const zrpc::ClientException& e) {
      got = Outcome{true, e.code(), e.what()};
    }
    EXPECT_EQ(got.thrown, c.thrown) << c.what;
    if (c.thrown) {
      EXPECT_EQ(got.text, "zrpc_client_receive: CLIENT_RECV_ERROR") << c.what;
    } else {
      EXPECT_EQ(text.size(), c.result) << c.what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientTest, ::testing::Values("inproc", "ipc"));

// A server that announces a huge reply must not make the client allocate it: the client drops the
// connection at the announcement.
TEST(ClientLimits, AnnouncedOversizedReplyClosesTheConnection) {
  // All three sizes exceed the default limit, and the last does not fit in 32 bits.
  for (const uint64_t announced : {uint64_t{1} << 20, uint64_t{1} << 30, uint64_t{1} << 40}) {
    const std::string u = uniqueUrl("ipc");
    RawIpcListener listener(u);
    // The call blocks until it is answered, so it runs on its own thread while this one plays the
    // server. If an assertion returns early, the future's destructor waits for the call, which
    // keeps the captured address alive long enough.
    auto call = std::async(std::launch::async, [&u] {
      zrpc::ClientContext client(u, 20000);
      client.call_rpc(kName);
    });
    RawIpcPeer liar = listener.accept(0x31);
    Bytes request;
    ASSERT_TRUE(liar.readMessage(request, 5000));
    liar.announce(announced);
    // The wait is far shorter than the client's own limit of 20000, so a close seen here is not
    // the client giving up.
    EXPECT_TRUE(liar.closedByPeerWithin(5000)) << announced << " bytes announced";

    // The client dials again and asks once more; an honest reply ends the call.
    RawIpcPeer honest = listener.accept(0x31);
    ASSERT_TRUE(honest.readMessage(request, 5000));
    honest.send(request.substr(0, 4) + statusRecord(0));  // the request's id, then the reply
    // get() rethrows whatever the client's thread threw.
    EXPECT_NO_THROW(call.get());
  }
}

TEST(ClientCore, RefusesReceiveWithoutStatusPlaceOrConsumer) {
  const std::string u = uniqueUrl("inproc");
  ScriptedReplier peer(u, {});
  zrpc_client* client = nullptr;
  ASSERT_EQ(zrpc_client_open(&client, u.c_str(), 100), CLIENT_SUCCESS);
  zrpc_status_msg* status = nullptr;
  auto consumer = [](void*, const void*, size_t) { return 0; };
  // No request was sent, so both refusals must come from the argument check and not from a missing
  // reply.
  EXPECT_EQ(zrpc_client_receive_cb(client, nullptr, nullptr, consumer, nullptr), CLIENT_INVALID_ARGUMENT);
  EXPECT_EQ(zrpc_client_receive_cb(client, &status, nullptr, nullptr, nullptr), CLIENT_INVALID_ARGUMENT);
  zrpc_client_close(client);
  // Closing a null client must be harmless.
  zrpc_client_close(nullptr);
}

TEST(ClientContextErrors, NullStatusIsAnError) {
  try {
    zrpc::ClientContext::throw_on_error(nullptr, kName);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "zrpc: status null !?");
  }
}
