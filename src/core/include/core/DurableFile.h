#pragma once
// The one way this system writes a file that must survive a crash or a power cut: the new content
// goes to a temporary file in the same folder, which is written, flushed and synced, then renamed
// over the target, and the folder is synced so the rename itself is on disk. Readers see the old
// content or the new, never a mixture, and a failure leaves the old file as it was.

#include <cstddef>
#include <functional>
#include <string>

namespace utils {

enum class FileWrite {
  Replaced,          // the new content took the file's place (or became a new file)
  RewrittenInPlace,  // the folder refused a new file, so the file itself was rewritten
  Kept,              // createOnly, and a file was there already: left untouched
};

struct FileWriteOptions {
  // Only create the file: one that exists (or appears meanwhile) is left as it is.
  bool createOnly = false;
  // When the folder refuses new files but the file itself is writable, rewrite the file where it
  // is rather than lose the change. Unlike the normal path this is not atomic: a crash during the
  // write can leave a partial file.
  bool rewriteInPlaceIfFolderRefuses = false;
};

// Writes content to the file at path as described above. A link at path stays a link: the file it
// points to is replaced. An existing file keeps its permission bits. Throws std::runtime_error
// naming the step, the path and the system's reason ("Could not write '<path>': No space left on
// device"); the temporary file never stays behind.
FileWrite writeFileDurably(const std::string& path, const std::string& content, const FileWriteOptions& options = {});

// The same for content that a writer puts into a file itself (a stream, a library that only writes
// to a named file): write fills the file at the path it is given, replacing what that holds, and
// throws when it fails. The path is the temporary file (or the file itself in the in-place
// fallback). An exception from write leaves the file as it was, and goes on to the caller.
FileWrite writeFileDurablyWith(const std::string& path, const std::function<void(const std::string& file)>& write,
                               const FileWriteOptions& options = {});

// Removes the file at path (a link itself, not what it points to) and syncs its folder, so that
// the removal, too, survives a power cut. False when there was no such file; throws
// std::runtime_error naming the step, the path and the system's reason.
bool removeFileDurably(const std::string& path);

// Removes what writers of the file at path left behind when they were killed mid-write: the
// temporary files that writeFileDurably names after that file, made by processes that no longer
// run. Temporaries of running processes (this one included) stay. Returns how many went; a folder
// that cannot be read gives 0.
std::size_t removeStaleTemporaries(const std::string& path);

}  // namespace utils
