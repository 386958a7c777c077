#include "core/Properties.h"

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

// Resolves a key path from node. With created set, missing members are added (a null node becomes
// an object first) and the first one is recorded there; without, a missing member fails with
// "element not found". Index steps never create.
json* resolveKey(json* node, const std::string& key, CreatedMember* created) {
  std::string::size_type pos = 0;
  while (pos < key.size()) {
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

json parseStream(std::istream& in, bool throwOnError) {
  return throwOnError ? json::parse(in) : json::parse(in, nullptr, false);
}

// The document as the file and the dumps show it: indented by 2. A text that is not valid UTF-8
// (a set() with raw bytes) is printed with replacement characters instead of failing the print,
// which would otherwise keep every later change from reaching the file.
std::string printed(const json& doc) { return doc.dump(2, ' ', false, json::error_handler_t::replace); }

std::string errnoText(const std::string& what, const std::string& path, int error) {
  return what + " '" + path + "': " + std::strerror(error);
}

// Replaces the file at path by text without ever leaving a partial file there: the text goes to
// a new, uniquely named file in the same folder, which is synced and then renamed over the
// target. On any failure the target keeps its old content and the new file is removed.
void replaceFileContent(const std::string& path, const std::string& text) {
  fs::path target = path;
  std::error_code ec;
  // A link stays a link: write beside the file it points to and replace that one.
  if (fs::is_symlink(target, ec)) {
    const fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  struct stat old {};
  const bool hadFile = ::stat(target.c_str(), &old) == 0;

  static std::atomic<unsigned> counter{0};
  std::string tempPath;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tempPath = (folder / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                          std::to_string(counter.fetch_add(1))))
                   .string();
    // O_EXCL also refuses a link planted under that name.
    fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
      throw std::runtime_error(errnoText("Could not create a temporary file for", target.string(), errno));
    }
  }

  auto fail = [&](const std::string& what) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tempPath.c_str());
    throw std::runtime_error(errnoText(what, target.string(), error));
  };

  // Keep the permissions the user gave the file (a private file stays private).
  if (hadFile && ::fchmod(fd, old.st_mode & 07777) != 0) fail("Could not set the permissions for");
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("Could not write property file");
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::fsync(fd) != 0) fail("Could not write property file");
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) fail("Could not write property file");
  if (::rename(tempPath.c_str(), target.c_str()) != 0) fail("Could not replace property file");
}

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
          replaceFileContent(state.path, printed(state.doc) + "\n");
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

        const auto it = parent->is_object() ? parent->find(name) : parent->end();
        if (!parent->is_object() || it == parent->end()) {
          (*parent)[name] = json::parse(value);
          ZLOGS_INFO("Adding " << name << " = " << value);
          changed = true;
        } else if (*it == json(value)) {
          // already holds that text
        } else if (!value.empty()) {
          *it = json::parse(value);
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
    CreatedMember created;
    json* node;
    try {
      node = resolveKey(root, key, &created);
    } catch (...) {
      created.undo();
      throw;
    }
    // A member just created holds null; storing null there is still a change.
    if (!created.parent && *node == value) return;
    *node = std::move(value);
    markChanged();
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
  json* rootNode() const {
    if (!m_parent) return &m_state->doc;
    json* node = m_parent->rootNode();
    json* found = findMembers(node, m_names, nullptr);
    if (!found) throw std::runtime_error("Could not find '" + m_namesText + "'");
    return found;
  }

  void markChanged() {
    if (!m_state->path.empty()) ++m_state->pendingSaves;
  }

  void checkUseFile() {
    std::ifstream in(m_state->path);
    if (!in) {
      if (m_mustExist) throw std::runtime_error("property file not found: " + m_state->path);
      return;
    }
    const json content = parseStream(in, m_mustExist);
    if (content.is_object() && content.size() == 1 && content.contains("useFile")) {
      const auto target = content["useFile"].get<std::string>();
      m_state->path = (fs::path(m_state->path).parent_path() / target).string();
      ZLOGS_TRACE("Using property file: '" << m_state->path << "'");
    }
  }

  bool readDoc(bool mustExist) {
    if (m_parent || m_state->path.empty()) return false;
    m_state->pendingSaves = 0;
    std::lock_guard<std::recursive_mutex> guard(m_state->lock);
    std::ifstream in(m_state->path);
    if (!in) {
      if (mustExist) throw std::runtime_error("property file not found: " + m_state->path);
      return false;
    }
    json fresh = parseStream(in, mustExist);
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

std::string Props::notFoundText(const std::string& key) const {
  return static_cast<const PropertiesImpl*>(this)->notFoundText(key);
}

std::shared_ptr<Props> createFromString(const std::string& text) {
  return std::make_shared<PropertiesImpl>(json::parse(text));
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
