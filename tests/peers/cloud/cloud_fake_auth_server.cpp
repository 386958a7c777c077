// The fake account and log services over TLS on 127.0.0.1 at a free port, for the command-line tests. Makes
// its test authority in a temporary folder; prints the port and the path of the authority's PEM, one
// per line; knows the accounts given as e-mail/password pairs on its command line; serves until its
// standard input closes.

#include <cstdio>
#include <iostream>
#include <string>

#include "FakeAuthService.h"
#include "FakeLogService.h"
#include "TestAuthority.h"

int main(int argc, char** argv) {
  testsupport::TempDir folder("zhp-fake-auth");
  cloudtest::TestAuthority authority(folder, "fake-auth");
  cloudtest::FakeAuthService service;
  for (int i = 1; i + 1 < argc; i += 2) service.addAccount(argv[i], argv[i + 1]);
  cloudtest::FakeLogService logs;
  cloudtest::TlsServer server(authority, {&service, &logs});
  const std::string caPath = folder.file("fake-auth-ca.pem");
  std::printf("%s\n%s\n", server.address().c_str(), caPath.c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    // "revoke": refreshes of the last token handed out are refused from now on.
    if (line == "revoke") service.revoke(service.lastPayload());
  }
  // What the services handed out and received, in order, for the test to compare: the token
  // payloads of every grant (in hex: they hold raw bytes), and each log entry with the "authtoken"
  // it came with (base64 of the payload).
  for (const std::string& payload : service.issuedPayloads()) {
    std::printf("issued ");
    for (unsigned char c : payload) std::printf("%02x", c);
    std::printf("\n");
  }
  std::lock_guard<std::mutex> lock(logs.mutex);
  for (size_t i = 0; i < logs.entries.size(); ++i)
    std::printf("logged %s\ttoken %s\n", logs.entries[i].description().c_str(), logs.entryTokens[i].c_str());
  return 0;
}
