// Engine calls per second on a 50 x 41 x 41 volume (with allocations counted per call)
// and reader throughput in bytes per second on the file of that volume.
// In the same run, a plain trilinear interpolation (std::upper_bound over the same
// std::vector tables, no validity mask, no finiteness checks, results in a struct of
// doubles) computes the same outputs from the same readings as the baseline, and
// engine/baseline is the engine's throughput over the baseline's. The two run in
// alternating blocks of the same readings, so the load of the machine falls on both
// alike and a regression of the engine shows as a smaller ratio whatever the machine.
#include "calibration/CalibrationCSVParser.h"
#include "calibration/CalibrationEngine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

std::atomic<long long> allocationCount{0};

}  // namespace

// Every allocation of the process is counted, so a benchmark can report how many a call
// makes.
void* operator new(std::size_t size)
{
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace quorvel {
namespace {

constexpr int slices = 50;
constexpr int rows = 41;
constexpr int cols = 41;

// A calibration file of 50 slices x 41 CxP rows x 41 CxY columns, values written with
// up to 17 significant digits like a generated file.
std::string makeCalibrationText()
{
    std::string text;
    const auto axis = [](int n, double from, double to) {
        std::vector<double> values;
        for (int i = 0; i < n; ++i)
            values.push_back(from + (to - from) * i / (n - 1));
        return values;
    };
    const auto x = axis(slices, 1.0, 2000.0);
    const auto p = axis(rows, -1.5, 1.5);
    const auto y = axis(cols, -1.5, 1.5);
    const auto join = [](const char* head, const std::vector<double>& values) {
        std::string line = head;
        char buffer[32];
        for (double v : values) {
            std::snprintf(buffer, sizeof buffer, ",%.17g", v);
            line += buffer;
        }
        return line + "\n";
    };
    text +=
        "META,Format,1.0\nMETA,SerialNumber,BENCH\nMETA,SourceFile,bench.tdms\n"
        "META,GeneratedAtUtc,2024-03-05 09:07:00 UTC\nMETA,CxDiffLimit,1.4\nMETA,ProbeType,5-hole\n"
        "META,PortCentral,1\nMETA,PortTop,2\nMETA,PortBottom,3\nMETA,PortLeft,4\nMETA,PortRight,5\n"
        "META,GroupCount,3\nMETA,GroupOrder,Cpx,Yaw,Pitch\n";
    text += "META,SliceCount," + std::to_string(slices) + "\nMETA,RowCount," + std::to_string(rows) +
            "\nMETA,ColCount," + std::to_string(cols) + "\nMETA,RowAxisName,CxP\nMETA,ColAxisName,CxY\n";
    text += join("AXIS_X", x) + join("AXIS_CXP", p) + join("AXIS_CXY", y) + "BEGIN_DATA\n";
    const char* groups[3] = {"Cpx", "Yaw", "Pitch"};
    for (int g = 0; g < 3; ++g) {
        text += std::string("GROUP,") + groups[g] + "\n";
        for (double xs : x) {
            char slice[48];
            std::snprintf(slice, sizeof slice, "SLICE_X,%.17g\n", xs);
            text += slice;
            for (double ps : p) {
                std::vector<double> values;
                for (double ys : y)
                    values.push_back(g == 0   ? 0.9 + 1e-5 * xs + 0.05 * ps - 0.03 * ys
                                     : g == 1 ? 25 * ys + 4 * ys * ys
                                              : 22 * ps - ys);
                text += join("DATA", values);
            }
        }
    }
    return text;
}

const std::string& calibrationText()
{
    static const std::string text = makeCalibrationText();
    return text;
}

const CalibrationVolume& benchVolume()
{
    static const CalibrationVolume volume = CalibrationCSVParser().parse(calibrationText(), "/bench/probe.csv");
    return volume;
}

std::array<float, 8> probeReading(double x, double a, double r)
{
    const double cxp = r * std::cos(a), cxy = r * std::sin(a);
    const double m = x * std::sqrt(1 - r * r / 8);
    const double pc = 101325;
    return {static_cast<float>(pc),
            static_cast<float>(pc - (m - cxp * x / 2)),
            static_cast<float>(pc - (m + cxp * x / 2)),
            static_cast<float>(pc - (m + cxy * x / 2)),
            static_cast<float>(pc - (m - cxy * x / 2)),
            0,
            0,
            0};
}

// Valid probe readings spread over the whole volume (x 2..1900 Pa, CxV up to 1.2): every
// call lands in another cell, the worst case for the caches.
std::vector<std::array<float, 8>> makeScatteredReadings()
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> xs(2, 1900), angle(0, 6.283185307179586), radius(0, 1.2);
    std::vector<std::array<float, 8>> readings;
    for (int i = 0; i < 4096; ++i)
        readings.push_back(probeReading(xs(random), angle(random), radius(random)));
    return readings;
}

// A steady flow as a scanner streams it: small changes from one reading to the next.
std::vector<std::array<float, 8>> makeSteadyReadings()
{
    std::mt19937 random(11);
    std::normal_distribution<double> step(0, 1);
    std::vector<std::array<float, 8>> readings;
    double x = 600, a = 1, r = 0.5;
    for (int i = 0; i < 4096; ++i) {
        x = std::clamp(x + 2 * step(random), 50.0, 1500.0);
        a += 0.01 * step(random);
        r = std::clamp(r + 0.005 * step(random), 0.0, 1.1);
        readings.push_back(probeReading(x, a, r));
    }
    return readings;
}

// The baseline's result: what the engine reports for a valid reading, as plain doubles.
struct PlainResult {
    bool valid = false;
    double yaw = 0, pitch = 0, velocity = 0, q = 0, cpx = 0, x = 0, cxY = 0, cxP = 0;
};

struct PlainInterval {
    std::size_t lower = 0;
    double t = 0;
};

// The interval of a strictly increasing axis that holds `value`; with extrapolation a value
// beyond either end uses the end interval.
bool plainLocate(const std::vector<double>& axis, double value, bool extrapolate, PlainInterval& out)
{
    if (!extrapolate && !(value >= axis.front() && value <= axis.back())) return false;
    const auto above = std::upper_bound(axis.begin(), axis.end(), value) - axis.begin();
    const auto upper = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(above, 1, std::ssize(axis) - 1));
    out.lower = upper - 1;
    out.t = (value - axis[out.lower]) / (axis[upper] - axis[out.lower]);
    return true;
}

double plainLerp(double lower, double upper, double t)
{
    return lower + (upper - lower) * t;
}

PlainResult plainCompute(const std::array<float, 8>& pressures, const CalibrationVolume& v,
                         const CalibrationPortMapping& m, double rho)
{
    PlainResult r;
    const auto at = [&](int channel) { return static_cast<double>(pressures[static_cast<std::size_t>(channel)]); };
    const double pc = at(m.central), pt = at(m.top), pb = at(m.bottom), pl = at(m.left), pr = at(m.right);
    const double dT = pc - pt, dB = pc - pb, dL = pc - pl, dR = pc - pr;
    r.x = std::sqrt(0.25 * (((dT * dT + dB * dB) + dL * dL) + dR * dR));
    if (!(r.x > 1e-9)) return r;
    r.cxP = (pt - pb) / r.x;
    r.cxY = (pr - pl) / r.x;
    if (!(std::sqrt(r.cxP * r.cxP + r.cxY * r.cxY) < v.cxDiffLimit)) return r;
    PlainInterval ix, ip, iy;
    if (!plainLocate(v.xAxis, r.x, true, ix) || !plainLocate(v.cxpAxis, r.cxP, false, ip) ||
        !plainLocate(v.cxyAxis, r.cxY, false, iy))
        return r;
    const std::size_t ny = v.cxyAxis.size();
    const std::size_t dx = v.cxpAxis.size() * ny;
    const std::size_t c = ix.lower * dx + ip.lower * ny + iy.lower;
    const auto trilinear = [&](const std::vector<double>& t) {
        const double a00 = plainLerp(t[c], t[c + dx], ix.t);
        const double a01 = plainLerp(t[c + 1], t[c + dx + 1], ix.t);
        const double a10 = plainLerp(t[c + ny], t[c + dx + ny], ix.t);
        const double a11 = plainLerp(t[c + ny + 1], t[c + dx + ny + 1], ix.t);
        return plainLerp(plainLerp(a00, a10, ip.t), plainLerp(a01, a11, ip.t), iy.t);
    };
    r.cpx = trilinear(v.cpx);
    r.yaw = trilinear(v.yaw);
    r.pitch = trilinear(v.pitch);
    if (!(r.cpx > 0)) return r;
    r.q = r.x / r.cpx;
    r.velocity = std::sqrt((r.q + r.q) / rho);
    r.valid = true;
    return r;
}

bool close(const std::optional<double>& engine, double baseline)
{
    return engine && std::fabs(*engine - baseline) <= 1e-14 * std::max(1.0, std::fabs(baseline));
}

// Whether the baseline computes what the engine computes on every reading.
bool baselineAgrees(const std::vector<std::array<float, 8>>& readings, const CalibrationVolume& volume,
                    const CalibrationPortMapping& mapping, const CalibrationEngine& engine)
{
    for (const auto& reading : readings) {
        const CalibrationResult e = engine.compute(reading, volume, mapping);
        const PlainResult b = plainCompute(reading, volume, mapping, engine.airDensityKgPerM3);
        if (e.isValid != b.valid) return false;
        if (b.valid && !(close(e.yawDegrees, b.yaw) && close(e.pitchDegrees, b.pitch) &&
                         close(e.velocityMetersPerSecond, b.velocity) && close(e.dynamicPressurePa, b.q) &&
                         close(e.cpx, b.cpx) && close(e.x, b.x) && close(e.cxY, b.cxY) && close(e.cxP, b.cxP)))
            return false;
    }
    return true;
}

void engineBenchmark(benchmark::State& state, const std::vector<std::array<float, 8>>& readings, bool reuseResult)
{
    const CalibrationVolume& volume = benchVolume();
    const CalibrationPortMapping mapping{0, 1, 2, 3, 4};
    CalibrationEngine engine;
    CalibrationResult result;
    long long valid = 0;
    const auto call = [&](const std::array<float, 8>& reading) {
        if (reuseResult) {
            engine.compute(reading, volume, mapping, result);
            valid += result.isValid;
        } else {
            const CalibrationResult r = engine.compute(reading, volume, mapping);
            valid += r.isValid;
        }
    };
    if (!baselineAgrees(readings, volume, mapping, engine)) {
        state.SkipWithError("the baseline does not compute what the engine computes");
        return;
    }

    // Allocations are counted over a fixed number of calls outside the timed loop, whose
    // own start allocates once inside the benchmark library.
    constexpr int countedCalls = 100000;
    const long long allocationsBefore = allocationCount.load();
    for (int k = 0; k < countedCalls; ++k)
        call(readings[static_cast<std::size_t>(k) & 4095]);
    const double allocationsPerCall = static_cast<double>(allocationCount.load() - allocationsBefore) / countedCalls;

    // One iteration is one pass of the engine over all readings and one of the baseline,
    // in alternating order so neither always finds the cells warmed by the other.
    using Clock = std::chrono::steady_clock;
    const auto engineBlock = [&] {
        const auto start = Clock::now();
        for (const auto& reading : readings)
            call(reading);
        benchmark::DoNotOptimize(valid);
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    long long baselineValid = 0;
    const auto baselineBlock = [&] {
        const auto start = Clock::now();
        for (const auto& reading : readings) {
            const PlainResult r = plainCompute(reading, volume, mapping, engine.airDensityKgPerM3);
            baselineValid += r.valid;
            benchmark::DoNotOptimize(r);
        }
        benchmark::DoNotOptimize(baselineValid);
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    valid = 0;
    double engineSeconds = 0;
    double baselineSeconds = 0;
    bool engineFirst = true;
    for (auto _ : state) {
        double engineTime = 0;
        if (engineFirst) {
            engineTime = engineBlock();
            baselineSeconds += baselineBlock();
        } else {
            baselineSeconds += baselineBlock();
            engineTime = engineBlock();
        }
        engineFirst = !engineFirst;
        engineSeconds += engineTime;
        state.SetIterationTime(engineTime);
    }
    const double calls = static_cast<double>(state.iterations()) * static_cast<double>(readings.size());
    state.counters["calls/s"] = calls / engineSeconds;
    state.counters["baseline calls/s"] = calls / baselineSeconds;
    state.counters["engine/baseline"] = baselineSeconds / engineSeconds;
    state.counters["allocs/call"] = allocationsPerCall;
    state.counters["valid%"] = 100.0 * static_cast<double>(valid) / calls;
}

void BM_EngineComputeScattered(benchmark::State& state)
{
    engineBenchmark(state, makeScatteredReadings(), false);
}
void BM_EngineComputeScatteredIntoReusedResult(benchmark::State& state)
{
    engineBenchmark(state, makeScatteredReadings(), true);
}
void BM_EngineComputeSteadyFlow(benchmark::State& state)
{
    engineBenchmark(state, makeSteadyReadings(), false);
}
BENCHMARK(BM_EngineComputeScattered)->UseManualTime();
BENCHMARK(BM_EngineComputeScatteredIntoReusedResult)->UseManualTime();
BENCHMARK(BM_EngineComputeSteadyFlow)->UseManualTime();
void BM_EngineComputeSteadyFlowIntoReusedResult(benchmark::State& state)
{
    engineBenchmark(state, makeSteadyReadings(), true);
}
BENCHMARK(BM_EngineComputeSteadyFlowIntoReusedResult)->UseManualTime();

void readerBenchmark(benchmark::State& state, const std::string& text)
{
    const CalibrationCSVParser parser;
    for (auto _ : state) {
        auto volume = parser.parseBytes(text, "/bench/probe.csv");
        benchmark::DoNotOptimize(volume.cpx.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["file MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_ReaderThroughput(benchmark::State& state)
{
    readerBenchmark(state, calibrationText());
}
BENCHMARK(BM_ReaderThroughput)->Unit(benchmark::kMillisecond);

// One non-ASCII character anywhere sends the whole text through the grapheme boundaries.
void BM_ReaderThroughputNonAscii(benchmark::State& state)
{
    std::string text = calibrationText();
    const std::string from = "META,SerialNumber,BENCH";
    text.replace(text.find(from), from.size(), "META,SerialNumber,Sonde \xCE\xA9");
    readerBenchmark(state, text);
}
BENCHMARK(BM_ReaderThroughputNonAscii)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
