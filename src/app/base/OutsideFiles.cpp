/*
 * Lets the program work with files and folders whose names the framework's strings cannot carry
 * byte for byte. keepsBytes() decides which names those are; folder() opens such a folder and
 * hands out its /proc/self/fd name instead, and two maps under one lock lead from path to handle
 * and back. realBytes() undoes the substitution wherever a real path is needed: for parents, for
 * names to store and for names to show. holdWorkingFolder() and holdEnvironment() apply the same
 * substitution to the process's own working folder and variables.
 */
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
#include <optional>
#include <utility>
#include <string>

#include "app/base/OutsideText.h"
#include "core/ChildEnvironment.h"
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
  // Tries 256 bytes, then 512, and so on up to 1 MiB, and gives up with an empty result after
  // that.
  while (buffer.size() <= (std::size_t(1) << 20)) {
    const ssize_t length = fill(buffer);
    if (length < 0) return {};
    // A result that fills the buffer exactly may have been cut short, so only a shorter one is
    // accepted.
    if (std::size_t(length) < buffer.size()) return buffer.substr(0, std::size_t(length));
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

std::string workingFolderBytes() {
  return grown([](std::string& buffer) -> ssize_t {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr)
      return ssize_t(std::char_traits<char>::length(buffer.data()));
    // ERANGE means the buffer was too small: reporting it as full makes grown() double it and ask
    // again. Any other error ends the search.
    return errno == ERANGE ? ssize_t(buffer.size()) : -1;
  });
}

// The working folder the program left at its start (see holdWorkingFolder), or none.
std::mutex g_heldLock;
juce::File g_held;

// The folders held by a handle (see folder()): each path's handle, and each handle's absolute path.
constexpr const char kHandlePrefix[] = "/proc/self/fd/";
std::mutex g_handlesLock;
// Handles stay open and entries stay in both maps until the program ends, because names already
// given out contain the handle's number. Closing one would let the system reuse that number for
// something else.
std::map<std::string, int> g_handles;
std::map<int, std::string> g_handlePaths;

// The handle a name of the form kHandlePrefix<n>[/...] starts with, and where its digits end.
std::pair<int, std::size_t> handleAt(const std::string& text, std::size_t at) {
  const std::size_t prefix = std::char_traits<char>::length(kHandlePrefix);
  if (text.compare(at, prefix, kHandlePrefix) != 0) return {-1, at};
  std::size_t end = at + prefix;
  long n = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9' && n < (1L << 30)) n = n * 10 + (text[end++] - '0');
  // Without digits, or with digits left over once the number has grown too large, this is no
  // handle name. "/proc/self/fd/12/a" gives 12 and 16, the index of the slash after the digits.
  if (end == at + prefix || (end < text.size() && text[end] >= '0' && text[end] <= '9')) return {-1, at};
  return {int(n), end};
}

// The path a name stands for: a held handle's name as the folder's own path, the rest as it is.
std::string realBytes(const std::string& path) {
  const auto [fd, end] = handleAt(path, 0);
  // The number must be a whole path component: "/proc/self/fd/12/a" is translated,
  // "/proc/self/fd/12a" is left alone.
  if (fd < 0 || (end < path.size() && path[end] != '/')) return path;
  const std::lock_guard<std::mutex> guard(g_handlesLock);
  const auto known = g_handlePaths.find(fd);
  return known == g_handlePaths.end() ? path : known->second + path.substr(end);
}

// Bytes as a person may read them: each byte of a sequence that is not UTF-8 as \xHH.
std::string escaped(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    const utils::Utf8Sequence s = utils::utf8Sequence(bytes, at);
    // NUL is valid UTF-8 but would end the text for many readers, so it is written as \x00.
    if (s.valid && bytes[at] != '\0') {
      out.append(bytes, at, s.length);
    } else {
      for (std::size_t i = at; i < at + s.length; ++i)
        out += std::string("\\x") + kDigits[(unsigned char)bytes[i] >> 4] + kDigits[bytes[i] & 15];
    }
    at += s.length;
  }
  return out;
}

// Makes the folder and those above it that are missing, private to the user as XDG asks.
void makeFolders(const std::string& path) {
  std::size_t at = 0;
  do {
    // Searching from at + 1 skips the leading slash: "/a/b" makes "/a", then "/a/b". Results are
    // not checked, since mkdir also fails for folders that exist; the caller finds out when it
    // opens the path.
    at = path.find('/', at + 1);
    ::mkdir(path.substr(0, at).c_str(), 0700);
  } while (at != std::string::npos);
}

std::string accountHome() {
  std::string buffer(1 << 14, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return {};
}

}  // namespace

// Decodes the text with the framework and encodes it again; only an identical result counts as
// kept. Empty text passes.
bool keepsBytes(std::string_view bytes) {
  // (A copy: the framework's decoder reads up to the NUL that ends a text.)
  const std::string text(bytes);
  if (text.find('\0') != std::string::npos) return false;
  std::string encoded;
  encoded.reserve(text.size());
  for (auto p = juce::CharPointer_UTF8(text.c_str());;) {
    const juce::juce_wchar c = p.getAndAdvance();
    if (c == 0) break;
    // Zeroed for each character, so that the bytes written are always followed by the NUL that the
    // append below relies on.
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
  // Resolved before the lock is taken: realBytes() locks g_handlesLock itself, and the mutex is
  // not recursive.
  const std::string path = absolute ? bytes : realBytes(workingFolder().getFullPathName().toStdString()) + "/" + bytes;
  const std::lock_guard<std::mutex> guard(g_handlesLock);
  auto known = g_handles.find(path);
  if (known == g_handles.end()) {
    // O_PATH needs no read permission on the folder itself, and O_CLOEXEC keeps the handle out of
    // programs started by exec.
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // This fallback has replacement characters in its name and does not lead to the folder asked
    // for. Callers that need the real one check for the handle prefix.
    if (fd < 0) return absolute ? juce::File(text(bytes)) : workingFolder().getChildFile(text(bytes));
    known = g_handles.emplace(path, fd).first;
    g_handlePaths.emplace(fd, path);
  }
  return juce::File(kHandlePrefix + juce::String(known->second));
}

juce::File parentFolder(const juce::File& of) {
  const std::string path = realBytes(of.getFullPathName().toStdString());
  // Starts before the last character so that a trailing slash is not taken for the separator:
  // "/a/b/" gives "/a". The real path is used because the parent of a handle's name would be
  // /proc/self/fd.
  const std::size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
  if (path.empty() || path[0] != '/' || slash == std::string::npos) return of.getParentDirectory();
  return folder(slash == 0 ? std::string("/") : path.substr(0, slash));
}

juce::File homeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return folder(home);
  const std::string account = accountHome();
  return account.empty() ? juce::File() : folder(account);
}

juce::File workingFolder() {
  {
    const std::lock_guard<std::mutex> guard(g_heldLock);
    if (g_held != juce::File()) return g_held;
  }
  const std::string bytes = workingFolderBytes();
  if (bytes.empty()) return juce::File("/");
  // The /proc/self/cwd name follows later changes of the working folder, unlike a name made by
  // folder().
  return keepsBytes(bytes) ? juce::File(kept(bytes)) : juce::File("/proc/self/cwd");
}

bool holdWorkingFolder() {
  const std::string bytes = workingFolderBytes();
  if (bytes.empty() || keepsBytes(bytes)) return false;
  const juce::File held = folder(bytes);
  // (Only a folder held by a handle still leads there once the program works elsewhere.)
  if (!held.getFullPathName().startsWith(kHandlePrefix) || ::chdir("/") != 0) return false;
  const std::lock_guard<std::mutex> guard(g_heldLock);
  // Stored only after chdir has succeeded; until then workingFolder() goes on asking the system.
  g_held = held;
  return true;
}

std::string executableFolder() {
  // readlink cuts a long target without an error and adds no NUL, so grown() depends on the
  // returned length alone.
  const std::string path =
      grown([](std::string& buffer) -> ssize_t { return ::readlink("/proc/self/exe", buffer.data(), buffer.size()); });
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool holdEnvironment() {
  bool replaced = false;
  const auto hold = [&replaced](const char* name, const std::string& bytes, bool make) {
    // Empty bytes count as kept and return here, so reading bytes[0] below is within the text.
    if (keepsBytes(bytes)) return;
    std::optional<std::string> value;
    if (bytes[0] == '/') {
      // Created first, because folder() can only open a handle on a folder that exists.
      if (make) makeFolders(bytes);
      const std::string held = folder(bytes).getFullPathName().toStdString();
      // Without a handle, folder() returned an altered name; value then stays unset, as it does
      // for a relative path.
      if (handleAt(held, 0).first >= 0) value = held;
    }
    utils::setForThisProcessOnly(name, value);
    replaced = true;
  };
  // (Without HOME the framework reads the account's home folder.)
  const char* home = std::getenv("HOME");
  hold("HOME", home != nullptr && *home != '\0' ? std::string(home) : accountHome(), true);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) hold(name, value, std::string(name) == "XDG_CONFIG_HOME");
  }
  for (const char* name : {"USER", "DISPLAY", "LANG", "JUCE_FONT_PATH", "KDE_FULL_SESSION", "http_proxy"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || keepsBytes(value)) continue;
    // These hold plain text rather than folders to open, so replacement characters are enough.
    utils::setForThisProcessOnly(name, utf8(value));
    replaced = true;
  }
  return replaced;
}

juce::String lastingName(const juce::File& file) {
  if (file == juce::File()) return {};
  const std::string bytes = realBytes(file.getFullPathName().toStdString());
  // Handle numbers and /proc/self/cwd mean something only inside this process, so a name in either
  // form is not returned for keeping.
  if (keepsBytes(bytes) && handleAt(bytes, 0).first < 0 && bytes.rfind("/proc/self/cwd", 0) != 0) return kept(bytes);
  const std::string home = realBytes(homeFolder().getFullPathName().toStdString());
  // The byte after the home folder must be a slash or the end: with home "/h/me", "/h/me/a"
  // becomes "~/a" but "/h/melon" does not match. A home of "/" is left out. file() turns the "~"
  // form back into a path.
  if (home.size() > 1 && bytes.compare(0, home.size(), home) == 0 &&
      (bytes.size() == home.size() || bytes[home.size()] == '/')) {
    const std::string rest = bytes.substr(home.size());
    if (keepsBytes(rest)) return kept("~" + rest);
  }
  return {};
}

juce::String shownName(const juce::File& file) {
  const juce::String lasting = lastingName(file);
  return lasting.isNotEmpty() ? lasting : text(escaped(realBytes(file.getFullPathName().toStdString())));
}

std::string withFolderNames(std::string text) {
  const std::lock_guard<std::mutex> guard(g_handlesLock);
  for (std::size_t at = text.find(kHandlePrefix); at != std::string::npos; at = text.find(kHandlePrefix, at)) {
    const auto [fd, end] = handleAt(text, at);
    const auto known = g_handlePaths.find(fd);
    if (known == g_handlePaths.end()) {
      // Moves one character on, or the search would find the same unknown handle forever.
      ++at;
      continue;
    }
    const std::string path = escaped(known->second);
    text.replace(at, end - at, path);
    // Continues behind the inserted path, so its own text is not searched for handle names.
    at += path.size();
  }
  return text;
}

juce::File file(const juce::String& path) {
  if (path.startsWithChar('/')) return juce::File(path);
  if (!path.startsWithChar('~')) return workingFolder().getChildFile(path);
  const juce::String rest = path.substring(1);
  if (rest.isEmpty() || rest == "/") return homeFolder();
  // The slash is dropped because getChildFile() takes a name that starts with one as an absolute
  // path.
  if (rest.startsWithChar('/')) return homeFolder().getChildFile(rest.substring(1));
  return homeFolder().getParentDirectory().getChildFile(rest);
}

std::vector<Entry> listFolder(const juce::File& where) {
  std::vector<Entry> entries;
  const std::string path = where.getFullPathName().toStdString();
  DIR* dir = ::opendir(path.c_str());
  // A folder that cannot be opened gives the same empty list as one without entries.
  if (dir == nullptr) return entries;
  // This descriptor belongs to dir and is closed by closedir; it must not be closed separately.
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
      // Flag 0 follows links, so a link to a folder counts as a folder and a broken link does not.
      // DT_UNKNOWN comes from file systems that do not report a type.
      isFolder = ::fstatat(fd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({kept(name), isFolder});
  }
  ::closedir(dir);
  return entries;
}

}  // namespace outside
