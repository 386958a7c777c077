#pragma once
// Clients for the siesta tests: HTTP through libcurl (paths sent exactly as written, so a ".."
// reaches the server) and websockets through NNG's stream dialer.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nng/nng.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace siesta_test {

struct HttpReply {
  long status = 0;
  std::string reason;  // the status line's reason phrase
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// libcurl may deliver a body in several pieces, so each is appended. Returning any count other
// than size * n would make libcurl abort the transfer.
inline size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

inline size_t takeHeader(char* data, size_t size, size_t n, void* out) {
  auto* reply = static_cast<HttpReply*>(out);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A status line starts a new header block. After an interim answer such as 100, clearing the map
  // leaves only the final answer's headers.
  if (line.rfind("HTTP/", 0) == 0) {
    const size_t first = line.find(' ');
    // For "HTTP/1.1 400 Invalid JSON" the spaces are at 8 and 12, so the reason starts at 13 and
    // keeps its own spaces. Without a second space the reason is empty.
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    reply->reason = second == std::string::npos ? "" : line.substr(second + 1);
    reply->headers.clear();
  } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    // A repeated header name overwrites the earlier value, so the last one wins.
    reply->headers[name] = line.substr(v);
  }
  return size * n;
}

// One request to 127.0.0.1:port. `body` is sent when not null.
inline HttpReply http(int port, const std::string& method, const std::string& path, const std::string* body = nullptr,
                      const std::vector<std::string>& headers = {}) {
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init");
  HttpReply reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Without this libcurl would wait for the body that a HEAD answer's Content-Length announces but
  // never sends.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (body) {
    // libcurl keeps this pointer without copying, so `body` must live until the transfer ends. The
    // explicit size lets the body contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, takeHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps proxy settings in the environment from diverting loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  const CURLcode rc = curl_easy_perform(curl);
  // A 4xx or 5xx answer is still CURLE_OK and comes back as a reply; only a failed transfer
  // throws.
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The handle only refers to the list, so it is freed after the transfer, and before the throw so
  // that a failure releases it too.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc));
  return reply;
}

inline HttpReply get(int port, const std::string& path) { return http(port, "GET", path); }

// A websocket client connection.
class WsClient {
 public:
  // Throws when the connection cannot be opened.
  WsClient(int port, const std::string& path, bool text = true) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + path;
    check(nng_stream_dialer_alloc(&m_dialer, url.c_str()), "dialer");
    // These options must be set before dialing, as they decide whether messages travel as text or
    // binary frames.
    if (text) {
      nng_stream_dialer_set_bool(m_dialer, NNG_OPT_WS_SEND_TEXT, true);
      nng_stream_dialer_set_bool(m_dialer, NNG_OPT_WS_RECV_TEXT, true);
    }
    nng_aio* aio = nullptr;
    check(nng_aio_alloc(&aio, nullptr, nullptr), "aio");
    nng_aio_set_timeout(aio, 10000);
    nng_stream_dialer_dial(m_dialer, aio);
    nng_aio_wait(aio);
    const int rv = nng_aio_result(aio);
    // The finished dial hands over the stream, which this object then owns. It has to be fetched
    // before the aio is freed.
    if (rv == 0) m_stream = static_cast<nng_stream*>(nng_aio_get_output(aio, 0));
    nng_aio_free(aio);
    if (rv != 0) {
      // The destructor does not run when a constructor throws, so the dialer is freed here.
      nng_stream_dialer_free(m_dialer);
      throw std::runtime_error(std::string("dial: ") + nng_strerror(rv));
    }
  }
  ~WsClient() {
    if (m_stream) nng_stream_free(m_stream);
    nng_stream_dialer_free(m_dialer);
  }
  // A copy would free the same stream and dialer twice.
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // 0 or NNG's error.
  int send(const std::string& message) {
    nng_aio* aio = nullptr;
    check(nng_aio_alloc(&aio, nullptr, nullptr), "aio");
    // The iov points into `message` itself; waiting for the result below keeps those bytes valid
    // throughout the send.
    nng_iov iov{const_cast<char*>(message.data()), message.size()};
    nng_aio_set_iov(aio, 1, &iov);
    nng_aio_set_timeout(aio, 10000);
    nng_stream_send(m_stream, aio);
    nng_aio_wait(aio);
    const int rv = nng_aio_result(aio);
    nng_aio_free(aio);
    return rv;
  }
  // The next message, or NNG's error text in `error`.
  std::string receive(int* error = nullptr, int timeoutMs = 10000) {
    std::vector<char> buffer(1 << 16);
    nng_aio* aio = nullptr;
    check(nng_aio_alloc(&aio, nullptr, nullptr), "aio");
    nng_iov iov{buffer.data(), buffer.size()};
    nng_aio_set_iov(aio, 1, &iov);
    nng_aio_set_timeout(aio, timeoutMs);
    nng_stream_recv(m_stream, aio);
    nng_aio_wait(aio);
    const int rv = nng_aio_result(aio);
    const size_t n = nng_aio_count(aio);
    nng_aio_free(aio);
    // An empty string is returned both for a failure and for an empty message; only this code, 0
    // on success, tells them apart.
    if (error) *error = rv;
    return rv == 0 ? std::string(buffer.data(), n) : std::string();
  }
  // Ends the connection but keeps the handle, which the destructor still frees.
  void close() {
    if (m_stream) nng_stream_close(m_stream);
  }

 private:
  static void check(int rv, const char* what) {
    if (rv != 0) throw std::runtime_error(std::string(what) + ": " + nng_strerror(rv));
  }
  nng_stream_dialer* m_dialer = nullptr;
  nng_stream* m_stream = nullptr;
};

// A websocket client on a plain socket that ends with a TCP reset at a chosen point: in the
// opening handshake (stage 0), after sending `message` (at most 125 bytes; stage 1), or inside
// that message's frame (stage 2).
inline void resetClient(int port, const std::string& path, const std::string& message, int stage) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process.
  auto sendAll = [fd](const std::string& bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string opening = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (stage == 0) {
      // Half the opening lacks the final blank line, so the server is still waiting for the rest
      // of the head.
      sendAll(opening.substr(0, opening.size() / 2));
    } else {
      sendAll(opening);
      std::string answer;
      char buffer[512];
      // Searches the whole answer each time, since the blank line may be split between two reads.
      // The receive timeout of 5 s ends the wait if nothing comes.
      while (answer.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
      }
      // A masked text frame (mask 0, so the payload is as it is).
      std::string frame = {'\x81', static_cast<char>(0x80 | message.size()), 0, 0, 0, 0};
      // For "hi" the frame is 0x81, 0x82, four zero mask bytes, then the two letters. Lengths
      // above 125 would need a longer header, hence the limit.
      frame += message;
      // Three bytes are the two header bytes and the first mask byte, so the server knows the
      // length but gets no payload.
      sendAll(stage == 1 ? frame : frame.substr(0, 3));
    }
  }
  ::close(fd);  // with a zero linger: a reset, no closing handshake
}

}  // namespace siesta_test
