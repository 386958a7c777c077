#pragma once
// JSON text from a client (a configuration value) read into a value: bounded in nesting, so that
// nothing that later walks the value recursively (writing it out, comparing it) runs deep.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace rest {

// Arrays and objects nested deeper than this are refused.
constexpr std::size_t kMaxJsonDepth = 32;

// The value the whole text holds (strict JSON: one value, blanks around it). Throws
// std::invalid_argument with the parser's reason, for nesting beyond kMaxJsonDepth, or for a
// number beyond a double's range.
nlohmann::json readJsonValue(std::string_view text);

// The depth of a value: 0 for a number, string, boolean or null, one more than its deepest member
// for an array or object. Walks without recursion.
std::size_t jsonDepth(const nlohmann::json& value);

}  // namespace rest
