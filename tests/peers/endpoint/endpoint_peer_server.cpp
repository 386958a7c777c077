// Serves the endpoint service of a test device on 127.0.0.1 for an outside client. Prints
// "port <n>" once it serves; then reads commands from stdin, one per line, that change the device
// the way the application does outside gRPC:
//   speaker-gain <dB>            sets the speaker gain and reports it to the notification client
//   store <folder> <public key>  keeps signed uploads in a slot store there, checked with the key
//                                (a PEM file); answers "done"
//   slot <n>                     answers "slot <n> none", or "slot <n> signed|plain <name>"
// It stops at end of input.

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <grpcpp/grpcpp.h>

#include "../../endpoint/TestDevice.h"
#include "endpoint/store/ApplicationSlotFileHook.h"
#include "endpoint/store/FilterManager.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <device document>\n";
    return 2;
  }
  auto doc = testsupport::readJson(argv[1]);
  if (doc.is_discarded()) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  auto device = std::make_shared<endpointtest::TestDevice>(
      std::make_shared<ServerInfo>(properties::createFromString(doc.dump())));
  device->updateServerInfoFromBackends();

  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(device.get());
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "the gRPC server did not start\n";
    return 1;
  }
  std::cout << "port " << port << std::endl;

  std::unique_ptr<filter::ApplicationSlotFileHook> files;
  std::unique_ptr<filter::FilterManager> store;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream command(line);
    std::string verb;
    command >> verb;
    if (verb == "speaker-gain") {
      float dB = 0;
      command >> dB;
      device->set([dB](endpointtest::TestDevice& d) { d.speakerGain = dB; });
      device->addNotification(zio::endpoint::SPEAKER_GAIN_CHANGED);
      std::cout << "done" << std::endl;
    } else if (verb == "store") {
      std::string folder, key;
      command >> folder >> key;
      files = std::make_unique<filter::ApplicationSlotFileHook>();
      store = std::make_unique<filter::FilterManager>(device->serverInfo().getNumberOfSlots(), folder, false);
      store->setSaveLoadHook(files.get());
      store->setPublicKeyForSignedFilters(testsupport::readText(key));
      device->set([&](endpointtest::TestDevice& d) { d.store = store.get(); });
      std::cout << "done" << std::endl;
    } else if (verb == "slot") {
      int n = -1;
      command >> n;
      if (!store || !store->slotExists(n)) {
        std::cout << "slot " << n << " none" << std::endl;
      } else {
        std::cout << "slot " << n << (store->isSignedFilter(n) ? " signed " : " plain ")
                  << store->getInfoForSlot(n).name() << std::endl;
      }
    } else if (!verb.empty()) {
      std::cout << "unknown command " << verb << std::endl;
    }
  }
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  device->set([](endpointtest::TestDevice& d) { d.store = nullptr; });
  return 0;
}
