/*
 * Builds one constant version record on first use and renders it as text; this release build shows
 * no commit, at most a dirty mark.
 */
#include "core/version.h"

#include "build_commit.h"

namespace version {

std::string Belmot_Processor_version::toString() const {
  std::string text = version;
  if (!release) text += " " + commit.substr(0, 10);
  if (dirty) text += " (dirty)";
  return text;
}

const Belmot_Processor_version& Belmot_Processor() {
  static const Belmot_Processor_version record{"1.7.13", ZHP_BUILD_COMMIT, 1, 7, 13, "", true, ZHP_BUILD_DIRTY};
  return record;
}

}  // namespace version
