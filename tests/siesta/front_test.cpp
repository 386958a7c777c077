// The front against an HTTP layer the test plays itself, where the timing of the layer's side
// decides what the client sees.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ServerInternal.h"

using namespace std::chrono_literals;

namespace {

// A listening socket on a loopback port of its own; its port in `port`.
int listenOnLoopback(uint16_t& port, bool nonBlocking, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The HTTP layer answers an upload before reading its body (past its bound) and closes with the
// body unread, which resets its side while the front still holds body bytes for it. The answer it
// sent reaches the client all the same, every time.
TEST(SiestaFront, AnAnswerSentBeforeTheHttpLayerResetReachesTheClient) {
  uint16_t layerPort = 0, frontPort = 0;
  const int layer = listenOnLoopback(layerPort, false, 0x10000);
  ASSERT_GE(layer, 0);
  const int listener = listenOnLoopback(frontPort, true);
  ASSERT_GE(listener, 0);
  auto front = siesta::server::createFront(listener, layerPort, 10s, 10s);
  const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::promise<void> stuck;
    std::string received;
    std::thread client([&] {
      const int fd = connectTo(frontPort);
      if (fd < 0) return stuck.set_value();
      // Sends until nothing more is taken for a while: the front then holds body bytes for the
      // HTTP layer, which reads no more of them.
      const timeval sendWait{0, 300000}, receiveWait{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof sendWait);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receiveWait, sizeof receiveWait);
      const std::string head = "PUT /store HTTP/1.1\r\nHost: d\r\nContent-Length: 1073741824\r\n\r\n";
      const std::string body(0x10000, 'x');
      if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
        while (::send(fd, body.data(), body.size(), MSG_NOSIGNAL) > 0) {
        }
      }
      stuck.set_value();
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<size_t>(n));
      ::close(fd);
    });
    pollfd p{layer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    const int accepted = ::accept4(layer, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    std::string head;
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(accepted, &byte, 1, 0) == 1) head += byte;
    EXPECT_EQ(stuck.get_future().wait_for(60s), std::future_status::ready);
    // The answer, then a close over unread bytes: a reset right behind it.
    EXPECT_EQ(::send(accepted, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
    ::close(accepted);
    client.join();
    EXPECT_EQ(received.rfind(answer, 0), 0u) << "the client got: " << received;
  }
  front.reset();
  ::close(layer);
}
