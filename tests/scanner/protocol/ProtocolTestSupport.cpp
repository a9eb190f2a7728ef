/*
 * Holds the shared helpers for the protocol tests. The PrintTo overloads let gtest print decoded
 * summaries and encoded commands readably in failure messages. hex() and spacedHex() convert
 * between spaced hex text and byte vectors. frame() builds a wire frame: the 16-bit type
 * little-endian, then the payload, then a CRC-16 from referenceCrc over type and payload, also
 * little-endian. The other builders, for pressure, device info and status, assemble
 * family-specific payloads and pass them through frame(). reading() and readings() produce
 * predictable pressure values for round-trip checks.
 */
#include "ProtocolTestSupport.h"

#include <bit>
#include <cctype>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace quorvel {

namespace {
// Casting to unsigned makes uint8_t fields print as numbers rather than characters, and bools as 0
// or 1; an empty optional prints as "-".
template <typename T>
void printOptional(std::ostream* os, const char* name, const std::optional<T>& value)
{
    *os << ", " << name << "=";
    if (value)
        *os << static_cast<unsigned>(*value);
    else
        *os << "-";
}
}  // namespace

// An absent canonical ID prints as "-", the same marker printOptional uses.
void PrintTo(const DeviceInfoSummary& info, std::ostream* os)
{
    *os << "deviceInfo{id=" << info.canonicalID.value_or("-") << ", sn=" << info.serialNumber
        << ", fw=" << info.firmwareVersion << ", model=" << info.sensorModel << ", ip=" << info.ipAddress
        << ", mask=" << info.subnetMask << ", port=" << info.port << "}";
}

void PrintTo(const DeviceStatusSummary& s, std::ostream* os)
{
    *os << "deviceStatus{streaming=" << s.isStreaming << ", tcp=" << s.isTcpClientConnected << ", rate=" << s.sampleRate
        << ", range=" << s.pressureRange;
    printOptional(os, "calMode", s.calibrationModeActive);
    printOptional(os, "boardCal", s.boardCalibrationValid);
    printOptional(os, "usbRate", s.usbPressureRateID);
    printOptional(os, "canRate", s.canPressureRateID);
    printOptional(os, "canBitrate", s.canBitrateID);
    printOptional(os, "autostart", s.canAutostartEnabled);
    printOptional(os, "format", s.canDataFormatID);
    printOptional(os, "samplePoint", s.canSamplePointID);
    printOptional(os, "baseID", s.canPressureBaseID);
    printOptional(os, "statusID", s.canStatusID);
    printOptional(os, "commandID", s.canCommandRequestID);
    *os << "}";
}

void PrintTo(const PressureFrameSummary& frame, std::ostream* os)
{
    *os << "pressureFrame{n=" << frame.readingCount << ", t=[";
    for (const auto& r : frame.readings)
        *os << r.timestampMs << " ";
    *os << "]}";
}

// Pads the identifier to four hex digits, for example commandAck{0x0099}; std::dec restores
// decimal for later output on the stream.
void PrintTo(const CommandAck& ack, std::ostream* os)
{
    *os << "commandAck{0x" << std::hex << std::setw(4) << std::setfill('0') << ack.identifier << std::dec << "}";
}

void PrintTo(const TimestampResponse&, std::ostream* os)
{
    *os << "timestampResponse";
}

void PrintTo(const EncodedScannerCommand& command, std::ostream* os)
{
    *os << "{" << test::spacedHex(command.bytes) << " ack=0x" << std::hex << command.acknowledgementID << std::dec
        << "}";
}

namespace test {

// Parses text such as "1C CA" into {0x1C, 0xCA}, in either letter case. Spaces are skipped
// anywhere, even between the two digits of one byte. Any other non-hex character throws, and so
// does a leftover single digit.
Bytes hex(std::string_view text)
{
    Bytes out;
    // -1 means no high nibble is waiting; otherwise it holds the first digit of the current byte.
    int pending = -1;
    for (char c : text) {
        if (c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("bad hex digit");
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
            pending = -1;
        }
    }
    if (pending >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

// Renders bytes as uppercase two-digit hex joined by single spaces, so the output parses back
// through hex(); empty input gives an empty string.
std::string spacedHex(const Bytes& bytes)
{
    std::ostringstream os;
    os << std::uppercase << std::hex << std::setfill('0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        os << (i ? " " : "") << std::setw(2) << static_cast<unsigned>(bytes[i]);
    return os.str();
}

// Bitwise CRC-16 with polynomial 0x1021 and initial value 0xFFFF, processed most significant bit
// first with no final XOR. Each byte is XORed into the high half of the register, then shifted
// through eight steps.
std::uint16_t referenceCrc(const Bytes& bytes)
{
    std::uint16_t reg = 0xFFFF;
    for (std::uint8_t byte : bytes) {
        reg ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            reg = static_cast<std::uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x1021 : (reg << 1));
    }
    return reg;
}

Bytes frame(std::uint16_t type, const Bytes& payload)
{
    // Reserved up front: GCC 12 at -O3 misreads an insert that grows a two-byte vector as
    // an out-of-bounds copy.
    Bytes out;
    out.reserve(payload.size() + 4);
    // The type goes out low byte first, for example 0x1004 becomes "04 10".
    out.push_back(static_cast<std::uint8_t>(type & 0xFF));
    out.push_back(static_cast<std::uint8_t>(type >> 8));
    out.insert(out.end(), payload.begin(), payload.end());
    // The CRC covers the type and payload only; it is then appended low byte first.
    const std::uint16_t crc = referenceCrc(out);
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Channel ch gets base + 0.25*ch - 3, so with base 100.5 channel 0 is 97.5 and channel 1 is 97.75;
// the channel count comes from PressureReading itself.
PressureReading reading(std::uint32_t timestampMs, float base)
{
    PressureReading r;
    r.timestampMs = timestampMs;
    for (std::size_t ch = 0; ch < r.pressures.size(); ++ch)
        r.pressures[ch] = base + static_cast<float>(ch) * 0.25f - 3.0f;
    return r;
}

std::vector<PressureReading> readings(std::size_t count, std::uint32_t start)
{
    std::vector<PressureReading> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(reading(start + static_cast<std::uint32_t>(i), 100.5f * static_cast<float>(i + 1)));
    return out;
}

// Payload layout: a reading count byte, then for each reading a little-endian 32-bit timestamp
// followed by each channel's float bit pattern as four little-endian bytes. The count is cast to
// one byte, so more than 255 readings would wrap.
Bytes pressureFrame(const std::vector<PressureReading>& rs)
{
    Bytes payload{static_cast<std::uint8_t>(rs.size())};
    auto put32 = [&payload](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            payload.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (const auto& r : rs) {
        put32(r.timestampMs);
        for (float p : r.pressures)
            put32(std::bit_cast<std::uint32_t>(p));
    }
    return frame(0xAABB, payload);
}

Bytes tm40DeviceInfo(std::uint8_t model, std::uint8_t major, std::uint8_t minor, const Bytes& uniqueID)
{
    // The offsets in these comments count from the start of the frame, past the two type bytes, so
    // the unique ID is expected to be 12 bytes long.
    Bytes payload = uniqueID;                                             // offsets 2..13
    payload.insert(payload.end(), {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});  // 14..19, not read
    payload.insert(payload.end(), {192, 168, 0, 50});                     // 20..23
    payload.insert(payload.end(), {255, 255, 255, 0});                    // 24..27
    payload.insert(payload.end(), {0x50, 0xC3});                          // 28..29: 50000
    payload.insert(payload.end(), {model, major, minor});                 // 30..32
    return frame(0x1004, payload);
}

Bytes tm40Status(std::uint8_t streaming, std::uint8_t tcpClient, std::uint8_t rateID)
{
    return frame(0x1005, {streaming, tcpClient, rateID, 0x00});
}

// Unlike the TM-40 layout, the payload is only the unique ID followed by major, minor, then model.
Bytes tm50DeviceInfo(std::uint8_t model, std::uint8_t major, std::uint8_t minor, const Bytes& uniqueID)
{
    Bytes payload = uniqueID;
    payload.insert(payload.end(), {major, minor, model});
    return frame(0x1004, payload);
}

// Fifteen bytes: nine single-byte fields, then the CAN pressure base, status and command request
// IDs, each 16 bits little-endian.
Bytes tm50StatusPayload(const TM50StatusFields& f)
{
    return {f.streaming,
            f.calibrationMode,
            f.boardCalibration,
            f.usbRate,
            f.canRate,
            f.canBitrate,
            f.canAutostart,
            f.canDataFormat,
            f.canSamplePoint,
            static_cast<std::uint8_t>(f.canPressureBase & 0xFF),
            static_cast<std::uint8_t>(f.canPressureBase >> 8),
            static_cast<std::uint8_t>(f.canStatus & 0xFF),
            static_cast<std::uint8_t>(f.canStatus >> 8),
            static_cast<std::uint8_t>(f.canCommandRequest & 0xFF),
            static_cast<std::uint8_t>(f.canCommandRequest >> 8)};
}

Bytes tm50Status(const TM50StatusFields& fields)
{
    return frame(0x1005, tm50StatusPayload(fields));
}

// The decoded summary expected for a default TM-50 status; the ID values sit at the upper bounds
// that the encoder table accepts.
DeviceStatusSummary tm50DefaultStatusSummary()
{
    DeviceStatusSummary status;
    status.isStreaming = true;
    status.isTcpClientConnected = false;
    status.sampleRate = "1000 Hz";
    status.sampleRateHz = 1000;
    // The literal is split so the character after the \xB1 escape is not read as more hex digits
    // of that escape.
    status.pressureRange =
        "\xC2\xB1"
        "2.5 kPa";
    status.calibrationModeActive = false;
    status.boardCalibrationValid = true;
    status.usbPressureRateID = 4;
    status.canPressureRateID = 8;
    status.canBitrateID = 3;
    status.canAutostartEnabled = true;
    status.canDataFormatID = 0;
    status.canSamplePointID = 2;
    status.canPressureBaseID = 2046;
    status.canStatusID = 2047;
    status.canCommandRequestID = 2046;
    return status;
}

}  // namespace test
}  // namespace quorvel
