#pragma once
// A certificate authority and a server certificate for 127.0.0.1, made by openssl in a temporary
// folder for one test process (no key is ever committed), and a TLS gRPC server on a free port of
// 127.0.0.1 that serves with them.

#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace cloudtest {

class TestAuthority {
 public:
  // Makes the authority "<name> CA" and its server certificate in `folder`.
  TestAuthority(const testsupport::TempDir& folder, const std::string& name) {
    const std::string ca = folder.file(name + "-ca");
    const std::string server = folder.file(name + "-server");
    const std::string ext = folder.file(name + "-ext.cnf");
    {
      std::ofstream out(ext);
      out << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + ca + ".key' -out '" + ca +
        ".pem' -days 2 -subj '/CN=" + name +
        " CA' -addext basicConstraints=critical,CA:TRUE -addext "
        "keyUsage=critical,keyCertSign,cRLSign");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + server + ".key' -out '" + server +
        ".csr' -subj '/CN=127.0.0.1'");
    run("openssl x509 -req -in '" + server + ".csr' -CA '" + ca + ".pem' -CAkey '" + ca +
        ".key' -CAcreateserial -out '" + server + ".pem' -days 2 -extfile '" + ext + "'");
    m_caPem = testsupport::readText(ca + ".pem");
    m_serverKey = testsupport::readText(server + ".key");
    m_serverCert = testsupport::readText(server + ".pem");
    if (m_caPem.empty() || m_serverKey.empty() || m_serverCert.empty())
      throw std::runtime_error("openssl made no certificates for " + name);
  }

  const std::string& caPem() const { return m_caPem; }

  std::shared_ptr<grpc::ServerCredentials> serverCredentials() const {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({m_serverKey, m_serverCert});
    return grpc::SslServerCredentials(options);
  }

 private:
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::string m_caPem, m_serverKey, m_serverCert;
};

// A TLS server of the given services on 127.0.0.1 at a free port; stops when destroyed.
class TlsServer {
 public:
  TlsServer(const TestAuthority& authority, const std::vector<grpc::Service*>& services) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", authority.serverCredentials(), &m_port);
    for (grpc::Service* s : services) builder.RegisterService(s);
    m_server = builder.BuildAndStart();
    if (!m_server || m_port == 0) throw std::runtime_error("could not start a TLS server on 127.0.0.1");
  }
  ~TlsServer() { m_server->Shutdown(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

 private:
  int m_port = 0;
  std::unique_ptr<grpc::Server> m_server;
};

}  // namespace cloudtest
