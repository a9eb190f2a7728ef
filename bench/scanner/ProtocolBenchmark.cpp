// Parse throughput of a realistic pressure stream: frames of 1 or 14 readings, handed to
// the endpoint in 4 KiB reads as a serial port or socket would deliver them.
#include "scanner/protocol/ScannerFrameFormat.h"
#include "scanner/protocol/ScannerProtocolEndpoint.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <vector>

namespace {

using namespace quorvel;

std::vector<std::uint8_t> pressureStream(std::size_t readingsPerFrame, std::size_t targetBytes)
{
    std::vector<std::uint8_t> stream;
    std::uint32_t timestamp = 0;
    while (stream.size() < targetBytes) {
        std::vector<std::uint8_t> frame{0xBB, 0xAA, static_cast<std::uint8_t>(readingsPerFrame)};
        for (std::size_t r = 0; r < readingsPerFrame; ++r, ++timestamp) {
            for (int i = 0; i < 4; ++i)
                frame.push_back(static_cast<std::uint8_t>(timestamp >> (8 * i)));
            for (int ch = 0; ch < 8; ++ch) {
                // A few hundred pascals with some movement, as a probe in a tunnel reads.
                const float pa = 250.0f * std::sin(0.01f * static_cast<float>(timestamp) + static_cast<float>(ch));
                const auto bits = std::bit_cast<std::uint32_t>(pa);
                for (int i = 0; i < 4; ++i)
                    frame.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
            }
        }
        appendFrameCrc(frame);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

void parsePressureStream(benchmark::State& state)
{
    const auto family = static_cast<ScannerFamily>(state.range(0));
    const auto readingsPerFrame = static_cast<std::size_t>(state.range(1));
    const std::vector<std::uint8_t> stream = pressureStream(readingsPerFrame, 4 << 20);
    constexpr std::size_t readSize = 4096;

    const auto endpoint = makeScannerProtocolEndpoint(family);
    std::size_t readings = 0;
    float checksum = 0;
    endpoint->setOnPacket([&](const ScannerPacket& packet) {
        const auto& frame = std::get<PressureFrameSummary>(packet);
        readings += frame.readings.size();
        checksum += frame.readings.back().pressures[7];
    });

    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += readSize)
            endpoint->ingest(std::span(stream).subspan(at, std::min(readSize, stream.size() - at)));
        benchmark::DoNotOptimize(checksum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["readings/s"] = benchmark::Counter(static_cast<double>(readings), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(displayName(family)) + ", " + std::to_string(readingsPerFrame) + " reading(s)/frame");
}

BENCHMARK(parsePressureStream)
    ->ArgNames({"family", "readings"})
    ->ArgsProduct({{static_cast<int>(ScannerFamily::tm40), static_cast<int>(ScannerFamily::tm50)}, {1, 14}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
