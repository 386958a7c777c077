// Gains, the operation mode and the per-input gain and delay of a filter transfer, over gRPC.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "TestDevice.h"
#include "endpoint/service/TransferSession.h"
#include "support/TestSupport.h"
#include "zrpc/ClientContext.h"

namespace {

using namespace endpointtest;
using Code = grpc::StatusCode;
using Stub = ep::EndpointDevice::Stub;

// Every gain and mode RPC with a valid request.
const std::map<std::string, std::function<grpc::Status(Stub&)>>& gainCalls() {
  // The map is built on the first call and shared afterwards. The key is the RPC name, which the
  // failure test looks up for each row of its table, so an RPC needs an entry here before a row
  // can name it. The lambdas drop the reply and return only the status, because the failure test
  // looks at nothing else.
  static const std::map<std::string, std::function<grpc::Status(Stub&)>> calls = {
      {"GetSpeakerGainInfo",
       [](Stub& s) {
         ep::GainInfo r;
         return s.GetSpeakerGainInfo(ServedDevice::context().get(), ep::Void(), &r);
       }},
      {"GetMicGainInfo",
       [](Stub& s) {
         ep::GainInfo r;
         return s.GetMicGainInfo(ServedDevice::context().get(), ep::Void(), &r);
       }},
      {"GetStimuliGainInfo",
       [](Stub& s) {
         ep::GainInfo r;
         return s.GetStimuliGainInfo(ServedDevice::context().get(), ep::Void(), &r);
       }},
      {"GetSpeakerGain",
       [](Stub& s) {
         ep::Gain r;
         return s.GetSpeakerGain(ServedDevice::context().get(), ep::Void(), &r);
       }},
      {"GetMicGain",
       [](Stub& s) {
         ep::Gain r;
         return s.GetMicGain(ServedDevice::context().get(), ep::Void(), &r);
       }},
      {"GetStimuliGain",
       [](Stub& s) {
         // Index 1 is one of the served device's three speakers (0 to 2). An index out of bounds
         // would be refused before the hook ran, and the hook's failure would never show.
         ep::Index q;
         q.set_i(1);
         ep::StimuliGain r;
         return s.GetStimuliGain(ServedDevice::context().get(), q, &r);
       }},
      {"SetSpeakerGain",
       [](Stub& s) {
         ep::Gain q;
         // The set requests carry gains inside the ranges the device states: -3 lies in -50..0 for
         // the speaker, 2 in -10..20 for the microphone and -6 in -12..0 for the stimuli. A value
         // outside would be answered INVALID_ARGUMENT without calling the hook that the failure
         // test arms.
         q.set_gain(-3);
         ep::Void r;
         return s.SetSpeakerGain(ServedDevice::context().get(), q, &r);
       }},
      {"SetMicGain",
       [](Stub& s) {
         ep::Gain q;
         q.set_gain(2);
         ep::Void r;
         return s.SetMicGain(ServedDevice::context().get(), q, &r);
       }},
      {"SetStimuliGain",
       [](Stub& s) {
         ep::StimuliGain q;
         q.set_index(1);
         q.set_gain(-6);
         ep::Void r;
         return s.SetStimuliGain(ServedDevice::context().get(), q, &r);
       }},
      {"GetOperationMode",
       [](Stub& s) {
         ep::OperationMode r;
         return s.GetOperationMode(ServedDevice::context().get(), ep::Void(), &r);
       }},
      {"SetOperationMode",
       [](Stub& s) {
         ep::OperationMode q;
         q.set_filtering_enabled(true);
         ep::Void r;
         return s.SetOperationMode(ServedDevice::context().get(), q, &r);
       }},
  };
  return calls;
}

// Each row arms one device hook to throw, calls the matching RPC and checks three things: the
// status code, that the exception's text reaches the client unchanged, and that the same text is
// logged as an error under the RPC's name.
TEST(GainRpcs, HookFailuresBecomeTheStatusOfEachRpc) {
  // This takes a code and returns the function that throws it, so a row can write clientError(-98)
  // where a thrower is wanted. The other two throwers need no argument and are used as they are.
  const auto clientError = [](int code) { return [code] { throw zrpc::ClientException(code, "backend said no"); }; };
  const auto plainError = [] { throw std::logic_error("backend said no"); };
  const auto status = [] { throw grpc::Status(Code::ABORTED, "backend said no"); };
  struct Case {
    const char* rpc;
    const char* hook;
    std::function<void()> thrower;
    Code code;
  };
  // The mapping belongs to each RPC, not to the exception alone. Code -98 becomes UNIMPLEMENTED
  // from SetSpeakerGain but UNKNOWN from GetSpeakerGain, and -95 becomes INVALID_ARGUMENT from
  // GetMicGainInfo but UNKNOWN from SetStimuliGain. A logic_error is UNKNOWN except from
  // GetMicGainInfo, where it is UNIMPLEMENTED. A thrown grpc::Status keeps its own code. Merging
  // the handlers into one shared table would break some of these rows.
  const Case cases[] = {
      {"SetSpeakerGain", "onSetSpeakerGain", clientError(-98), Code::UNIMPLEMENTED},
      {"SetSpeakerGain", "onSetSpeakerGain", plainError, Code::UNKNOWN},
      {"GetSpeakerGain", "onGetSpeakerGain", clientError(-98), Code::UNKNOWN},
      {"GetSpeakerGainInfo", "onGetSpeakerGainInfo", clientError(-93), Code::DATA_LOSS},
      {"GetSpeakerGainInfo", "onGetSpeakerGainInfo", plainError, Code::UNKNOWN},
      {"GetMicGainInfo", "onGetMicGainInfo", plainError, Code::UNIMPLEMENTED},
      {"GetMicGainInfo", "onGetMicGainInfo", clientError(-95), Code::INVALID_ARGUMENT},
      {"GetMicGain", "onGetMicGain", plainError, Code::UNKNOWN},
      {"SetMicGain", "onSetMicGain", clientError(-96), Code::INVALID_ARGUMENT},
      {"SetMicGain", "onSetMicGain", plainError, Code::UNKNOWN},
      {"GetStimuliGainInfo", "onGetStimuliGainInfo", clientError(-98), Code::UNKNOWN},
      {"GetStimuliGain", "onGetStimuliGain", plainError, Code::UNKNOWN},
      {"SetStimuliGain", "onSetStimuliGain", clientError(-95), Code::UNKNOWN},
      {"GetOperationMode", "onGetOperationMode", plainError, Code::UNKNOWN},
      {"SetOperationMode", "onSetOperationMode", plainError, Code::UNKNOWN},
      {"SetOperationMode", "onSetOperationMode", status, Code::ABORTED},
      {"GetSpeakerGain", "onGetSpeakerGain", status, Code::ABORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rpc) + " / " + c.hook + " -> " + std::to_string(c.code));
    testsupport::LogCapture log(zolva::log::DEBUG);  // before the server's threads
    // Each row gets its own server and device, so a hook armed for one row cannot fail the call of
    // the next.
    ServedDevice served{makeServerInfo()};
    served.device->fail(c.hook, c.thrower);
    // The lookup uses at, which throws for a name that has no entry, so a misspelt RPC in the
    // table fails the test instead of passing unseen.
    const auto answer = gainCalls().at(c.rpc)(*served.stub);
    EXPECT_EQ(answer.error_code(), c.code);
    EXPECT_EQ(answer.error_message(), "backend said no");
    EXPECT_TRUE(log.has(zolva::log::ERROR, "backend said no", c.rpc));
  }
}

// The RPC is the one whose logic_error maps to UNIMPLEMENTED. The client must see the hook's own
// sentence, not a text that the service puts in its place.
TEST(GainRpcs, TheMicHookTextReachesTheClient) {
  ServedDevice served{makeServerInfo()};
  served.device->fail("onGetMicGainInfo",
                      [] { throw std::logic_error("The method or operation is not implemented."); });
  ep::GainInfo info;
  const auto status = served.stub->GetMicGainInfo(ServedDevice::context().get(), ep::Void(), &info);
  EXPECT_EQ(status.error_code(), Code::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "The method or operation is not implemented.");
}

// The message holds a double while the device holds a float. The test follows values both ways and
// compares exactly, so the numbers are chosen by whether a float can hold them.
TEST(GainRpcs, GainsTravelInSinglePrecision) {
  ServedDevice served{makeServerInfo()};
  ep::Gain gain;
  gain.set_gain(-6.5);
  ep::Void none;
  ASSERT_TRUE(served.stub->SetSpeakerGain(ServedDevice::context().get(), gain, &none).ok());
  EXPECT_EQ(served.device->get([](const TestDevice& d) { return d.speakerGain; }), -6.5f);

  // 0.1 has no exact binary form, and its float and double roundings differ. The float widened to
  // double is about 0.1000000015, so the reply has to be compared with the widened 0.1f; a plain
  // 0.1 would not be equal.
  served.device->set([](TestDevice& d) { d.speakerGain = 0.1f; });
  ep::Gain read;
  ASSERT_TRUE(served.stub->GetSpeakerGain(ServedDevice::context().get(), ep::Void(), &read).ok());
  EXPECT_EQ(read.gain(), static_cast<double>(0.1f));

  // 4.25 is exact in both precisions, so it comes back from the set and get pair without any
  // rounding to allow for.
  gain.set_gain(4.25);
  ASSERT_TRUE(served.stub->SetMicGain(ServedDevice::context().get(), gain, &none).ok());
  ASSERT_TRUE(served.stub->GetMicGain(ServedDevice::context().get(), ep::Void(), &read).ok());
  EXPECT_EQ(read.gain(), 4.25);

  ep::GainInfo range;
  ASSERT_TRUE(served.stub->GetStimuliGainInfo(ServedDevice::context().get(), ep::Void(), &range).ok());
  EXPECT_EQ(range.step_size(), static_cast<double>(0.1f));
  EXPECT_EQ(range.units(), "dB");
}

// 1e300 is finite as a double but beyond the largest float, about 3.4e38. It is therefore refused
// with the same text as NaN and the infinities, ahead of the range check, whose message would name
// the limits.
TEST(GainRpcs, GainsThatAreNotNumbersOfSinglePrecisionChangeNothing) {
  const double values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e300};
  ServedDevice served{makeServerInfo()};
  for (double value : values) {
    SCOPED_TRACE(value);
    ep::Gain gain;
    gain.set_gain(value);
    ep::StimuliGain stimuli;
    stimuli.set_index(0);
    stimuli.set_gain(value);
    ep::Void none;
    // The braced list makes all three calls, from left to right, before the loop body first runs.
    // Each call takes a context of its own, because a gRPC client context serves one call only.
    for (const auto& status : {served.stub->SetSpeakerGain(ServedDevice::context().get(), gain, &none),
                               served.stub->SetMicGain(ServedDevice::context().get(), gain, &none),
                               served.stub->SetStimuliGain(ServedDevice::context().get(), stimuli, &none)}) {
      EXPECT_EQ(status.error_code(), Code::INVALID_ARGUMENT);
      EXPECT_EQ(status.error_message(), "Gain is not a finite number");
    }
  }
  // The counts are read once, after all four values have gone through the three RPCs, so a single
  // one of the twelve requests reaching a hook would show here.
  EXPECT_EQ(served.device->callCount("onSetSpeakerGain"), 0);
  EXPECT_EQ(served.device->callCount("onSetMicGain"), 0);
  EXPECT_EQ(served.device->callCount("onSetStimuliGain"), 0);
}

// The ranges the test device states: speaker -50..0, stimuli -12..0, microphone -10..20 dB.
TEST(GainRpcs, GainsOutsideTheStatedRangeAreRefusedAndTheEdgesTaken) {
  struct Case {
    const char* rpc;
    double gain;
    const char* refusal;  // null: taken
  };
  // 1e30 and -3e38 still fit in a float, so they pass the finite check and meet the range check
  // instead. Rows such as 0.25 and -50.5 lie just past an edge, while the rows without a refusal
  // lie exactly on one, which makes both ends of the range inclusive. The texts also fix the
  // number format, for example -1e+09 for -1e9.
  const Case cases[] = {
      {"SetSpeakerGain", 1e30, "Gain 1e+30 dB is outside -50 to 0 dB"},
      {"SetSpeakerGain", 40, "Gain 40 dB is outside -50 to 0 dB"},
      {"SetSpeakerGain", 0.25, "Gain 0.25 dB is outside -50 to 0 dB"},
      {"SetSpeakerGain", -50.5, "Gain -50.5 dB is outside -50 to 0 dB"},
      {"SetSpeakerGain", -3e38, "Gain -3e+38 dB is outside -50 to 0 dB"},
      {"SetSpeakerGain", 0, nullptr},
      {"SetSpeakerGain", -50, nullptr},
      {"SetStimuliGain", 6, "Gain 6 dB is outside -12 to 0 dB"},
      {"SetStimuliGain", -12.5, "Gain -12.5 dB is outside -12 to 0 dB"},
      {"SetStimuliGain", -12, nullptr},
      {"SetMicGain", 20.5, "Gain 20.5 dB is outside -10 to 20 dB"},
      {"SetMicGain", -1e9, "Gain -1e+09 dB is outside -10 to 20 dB"},
      {"SetMicGain", 20, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rpc) + " " + std::to_string(c.gain));
    // A new device for each row starts the hook counts at zero, so the counts of 0 and 1 below
    // belong to this row's request alone.
    ServedDevice served{makeServerInfo()};
    ep::Gain gain;
    gain.set_gain(c.gain);
    ep::StimuliGain stimuli;
    stimuli.set_index(1);
    stimuli.set_gain(c.gain);
    ep::Void none;
    const auto context = ServedDevice::context();
    const std::string rpc = c.rpc;
    // Only the chosen branch runs, so the one context is used for one call. Any name other than
    // the first two falls through to SetStimuliGain, so a row for a further RPC needs its own
    // branch here.
    const grpc::Status status = rpc == "SetSpeakerGain" ? served.stub->SetSpeakerGain(context.get(), gain, &none)
                                : rpc == "SetMicGain"   ? served.stub->SetMicGain(context.get(), gain, &none)
                                                        : served.stub->SetStimuliGain(context.get(), stimuli, &none);
    // The hook's name is derived from the RPC's: "SetMicGain" gives "onSetMicGain".
    const std::string hook = "on" + rpc;
    if (c.refusal) {
      EXPECT_EQ(status.error_code(), Code::INVALID_ARGUMENT);
      EXPECT_EQ(status.error_message(), c.refusal);
      EXPECT_EQ(served.device->callCount(hook), 0);
    } else {
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(served.device->callCount(hook), 1);
    }
  }
}

// A client can send refused gains at will: each RPC's refusals are a warning at most once a minute,
// never an error line per request.
TEST(GainRpcs, RefusedGainsAreAWarningAtMostOnceAMinute) {
  testsupport::LogCapture log(zolva::log::DEBUG_LEVEL);
  ServedDevice served{makeServerInfo()};
  ep::Gain gain;
  gain.set_gain(40);
  ep::Void none;
  // Every request is answered with the refusal, however many come; the limit applies to the log
  // lines and not to the replies.
  for (int i = 0; i < 50; ++i) {
    const grpc::Status status = served.stub->SetSpeakerGain(ServedDevice::context().get(), gain, &none);
    EXPECT_EQ(status.error_code(), Code::INVALID_ARGUMENT);
  }
  int warnings = 0;
  for (const auto& e : log.events()) {
    EXPECT_LT(e.level, zolva::log::ERROR) << e.message;
    if (e.level == zolva::log::WARNING) {
      ++warnings;
      EXPECT_EQ(e.function, "SetSpeakerGain");
      // rfind with start position 0 matches only at the beginning of the message, so the warning
      // may carry more text after the refusal.
      EXPECT_EQ(e.message.rfind("Gain 40 dB is outside -50 to 0 dB", 0), 0u) << e.message;
    }
  }
  // One, unless an earlier test of this process refused within the minute.
  EXPECT_LE(warnings, 1);
}

// Reading and setting share the same bounds and the same refusal text, and the bounds are checked
// before the device is asked.
TEST(GainRpcs, StimuliGainChannelsAreTheSpeakers) {
  ServedDevice served{makeServerInfo()};  // three speakers
  // With three speakers the valid channels are 0 to 2, so 3 is the first one past the end and -1
  // the first one before the start.
  for (int channel : {3, -1}) {
    ep::Index index;
    index.set_i(channel);
    ep::StimuliGain read;
    auto status = served.stub->GetStimuliGain(ServedDevice::context().get(), index, &read);
    EXPECT_EQ(status.error_code(), Code::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "Index is out of bounds.");
    ep::StimuliGain set;
    set.set_index(channel);
    set.set_gain(-1);
    ep::Void none;
    status = served.stub->SetStimuliGain(ServedDevice::context().get(), set, &none);
    EXPECT_EQ(status.error_code(), Code::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "Index is out of bounds.");
  }
  EXPECT_EQ(served.device->callCount("onGetStimuliGain"), 0);
  EXPECT_EQ(served.device->callCount("onSetStimuliGain"), 0);

  ep::StimuliGain set;
  // Channel 2 is the last valid one, which catches a bound that is one too small. -7.5 lies within
  // -12..0 and is exact in a float, so the value read back can be compared for equality.
  set.set_index(2);
  set.set_gain(-7.5);
  ep::Void none;
  ASSERT_TRUE(served.stub->SetStimuliGain(ServedDevice::context().get(), set, &none).ok());
  ep::Index index;
  index.set_i(2);
  ep::StimuliGain read;
  ASSERT_TRUE(served.stub->GetStimuliGain(ServedDevice::context().get(), index, &read).ok());
  EXPECT_EQ(read.index(), 2);
  EXPECT_EQ(read.gain(), -7.5);
}

TEST(GainRpcs, OperationModePassesWhole) {
  ServedDevice served{makeServerInfo()};
  ep::OperationMode mode;
  mode.set_gain_enabled(true);
  mode.set_streaming_enabled(true);
  ep::Void none;
  ASSERT_TRUE(served.stub->SetOperationMode(ServedDevice::context().get(), mode, &none).ok());
  ep::OperationMode read;
  ASSERT_TRUE(served.stub->GetOperationMode(ServedDevice::context().get(), ep::Void(), &read).ok());
  // Comparing the serialised messages covers all fields at once: the two flags that were set, and
  // filtering, which must still be off.
  EXPECT_EQ(read.SerializeAsString(), mode.SerializeAsString());
}

// ---- Per-input gain and delay of an open transfer ----

ep::GainDelay gainDelay(int input, float gain, float delay) {
  ep::GainDelay entry;
  entry.set_input_idx(input);
  entry.set_gain_db(gain);
  entry.set_delay_ms(delay);
  return entry;
}

grpc::Status setInputGainDelay(ServedDevice& served, const ep::GainDelay& entry) {
  ep::Void none;
  return served.stub->SetInputGainDelay(ServedDevice::context().get(), entry, &none);
}

// Writes the entries in their stored order, for example "[0 -2.0 1.0][1 20.0 100.0]", so one
// string comparison checks order, count and values. Values are rounded to one decimal, so a
// difference smaller than that can go unnoticed.
std::string entries(const ep::FilterSlot& slot) {
  std::string text;
  for (const auto& e : slot.gain_delay()) {
    char one[64];
    std::snprintf(one, sizeof one, "[%d %.1f %.1f]", e.input_idx(), static_cast<double>(e.gain_db()),
                  static_cast<double>(e.delay_ms()));
    text += one;
  }
  return text;
}

TEST(InputGainDelay, RefusedOutsideAFilterTransfer) {
  ServedDevice served{makeServerInfo()};
  // The entry itself is valid, which leaves the absence of an open transfer as the only reason to
  // refuse it.
  const auto status = setInputGainDelay(served, gainDelay(0, -1, 2));
  EXPECT_EQ(status.error_code(), Code::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "Not in filter transfer mode");
}

TEST(InputGainDelay, EachValueLandsOnItsOwnInput) {
  struct Case {
    const char* name;
    std::vector<ep::GainDelay> requests;
    std::string slot;
  };
  // An entry's place in the slot is its input index, whatever the order of the requests. Setting
  // input 2 first also creates inputs 0 and 1 with 0 dB and 0 ms, and a second request for input 0
  // overwrites the first instead of adding an entry.
  const Case cases[] = {
      {"a later request replaces its input",
       {gainDelay(0, -1, 2), gainDelay(1, -2, 3), gainDelay(0, -4, 5)},
       "[0 -4.0 5.0][1 -2.0 3.0]"},
      {"skipped inputs stay neutral", {gainDelay(2, -3, 1.5)}, "[0 0.0 0.0][1 0.0 0.0][2 -3.0 1.5]"},
      {"a lower input after a higher one", {gainDelay(1, -3, 1), gainDelay(0, -2, 4)}, "[0 -2.0 4.0][1 -3.0 1.0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedDevice served{makeServerInfo()};
    ASSERT_TRUE(served.openTransfer().ok());
    for (const auto& request : c.requests) ASSERT_TRUE(setInputGainDelay(served, request).ok());
    EXPECT_EQ(entries(*served.device->transferSlot()), c.slot);
  }
}

TEST(InputGainDelay, RefusesWhatWouldLandNowhereAndChangesNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    ep::GainDelay request;
    const char* text;
  };
  // The device's output stage takes up to +20 dB and 0 to 100 ms.
  const Case cases[] = {
      {gainDelay(-1, -1, 1), "Input index out of range"},
      {gainDelay(3, -1, 1), "Input index out of range"},  // three channels
      {gainDelay(2147483647, -1, 1), "Input index out of range"},
      {gainDelay(0, nan, 1), "Gain and delay of input 0: gain_db is nan"},
      {gainDelay(1, -1, inf), "Gain and delay of input 1: delay_ms is inf"},
      {gainDelay(0, -inf, 0), "Gain and delay of input 0: gain_db is -inf"},
      {gainDelay(0, 200, 0), "Gain and delay of input 0: gain_db is 200, beyond 20"},
      {gainDelay(2, 1e30f, 0), "Gain and delay of input 2: gain_db is 1e+30, beyond 20"},
      {gainDelay(0, 0, 1e30f), "Gain and delay of input 0: delay_ms is 1e+30, outside 0 to 100"},
      {gainDelay(0, 0, -5), "Gain and delay of input 0: delay_ms is -5, outside 0 to 100"},
      {gainDelay(0, 0, 100.5f), "Gain and delay of input 0: delay_ms is 100.5, outside 0 to 100"},
  };
  // One server and one transfer take all the requests, unlike the test above. That is what lets
  // the entries be compared after the refusals, and lets the end of the transfer report the first
  // of them.
  ServedDevice served{makeServerInfo()};
  served.device->transfer().setGainDelayBounds(20.0f, 100.0f);
  ASSERT_TRUE(served.openTransfer().ok());
  // At the bounds, and any attenuation.
  ASSERT_TRUE(setInputGainDelay(served, gainDelay(1, 20, 100)).ok());
  // The gain is bounded only from above: -200 is taken while 200 is refused. Minus infinity is
  // still refused, because it is not finite.
  ASSERT_TRUE(setInputGainDelay(served, gainDelay(2, -200, 0)).ok());
  ASSERT_TRUE(setInputGainDelay(served, gainDelay(0, -2, 1)).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.ShortDebugString());
    const auto status = setInputGainDelay(served, c.request);
    EXPECT_EQ(status.error_code(), Code::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), c.text);
  }
  // The three accepted entries are unchanged after the refused requests, and input 3 has not added
  // a fourth entry.
  EXPECT_EQ(entries(*served.device->transferSlot()), "[0 -2.0 1.0][1 20.0 100.0][2 -200.0 0.0]");
  // The filter would play without what was refused: the transfer ends in nothing, with the first
  // refusal.
  ep::CellIndex cell;
  ep::Void none;
  // The cell is still accepted after the refusals; they come back only when the transfer is ended.
  ASSERT_TRUE(served.stub->SetTransferCell(ServedDevice::context().get(), cell, &none).ok());
  ep::Index slot;
  // The context is kept in a variable because it must outlive the stream that the reader works on;
  // a temporary would be gone after the next statement.
  auto ctx = ServedDevice::context();
  auto reader = served.stub->EndFilterTransfer(ctx.get(), slot);
  ep::Progress progress;
  // The stream ends without any progress message, and once Read has returned false, Finish gives
  // the status.
  EXPECT_FALSE(reader->Read(&progress));
  const auto status = reader->Finish();
  EXPECT_EQ(status.error_code(), Code::INVALID_ARGUMENT);
  // The text after the colon is that of the first row, input -1. The later refusals do not replace
  // it.
  EXPECT_EQ(status.error_message(), "Filter transfer refused: Input index out of range");
  EXPECT_EQ(served.device->callCount("onSetFilterSlot"), 0);
}

}  // namespace
