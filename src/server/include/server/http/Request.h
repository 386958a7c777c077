#pragma once

#include <string>
#include <vector>

namespace http {
namespace server {

struct header {
  std::string name;
  std::string value;
};

// One request as received: the target is not decoded.
struct request {
  std::string method;
  std::string uri;
  int http_version_major = 0;
  int http_version_minor = 0;
  std::vector<header> headers;
};

}  // namespace server
}  // namespace http
