#include "app/base/OutsideFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "app/base/OutsideText.h"
#include "core/Utf8.h"
#include "log/log.h"

namespace outside {
namespace {

// The framework's string of bytes it keeps (the two-pointer constructor copies exactly these).
juce::String kept(const std::string& bytes) {
  return juce::String(juce::CharPointer_UTF8(bytes.data()), juce::CharPointer_UTF8(bytes.data() + bytes.size()));
}

// What a call that fills a buffer of a size it cannot tell beforehand (getcwd, readlink) gives, or
// empty.
template <typename Fill>
std::string grown(Fill fill) {
  std::string buffer(256, '\0');
  while (buffer.size() <= (std::size_t(1) << 20)) {
    const ssize_t length = fill(buffer);
    if (length < 0) return {};
    if (std::size_t(length) < buffer.size()) return buffer.substr(0, std::size_t(length));
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

std::string workingFolderBytes() {
  return grown([](std::string& buffer) -> ssize_t {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr)
      return ssize_t(std::char_traits<char>::length(buffer.data()));
    return errno == ERANGE ? ssize_t(buffer.size()) : -1;
  });
}

// The working folder the program left at its start (see holdWorkingFolder), or none.
std::mutex g_heldLock;
juce::File g_held;

}  // namespace

bool keepsBytes(std::string_view bytes) {
  // (A copy: the framework's decoder reads up to the NUL that ends a text.)
  const std::string text(bytes);
  if (text.find('\0') != std::string::npos) return false;
  std::string encoded;
  encoded.reserve(text.size());
  for (auto p = juce::CharPointer_UTF8(text.c_str());;) {
    const juce::juce_wchar c = p.getAndAdvance();
    if (c == 0) break;
    char buffer[8] = {};
    juce::CharPointer_UTF8 out(buffer);
    out.write(c);
    encoded += buffer;
    if (encoded.size() > text.size()) return false;
  }
  return encoded == text;
}

juce::File folder(const std::string& bytes) {
  if (bytes.empty()) return {};
  const bool absolute = bytes[0] == '/';
  if (keepsBytes(bytes)) return absolute ? juce::File(kept(bytes)) : workingFolder().getChildFile(kept(bytes));
  static std::mutex lock;
  static std::map<std::string, int> handles;
  const std::lock_guard<std::mutex> guard(lock);
  auto known = handles.find(bytes);
  if (known == handles.end()) {
    const int fd = ::open(bytes.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return absolute ? juce::File(text(bytes)) : workingFolder().getChildFile(text(bytes));
    known = handles.emplace(bytes, fd).first;
  }
  return juce::File("/proc/self/fd/" + juce::String(known->second));
}

juce::File homeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return folder(home);
  std::string buffer(1 << 14, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return folder(found->pw_dir);
  return {};
}

juce::File workingFolder() {
  {
    const std::lock_guard<std::mutex> guard(g_heldLock);
    if (g_held != juce::File()) return g_held;
  }
  const std::string bytes = workingFolderBytes();
  if (bytes.empty()) return juce::File("/");
  return keepsBytes(bytes) ? juce::File(kept(bytes)) : juce::File("/proc/self/cwd");
}

bool holdWorkingFolder() {
  const std::string bytes = workingFolderBytes();
  if (bytes.empty() || keepsBytes(bytes)) return false;
  const juce::File held = folder(bytes);
  // (Only a folder held by a handle still leads there once the program works elsewhere.)
  if (!held.getFullPathName().startsWith("/proc/self/fd/") || ::chdir("/") != 0) return false;
  const std::lock_guard<std::mutex> guard(g_heldLock);
  g_held = held;
  return true;
}

std::string executableFolder() {
  const std::string path =
      grown([](std::string& buffer) -> ssize_t { return ::readlink("/proc/self/exe", buffer.data(), buffer.size()); });
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

juce::File file(const juce::String& path) {
  if (path.startsWithChar('/')) return juce::File(path);
  if (!path.startsWithChar('~')) return workingFolder().getChildFile(path);
  const juce::String rest = path.substring(1);
  if (rest.isEmpty() || rest == "/") return homeFolder();
  if (rest.startsWithChar('/')) return homeFolder().getChildFile(rest.substring(1));
  return homeFolder().getParentDirectory().getChildFile(rest);
}

std::vector<Entry> listFolder(const juce::File& where) {
  std::vector<Entry> entries;
  const std::string path = where.getFullPathName().toStdString();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return entries;
  const int fd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!keepsBytes(name)) {
      ZLOGS_WARNING("'" << utils::printable(name) << "' in '" << path
                        << "' is not listed: its name is not UTF-8, so the program could not name the file again");
      continue;
    }
    bool isFolder = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isFolder = ::fstatat(fd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({kept(name), isFolder});
  }
  ::closedir(dir);
  return entries;
}

}  // namespace outside
