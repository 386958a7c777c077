#pragma once
// An embedded HTTP server: REST routes with path parameters and query arguments, static folders
// and websocket endpoints on one listening address.
//
// Every registration answers a Token that undoes it when destroyed; a token keeps its server
// alive, so a server lives as long as any of its registrations. Route handlers and websocket
// readers run on the HTTP layer's worker threads, several at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "siesta/Exception.h"

namespace siesta {
namespace server {

class Token {
 public:
  virtual ~Token() = default;
};

// Owns tokens; clearing it (or destroying it) undoes their registrations, newest first.
class TokenHolder {
 public:
  TokenHolder() = default;
  ~TokenHolder();
  TokenHolder(const TokenHolder&) = delete;
  TokenHolder& operator=(const TokenHolder&) = delete;

  TokenHolder& operator+=(std::unique_ptr<Token> token);
  void clear();
  size_t size() const { return m_tokens.size(); }

 private:
  std::vector<std::unique_ptr<Token>> m_tokens;
};

namespace rest {

class Request {
 public:
  virtual ~Request() = default;
  // The request URI as received, query included.
  virtual std::string getUri() const = 0;
  // Throws std::runtime_error "non recognized method: <text>" for a method outside HttpMethod.
  virtual HttpMethod getMethod() const = 0;
  // Path parameters by name (":name" segments of the route), as they stand in the URI.
  virtual const std::map<std::string, std::string>& getUriParameters() const = 0;
  // Query arguments ("k=v" pairs after "?"), each name and value decoded as a form encodes
  // it ("+" a space, "%" and two hex digits a byte); the first of a repeated key wins. A query whose escapes do not
  // decode is answered 400 before any handler runs.
  virtual const std::map<std::string, std::string>& getQueries() const = 0;
  // The header's value, empty when the request has none.
  virtual std::string getHeader(const std::string& name) const = 0;
  virtual std::string getBody() const = 0;
};

// A handler that returns normally answers 200; other statuses come from siesta::Exception.
class Response {
 public:
  virtual ~Response() = default;
  // Throws std::runtime_error "Failed to set response header" when the HTTP layer refuses it.
  virtual void addHeader(const std::string& name, const std::string& value) = 0;
  virtual void setBody(const void* data, size_t size) = 0;
  virtual void setBody(const std::string& body) = 0;
};

using Handler = std::function<void(const Request&, Response&)>;

}  // namespace rest

namespace websocket {

// One open connection, as the application sees it.
class Writer {
 public:
  virtual ~Writer() = default;
  // Sends one message (a text message on a text endpoint) and returns once the transport has
  // taken it. Sends on one connection are serialised. Throws std::runtime_error
  // "nng_aio_result: <error>" when the connection cannot take it (also when the frame was dropped
  // because the connection closed first), and std::invalid_argument, sending nothing, for a text
  // message that is not UTF-8.
  virtual void send(const std::string& message) = 0;
  // The same, giving up after `timeout`: a peer that takes nothing within it is closed as stalled
  // (close code 1013), and the send throws "nng_aio_result: Timed out".
  virtual void send(const std::string& message, std::chrono::milliseconds timeout) = 0;
};

// Receives a connection's messages; owned by the connection and deleted when it closes, before
// the connection's writer becomes unusable. onMessage runs on the HTTP layer's worker threads:
// it must not block them (no send from it; hand the work to a thread of the application's).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual void onMessage(const std::string& message) = 0;
};

// Called for each new connection with its writer; answers the connection's reader (a null
// reader refuses the connection).
using ReaderFactory = std::function<std::unique_ptr<Reader>(Writer&)>;

}  // namespace websocket

class Server {
 public:
  virtual ~Server() = default;

  // `path` segments made of ":" and a name are path parameters; other characters keep their
  // regular-expression meaning.
  virtual std::unique_ptr<Token> addRoute(HttpMethod method, const std::string& path, rest::Handler handler) = 0;
  // Serves the files of folder `dir` under `urlPath`. A path with a ".." segment, raw or
  // percent-encoded, is answered 404.
  virtual std::unique_ptr<Token> addDirectory(const std::string& urlPath, const std::string& dir) = 0;
  // Websocket endpoints on the server's own address and port; `maxConnections` 0 means no limit.
  // A client beyond the limit is closed right after its opening, with close code 1013 ("try again
  // later") and a reason. A message holds at most 1 MiB (beyond: 1009); a text message that is not
  // UTF-8 is closed with 1007, a frame no client may send (unmasked, a fragmented or long control
  // frame, an unknown opcode) with 1002; a peer that lets 256 KiB of frames to it pile up (answers
  // to its pings included) is closed as stalled with 1013, which it hears once it reads again; a
  // peer that takes nothing of a write for 5 s is dropped, its close frame unsent. When a client
  // finds the endpoint full, the connections whose peers have been silent for a while are pinged,
  // and those that do not answer within seconds are closed (1011), so that peers doing nothing
  // cannot hold the places.
  virtual std::unique_ptr<Token> addTextWebsocket(const std::string& path, websocket::ReaderFactory readerFactory,
                                                  unsigned long maxConnections) = 0;
  virtual std::unique_ptr<Token> addBinaryWebsocket(const std::string& path, websocket::ReaderFactory readerFactory,
                                                    unsigned long maxConnections) = 0;
  // This build serves no TLS: always throws std::logic_error "Server doesn't support TLS".
  virtual void addCertificate(const std::string& cert, const std::string& key, const std::string& password) = 0;
  // A connection must send each request head whole within `deadline` of its first byte (the first
  // head: of the connection's opening; 10 s unless set), or it is closed. Of one peer address at
  // most 128 connections wait for their heads (a newer one closes the oldest) and at most 256 are
  // open (a newer one closes the peer's idlest: one between requests before one whose request is
  // under way).
  virtual void setRequestHeadDeadline(std::chrono::milliseconds deadline) = 0;
  // A connection idle between requests for `deadline` (30 s unless set) is closed, and so is one
  // whose request body has not come whole within it. Websockets are not judged by it.
  virtual void setIdleDeadline(std::chrono::milliseconds deadline) = 0;
  // Opens the port; a second call does nothing. When the process runs short of descriptors, the
  // port stays open: a newcomer takes the place of an idle connection of the address that holds
  // the most, or waits in the backlog, and a request that cannot be taken within seconds is
  // answered 503 (never closed unanswered).
  virtual void start() = 0;
  // The bound TCP port. Throws std::runtime_error "Server not started" before start().
  virtual int port() = 0;
};

// `url`: "http://" host [":" port]; host "*" listens on every interface, port 0 on a free port.
// Nothing listens before start(). Throws std::logic_error for "https" (no TLS in this build) and
// std::runtime_error "<nng step>: <error>" when NNG refuses the URL or the address.
std::shared_ptr<Server> createServer(const std::string& url);

}  // namespace server
}  // namespace siesta
