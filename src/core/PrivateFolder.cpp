#include "core/PrivateFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace utils {

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw std::runtime_error("Folder '" + path + "' " + why);
}

}  // namespace

void ensurePrivateFolder(const std::string& path) {
  std::filesystem::path target = std::filesystem::path(path).lexically_normal();
  if (!target.has_filename() && target.has_parent_path() && target != target.root_path())
    target = target.parent_path();  // "a/b/" names the folder b
  const uid_t me = ::geteuid();

  // Walk from the root so that no component we pass through can be swapped by someone else.
  std::filesystem::path current;
  for (const auto& part : target) {
    current /= part;
    if (part.empty()) continue;
    const std::string name = current.string();
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
      if (errno != ENOENT) refuse(name, std::string("could not be created: ") + std::strerror(errno));
      if (::mkdir(name.c_str(), 0700) != 0 && errno != EEXIST)
        refuse(name, std::string("could not be created: ") + std::strerror(errno));
      // Someone may have been quicker; look again at whatever stands there now.
      if (::lstat(name.c_str(), &st) != 0) refuse(name, std::string("could not be created: ") + std::strerror(errno));
    }
    // A link owned by root (as /tmp may be on some systems) is part of the system, not a trap.
    if (S_ISLNK(st.st_mode) && st.st_uid == 0 && current != target) continue;
    if (!S_ISDIR(st.st_mode)) refuse(name, "is not a folder");
    const bool last = current == target;
    if (st.st_uid != me && (last || st.st_uid != 0)) refuse(name, "is owned by another user");
  }
}

}  // namespace utils
