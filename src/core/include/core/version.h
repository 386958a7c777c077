#pragma once
#include <string>

namespace version {

struct Belmot_Processor_version {
  std::string version;
  std::string commit;
  int major;
  int minor;
  int patch;
  std::string note;
  bool release;
  bool dirty;

  // The version, then (unless a release) a blank and the first 10 characters of the commit,
  // then " (dirty)" for a build from a modified tree.
  std::string toString() const;
};

const Belmot_Processor_version& Belmot_Processor();

}  // namespace version
