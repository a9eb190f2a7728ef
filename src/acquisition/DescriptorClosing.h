// Closing every descriptor of a range, in a process that is about to do something that must
// keep none of them (a process left behind at the end of this one, a chooser that lets go of
// its display connection).
#pragma once

namespace quorvel {

// Closes the descriptors numbered `first` to `last`: with close_range where the kernel has
// it (Linux 5.9 on), else one by one, each number below `limit` (one past the highest that
// can be open). Async-signal-safe, no allocation and no lock: fit for a child forked from a
// process whose other threads may hold anything.
void closeDescriptors(unsigned first, unsigned last, unsigned long long limit);

}  // namespace quorvel
