// Hosts the generated service bases of the five cloud services, with no method overridden, on
// 127.0.0.1 at a free port. Prints the port on the first line of its output and serves until its
// standard input closes.

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "connect/authentication/authprotocol/authentication.grpc.pb.h"
#include "connect/authentication/blobprotocol/blob_storage.grpc.pb.h"
#include "connect/calculation/calcprotocol/calculation.grpc.pb.h"
#include "connect/logging/logprotocol/logging.grpc.pb.h"

int main() {
  authprotocol::Authentication::Service authentication;
  blobprotocol::BlobStorage::Service blobs;
  calcprotocol::Calculation::Service calculation;
  logprotocol::Logging::Service logging;
  logprotocol::LoggingAdminService::Service loggingAdmin;

  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  for (grpc::Service* service :
       std::initializer_list<grpc::Service*>{&authentication, &blobs, &calculation, &logging, &loggingAdmin})
    builder.RegisterService(service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "could not start the gRPC server on 127.0.0.1\n");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);

  for (std::string line; std::getline(std::cin, line);) {
  }
  server->Shutdown();
  server->Wait();
  return 0;
}
