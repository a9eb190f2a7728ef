// What a pipeline worker allocates per frame. A binary of its own, because it replaces the
// global operator new to count the allocations made off the test's thread.
#include "PipelineTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

std::atomic<bool> counting{false};
std::atomic<long> workerAllocations{0};
std::thread::id testThread;

}  // namespace

void* operator new(std::size_t size)
{
    if (counting.load(std::memory_order_relaxed) && std::this_thread::get_id() != testThread)
        workerAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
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

using namespace quorvel::testing;

class NullSink : public ReadingLogSink {
public:
    void enqueue(int, const std::vector<PressureReading>&, const std::vector<CalibrationResult>&) override {}
};

// The user interface drains about as often as frames arrive, so nearly every post is the
// first one after a drain. The worker's allocations for such a frame must not grow with the
// readings in it: its lists are reserved or reused, never grown reading by reading.
TEST(PipelineAllocations, AFrameAfterADrainCostsTheSameWhateverItsSize)
{
    testThread = std::this_thread::get_id();
    ScannerAcquisitionMailbox mailbox;
    NullSink sink;
    ScannerAcquisitionPipeline pipeline(QUuid::createUuid(), 0, mailbox, sink);
    pipeline.send(ScannerAcquisitionPipeline::SetCalibration{linearCalibration(), "Waiting"});
    pipeline.sendFrame(makeFrame({makeReading(0)}), CommandRoute::usb);  // dropped

    std::uint32_t ts = 1;
    auto perFrame = [&](int readingsPerFrame) {
        auto frame = [&] {
            std::vector<PressureReading> readings;
            for (int k = 0; k < readingsPerFrame; ++k)
                readings.push_back(makeReading(ts++, {120, 3, -2, 1, 0, 0, 0, 0}));
            return makeFrame(std::move(readings));
        };
        for (int f = 0; f < 20; ++f) {  // warm-up
            pipeline.sendFrame(frame(), CommandRoute::usb);
            settle(pipeline, true);
            mailbox.drain();
        }
        constexpr int frames = 200;
        workerAllocations = 0;
        for (int f = 0; f < frames; ++f) {
            PressureFrameSummary next = frame();
            counting = true;
            pipeline.sendFrame(std::move(next), CommandRoute::usb);
            settle(pipeline, true);
            counting = false;
            mailbox.drain();
        }
        return static_cast<double>(workerAllocations.load()) / frames;
    };

    const double one = perFrame(1);
    const double fourteen = perFrame(14);
    EXPECT_LE(fourteen, one) << "one reading per frame: " << one << ", fourteen: " << fourteen;
}

}  // namespace
}  // namespace quorvel
