// The TM-40 codec of one transport: a TM40FrameParser and the TM-40 command builders.
#pragma once

#include "scanner/protocol/ScannerProtocolEndpoint.h"
#include "scanner/protocol/TM40FrameParser.h"

#include <cstdint>
#include <vector>

namespace quorvel {

// Frame builders. Each appends the CRC of everything before it, low byte first.
std::vector<std::uint8_t> makeTM40ControlFrame(std::uint16_t controlCode);
std::vector<std::uint8_t> makeTM40ByteFrame(std::uint16_t type, std::uint8_t value);
std::vector<std::uint8_t> makeTM40NetworkFrame(const IPv4Octets& address, const IPv4Octets& subnetMask,
                                               std::uint16_t port);
std::vector<std::uint8_t> makeTM40BareFrame(std::uint16_t type);

class TM40ProtocolEndpoint final : public ScannerProtocolEndpoint {
public:
    explicit TM40ProtocolEndpoint(ScannerFamily family = ScannerFamily::tm40);

    ScannerFamily family() const override { return m_family; }
    const ScannerPacketHandler& onPacket() const override { return m_parser.onPacket; }
    void setOnPacket(ScannerPacketHandler handler) override { m_parser.onPacket = std::move(handler); }

    void reset() override;
    void ingest(std::span<const std::uint8_t> bytes) override;

    std::optional<EncodedScannerCommand> encodeControlCommand(ScannerControlCommand command) const override;
    std::optional<EncodedScannerCommand> encodeSampleRate(std::uint8_t rateID) const override;
    std::optional<EncodedScannerCommand> encodePressureRange(std::uint8_t range) const override;
    std::optional<EncodedScannerCommand> encodeNetworkConfiguration(const IPv4Octets& address,
                                                                    const IPv4Octets& subnetMask,
                                                                    std::uint16_t port) const override;
    std::optional<EncodedScannerCommand> encodeUSBSetting(const TM50USBSetting& setting) const override;
    EncodedScannerCommand encodeSaveSettings() const override;
    EncodedScannerCommand encodeEnterDFU() const override;

    const TM40FrameParser& parser() const { return m_parser; }

private:
    const ScannerFamily m_family;
    // The parser's callback is the endpoint's callback: one storage, never out of step.
    TM40FrameParser m_parser;
};

}  // namespace quorvel
