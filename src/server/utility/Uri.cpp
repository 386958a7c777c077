/*
 * Splits a URI into its components once, at construction, so an object that exists has parsed
 * successfully and malformed text surfaces as an exception. The scheme is cut off first, then the
 * content up to '?' or '#', then query and fragment. Host, port and path are filled only for the
 * hierarchical category, and their getters throw std::domain_error for any other.
 */
#include "server/Uri.h"

#include <cctype>
#include <stdexcept>

uri::uri(const std::string& text, scheme_category category, query_argument_separator separator)
    : m_category(category), m_separator(separator) {
  if (text.empty()) throw std::invalid_argument("URIs cannot be of zero length.");
  parse(text);
}

// Always throws, and parse relies on that: the code after each call assumes the check passed.
void uri::fail(const std::string& sentence, const std::string& text) const {
  throw std::invalid_argument(sentence + " Supplied URI was: \"" + text + "\".");
}

const std::string& uri::get_host() const {
  if (m_category != scheme_category::Hierarchical)
    throw std::domain_error("The host component is only valid for hierarchical URIs.");
  return m_host;
}

// The path comes without its leading '/', so a caller building a request target has to put it
// back.
const std::string& uri::get_path() const {
  if (m_category != scheme_category::Hierarchical)
    throw std::domain_error("The path component is only valid for hierarchical URIs.");
  return m_path;
}

std::uint64_t uri::get_port() const {
  if (m_category != scheme_category::Hierarchical)
    throw std::domain_error("The port component is only valid for hierarchical URIs.");
  return m_port;
}

void uri::parse(const std::string& text) {
  // Scheme: letters, digits, '+', '-', '.' up to the first ':'.
  std::size_t i = 0;
  for (; i < text.size() && text[i] != ':'; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      fail("Invalid character found in the scheme component.", text);
  }
  if (i == text.size()) fail("End of URI found while parsing the scheme.", text);
  if (i == 0) fail("Scheme component cannot be zero-length.", text);
  m_scheme = text.substr(0, i);

  const std::size_t contentStart = i + 1;
  // Whichever of '?' and '#' comes first ends the content, so neither can appear in host or path.
  std::size_t contentEnd = text.find_first_of("?#", contentStart);
  if (contentEnd == std::string::npos) contentEnd = text.size();
  m_content = text.substr(contentStart, contentEnd - contentStart);
  const std::string& content = m_content;

  if (m_category == scheme_category::Hierarchical && !content.empty()) {
    if (content.compare(0, 2, "//") == 0) {
      std::size_t pos = 2;
      if (content.find('@') != std::string::npos) {
        // For "//u:p@h" the colon is at 3 and the '@' at 5, giving user "u", password "p" and a
        // host starting at 6. A ':' found here has an '@' somewhere after it, so the next search
        // cannot fail.
        const std::size_t colon = content.find_first_of(":@", pos);
        if (colon == std::string::npos || content[colon] == '@') fail("Username must be followed by a password.", text);
        m_username = content.substr(pos, colon - pos);
        const std::size_t at = content.find('@', colon + 1);
        m_password = content.substr(colon + 1, at - colon - 1);
        pos = at + 1;
      }
      std::size_t hostEnd;
      // A bracketed host may contain colons, so it ends at ']' instead of at the first ':' or '/'.
      // The brackets stay part of the host.
      if (pos < content.size() && content[pos] == '[') {
        const std::size_t close = content.find(']', pos);
        if (close == std::string::npos)
          fail("End of content component encountered while parsing the host component.", text);
        hostEnd = close + 1;
      } else {
        hostEnd = content.find_first_of("/:", pos);
        if (hostEnd == std::string::npos) hostEnd = content.size();
      }
      m_host = content.substr(pos, hostEnd - pos);
      pos = hostEnd;
      if (pos < content.size() && content[pos] == ':') {
        // With "//h:80/a/b" the colon is at 3 and portEnd is 6, so the digits are "80" and the
        // path becomes "a/b".
        std::size_t portEnd = content.find('/', pos + 1);
        if (portEnd == std::string::npos) portEnd = content.size();
        const std::string digits = content.substr(pos + 1, portEnd - pos - 1);
        for (const char c : digits)
          if (!std::isdigit(static_cast<unsigned char>(c))) fail("Invalid character while parsing the port.", text);
        // Digits too large for the conversion throw std::out_of_range, not the
        // std::invalid_argument that fail raises.
        m_port = std::stoull(digits);  // an empty port fails with the conversion's own error
        pos = portEnd;
      }
      if (pos < content.size()) {
        if (content[pos] == '/') {
          m_pathRooted = true;
          m_path = content.substr(pos + 1);
        } else {
          m_path = content;  // text right after a bracketed host
        }
      }
    } else if (content[0] == '/') {
      // No authority here, as in "x:/a": host and port keep their initial values.
      m_pathRooted = true;
      m_path = content.substr(1);
    } else {
      m_path = content;
    }
  }

  if (contentEnd < text.size()) {
    if (text[contentEnd] == '?') {
      // The '#' is sought only after the '?'. When '#' comes first, a later '?' is simply part of
      // the fragment.
      const std::size_t hash = text.find('#', contentEnd + 1);
      m_query = text.substr(contentEnd + 1, hash == std::string::npos ? std::string::npos : hash - contentEnd - 1);
      if (hash != std::string::npos) m_fragment = text.substr(hash + 1);
    } else {
      m_fragment = text.substr(contentEnd + 1);
    }
  }

  if (!m_query.empty()) {
    const char sep = m_separator == query_argument_separator::ampersand ? '&' : ';';
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = m_query.find(sep, start);
      const std::string piece = m_query.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const std::size_t eq = piece.find('=');
      // Without '=' the whole piece is the key and its value is empty: "a=1&b" gives a="1" and
      // b="". Only the first '=' splits, so "a=b=c" keeps "b=c" as the value.
      std::string key = piece.substr(0, eq);
      std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
      // A repeated key rejects the whole URI. Empty pieces count as the key "", so "a&&b&" fails
      // on its second one.
      if (!m_queryDictionary.emplace(std::move(key), std::move(value)).second)
        throw std::invalid_argument("Bad key in the query string!");
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
}
