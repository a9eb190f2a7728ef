// What a chart feed writes to: the two sample rings of a chart, without how the chart is
// drawn. The OpenGL chart view implements it; the feeds, and the view model that owns
// them, see only this, so they build without the GL, widget and Dear ImGui libraries.
#pragma once

#include "charts/ChartData.h"

#include <QObject>
#include <QPointer>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel {

class ChartSink {
public:
    // Main thread. The same contract as ChartData::appendReadingsWithTimestamps.
    virtual void appendReadingsWithTimestamps(std::span<const std::uint32_t> timestampsMs,
                                              std::span<const float> interleavedValues, std::int64_t count,
                                              std::int64_t channelCount) = 0;
    // Empties the ring of that kind; the other one stays.
    virtual void resetChartDataForKind(ChartKind kind) = 0;

protected:
    ChartSink() = default;
    ChartSink(const ChartSink&) = default;
    ChartSink& operator=(const ChartSink&) = default;
    // Not deleted through this interface: whoever made the sink owns it.
    ~ChartSink() = default;
};

// A chart sink that is also a QObject, whose destruction a weak pointer can follow.
template <typename T>
concept ChartSinkObject = std::derived_from<T, QObject> && std::derived_from<T, ChartSink>;

// A sink held weakly: it reads as null once the object behind it is destroyed.
class WeakChartSink {
public:
    WeakChartSink() = default;
    WeakChartSink(std::nullptr_t) {}
    template <ChartSinkObject Sink>
    WeakChartSink(Sink* sink) : m_object(sink), m_sink(sink)
    {
    }

    ChartSink* get() const { return m_object ? m_sink : nullptr; }
    ChartSink* operator->() const { return get(); }
    explicit operator bool() const { return get() != nullptr; }
    friend bool operator==(const WeakChartSink& held, const ChartSink* sink) { return held.get() == sink; }

private:
    QPointer<QObject> m_object;
    ChartSink* m_sink = nullptr;
};

}  // namespace quorvel
