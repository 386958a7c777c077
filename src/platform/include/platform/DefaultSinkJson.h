#pragma once
// The session manager keeps the default output in the graph's "default" metadata as a JSON object
// {"name":"<node name>"}. The processor's audio system and the server module both read and write
// it, so they share one reader and one writer. Header-only over PipeWire's own JSON parser: only
// code that already builds against PipeWire includes it.

#include <cstdio>
#include <cstring>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <spa/utils/json.h>
#pragma GCC diagnostic pop

namespace platform {

// {"name":"xyz"} -> xyz; empty when the value holds no name.
inline std::string defaultSinkName(const char* value) {
  if (!value) return {};
  spa_json it[2];
  spa_json_init(&it[0], value, std::strlen(value));
  if (spa_json_enter_object(&it[0], &it[1]) <= 0) return {};
  char key[64];
  while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
    if (std::strcmp(key, "name") == 0) {
      char name[1024];
      if (spa_json_get_string(&it[1], name, sizeof name) <= 0) return {};
      return name;
    }
    const char* skipped;
    if (spa_json_next(&it[1], &skipped) <= 0) return {};
  }
  return {};
}

// xyz -> {"name":"xyz"}, the name escaped as a JSON string (a node name may hold quotes).
inline std::string defaultSinkValue(const std::string& name) {
  std::string out = "{\"name\":\"";
  for (char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"}";
}

}  // namespace platform
