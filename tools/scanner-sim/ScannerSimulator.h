// A simulated scanner on real links: a pseudo-terminal (the USB stand-in: closing the
// master is an unplug, a new pty a replug) and, for a TM-40, a TCP listener on loopback.
// One thread of its own serves both links; every method is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SimDevice.h"

namespace quorvel::sim {

class ScannerSimulator {
public:
    struct Options {
        // Real time streams at the configured rate by the wall clock. Otherwise the device
        // streams as fast as the other end reads (never dropping a byte): ten seconds of
        // device time at 1000 Hz pass in a fraction of a second.
        bool realTime = true;
        // Real time only: frames go out this many times as often as the rate says, with
        // the device clock still stepping by the rate's period (a load test's pace).
        double speed = 1.0;
    };

    explicit ScannerSimulator(const SimConfig& config);
    ScannerSimulator(const SimConfig& config, Options options);
    ~ScannerSimulator();

    ScannerSimulator(const ScannerSimulator&) = delete;
    ScannerSimulator& operator=(const ScannerSimulator&) = delete;

    // Plugs the device in on a new pseudo-terminal and returns the path a client opens.
    // A device already plugged in is unplugged first.
    std::string plugIn();
    // Closes the pty master: the client's end sees the end of the stream.
    void unplug();
    // After ENTER_DFU the device has left the bus; this is the end of its flash: it comes
    // back on a new pseudo-terminal running the given firmware version. Returns the path.
    std::string returnFromUpdateMode(std::uint8_t firmwareMajor, std::uint8_t firmwareMinor);
    // Listens on 127.0.0.1 (port 0: any free port); returns the port. One client at a time.
    std::uint16_t listenTcp(std::uint16_t port = 0);
    // Ends the TCP client's connection; `abrupt` resets it instead of closing in order.
    void closeTcpClient(bool abrupt);

    void startStreaming(Route route);
    void stopStreaming();
    // The device samples on but sends no stream frame for this long, as through a cable or
    // network hiccup: the readings of the silence are lost and its clock runs on.
    void silence(std::chrono::milliseconds duration);
    // The device samples on, but its frames reach the host only after this long, as behind a
    // stalled port or an application that stopped: those of the first `keeps` of it then
    // arrive all at once, and the rest, which the port had no room for, are lost.
    void hold(std::chrono::milliseconds duration, std::chrono::milliseconds keeps);
    void setFaults(const Faults& faults);
    void setFlow(const FlowModel& flow);
    // The device clock that stamps the readings steps by this much from the next reading on,
    // or starts again from 0; see SimDevice::stepClock.
    void stepClock(std::optional<std::int64_t> byMs);
    // Sends raw bytes to the host on a route, as they are (tests of odd input).
    void inject(Route route, const Bytes& bytes);

    struct Snapshot {
        std::optional<Route> streamRoute;
        DeviceSettings settings;
        std::uint64_t framesProduced = 0;
        std::uint64_t readingsProduced = 0;
        std::uint64_t readingsSilenced = 0;  // produced during a silence, never sent
        std::uint32_t clockMs = 0;
        std::vector<Command> commands;
        std::size_t bytesSkipped = 0;
        bool enteredDfu = false;
        bool plugged = false;
        std::string ptyPath;
        bool tcpClientConnected = false;
        std::uint16_t tcpPort = 0;
        std::uint64_t streamBytesPending = 0;  // produced but not yet taken by the link
    };
    Snapshot snapshot();

    // Told about plugging, connections, commands and faults, on the simulator's thread.
    void setEventHandler(std::function<void(const std::string&)> handler);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvel::sim
