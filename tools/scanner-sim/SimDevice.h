// The simulated scanner itself, without any I/O: it answers host commands, remembers its
// settings and produces pressure frames from a described flow, with its own running
// millisecond clock. ScannerSimulator puts it on a pseudo-terminal and on TCP.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "SimFrames.h"

namespace quorvel::sim {

enum class Route { usb, tcp };

// Where the pressures come from.
struct FlowModel {
    // sampleTime: every channel reads the reading's sample time, in ms after the clock's
    // start, so a log shows which instant each of its cells holds.
    enum class Kind { probe, constant, sampleTime };
    Kind kind = Kind::probe;
    // A five-hole probe on the sphere model: a port whose normal makes the angle t with
    // the direction the air comes from reads static + q (1 - 9/4 sin^2 t), q = rho V^2 / 2.
    // Positive yaw raises the right port, positive pitch the top port.
    double yawDeg = 0;
    double pitchDeg = 0;
    double speedMps = 20;
    double airDensity = 1.225;
    double staticPa = 0;
    double coneDeg = 45;                             // angle of the four outer ports to the axis
    std::array<int, 5> portChannels{0, 1, 2, 3, 4};  // central, top, bottom, left, right
    std::array<float, 8> constant{};                 // Kind::constant: the eight values
    double noisePa = 0;                              // standard deviation of added noise

    std::array<float, 8> pressures(std::mt19937& random) const;
};

// Misbehaviour on demand. "Every N" switches act on every Nth stream frame (or reading,
// or acknowledgement); 0 is off.
struct Faults {
    int splitBytes = 0;        // write each chunk in slices of at most this many bytes
    int mergeFrames = 0;       // this many stream frames go out in one write
    int junkEvery = 0;         // random bytes before every Nth stream frame
    int badCrcEvery = 0;       // every Nth stream frame with a broken CRC
    int falseHeaderEvery = 0;  // a false frame start before every Nth stream frame
    int dropAckEvery = 0;      // 1 drops every acknowledgement
    // The acknowledgements that carry this identifier are dropped: a control command's code
    // (0x0002 for a stop), or any other command's type (0x0030).
    int dropAckWithID = 0;
    int ackDelayMs = 0;        // acknowledgements go out this late
    int saveDelayMs = 0;       // the save acknowledgement goes out this late
    int nanEvery = 0;          // every Nth reading carries NaN on P1
    bool stopReading = false;  // the device reads nothing more from the host
    int closeAfterFrames = 0;  // the link closes abruptly after this many stream frames
    // Each reading stamped up to this many ms after it was sampled, at random: a stamp clock
    // apart from the sample timer, as some devices have.
    int stampJitterMs = 0;
    // The stamp clock steps once, at the first reading sampled this many ms after the clock
    // start or later (negative: never): by clockStepByMs, or without it back to 0.
    std::int64_t clockStepAtMs = -1;
    std::optional<std::int64_t> clockStepByMs{};
    // What the host sends over TCP reaches the device this late, as over a slow network.
    int tcpCommandDelayMs = 0;
    // A TM-40's status says "streaming" only while it streams over this link; unset, for a
    // stream over either link. Which a real TM-40 does is not known.
    std::optional<Route> statusStreamingLink = std::nullopt;
};

struct DeviceSettings {
    std::uint8_t rateID = 1;  // 0..4: 50, 100, 250, 500, 1000 Hz
    // TM-40
    std::uint8_t pressureRange = 1;
    std::array<std::uint8_t, 4> ip{192, 168, 0, 50};
    std::array<std::uint8_t, 4> mask{255, 255, 255, 0};
    std::uint16_t port = 50000;
    // TM-50
    Tm50Status tm50;
    int saves = 0;
};

struct SimConfig {
    Family family = Family::tm40;
    std::array<std::uint8_t, 12> uniqueID{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5};
    std::uint8_t firmwareMajor = 1;
    std::uint8_t firmwareMinor = 12;
    std::uint8_t model = 1;  // TM-40: 1 or 2; TM-50: 0 or 255
    DeviceSettings settings;
    std::uint32_t clockStartMs = 1000;
    FlowModel flow;
    Faults faults;
    std::uint32_t seed = 1;
    // Stop producing after this many readings (0: no limit); tests stream an exact amount.
    std::uint64_t readingLimit = 0;
};

struct Output {
    Route route;
    Bytes bytes;
    int delayMs = 0;
};

class SimDevice {
public:
    explicit SimDevice(const SimConfig& config);

    // Answers one host command that arrived on `route`.
    std::vector<Output> handle(Route route, const Command& command);
    // Raw bytes from the host, cut into commands.
    std::vector<Output> receive(Route route, const std::uint8_t* data, std::size_t size);

    std::optional<Route> streamRoute() const { return m_streamRoute; }
    void stopStreaming() { m_streamRoute.reset(); }
    void startStreaming(Route route) { m_streamRoute = route; }
    bool readingLimitReached() const;
    // The next stream frame (with any injected junk before it), advancing the clock.
    Bytes nextStreamFrame();
    int readingsPerFrame() const;
    double readingPeriodMs() const;
    // Real-time mode: the clock runs while idle too, but never backwards.
    void catchUpClock(std::uint32_t clockMs);
    // The clock that stamps the readings steps from the next reading on, as a faulty device
    // clock does; the sample time (and so the sample-time flow) runs on. Without `byMs` it
    // starts again from 0.
    void stepClock(std::optional<std::int64_t> byMs);

    bool enteredDfu() const { return m_enteredDfu; }
    // The boot loader has written new firmware and started it: the device answers again
    // and reports the new version.
    void leaveUpdateMode(std::uint8_t firmwareMajor, std::uint8_t firmwareMinor);
    void setTcpClientConnected(bool connected) { m_tcpClientConnected = connected; }

    const SimConfig& config() const { return m_config; }
    const DeviceSettings& settings() const { return m_settings; }
    std::uint64_t framesProduced() const { return m_framesProduced; }
    std::uint64_t readingsProduced() const { return m_readingsProduced; }
    std::uint32_t clockMs() const { return m_clockMs; }
    const std::vector<Command>& commandsReceived() const { return m_commands; }
    std::size_t bytesSkipped() const;

    Faults& faults() { return m_config.faults; }
    FlowModel& flow() { return m_config.flow; }

private:
    Bytes ack(const Command& command) const;
    void queueAck(std::vector<Output>& out, Route route, const Command& command, int extraDelayMs = 0);

    SimConfig m_config;
    DeviceSettings m_settings;
    std::optional<Route> m_streamRoute;
    bool m_tcpClientConnected = false;
    bool m_enteredDfu = false;
    std::uint32_t m_clockMs;
    std::uint32_t m_stampOffsetMs = 0;  // what the stamps lie from the clock, wrapping
    bool m_clockStepTaken = false;      // Faults::clockStepAtMs has come
    std::uint64_t m_framesProduced = 0;
    std::uint64_t m_readingsProduced = 0;
    std::uint64_t m_acksSeen = 0;
    std::vector<Command> m_commands;
    CommandReader m_usbReader;
    CommandReader m_tcpReader;
    std::mt19937 m_random;
};

}  // namespace quorvel::sim
