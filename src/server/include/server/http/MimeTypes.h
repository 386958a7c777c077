#pragma once

#include <string>

namespace http {
namespace server {
namespace mime_types {

// The type of a file extension (without its dot, case-sensitive); "text/plain" for any other.
std::string extension_to_type(const std::string& extension);

}  // namespace mime_types
}  // namespace server
}  // namespace http
