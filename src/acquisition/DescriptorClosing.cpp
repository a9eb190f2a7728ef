/*
 * Closes a descriptor range with close_range and falls back to closing each number in turn.
 */
#include "acquisition/DescriptorClosing.h"

#include <unistd.h>

namespace quorvel {

void closeDescriptors(unsigned first, unsigned last, unsigned long long limit)
{
    if (first > last || ::close_range(first, last, 0) == 0) return;
    // Numbers at or past limit cannot be open.
    for (unsigned long long fd = first; fd <= last && fd < limit; ++fd)
        ::close(static_cast<int>(fd));
}

}  // namespace quorvel
