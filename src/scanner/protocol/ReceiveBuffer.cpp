#include "scanner/protocol/ReceiveBuffer.h"

#include <cassert>

namespace quorvel {

void ReceiveBuffer::append(std::span<const std::uint8_t> chunk)
{
    if (head_ > 0 && head_ >= size()) {
        // Moving the unconsumed rest costs no more than the bytes consumed since the last
        // compaction, so the total cost stays linear in the stream.
        storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    storage_.insert(storage_.end(), chunk.begin(), chunk.end());
}

void ReceiveBuffer::consume(std::size_t n)
{
    assert(n <= size());
    head_ += n;
    if (head_ == storage_.size())
        clear();
}

void ReceiveBuffer::clear()
{
    storage_.clear();
    head_ = 0;
}

}  // namespace quorvel
