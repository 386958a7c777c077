/*
 * Cuts text into trimmed lines, turns such lines into a name-to-value map, and fills placeholders
 * in a template from a map of that type. The splitting functions share the trim helpers, and no
 * state is kept between calls.
 */
#include "server/TextUtilities.h"

#include <cctype>

namespace utility {
namespace {
// The cast matters: std::isspace is undefined for a negative char, which bytes past 0x7f can be.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
}  // namespace

std::string ltrim(std::string&& text) {
  std::size_t first = 0;
  while (first < text.size() && isSpace(text[first])) ++first;
  text.erase(0, first);
  return std::move(text);
}

std::string rtrim(std::string&& text) {
  std::size_t end = text.size();
  while (end > 0 && isSpace(text[end - 1])) --end;
  text.erase(end);
  return std::move(text);
}

std::string trim(std::string&& text) { return ltrim(rtrim(std::move(text))); }

std::string to_upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Cuts at the first separator only, so "Host: a:80" gives {"HOST", "a:80"}. Without a separator
// the text comes back as the name, neither trimmed nor upper-cased.
std::pair<std::string, std::string> split(std::string text, char separator) {
  const auto at = text.find(separator);
  if (at == std::string::npos) return {std::move(text), std::string()};
  return {to_upper(trim(text.substr(0, at))), trim(text.substr(at + 1))};
}

// Only text followed by a separator becomes a line: "a\n\nb" gives just "a", since blank lines are
// skipped and the tail is left out.
std::vector<std::string> split_lines(std::string text, char separator) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
    auto line = trim(text.substr(start, at - start));
    if (!line.empty()) lines.push_back(std::move(line));
    start = at + 1;
  }
  return lines;
}

HeaderMap extract_headers(std::vector<std::string> lines) {
  HeaderMap headers;
  for (auto& line : lines) {
    auto [name, value] = split(std::move(line), ':');
    if (name.empty()) continue;
    headers.emplace(std::move(name), std::move(value));  // keeps the first value of a name
  }
  return headers;
}

std::string replace_in_string(std::string text, HeaderMap values) {
  std::size_t from = 0;
  for (;;) {
    const auto open = text.find("{{", from);
    if (open == std::string::npos) break;
    const auto close = text.find("}}", open + 2);
    if (close == std::string::npos) break;
    const auto name = text.substr(open + 2, close - open - 2);
    const auto found = values.find(name);
    const std::string value = found == values.end() ? std::string() : found->second;
    text.replace(open, close + 2 - open, value);
    // Resuming after the inserted value keeps braces inside it from being expanded again, which
    // could otherwise loop forever.
    from = open + value.size();
  }
  return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace utility
