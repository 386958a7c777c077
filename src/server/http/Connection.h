#pragma once
// One accepted connection: reads one request head, writes one reply, closes once the client has it.

#include <array>
#include <chrono>
#include <memory>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "server/http/Reply.h"
#include "server/http/Request.h"
#include "server/http/RequestHandler.h"
#include "server/http/RequestParser.h"
#include "server/http/Server.h"

namespace http {
namespace server {

class connection_manager;

class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(asio::ip::tcp::socket socket, connection_manager& manager, const request_handler& handler,
             const limits& limits);
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  void start();
  // Closes the socket; handlers still pending then complete with an error and end.
  void stop();
  // Whether the connection may be closed to make room for a new client: it has not sent its
  // whole request head yet, has had its whole reply already, or its reply has not moved for the
  // write stall limit.
  bool evictable() const;

 private:
  void do_read();
  void do_write();
  void do_linger();
  void arm_deadline();

  asio::ip::tcp::socket m_socket;
  connection_manager& m_manager;
  const request_handler& m_handler;
  const limits& m_limits;
  std::array<char, 8192> m_buffer;
  request m_request;
  request_parser m_parser;
  reply m_reply;
  std::size_t m_headBytes = 0;
  std::size_t m_lingerBytes = 0;
  // How much of the reply the client has taken, and when the last of it went.
  std::size_t m_written = 0;
  std::chrono::steady_clock::time_point m_lastProgress;
  std::chrono::steady_clock::time_point m_replyBegan;
  asio::steady_timer m_deadline;
  enum class phase { reading, writing, lingering } m_phase = phase::reading;
};

using connection_ptr = std::shared_ptr<connection>;

}  // namespace server
}  // namespace http
