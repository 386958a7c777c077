// Hosts the generated EndpointDevice and Parameter service bases, with no method
// overridden, on 127.0.0.1 at a free port. Prints the port on the first line of its
// output and serves until its standard input closes.

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "zio/endpoint/endpoint_device.grpc.pb.h"
#include "zio/parameter/parameter_service.grpc.pb.h"

int main() {
  zio::endpoint::EndpointDevice::Service endpoint;
  zio::parameter::Parameter::Service parameter;

  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&endpoint);
  builder.RegisterService(&parameter);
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
