#pragma once
// The file system's and the environment's bytes (the home and working folders, a folder's entries)
// as framework files and strings.
//
// The framework reads these itself through String(CharPointer_UTF8), which copies bytes past its
// buffer when they are not UTF-8 (a name written on another system in a single-byte encoding), and
// decodes them into another path besides. The program reads them here instead: a path the
// framework holds byte for byte is used as it is; any other folder is reached through a name of
// its own in /proc that leads to the same folder, so that what the program keeps there lands where
// the user expects it.

#include <juce_core/juce_core.h>

#include <string>
#include <string_view>
#include <vector>

namespace outside {

// True when the framework's string holds these bytes as they are: each sequence decodes to one
// character that the framework encodes in the same bytes, and no byte is NUL. (Surrogates and code
// points past U+10FFFF in their plain form pass; overlong forms, stray bytes and cut sequences do
// not.)
bool keepsBytes(std::string_view bytes);

// The folder these bytes name (absolute, or else under the working folder): the framework's file of
// that path when it keeps the bytes, else /proc/self/fd/<n> of a handle held for the rest of the
// run (one per path). A folder that cannot be opened falls back to its path as text (U+FFFD for
// what is not UTF-8).
juce::File folder(const std::string& bytes);

// The folder above `folder`, as folder() gives it (the folder above a held one is that folder's
// own parent, not the list of handles).
juce::File parentFolder(const juce::File& folder);

// $HOME (or else the account's home folder), as folder() gives it.
juce::File homeFolder();
// The working folder: its path when the framework keeps it, else a name in /proc that leads to it.
juce::File workingFolder();
// For the program's start, before the framework runs: when the framework cannot keep the working
// folder's name, the program holds that folder (workingFolder() names it from then on) and works
// from "/" instead, since the framework reads the working folder itself through its unchecked
// conversion (to start any child process, to resolve a relative path). True when it did.
bool holdWorkingFolder();
// The folder of the running program's file, as bytes (empty when it cannot be read).
std::string executableFolder();

// For the program's start, before the framework runs and before any other thread: the framework
// reads the home folder, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and TMPDIR as folders (its
// fonts, its special folders) and a few other variables as text, each through its unchecked
// conversion. A value it cannot keep is replaced, for this process only (the programs it starts get
// the user's value), by one it can: a folder by the name of a handle held on it (the home folder
// and XDG_CONFIG_HOME are made first when missing, as the program keeps its settings and log
// there); a folder that cannot be opened is left unset, so that the framework takes its default;
// any other text by its well-formed form. True when it replaced any.
bool holdEnvironment();

// A name for `file` that reaches it at every later start, from any working folder, as file() reads
// it: its absolute path, or "~/..." when only the part under the home folder can be written as
// text. Empty when there is none (a name that is not UTF-8 outside the home folder).
juce::String lastingName(const juce::File& file);
// What a person reads for `file`: its lasting name, else its bytes with each one that is not UTF-8
// written as \xHH. Never a name of a handle that means something only in this run.
juce::String shownName(const juce::File& file);
// The same for every name of a held handle in `text` (a log record): each is written as the path of
// the folder it leads to, in the form shownName uses.
std::string withFolderNames(std::string text);

// The file a path from the settings or a user names, as the framework's File(path) names it
// (absolute, "~" and "~/..." under the home folder, "~name/..." beside it, anything else under the
// working folder), with those folders read here.
juce::File file(const juce::String& path);

// A folder's entries, each with whether it is a folder (a link counts as what it leads to). An
// entry whose name the framework would not keep (see keepsBytes) is left out, each with one
// WARNING naming it; "." and ".." are not listed. Empty when the folder cannot be read.
struct Entry {
  juce::String name;
  bool isFolder = false;
};
std::vector<Entry> listFolder(const juce::File& folder);

}  // namespace outside
