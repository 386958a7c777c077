/*
 * Raises the soft limit on open files to the hard limit, which needs no privilege.
 */
#include "core/DescriptorLimit.h"

#include <sys/resource.h>

namespace utils {

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace utils
