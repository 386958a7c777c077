#include "core/DurableFile.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace utils {

namespace fs = std::filesystem;

namespace {

// ".<name>.tmp-<pid>-<n>": hidden, and telling which process made it.
std::string temporaryPrefix(const fs::path& target) { return "." + target.filename().string() + ".tmp-"; }

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw std::runtime_error(what + " '" + path.string() + "': " + std::strerror(error));
}

// The file that is really written: a link is followed, so it stays a link.
fs::path resolveTarget(const std::string& path) {
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    const fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  return target;
}

fs::path folderOf(const fs::path& target) {
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Writes all of text at the file's current offset, going on after interruptions.
bool writeAll(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

// The rename is only durable once the folder's entry list is on disk.
void syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("Could not open the folder of", folder, errno);
  // Some file systems cannot sync a folder at all; there is nothing more to be done on those.
  const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
  const int error = errno;
  ::close(fd);
  if (!synced) fail("Could not sync the folder", folder, error);
}

// Puts the content into the open file fd, whose path is file; false (with errno) for a failure of
// the system, an exception for any other.
using Fill = std::function<bool(int fd, const fs::path& file)>;

// The fallback when no file can be made beside the target: the target itself takes the content.
FileWrite rewriteInPlace(const fs::path& target, const Fill& fill) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) fail("Could not write", target, errno);
  bool ok = false;
  try {
    ok = fill(fd, target) && ::fsync(fd) == 0;
  } catch (...) {
    ::close(fd);
    throw;
  }
  const int error = errno;
  const bool closed = ::close(fd) == 0;
  if (!ok) fail("Could not write", target, error);
  if (!closed) fail("Could not write", target, errno);
  return FileWrite::RewrittenInPlace;
}

FileWrite writeDurably(const std::string& path, const Fill& fill, const FileWriteOptions& options) {
  const fs::path target = resolveTarget(path);
  const fs::path folder = folderOf(target);

  struct stat old {};
  const bool hadFile = ::lstat(target.c_str(), &old) == 0;
  if (hadFile && options.createOnly) return FileWrite::Kept;

  static std::atomic<unsigned> counter{0};
  const std::string prefix = temporaryPrefix(target) + std::to_string(::getpid()) + "-";
  fs::path tempPath;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tempPath = folder / (prefix + std::to_string(counter.fetch_add(1)));
    // O_EXCL also refuses a link planted under that name.
    fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) break;
    const int error = errno;
    if (error == EEXIST && attempt < 100) continue;
    if ((error == EACCES || error == EPERM) && options.rewriteInPlaceIfFolderRefuses && hadFile &&
        S_ISREG(old.st_mode)) {
      return rewriteInPlace(target, fill);
    }
    fail("Could not create a temporary file for", target, error);
  }

  auto abandon = [&](const std::string& what, int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(tempPath.c_str());
    fail(what, target, error);
  };

  // Keep the permissions the user gave the file (a private file stays private); a writer that
  // opens the temporary file by name needs it writable until it is done.
  const mode_t keptMode = old.st_mode & 07777;
  if (hadFile && ::fchmod(fd, keptMode | S_IWUSR) != 0) abandon("Could not set the permissions for", errno);
  bool filled = false;
  try {
    filled = fill(fd, tempPath);
  } catch (...) {
    ::close(fd);
    ::unlink(tempPath.c_str());
    throw;
  }
  // fsync reaches the file's data whichever descriptor wrote it.
  if (!filled || ::fsync(fd) != 0) abandon("Could not write", errno);
  if (hadFile && (keptMode & S_IWUSR) == 0 && ::fchmod(fd, keptMode) != 0)
    abandon("Could not set the permissions for", errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) abandon("Could not write", errno);

  if (options.createOnly) {
    // A link, unlike a rename, refuses to replace a file that appeared meanwhile.
    if (::link(tempPath.c_str(), target.c_str()) != 0) {
      const int error = errno;
      ::unlink(tempPath.c_str());
      if (error == EEXIST) return FileWrite::Kept;
      fail("Could not create", target, error);
    }
    ::unlink(tempPath.c_str());
  } else if (::rename(tempPath.c_str(), target.c_str()) != 0) {
    abandon("Could not replace", errno);
  }
  syncFolder(folder);
  return FileWrite::Replaced;
}

}  // namespace

FileWrite writeFileDurably(const std::string& path, const std::string& content, const FileWriteOptions& options) {
  // Cut to the content's length, for the in-place fallback over a longer file.
  return writeDurably(
      path,
      [&](int fd, const fs::path&) {
        return writeAll(fd, content) && ::ftruncate(fd, static_cast<off_t>(content.size())) == 0;
      },
      options);
}

FileWrite writeFileDurablyWith(const std::string& path, const std::function<void(const std::string& file)>& write,
                               const FileWriteOptions& options) {
  return writeDurably(
      path,
      [&](int, const fs::path& file) {
        write(file.string());
        return true;
      },
      options);
}

bool removeFileDurably(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    fail("Could not remove", path, errno);
  }
  syncFolder(folderOf(path));
  return true;
}

std::size_t removeStaleTemporaries(const std::string& path) {
  const fs::path target = resolveTarget(path);
  const std::string prefix = temporaryPrefix(target);
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folderOf(target), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // "<pid>-<n>", digits only.
    const std::string rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == rest.size() ||
        rest.find_first_not_of("0123456789-") != std::string::npos || rest.find('-', dash + 1) != std::string::npos) {
      continue;
    }
    const std::string pidText = rest.substr(0, dash);
    if (pidText.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    if (pid <= 0 || pid == ::getpid()) continue;
    // Only a process that no longer exists is surely done with its file.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code removeError;
    if (fs::remove(it->path(), removeError)) ++removed;
  }
  return removed;
}

}  // namespace utils
