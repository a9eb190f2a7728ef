/*
 * Plays the device's side of the protocol for one simulated scanner. Host bytes on each route (USB
 * or TCP) go through that route's own reader, which keeps partial input between calls. Each
 * command it yields is passed to handle, which updates settings, the stream route or the
 * update-mode flag and returns acknowledgements and replies as Output items. Separately, the
 * caller asks nextStreamFrame for each frame while streaming; each call advances the device clock
 * and counters and wraps the frame in any configured faults. Once the update command is handled,
 * nothing is recorded or answered until leaveUpdateMode.
 */
#include "SimDevice.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace quorvel::sim {

namespace {

// Indexed by rateID; uses clamp any index above 4 to 1000 Hz.
constexpr int rateHz[5] = {50, 100, 250, 500, 1000};

double radians(double degrees)
{
    return degrees * std::numbers::pi / 180.0;
}

// Reads low byte first, so bytes 0x34 0x12 give 0x1234; the payload must hold offset+2 bytes.
std::uint16_t u16(const Bytes& payload, std::size_t offset)
{
    return static_cast<std::uint16_t>(payload[offset] | (payload[offset + 1] << 8));
}

}  // namespace

// A constant flow copies its eight values. Otherwise the five ports of a probe are modelled: each
// port reads static + q(1 − 2.25·sin²θ), where θ is the angle between the incoming air and the
// port's normal. Channels with no port stay at staticPa.
std::array<float, 8> FlowModel::pressures(std::mt19937& random) const
{
    std::array<double, 8> values{};
    if (kind == Kind::constant) {
        for (int i = 0; i < 8; ++i)
            values[static_cast<std::size_t>(i)] = constant[static_cast<std::size_t>(i)];
    } else {
        values.fill(staticPa);
        const double yaw = radians(yawDeg), pitch = radians(pitchDeg), cone = radians(coneDeg);
        // Unit vector towards where the air comes from, in probe axes (x forward, y right, z up).
        const double u[3] = {std::cos(pitch) * std::cos(yaw), std::cos(pitch) * std::sin(yaw), std::sin(pitch)};
        const double normals[5][3] = {
            {1, 0, 0},                             // central
            {std::cos(cone), 0, std::sin(cone)},   // top
            {std::cos(cone), 0, -std::sin(cone)},  // bottom
            {std::cos(cone), -std::sin(cone), 0},  // left
            {std::cos(cone), std::sin(cone), 0},   // right
        };
        // Dynamic pressure: airDensity 1.2 at 10 m/s gives q = 60. With yaw and pitch 0, the
        // central port reads static + 60. A port on a 45° cone has sin² = 0.5 and reads static −
        // 7.5.
        const double q = 0.5 * airDensity * speedMps * speedMps;
        for (int port = 0; port < 5; ++port) {
            // The clamp keeps sin2 at zero or above when rounding pushes the dot product past ±1.
            const double c =
                std::clamp(u[0] * normals[port][0] + u[1] * normals[port][1] + u[2] * normals[port][2], -1.0, 1.0);
            const double sin2 = 1.0 - c * c;
            // A port mapped outside 0–7 writes no channel.
            const int channel = portChannels[static_cast<std::size_t>(port)];
            if (channel >= 0 && channel < 8)
                values[static_cast<std::size_t>(channel)] = staticPa + q * (1.0 - 2.25 * sin2);
        }
    }
    std::array<float, 8> out{};
    // A normal distribution needs a positive sigma, so 1.0 stands in when noise is off; it is then
    // never drawn, and the generator does not advance.
    std::normal_distribution<double> noise(0.0, noisePa > 0 ? noisePa : 1.0);
    for (std::size_t i = 0; i < 8; ++i)
        out[i] = static_cast<float>(values[i] + (noisePa > 0 ? noise(random) : 0.0));
    return out;
}

SimDevice::SimDevice(const SimConfig& config)
    : m_config(config),
      m_settings(config.settings),
      m_clockMs(config.clockStartMs),
      m_usbReader(config.family),
      m_tcpReader(config.family),
      m_random(config.seed)
{
}

std::size_t SimDevice::bytesSkipped() const
{
    return m_usbReader.skippedBytes() + m_tcpReader.skippedBytes();
}

int SimDevice::readingsPerFrame() const
{
    // Readings per frame are the rate over 100, kept within 1 to 14: 50 Hz gives 1, 250 Hz gives
    // 2, 1000 Hz gives 10.
    return std::clamp(rateHz[std::min<int>(m_settings.rateID, 4)] / 100, 1, 14);
}

double SimDevice::readingPeriodMs() const
{
    return 1000.0 / rateHz[std::min<int>(m_settings.rateID, 4)];
}

bool SimDevice::readingLimitReached() const
{
    // A readingLimit of 0 means no limit.
    return m_config.readingLimit != 0 && m_readingsProduced >= m_config.readingLimit;
}

// Example across the wrap: if m_clockMs is 0xFFFFFFF0 and clockMs is 0x10, the signed difference
// is +0x20, so the clock advances. A clockMs that is behind is ignored.
void SimDevice::catchUpClock(std::uint32_t clockMs)
{
    // Compared on the wrapping clock: only ever forward.
    if (static_cast<std::int32_t>(clockMs - m_clockMs) > 0) m_clockMs = clockMs;
}

void SimDevice::stepClock(std::optional<std::int64_t> byMs)
{
    // A negative byMs wraps on conversion, so it subtracts. With no value, the offset becomes
    // −m_clockMs, so the next stamp is 0. For example, at clock 5000 with 4 ms readings, the
    // stamps go 0, 4, 8.
    m_stampOffsetMs = byMs ? m_stampOffsetMs + static_cast<std::uint32_t>(*byMs) : std::uint32_t{0} - m_clockMs;
}

Bytes SimDevice::ack(const Command& command) const
{
    // Control commands are acknowledged by their control code; every other type is acknowledged
    // with its own type and payload.
    if (command.type == 0x0010) return controlAck(u16(command.payload, 0));
    return settingAck(command.type, command.payload);
}

void SimDevice::queueAck(std::vector<Output>& out, Route route, const Command& command, int extraDelayMs)
{
    // The counter counts every ack asked for, including dropped ones. With dropAckEvery 3, the
    // 3rd, 6th and 9th are lost.
    ++m_acksSeen;
    const int every = m_config.faults.dropAckEvery;
    if (every > 0 && m_acksSeen % static_cast<std::uint64_t>(every) == 0) return;
    const std::uint16_t identifier = command.type == 0x0010 ? u16(command.payload, 0) : command.type;
    if (m_config.faults.dropAckWithID != 0 && identifier == m_config.faults.dropAckWithID) return;
    // The delay is the fault's ack delay plus the command's own extra delay, such as a save's
    // delay.
    out.push_back(Output{route, ack(command), m_config.faults.ackDelayMs + extraDelayMs});
}

void SimDevice::leaveUpdateMode(std::uint8_t firmwareMajor, std::uint8_t firmwareMinor)
{
    m_config.firmwareMajor = firmwareMajor;
    m_config.firmwareMinor = firmwareMinor;
    // The stream route was already cleared on entry, so the device comes back not streaming.
    m_enteredDfu = false;
}

std::vector<Output> SimDevice::receive(Route route, const std::uint8_t* data, std::size_t size)
{
    std::vector<Output> out;
    auto& reader = route == Route::usb ? m_usbReader : m_tcpReader;
    for (const auto& command : reader.feed(data, size)) {
        auto answers = handle(route, command);
        out.insert(out.end(), answers.begin(), answers.end());
        // Commands after the update command in the same chunk are consumed by the reader and then
        // discarded.
        if (m_enteredDfu) break;
    }
    return out;
}

std::vector<Output> SimDevice::handle(Route route, const Command& command)
{
    std::vector<Output> out;
    // In update mode, commands are not even recorded in the command log.
    if (m_enteredDfu) return out;
    m_commands.push_back(command);
    const bool tm40 = m_config.family == Family::tm40;
    const auto& p = command.payload;
    switch (command.type) {
    case 0x0010: {
        const std::uint16_t code = u16(p, 0);
        switch (code) {
        case 0x0011:
            queueAck(out, route, command);
            m_streamRoute = Route::usb;
            break;
        case 0x0001:
            // The command is still logged, but it gets no ack and leaves the stream route as it
            // was.
            if (!tm40) return out;  // a TM-50 has no TCP stream
            queueAck(out, route, command);
            m_streamRoute = Route::tcp;
            break;
        case 0x0002:
            queueAck(out, route, command);
            m_streamRoute.reset();
            break;
        case 0x0004:
            queueAck(out, route, command);
            if (tm40) {
                out.push_back(Output{
                    route, tm40DeviceInfo(Tm40Info{m_config.uniqueID, m_settings.ip, m_settings.mask, m_settings.port,
                                                   m_config.model, m_config.firmwareMajor, m_config.firmwareMinor})});
            } else {
                out.push_back(Output{route, tm50DeviceInfo(Tm50Info{m_config.uniqueID, m_config.firmwareMajor,
                                                                    m_config.firmwareMinor, m_config.model})});
            }
            break;
        case 0x0005:
            queueAck(out, route, command);
            if (tm40) {
                const auto link = m_config.faults.statusStreamingLink;
                // With statusStreamingLink set, the status reports streaming only when the stream
                // runs on that link, so the status can disagree with the actual stream.
                const bool streaming = m_streamRoute && (!link || *m_streamRoute == *link);
                out.push_back(Output{route, tm40Status(streaming, m_tcpClientConnected, m_settings.rateID)});
            } else {
                Tm50Status status = m_settings.tm50;
                status.streaming = m_streamRoute.has_value();
                status.usbRate = m_settings.rateID;
                out.push_back(Output{route, tm50Status(status)});
            }
            break;
        default: break;  // an unknown control code gets no answer
        }
        break;
    }
    case 0x0020:
        // An out-of-range value gets no ack and leaves the setting unchanged. The pressure range
        // below accepts any byte.
        if (p[0] > 4) return out;
        m_settings.rateID = p[0];
        queueAck(out, route, command);
        break;
    case 0x0030:
        m_settings.pressureRange = p[0];
        queueAck(out, route, command);
        break;
    case 0x0050:
        // Payload layout: IP in bytes 0–3, mask in 4–7, port little-endian in 8–9.
        std::copy(p.begin(), p.begin() + 4, m_settings.ip.begin());
        std::copy(p.begin() + 4, p.begin() + 8, m_settings.mask.begin());
        m_settings.port = u16(p, 8);
        queueAck(out, route, command);
        break;
    case 0x0032:
        if (p[0] > 8) return out;
        m_settings.tm50.canRate = p[0];
        queueAck(out, route, command);
        break;
    case 0x0033:
        if (p[0] > 3) return out;
        m_settings.tm50.canBitrate = p[0];
        queueAck(out, route, command);
        break;
    case 0x0034:
        if (u16(p, 0) > 2046) return out;
        m_settings.tm50.canPressureBaseID = u16(p, 0);
        queueAck(out, route, command);
        break;
    case 0x0035:
        if (p[0] > 1) return out;
        m_settings.tm50.canAutostart = p[0] == 1;
        queueAck(out, route, command);
        break;
    case 0x0039:
        if (u16(p, 0) > 2047) return out;
        m_settings.tm50.canStatusID = u16(p, 0);
        queueAck(out, route, command);
        break;
    case 0x003A:
        if (u16(p, 0) > 2046) return out;
        m_settings.tm50.canCommandRequestID = u16(p, 0);
        queueAck(out, route, command);
        break;
    case 0x003B:
        if (p[0] != 0) return out;
        m_settings.tm50.canDataFormat = 0;
        queueAck(out, route, command);
        break;
    case 0x003C:
        if (p[0] > 2) return out;
        m_settings.tm50.canSamplePoint = p[0];
        queueAck(out, route, command);
        break;
    case 0x0099:
        // Each save is counted, and its ack waits an extra saveDelayMs on top of any ack delay.
        ++m_settings.saves;
        queueAck(out, route, command, m_config.faults.saveDelayMs);
        break;
    case 0xCA1C:
        m_settings.tm50.calibrationMode = false;
        queueAck(out, route, command);
        break;
    case 0x0200:
        // Update mode: no answer; the device leaves the bus.
        m_enteredDfu = true;
        m_streamRoute.reset();
        break;
    default: break;
    }
    return out;
}

// If the reading limit is already reached, no reading is made and an empty chunk is returned, so
// the caller can tell the stream has run dry.
Bytes SimDevice::nextStreamFrame()
{
    const int count = readingsPerFrame();
    const double period = readingPeriodMs();
    std::vector<Reading> readings;
    readings.reserve(static_cast<std::size_t>(count));
    const auto& faults = m_config.faults;
    for (int i = 0; i < count; ++i) {
        if (readingLimitReached()) break;
        // Elapsed device time since the start, unaffected by stamp offsets. It drives both the
        // one-time clock-step fault and the sampleTime flow.
        const std::uint32_t sampleTimeMs = m_clockMs - m_config.clockStartMs;
        if (faults.clockStepAtMs >= 0 && !m_clockStepTaken && sampleTimeMs >= faults.clockStepAtMs) {
            stepClock(faults.clockStepByMs);
            m_clockStepTaken = true;
        }
        Reading reading;
        reading.timestampMs = m_clockMs + m_stampOffsetMs;
        // Jitter adds 0 to stampJitterMs inclusive, only to the stamp, not to the clock.
        if (faults.stampJitterMs > 0)
            reading.timestampMs += std::uniform_int_distribution<std::uint32_t>(
                0, static_cast<std::uint32_t>(faults.stampJitterMs))(m_random);
        if (m_config.flow.kind == FlowModel::Kind::sampleTime)
            reading.pressures.fill(static_cast<float>(sampleTimeMs));
        else
            reading.pressures = m_config.flow.pressures(m_random);
        ++m_readingsProduced;
        // Counted across all readings: with nanEvery 100, readings 100, 200, … carry NaN on
        // channel 0.
        if (faults.nanEvery > 0 && m_readingsProduced % static_cast<std::uint64_t>(faults.nanEvery) == 0)
            reading.pressures[0] = std::numeric_limits<float>::quiet_NaN();
        readings.push_back(reading);
        // All five periods are whole (20, 10, 4, 2, 1 ms), so rounding adds no drift.
        m_clockMs += static_cast<std::uint32_t>(std::lround(period));  // wraps at 2^32 like the device's
    }
    if (readings.empty()) return {};
    ++m_framesProduced;
    Bytes out;
    // Frame faults count produced frames, not sent ones. The output is any junk first, then any
    // false header, then the real frame, all in one chunk.
    const auto nth = [&](int every) { return every > 0 && m_framesProduced % static_cast<std::uint64_t>(every) == 0; };
    if (nth(faults.junkEvery)) {
        // Bytes that are no frame type of either family.
        std::uniform_int_distribution<int> length(1, 16);
        for (int i = length(m_random); i > 0; --i)
            out.push_back(0xEE);
        // The last junk byte is one of 0xE0–0xEF.
        out.push_back(static_cast<std::uint8_t>((m_random() & 0x0F) | 0xE0));
    }
    if (nth(faults.falseHeaderEvery)) {
        // A pressure-frame start whose count and CRC cannot hold: the reader must find
        // its way back to the real frame that follows.
        const Bytes fake{0xBB, 0xAA, 0x01, 0x00, 0x00};
        out.insert(out.end(), fake.begin(), fake.end());
    }
    Bytes frameBytes = pressureFrame(readings);
    // XOR with 0x5A changes the frame's last byte, so the frame fails its check while its length
    // stays the same.
    if (nth(faults.badCrcEvery)) frameBytes.back() ^= 0x5A;
    out.insert(out.end(), frameBytes.begin(), frameBytes.end());
    return out;
}

}  // namespace quorvel::sim
