#pragma once
// JSON property documents: one document in memory, addressed by key paths, optionally read from a
// file and written back to it in the background, with callbacks that run after each write-back.
//
// Key paths are "/"-separated member names; "[n]" picks element n of an array ("list[1]/name").
// The empty key is the root node. A store is shared: every holder keeps a std::shared_ptr<Props>.
//
// No document is nested deeper than kMaxNesting objects and arrays: every reader, set and
// updateFrom refuse what would be, and the store stays as it was. (Far beyond any real setting;
// without a bound a small hostile file makes every save huge and printing it overflow the stack.)

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace properties {

// Handle of a change-callback registration; destroying it withdraws the callback. Once the
// destructor has returned the callback is not running and never runs again. A token keeps its
// store alive.
class CallbackToken {
 public:
  virtual ~CallbackToken() = default;

 protected:
  CallbackToken() = default;
  CallbackToken(const CallbackToken&) = delete;
  CallbackToken& operator=(const CallbackToken&) = delete;
};

constexpr std::size_t kMaxNesting = 256;

namespace detail {
// The value types a store reads and writes.
template <typename T>
inline constexpr bool isPropType =
    std::is_same_v<T, bool> || std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint64_t> ||
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, float> ||
    std::is_same_v<T, double> || std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>> ||
    std::is_same_v<T, std::vector<float>> || std::is_same_v<T, std::vector<std::int32_t>> ||
    std::is_same_v<T, std::vector<nlohmann::json>> || std::is_same_v<T, nlohmann::json>;
}  // namespace detail

class PropertiesImpl;

// Every operation holds the document's recursive lock, so a change callback may use its store.
class Props {
 public:
  virtual ~Props() = default;
  Props(const Props&) = delete;
  Props& operator=(const Props&) = delete;

  // Erases the member of exactly that name (no key path) from the root node; true when one was
  // erased. Throws the JSON library's type error when the root node is not an object.
  virtual bool remove(const std::string& name) = 0;
  // Applies "name=value" assignments separated by ";" ("a/b=1;c=" sets a/b to 1 and removes c);
  // values are JSON texts. True when the document changed. A value that is not JSON throws the
  // JSON library's parse error, one nested too deep std::runtime_error; the assignments before it
  // stay applied.
  virtual bool updateFrom(const std::string& assignments) = 0;
  // Writes the document indented by 2, a newline, and flushes.
  virtual void dumpToStream(std::ostream& out) const = 0;
  // The same for the node named by "/"-separated member names (no indices). Throws
  // std::runtime_error "Could not find property '<name>'" naming the first missing member.
  virtual void dumpToStream(const std::string& names, std::ostream& out) const = 0;
  // Reads the file again; true when the document changed. Unsaved changes are dropped. False for
  // a store without a file and for a sub-document.
  virtual bool refreshFromStorage() = 0;
  // A view on the node named by "/"-separated member names: reads and writes go to this
  // document, changes are written by the top store. Missing names throw std::runtime_error
  // "Could not find '<names>'", or give an empty pointer when noThrow is set.
  virtual std::shared_ptr<Props> get_prop(const std::string& names, bool noThrow) = 0;

  // The value at the key path converted to T, or the default when the path does not resolve or
  // the value does not convert.
  template <typename T>
  T get(const std::string& key, const T& defaultValue) const {
    static_assert(detail::isPropType<T>, "properties::Props::get: unsupported value type");
    nlohmann::json value;
    if (!readValue(key, value)) return defaultValue;
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception&) {
      return defaultValue;
    }
  }

  // The same, but a missing or unconvertible value throws std::runtime_error
  // "Setting '<key>' not found in <file>".
  template <typename T>
  T get(const std::string& key) const {
    static_assert(detail::isPropType<T>, "properties::Props::get: unsupported value type");
    nlohmann::json value;
    if (readValue(key, value)) {
      try {
        return value.get<T>();
      } catch (const nlohmann::json::exception&) {
      }
    }
    throw std::runtime_error(notFoundText(key));
  }

  // Stores the value at the key path, creating missing members. Storing the value already there
  // changes nothing. A read-only store throws std::runtime_error "Setting '<key>' prohibited"
  // (or "element not found" for a path that does not exist); a value that would end deeper than
  // kMaxNesting throws std::runtime_error "Setting '<key>' nested deeper than 256 levels".
  template <typename T>
  void set(const std::string& key, const T& value) {
    static_assert(detail::isPropType<T>, "properties::Props::set: unsupported value type");
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      writeJson(key, value);
    } else if constexpr (std::is_same_v<T, std::vector<nlohmann::json>>) {
      // Measured before the copy: copying a value nested without bound is what overflows.
      checkElements(key, value);
      writeValue(key, nlohmann::json(value));
    } else {
      writeValue(key, nlohmann::json(value));
    }
  }

  // True when the key path resolves.
  bool has(const std::string& key) const;

  // Registers a callback that runs on the saver thread, with the document locked, after each
  // write of the file, in registration order. Callbacks of stores without a saver never run.
  std::unique_ptr<CallbackToken> registerChangeCallback(std::function<void()> callback);

 private:
  friend class PropertiesImpl;
  Props() = default;

  bool readValue(const std::string& key, nlohmann::json& out) const;
  void writeValue(const std::string& key, nlohmann::json value);
  void writeJson(const std::string& key, const nlohmann::json& value);
  void checkElements(const std::string& key, const std::vector<nlohmann::json>& elements) const;
  std::string notFoundText(const std::string& key) const;
};

// An in-memory store holding the parsed text (parse errors are thrown); nothing is ever written
// and its callbacks never run.
std::shared_ptr<Props> createFromString(const std::string& text);
// A store read from the file and written back to it by a saver thread that wakes every 20 ms and
// writes all changes made since its last write at once, durably (see core/DurableFile.h); when the
// folder refuses new files the file itself is rewritten. Opening removes the temporary files that
// killed writers of the same file left behind.
//
// A file holding only {"useFile": "<name>"} redirects to the file of that name beside it (or in a
// folder below). A name that is absolute or climbs out with ".." is refused: with mustExist it
// throws std::runtime_error, without it the store holds an unusable document and writes nothing
// (as for a file that does not parse). A "useFile" that is not a text is the JSON library's type
// error with mustExist, and an ordinary setting without.
//
// An empty path gives an empty pointer or, with mustExist, throws "empty path given"; a missing
// file with mustExist throws "property file not found: <path>". A file that does not parse (or is
// nested too deep, or is a folder) throws with mustExist and gives the unusable document without.
std::shared_ptr<Props> createReadWriteFrom(const std::string& path, bool mustExist);
// The same without the saver; set refuses changes.
std::shared_ptr<Props> createReadOnlyFrom(const std::string& path, bool mustExist);

}  // namespace properties
