/*
 * Builds the byte frames the simulated scanner sends and cuts host commands out of the bytes it
 * receives. Every frame is a little-endian type, a payload and a little-endian CRC over both. The
 * put helpers append little-endian fields, and frame() wraps a payload and appends its CRC; the
 * device-info, status and pressure builders lay out their payloads and then hand them to frame().
 * CommandReader::feed keeps unconsumed bytes between calls and looks up each candidate type in
 * commandLength for its family. It checks the CRC and moves on by one byte on any mismatch.
 */
#include "SimFrames.h"

#include <cstdio>
#include <cstring>

namespace quorvel::sim {

std::uint16_t crc16(const std::uint8_t* data, std::size_t size)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        // The byte is shifted into the high half of the register before the eight shifts, so bits
        // are taken most significant first; the cast keeps the low 16 bits of the int the shift
        // promotes to.
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc =
                (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

void putU16(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    // Low byte first: 0x1004 goes out as 04 10.
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putU32(Bytes& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putF32(Bytes& out, float value)
{
    std::uint32_t bits;
    // memcpy copies the float's raw bit pattern, which then goes out little-endian like any 32-bit
    // value; NaN keeps its bits.
    std::memcpy(&bits, &value, sizeof bits);
    putU32(out, bits);
}

Bytes frame(std::uint16_t type, const Bytes& payload)
{
    Bytes out;
    out.reserve(payload.size() + 4);
    putU16(out, type);
    out.insert(out.end(), payload.begin(), payload.end());
    // The CRC is taken over the type and payload already in `out`, before it is appended. An empty
    // payload therefore gives a 4-byte frame.
    putU16(out, crc16(out.data(), out.size()));
    return out;
}

Bytes controlCommand(std::uint16_t code)
{
    Bytes payload;
    putU16(payload, code);
    // Two type bytes, two code bytes and two CRC bytes: 6, the length commandLength gives 0x0010.
    return frame(0x0010, payload);
}

Bytes tm40DeviceInfo(const Tm40Info& info)
{
    Bytes payload(info.uniqueID.begin(), info.uniqueID.end());
    // Payload: 12 ID + 6 + 4 IP + 4 mask + 2 port + 3 = 31 bytes, so the frame is 35.
    payload.insert(payload.end(), 6, 0);  // bytes the host does not read
    payload.insert(payload.end(), info.ip.begin(), info.ip.end());
    payload.insert(payload.end(), info.mask.begin(), info.mask.end());
    putU16(payload, info.port);
    payload.push_back(info.model);
    payload.push_back(info.firmwareMajor);
    payload.push_back(info.firmwareMinor);
    return frame(0x1004, payload);
}

Bytes tm40Status(bool streaming, bool tcpClient, std::uint8_t rateID)
{
    // Four payload bytes, the last always 0, so the frame is 8.
    return frame(0x1005, Bytes{static_cast<std::uint8_t>(streaming), static_cast<std::uint8_t>(tcpClient), rateID, 0});
}

Bytes tm50DeviceInfo(const Tm50Info& info)
{
    Bytes payload(info.uniqueID.begin(), info.uniqueID.end());
    payload.push_back(info.firmwareMajor);
    payload.push_back(info.firmwareMinor);
    payload.push_back(info.model);
    // 12 ID bytes + 3 = 15, so the frame is 19.
    return frame(0x1004, payload);
}

Bytes tm50Status(const Tm50Status& s)
{
    Bytes payload{static_cast<std::uint8_t>(s.streaming),
                  static_cast<std::uint8_t>(s.calibrationMode),
                  static_cast<std::uint8_t>(s.boardCalibrationValid),
                  s.usbRate,
                  s.canRate,
                  s.canBitrate,
                  static_cast<std::uint8_t>(s.canAutostart),
                  s.canDataFormat,
                  s.canSamplePoint};
    // 9 single bytes + 3 × 2 = 15, so the frame is 19.
    putU16(payload, s.canPressureBaseID);
    putU16(payload, s.canStatusID);
    putU16(payload, s.canCommandRequestID);
    return frame(0x1005, payload);
}

Bytes pressureFrame(const std::vector<Reading>& readings)
{
    Bytes payload;
    payload.reserve(1 + 36 * readings.size());
    // Each reading takes a 4-byte stamp plus 8 × 4 float bytes = 36. Two readings give 1 + 72 = 73
    // payload bytes and a 77-byte frame, the 36 n + 5 of the header.
    payload.push_back(static_cast<std::uint8_t>(readings.size()));
    for (const auto& reading : readings) {
        putU32(payload, reading.timestampMs);
        for (float p : reading.pressures)
            putF32(payload, p);
    }
    return frame(0xAABB, payload);
}

Bytes controlAck(std::uint16_t code)
{
    // A control command's acknowledgement is byte for byte the command itself.
    return controlCommand(code);
}

Bytes settingAck(std::uint16_t type, const Bytes& payload)
{
    return frame(type, payload);
}

std::optional<std::size_t> commandLength(Family family, std::uint16_t type)
{
    // Lengths count the type and the CRC. 0x0020 is 5 bytes: type, one payload byte, CRC.
    switch (type) {
    case 0x0010: return 6;
    case 0x0020: return 5;
    case 0x0099: return 4;
    case 0x0200: return 4;
    default: break;
    }
    // A TM-40 type missing here returns nothing and never falls through to the TM-50 list below.
    if (family == Family::tm40) {
        switch (type) {
        case 0x0030: return 5;
        case 0x0050: return 14;
        default: return std::nullopt;
        }
    }
    switch (type) {
    case 0x0032:
    case 0x0033:
    case 0x0035:
    case 0x003B:
    case 0x003C: return 5;
    case 0x0034:
    case 0x0039:
    case 0x003A: return 6;
    case 0xCA1C: return 4;
    default: return std::nullopt;
    }
}

std::vector<Command> CommandReader::feed(const std::uint8_t* data, std::size_t size)
{
    m_buffer.insert(m_buffer.end(), data, data + size);
    std::vector<Command> commands;
    std::size_t start = 0;
    // Two bytes are needed to read a type; a single leftover byte stays in the buffer for the next
    // feed.
    while (m_buffer.size() - start >= 2) {
        const std::uint16_t type = static_cast<std::uint16_t>(m_buffer[start] | (m_buffer[start + 1] << 8));
        const auto length = commandLength(m_family, type);
        // Unknown type: only one byte is dropped, since the real frame may start at the next byte.
        if (!length) {
            ++start;
            ++m_skipped;
            continue;
        }
        // The command is not complete yet. The loop stops with `start` in front of it, so its
        // bytes are kept for the next feed.
        if (m_buffer.size() - start < *length) break;
        const std::uint8_t* f = m_buffer.data() + start;
        const std::uint16_t stored = static_cast<std::uint16_t>(f[*length - 2] | (f[*length - 1] << 8));
        // A wrong CRC also skips just one byte. A false type inside junk is then passed over
        // without losing a real command that begins inside it.
        if (crc16(f, *length - 2) != stored) {
            ++start;
            ++m_skipped;
            continue;
        }
        commands.push_back(Command{type, Bytes(f + 2, f + *length - 2)});
        start += *length;
    }
    // Everything before `start` is erased in one step at the end. The bytes left, a partial
    // command or at most one lone byte, wait for the next call.
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(start));
    return commands;
}

std::string hex(const Bytes& bytes)
{
    std::string text;
    char part[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // `part` holds two digits and the terminator; the byte is promoted to int for %02X.
        std::snprintf(part, sizeof part, "%02X", bytes[i]);
        if (i) text += ' ';
        text += part;
    }
    return text;
}

}  // namespace quorvel::sim
