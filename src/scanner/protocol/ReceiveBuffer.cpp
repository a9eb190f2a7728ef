#include "scanner/protocol/ReceiveBuffer.h"

#include <cassert>

namespace quorvel {

void ReceiveBuffer::append(std::span<const std::uint8_t> chunk)
{
    if (m_head > 0 && m_head >= size()) {
        // Moving the unconsumed rest costs no more than the bytes consumed since the last
        // compaction, so the total cost stays linear in the stream.
        m_storage.erase(m_storage.begin(), m_storage.begin() + static_cast<std::ptrdiff_t>(m_head));
        m_head = 0;
    }
    m_storage.insert(m_storage.end(), chunk.begin(), chunk.end());
}

void ReceiveBuffer::consume(std::size_t n)
{
    assert(n <= size());
    m_head += n;
    if (m_head == m_storage.size()) clear();
}

void ReceiveBuffer::clear()
{
    m_storage.clear();
    m_head = 0;
}

}  // namespace quorvel
