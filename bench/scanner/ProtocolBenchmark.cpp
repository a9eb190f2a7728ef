// Parse throughput of a realistic pressure stream: frames of 1 or 14 readings, handed to
// the parser in 4 KiB reads as a serial port or socket would deliver them. A plain
// byte-at-a-time parser of the same frames runs on the same input in the same run, and
// the program ends with the throughput ratio real/baseline: the machine's speed and load
// cancel out of it, so a regression shows as a smaller ratio rather than a noisy figure.
#include "scanner/protocol/ScannerFrameFormat.h"
#include "scanner/protocol/ScannerProtocolEndpoint.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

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

constexpr std::size_t streamBytes = 4 << 20;
constexpr std::size_t readSize = 4096;

// The baseline: pressure frames parsed the plain way. Each byte is appended to a buffer
// and the buffer is looked at again; a byte that cannot start a frame is dropped; the CRC
// is computed bit by bit; the readings are read out field by field.
class NaivePressureParser {
public:
    void setOnPacket(ScannerPacketHandler handler) { m_onPacket = std::move(handler); }

    void ingest(std::span<const std::uint8_t> chunk)
    {
        for (std::uint8_t byte : chunk) {
            m_buffer.push_back(byte);
            parse();
        }
    }

private:
    static std::uint16_t crc(const std::uint8_t* data, std::size_t size)
    {
        std::uint16_t reg = 0xFFFF;
        for (std::size_t i = 0; i < size; ++i) {
            reg ^= static_cast<std::uint16_t>(data[i] << 8);
            for (int bit = 0; bit < 8; ++bit)
                reg = static_cast<std::uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
        }
        return reg;
    }

    void parse()
    {
        while (m_buffer.size() >= 3) {
            if (m_buffer[0] != 0xBB || m_buffer[1] != 0xAA || m_buffer[2] == 0) {
                m_buffer.erase(m_buffer.begin());
                continue;
            }
            const std::size_t count = m_buffer[2];
            const std::size_t length = 36 * count + 5;
            if (m_buffer.size() < length) return;
            const std::uint16_t sent = static_cast<std::uint16_t>(m_buffer[length - 2] | m_buffer[length - 1] << 8);
            if (crc(m_buffer.data(), length - 2) != sent) {
                m_buffer.erase(m_buffer.begin());
                continue;
            }
            PressureFrameSummary frame;
            frame.readingCount = static_cast<int>(count);
            for (std::size_t r = 0; r < count; ++r) {
                const std::uint8_t* at = m_buffer.data() + 3 + 36 * r;
                PressureReading reading;
                reading.timestampMs = static_cast<std::uint32_t>(at[0] | at[1] << 8 | at[2] << 16) |
                                      static_cast<std::uint32_t>(at[3]) << 24;
                for (std::size_t ch = 0; ch < 8; ++ch)
                    std::memcpy(&reading.pressures[ch], at + 4 + 4 * ch, 4);
                frame.readings.push_back(reading);
            }
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(length));
            if (m_onPacket) m_onPacket(ScannerPacket(std::move(frame)));
        }
    }

    ScannerPacketHandler m_onPacket;
    std::vector<std::uint8_t> m_buffer;
};

// Both parsers hand their packets to the same consumer and are fed the same reads.
template <typename Parser>
void runParser(benchmark::State& state, Parser& parser, std::size_t readingsPerFrame)
{
    const std::vector<std::uint8_t> stream = pressureStream(readingsPerFrame, streamBytes);
    std::size_t readings = 0;
    float checksum = 0;
    parser.setOnPacket([&](const ScannerPacket& packet) {
        const auto& frame = std::get<PressureFrameSummary>(packet);
        readings += frame.readings.size();
        checksum += frame.readings.back().pressures[7];
    });
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += readSize)
            parser.ingest(std::span(stream).subspan(at, std::min(readSize, stream.size() - at)));
        benchmark::DoNotOptimize(checksum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["readings/s"] = benchmark::Counter(static_cast<double>(readings), benchmark::Counter::kIsRate);
}

void parsePressureStream(benchmark::State& state)
{
    const auto family = static_cast<ScannerFamily>(state.range(0));
    const auto readingsPerFrame = static_cast<std::size_t>(state.range(1));
    const auto endpoint = makeScannerProtocolEndpoint(family);
    runParser(state, *endpoint, readingsPerFrame);
    state.SetLabel(std::string(displayName(family)) + ", " + std::to_string(readingsPerFrame) + " reading(s)/frame");
}

void naiveBaseline(benchmark::State& state)
{
    const auto readingsPerFrame = static_cast<std::size_t>(state.range(0));
    NaivePressureParser parser;
    runParser(state, parser, readingsPerFrame);
    state.SetLabel("baseline, " + std::to_string(readingsPerFrame) + " reading(s)/frame");
}

BENCHMARK(parsePressureStream)
    ->ArgNames({"family", "readings"})
    ->ArgsProduct({{static_cast<int>(ScannerFamily::tm40), static_cast<int>(ScannerFamily::tm50)}, {1, 14}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(naiveBaseline)->ArgNames({"readings"})->Arg(1)->Arg(14)->Unit(benchmark::kMillisecond);

// The console report, followed by real/baseline for each stream of the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions, the median stands for them; otherwise the one run.
            const bool usable = run.run_type == Run::RT_Iteration || run.aggregate_name == "median";
            const auto rate = run.counters.find("bytes_per_second");
            if (run.error_occurred || !usable || rate == run.counters.end()) continue;
            const std::string& args = run.run_name.args;
            const std::string readings = args.substr(args.find("readings:") + 9);
            if (run.run_name.function_name == "naiveBaseline")
                m_baseline[readings] = rate->second.value;
            else
                m_real.emplace_back(run.report_label, readings, rate->second.value);
        }
    }

    void Finalize() override
    {
        std::ostream& out = GetOutputStream();
        out << "\nthroughput ratio real/baseline (byte-at-a-time parser, same input):\n";
        for (const auto& [label, readings, rate] : m_real) {
            const auto baseline = m_baseline.find(readings);
            if (baseline == m_baseline.end() || baseline->second <= 0) continue;
            out << "  " << label << ": " << std::fixed << std::setprecision(2) << rate / baseline->second << "\n";
        }
        ConsoleReporter::Finalize();
    }

private:
    std::map<std::string, double> m_baseline;  // bytes/s by readings per frame
    std::vector<std::tuple<std::string, std::string, double>> m_real;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Coloured only on a terminal, as the library's own main decides by default.
    RatioReporter reporter(::isatty(STDOUT_FILENO) ? RatioReporter::OO_Color : RatioReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
