// Parse time of a dfu-util listing as large as the runner keeps (4 MiB per stream), in the
// shapes that are worst for a line reader: millions of short lines, lines that are each a
// device, one very long line of near-keys, and lines crowded with separators and false
// starts. The view model lists every second on the main thread, so this must stay far
// below a second.
#include "services/DfuUtilityService.h"

#include <benchmark/benchmark.h>

#include <QString>

namespace {

using namespace quorvel;

enum class Shape { shortLines, shortDeviceLines, longLineOfNearKeys, crowdedKeys, realistic };

QString repeatedTo(const QString& piece, qsizetype chars, const QString& prefix = QString())
{
    QString text = prefix;
    text.reserve(chars + piece.size());
    while (text.size() < chars)
        text += piece;
    text.truncate(chars);
    return text;
}

QString listing(Shape shape, qsizetype chars)
{
    switch (shape) {
    case Shape::shortLines: return repeatedTo(QStringLiteral("x\n"), chars);
    case Shape::shortDeviceLines:
        // About 180,000 lines that are each a device, every one asking for its keys.
        return repeatedTo(QStringLiteral("Found DFU: [0483:df11] alt=1\n"), chars);
    case Shape::longLineOfNearKeys:
        // One line of keys without values, keys inside longer keys and an open quote.
        return repeatedTo(QStringLiteral(" name=x,xserial=\"y\tpath= alt=,altx=1,"), chars,
                          QStringLiteral("Found DFU: [0483:df11] name=\""));
    case Shape::crowdedKeys:
        // Short lines of separators, near-keys and false starts of the device header.
        return repeatedTo(QStringLiteral("Found DFU: Found DFU:\t[0483:df1 Found DFU: [0483:df11],,xname=\"a\" "
                                         "\tpathx=\"b\",alt=,serial=\n"),
                          chars);
    case Shape::realistic:
        return repeatedTo(QStringLiteral("Found DFU: [0483:df11] ver=2200, devnum=12, cfg=1, intf=0, path=\"3-2\", "
                                         "alt=0, name=\"@Internal Flash   /0x08000000/04*016Ka,01*064Ka,01*128Kg\", "
                                         "serial=\"3574364C3034\"\nDeducing device DFU version from functional "
                                         "descriptor length\n"),
                          chars);
    }
    return QString();
}

void parseListing(benchmark::State& state)
{
    const auto shape = static_cast<Shape>(state.range(0));
    const QString text = listing(shape, state.range(1) * 1024);
    qsizetype devices = 0;
    for (auto _ : state) {
        const QList<DfuDeviceObservation> observations = DfuUtilityService::parseDeviceList(text);
        devices = observations.size();
        benchmark::DoNotOptimize(devices);
    }
    state.counters["devices"] = static_cast<double>(devices);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * text.size());
}

// Arguments: shape, size in KiB of characters. 4096 KiB is the runner's output cap.
BENCHMARK(parseListing)
    ->ArgNames({"shape", "KiB"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {4096}})
    ->Unit(benchmark::kMillisecond);

// The same shapes at 64 KiB, small enough to time a line reader that is not linear.
BENCHMARK(parseListing)
    ->Name("parseListingSmall")
    ->ArgNames({"shape", "KiB"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {64}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
