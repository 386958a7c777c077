#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ServerInternal.h"
#include "log/log.h"

namespace siesta {
namespace server {
namespace {

constexpr size_t kReceiveBuffer = 32768;
constexpr size_t kMaxSendFrame = 1000000;
// The close code a client refused for a full endpoint gets: "try again later".
constexpr uint16_t kCloseTryAgainLater = 1013;

bool sameAddress(const nng_sockaddr& nng, const sockaddr_storage& os) {
  if (nng.s_family == NNG_AF_INET && os.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(os);
    return in.sin_port == nng.s_in.sa_port && in.sin_addr.s_addr == nng.s_in.sa_addr;
  }
  if (nng.s_family == NNG_AF_INET6 && os.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(os);
    return in6.sin6_port == nng.s_in6.sa_port &&
           std::memcmp(in6.sin6_addr.s6_addr, nng.s_in6.sa_addr, sizeof nng.s_in6.sa_addr) == 0;
  }
  return false;
}

bool isConnection(int fd, const nng_sockaddr& local, const nng_sockaddr& remote) {
  sockaddr_storage own{};
  sockaddr_storage peer{};
  socklen_t ownSize = sizeof own;
  socklen_t peerSize = sizeof peer;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize) == 0 &&
         getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 && sameAddress(local, own) &&
         sameAddress(remote, peer);
}

// A descriptor of its own for the TCP socket with these two addresses (no two sockets share
// them), or -1. A number found may be closed and given to another socket before it is copied, so
// the copy is checked again. The list of descriptors is read into the stack: a full endpoint
// refuses one client after another, and opendir would take 32 kB of heap for each.
int copyOfSocket(const nng_sockaddr& local, const nng_sockaddr& remote) {
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  int found = -1;
  alignas(dirent64) char entries[4096];
  for (ssize_t size = 0; found < 0 && (size = getdents64(dir, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; at < size && found < 0;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == dir) continue;
      if (!isConnection(static_cast<int>(fd), local, remote)) continue;
      const int copy = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
      if (copy >= 0 && isConnection(copy, local, remote))
        found = copy;
      else if (copy >= 0)
        close(copy);
    }
  }
  close(dir);
  return found;
}

// NNG 1.5.2 closes a websocket only with code 1000 and no reason, which tells a refused client
// nothing. Its close frame is written here, straight onto the socket, before NNG closes the
// stream: the handshake is complete and NNG has no read or write of its own on a stream just
// accepted, so nothing interleaves with the frame. NNG's own close frame follows it, and a client
// reads nothing after the first. False when the frame could not be sent.
bool sendCloseFrame(nng_stream* stream, uint16_t code, const std::string& reason) {
  nng_sockaddr local{};
  nng_sockaddr remote{};
  if (nng_stream_get_addr(stream, NNG_OPT_LOCADDR, &local) != 0 ||
      nng_stream_get_addr(stream, NNG_OPT_REMADDR, &remote) != 0)
    return false;
  const int fd = copyOfSocket(local, remote);
  if (fd < 0) return false;
  // A control frame carries at most 125 bytes: the code and the text.
  const size_t textSize = std::min<size_t>(reason.size(), 123);
  std::vector<unsigned char> frame{0x88, static_cast<unsigned char>(2 + textSize),
                                   static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xff)};
  frame.insert(frame.end(), reason.begin(), reason.begin() + static_cast<std::ptrdiff_t>(textSize));
  // The socket's send buffer is empty: the whole frame goes at once, or not at all.
  const ssize_t sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
  return sent == static_cast<ssize_t>(frame.size());
}

// One websocket connection: receives into its buffer and hands each message to its reader, and
// is the writer the application sends with.
class Connection : public websocket::Writer {
 public:
  Connection(int id, nng_stream* stream, std::function<void(int)> onClose)
      : m_id(id), m_stream(stream), m_buffer(kReceiveBuffer, 0), m_onClose(std::move(onClose)) {
    int rv = nng_aio_alloc(&m_readAio, &Connection::onReceive, this);
    if (rv != 0) {
      nng_stream_free(m_stream);
      fatal("nng_aio_alloc read", rv);
    }
    rv = nng_aio_alloc(&m_writeAio, nullptr, nullptr);
    if (rv != 0) {
      nng_aio_free(m_readAio);
      nng_stream_free(m_stream);
      fatal("nng_aio_alloc write", rv);
    }
  }

  // The reader goes before the stream: once the application has unregistered this writer, no
  // send of its can reach freed memory.
  ~Connection() override {
    m_destroying = true;
    nng_aio_stop(m_readAio);     // no receive callback runs from here on
    nng_stream_close(m_stream);  // a send in progress fails now instead of waiting for the peer
    m_reader.reset();
    {
      std::lock_guard<std::mutex> lock(m_sendMutex);  // a send still returning finishes first
      m_closed = true;
    }
    nng_aio_stop(m_writeAio);
    nng_stream_free(m_stream);
    nng_aio_free(m_readAio);
    nng_aio_free(m_writeAio);
  }

  void start(std::unique_ptr<websocket::Reader> reader) {
    m_reader = std::move(reader);
    receive();
  }

  void send(const std::string& message) override { send(message, NNG_DURATION_INFINITE); }
  void send(const std::string& message, std::chrono::milliseconds timeout) override {
    send(message, static_cast<nng_duration>(std::max<std::chrono::milliseconds::rep>(1, timeout.count())));
  }

 private:
  void send(const std::string& message, nng_duration timeout) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (m_closed) fatal("nng_aio_result", NNG_ECLOSED);
    nng_iov iov;
    iov.iov_buf = const_cast<char*>(message.data());
    iov.iov_len = message.size();
    int rv = nng_aio_set_iov(m_writeAio, 1, &iov);
    if (rv != 0) fatal("nng_aio_set_iov", rv);
    nng_aio_set_timeout(m_writeAio, timeout);
    nng_stream_send(m_stream, m_writeAio);
    nng_aio_wait(m_writeAio);
    rv = nng_aio_result(m_writeAio);
    if (rv != 0) {
      // The connection is of no further use (a message cut short by a time-out leaves it
      // unusable too): close it and end its receive, so that it is removed. NNG 1.5.2 can leave
      // the receive of a stream closed during its opening pending for good.
      nng_stream_close(m_stream);
      nng_aio_cancel(m_readAio);
      fatal("nng_aio_result", rv);
    }
  }

  void receive() {
    nng_iov iov;
    iov.iov_buf = m_buffer.data();
    iov.iov_len = m_buffer.size();
    nng_aio_set_iov(m_readAio, 1, &iov);
    nng_stream_recv(m_stream, m_readAio);
    // NNG 1.5.2 completes the receives queued when the connection breaks or the peer closes it,
    // but queues one made afterwards for good. A receive armed after such a close would keep
    // the connection forever: checked only now, once this receive is queued, so that a close
    // after the check completes it as usual.
    bool unused = false;
    if (nng_stream_get_bool(m_stream, NNG_OPT_TCP_NODELAY, &unused) == NNG_ECLOSED) nng_aio_cancel(m_readAio);
  }

  static void onReceive(void* arg) {
    auto* self = static_cast<Connection*>(arg);
    const int rv = nng_aio_result(self->m_readAio);
    if (rv == 0) {
      const std::string message(self->m_buffer.data(), nng_aio_count(self->m_readAio));
      try {
        self->m_reader->onMessage(message);
      } catch (...) {
        // a reader's failure ends neither the connection nor its later messages
      }
      // The next receive is armed only now: armed earlier, its callback could run on another
      // thread and hand the reader a later message first, or two at once.
      self->receive();
      return;
    }
    if (self->m_destroying) return;
    // Closed by the peer, reset, or broken: nothing more arrives on it, so it goes (a connection
    // left idle here would keep its socket until the endpoint goes).
    self->m_onClose(self->m_id);
  }

  const int m_id;
  nng_aio* m_readAio = nullptr;
  nng_aio* m_writeAio = nullptr;
  nng_stream* m_stream;
  std::unique_ptr<websocket::Reader> m_reader;
  std::vector<char> m_buffer;
  std::function<void(int)> m_onClose;
  std::mutex m_sendMutex;
  bool m_closed = false;
  std::atomic<bool> m_destroying{false};
};

class WebsocketEndpointImpl : public WebsocketEndpoint {
 public:
  WebsocketEndpointImpl(const std::string& path, bool text, websocket::ReaderFactory readerFactory,
                        unsigned long maxConnections)
      : m_path(path), m_text(text), m_readerFactory(std::move(readerFactory)), m_maxConnections(maxConnections) {
    const int rv = nng_aio_alloc(&m_acceptAio, &WebsocketEndpointImpl::onAccept, this);
    if (rv != 0) fatal("nng_aio_alloc", rv);
    m_reaper = std::thread([this] { reap(); });
  }

  ~WebsocketEndpointImpl() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_closing = true;
      closeListener();
    }
    nng_aio_stop(m_acceptAio);  // waits for an accept callback that is running
    {
      std::lock_guard<std::mutex> lock(m_reapMutex);
      m_stopReaper = true;
    }
    m_reapWake.notify_all();
    m_reaper.join();
    std::map<int, std::unique_ptr<Connection>> connections;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      connections.swap(m_connections);
    }
    connections.clear();  // each waits for its own receive callback
    if (m_listener) nng_stream_listener_free(m_listener);
    nng_aio_free(m_acceptAio);
  }

  void listen(const std::string& wsUrl) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wsUrl = wsUrl;
    startListening();
  }

 private:
  // Under m_mutex.
  void startListening() {
    if (m_listener) {
      nng_stream_listener_free(m_listener);
      m_listener = nullptr;
    }
    const std::string url = m_wsUrl + m_path;
    nng_stream_listener* listener = nullptr;
    int rv = nng_stream_listener_alloc(&listener, url.c_str());
    if (rv == 0) rv = nng_stream_listener_set_bool(listener, NNG_OPT_TCP_NODELAY, true);
    if (rv == 0) rv = nng_stream_listener_set_bool(listener, NNG_OPT_TCP_KEEPALIVE, true);
    if (rv == 0) rv = nng_stream_listener_set_size(listener, NNG_OPT_WS_SENDMAXFRAME, kMaxSendFrame);
    if (rv == 0 && m_text) rv = nng_stream_listener_set_bool(listener, NNG_OPT_WS_SEND_TEXT, true);
    if (rv == 0 && m_text) rv = nng_stream_listener_set_bool(listener, NNG_OPT_WS_RECV_TEXT, true);
    if (rv == 0) rv = nng_stream_listener_listen(listener);
    if (rv != 0) {
      if (listener) nng_stream_listener_free(listener);
      fatal("nng_stream_listener_alloc_url", rv);
    }
    m_listener = listener;
    m_listening = true;
    nng_stream_listener_accept(m_listener, m_acceptAio);
  }

  // Under m_mutex. The listener is freed later, never inside one of its own callbacks.
  void closeListener() {
    if (m_listener && m_listening) nng_stream_listener_close(m_listener);
    m_listening = false;
  }

  static void onAccept(void* arg) { static_cast<WebsocketEndpointImpl*>(arg)->accepted(); }

  void accepted() {
    const int rv = nng_aio_result(m_acceptAio);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (rv != 0) {
      if (rv == NNG_ECLOSED || rv == NNG_ECANCELED || m_closing || !m_listening) return;
      // One client's failed opening must not stop the endpoint accepting others.
      ZLOG_WARNING("Websocket accept on %s failed: %s", m_path.c_str(), nng_strerror(rv));
      nng_stream_listener_accept(m_listener, m_acceptAio);
      return;
    }
    nng_stream* stream = static_cast<nng_stream*>(nng_aio_get_output(m_acceptAio, 0));
    if (m_closing) {
      nng_stream_free(stream);
      return;
    }
    // The listener stays open when the endpoint is full. Closed and opened again, it dropped the
    // clients whose opening it had begun, some of them half-open for good and past the limit; a
    // full endpoint takes each new client instead and closes it at once with "try again later",
    // which the client sees as the server's close right after its opening.
    nng_stream_listener_accept(m_listener, m_acceptAio);
    if (m_maxConnections != 0 && m_connections.size() >= m_maxConnections) {
      lock.unlock();
      refuse(stream);
      return;
    }

    const int id = m_connections.empty() ? 1 : m_connections.rbegin()->first + 1;
    try {
      auto connection = std::make_unique<Connection>(id, stream, [this](int ended) { connectionEnded(ended); });
      std::unique_ptr<websocket::Reader> reader = m_readerFactory(*connection);
      if (!reader) throw std::runtime_error("no reader for the connection");
      connection->start(std::move(reader));
      m_connections.emplace(id, std::move(connection));
    } catch (const std::exception& e) {
      ZLOG_WARNING("Websocket connection on %s dropped: %s", m_path.c_str(), e.what());
    }
  }

  void refuse(nng_stream* stream) {
    const std::string reason = "Too many connections (" + std::to_string(m_maxConnections) + "): try again later";
    if (!sendCloseFrame(stream, kCloseTryAgainLater, reason))
      ZLOG_DEBUG("Websocket endpoint %s is full: a client is closed without the reason", m_path.c_str());
    else
      ZLOG_DEBUG("Websocket endpoint %s is full (%lu connections): a client is refused", m_path.c_str(),
                 m_maxConnections);
    nng_stream_close(stream);
    nng_stream_free(stream);
  }

  // On the connection's receive callback: its removal waits for that callback, so it runs on the
  // reaper thread.
  void connectionEnded(int id) {
    {
      std::lock_guard<std::mutex> lock(m_reapMutex);
      m_toReap.push_back(id);
    }
    m_reapWake.notify_one();
  }

  void reap() {
    for (;;) {
      int id = 0;
      {
        std::unique_lock<std::mutex> lock(m_reapMutex);
        m_reapWake.wait(lock, [this] { return m_stopReaper || !m_toReap.empty(); });
        if (m_stopReaper) return;
        id = m_toReap.front();
        m_toReap.pop_front();
      }
      std::unique_ptr<Connection> connection;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(id);
        if (it != m_connections.end()) {
          connection = std::move(it->second);
          m_connections.erase(it);
        }
      }
      connection.reset();
    }
  }

  const std::string m_path;
  const bool m_text;
  const websocket::ReaderFactory m_readerFactory;
  const unsigned long m_maxConnections;

  std::mutex m_mutex;  // the listener, the connections, m_closing
  nng_stream_listener* m_listener = nullptr;
  bool m_listening = false;
  std::string m_wsUrl;
  nng_aio* m_acceptAio = nullptr;
  std::map<int, std::unique_ptr<Connection>> m_connections;
  bool m_closing = false;

  std::mutex m_reapMutex;
  std::condition_variable m_reapWake;
  std::deque<int> m_toReap;
  bool m_stopReaper = false;
  std::thread m_reaper;
};

}  // namespace

std::unique_ptr<WebsocketEndpoint> createWebsocketEndpoint(const std::string& path, bool text,
                                                           websocket::ReaderFactory readerFactory,
                                                           unsigned long maxConnections) {
  return std::make_unique<WebsocketEndpointImpl>(path, text, std::move(readerFactory), maxConnections);
}

}  // namespace server
}  // namespace siesta
