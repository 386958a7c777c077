#include "Connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <asio/completion_condition.hpp>
#include <asio/write.hpp>

#include "ConnectionManager.h"

namespace http {
namespace server {

namespace {
// What a client may still send after its reply before it is cut off (see do_linger).
constexpr std::size_t kMaxLingerBytes = 256 * 1024;
}  // namespace

connection::connection(asio::ip::tcp::socket socket, connection_manager& manager, const request_handler& handler,
                       const limits& limits)
    : m_socket(std::move(socket)),
      m_manager(manager),
      m_handler(handler),
      m_limits(limits),
      m_deadline(m_socket.get_executor()) {}

void connection::start() {
  arm_deadline();
  do_read();
}

void connection::stop() {
  m_deadline.cancel();
  asio::error_code ignored;
  m_socket.close(ignored);
}

// One deadline for the whole head and one for the reply: a client that trickles bytes, or never
// reads its answer, is closed when it passes, whatever it sends meanwhile.
void connection::arm_deadline() {
  m_deadline.expires_after(m_limits.io_timeout);
  std::weak_ptr<connection> weak = shared_from_this();
  m_deadline.async_wait([this, weak](const asio::error_code& error) {
    if (error == asio::error::operation_aborted) return;
    if (auto self = weak.lock()) m_manager.stop(self);
  });
}

void connection::do_read() {
  auto self = shared_from_this();
  m_socket.async_read_some(asio::buffer(m_buffer), [this, self](const asio::error_code& error, std::size_t n) {
    if (error) {
      if (error != asio::error::operation_aborted) m_manager.stop(self);
      return;
    }
    const std::size_t room = m_limits.max_head_bytes - m_headBytes;
    const std::size_t fed = n < room ? n : room;
    m_headBytes += fed;
    auto [result, end] = m_parser.parse(m_request, m_buffer.data(), m_buffer.data() + fed);
    (void)end;
    if (result == request_parser::good) {
      m_handler.handle_request(m_request, m_reply);
      do_write();
    } else if (result == request_parser::bad || m_headBytes >= m_limits.max_head_bytes) {
      m_reply = reply::stock_reply(reply::bad_request);
      do_write();
    } else {
      do_read();
    }
  });
}

bool connection::evictable() const {
  if (m_phase != phase::writing) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now - m_lastProgress >= m_limits.write_stall) return true;
  // A client that reads a little now and then keeps its reply moving without ever taking it. What
  // it took is what left the socket: the kernel holds megabytes of a reply that no one reads.
  const auto writing = now - m_replyBegan;
  if (writing < m_limits.write_stall) return false;
  int unsent = 0;
  if (::ioctl(const_cast<asio::ip::tcp::socket&>(m_socket).native_handle(), SIOCOUTQ, &unsent) != 0) unsent = 0;
  const std::size_t taken = m_written > static_cast<std::size_t>(unsent) ? m_written - unsent : 0;
  const double seconds = std::chrono::duration<double>(writing).count();
  return static_cast<double>(taken) < static_cast<double>(m_limits.min_write_rate) * seconds;
}

void connection::do_write() {
  m_phase = phase::writing;
  m_written = 0;
  m_replyBegan = m_lastProgress = std::chrono::steady_clock::now();
  arm_deadline();
  auto self = shared_from_this();
  // The condition sees how far the reply has gone after every piece (as transfer_all, whose
  // pieces it keeps); a reply that stops moving makes its place free for a new client.
  const auto noteProgress = [this](const asio::error_code& error, std::size_t written) -> std::size_t {
    if (written != m_written) {
      m_written = written;
      m_lastProgress = std::chrono::steady_clock::now();
    }
    return asio::transfer_all()(error, written);
  };
  asio::async_write(m_socket, m_reply.to_buffers(), noteProgress,
                    [this, self](const asio::error_code& error, std::size_t) {
                      if (error) {
                        if (error != asio::error::operation_aborted) m_manager.stop(self);
                        return;
                      }
                      asio::error_code ignored;
                      m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                      m_phase = phase::lingering;
                      do_linger();
                    });
}

// Closing a socket while bytes the client sent lie unread resets the connection, and the reset
// throws away the reply that is still on its way: a 400 for an oversize head, or any reply to a
// request that came with a body. So after the reply only the sending side is shut, and whatever
// still arrives is read and dropped until the client closes, within the reply's deadline and a
// bound on the bytes.
void connection::do_linger() {
  auto self = shared_from_this();
  m_socket.async_read_some(asio::buffer(m_buffer), [this, self](const asio::error_code& error, std::size_t n) {
    if (error == asio::error::operation_aborted) return;
    m_lingerBytes += n;
    if (error || m_lingerBytes > kMaxLingerBytes) {
      m_manager.stop(self);
      return;
    }
    do_linger();
  });
}

}  // namespace server
}  // namespace http
