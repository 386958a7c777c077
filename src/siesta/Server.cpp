#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string_view>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ServerInternal.h"
#include "log/log.h"
#include "siesta/Server.h"

namespace siesta {
namespace server {

void fatal(const char* name, int code) { throw std::runtime_error(std::string(name) + ": " + nng_strerror(code)); }

void setStatus(nng_http_res* res, uint16_t status, const std::string& reason) {
  nng_http_res_set_status(res, status);
  if (reason.empty()) return;
  std::string phrase = reason;
  for (char& c : phrase)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  nng_http_res_set_reason(res, phrase.c_str());
}

namespace {

// The largest request body a route receives; a longer one is answered 400 by the HTTP layer.
constexpr size_t kMaxBody = 0x20000;
// The longest request URI matched against the routes. The standard library's regular expressions
// recurse once per character, so a URI of some ten thousand characters would exhaust a worker
// thread's stack; such a request is answered 414 before it is read any further.
constexpr size_t kMaxUri = 4096;

class RouteTokenImpl : public Token {
 public:
  explicit RouteTokenImpl(std::function<void()> remove) : m_remove(std::move(remove)) {}
  ~RouteTokenImpl() override { m_remove(); }

 private:
  std::function<void()> m_remove;
};

class RequestImpl : public rest::Request {
 public:
  // Throws siesta::Exception 400 for a query that does not decode.
  explicit RequestImpl(nng_http_req* req) : m_req(req), m_uri(nng_http_req_get_uri(req)) {
    const size_t q = m_uri.find('?');
    m_path = m_uri.substr(0, q);
    if (q != std::string::npos && !parseQuery(std::string_view(m_uri).substr(q + 1), m_queries))
      throw Exception(HttpStatus::BAD_REQUEST, "Malformed percent escape in the query");
  }

  std::string getUri() const override { return m_uri; }
  HttpMethod getMethod() const override {
    const std::string text = nng_http_req_get_method(m_req);
    for (HttpMethod m : {HttpMethod::POST, HttpMethod::PUT, HttpMethod::GET, HttpMethod::PATCH, HttpMethod::DELETE})
      if (text == method_str(m)) return m;
    throw std::runtime_error("non recognized method: " + text);
  }
  const std::map<std::string, std::string>& getUriParameters() const override { return m_uriParameters; }
  const std::map<std::string, std::string>& getQueries() const override { return m_queries; }
  std::string getHeader(const std::string& name) const override {
    const char* value = nng_http_req_get_header(m_req, name.c_str());
    return value ? value : "";
  }
  std::string getBody() const override { return m_body; }

  const std::string& path() const { return m_path; }
  std::map<std::string, std::string>& uriParameters() { return m_uriParameters; }
  void takeBody() {
    void* data = nullptr;
    size_t size = 0;
    nng_http_req_get_data(m_req, &data, &size);
    if (data && size > 0) m_body.assign(static_cast<const char*>(data), size);
  }

 private:
  nng_http_req* m_req;
  std::string m_uri;
  std::string m_path;
  std::map<std::string, std::string> m_uriParameters;
  std::map<std::string, std::string> m_queries;
  std::string m_body;
};

class ResponseImpl : public rest::Response {
 public:
  explicit ResponseImpl(nng_http_res* res) : m_res(res) {}
  void addHeader(const std::string& name, const std::string& value) override {
    if (nng_http_res_add_header(m_res, name.c_str(), value.c_str()) != 0)
      throw std::runtime_error("Failed to set response header");
  }
  void setBody(const void* data, size_t size) override {
    // An empty body is no allocation: the HTTP layer would report one of 0 bytes as out of memory.
    const int rv = size == 0 ? nng_http_res_set_data(m_res, nullptr, 0) : nng_http_res_copy_data(m_res, data, size);
    if (rv != 0) fatal("nng_http_res_copy_data", rv);
  }
  void setBody(const std::string& body) override { setBody(body.data(), body.size()); }

 private:
  nng_http_res* m_res;
};

// The public addresses of our servers, as "host port"; a second server on one of them is refused,
// as a second bind of the address would be. Port 0 stands for the server's own port until it
// listens.
std::mutex s_heldMutex;
std::set<std::string> s_held;

// The request head's deadline unless the server is told otherwise.
constexpr std::chrono::milliseconds kHeadDeadline{10000};
// How long a connection may idle between requests, or take to send a body, unless told otherwise:
// as long as established servers keep an idle connection.
constexpr std::chrono::milliseconds kIdleDeadline{30000};

std::string addressKey(const nng_url* url, int port) {
  return std::string(url->u_hostname) + " " + std::to_string(port);
}

// A listening, non-blocking socket on the URL's address. Throws through fatal
// "nng_http_server_start" when it cannot be had.
int listenOn(const nng_url* url) {
  const std::string host = url->u_hostname;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = url->u_port[0] ? url->u_port : "80";
  if (getaddrinfo(host.empty() || host == "*" ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
    fatal("nng_http_server_start", NNG_EADDRINVAL);
  // The first of the address's forms that takes the bind (an IPv6 form may not, where the
  // system has no IPv6).
  int fd = -1;
  int error = 0;
  for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      if (error == 0) error = errno;
      continue;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      if (error == 0 || error == EAFNOSUPPORT) error = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) return fd;
  switch (error) {
    case EADDRINUSE:
      fatal("nng_http_server_start", NNG_EADDRINUSE);
    case EACCES:
      fatal("nng_http_server_start", NNG_EPERM);
    case EADDRNOTAVAIL:
      fatal("nng_http_server_start", NNG_EADDRINVAL);
    case EMFILE:
    case ENFILE:
      fatal("nng_http_server_start", NNG_ENOFILES);
    default:
      throw std::runtime_error(std::string("nng_http_server_start: ") + std::strerror(error));
  }
}

class ServerImpl : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  // `server`: the HTTP layer, listening on a loopback port of its own.
  ServerImpl(nng_url* url, nng_http_server* server, uint16_t backendPort)
      : m_url(url), m_server(server), m_backendPort(backendPort), m_held(addressKey(url, std::atoi(url->u_port))) {}

  ~ServerImpl() override {
    // Websockets close first, their close frames passing the front.
    m_websockets.clear();
    m_front.reset();
    nng_http_server_stop(m_server);
    {
      std::lock_guard<std::mutex> lock(s_heldMutex);
      s_held.erase(m_held);
    }
    nng_http_server_release(m_server);
    nng_url_free(m_url);
  }

  void setRequestHeadDeadline(std::chrono::milliseconds deadline) override {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_headDeadline = deadline;
    if (m_front) m_front->setHeadDeadline(deadline);
  }

  void setIdleDeadline(std::chrono::milliseconds deadline) override {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_idleDeadline = deadline;
    if (m_front) m_front->setIdleDeadline(deadline);
  }

  std::unique_ptr<Token> addRoute(HttpMethod method, const std::string& path, rest::Handler handler) override {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const std::string methodText = method_str(method);

    // The base path is the text before the first "." or ":", less a "/" before it.
    const size_t special = path.find_first_of(".:");
    std::string base = path;
    if (special != std::string::npos) {
      base = path.substr(0, special);
      if (special >= 2 && path[special - 1] == '/') base.pop_back();
    }

    auto route = std::make_shared<Route>();
    static const std::regex parameter(":([^/]+)");
    std::string pattern;
    auto last = path.cbegin();
    for (std::sregex_iterator it(path.begin(), path.end(), parameter), end; it != end; ++it) {
      pattern.append(last, path.cbegin() + it->position(0));
      pattern += "([^/]+)";
      route->names.push_back((*it)[1].str());
      last = path.cbegin() + it->position(0) + it->length(0);
    }
    pattern.append(last, path.cend());
    route->regex = std::regex(pattern, std::regex::ECMAScript);
    route->handler = std::move(handler);

    auto& bases = m_routes[methodText];
    auto found = bases.find(base);
    if (found == bases.end()) {
      nng_http_handler* h = nullptr;
      int rv = nng_http_handler_alloc(&h, base.c_str(), &ServerImpl::handle);
      if (rv != 0) fatal("nng_http_handler_alloc", rv);
      const auto fail = [&](const char* step) {
        nng_http_handler_free(h);
        if (bases.empty()) m_routes.erase(methodText);
        fatal(step, rv);
      };
      if (special != std::string::npos && (rv = nng_http_handler_set_tree(h)) != 0) fail("nng_http_handler_set_tree");
      if ((rv = nng_http_handler_set_data(h, this, nullptr)) != 0) fail("nng_http_handler_set_data");
      if ((rv = nng_http_handler_set_method(h, methodText.c_str())) != 0) fail("nng_http_handler_set_method");
      if ((rv = nng_http_handler_collect_body(h, true, kMaxBody)) != 0) fail("nng_http_handler_collect_body");
      if ((rv = nng_http_server_add_handler(m_server, h)) != 0) fail("nng_http_handler_add_handler");
      found = bases.emplace(base, BasePath{h, {}}).first;
    }
    const int id = found->second.routes.empty() ? 1 : found->second.routes.rbegin()->first + 1;
    found->second.routes.emplace(id, std::move(route));

    auto self = shared_from_this();
    return std::make_unique<RouteTokenImpl>([self, methodText, base, id] { self->removeRoute(methodText, base, id); });
  }

  std::unique_ptr<Token> addDirectory(const std::string& urlPath, const std::string& dir) override {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto directory = std::make_unique<StaticDirectory>(m_server, urlPath, dir);
    const int id = m_directories.empty() ? 1 : m_directories.rbegin()->first + 1;
    m_directories.emplace(id, std::move(directory));
    auto self = shared_from_this();
    return std::make_unique<RouteTokenImpl>([self, id] {
      std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
      self->m_directories.erase(id);
    });
  }

  std::unique_ptr<Token> addTextWebsocket(const std::string& path, websocket::ReaderFactory readerFactory,
                                          unsigned long maxConnections) override {
    return addWebsocket(path, true, std::move(readerFactory), maxConnections);
  }
  std::unique_ptr<Token> addBinaryWebsocket(const std::string& path, websocket::ReaderFactory readerFactory,
                                            unsigned long maxConnections) override {
    return addWebsocket(path, false, std::move(readerFactory), maxConnections);
  }

  void addCertificate(const std::string&, const std::string&, const std::string&) override {
    throw std::logic_error("Server doesn't support TLS");
  }

  void start() override {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_started) return;
    m_listener = listenOn(m_url);
    m_front = createFront(m_listener, m_backendPort, m_headDeadline, m_idleDeadline);
    m_started = true;
    const std::string bound = addressKey(m_url, boundPort());
    std::lock_guard<std::mutex> held(s_heldMutex);
    if (bound != m_held) {
      s_held.erase(m_held);
      s_held.insert(bound);
      m_held = bound;
    }
  }

  int port() override {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_started) throw std::runtime_error("Server not started");
    return boundPort();
  }

 private:
  struct Route {
    std::regex regex;
    std::vector<std::string> names;
    rest::Handler handler;
  };
  struct BasePath {
    nng_http_handler* handler;
    std::map<int, std::shared_ptr<const Route>> routes;
  };
  int boundPort() {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }

  std::unique_ptr<Token> addWebsocket(const std::string& path, bool text, websocket::ReaderFactory readerFactory,
                                      unsigned long maxConnections) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto endpoint = createWebsocketEndpoint(m_server, path, text, std::move(readerFactory), maxConnections);
    const int id = m_websockets.empty() ? 1 : m_websockets.rbegin()->first + 1;
    m_websockets.emplace(id, std::move(endpoint));
    auto self = shared_from_this();
    return std::make_unique<RouteTokenImpl>([self, id] { self->removeWebsocket(id); });
  }

  void removeWebsocket(int id) {
    std::unique_ptr<WebsocketEndpoint> endpoint;
    {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      auto it = m_websockets.find(id);
      if (it == m_websockets.end()) return;
      endpoint = std::move(it->second);
      m_websockets.erase(it);
    }
    // Destroyed outside the lock: it waits for its connections' callbacks.
    endpoint.reset();
  }

  void removeRoute(const std::string& methodText, const std::string& base, int id) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto m = m_routes.find(methodText);
    if (m == m_routes.end()) return;
    auto b = m->second.find(base);
    if (b == m->second.end()) return;
    b->second.routes.erase(id);
    if (b->second.routes.empty()) {
      nng_http_server_del_handler(m_server, b->second.handler);
      nng_http_handler_free(b->second.handler);
      m->second.erase(b);
      if (m->second.empty()) m_routes.erase(m);
    }
  }

  static void handle(nng_aio* aio) {
    nng_http_handler* h = static_cast<nng_http_handler*>(nng_aio_get_input(aio, 1));
    static_cast<ServerImpl*>(nng_http_handler_get_data(h))->serve(aio);
  }

  void serve(nng_aio* aio) {
    nng_http_req* req = static_cast<nng_http_req*>(nng_aio_get_input(aio, 0));
    nng_http_res* res = nullptr;
    const int rv = nng_http_res_alloc(&res);
    if (rv != 0) {
      nng_aio_finish(aio, rv);
      return;
    }
    ResponseImpl response(res);
    try {
      if (std::strlen(nng_http_req_get_uri(req)) > kMaxUri) {
        nng_http_res_set_status(res, static_cast<uint16_t>(HttpStatus::URI_TOO_LONG));
      } else {
        // Read and matched outside the lock: one client's long request holds up no other.
        RequestImpl request(req);
        const std::string& path = request.path();
        std::vector<std::shared_ptr<const Route>> candidates;
        {
          std::lock_guard<std::recursive_mutex> lock(m_mutex);
          const auto m = m_routes.find(nng_http_req_get_method(req));
          if (m != m_routes.end()) {
            for (const auto& [base, basePath] : m->second) {
              if (path.find(base) == std::string::npos) continue;
              for (const auto& [id, route] : basePath.routes) candidates.push_back(route);
            }
          }
        }
        std::shared_ptr<const Route> match;
        std::smatch groups;
        for (const auto& route : candidates) {
          if (std::regex_match(path, groups, route->regex)) {
            match = route;
            break;
          }
        }
        if (!match) {
          nng_http_res_set_status(res, NNG_HTTP_STATUS_NOT_FOUND);
        } else {
          const size_t captured = groups.size() - 1;
          if (captured > 0) {
            if (captured != match->names.size()) throw std::runtime_error("Uri parameter error");
            for (size_t i = 0; i < captured; ++i) request.uriParameters().emplace(match->names[i], groups[i + 1].str());
          }
          request.takeBody();
          // Other requests and registrations go on while the handler runs; a route removed
          // meanwhile lives on until its handler returns.
          match->handler(request, response);
        }
      }
    } catch (const siesta::Exception& e) {
      setStatus(res, static_cast<uint16_t>(e.status), e.message);
    } catch (const std::exception& e) {
      setStatus(res, NNG_HTTP_STATUS_INTERNAL_SERVER_ERROR, e.what());
    } catch (...) {
      setStatus(res, NNG_HTTP_STATUS_INTERNAL_SERVER_ERROR, "Unknown error");
    }
    // An answer without a body still says so; a client would otherwise wait for the connection
    // to close. Answers that never have a body (204, 304) carry no length of 0: a 304's length is
    // the one its handler gives for the content it stands for.
    void* data = nullptr;
    size_t size = 0;
    nng_http_res_get_data(res, &data, &size);
    const uint16_t status = nng_http_res_get_status(res);
    if (size == 0 && status != NNG_HTTP_STATUS_NO_CONTENT && status != NNG_HTTP_STATUS_NOT_MODIFIED)
      nng_http_res_set_header(res, "Content-Length", "0");
    nng_aio_set_output(aio, 0, res);
    nng_aio_finish(aio, 0);
  }

  std::recursive_mutex m_mutex;
  nng_url* m_url;
  nng_http_server* m_server;
  uint16_t m_backendPort;
  std::string m_held;
  std::chrono::milliseconds m_headDeadline = kHeadDeadline;
  std::chrono::milliseconds m_idleDeadline = kIdleDeadline;
  int m_listener = -1;  // owned by m_front
  std::unique_ptr<Front> m_front;
  bool m_started = false;
  // Base paths in descending byte order, so a longer path is tried before its own prefix.
  std::map<std::string, std::map<std::string, BasePath, std::greater<std::string>>> m_routes;
  std::map<int, std::unique_ptr<StaticDirectory>> m_directories;
  std::map<int, std::unique_ptr<WebsocketEndpoint>> m_websockets;
};

}  // namespace

std::shared_ptr<Server> createServer(const std::string& url) {
  nng_url* parsed = nullptr;
  int rv = nng_url_parse(&parsed, url.c_str());
  if (rv != 0) fatal("nng_url_parse", rv);
  if (std::string(parsed->u_scheme) == "https") {
    nng_url_free(parsed);
    throw std::logic_error("SIESTA_ENABLE_TLS must be set to ON for https");
  }
  if (std::string(parsed->u_scheme) != "http") {
    nng_url_free(parsed);
    fatal("nng_http_server_hold", NNG_EADDRINVAL);
  }
  const std::string key = addressKey(parsed, std::atoi(parsed->u_port));
  std::lock_guard<std::mutex> lock(s_heldMutex);
  if (s_held.count(key) != 0) {
    nng_url_free(parsed);
    fatal("nng_http_server_hold", NNG_EADDRINUSE);
  }
  // The HTTP layer listens on a loopback port of its own, taken at once: NNG would hand a second
  // hold of port 0 the same server until the first listens.
  nng_url* inner = nullptr;
  nng_http_server* server = nullptr;
  nng_sockaddr sa{};
  if ((rv = nng_url_parse(&inner, "http://127.0.0.1:0")) != 0) {
    nng_url_free(parsed);
    fatal("nng_url_parse", rv);
  }
  rv = nng_http_server_hold(&server, inner);
  nng_url_free(inner);
  if (rv != 0) {
    nng_url_free(parsed);
    fatal("nng_http_server_hold", rv);
  }
  const char* step = "nng_http_server_start";
  if ((rv = nng_http_server_start(server)) != 0 ||
      (step = "nng_http_server_get_addr", rv = nng_http_server_get_addr(server, &sa)) != 0) {
    nng_http_server_release(server);
    nng_url_free(parsed);
    fatal(step, rv);
  }
  try {
    auto made = std::make_shared<ServerImpl>(parsed, server, ntohs(sa.s_in.sa_port));
    s_held.insert(key);
    return made;
  } catch (...) {
    nng_http_server_stop(server);
    nng_http_server_release(server);
    nng_url_free(parsed);
    throw;
  }
}

}  // namespace server
}  // namespace siesta
