/*
 * Names the connection a call comes on by its gRPC peer string, made distinct by the socket's
 * inode where that string is a descriptor number.
 */
#include "Caller.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace endpoint_detail {

std::string callerOf(const grpc::ServerContext* context) {
  if (!context) return {};
  std::string peer = context->peer();
  static const std::string kDescriptor = "fd:";
  if (peer.compare(0, kDescriptor.size(), kDescriptor) != 0) return peer;
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(peer.c_str() + kDescriptor.size(), &end, 10);
  struct stat status {};
  // With descriptor 7 on inode 4242, "fd:7" becomes "fd:7/4242"; if the number does not parse or
  // is no open socket, the peer is returned as gRPC gave it.
  if (errno == 0 && end && *end == '\0' && fd >= 0 && fd <= INT_MAX && ::fstat(static_cast<int>(fd), &status) == 0 &&
      S_ISSOCK(status.st_mode))
    peer += "/" + std::to_string(static_cast<unsigned long long>(status.st_ino));
  return peer;
}

}  // namespace endpoint_detail
