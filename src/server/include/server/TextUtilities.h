#pragma once
// Small text helpers of the discovery side: header lines of SSDP requests and {{name}} placeholders.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace utility {

using HeaderMap = std::map<std::string, std::string>;

// White space is what isspace() accepts in the "C" locale.
std::string trim(std::string&& text);
std::string ltrim(std::string&& text);
std::string rtrim(std::string&& text);
std::string to_upper(std::string text);

// At the first separator: (the part before it trimmed and upper-cased, the part after it trimmed).
// Without a separator: (text unchanged, "").
std::pair<std::string, std::string> split(std::string text, char separator);

// Every piece that ends with a separator, trimmed, empty pieces dropped. The text after the last
// separator is not a line (a datagram's unterminated tail is not taken).
std::vector<std::string> split_lines(std::string text, char separator);

// "Name: value" lines to a map keyed by the upper-cased name; the first line of a name wins and
// lines with an empty name are skipped. A line without ':' becomes a name with an empty value.
HeaderMap extract_headers(std::vector<std::string> lines);

// Replaces every "{{name}}" by values[name] ("" when absent). Inserted values are never expanded.
std::string replace_in_string(std::string text, HeaderMap values);

// True when part occurs in text (always for an empty part).
bool contains(const std::string& text, const std::string& part);

}  // namespace utility
