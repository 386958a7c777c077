#include "core/Properties.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/DurableFile.h"
#include "log/log.h"

namespace properties {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Callback = std::function<void()>;

constexpr auto kSaverPoll = std::chrono::milliseconds(20);

// What a document tree and its saver thread share. The saver holds its own reference, so a store
// may be released on the saver thread itself (by a callback dropping the last token) and the
// thread still finishes its run on live data.
struct StoreState {
  std::recursive_mutex lock;  // guards doc, path and callbacks of the whole document tree
  json doc;
  std::string path;  // the file written back; empty for a store from text
  std::map<int, Callback> callbacks;
  std::atomic<std::int32_t> pendingSaves{0};
  std::atomic<bool> stopSaver{false};
  bool warnedInPlace = false;  // saver thread only
  bool refused = false;        // the file redirects out of its folder: nothing is read or written
  std::mutex wakeMutex;
  std::condition_variable wake;
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    if (end == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Undoes the members a failed set created on its way, so a refused key path leaves no stray
// nulls behind to be written with the next change.
struct CreatedMember {
  json* parent = nullptr;
  std::string name;
  bool parentWasNull = false;

  void undo() {
    if (!parent) return;
    if (parentWasNull) {
      *parent = nullptr;
    } else {
      parent->erase(name);
    }
  }
};

// The number at the start of an index step, as a string-to-integer conversion reads it; anything
// after it up to "]" is ignored. No number fails the lookup; a negative one is out of range.
std::size_t parseIndex(const std::string& text) {
  long long index = 0;
  try {
    index = std::stoll(text);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("element not found");
  } catch (const std::out_of_range&) {
    index = -1;
  }
  if (index < 0) throw std::out_of_range("array index " + text.substr(0, text.find(']')) + " is out of range");
  return static_cast<std::size_t>(index);
}

// A value or document nested deeper than the store takes.
class NestingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string tooDeep(const std::string& what) {
  return what + " nested deeper than " + std::to_string(kMaxNesting) + " levels";
}

// Resolves a key path from node. With created set, missing members are added (a null node becomes
// an object first) and the first one is recorded there; without, a missing member fails with
// "element not found". Index steps never create. A path of more than maxSteps steps fails with
// NestingError before anything is created for it.
json* resolveKey(json* node, const std::string& key, CreatedMember* created,
                 std::size_t maxSteps = static_cast<std::size_t>(-1)) {
  std::string::size_type pos = 0;
  std::size_t steps = 0;
  while (pos < key.size()) {
    if (++steps > maxSteps) throw NestingError("key path too deep");
    if (key[pos] == '[') {
      const auto close = key.find(']', pos);
      if (close == std::string::npos) throw std::runtime_error("element not found");
      node = &node->at(parseIndex(key.substr(pos + 1)));
      pos = close + 2;  // past "]" and the separator after it
      continue;
    }
    const auto end = key.find_first_of("/[", pos);
    const std::string name = key.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (end == std::string::npos) {
      pos = key.size();
    } else {
      pos = key[end] == '/' ? end + 1 : end;
    }
    if (node->is_object()) {
      const auto it = node->find(name);
      if (it != node->end()) {
        node = &*it;
        continue;
      }
    }
    if (!created) throw std::runtime_error("element not found");
    if (!created->parent && (node->is_null() || node->is_object())) {
      created->parent = node;
      created->name = name;
      created->parentWasNull = node->is_null();
    }
    node = &(*node)[name];  // the JSON library's type error on a node that is neither
  }
  return node;
}

// Looks "/"-separated member names up from node; nullptr at the first missing one, whose name is
// left in missing.
json* findMembers(json* node, const std::vector<std::string>& names, std::string* missing) {
  for (const auto& name : names) {
    if (!node->is_object()) {
      if (missing) *missing = name;
      return nullptr;
    }
    const auto it = node->find(name);
    if (it == node->end()) {
      if (missing) *missing = name;
      return nullptr;
    }
    node = &*it;
  }
  return node;
}

// The number of objects and arrays nested in value, itself included: 0 for a scalar, 1 for {} or
// [1]. Counting stops just past kMaxNesting. Without recursion: the value may come from a caller
// nested far beyond what recursion survives.
std::size_t nestingOf(const json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> todo{{&value, 0}};  // node, containers above it
  while (!todo.empty()) {
    const auto [node, above] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    const std::size_t depth = above + 1;
    deepest = std::max(deepest, depth);
    if (depth > kMaxNesting) break;
    for (const auto& child : *node) todo.emplace_back(&child, depth);
  }
  return deepest;
}

// Parses text, refusing with NestingError a document with more than limit objects and arrays
// nested in each other, as soon as the parser meets the first one too many.
json parseLimited(const std::string& text, bool throwOnError, std::size_t limit, const std::string& what) {
  const auto refuse = [limit, &what](int depth, json::parse_event_t event, json&) {
    // depth counts the objects and arrays that are open around the one starting
    const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= limit) throw NestingError(tooDeep(what));
    return true;
  };
  return json::parse(text, refuse, throwOnError);
}

class UnreadableFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole content of a file. Missing (or not openable) gives false; a file that cannot be read
// (a folder, an I/O error) throws UnreadableFile naming the reason.
bool readFileText(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw UnreadableFile("Could not read property file '" + path + "': " + std::strerror(error));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// A file's document. Missing gives false. A file that does not parse, is nested too deep or cannot
// be read (a folder) throws with mustExist and reads as the library's "discarded" value without.
bool readDocument(const std::string& path, bool mustExist, json& doc) {
  try {
    std::string text;
    if (!readFileText(path, text)) return false;
    doc = parseLimited(text, mustExist, kMaxNesting, "Property file '" + path + "'");
  } catch (const UnreadableFile& e) {
    if (mustExist) throw;
    ZLOGS_ERROR(e.what());
    doc = json(json::value_t::discarded);
  } catch (const NestingError& e) {
    if (mustExist) throw;
    ZLOGS_ERROR(e.what());
    doc = json(json::value_t::discarded);
  }
  return true;
}

// A "useFile" name must stay in the folder of the file that holds it.
bool namesAFileBeside(const std::string& name) {
  const fs::path path(name);
  if (name.empty() || path.is_absolute()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  const fs::path normal = path.lexically_normal();
  return !normal.empty() && normal != "." && normal.filename() != "";
}

// The document as the file and the dumps show it: indented by 2. A text that is not valid UTF-8
// (a set() with raw bytes) is printed with replacement characters instead of failing the print,
// which would otherwise keep every later change from reaching the file.
std::string printed(const json& doc) { return doc.dump(2, ' ', false, json::error_handler_t::replace); }

// The write-back thread of a read-write store.
class Saver {
 public:
  explicit Saver(std::shared_ptr<StoreState> state) : m_state(std::move(state)) {}

  void operator()() {
    StoreState& state = *m_state;
    for (;;) {
      // Read before taking the count: every change made before the stop request is then seen.
      const bool stop = state.stopSaver.load();
      const std::int32_t pending = state.pendingSaves.exchange(0);
      if (pending != 0) {
        // Declared outside the lock: the copies may hold the last reference to another store,
        // whose destruction waits for its own saver, which may be waiting for this lock.
        std::vector<Callback> ran;
        try {
          std::lock_guard<std::recursive_mutex> guard(state.lock);
          utils::FileWriteOptions options;
          // A change must reach the file whenever the file itself is writable.
          options.rewriteInPlaceIfFolderRefuses = true;
          const auto outcome = utils::writeFileDurably(state.path, printed(state.doc) + "\n", options);
          if (outcome == utils::FileWrite::RewrittenInPlace && !state.warnedInPlace) {
            state.warnedInPlace = true;
            ZLOGS_WARNING("The folder of '" << state.path
                                            << "' refuses new files: the file is rewritten in place, which a crash "
                                               "during the write can leave incomplete");
          }
          runCallbacks(state, ran);
        } catch (const std::exception& e) {
          ZLOGS_ERROR(e.what());
        } catch (...) {
          ZLOGS_ERROR("Unknown exception");
        }
      }
      if (stop) return;
      if (pending == 0) {
        std::unique_lock<std::mutex> wakeLock(state.wakeMutex);
        state.wake.wait_for(wakeLock, kSaverPoll, [&] { return state.stopSaver.load(); });
      }
      // Otherwise go round at once: changes made during the write are written straight away.
    }
  }

 private:
  // Ascending ids, each looked up afresh: a callback may withdraw itself or others (or register
  // new ones) while the run goes on.
  static void runCallbacks(StoreState& state, std::vector<Callback>& ran) {
    int lastId = 0;
    for (;;) {
      const auto it = state.callbacks.upper_bound(lastId);
      if (it == state.callbacks.end()) return;
      lastId = it->first;
      ran.push_back(it->second);  // a copy: the entry may be erased while it runs
      ran.back()();
    }
  }

  std::shared_ptr<StoreState> m_state;
};

class CallbackTokenImpl final : public CallbackToken {
 public:
  explicit CallbackTokenImpl(std::function<void()> withdraw) : m_withdraw(std::move(withdraw)) {}
  ~CallbackTokenImpl() override { m_withdraw(); }

 private:
  std::function<void()> m_withdraw;
};

}  // namespace

class PropertiesImpl final : public Props, public std::enable_shared_from_this<PropertiesImpl> {
 public:
  // A store from text.
  explicit PropertiesImpl(json doc) : m_state(std::make_shared<StoreState>()), m_readOnly(false), m_mustExist(true) {
    m_state->doc = std::move(doc);
  }

  // A file store, not yet read.
  PropertiesImpl(const std::string& path, bool readOnly, bool mustExist)
      : m_state(std::make_shared<StoreState>()), m_readOnly(readOnly), m_mustExist(mustExist) {
    m_state->path = path;
  }

  // A sub-document on the node that names lead to from parent's root.
  PropertiesImpl(std::shared_ptr<PropertiesImpl> parent, std::vector<std::string> names, std::string namesText)
      : m_state(parent->m_state),
        m_readOnly(parent->m_readOnly),
        m_mustExist(true),
        m_parent(std::move(parent)),
        m_names(std::move(names)),
        m_namesText(std::move(namesText)) {}

  ~PropertiesImpl() override {
    if (!m_saver.joinable()) return;
    {
      std::lock_guard<std::mutex> wakeLock(m_state->wakeMutex);
      m_state->stopSaver = true;
    }
    m_state->wake.notify_all();
    if (m_saver.get_id() == std::this_thread::get_id()) {
      // Released from one of its own callbacks: the thread keeps the shared state and ends by
      // itself after writing what is pending.
      m_saver.detach();
    } else {
      m_saver.join();
    }
  }

  void open() {
    std::lock_guard<std::recursive_mutex> guard(m_state->lock);
    checkUseFile();
    readDoc(m_mustExist);
    if (!m_readOnly && !m_state->refused) {
      // A writer killed during a save leaves its temporary file behind; nobody else ever will.
      const std::size_t removed = utils::removeStaleTemporaries(m_state->path);
      if (removed > 0) ZLOGS_INFO("Removed " << removed << " stale temporary files of '" << m_state->path << "'");
    }
  }

  void startSaver() { m_saver = std::thread(Saver(m_state)); }

  bool remove(const std::string& name) override {
    std::lock_guard<std::recursive_mutex> guard(m_state->lock);
    if (rootNode()->erase(name) == 0) return false;
    markChanged();
    return true;
  }

  bool updateFrom(const std::string& assignments) override {
    std::lock_guard<std::recursive_mutex> guard(m_state->lock);
    bool changed = false;
    try {
      for (const auto& assignment : split(assignments, ';')) {
        const auto eq = assignment.find('=');
        if (eq == std::string::npos) continue;
        const std::string value = assignment.substr(eq + 1);
        const std::vector<std::string> names = split(assignment.substr(0, eq), '/');
        const std::string& name = names.back();

        json* parent = rootNode();
        for (std::size_t i = 0; i + 1 < names.size(); ++i) {
          const auto it = parent->is_object() ? parent->find(names[i]) : parent->end();
          if (!parent->is_object() || it == parent->end()) {
            throw std::runtime_error("Could not find property '" + names[i] + "'");
          }
          parent = &*it;
        }

        // The value lands inside the root and the members named before it.
        const std::size_t around = rootDepth() + names.size();
        const auto parseValue = [&] {
          return parseLimited(value, true, around >= kMaxNesting ? 0 : kMaxNesting - around, "Setting '" + name + "'");
        };
        const auto it = parent->is_object() ? parent->find(name) : parent->end();
        if (!parent->is_object() || it == parent->end()) {
          (*parent)[name] = parseValue();
          ZLOGS_INFO("Adding " << name << " = " << value);
          changed = true;
        } else if (*it == json(value)) {
          // already holds that text
        } else if (!value.empty()) {
          *it = parseValue();
          ZLOGS_INFO("Setting " << name << " to " << value);
          changed = true;
        } else {
          parent->erase(it);
          ZLOGS_INFO("Removing " << name);
          changed = true;
        }
      }
    } catch (...) {
      // The assignments applied so far are in the document: write them like any other change.
      if (changed) markChanged();
      throw;
    }
    if (changed) markChanged();
    return changed;
  }

  void dumpToStream(std::ostream& out) const override {
    json copy;
    {
      std::lock_guard<std::recursive_mutex> guard(m_state->lock);
      copy = *rootNode();
    }
    out << printed(copy) << '\n';
    out.flush();
  }

  void dumpToStream(const std::string& names, std::ostream& out) const override {
    json copy;
    {
      std::lock_guard<std::recursive_mutex> guard(m_state->lock);
      std::string missing;
      const json* node = findMembers(rootNode(), split(names, '/'), &missing);
      if (!node) throw std::runtime_error("Could not find property '" + missing + "'");
      copy = *node;
    }
    out << printed(copy) << '\n';
    out.flush();
  }

  bool refreshFromStorage() override { return readDoc(m_mustExist); }

  std::shared_ptr<Props> get_prop(const std::string& names, bool noThrow) override {
    try {
      std::lock_guard<std::recursive_mutex> guard(m_state->lock);
      std::vector<std::string> parts = split(names, '/');
      if (!findMembers(rootNode(), parts, nullptr)) throw std::runtime_error("Could not find '" + names + "'");
      return std::make_shared<PropertiesImpl>(shared_from_this(), std::move(parts), names);
    } catch (const std::exception&) {
      if (noThrow) return nullptr;
      throw;
    }
  }

  bool hasKey(const std::string& key) const {
    try {
      std::lock_guard<std::recursive_mutex> guard(m_state->lock);
      resolveKey(rootNode(), key, nullptr);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool readValue(const std::string& key, json& out) const {
    try {
      std::lock_guard<std::recursive_mutex> guard(m_state->lock);
      out = *resolveKey(rootNode(), key, nullptr);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  void writeValue(const std::string& key, json value) {
    std::lock_guard<std::recursive_mutex> guard(m_state->lock);
    json* root = rootNode();
    if (m_readOnly) {
      json* node = resolveKey(root, key, nullptr);
      if (*node == value) return;
      throw std::runtime_error("Setting '" + key + "' prohibited");
    }
    // The value lands inside the root's surroundings and one container per step of the key.
    const std::size_t room = kMaxNesting - std::min(kMaxNesting, rootDepth());
    const std::size_t nesting = nestingOf(value);
    if (nesting > room) throw std::runtime_error(tooDeep("Setting '" + key + "'"));
    CreatedMember created;
    json* node;
    try {
      node = resolveKey(root, key, &created, room - nesting);
    } catch (const NestingError&) {
      created.undo();
      throw std::runtime_error(tooDeep("Setting '" + key + "'"));
    } catch (...) {
      created.undo();
      throw;
    }
    // A member just created holds null; storing null there is still a change.
    if (!created.parent && *node == value) return;
    *node = std::move(value);
    markChanged();
  }

  // Refuses a value nested too deep before anything copies it (copying recurses).
  void writeJson(const std::string& key, const json& value) {
    if (nestingOf(value) > kMaxNesting) throw std::runtime_error(tooDeep("Setting '" + key + "'"));
    writeValue(key, value);
  }

  void checkElements(const std::string& key, const std::vector<json>& elements) const {
    for (const json& element : elements) {
      if (nestingOf(element) >= kMaxNesting) throw std::runtime_error(tooDeep("Setting '" + key + "'"));
    }
  }

  std::string notFoundText(const std::string& key) const {
    return "Setting '" + key + "' not found in " + displayPath();
  }

  std::unique_ptr<CallbackToken> registerCallback(Callback callback) {
    std::lock_guard<std::recursive_mutex> guard(m_state->lock);
    auto& registry = callbacks();
    const int id = registry.empty() ? 1 : registry.rbegin()->first + 1;
    registry.emplace(id, std::move(callback));
    return std::make_unique<CallbackTokenImpl>([self = shared_from_this(), id] {
      Callback withdrawn;  // destroyed after the lock is released, like the saver's copies
      std::lock_guard<std::recursive_mutex> guard(self->m_state->lock);
      auto& registry = self->callbacks();
      const auto it = registry.find(id);
      if (it == registry.end()) return;
      withdrawn = std::move(it->second);
      registry.erase(it);
    });
  }

 private:
  // The file a top store reads and writes; a sub-document has none of its own.
  std::string displayPath() const { return m_parent ? std::string() : m_state->path; }

  // Callbacks of a sub-document are kept but never run: only the top store's saver writes.
  std::map<int, Callback>& callbacks() { return m_parent ? m_subCallbacks : m_state->callbacks; }

  // The node key paths start from. A sub-document finds its node again on every use, so it stays
  // valid when the parent's document is replaced around it; a node that has gone away reads as
  // missing.
  // The objects and arrays around the node key paths start from.
  std::size_t rootDepth() const { return m_parent ? m_parent->rootDepth() + m_names.size() : 0; }

  json* rootNode() const {
    if (!m_parent) return &m_state->doc;
    json* node = m_parent->rootNode();
    json* found = findMembers(node, m_names, nullptr);
    if (!found) throw std::runtime_error("Could not find '" + m_namesText + "'");
    return found;
  }

  void markChanged() {
    if (!m_state->path.empty() && !m_state->refused) ++m_state->pendingSaves;
  }

  void checkUseFile() {
    json content;
    if (!readDocument(m_state->path, m_mustExist, content)) {
      if (m_mustExist) throw std::runtime_error("property file not found: " + m_state->path);
      return;
    }
    if (!content.is_object() || content.size() != 1 || !content.contains("useFile")) return;
    const json& name = content["useFile"];
    // Without must-exist a name that is no text is no redirection, just a setting of that name.
    if (!name.is_string() && !m_mustExist) return;
    const auto target = name.get<std::string>();
    if (!namesAFileBeside(target)) {
      // The redirection names "the file beside it": anything else could read and write any file.
      const std::string refusal =
          "Property file '" + m_state->path + "' redirects to '" + target + "', which is no file beside it";
      if (m_mustExist) throw std::runtime_error(refusal);
      ZLOGS_ERROR(refusal);
      m_state->refused = true;
      m_state->doc = json(json::value_t::discarded);
      return;
    }
    m_state->path = (fs::path(m_state->path).parent_path() / target).string();
    ZLOGS_TRACE("Using property file: '" << m_state->path << "'");
  }

  bool readDoc(bool mustExist) {
    if (m_parent || m_state->path.empty() || m_state->refused) return false;
    m_state->pendingSaves = 0;
    std::lock_guard<std::recursive_mutex> guard(m_state->lock);
    json fresh;
    if (!readDocument(m_state->path, mustExist, fresh)) {
      if (mustExist) throw std::runtime_error("property file not found: " + m_state->path);
      return false;
    }
    // An unparsable file reads as the library's "discarded" value, which neither equals nor differs
    // from anything; reading the same broken file twice is no change, any other change is one.
    const bool changed = !(fresh.is_discarded() && m_state->doc.is_discarded()) && !(fresh == m_state->doc);
    m_state->doc = std::move(fresh);
    return changed;
  }

  std::shared_ptr<StoreState> m_state;
  const bool m_readOnly;
  const bool m_mustExist;
  const std::shared_ptr<PropertiesImpl> m_parent;
  const std::vector<std::string> m_names;
  const std::string m_namesText;
  std::map<int, Callback> m_subCallbacks;
  std::thread m_saver;
};

bool Props::has(const std::string& key) const { return static_cast<const PropertiesImpl*>(this)->hasKey(key); }

std::unique_ptr<CallbackToken> Props::registerChangeCallback(std::function<void()> callback) {
  return static_cast<PropertiesImpl*>(this)->registerCallback(std::move(callback));
}

bool Props::readValue(const std::string& key, json& out) const {
  return static_cast<const PropertiesImpl*>(this)->readValue(key, out);
}

void Props::writeValue(const std::string& key, json value) {
  static_cast<PropertiesImpl*>(this)->writeValue(key, std::move(value));
}

void Props::writeJson(const std::string& key, const json& value) {
  static_cast<PropertiesImpl*>(this)->writeJson(key, value);
}

void Props::checkElements(const std::string& key, const std::vector<json>& elements) const {
  static_cast<const PropertiesImpl*>(this)->checkElements(key, elements);
}

std::string Props::notFoundText(const std::string& key) const {
  return static_cast<const PropertiesImpl*>(this)->notFoundText(key);
}

std::shared_ptr<Props> createFromString(const std::string& text) {
  return std::make_shared<PropertiesImpl>(parseLimited(text, true, kMaxNesting, "Property document"));
}

namespace {
std::shared_ptr<Props> openFileStore(const std::string& path, bool mustExist, bool readOnly) {
  if (path.empty()) {
    if (mustExist) throw std::runtime_error("empty path given");
    return nullptr;
  }
  auto store = std::make_shared<PropertiesImpl>(path, readOnly, mustExist);
  store->open();
  if (!readOnly) store->startSaver();
  return store;
}
}  // namespace

std::shared_ptr<Props> createReadWriteFrom(const std::string& path, bool mustExist) {
  return openFileStore(path, mustExist, false);
}

std::shared_ptr<Props> createReadOnlyFrom(const std::string& path, bool mustExist) {
  return openFileStore(path, mustExist, true);
}

}  // namespace properties
