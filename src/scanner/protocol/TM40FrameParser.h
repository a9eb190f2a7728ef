// Cuts the byte stream of one TM-40 transport into frames, checks each CRC and decodes the
// frame into a ScannerPacket. The buffer has no size limit: the longest TM-40 frame is a
// pressure frame of 255 readings (9,185 bytes).
#pragma once

#include "scanner/protocol/ReceiveBuffer.h"
#include "scanner/protocol/ScannerFrameFormat.h"
#include "scanner/protocol/ScannerProtocolEndpoint.h"

#include <cstdint>
#include <optional>

namespace quorvel {

class TM40FrameParser {
public:
    // Receiver of decoded packets; the endpoint keeps it equal to its own callback.
    ScannerPacketHandler onPacket;

    // Appends a chunk and delivers every complete frame it completes; an empty chunk
    // changes nothing.
    void feed(ByteView chunk);
    // Consumes complete frames from the front of the buffer.
    void parseBuffer();
    // Empties the buffer (keeping its storage) and forgets the model byte.
    void reset();

    // Whole-frame length for a type, given the buffered bytes that start with it:
    // the length, 0 when the count byte has not arrived yet, -1 for a type outside the
    // TM-40 table.
    static int frameLength(std::uint16_t type, ByteView buffered);

    // Each takes one whole frame. Device information also remembers the model byte,
    // which decides the pressure range of later status frames.
    std::optional<DeviceInfoSummary> decodeDeviceInfo(ByteView frame);
    std::optional<DeviceStatusSummary> decodeStatus(ByteView frame) const;
    static std::optional<PressureFrameSummary> decodePressureFrame(ByteView frame);

    std::uint8_t cachedModelID() const { return m_cachedModelID; }
    std::size_t bufferedByteCount() const { return m_rxBuffer.size(); }

private:
    // The packet of one frame whose CRC matched; nothing when its decoder refuses it.
    std::optional<ScannerPacket> decodeFrame(std::uint16_t type, ByteView frame);

    ReceiveBuffer m_rxBuffer;
    std::uint8_t m_cachedModelID = 0;
};

}  // namespace quorvel
