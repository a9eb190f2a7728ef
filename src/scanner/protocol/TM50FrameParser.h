// Cuts the byte stream of one TM-50 transport into frames, checks each CRC and decodes the
// frame into a ScannerPacket. Unlike the TM-40 parser it accepts the variable frames only
// for plausible counts and checks every decoded field against its range, dropping a frame
// that breaks any of them. It never holds more than maximumBufferSize unconsumed bytes.
#pragma once

#include "scanner/protocol/ReceiveBuffer.h"
#include "scanner/protocol/ScannerFrameFormat.h"
#include "scanner/protocol/ScannerProtocolEndpoint.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel {

// Accepted values of the TM-50 settings, shared by the status decoder and the encoder.
// The status ID reaches 2047 where the two other CAN identifiers stop at 2046.
namespace tm50_limits {
inline constexpr std::uint8_t maxSampleRateID = tm50SampleRates.back().identifier;
inline constexpr std::uint8_t maxCanPressureRateID = tm50CanPressureRates.back().identifier;
inline constexpr std::uint8_t maxCanBitrateID = 3;
inline constexpr std::uint8_t canDataFormatID = 0;  // the only accepted value
inline constexpr std::uint8_t maxCanSamplePointID = 2;
inline constexpr std::uint16_t maxCanPressureBaseID = 2046;
inline constexpr std::uint16_t maxCanStatusID = 2047;
inline constexpr std::uint16_t maxCanCommandRequestID = 2046;
}  // namespace tm50_limits

class TM50FrameParser {
public:
    static constexpr std::size_t maximumBufferSize = 4096;
    static constexpr std::size_t maximumPressureReadings = 14;
    static constexpr std::size_t maximumRecordCount = 9;
    static constexpr std::size_t recordSize = 52;
    static constexpr std::size_t payloadSize = 15;  // device information and status

    // Receiver of decoded packets; the endpoint keeps it equal to its own callback.
    ScannerPacketHandler onPacket;

    // Appends a chunk and delivers every frame it completes; an empty chunk changes
    // nothing (a complete frame already buffered waits for the next non-empty chunk).
    void feed(ByteView chunk);
    // Consumes frames from the front of the buffer.
    void processBuffer();
    // Empties the buffer, keeping its storage.
    void reset();

    // Whole-frame length for a type, given the buffered bytes that start with it: the
    // length, 0 when the count byte has not arrived yet, -1 for an invalid type or count.
    static int frameLength(std::uint16_t type, ByteView buffered);

    // The device information and status decoders take the 15-byte payload; the pressure
    // decoder takes the whole frame.
    static std::optional<DeviceInfoSummary> decodeDeviceInfo(ByteView payload);
    static std::optional<DeviceStatusSummary> decodeStatus(ByteView payload);
    static std::optional<PressureFrameSummary> decodePressureFrame(ByteView frame);

    std::size_t bufferedByteCount() const { return m_buffer.size(); }

private:
    // The packet of one frame whose CRC matched; nothing when its decoder refuses it.
    static std::optional<ScannerPacket> dispatchFrame(std::uint16_t type, ByteView frame);

    ReceiveBuffer m_buffer;
    // Counts resets, so a feed that is slicing a large read notices a reset made from
    // inside onPacket and drops the rest of that read, as a reset drops what is buffered.
    std::uint64_t m_resetCount = 0;
};

// After every processBuffer() at most one incomplete frame is left, so there is always
// room for a slice of a large chunk without emptying the buffer.
static_assert(TM50FrameParser::maximumBufferSize > pressureFrameLength(TM50FrameParser::maximumPressureReadings));

}  // namespace quorvel
