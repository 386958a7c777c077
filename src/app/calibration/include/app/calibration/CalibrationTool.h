#pragma once
// Starting the calibration tool: where it is installed, and a start that runs the file itself with
// its arguments (no shell), in a session of its own, reaped later without blocking.

#include <string>
#include <vector>

#include <sys/types.h>

namespace calibration {

// $ZHP_CALIBRATION_TOOL, else ${XDG_DATA_HOME:-~/.local/share}/zolva/harth/ZolvaHarth.
std::string toolPath();

// Starts the program at path (a name looked up in PATH when searchPath) with the arguments; the
// child's id, or -1 (errno kept) on failure. Also used for the browser (xdg-open).
pid_t start(const std::string& path, const std::vector<std::string>& arguments, bool searchPath = false);

// Collects the tools that have ended since the last call; never blocks.
void reapFinished();

// Tools started and not reaped yet.
int runningCount();

}  // namespace calibration
