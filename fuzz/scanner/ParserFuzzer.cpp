// Feeds arbitrary bytes to one family's endpoint, cut into chunks by the input itself,
// and checks what must hold for any stream: every packet is well formed, the TM-50
// buffer stays inside its bound, and chunking does not change the packets delivered.
#include "scanner/protocol/ScannerProtocolEndpoint.h"
#include "scanner/protocol/TM50FrameParser.h"
#include "scanner/protocol/TM50ProtocolEndpoint.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

using namespace quorvel;

constexpr ScannerFamily fuzzFamily = ScannerFamily::QUORVEL_FUZZ_FAMILY;

void check(bool condition)
{
    if (!condition) std::abort();
}

void checkPacket(const ScannerPacket& packet)
{
    if (const auto* frame = std::get_if<PressureFrameSummary>(&packet)) {
        check(frame->readingCount >= 1 && frame->readingCount <= 255);
        check(static_cast<std::size_t>(frame->readingCount) == frame->readings.size());
        if (fuzzFamily == ScannerFamily::tm50) check(frame->readingCount <= 14);
    } else if (const auto* info = std::get_if<DeviceInfoSummary>(&packet)) {
        check(info->canonicalID && info->canonicalID->size() == 24);
        check(info->serialNumber == info->canonicalID->substr(16));
    } else if (const auto* status = std::get_if<DeviceStatusSummary>(&packet)) {
        if (fuzzFamily == ScannerFamily::tm50) {
            check(status->canStatusID && *status->canStatusID <= 2047);
            check(status->canPressureBaseID && *status->canPressureBaseID <= 2046);
            check(status->canDataFormatID == 0);
        } else {
            check(!status->canStatusID && !status->calibrationModeActive);
        }
    }
}

// Value equality, except that pressures compare by their bits: a NaN from the stream
// must come out as the same NaN either way.
bool samePacket(const ScannerPacket& a, const ScannerPacket& b)
{
    const auto* fa = std::get_if<PressureFrameSummary>(&a);
    const auto* fb = std::get_if<PressureFrameSummary>(&b);
    if (!fa || !fb) return a == b;
    if (fa->readingCount != fb->readingCount || fa->readings.size() != fb->readings.size()) return false;
    for (std::size_t i = 0; i < fa->readings.size(); ++i) {
        if (fa->readings[i].timestampMs != fb->readings[i].timestampMs) return false;
        if (std::memcmp(fa->readings[i].pressures.data(), fb->readings[i].pressures.data(),
                        sizeof(float) * fa->readings[i].pressures.size()) != 0)
            return false;
    }
    return true;
}

std::vector<ScannerPacket> run(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> cuts)
{
    std::vector<ScannerPacket> packets;
    const auto endpoint = makeScannerProtocolEndpoint(fuzzFamily);
    endpoint->setOnPacket([&packets](const ScannerPacket& p) {
        checkPacket(p);
        packets.push_back(p);
    });
    std::size_t at = 0;
    std::size_t cutIndex = 0;
    while (at < stream.size()) {
        // Chunk sizes from the cut bytes; 0xFF asks for a read beyond the TM-50 bound.
        std::size_t size = stream.size() - at;
        if (cutIndex < cuts.size()) {
            const std::uint8_t c = cuts[cutIndex++];
            size = std::min(size, c == 0xFF ? std::size_t{5000} : std::size_t{c} + 1);
        }
        endpoint->ingest(stream.subspan(at, size));
        at += size;
        if (fuzzFamily == ScannerFamily::tm50) {
            const auto& parser = static_cast<const TM50ProtocolEndpoint&>(*endpoint).parser();
            check(parser.bufferedByteCount() <= TM50FrameParser::maximumBufferSize);
        }
    }
    return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first byte says how many of the following bytes describe the chunking; the
    // rest is the stream.
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    const std::size_t cutCount = std::min<std::size_t>(data[0] % 32, input.size());
    const auto cuts = input.first(cutCount);
    const auto stream = input.subspan(cutCount);

    const std::vector<ScannerPacket> chunked = run(stream, cuts);
    const std::vector<ScannerPacket> whole = run(stream, {});
    check(chunked.size() == whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i)
        check(samePacket(chunked[i], whole[i]));
    return 0;
}
