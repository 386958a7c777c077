/*
 * Serves the files of one folder over HTTP for the request paths under a URL prefix. The
 * constructor registers a tree handler with the server and the destructor takes it back, so the
 * server must outlive the object. For each request, a static callback finds the object through the
 * handler's data; the path is then cut to its part after the prefix, split and decoded into
 * segments, and joined to the folder. The file is read whole, and each request ends by finishing
 * its aio once, with a response or an error code.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "ServerInternal.h"

namespace siesta {
namespace server {
namespace {

// Content types by file extension (lower case), for what a web interface is made of.
const std::map<std::string, std::string>& contentTypes() {
  static const std::map<std::string, std::string> types = {
      {"html", "text/html; charset=UTF-8"},
      {"htm", "text/html; charset=UTF-8"},
      {"css", "text/css; charset=UTF-8"},
      {"js", "application/javascript"},
      {"mjs", "application/javascript"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=UTF-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
  };
  return types;
}

std::string contentTypeOf(const std::string& file) {
  // Searching for a slash as well keeps a dot in a folder name from counting: "v1.2/README" stops
  // at the slash and gets the default type, while "app.min.JS" yields "js".
  const size_t dot = file.find_last_of("./");
  if (dot == std::string::npos || file[dot] != '.') return "application/octet-stream";
  std::string ext = file.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto it = contentTypes().find(ext);
  return it == contentTypes().end() ? "application/octet-stream" : it->second;
}

// Percent-decodes one path segment; false for a malformed escape.
bool decodeSegment(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must be present: "%4" has size 2 and fails at i = 0, while "%41" passes and
    // becomes 4 * 16 + 1 = 65, "A".
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// The folder-relative file a request path names, as decoded segments. False for a path that
// leaves the folder or cannot name a file in it: a ".." segment (raw or percent-encoded), a
// segment that decodes to a "/", "\" or NUL, or a malformed escape.
bool relativeSegments(const std::string& rest, std::vector<std::string>& segments) {
  segments.clear();
  size_t start = 0;
  // With <= an empty rest still gets one pass, giving an empty segment that is skipped; no
  // segments means the folder itself.
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string raw = rest.substr(start, end - start);
    std::string segment;
    if (!decodeSegment(raw, segment)) return false;
    // Splitting came before decoding, so "a%2Fb" arrives here as the single segment "a/b" and is
    // refused. The explicit length 3 keeps the NUL in the set.
    if (segment == ".." || segment.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
    if (!segment.empty() && segment != ".") segments.push_back(segment);
    start = end + 1;
  }
  return true;
}

// Ends the request with an error page; if even that cannot be allocated, the aio carries the nng
// error instead.
void finishWithError(nng_aio* aio, uint16_t status) {
  nng_http_res* res = nullptr;
  const int rv = nng_http_res_alloc_error(&res, status);
  if (rv != 0) {
    nng_aio_finish(aio, rv);
    return;
  }
  nng_aio_set_output(aio, 0, res);
  nng_aio_finish(aio, 0);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

StaticDirectory::StaticDirectory(nng_http_server* server, const std::string& urlPath, const std::string& dir)
    : m_server(server), m_urlPath(urlPath), m_dir(dir) {
  int rv = nng_http_handler_alloc(&m_handler, urlPath.c_str(), &StaticDirectory::handle);
  if (rv != 0) fatal("nng_http_handler_alloc", rv);
  const char* step = nullptr;
  if ((rv = nng_http_handler_set_tree(m_handler)) != 0)
    step = "nng_http_handler_set_tree";
  else if ((rv = nng_http_handler_set_data(m_handler, this, nullptr)) != 0)
    step = "nng_http_handler_set_data";
  else if ((rv = nng_http_server_add_handler(m_server, m_handler)) != 0)
    step = "nng_http_handler_add_handler";
  if (step) {
    // Freed here because the destructor does not run for an object whose constructor has not
    // finished.
    nng_http_handler_free(m_handler);
    fatal(step, rv);
  }
}

StaticDirectory::~StaticDirectory() {
  // Removed from the server before it is freed, so that no new request is routed to a freed
  // handler.
  nng_http_server_del_handler(m_server, m_handler);
  nng_http_handler_free(m_handler);
}

void StaticDirectory::handle(nng_aio* aio) {
  nng_http_handler* h = static_cast<nng_http_handler*>(nng_aio_get_input(aio, 1));
  nng_http_req* req = static_cast<nng_http_req*>(nng_aio_get_input(aio, 0));
  static_cast<const StaticDirectory*>(nng_http_handler_get_data(h))->serve(req, aio);
}

void StaticDirectory::serve(nng_http_req* req, nng_aio* aio) const {
  std::string path = nng_http_req_get_uri(req);
  path = path.substr(0, path.find_first_of("?#"));  // a query or fragment names no file
  if (path.compare(0, m_urlPath.size(), m_urlPath) != 0) return finishWithError(aio, NNG_HTTP_STATUS_NOT_FOUND);
  std::vector<std::string> segments;
  if (!relativeSegments(path.substr(m_urlPath.size()), segments))
    return finishWithError(aio, NNG_HTTP_STATUS_NOT_FOUND);

  std::string file = m_dir;
  for (const std::string& s : segments) file += "/" + s;
  if (isDirectory(file)) {
    std::string index;
    // The order decides: index.html wins when both exist. A folder with neither is answered 404,
    // never listed.
    for (const char* name : {"index.html", "index.htm"}) {
      const std::string candidate = file + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        index = candidate;
        break;
      }
    }
    if (index.empty()) return finishWithError(aio, NNG_HTTP_STATUS_NOT_FOUND);
    file = index;
  }

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return finishWithError(aio, errno == EACCES ? NNG_HTTP_STATUS_FORBIDDEN : NNG_HTTP_STATUS_NOT_FOUND);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return finishWithError(aio, errno == EACCES ? NNG_HTTP_STATUS_FORBIDDEN : NNG_HTTP_STATUS_NOT_FOUND);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return finishWithError(aio, NNG_HTTP_STATUS_INTERNAL_SERVER_ERROR);

  nng_http_res* res = nullptr;
  int rv = nng_http_res_alloc(&res);
  if (rv != 0) return nng_aio_finish(aio, rv);
  // The response gets its own copy, since content dies on return. For a folder, file now names the
  // index page, so the type is that of HTML.
  if ((rv = nng_http_res_copy_data(res, content.data(), content.size())) != 0 ||
      (rv = nng_http_res_set_header(res, "Content-Type", contentTypeOf(file).c_str())) != 0) {
    // Still ours until it is set as the aio's output, so a failure must free it.
    nng_http_res_free(res);
    return nng_aio_finish(aio, rv);
  }
  nng_aio_set_output(aio, 0, res);
  nng_aio_finish(aio, 0);
}

}  // namespace server
}  // namespace siesta
