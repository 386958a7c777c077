#pragma once
// Finds the content of a request: the first registered provider whose pattern matches the whole
// decoded path produces the body.

#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "server/http/Reply.h"
#include "server/http/Request.h"

namespace http {
namespace server {

using content_provider = std::function<std::string(const std::string& path)>;
using content_transformer = std::function<void(std::string& content)>;

class request_handler {
 public:
  request_handler() = default;
  request_handler(const request_handler&) = delete;
  request_handler& operator=(const request_handler&) = delete;

  // Registrations may come from any thread, a running provider included. Throws std::regex_error
  // for an invalid pattern.
  void add_content_provider(const std::string& pattern, content_provider provider);
  void add_transformer(const std::string& pattern, content_transformer transformer);

  void handle_request(const request& req, reply& rep) const;

  // '+' becomes a blank and "%XY" the byte XY; false when a '%' is not followed by a number.
  static bool url_decode(const std::string& in, std::string& out);

 private:
  template <typename F>
  struct entry {
    std::regex pattern;
    F function;
  };

  mutable std::mutex m_mutex;
  std::vector<entry<content_provider>> m_providers;
  std::vector<entry<content_transformer>> m_transformers;
};

}  // namespace server
}  // namespace http
