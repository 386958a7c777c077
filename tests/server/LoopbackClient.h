#pragma once
// A blocking TCP client on 127.0.0.1 for driving the servers from outside, with time limits on
// every wait so a server that misbehaves fails the test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace servertest {

class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port, const char* address = "127.0.0.1") {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) throw std::runtime_error("socket");
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sin.sin_addr);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      ::close(m_fd);
      throw std::runtime_error("connect");
    }
  }
  ~LoopbackClient() { close(); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // False when the peer has closed or reset the connection.
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Everything until the server closes, or what came before the time limit. closed() tells which.
  std::string readAll(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return data;
      pollfd pfd{m_fd, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return data;
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        m_closed = true;
        return data;
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

  bool closed() const { return m_closed; }

  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
  bool m_closed = false;
};

// One request, the whole answer.
inline std::string roundTrip(std::uint16_t port, const std::string& request) {
  LoopbackClient client(port);
  client.send(request);
  return client.readAll();
}

inline std::string get(std::uint16_t port, const std::string& target) {
  return roundTrip(port, "GET " + target + " HTTP/1.0\r\n\r\n");
}

inline std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

inline std::string body(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

inline std::string headerValue(const std::string& response, const std::string& name) {
  const auto at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return std::string();
  const auto start = at + name.size() + 4;
  return response.substr(start, response.find("\r\n", start) - start);
}

}  // namespace servertest
