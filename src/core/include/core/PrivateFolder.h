#pragma once
#include <string>

namespace utils {

// Makes sure a folder that other local users must not control is ours: every missing folder
// on the way is created with mode 0700, and every existing one must be a real folder (not a
// link) owned by us or by root. The folder itself must be owned by us.
// Throws std::runtime_error
//   "Folder '<path>' could not be created: <reason>"
//   "Folder '<path>' is not a folder"               (a file or a link stands there)
//   "Folder '<path>' is owned by another user"
void ensurePrivateFolder(const std::string& path);

}  // namespace utils
