#pragma once
// The number of files a process may hold open.

namespace utils {

// Raises the soft limit on open descriptors to the hard one. A program that serves the network
// calls it first thing: every connection holds a descriptor, and the soft limit of a desktop
// session (often 1024) lets a few hundred idle connections leave none for the next client, the
// interface list or a file to save. Failures leave the limit as it was.
void raiseDescriptorLimit();

}  // namespace utils
