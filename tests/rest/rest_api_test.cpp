#include "rest/RestApiHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../siesta/SiestaTestClients.h"
#include "parameter/Dispatcher.h"
#include "parameter/ParameterManager.h"
#include "support/TestSupport.h"

namespace {

using json = nlohmann::json;
using siesta_test::http;
using siesta_test::HttpReply;
using siesta_test::WsClient;

// Runs parameter jobs on the thread that queued them, so a set's listeners have run on return.
class InlineDispatcher : public parameter::detail::Dispatcher {
 public:
  void notify() override {
    while (runNext()) {
    }
  }
  void waitEmpty() override { notify(); }
};

struct Fixture {
  explicit Fixture(const std::function<void(json& device, json& settings)>& change = {},
                   std::function<bool(int)> select = {})
      : selectSlot(std::move(select)) {
    auto device =
        testsupport::readJson(std::filesystem::path(std::getenv("ZHP_SOURCE_DIR")) / "tests/endpoint/data/device.json");
    device["topology"]["filterStorePath"] = (dir.path() / "store").string();
    device["topology"]["filterStateFilePath"] = (dir.path() / "state.json").string();
    device["topology"]["sections"].push_back({{"section_index", 1},
                                              {"name", "Input EQ"},
                                              {"num_inputs", 2},
                                              {"num_outputs", 2},
                                              {"disposition", "SECTION_DISPOSITION_INPUT_EQ"}});
    device["level"] = 3;
    device["gainTable"] = {1, 2};
    device["other"] = "x";
    json settings = {{"port", 0}, {"configWhitelist", {"gain.*", "level", "("}}};
    if (change) change(device, settings);
    info = std::make_shared<ServerInfo>(properties::createFromString(device.dump()));
    store = std::make_shared<filter::FilterManager>(4, (dir.path() / "store").string(), true);
    holder = {&activeSlot, &operationMode, &speakerGain, &eqLow, &eqHigh, &measurement, &slotsUpdated, selectSlot};
    handler =
        std::make_unique<rest::RestApiHandler>(holder, store, info, properties::createFromString(settings.dump()));
    port = handler->port();
  }

  HttpReply put(const std::string& path, const std::string* body = nullptr) { return http(port, "PUT", path, body); }
  HttpReply get(const std::string& path) { return http(port, "GET", path); }

  testsupport::TempDir dir{"zhp-rest"};
  parameter::ParameterManager manager{new InlineDispatcher};
  // What the device does with a selection, as the model's backend listener of the active slot:
  // it runs before every other listener. Empty: nothing.
  std::function<void(const ActiveSlot&)> device;
  parameter::Parameter<ActiveSlot> activeSlot{manager,
                                              ActiveSlot{},
                                              [this](const ActiveSlot& slot) {
                                                if (device) device(slot);
                                              },
                                              {}};
  parameter::Parameter<zio::endpoint::OperationMode> operationMode{manager, {}, {}, {}};
  parameter::Parameter<float> speakerGain{manager, -10.f, {}, {}};
  parameter::Parameter<float> eqLow{manager, 0.f, {}, {}};
  parameter::Parameter<float> eqHigh{manager, 0.f, {}, {}};
  parameter::Parameter<bool> measurement{manager, false, {}, {}};
  parameter::Parameter<int> slotsUpdated{manager, -1, {}, {}};
  std::shared_ptr<ServerInfo> info;
  std::shared_ptr<filter::FilterManager> store;
  // What a device answers to a selection; empty: no device to ask.
  std::function<bool(int)> selectSlot;
  rest::RestApiHandler::ParameterHolder holder;
  std::unique_ptr<rest::RestApiHandler> handler;
  int port = -1;
};

TEST(RestApi, RoutesAnswerStatusAndBody) {
  Fixture f;
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* body;  // expected JSON, or nullptr to skip the body check
  };
  const Case cases[] = {
      {"GET", "/api/active-slot", 200, R"({"index": -1})"},
      {"GET", "/api/list-slots", 200, "null"},
      {"GET", "/api/filtering", 200, R"({"enabled": 0})"},
      {"GET", "/api/limits/speaker", 200, R"({"max": 0.0, "min": -50.0, "step": 0.5, "units": "dB"})"},
      {"GET", "/api/speaker", 200, R"({"gain": -10.0})"},
      {"GET", "/api/limits/inputeq?index=1", 200,
       R"({"max": 4.0, "min": -3.0, "step": 0.10000000149011612, "units": "dB"})"},
      {"GET", "/api/inputeq?index=0", 200, R"({"gain": 0.0, "index": 0})"},
      {"GET", "/api/inputeq?index=2", 404, nullptr},
      {"GET", "/api/config?name=level", 200, R"({"value": 3})"},
      {"GET", "/api/config?name=missing", 404, nullptr},
      {"GET", "/api/config", 400, nullptr},
      {"GET", "/api/nothing", 404, nullptr},
      // Unparsable, non-finite and out-of-range values are refused before anything changes.
      {"PUT", "/api/active-slot?index=x", 400, nullptr},
      {"PUT", "/api/active-slot?index=4", 400, nullptr},
      {"PUT", "/api/active-slot?index=-1", 400, nullptr},
      {"PUT", "/api/active-slot?index=99999999999", 400, nullptr},
      {"PUT", "/api/active-slot", 400, nullptr},
      {"PUT", "/api/speaker?gain=abc", 400, nullptr},
      {"PUT", "/api/speaker?gain=nan", 400, nullptr},
      {"PUT", "/api/speaker?gain=inf", 400, nullptr},
      {"PUT", "/api/speaker?gain=1e99", 400, nullptr},
      {"PUT", "/api/inputeq?index=0&gain=-inf", 400, nullptr},
      {"PUT", "/api/inputeq?index=3&gain=1", 404, nullptr},
      {"PUT", "/api/filtering?enabled=tru", 400, nullptr},
      {"PUT", "/api/filtering?enabled=[1]", 400, nullptr},
      {"PUT", "/api/config?name=other&value=1", 403, nullptr},
      {"PUT", "/api/config?name=nope&value=1", 404, nullptr},
      {"PUT", "/api/config?name=level&value=%7Bbad", 400, nullptr},
      {"PUT", "/api/config?name=level", 400, nullptr},
      // A change goes to every client in a text frame: bytes that are not UTF-8 are refused.
      {"PUT", "/api/notify?change=%FF%FE", 400, nullptr},
      {"PUT", "/api/notify?change=%C0%AF", 400, nullptr},
      {"PUT", "/api/notify?change=%ED%A0%80", 400, nullptr},
      {"PUT", "/api/notify?change=caf%C3%A9", 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const HttpReply reply = http(f.port, c.method, c.path);
    EXPECT_EQ(reply.status, c.status) << reply.reason;
    if (c.body) {
      EXPECT_EQ(json::parse(reply.body), json::parse(c.body));
    }
  }
  // Nothing above changed the model.
  EXPECT_EQ(f.activeSlot.get().index, -1);
  EXPECT_EQ(f.speakerGain.get(), -10.f);
  EXPECT_EQ(f.eqLow.get(), 0.f);
  EXPECT_EQ(f.info->getProps()->get<int32_t>("level"), 3);
}

std::shared_ptr<zio::endpoint::FilterSlot> slotFilter(const std::string& name, const std::string& type,
                                                      const std::string& description) {
  auto slot = std::make_shared<zio::endpoint::FilterSlot>();
  slot->mutable_info()->set_name(name);
  slot->mutable_info()->set_filter_type_name(type);
  slot->mutable_info()->set_description(description);
  return slot;
}

TEST(RestApi, SlotListNamesTheFilledSlotsInOrder) {
  Fixture f;
  f.store->setFilterForSlot(2, slotFilter("B\u00fcro", "harth-lite", ""), {}, "");
  f.store->setFilterForSlot(0, slotFilter("Living room", "harth", "Sofa, \"seat 2\""), {}, "");
  const HttpReply reply = f.get("/api/list-slots");
  ASSERT_EQ(reply.status, 200);
  const std::string root = (f.dir.path() / "store").string();
  // Keys sorted, indented by 2, non-ASCII text as it is.
  std::string expected = R"([
  {
    "description": "Sofa, \"seat 2\"",
    "filter_type": "harth",
    "index": 0,
    "name": "Living room",
    "path": "ROOT/0"
  },
  {
    "description": "",
    "filter_type": "harth-lite",
    "index": 2,
    "name": "Büro",
    "path": "ROOT/2"
  }
])";
  for (size_t at; (at = expected.find("ROOT")) != std::string::npos;) expected.replace(at, 4, root);
  EXPECT_EQ(reply.body, expected);
  EXPECT_EQ(reply.headers.at("content-type"), "application/json");
  f.store->deleteSlot(0);
  f.store->deleteSlot(2);
  EXPECT_EQ(f.get("/api/list-slots").body, "null");
}

// Every number argument is the whole text as a number in range, or the request is refused with
// 400 naming the argument and nothing changes: no prefix read, no other base, no wrap-around.
TEST(RestApi, NumberArgumentsAreReadStrictly) {
  Fixture f;
  f.store->setFilterForSlot(1, slotFilter("one", "harth", ""), {}, "");
  struct Case {
    const char* path;
    const char* argument;  // named in the refusal
  };
  const Case refused[] = {
      {"/api/filtering?enabled=1e10", "enabled"},
      {"/api/filtering?enabled=4294967296", "enabled"},
      {"/api/filtering?enabled=-2147483649", "enabled"},
      {"/api/filtering?enabled=1.5", "enabled"},
      {"/api/filtering?enabled=null", "enabled"},
      {"/api/filtering?enabled=%5B1%5D", "enabled"},
      {"/api/filtering?enabled=+", "enabled"},
      {"/api/filtering?enabled=0x1", "enabled"},
      {"/api/filtering", "enabled"},
      {"/api/active-slot?index=1e400", "index"},
      {"/api/active-slot?index=0x1", "index"},
      {"/api/active-slot?index=1.0", "index"},
      {"/api/active-slot?index=1%20", "index"},
      {"/api/active-slot?index=%201", "index"},
      {"/api/active-slot?index=1a", "index"},
      {"/api/active-slot?index=", "index"},
      {"/api/speaker?gain=1,5", "gain"},
      {"/api/speaker?gain=0x1p3", "gain"},
      {"/api/speaker?gain=1e400", "gain"},
      {"/api/speaker?gain=3.5e38", "gain"},
      {"/api/speaker?gain=-5dB", "gain"},
      {"/api/speaker?gain=--5", "gain"},
      {"/api/inputeq?index=0&gain=1e-400x", "gain"},
      {"/api/inputeq?index=1e0&gain=1", "index"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    const HttpReply reply = f.put(c.path);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.reason.find(std::string("'") + c.argument + "'"), std::string::npos) << reply.reason;
  }
  // A stray NUL never reaches a handler: the query itself is refused.
  EXPECT_EQ(f.put("/api/active-slot?index=1%00").status, 400);
  EXPECT_EQ(f.activeSlot.get().index, -1);
  EXPECT_FALSE(f.operationMode.get().filtering_enabled());
  EXPECT_EQ(f.speakerGain.get(), -10.f);

  // What is a number in range is taken.
  EXPECT_EQ(f.put("/api/active-slot?index=%2B1").status, 200);
  EXPECT_EQ(f.activeSlot.get().index, 1);
  EXPECT_EQ(f.put("/api/filtering?enabled=-1").status, 200);
  EXPECT_TRUE(f.operationMode.get().filtering_enabled());
  EXPECT_EQ(f.put("/api/speaker?gain=-1.25e1").status, 200);
  EXPECT_EQ(f.speakerGain.get(), -12.5f);
  EXPECT_EQ(f.put("/api/speaker?gain=.5").status, 200);
  EXPECT_EQ(f.speakerGain.get(), 0.f);
}

// A selection is answered as the device answers it: an empty slot or one the device refuses is an
// error with the reason, and the selection stays where it was.
TEST(RestApi, ASlotTheDeviceCannotPlayIsAnError) {
  std::vector<int> asked;
  Fixture f({}, [&asked](int slot) {
    asked.push_back(slot);
    if (slot == 2) throw std::runtime_error("Slot 2 cannot be played: a tap is not finite");
    return true;
  });
  f.store->setFilterForSlot(1, slotFilter("one", "harth", ""), {}, "");
  f.store->setFilterForSlot(2, slotFilter("two", "harth", ""), {}, "");
  HttpReply reply = f.put("/api/active-slot?index=2");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.reason, "Slot 2 cannot be played: a tap is not finite");
  reply = f.put("/api/active-slot?index=3");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.reason, "Slot index 3 not populated");
  EXPECT_EQ(f.put("/api/active-slot?index=1").status, 200);
  EXPECT_EQ(asked, (std::vector<int>{2, 1})) << "an empty slot is refused before the device is asked";

  // Without a device to ask, the choice is recorded for the device that comes.
  Fixture none;
  none.store->setFilterForSlot(1, slotFilter("one", "harth", ""), {}, "");
  EXPECT_EQ(none.put("/api/active-slot?index=3").status, 409);
  EXPECT_EQ(none.put("/api/active-slot?index=1").status, 200);
  EXPECT_EQ(none.activeSlot.get().index, 1);
}

// A configuration value is JSON within the nesting bound whose numbers a double holds: the value
// is kept as it is written back, never as something else.
TEST(RestApi, ConfigurationValuesAreBoundedJson) {
  Fixture f;
  const auto nested = [](int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
  EXPECT_EQ(f.put("/api/config?name=level&value=" + nested(32)).status, 200);
  EXPECT_EQ(f.info->getProps()->get<json>("level"), json::parse(nested(32)));
  for (const std::string& value : {nested(33), std::string(4000, '['), std::string("1e400"), std::string("[-1e309]"),
                                   std::string("%7B'a':1%7D")}) {
    SCOPED_TRACE(value.substr(0, 40));
    EXPECT_EQ(f.put("/api/config?name=level&value=" + value).status, 400);
  }
  EXPECT_EQ(f.info->getProps()->get<json>("level"), json::parse(nested(32)));
}

TEST(RestApi, WritesSetTheModelAndClampGains) {
  Fixture f;
  f.store->setFilterForSlot(2, slotFilter("two", "harth", ""), {}, "");
  EXPECT_EQ(f.put("/api/active-slot?index=2").status, 200);
  EXPECT_EQ(f.activeSlot.get().index, 2);
  EXPECT_EQ(f.put("/api/speaker?gain=-500").status, 200);
  EXPECT_EQ(f.speakerGain.get(), -50.f);
  EXPECT_EQ(f.put("/api/speaker?gain=6").status, 200);
  EXPECT_EQ(f.speakerGain.get(), 0.f);
  EXPECT_EQ(f.put("/api/speaker?gain=-12.5").status, 200);
  EXPECT_EQ(f.speakerGain.get(), -12.5f);
  EXPECT_EQ(f.put("/api/inputeq?index=0&gain=20").status, 200);
  EXPECT_EQ(f.eqLow.get(), 7.f);
  EXPECT_EQ(f.put("/api/inputeq?index=1&gain=-20").status, 200);
  EXPECT_EQ(f.eqHigh.get(), -3.f);
  EXPECT_EQ(f.put("/api/filtering?enabled=2").status, 200);
  auto mode = f.operationMode.get();
  EXPECT_TRUE(mode.gain_enabled() && mode.delay_enabled() && mode.filtering_enabled());
  EXPECT_EQ(json::parse(f.get("/api/filtering").body), json::parse(R"({"enabled": 1})"));
  EXPECT_EQ(f.put("/api/filtering?enabled=false").status, 200);
  mode = f.operationMode.get();
  EXPECT_FALSE(mode.gain_enabled() || mode.delay_enabled() || mode.filtering_enabled());
  // Whitelist: full matches only; values are URL-decoded JSON.
  EXPECT_EQ(f.put("/api/config?name=gainTable&value=%7B%22a%22%3A1%7D").status, 200);
  EXPECT_EQ(f.info->getProps()->get<json>("gainTable"), json::parse(R"({"a":1})"));
  EXPECT_EQ(f.put("/api/config?name=level&value=+5").status, 200);
  EXPECT_EQ(f.info->getProps()->get<json>("level"), json(5));
}

TEST(RestApi, InputEqRoutesNeedAnInputEqSection) {
  Fixture f([](json& device, json&) { device["topology"]["sections"].erase(1); });
  EXPECT_EQ(f.get("/api/inputeq?index=0").status, 404);
  EXPECT_EQ(f.put("/api/inputeq?index=0&gain=1").status, 404);
  EXPECT_EQ(f.eqLow.get(), 0.f);
}

TEST(RestApi, SecureSettingFailsConstruction) {
  EXPECT_ANY_THROW(Fixture([](json&, json& settings) { settings["secure"] = true; }));
}

// A client that registers `id` and collects what it receives on a thread of its own.
class Listener {
 public:
  Listener(int port, const std::string& id) : m_client(port, "/api/notification") {
    if (!id.empty()) m_client.send(id);
    m_thread = std::thread([this] {
      for (;;) {
        int error = 0;
        std::string message = m_client.receive(&error, 200);
        if (m_stop) return;
        if (error == 0) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_received.push_back(message);
        }
      }
    });
  }
  ~Listener() {
    m_stop = true;
    m_thread.join();
  }
  void identify(const std::string& id) { m_client.send(id); }
  // Lets many listeners wind down together instead of one receive time-out after another.
  void requestStop() { m_stop = true; }
  // What arrived, without the "ping" events used to learn that the registration is in.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> events;
    for (const auto& m : m_received) {
      if (m != "ping") events.push_back(m);
    }
    return events;
  }
  size_t total() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.size();
  }

 private:
  WsClient m_client;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<std::string> m_received;
  std::thread m_thread;
};

// Registration happens on the server's threads some time after the id was sent: ping until
// every listener has heard one.
template <typename F>
void waitRegistered(F& f, std::vector<Listener*> listeners) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (auto* l : listeners) {
    while (l->total() == 0 && std::chrono::steady_clock::now() < deadline) {
      f.handler->sendNotification("all", "ping");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// Waits until every listener has at least `count` messages (bounded).
void waitFor(std::vector<Listener*> listeners, size_t count) {
  testsupport::eventually([&] {
    return std::all_of(listeners.begin(), listeners.end(), [&](Listener* l) { return l->received().size() >= count; });
  });
}

TEST(RestApiNotifications, RequesterIsSkippedAndModelChangesReachEveryone) {
  Fixture f;
  f.store->setFilterForSlot(1, slotFilter("one", "harth", ""), {}, "");
  Listener a(f.port, "A");
  Listener b(f.port, "B");
  Listener silent(f.port, "");
  waitRegistered(f, {&a, &b});

  EXPECT_EQ(f.put("/api/active-slot?index=1&id=A").status, 200);
  f.speakerGain.set(-1, -20.f);  // a change made elsewhere: the listener sends to all
  f.measurement.set(-1, true);
  EXPECT_EQ(f.put("/api/notify?change=custom&id=B").status, 200);
  f.handler->notifyConfigUpdate();
  waitFor({&a}, 4);
  waitFor({&b}, 4);
  EXPECT_EQ(a.received(),
            (std::vector<std::string>{"speaker-gain-changed", "measurement-mode-enter", "custom", "config-changed"}));
  EXPECT_EQ(b.received(), (std::vector<std::string>{"active-slot-changed", "speaker-gain-changed",
                                                    "measurement-mode-enter", "config-changed"}));
  EXPECT_TRUE(silent.received().empty());
}

// The clients hear of each change of the active slot once, and the requester of none of its own:
// against a device that plays a selection, or refuses it and goes back to the slot it played, as
// the endpoint device does, and that is set up again (a new graph rate) on the slot it plays or
// with a chosen slot it cannot play at that rate.
TEST(RestApiNotifications, TheActiveSlotIsAnnouncedOncePerChangeAndNeverToItsRequester) {
  Fixture* self = nullptr;
  int endpoint = -1;  // the device service's own listener, the source of its selections
  Fixture f({}, [&self, &endpoint](int slot) {
    self->activeSlot.set(endpoint, ActiveSlot{slot});
    if (self->activeSlot.get().index != slot) throw std::runtime_error("Slot " + std::to_string(slot) + " refused");
    return true;
  });
  self = &f;
  endpoint = f.activeSlot.addListener([](const ActiveSlot&) {});
  int playing = -1;
  f.device = [&f, &playing](const ActiveSlot& slot) {
    if (slot.index == 2) {
      f.activeSlot.set(-1, ActiveSlot{playing});
    } else {
      playing = slot.index;
    }
  };
  for (int slot : {0, 1, 2}) f.store->setFilterForSlot(slot, slotFilter("s", "harth", ""), {}, "");
  Listener a(f.port, "A");
  Listener b(f.port, "B");
  waitRegistered(f, {&a, &b});

  EXPECT_EQ(f.put("/api/active-slot?index=1&id=A").status, 200);
  EXPECT_EQ(f.put("/api/active-slot?index=1&id=A").status, 200) << "selected again: no change";
  EXPECT_EQ(f.put("/api/active-slot?index=2&id=B").status, 409);
  EXPECT_EQ(f.activeSlot.get().index, 1);
  f.activeSlot.set(-1, f.activeSlot.get());  // set up again on the slot it plays
  f.activeSlot.set(-1, ActiveSlot{2});       // a chosen slot the device cannot play here
  EXPECT_EQ(f.activeSlot.get().index, 1);
  f.activeSlot.set(-1, ActiveSlot{0});  // chosen elsewhere: everyone hears it
  EXPECT_EQ(f.put("/api/active-slot?index=1").status, 200) << "no id: everyone hears it";
  f.handler->sendNotification("all", "end");
  waitFor({&a}, 3);
  waitFor({&b}, 4);
  EXPECT_EQ(a.received(), (std::vector<std::string>{"active-slot-changed", "active-slot-changed", "end"}));
  EXPECT_EQ(b.received(),
            (std::vector<std::string>{"active-slot-changed", "active-slot-changed", "active-slot-changed", "end"}));
}

// One client never reads while as many as the API takes besides it do: its sender is stuck in a
// send (the socket buffers are full) for up to the send time-out, and meanwhile every PUT answers
// and every reader hears it.
TEST(RestApiNotifications, AClientThatNeverReadsHoldsUpNoneOfTheReaders) {
  Fixture f;
  constexpr int kReaders = static_cast<int>(rest::RestApiHandler::kMaxNotificationClients) - 1;
  std::vector<std::unique_ptr<Listener>> readers;
  std::vector<Listener*> all;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Listener>(f.port, ""));  // connected, not yet registered
    all.push_back(readers.back().get());
  }
  WsClient stuck(f.port, "/api/notification");
  stuck.send("stuck");
  for (int attempt = 0; attempt < 200; ++attempt) {  // its last read: learn that it is registered
    f.handler->sendNotification("all", "ping");
    int error = 0;
    if (stuck.receive(&error, 50) == "ping") break;
  }
  // Only the stuck client is registered: far more than the socket buffers hold goes to it alone.
  const std::string big(256 * 1024, 'e');
  for (int i = 0; i < 64; ++i) f.handler->sendNotification("all", big);
  for (int i = 0; i < kReaders; ++i) readers[i]->identify("reader" + std::to_string(i));
  waitRegistered(f, all);

  constexpr int kRounds = 5;
  std::vector<double> putMs;
  for (int round = 1; round <= kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(f.put("/api/speaker?gain=-" + std::to_string(round)).status, 200);
    putMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    waitFor(all, round);
  }
  std::vector<std::string> expected(kRounds, "speaker-gain-changed");
  for (auto* reader : all) EXPECT_EQ(reader->received(), expected);
  std::sort(putMs.begin(), putMs.end());
  // Generous for a loaded machine, yet well below the 2 s that a PUT waiting for the stuck
  // client would take (bench/rest measures the real figure).
  EXPECT_LT(putMs[kRounds / 2], 1000.0) << "median PUT " << putMs[kRounds / 2] << " ms";
  RecordProperty("median_put_ms", std::to_string(putMs[kRounds / 2]));
  for (auto* reader : all) reader->requestStop();
}

struct CountingSubscriber : rest::Subscriber {
  void notify(const std::string&, const std::string&) override { ++count; }
  std::atomic<int> count{0};
};

TEST(RestApiNotifications, ATokenRemovesOnlyItsOwnRegistration) {
  Fixture f;
  auto first = std::make_shared<CountingSubscriber>();
  auto second = std::make_shared<CountingSubscriber>();
  auto firstToken = f.handler->registerSubscriber("X", first);
  auto secondToken = f.handler->registerSubscriber("X", second);  // id taken: ignored
  secondToken.reset();
  f.handler->sendNotification("all", "e");
  EXPECT_EQ(first->count, 1);
  EXPECT_EQ(second->count, 0);
  firstToken.reset();
  f.handler->sendNotification("all", "e");
  EXPECT_EQ(first->count, 1);
}

size_t openDescriptors() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Clients come and go abruptly (resets at every stage, and orderly closes) from four threads
// while events are sent to every registered one: the server survives and lets each go.
TEST(RestApiNotifications, ClientsClosingAbruptlyWhileEventsAreSent) {
  Fixture f;
  const size_t before = openDescriptors();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      f.speakerGain.set(-1, -20.f);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&f, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string id = "c" + std::to_string((t * 50 + i) % 7);
        if (i % 4 == 3) {
          WsClient client(f.port, "/api/notification");
          client.send(id);
        } else {
          siesta_test::resetClient(f.port, "/api/notification", id, i % 4);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  sender.join();
  // Every connection is let go: the server's sockets are all closed again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (openDescriptors() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(openDescriptors(), before);
  EXPECT_EQ(f.get("/api/speaker").status, 200);
}

TEST(RestApiCommands, CommandRoutesPassTheValueAsOneArgument) {
  testsupport::TempDir out("zhp-rest-cmd");
  const std::string file = (out.path() / "value").string();
  const std::string marker = (out.path() / "x").string();
  Fixture f([&](json&, json& settings) {
    settings["urls"] = {
        {{"url", "/api/volume"}, {"param_name", "level"}, {"get", "echo 42"}, {"put", "printf '%s' >" + file}},
        {{"url", "/api/raw"}, {"get", "printf ' text \\n'"}, {"put", "printf '%s' >" + file}},
        {{"url", "/api/fail"}, {"get", "exit 1"}, {"put", "echo oops; exit 2"}},
        {{"url", "/api/init"}, {"init", "touch " + (out.path() / "init").string()}},
    };
  });
  EXPECT_TRUE(std::filesystem::exists(out.path() / "init"));
  EXPECT_EQ(json::parse(f.get("/api/volume").body), json::parse(R"({"level": "42"})"));
  const HttpReply raw = f.get("/api/raw");
  EXPECT_EQ(raw.body, "text");
  EXPECT_EQ(raw.headers.at("mime-type"), "text/plain");

  EXPECT_EQ(f.put("/api/volume?level=7").status, 200);
  EXPECT_EQ(testsupport::readText(file), "7");
  EXPECT_EQ(f.put("/api/volume").status, 400);

  const std::string hostile = "\"; touch " + marker + "; \"$(touch " + marker + ")`touch " + marker + "`";
  EXPECT_EQ(f.put("/api/raw", &hostile).status, 200);
  EXPECT_EQ(testsupport::readText(file), hostile);
  EXPECT_FALSE(std::filesystem::exists(marker));

  const std::string withNul("a\0b", 3);
  EXPECT_EQ(f.put("/api/raw", &withNul).status, 400);

  EXPECT_EQ(f.get("/api/fail").reason, "Error code: 256");
  const HttpReply failed = f.put("/api/fail", &hostile);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.reason, "Error (512): oops");
}

}  // namespace
