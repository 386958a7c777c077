#include "server/http/RequestHandler.h"

#include <iostream>
#include <sstream>
#include <stdexcept>

#include "server/http/MimeTypes.h"

namespace http {
namespace server {
namespace {

// libstdc++ fills a process-wide character table lazily while it compiles a pattern, without a
// lock; two servers registering routes at once would race on it.
std::regex compile(const std::string& pattern) {
  static std::mutex compiling;
  std::lock_guard<std::mutex> lock(compiling);
  return std::regex(pattern, std::regex::ECMAScript);
}

}  // namespace

void request_handler::add_content_provider(const std::string& pattern, content_provider provider) {
  entry<content_provider> e{compile(pattern), std::move(provider)};
  std::lock_guard<std::mutex> lock(m_mutex);
  m_providers.push_back(std::move(e));
}

void request_handler::add_transformer(const std::string& pattern, content_transformer transformer) {
  entry<content_transformer> e{compile(pattern), std::move(transformer)};
  std::lock_guard<std::mutex> lock(m_mutex);
  m_transformers.push_back(std::move(e));
}

void request_handler::handle_request(const request& req, reply& rep) const {
  std::string path;
  if (!url_decode(req.uri, path) || path.empty() || path[0] != '/' || path.find("..") != std::string::npos) {
    rep = reply::stock_reply(reply::bad_request);
    return;
  }
  if (path.back() == '/') path += "index.html";

  std::string extension;
  const auto lastSlash = path.find_last_of('/');
  const auto lastDot = path.find_last_of('.');
  if (lastDot != std::string::npos && lastDot > lastSlash) extension = path.substr(lastDot + 1);

  try {
    rep.status = reply::ok;
    // The function is copied out under the lock and called without it, so a provider may register
    // further routes (the description document registers its icons) without deadlock, and a
    // registration from another thread never disturbs a search.
    content_provider provider;
    content_transformer transformer;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (const auto& e : m_providers) {
        if (std::regex_match(path, e.pattern)) {
          provider = e.function;
          break;
        }
      }
      for (const auto& e : m_transformers) {
        if (std::regex_match(path, e.pattern)) {
          transformer = e.function;
          break;
        }
      }
    }
    if (!provider) throw std::runtime_error("no content match");
    rep.content = provider(path);
    if (transformer) transformer(rep.content);
    rep.headers.clear();
    rep.headers.push_back({"Content-Length", std::to_string(rep.content.size())});
    rep.headers.push_back({"Content-Type", mime_types::extension_to_type(extension)});
  } catch (const std::exception& e) {
    std::cerr << "Exception: " << e.what() << std::endl;
    rep = reply::stock_reply(reply::not_found);
  }
}

bool request_handler::url_decode(const std::string& in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (i + 3 > in.size()) return false;
      std::istringstream is(in.substr(i + 1, 2));
      int value = 0;
      if (!(is >> std::hex >> value)) return false;
      out += static_cast<char>(value & 0xff);
      i += 2;
    } else if (in[i] == '+') {
      out += ' ';
    } else {
      out += in[i];
    }
  }
  return true;
}

}  // namespace server
}  // namespace http
