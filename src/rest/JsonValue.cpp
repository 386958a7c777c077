#include "rest/JsonValue.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace rest {

nlohmann::json readJsonValue(std::string_view text) {
  using json = nlohmann::json;
  // The parser itself keeps its nesting on a stack of its own; the callback stops it at the bound
  // before any deeper value is built.
  const json::parser_callback_t bound = [](int depth, json::parse_event_t event, json& parsed) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxJsonDepth)
      throw std::invalid_argument("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    // A number beyond a double's range would be kept as infinity, which JSON cannot write back.
    if (event == json::parse_event_t::value && parsed.is_number_float() && !std::isfinite(parsed.get<double>()))
      throw std::invalid_argument("JSON number out of range");
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), bound);
  } catch (const json::exception& e) {
    throw std::invalid_argument(e.what());
  }
}

std::size_t jsonDepth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    const auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > deepest) deepest = depth + 1;
    for (const auto& member : *v) todo.emplace_back(&member, depth + 1);
  }
  return deepest;
}

}  // namespace rest
