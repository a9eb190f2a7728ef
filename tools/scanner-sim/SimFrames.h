// The simulator's own frame builder and command reader. Deliberately written apart from
// the application's protocol code (and checked against the reference frames on its own),
// so that a mistake in one cannot hide itself in tests that use the other.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::sim {

using Bytes = std::vector<std::uint8_t>;

enum class Family { tm40, tm50 };

// CRC-16/CCITT-FALSE, bit by bit: polynomial 0x1021, start 0xFFFF, no reflection.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size);
// type (little-endian), payload, CRC of both (little-endian).
Bytes frame(std::uint16_t type, const Bytes& payload);

void putU16(Bytes& out, std::uint16_t value);
void putU32(Bytes& out, std::uint32_t value);
void putF32(Bytes& out, float value);

// Host commands, as the application would send them.
Bytes controlCommand(std::uint16_t code);  // 0x0010 with the code

struct Reading {
    std::uint32_t timestampMs = 0;
    std::array<float, 8> pressures{};
};

struct Tm40Info {
    std::array<std::uint8_t, 12> uniqueID{};
    std::array<std::uint8_t, 4> ip{};
    std::array<std::uint8_t, 4> mask{};
    std::uint16_t port = 0;
    std::uint8_t model = 1;
    std::uint8_t firmwareMajor = 1;
    std::uint8_t firmwareMinor = 0;
};
struct Tm50Info {
    std::array<std::uint8_t, 12> uniqueID{};
    std::uint8_t firmwareMajor = 1;
    std::uint8_t firmwareMinor = 0;
    std::uint8_t model = 0;  // 0 or 255
};
struct Tm50Status {
    bool streaming = false;
    bool calibrationMode = false;
    bool boardCalibrationValid = true;
    std::uint8_t usbRate = 1;
    std::uint8_t canRate = 0;
    std::uint8_t canBitrate = 0;
    bool canAutostart = false;
    std::uint8_t canDataFormat = 0;
    std::uint8_t canSamplePoint = 0;
    std::uint16_t canPressureBaseID = 0x100;
    std::uint16_t canStatusID = 0x200;
    std::uint16_t canCommandRequestID = 0x300;
};

Bytes tm40DeviceInfo(const Tm40Info& info);                             // 35 bytes
Bytes tm40Status(bool streaming, bool tcpClient, std::uint8_t rateID);  // 8 bytes
Bytes tm50DeviceInfo(const Tm50Info& info);                             // 19 bytes
Bytes tm50Status(const Tm50Status& status);                             // 19 bytes
Bytes pressureFrame(const std::vector<Reading>& readings);              // 36 n + 5
Bytes controlAck(std::uint16_t code);                                   // 0x0010, 6 bytes
// A settings acknowledgement echoes the command's payload under the command's type.
Bytes settingAck(std::uint16_t type, const Bytes& payload);

// Whole length of a host command of this family, or nothing for a type the family does
// not take.
std::optional<std::size_t> commandLength(Family family, std::uint16_t type);

struct Command {
    std::uint16_t type = 0;
    Bytes payload;  // between type and CRC
};

// Cuts host commands out of a byte stream; a byte that starts no valid frame (unknown
// type or bad CRC) is skipped, so the reader finds its way back into the stream.
class CommandReader {
public:
    explicit CommandReader(Family family) : m_family(family) {}
    std::vector<Command> feed(const std::uint8_t* data, std::size_t size);
    std::size_t skippedBytes() const { return m_skipped; }

private:
    Family m_family;
    Bytes m_buffer;
    std::size_t m_skipped = 0;
};

std::string hex(const Bytes& bytes);  // "10 00 11 00 25 AF"

}  // namespace quorvel::sim
