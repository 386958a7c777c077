/*
 * Maps a file extension to its MIME type by scanning a small fixed table.
 */
#include "server/http/MimeTypes.h"

namespace http {
namespace server {
namespace mime_types {
namespace {

struct mapping {
  const char* extension;
  const char* mime_type;
};

const mapping mappings[] = {
    {"gif", "image/gif"}, {"htm", "text/html"},     {"html", "text/html"}, {"jpg", "image/jpeg"},
    {"png", "image/png"}, {"svg", "image/svg+xml"}, {"xml", "text/xml"},
};

}  // namespace

// The match is exact and case-sensitive, without a dot: "png" gives image/png, while "PNG", ".png"
// and an empty extension fall through to text/plain.
std::string extension_to_type(const std::string& extension) {
  for (const auto& m : mappings)
    if (extension == m.extension) return m.mime_type;
  return "text/plain";
}

}  // namespace mime_types
}  // namespace server
}  // namespace http
