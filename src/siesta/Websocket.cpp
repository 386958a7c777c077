// Websocket connections on the HTTP server: the opening is answered by our own handler, which
// takes the connection over from the HTTP layer, and the frames are read and written here, so
// that every byte a peer may make the server hold is bounded: a message by kMaxMessage, the
// frames waiting to go out (answers to pings included) by kMaxQueued.

#include <mbedtls/base64.h>
#include <mbedtls/sha1.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ServerInternal.h"
#include "core/Utf8.h"
#include "log/log.h"

namespace siesta {
namespace server {
namespace {

constexpr size_t kReadChunk = 32768;
// The largest message a peer may send; a longer one is closed with 1009.
constexpr size_t kMaxMessage = 1 << 20;
// Frames waiting to go out beyond the one being written. A peer that lets more pile up (by not
// reading the answers to its pings, or the messages sent to it) is closed as stalled.
constexpr size_t kMaxQueued = 256 * 1024;
// Frames written together at most, unless one alone is larger.
constexpr size_t kWriteBatch = 64 * 1024;
// A write that the peer does not take within this time ends the connection.
constexpr nng_duration kWriteTimeout = 5000;
// After our close frame has gone, the peer's close is awaited this long, its other frames
// discarded; a peer that closes its side abruptly instead would lose the frame to the reset.
constexpr std::chrono::milliseconds kCloseLinger{2000};
// When a client finds the endpoint full, every connection that has sent nothing for kIdleBeforePing
// is pinged, and one that sends nothing back within kPingAnswer is closed: peers that do nothing
// cannot hold the places, and a client that comes again a few seconds later is served.
constexpr std::chrono::milliseconds kIdleBeforePing{2000};
constexpr std::chrono::milliseconds kPingAnswer{3000};
// How often the connections are looked at while such a round runs, and how long it runs.
constexpr std::chrono::milliseconds kProbeTick{250};
constexpr std::chrono::milliseconds kProbeRound = kIdleBeforePing + kPingAnswer + std::chrono::milliseconds(1000);
constexpr const char* kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

enum CloseCode : uint16_t {
  kNormal = 1000,
  kGoingAway = 1001,
  kProtocolError = 1002,
  kInvalidData = 1007,
  kTooBig = 1009,
  kServerError = 1011,
  kTryAgainLater = 1013,
};

// A frame as the server sends it: never masked, never fragmented.
std::string frame(uint8_t opcode, const char* data, size_t size) {
  std::string out;
  out.reserve(size + 10);
  out += static_cast<char>(0x80 | opcode);
  if (size < 126) {
    out += static_cast<char>(size);
  } else if (size <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((static_cast<uint64_t>(size) >> shift) & 0xff);
  }
  out.append(data, size);
  return out;
}

std::string closeFrame(uint16_t code, const std::string& reason) {
  // A control frame carries at most 125 bytes: the code and at most 123 of the text, cut at a
  // character's start.
  size_t length = std::min<size_t>(reason.size(), 123);
  while (length > 0 && length < reason.size() && (static_cast<unsigned char>(reason[length]) & 0xc0) == 0x80) --length;
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  payload.append(reason, 0, length);
  return frame(kClose, payload.data(), payload.size());
}

bool closeCodeAllowed(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether a comma-separated header value holds `token` (compared without case).
bool hasToken(const char* value, const std::string& token) {
  if (!value) return false;
  const std::string text = lower(value);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    size_t a = start, b = end;
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    if (text.compare(a, b - a, token) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The Sec-WebSocket-Accept value for a key; empty when the key is not 16 bytes in base64.
std::string acceptFor(const char* key) {
  if (!key) return {};
  const std::string text(key);
  unsigned char raw[32];
  size_t rawSize = 0;
  if (text.size() != 24 ||
      mbedtls_base64_decode(raw, sizeof raw, &rawSize, reinterpret_cast<const unsigned char*>(text.data()),
                            text.size()) != 0 ||
      rawSize != 16)
    return {};
  const std::string joined = text + kAcceptGuid;
  unsigned char digest[20];
  if (mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest) != 0) return {};
  unsigned char encoded[32];
  size_t encodedSize = 0;
  if (mbedtls_base64_encode(encoded, sizeof encoded, &encodedSize, digest, sizeof digest) != 0) return {};
  return std::string(reinterpret_cast<const char*>(encoded), encodedSize);
}

// One websocket connection: reads frames and hands each message to its reader, and is the writer
// the application sends with. Every frame goes out through one queue, written one at a time.
class Connection : public websocket::Writer {
 public:
  Connection(int id, nng_http_conn* conn, bool text, std::function<void(int)> onClose)
      : m_id(id), m_conn(conn), m_text(text), m_onClose(std::move(onClose)), m_chunk(kReadChunk) {
    int rv = nng_aio_alloc(&m_readAio, &Connection::onRead, this);
    if (rv == 0) rv = nng_aio_alloc(&m_writeAio, &Connection::onWritten, this);
    if (rv == 0) rv = nng_aio_alloc(&m_lingerAio, &Connection::onLingerEnd, this);
    if (rv != 0) {
      if (m_readAio) nng_aio_free(m_readAio);
      if (m_writeAio) nng_aio_free(m_writeAio);
      nng_http_conn_close(m_conn);
      fatal("nng_aio_alloc", rv);
    }
    nng_aio_set_timeout(m_writeAio, kWriteTimeout);
  }

  // The reader goes before the connection: once the application has unregistered this writer, no
  // send of its can reach freed memory.
  ~Connection() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_destroying = true;
      m_gone = true;
      m_out.clear();
      m_queued = 0;
    }
    m_changed.notify_all();  // a send waiting for its frame gives up now
    nng_aio_stop(m_lingerAio);
    nng_aio_stop(m_readAio);
    nng_aio_stop(m_writeAio);
    m_reader.reset();
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_changed.wait(lock, [this] { return m_senders == 0; });
    }
    nng_http_conn_close(m_conn);
    nng_aio_free(m_readAio);
    nng_aio_free(m_writeAio);
    nng_aio_free(m_lingerAio);
  }

  // Sends `opening` (the answer to the handshake). Called before the writer is handed out, so
  // that no frame of the application's goes before it.
  void answer(const std::string& opening) {
    std::lock_guard<std::mutex> lock(m_mutex);
    enqueue(opening);
    startWrite();
  }

  // Serves the connection once answered; without a reader the peer's messages are dropped.
  void start(std::unique_ptr<websocket::Reader> reader) {
    m_reader = std::move(reader);
    read();
  }

  // Closes the connection with a code and a reason, once the frames before it have gone.
  void closeWith(uint16_t code, const std::string& reason) {
    std::unique_lock<std::mutex> lock(m_mutex);
    closeLocked(lock, code, reason, false);
  }

  void send(const std::string& message) override { send(message, std::chrono::milliseconds::max()); }

  // A peer silent for kIdleBeforePing is pinged; one that has still sent nothing kPingAnswer after
  // the ping is closed without waiting for its close.
  void probe(std::chrono::steady_clock::time_point now) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_closing || m_gone) return;
    if (m_pinged) {
      if (now - m_pingedAt < kPingAnswer) return;
      m_unresponsive = true;
      closeLocked(lock, kServerError, "No answer to a ping", true);
      return;
    }
    if (now - m_lastHeard < kIdleBeforePing) return;
    if (m_queued + 2 > kMaxQueued) {
      closeLocked(lock, kTryAgainLater, "The peer does not read", true);
      return;
    }
    enqueue(frame(kPing, "", 0));
    startWrite();
    m_pinged = true;
    m_pingedAt = now;
  }

  void send(const std::string& message, std::chrono::milliseconds timeout) override {
    // A client drops its connection at a text frame that is not UTF-8.
    if (m_text && utils::utf8InvalidAt(message) != std::string::npos)
      throw std::invalid_argument("Text message that is not valid UTF-8");
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_gone || m_closing) fatal("nng_aio_result", NNG_ECLOSED);
    ++m_senders;
    struct Leave {
      Connection& c;
      ~Leave() {
        --c.m_senders;
        c.m_changed.notify_all();
      }
    } leave{*this};
    const bool forever = timeout == std::chrono::milliseconds::max();
    const auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
    const auto waitUntil = [&](auto ready) {
      if (forever) {
        m_changed.wait(lock, ready);
        return true;
      }
      return m_changed.wait_until(lock, deadline, ready);
    };
    // A send waits for room in the queue, then for its own frame to have been written.
    if (!waitUntil([&] { return m_gone || m_closing || m_queued <= kMaxQueued; })) {
      closeLocked(lock, kTryAgainLater, "The peer does not read", true);
      fatal("nng_aio_result", NNG_ETIMEDOUT);
    }
    if (m_gone || m_closing) fatal("nng_aio_result", NNG_ECLOSED);
    const uint64_t mine = enqueue(frame(m_text ? kText : kBinary, message.data(), message.size()));
    startWrite();
    if (!waitUntil([&] { return m_gone || m_written >= mine; })) {
      closeLocked(lock, kTryAgainLater, "The peer does not read", true);
      fatal("nng_aio_result", NNG_ETIMEDOUT);
    }
    if (m_written < mine || (mine >= m_lostFrom && mine <= m_lostTo)) fatal("nng_aio_result", NNG_ECLOSED);
  }

 private:
  // Under m_mutex. Answers the number the frame will have among the frames written.
  uint64_t enqueue(std::string bytes) {
    m_queued += bytes.size();
    m_out.push_back(std::move(bytes));
    return ++m_enqueued;
  }

  // Under m_mutex. `stalled`: the frames waiting are dropped, since the peer takes nothing.
  void closeLocked(std::unique_lock<std::mutex>&, uint16_t code, const std::string& reason, bool stalled) {
    if (m_closing || m_gone) return;
    m_closing = true;
    if (stalled) {
      // The frames waiting are lost: once the ones before them have gone, the count passes over
      // them, and a send waiting for one of them learns that it was not sent.
      if (!m_out.empty()) {
        m_lostFrom = m_enqueued - m_out.size() + 1;
        m_lostTo = m_enqueued;
        if (!m_writing) m_written = m_lostTo;
      }
      m_out.clear();
      m_queued = 0;
      ZLOG_DEBUG("Websocket peer closed with %u: %s", static_cast<unsigned>(code), reason.c_str());
    }
    enqueue(closeFrame(code, reason));
    m_closeFrame = m_enqueued;
    startWrite();
    m_changed.notify_all();
  }

  static void onLingerEnd(void* arg) {
    auto* self = static_cast<Connection*>(arg);
    if (nng_aio_result(self->m_lingerAio) != 0) return;
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (!self->m_destroying) self->stopReadingLocked();
  }

  // Under m_mutex. The receive ends (the HTTP layer closes a connection whose receive is
  // cancelled); its callback hands the connection to the reaper.
  void stopReadingLocked() {
    m_stopReading = true;
    nng_aio_cancel(m_readAio);
  }

  // Under m_mutex.
  void startWrite() {
    if (m_writing || m_out.empty() || m_gone) return;
    // Small frames (answers to pings, events) go out together: one write each would let them pile
    // up behind a peer that reads quickly.
    m_current = std::move(m_out.front());
    m_out.pop_front();
    m_currentFrames = 1;
    while (!m_out.empty() && m_current.size() + m_out.front().size() <= kWriteBatch) {
      m_current += m_out.front();
      m_out.pop_front();
      ++m_currentFrames;
    }
    m_queued -= m_current.size();
    m_writing = true;
    nng_iov iov;
    iov.iov_buf = m_current.data();
    iov.iov_len = m_current.size();
    nng_aio_set_iov(m_writeAio, 1, &iov);
    nng_http_conn_write_all(m_conn, m_writeAio);
  }

  static void onWritten(void* arg) { static_cast<Connection*>(arg)->written(); }

  void written() {
    const int rv = nng_aio_result(m_writeAio);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writing = false;
    m_current.clear();
    if (rv != 0 || m_destroying) {
      // The peer took nothing within the time, or the connection broke: nothing more goes out.
      m_gone = true;
      m_out.clear();
      m_queued = 0;
      if (!m_destroying) stopReadingLocked();
      m_changed.notify_all();
      return;
    }
    m_written += m_currentFrames;
    if (m_lostTo != 0 && m_written + 1 == m_lostFrom) m_written = m_lostTo;
    if (m_closeFrame != 0 && m_written >= m_closeFrame) {
      // Our close frame has gone: the connection ends once the peer has closed too, or after a
      // while. The receive armed without a time limit is armed again with one.
      m_gone = true;
      if (m_peerClosed || m_unresponsive)
        stopReadingLocked();
      else
        nng_sleep_aio(static_cast<nng_duration>(kCloseLinger.count()), m_lingerAio);
    } else {
      startWrite();
    }
    m_changed.notify_all();
  }

  void read() {
    nng_iov iov;
    iov.iov_buf = m_chunk.data();
    iov.iov_len = m_chunk.size();
    nng_aio_set_iov(m_readAio, 1, &iov);
    nng_http_conn_read(m_conn, m_readAio);
    // A stop that came while this receive was being armed found nothing to cancel.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopReading) nng_aio_cancel(m_readAio);
  }

  static void onRead(void* arg) { static_cast<Connection*>(arg)->received(); }

  void received() {
    const int rv = nng_aio_result(m_readAio);
    bool stop = rv != 0;
    if (!stop) {
      m_in.append(m_chunk.data(), nng_aio_count(m_readAio));
      stop = !takeFrames();
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_destroying) return;
      if (rv == 0) {
        m_lastHeard = std::chrono::steady_clock::now();
        m_pinged = false;
      }
      stop = stop || m_stopReading;
      if (stop && !m_stopReading) {
        // Closed by the peer, reset or broken: nothing more goes out either.
        m_gone = true;
        m_out.clear();
        m_queued = 0;
        m_changed.notify_all();
      }
    }
    if (stop) {
      // The connection goes on the reaper's thread (its removal waits for this callback).
      m_onClose(m_id);
      return;
    }
    // Armed only now: armed earlier, its callback could hand the reader a later message first.
    read();
  }

  // Takes every whole frame from m_in. False when the receive is to end now.
  bool takeFrames() {
    if (m_unframed) {
      m_in.clear();
      return true;
    }
    size_t at = 0;
    bool open = true;
    while (open) {
      const size_t available = m_in.size() - at;
      if (available < 2) break;
      const auto byte = [&](size_t i) { return static_cast<uint8_t>(m_in[at + i]); };
      const bool fin = (byte(0) & 0x80) != 0;
      const uint8_t opcode = byte(0) & 0x0f;
      const bool masked = (byte(1) & 0x80) != 0;
      uint64_t length = byte(1) & 0x7f;
      size_t header = 2;
      if ((byte(0) & 0x70) != 0 || !masked) {
        open = unframed(kProtocolError, "Frames from a client are masked and use no extension");
        break;
      }
      if (length == 126) {
        if (available < 4) break;
        length = (uint64_t{byte(2)} << 8) | byte(3);
        header = 4;
      } else if (length == 127) {
        if (available < 10) break;
        length = 0;
        for (size_t i = 0; i < 8; ++i) length = (length << 8) | byte(2 + i);
        header = 10;
        if (length >> 63) {
          open = unframed(kProtocolError, "Frame length beyond 2^63");
          break;
        }
      }
      const bool control = (opcode & 0x08) != 0;
      if (control && (!fin || length > 125)) {
        open = unframed(kProtocolError, "A control frame is not fragmented and carries at most 125 bytes");
        break;
      }
      if (!control && length > kMaxMessage - std::min(kMaxMessage, m_message.size())) {
        open = unframed(kTooBig, "Message larger than " + std::to_string(kMaxMessage) + " bytes");
        break;
      }
      if (available < header + 4 + length) break;  // the rest of the frame is still to come
      const uint8_t* mask = reinterpret_cast<const uint8_t*>(m_in.data() + at + header);
      std::string payload = m_in.substr(at + header + 4, static_cast<size_t>(length));
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      at += header + 4 + static_cast<size_t>(length);
      open = takeFrame(opcode, fin, std::move(payload));
    }
    if (m_unframed)
      m_in.clear();
    else
      m_in.erase(0, at);
    return open;
  }

  // A frame header no peer may send: nothing after it can be told apart, so the rest of what the
  // peer sends is discarded while the connection closes.
  bool unframed(uint16_t code, const std::string& reason) {
    m_unframed = true;
    return fail(code, reason);
  }

  bool closing() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closing;
  }

  bool takeFrame(uint8_t opcode, bool fin, std::string payload) {
    // Once our close frame is on its way, only the peer's close counts.
    if (opcode != kClose && closing()) return true;
    switch (opcode) {
      case kText:
      case kBinary:
        if (m_inMessage) return fail(kProtocolError, "A new message inside a fragmented one");
        m_inMessage = true;
        m_messageIsText = opcode == kText;
        m_message = std::move(payload);
        break;
      case kContinuation:
        if (!m_inMessage) return fail(kProtocolError, "A continuation frame without a message");
        m_message += payload;
        break;
      case kPing: {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_closing || m_gone) return true;
        if (m_queued + payload.size() + 2 > kMaxQueued) {
          closeLocked(lock, kTryAgainLater, "The peer does not read", true);
          return true;
        }
        enqueue(frame(kPong, payload.data(), payload.size()));
        startWrite();
        return true;
      }
      case kPong:
        return true;
      case kClose:
        return takeClose(payload);
      default:
        return fail(kProtocolError, "Unknown opcode " + std::to_string(opcode));
    }
    if (!fin) return true;
    m_inMessage = false;
    const std::string message = std::move(m_message);
    m_message.clear();
    if (m_messageIsText && utils::utf8InvalidAt(message) != std::string::npos)
      return fail(kInvalidData, "Text message that is not valid UTF-8");
    try {
      if (m_reader) m_reader->onMessage(message);
    } catch (...) {
      // a reader's failure ends neither the connection nor its later messages
    }
    return true;
  }

  // The peer closes: its code goes back to it, and the connection ends once that is written.
  bool takeClose(const std::string& payload) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_peerClosed = true;
      if (m_closing) {
        // The answer to our close, or a close that crossed it: once ours has gone, it ends.
        if (m_gone) return false;
        return true;
      }
    }
    if (payload.size() == 1) return fail(kProtocolError, "Close frame of one byte");
    uint16_t code = kNormal;
    if (payload.size() >= 2) {
      code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
      if (!closeCodeAllowed(code)) return fail(kProtocolError, "Close code " + std::to_string(code));
      if (utils::utf8InvalidAt(std::string_view(payload).substr(2)) != std::string::npos)
        return fail(kInvalidData, "Close reason that is not valid UTF-8");
    }
    closeWith(code, "");
    return true;  // the receive ends once the answer has gone
  }

  // A frame no peer may send: the connection closes with `code`. False when it was closing
  // already (the receive then ends at once).
  bool fail(uint16_t code, const std::string& reason) {
    if (closing()) return false;
    ZLOG_DEBUG("Websocket peer closed with %u: %s", static_cast<unsigned>(code), reason.c_str());
    closeWith(code, reason);
    return true;
  }

  const int m_id;
  nng_http_conn* const m_conn;
  const bool m_text;
  nng_aio* m_readAio = nullptr;
  nng_aio* m_writeAio = nullptr;
  nng_aio* m_lingerAio = nullptr;
  std::unique_ptr<websocket::Reader> m_reader;
  const std::function<void(int)> m_onClose;

  // The receive side: only its callback touches these, one at a time.
  std::vector<char> m_chunk;
  std::string m_in;
  std::string m_message;
  bool m_inMessage = false;
  bool m_messageIsText = false;
  bool m_unframed = false;

  std::mutex m_mutex;  // everything below
  std::condition_variable m_changed;
  std::deque<std::string> m_out;
  size_t m_queued = 0;  // bytes in m_out
  std::string m_current;
  uint64_t m_currentFrames = 0;
  bool m_writing = false;
  uint64_t m_enqueued = 0;
  uint64_t m_written = 0;   // frames written (or lost), in order
  uint64_t m_lostFrom = 0;  // the frames dropped when a stalled peer was closed, if any
  uint64_t m_lostTo = 0;
  uint64_t m_closeFrame = 0;  // the number of our close frame once queued
  bool m_closing = false;
  bool m_gone = false;
  bool m_stopReading = false;
  bool m_destroying = false;
  bool m_peerClosed = false;
  int m_senders = 0;
  std::chrono::steady_clock::time_point m_lastHeard = std::chrono::steady_clock::now();
  bool m_pinged = false;  // a ping went out after the peer had been silent, and nothing came since
  std::chrono::steady_clock::time_point m_pingedAt;
  bool m_unresponsive = false;  // closed for not answering: its close is not awaited
};

class WebsocketEndpointImpl : public WebsocketEndpoint {
 public:
  WebsocketEndpointImpl(nng_http_server* server, const std::string& path, bool text,
                        websocket::ReaderFactory readerFactory, unsigned long maxConnections)
      : m_server(server),
        m_path(path),
        m_text(text),
        m_readerFactory(std::move(readerFactory)),
        m_maxConnections(maxConnections) {
    int rv = nng_http_handler_alloc(&m_handler, path.c_str(), &WebsocketEndpointImpl::handle);
    if (rv == 0) rv = nng_http_handler_set_data(m_handler, this, nullptr);
    if (rv == 0) rv = nng_http_handler_set_method(m_handler, "GET");
    if (rv == 0) rv = nng_http_server_add_handler(m_server, m_handler);
    if (rv != 0) {
      if (m_handler) nng_http_handler_free(m_handler);
      fatal("nng_http_server_add_handler", rv);
    }
    m_reaper = std::thread([this] { reap(); });
  }

  ~WebsocketEndpointImpl() override {
    nng_http_server_del_handler(m_server, m_handler);
    nng_http_handler_free(m_handler);
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_closing = true;
      m_openings.wait(lock, [this] { return m_opening == 0; });  // an opening in its handler ends first
    }
    {
      std::lock_guard<std::mutex> lock(m_reapMutex);
      m_stopReaper = true;
    }
    m_reapWake.notify_all();
    m_reaper.join();
    std::map<int, Entry> connections;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      connections.swap(m_connections);
    }
    connections.clear();  // each waits for its own callbacks
  }

 private:
  static void handle(nng_aio* aio) {
    auto* handler = static_cast<nng_http_handler*>(nng_aio_get_input(aio, 1));
    static_cast<WebsocketEndpointImpl*>(nng_http_handler_get_data(handler))->open(aio);
  }

  static void answer(nng_aio* aio, uint16_t status, const std::string& reason) {
    nng_http_res* res = nullptr;
    if (nng_http_res_alloc(&res) != 0) {
      nng_aio_finish(aio, NNG_ENOMEM);
      return;
    }
    setStatus(res, status, reason);
    nng_http_res_set_header(res, "Content-Length", "0");
    nng_aio_set_output(aio, 0, res);
    nng_aio_finish(aio, 0);
  }

  // The opening handshake. A request that is no websocket opening gets an HTTP answer; a good one
  // takes the connection from the HTTP layer and is answered 101 here.
  void open(nng_aio* aio) {
    auto* req = static_cast<nng_http_req*>(nng_aio_get_input(aio, 0));
    auto* conn = static_cast<nng_http_conn*>(nng_aio_get_input(aio, 2));
    const std::string accept = acceptFor(nng_http_req_get_header(req, "Sec-WebSocket-Key"));
    const char* version = nng_http_req_get_header(req, "Sec-WebSocket-Version");
    if (!hasToken(nng_http_req_get_header(req, "Upgrade"), "websocket") ||
        !hasToken(nng_http_req_get_header(req, "Connection"), "upgrade") || accept.empty()) {
      answer(aio, 400, "Not a websocket opening");
      return;
    }
    if (!version || std::string(version) != "13") {
      answer(aio, 426, "Websocket version 13 only");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_closing) {
        answer(aio, 503, "Endpoint closing");
        return;
      }
      ++m_opening;
    }
    struct Opening {
      WebsocketEndpointImpl& e;
      ~Opening() {
        std::lock_guard<std::mutex> lock(e.m_mutex);
        --e.m_opening;
        e.m_openings.notify_all();
      }
    } opening{*this};

    if (nng_http_hijack(conn) != 0) {
      answer(aio, 500, "Connection cannot be taken over");
      return;
    }
    // The connection is ours from here: the HTTP layer neither answers nor frees it.
    nng_http_req_free(req);
    nng_aio_set_output(aio, 0, nullptr);
    nng_aio_finish(aio, 0);

    const std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept + "\r\n\r\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    const int id = m_connections.empty() ? 1 : m_connections.rbegin()->first + 1;
    try {
      auto connection = std::make_unique<Connection>(id, conn, m_text, [this](int ended) { connectionEnded(ended); });
      Connection& started = *connection;
      started.answer(head);
      // A full endpoint takes the client and closes it at once with "try again later", so that
      // it hears why.
      if (m_maxConnections != 0 && m_served >= m_maxConnections) {
        m_connections.emplace(id, Entry{std::move(connection), false});
        started.start(nullptr);
        started.closeWith(kTryAgainLater,
                          "Too many connections (" + std::to_string(m_maxConnections) + "): try again later");
        ZLOG_DEBUG("Websocket endpoint %s is full (%lu connections): a client is refused", m_path.c_str(),
                   m_maxConnections);
        {
          std::lock_guard<std::mutex> reapLock(m_reapMutex);
          m_probeUntil = std::chrono::steady_clock::now() + kProbeRound;
        }
        m_reapWake.notify_one();
        return;
      }
      std::unique_ptr<websocket::Reader> reader = m_readerFactory(*connection);
      if (!reader) throw std::runtime_error("no reader for the connection");
      m_connections.emplace(id, Entry{std::move(connection), true});
      ++m_served;
      started.start(std::move(reader));
    } catch (const std::exception& e) {
      ZLOG_WARNING("Websocket connection on %s dropped: %s", m_path.c_str(), e.what());
    }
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

  // Removes ended connections; while a probing round runs, also probes the served ones.
  void reap() {
    auto nextProbe = std::chrono::steady_clock::now();
    for (;;) {
      int id = 0;
      {
        std::unique_lock<std::mutex> lock(m_reapMutex);
        const auto ready = [this] { return m_stopReaper || !m_toReap.empty(); };
        const auto now = std::chrono::steady_clock::now();
        if (now < m_probeUntil) {
          m_reapWake.wait_until(lock, std::max(now, nextProbe), ready);
        } else {
          m_reapWake.wait(lock, [&] { return ready() || std::chrono::steady_clock::now() < m_probeUntil; });
        }
        if (m_stopReaper) return;
        if (m_toReap.empty()) {
          const auto now2 = std::chrono::steady_clock::now();
          if (now2 < m_probeUntil && now2 >= nextProbe) {
            nextProbe = now2 + kProbeTick;
            lock.unlock();
            probeServed(now2);
          }
          continue;
        }
        id = m_toReap.front();
        m_toReap.pop_front();
      }
      std::unique_ptr<Connection> connection;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(id);
        if (it != m_connections.end()) {
          connection = std::move(it->second.connection);
          if (it->second.served) --m_served;
          m_connections.erase(it);
        }
      }
      connection.reset();
    }
  }

  void probeServed(std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [id, entry] : m_connections)
      if (entry.served) entry.connection->probe(now);
  }

  nng_http_server* const m_server;
  nng_http_handler* m_handler = nullptr;
  const std::string m_path;
  const bool m_text;
  const websocket::ReaderFactory m_readerFactory;
  const unsigned long m_maxConnections;

  std::mutex m_mutex;  // the connections, m_closing, m_opening
  std::condition_variable m_openings;
  struct Entry {
    std::unique_ptr<Connection> connection;
    bool served;  // false for a client refused at a full endpoint, on its way out
  };
  std::map<int, Entry> m_connections;
  unsigned long m_served = 0;
  bool m_closing = false;
  int m_opening = 0;

  std::mutex m_reapMutex;
  std::condition_variable m_reapWake;
  std::deque<int> m_toReap;
  bool m_stopReaper = false;
  std::chrono::steady_clock::time_point m_probeUntil;  // probing runs until then
  std::thread m_reaper;
};

}  // namespace

std::unique_ptr<WebsocketEndpoint> createWebsocketEndpoint(nng_http_server* server, const std::string& path, bool text,
                                                           websocket::ReaderFactory readerFactory,
                                                           unsigned long maxConnections) {
  return std::make_unique<WebsocketEndpointImpl>(server, path, text, std::move(readerFactory), maxConnections);
}

}  // namespace server
}  // namespace siesta
