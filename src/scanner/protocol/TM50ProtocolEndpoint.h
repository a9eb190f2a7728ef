// The TM-50 codec of one transport: a TM50FrameParser and the TM-50 command builders,
// among them the CAN and calibration settings.
#pragma once

#include "scanner/protocol/ScannerProtocolEndpoint.h"
#include "scanner/protocol/TM50FrameParser.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel {

// type (LE), payload, CRC of everything before it (LE).
std::vector<std::uint8_t> makeTM50Frame(std::uint16_t type, ByteView payload = {});
// Nothing for startStreamTCP: the TM-50 has no TCP transport.
std::optional<EncodedScannerCommand> makeTM50ControlCommand(ScannerControlCommand command);
// Nothing when the setting's value is outside its accepted range.
std::optional<EncodedScannerCommand> makeTM50USBSettingCommand(const TM50USBSetting& setting);

class TM50ProtocolEndpoint final : public ScannerProtocolEndpoint {
public:
    TM50ProtocolEndpoint() = default;

    ScannerFamily family() const override { return ScannerFamily::tm50; }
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

    const TM50FrameParser& parser() const { return m_parser; }

private:
    // The parser's callback is the endpoint's callback: one storage, never out of step.
    TM50FrameParser m_parser;
};

}  // namespace quorvel
