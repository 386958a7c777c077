#pragma once
// The transfer tests' local HTTPS peer: a certificate authority and a server certificate for
// 127.0.0.1 made with the openssl tool (fresh keys in a temporary folder, never stored in the tree),
// and https_blob_server.py serving a folder on a free loopback port.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace cloudtest {

struct Credentials {
  std::string ca;    // PEM file of the authority
  std::string cert;  // the server's certificate, signed by the authority
  std::string key;
};

inline void runOrThrow(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A new authority and a server certificate for 127.0.0.1 and localhost in `dir`, file names
// starting with `name`.
inline Credentials makeCredentials(const std::filesystem::path& dir, const std::string& name) {
  const std::string base = (dir / name).string();
  Credentials c{base + "-ca.pem", base + "-server.pem", base + "-server.key"};
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  runOrThrow("openssl req -x509 " + ec + " -keyout '" + base + "-ca.key' -out '" + c.ca +
             "' -days 2 -subj '/CN=" + name + " test authority' -addext 'basicConstraints=critical,CA:TRUE' -addext " +
             "'keyUsage=critical,keyCertSign,cRLSign'");
  runOrThrow("openssl req " + ec + " -keyout '" + c.key + "' -out '" + base + "-server.csr' -subj /CN=127.0.0.1");
  std::ofstream(base + "-server.ext")
      << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  runOrThrow("openssl x509 -req -in '" + base + "-server.csr' -CA '" + c.ca + "' -CAkey '" + base +
             "-ca.key' -CAcreateserial -out '" + c.cert + "' -days 2 -extfile '" + base + "-server.ext'");
  return c;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Serves `folder` until destroyed (see https_blob_server.py for the routes).
class HttpsBlobServer {
 public:
  HttpsBlobServer(const std::filesystem::path& folder, const Credentials& credentials) {
    int in[2], out[2];
    // Close-on-exec, so no other child inherits this server's input and keeps it alive.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(ZHP_SOURCE_DIR) + "/tests/cloud/https_blob_server.py";
    const std::string dir = folder.string();
    char* argv[] = {const_cast<char*>("/usr/bin/python3"),
                    const_cast<char*>(script.c_str()),
                    const_cast<char*>(dir.c_str()),
                    const_cast<char*>(credentials.cert.c_str()),
                    const_cast<char*>(credentials.key.c_str()),
                    nullptr};
    const int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    if (spawned != 0) {
      close(out[0]);
      close(m_stdin);
      throw std::runtime_error("cannot start the HTTPS test server");
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[64];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    m_port = std::atoi(line.c_str());
    if (m_port <= 0) {
      stopServer();
      throw std::runtime_error("the HTTPS test server did not report its port");
    }
  }
  ~HttpsBlobServer() { stopServer(); }
  HttpsBlobServer(const HttpsBlobServer&) = delete;
  HttpsBlobServer& operator=(const HttpsBlobServer&) = delete;

  int port() const { return m_port; }
  // A URL of this server with a signature-like query, as the blob store hands them out.
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + path + "?sig=c2VjcmV0LXNpZ25hdHVyZQ&expires=1";
  }

 private:
  // Closing its input ends the server; it gets 10 s before it is killed.
  void stopServer() {
    if (m_stdin >= 0) close(m_stdin);
    m_stdin = -1;
    if (m_pid <= 0) return;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_port = 0;
};

}  // namespace cloudtest
