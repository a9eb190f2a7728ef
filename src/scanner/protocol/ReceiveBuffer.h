// Received bytes not yet framed. Frames are consumed from the front by moving a read
// index; the storage is compacted only when the consumed part is at least as large as
// what is left, so every byte is moved at most a constant number of times however the
// stream is chunked (an erase-front per frame would be quadratic in the buffered size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

class ReceiveBuffer {
public:
    std::size_t size() const { return storage_.size() - head_; }
    bool empty() const { return size() == 0; }
    std::span<const std::uint8_t> bytes() const { return {storage_.data() + head_, size()}; }

    void append(std::span<const std::uint8_t> chunk);
    // Drops the first n unconsumed bytes; n <= size().
    void consume(std::size_t n);
    // Empties the buffer, keeping its storage.
    void clear();

private:
    std::vector<std::uint8_t> storage_;
    std::size_t head_ = 0;
};

}  // namespace quorvel
