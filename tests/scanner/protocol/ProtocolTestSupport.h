// Frame builders and packet recording for the protocol tests. The builders use their
// own bit-by-bit CRC so a fault in the library's table-driven CRC cannot hide itself.
#pragma once

#include "scanner/protocol/ScannerModel.h"
#include "scanner/protocol/ScannerProtocolEndpoint.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Readable failures for packets (found by argument-dependent lookup).
void PrintTo(const DeviceInfoSummary& info, std::ostream* os);
void PrintTo(const DeviceStatusSummary& status, std::ostream* os);
void PrintTo(const PressureFrameSummary& frame, std::ostream* os);
void PrintTo(const CommandAck& ack, std::ostream* os);
void PrintTo(const TimestampResponse& response, std::ostream* os);
void PrintTo(const EncodedScannerCommand& command, std::ostream* os);

namespace test {

using Bytes = std::vector<std::uint8_t>;

// "10 00 11 00" -> bytes; spaces optional.
Bytes hex(std::string_view text);
std::string spacedHex(const Bytes& bytes);

// Bit-by-bit CRC-16/CCITT-FALSE, written from the definition.
std::uint16_t referenceCrc(const Bytes& bytes);

Bytes frame(std::uint16_t type, const Bytes& payload = {});
Bytes concat(std::initializer_list<Bytes> parts);

PressureReading reading(std::uint32_t timestampMs, float base);
Bytes pressureFrame(const std::vector<PressureReading>& readings);
// `count` readings at timestamps start, start+1, ...
std::vector<PressureReading> readings(std::size_t count, std::uint32_t start = 1000);

inline const Bytes sampleUniqueID = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5};

Bytes tm40DeviceInfo(std::uint8_t model, std::uint8_t major, std::uint8_t minor,
                     const Bytes& uniqueID = sampleUniqueID);
Bytes tm40Status(std::uint8_t streaming, std::uint8_t tcpClient, std::uint8_t rateID);

Bytes tm50DeviceInfo(std::uint8_t model, std::uint8_t major, std::uint8_t minor,
                     const Bytes& uniqueID = sampleUniqueID);

// A TM-50 status payload whose every field is in range; tests break one field at a time.
struct TM50StatusFields {
    std::uint8_t streaming = 1;
    std::uint8_t calibrationMode = 0;
    std::uint8_t boardCalibration = 1;
    std::uint8_t usbRate = 4;
    std::uint8_t canRate = 8;
    std::uint8_t canBitrate = 3;
    std::uint8_t canAutostart = 1;
    std::uint8_t canDataFormat = 0;
    std::uint8_t canSamplePoint = 2;
    std::uint16_t canPressureBase = 2046;
    std::uint16_t canStatus = 2047;
    std::uint16_t canCommandRequest = 2046;
};
Bytes tm50StatusPayload(const TM50StatusFields& fields);
Bytes tm50Status(const TM50StatusFields& fields);
// What the status of default TM50StatusFields decodes to, written out field by field.
DeviceStatusSummary tm50DefaultStatusSummary();

// Collects what an endpoint delivers.
struct PacketLog {
    std::vector<ScannerPacket> packets;
    ScannerPacketHandler handler()
    {
        return [this](const ScannerPacket& packet) { packets.push_back(packet); };
    }
};

}  // namespace test
}  // namespace quorvel
