#pragma once
// A small asynchronous HTTP/1.0 GET client, for fetching documents such as a peer's description.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

namespace utility {

struct URLDetails {
  std::string scheme;
  std::string host;
  std::int32_t port = 0;  // 0: the scheme's port
  std::string path;       // always begins with '/'
};

// Scheme, host, port and path of a URL; user information, query and fragment are dropped.
// Throws std::invalid_argument for a text that is not a URI.
URLDetails getURLDetails(const std::string& url);

class http_request : public std::enable_shared_from_this<http_request> {
 public:
  virtual ~http_request() = default;
};

// Starts a GET of target.path on context. The callback is called exactly once, through a post to
// context: (200, body); (status, "response code: <status>") for any other status; (-1, "invalid
// response") for an unreadable status line; (-1, "timeout") when nothing moved for timeoutMs.
// The request lives until it has ended, whether or not the caller keeps the handle.
// Resolves the host synchronously and throws its std::system_error when that fails.
std::shared_ptr<http_request> createHttpRequest(asio::io_context& context, const URLDetails& target,
                                                std::function<void(int, std::string)> callback, std::string accept,
                                                int timeoutMs);

}  // namespace utility
