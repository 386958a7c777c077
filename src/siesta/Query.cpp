#include <string>

#include "ServerInternal.h"

namespace siesta {
namespace server {
namespace {

// Appends the decoded `text` to `out` as a form encodes it ("+" for a space); false at a NUL, raw
// or as an escape, and at an escape that is not "%" and two hex digits.
bool appendDecoded(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
      continue;
    }
    if (text[i] == '\0') return false;
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (text.size() - i < 3) return false;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    const char c = static_cast<char>(high * 16 + low);
    if (c == '\0') return false;
    out += c;
    i += 2;
  }
  return true;
}

}  // namespace

bool parseQuery(std::string_view query, std::map<std::string, std::string>& arguments) {
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    const size_t equals = pair.find('=');
    // A pair without a name or a value names no argument.
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == pair.size()) {
      std::string unused;
      if (!appendDecoded(pair, unused)) return false;
      continue;
    }
    std::string name;
    std::string value;
    if (!appendDecoded(pair.substr(0, equals), name) || !appendDecoded(pair.substr(equals + 1), value)) return false;
    arguments.emplace(std::move(name), std::move(value));  // a repeated name keeps its first value
  }
  return true;
}

}  // namespace server
}  // namespace siesta
