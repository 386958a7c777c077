// A REST API on a free port for the peer tests, with an input-EQ section, a configuration
// whitelist, command-backed routes, a served folder and filters in slots 0 and 2 of a four-slot
// store. Prints the port, then makes a change from the application's side for every line on
// stdin ("<parameter> <value>", or "config"), answering "ok"; ends when stdin closes, or on SIGINT
// or SIGTERM (its websocket clients are closed), with exit status 0. --log LEVEL sends log records
// at that level and up to stderr.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "rest/RestApiHandler.h"
#include "support/PeerProgram.h"

namespace {
// Runs queued work on whichever thread calls notify(), so no dispatcher thread has to be started,
// joined or waited for.
class InlineDispatcher : public parameter::detail::Dispatcher {
 public:
  void notify() override {
    while (runNext()) {
    }
  }
  // No other thread empties the queue, so waiting for it means draining it here.
  void waitEmpty() override { notify(); }
};

std::shared_ptr<zio::endpoint::FilterSlot> slotFilter(const std::string& name, const std::string& type,
                                                      const std::string& description) {
  auto slot = std::make_shared<zio::endpoint::FilterSlot>();
  slot->mutable_info()->set_name(name);
  slot->mutable_info()->set_filter_type_name(type);
  slot->mutable_info()->set_description(description);
  return slot;
}
}  // namespace

int main(int argc, char** argv) {
  testsupport::StopSignals signals;
  const char* usage = "usage: rest_test_server <device.json> <folder> [--log LEVEL]\n";
  const auto args = testsupport::takeCommonOptions(argc, argv, usage);
  if (args.size() != 2) {
    std::cerr << usage;
    return 2;
  }
  testsupport::StderrLog log;
  std::ifstream in(args[0]);
  nlohmann::json device = nlohmann::json::parse(in);
  const std::string folder = args[1];
  // Both store paths go under the folder argument, so each run works on the directory it was
  // given; operator[] creates "topology" if the document lacks it.
  device["topology"]["filterStorePath"] = folder + "/store";
  device["topology"]["filterStateFilePath"] = folder + "/state.json";
  device["topology"]["sections"].push_back({{"section_index", 1},
                                            {"name", "Input EQ"},
                                            {"num_inputs", 2},
                                            {"num_outputs", 2},
                                            {"disposition", "SECTION_DISPOSITION_INPUT_EQ"}});
  // Gives the whitelisted "level" key below a value to match in the device document.
  device["level"] = 3;
  // Port 0 asks for a free port, read back later through handler.port(). In both routes the put
  // command writes the same file that the get command prints; only /api/volume also names a
  // parameter. The paths stand in single quotes, so the folder may contain spaces but no single
  // quote.
  const nlohmann::json settings = {
      {"port", 0},
      {"serveFolder", folder + "/web"},
      {"configWhitelist", {"gain.*", "level"}},
      {"urls",
       {{{"url", "/api/volume"},
         {"param_name", "level"},
         {"get", "cat '" + folder + "/volume'"},
         {"put", "printf '%s' >'" + folder + "/volume'"}},
        {{"url", "/api/raw"}, {"get", "cat '" + folder + "/raw'"}, {"put", "printf '%s' >'" + folder + "/raw'"}}}},
  };

  parameter::ParameterManager manager(new InlineDispatcher);
  parameter::Parameter<ActiveSlot> activeSlot(manager, ActiveSlot{}, {}, {});
  parameter::Parameter<zio::endpoint::OperationMode> operationMode(manager, {}, {}, {});
  parameter::Parameter<float> speakerGain(manager, -10.f, {}, {});
  parameter::Parameter<float> eqLow(manager, 0.f, {}, {});
  parameter::Parameter<float> eqHigh(manager, 0.f, {}, {});
  parameter::Parameter<bool> measurement(manager, false, {}, {});
  parameter::Parameter<int> slotsUpdated(manager, -1, {}, {});
  // Holds plain pointers, so the parameters must outlive the handler. Declaration order ensures
  // it: the handler is destroyed first, then the parameters, then their manager.
  rest::RestApiHandler::ParameterHolder holder{&activeSlot, &operationMode, &speakerGain,  &eqLow,
                                               &eqHigh,     &measurement,   &slotsUpdated, {}};
  auto store = std::make_shared<filter::FilterManager>(4, folder + "/store", true);
  // Slots 1 and 3 are not filled here. The quotes, the umlaut and the empty description make
  // clients deal with escaping, UTF-8 and blank text.
  store->setFilterForSlot(0, slotFilter("Living room", "harth", "Sofa, \"seat 2\""), {}, "");
  store->setFilterForSlot(2, slotFilter("Büro", "harth-lite", ""), {}, "");
  rest::RestApiHandler handler(holder, store, std::make_shared<ServerInfo>(properties::createFromString(device.dump())),
                               properties::createFromString(settings.dump()));
  std::cout << handler.port() << std::endl;
  for (std::string line; signals.readLine(line);) {
    std::istringstream words(line);
    std::string what;
    double value = 0;
    // A missing or non-numeric value leaves 0, so "slot" alone selects slot 0 and "config" needs
    // no number.
    words >> what >> value;
    if (what == "gain") {
      speakerGain.set(-1, static_cast<float>(value));
    } else if (what == "slot") {
      // The cast drops any fraction: "slot 2.9" selects slot 2.
      activeSlot.set(-1, ActiveSlot{static_cast<int>(value)});
    } else if (what == "filtering") {
      // Changes a copy of the current mode, so its other fields keep their values.
      auto mode = operationMode.get();
      mode.set_filtering_enabled(value != 0);
      operationMode.set(-1, mode);
    } else if (what == "measurement") {
      measurement.set(-1, value != 0);
    } else if (what == "eq") {
      // Only the high shelf moves; the low one stays as it was.
      eqHigh.set(-1, static_cast<float>(value));
    } else if (what == "slots") {
      slotsUpdated.set(-1, static_cast<int>(value));
    } else if (what == "config") {
      // Sends the notification alone; the device document is not altered.
      handler.notifyConfigUpdate();
    }
    // Unknown words and blank lines get "ok" too, so a client can count on one answer per line;
    // endl flushes it through a pipe.
    std::cout << "ok" << std::endl;
  }
  return 0;
}
