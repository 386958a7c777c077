#include "server/http/Server.h"

#include <future>
#include <thread>
#include <typeinfo>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "ConnectionManager.h"

namespace http {
namespace server {
namespace {

class ServerImpl final : public server {
 public:
  ServerImpl(const std::string& address, std::uint16_t port, const limits& limits)
      : m_limits(limits), m_acceptor(m_context) {
    asio::ip::tcp::resolver resolver(m_context);
    const asio::ip::tcp::endpoint endpoint =
        *resolver.resolve(address, std::to_string(port), asio::ip::resolver_base::address_configured).begin();
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen(128);
    m_port = m_acceptor.local_endpoint().port();
    do_accept();
    m_thread = std::thread([this] { m_context.run(); });
  }

  ~ServerImpl() override {
    // Everything that touches the acceptor and the connections runs on the server's thread.
    asio::post(m_context, [this] {
      asio::error_code ignored;
      m_acceptor.close(ignored);
      m_connections.stop_all();
      m_context.stop();
    });
    if (m_thread.joinable()) m_thread.join();
  }

  request_handler& handler() { return m_handler; }
  std::uint16_t port() const { return m_port; }

 private:
  void do_accept() {
    m_acceptor.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
      if (!m_acceptor.is_open() || error == asio::error::operation_aborted) return;
      if (!error) {
        // A full table makes room by closing its oldest client that is slow to ask or slow to go,
        // so clients that only hold connections open cannot lock out one that asks at once. Only
        // when every place is in the middle of a reply is the new client refused.
        if (m_connections.size() >= m_limits.max_connections && !m_connections.stop_oldest_evictable()) {
          asio::error_code ignored;
          socket.close(ignored);  // over the limit: refused at once, accepting goes on
        } else {
          m_connections.start(std::make_shared<connection>(std::move(socket), m_connections, m_handler, m_limits));
        }
      }
      do_accept();
    });
  }

  // Destroyed last: the connections' sockets and the acceptor belong to it.
  asio::io_context m_context;
  const limits m_limits;
  asio::ip::tcp::acceptor m_acceptor;
  connection_manager m_connections;
  request_handler m_handler;
  std::thread m_thread;
  std::uint16_t m_port = 0;
};

ServerImpl& impl(server& s) { return dynamic_cast<ServerImpl&>(s); }
const ServerImpl& impl(const server& s) { return dynamic_cast<const ServerImpl&>(s); }

}  // namespace

std::unique_ptr<server> create(const std::string& address, std::uint16_t port, const limits& limits) {
  return std::make_unique<ServerImpl>(address, port, limits);
}

void add_content_provider(server& s, const std::string& pattern, content_provider provider) {
  impl(s).handler().add_content_provider(pattern, std::move(provider));
}

void add_transformer(server& s, const std::string& pattern, content_transformer transformer) {
  impl(s).handler().add_transformer(pattern, std::move(transformer));
}

std::uint16_t get_port(const server& s) { return impl(s).port(); }

}  // namespace server
}  // namespace http
