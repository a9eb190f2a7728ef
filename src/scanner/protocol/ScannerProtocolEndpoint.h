// The codec of one transport of one scanner: received bytes in, decoded packets out
// through onPacket; commands in, complete frames out. A session holds one endpoint per
// transport so the USB and TCP byte streams are framed independently.
//
// Threading: ingest() and reset() run on the owning transport's I/O thread (reset only
// while that transport delivers nothing); onPacket is called synchronously from inside
// ingest(), once per decoded packet, in stream order. The encoders read no state and may
// be called from any thread.
#pragma once

#include "scanner/protocol/ScannerModel.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace quorvel {

using ScannerPacketHandler = std::function<void(const ScannerPacket&)>;
using IPv4Octets = std::array<std::uint8_t, 4>;  // first octet first

class ScannerProtocolEndpoint {
public:
    virtual ~ScannerProtocolEndpoint() = default;

    virtual ScannerFamily family() const = 0;

    // Set before the first bytes are ingested; replacing it releases the previous one, so
    // it must not be replaced from inside its own call.
    virtual const ScannerPacketHandler& onPacket() const = 0;
    virtual void setOnPacket(ScannerPacketHandler handler) = 0;

    // Back to the state right after construction, except that the callback stays set.
    virtual void reset() = 0;
    // One received chunk, in arrival order; an empty chunk changes nothing.
    virtual void ingest(std::span<const std::uint8_t> bytes) = 0;

    // Each encoder answers nothing when the family does not support the command or the
    // value is out of the family's range; the caller reports the command as unsupported.
    virtual std::optional<EncodedScannerCommand> encodeControlCommand(ScannerControlCommand command) const = 0;
    virtual std::optional<EncodedScannerCommand> encodeSampleRate(std::uint8_t rateID) const = 0;
    virtual std::optional<EncodedScannerCommand> encodePressureRange(std::uint8_t range) const = 0;
    virtual std::optional<EncodedScannerCommand> encodeNetworkConfiguration(const IPv4Octets& address,
                                                                            const IPv4Octets& subnetMask,
                                                                            std::uint16_t port) const = 0;
    virtual std::optional<EncodedScannerCommand> encodeUSBSetting(const TM50USBSetting& setting) const = 0;
    virtual EncodedScannerCommand encodeSaveSettings() const = 0;
    // Acknowledgement 0x0200 is never sent back: callers do not wait for it.
    virtual EncodedScannerCommand encodeEnterDFU() const = 0;

protected:
    ScannerProtocolEndpoint() = default;
    ScannerProtocolEndpoint(const ScannerProtocolEndpoint&) = delete;
    ScannerProtocolEndpoint& operator=(const ScannerProtocolEndpoint&) = delete;
};

// A new endpoint with its own parser: TM-50 for tm50, TM-40 for every other family.
std::unique_ptr<ScannerProtocolEndpoint> makeScannerProtocolEndpoint(ScannerFamily family);

}  // namespace quorvel
