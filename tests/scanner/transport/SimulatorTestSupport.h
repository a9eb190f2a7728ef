// The host side of the simulator tests: a transport client wired to a protocol endpoint,
// as a session wires them, and what the endpoint decoded.
#pragma once

#include "ScannerSimulator.h"

#include "scanner/protocol/ScannerProtocolEndpoint.h"
#include "scanner/transport/SerialPortClient.h"
#include "scanner/transport/TcpSocketClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TransportTestSupport.h"

namespace quorvel::testing {

// What one endpoint decoded, gathered from the transport's I/O thread.
class PacketSink {
public:
    void add(const ScannerPacket& packet)
    {
        std::lock_guard lock(m_mutex);
        if (const auto* frame = std::get_if<PressureFrameSummary>(&packet)) {
            EXPECT_EQ(frame->readingCount, static_cast<int>(frame->readings.size()));
            m_readings.insert(m_readings.end(), frame->readings.begin(), frame->readings.end());
        } else {
            m_others.push_back(packet);
        }
    }
    std::size_t readingCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_readings.size();
    }
    std::vector<PressureReading> readings() const
    {
        std::lock_guard lock(m_mutex);
        return m_readings;
    }
    // Every packet but the pressure frames, in arrival order.
    std::vector<ScannerPacket> others() const
    {
        std::lock_guard lock(m_mutex);
        return m_others;
    }
    template <typename T>
    std::vector<T> all() const
    {
        std::vector<T> found;
        for (const auto& p : others())
            if (const auto* v = std::get_if<T>(&p)) found.push_back(*v);
        return found;
    }
    bool hasAck(std::uint16_t id) const
    {
        for (const auto& ack : all<CommandAck>())
            if (ack.identifier == id) return true;
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<PressureReading> m_readings;
    std::vector<ScannerPacket> m_others;
};

inline sim::SimConfig simConfig(ScannerFamily family)
{
    sim::SimConfig config;
    config.family = family == ScannerFamily::tm50 ? sim::Family::tm50 : sim::Family::tm40;
    config.model = family == ScannerFamily::tm50 ? 0 : 1;
    return config;
}

// A serial client wired to an endpoint, opened the way the application opens a scanner
// (DTR raised for a TM-50). The simulator's pty has no modem lines, so the client is made
// without DTR control: the seam the tests of a simulated TM-50 go through.
struct UsbSide {
    ScannerFamily family;
    std::unique_ptr<ScannerProtocolEndpoint> endpoint;
    PacketSink sink;
    EventLog log;
    std::unique_ptr<SerialPortClient> client =
        std::make_unique<SerialPortClient>(SerialPortClient::Options{.controlsDTR = false});

    explicit UsbSide(ScannerFamily family) : family(family), endpoint(makeScannerProtocolEndpoint(family))
    {
        endpoint->setOnPacket([this](const ScannerPacket& packet) { sink.add(packet); });
        client->setOnBytesReceived([this](const std::vector<std::uint8_t>& bytes) { endpoint->ingest(bytes); });
        client->setOnDisconnected([this](const std::string& reason) { log.add("disconnected: " + reason); });
        client->setOnError([this](const std::string& message) { log.add("error: " + message); });
    }
    ~UsbSide() { client.reset(); }
    void open(const std::string& path)
    {
        client->ioQueue().runSync([&] { endpoint->reset(); });
        client->open(path, 115200, family == ScannerFamily::tm50);
    }
    void send(const std::optional<EncodedScannerCommand>& command)
    {
        ASSERT_TRUE(command.has_value());
        client->write(command->bytes);
    }
    void control(ScannerControlCommand command) { send(endpoint->encodeControlCommand(command)); }
};

// A TCP client wired to a TM-40 endpoint.
struct TcpSide {
    std::unique_ptr<ScannerProtocolEndpoint> endpoint = makeScannerProtocolEndpoint(ScannerFamily::tm40);
    PacketSink sink;
    EventLog log;
    std::unique_ptr<TcpSocketClient> client = std::make_unique<TcpSocketClient>();

    TcpSide()
    {
        endpoint->setOnPacket([this](const ScannerPacket& packet) { sink.add(packet); });
        client->setOnBytesReceived([this](const std::vector<std::uint8_t>& bytes) { endpoint->ingest(bytes); });
        client->setOnDisconnected([this](const std::string& reason) { log.add("disconnected: " + reason); });
        client->setOnError([this](const std::string& message) { log.add("error: " + message); });
    }
    ~TcpSide() { client.reset(); }
    std::string connect(std::uint16_t port)
    {
        std::promise<std::string> result;
        client->connect("127.0.0.1", port, waitLimit,
                        [&](const std::optional<TcpSocketError>& r) { result.set_value(r ? r->what() : "success"); });
        return result.get_future().get();
    }
    void control(ScannerControlCommand command) { client->send(endpoint->encodeControlCommand(command)->bytes); }
};

}  // namespace quorvel::testing
