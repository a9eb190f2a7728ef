// Received bytes not yet framed. Frames are consumed from the front by moving a read
// index; the storage is compacted only when the consumed part is at least as large as
// what is left, so every byte is moved at most a constant number of times however the
// stream is chunked (an erase-front per frame would be quadratic in the buffered size).
#pragma once

#include "scanner/protocol/ScannerFrameFormat.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvel {

class ReceiveBuffer {
public:
    std::size_t size() const { return m_storage.size() - m_head; }
    bool empty() const { return size() == 0; }
    std::span<const std::uint8_t> bytes() const { return {m_storage.data() + m_head, size()}; }

    void append(std::span<const std::uint8_t> chunk);
    // Drops the first n unconsumed bytes; n <= size().
    void consume(std::size_t n);
    // Empties the buffer, keeping its storage.
    void clear();

private:
    std::vector<std::uint8_t> m_storage;
    std::size_t m_head = 0;
};

// The framing loop both families share. At every position the first two bytes are read
// as a frame type; `frameLength(type, bufferedBytes)` gives the whole frame's length, 0
// when the count byte has not arrived, or -1 when the type (or count) is not one this
// family sends. Unknown types and CRC failures each cost one byte, so a real frame that
// starts inside a false or damaged one is still found. `decode(type, frame)` turns a
// frame whose CRC matched into at most one packet; the frame is consumed before the
// packet is handed to `deliver`, and every step reads the buffer afresh because the
// receiver may reset the parser from inside `deliver`.
template <typename FrameLength, typename Decode, typename Deliver>
void consumeFrames(ReceiveBuffer& buffer, FrameLength&& frameLength, Decode&& decode, Deliver&& deliver)
{
    while (buffer.size() >= 2) {
        const ByteView buffered = buffer.bytes();
        const std::uint16_t type = readUInt16LE(buffered, 0);
        const int length = frameLength(type, buffered);
        if (length < 0) {
            buffer.consume(1);
            continue;
        }
        if (length == 0 || buffered.size() < static_cast<std::size_t>(length))
            return;  // wait for the rest of the frame
        const ByteView frame = buffered.first(static_cast<std::size_t>(length));
        if (!frameCrcMatches(frame)) {
            buffer.consume(1);
            continue;
        }
        // Decoded before consuming: consume() may release the storage the frame lies in.
        std::optional<ScannerPacket> packet = decode(type, frame);
        buffer.consume(frame.size());
        if (packet) deliver(*packet);
    }
}

}  // namespace quorvel
