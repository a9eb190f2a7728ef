#include "scanner/transport/IoExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <stdexcept>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "TransportTestSupport.h"

using namespace std::chrono_literals;

namespace quorvel {
namespace {

using testing::ThreadHold;

TEST(IoExecutor, RunsPostedTasksInOrderOnItsOwnThread)
{
    IoExecutor executor("test-io");
    std::vector<int> order;
    std::atomic<bool> allOnThread{true};
    for (int i = 0; i < 100; ++i) {
        executor.post([&, i] {
            order.push_back(i);
            if (!executor.isCurrentThread()) allOnThread = false;
        });
    }
    executor.runSync([] {});
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(allOnThread);
    EXPECT_FALSE(executor.isCurrentThread());
}

TEST(IoExecutor, RunSyncFromItsOwnThreadRunsInPlaceAndRethrows)
{
    IoExecutor executor("test-io");
    bool inner = false;
    executor.runSync([&] {
        executor.runSync([&] { inner = true; });  // would wait for itself if it queued
    });
    EXPECT_TRUE(inner);
    EXPECT_THROW(executor.runSync([] { throw std::invalid_argument("bad"); }), std::invalid_argument);
    executor.runSync([] {});  // still running after a task threw
}

// Sets `later` a gap after `sooner` falls due, though `later` is set first; returns the
// time by which both are due. Each due time is taken inside its own call, so the pair is in
// that order only if the two calls land within the gap: when the caller was preempted
// between them for longer, both are cancelled and set again with a gap twice as wide. The
// executor's thread must be held meanwhile (the caller runs on it, or a task holds it), so
// that neither can run before the pair is settled.
std::chrono::steady_clock::time_point setInReverseOfDueOrder(IoExecutor& executor, const IoExecutor::Task& later,
                                                             const IoExecutor::Task& sooner)
{
    for (auto gap = 2ms;; gap *= 2) {
        const auto before = std::chrono::steady_clock::now();
        const auto laterId = executor.postDelayed(gap, later);
        const auto soonerId = executor.postDelayed(0ms, sooner);
        const auto after = std::chrono::steady_clock::now();
        if (after - before < gap) return after + gap;
        executor.cancelDelayed(laterId);
        executor.cancelDelayed(soonerId);
    }
}

TEST(IoExecutor, DelayedTasksRunInDueOrderAndCancelledOnesNever)
{
    IoExecutor executor("test-io");
    testing::EventLog log;
    ThreadHold hold(executor);
    setInReverseOfDueOrder(
        executor, [&] { log.add("late"); }, [&] { log.add("early"); });
    // Cancelled from another thread before it could run: it never does. It may fall due
    // after "late", so the log is read only once a marker set after it, due later, has run.
    executor.cancelDelayed(executor.postDelayed(1ms, [&] { log.add("cancelled"); }));
    std::atomic<bool> markerRan{false};
    executor.postDelayed(2ms, [&] { markerRan = true; });
    hold.release();
    ASSERT_TRUE(testing::spinUntil([&] { return markerRan && log.size() >= 2; }));
    EXPECT_EQ(log.events(), (std::vector<std::string>{"early", "late"}));
}

// Timers that fall due together (the thread was busy past both) still run in the order
// of their due times, not in the order they were set.
TEST(IoExecutor, TimersDueTogetherRunInDueOrder)
{
    IoExecutor executor("test-io");
    testing::EventLog log;
    executor.runSync([&] {
        const auto bothDue = setInReverseOfDueOrder(
            executor, [&] { log.add("second"); }, [&] { log.add("first"); });
        while (std::chrono::steady_clock::now() <= bothDue) {
        }  // holds the thread until both are due
    });
    ASSERT_TRUE(testing::spinUntil([&] { return log.size() == 2; }));
    EXPECT_EQ(log.events(), (std::vector<std::string>{"first", "second"}));
}

TEST(IoExecutor, CancellingOnItsThreadPreventsADueTask)
{
    IoExecutor executor("test-io");
    std::atomic<bool> ran{false};
    executor.runSync([&] {
        const auto id = executor.postDelayed(0ms, [&] { ran = true; });
        usleep(2000);  // due now, but not yet taken: this task holds the thread
        executor.cancelDelayed(id);
    });
    executor.runSync([] {});
    EXPECT_FALSE(ran);
}

// A queued task and a timer that falls due in the same turn: the task runs first and
// cancels the timer, which then must not run (a connect's time limit cancelled by the
// connect's success, say).
TEST(IoExecutor, ATaskCancelsATimerDueInTheSameTurn)
{
    IoExecutor executor("test-io");
    std::atomic<bool> ran{false};
    executor.runSync([&] {
        const auto id = executor.postDelayed(0ms, [&] { ran = true; });
        executor.post([&executor, id] { executor.cancelDelayed(id); });
    });
    executor.runSync([] {});
    executor.runSync([] {});
    EXPECT_FALSE(ran);

    // Likewise between two timers due together: the first cancels the second.
    std::atomic<bool> secondRan{false};
    executor.runSync([&] {
        auto second = std::make_shared<IoExecutor::Id>(0);
        executor.postDelayed(0ms, [&executor, second] { executor.cancelDelayed(*second); });
        *second = executor.postDelayed(0ms, [&] { secondRan = true; });
    });
    executor.runSync([] {});
    executor.runSync([] {});
    EXPECT_FALSE(secondRan);
}

TEST(IoExecutor, WatchReportsReadabilityUntilUnwatched)
{
    IoExecutor executor("test-io");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::atomic<int> reads{0};
    IoExecutor::Id id = 0;
    executor.runSync([&] {
        id = executor.watch(fds[0], false, [&] {
            char c;
            if (::read(fds[0], &c, 1) == 1) ++reads;
        });
    });
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    ASSERT_TRUE(testing::spinUntil([&] { return reads == 3; }));
    executor.runSync([&] { executor.unwatch(id); });
    ASSERT_EQ(::write(fds[1], "d", 1), 1);
    executor.postDelayed(20ms, [] {});
    executor.runSync([] {});
    EXPECT_EQ(reads, 3);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(IoExecutor, HangUpCountsAsReadable)
{
    IoExecutor executor("test-io");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::promise<ssize_t> result;
    IoExecutor::Id id = 0;
    executor.runSync([&] {
        id = executor.watch(fds[0], false, [&] {
            char c;
            result.set_value(::read(fds[0], &c, 1));
            executor.unwatch(id);
        });
    });
    ::close(fds[1]);
    EXPECT_EQ(result.get_future().get(), 0);
    ::close(fds[0]);
}

// How often the calling thread has been preempted so far (its involuntary context
// switches): the same count at two looks means it ran on without a pause in between.
long preemptionsOfThisThread()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

// One paced read as its handler saw it.
struct PacedCall {
    std::chrono::steady_clock::time_point at;  // the handler's first look at the clock
    long preemptionsAtEntry = 0;
    long preemptionsAtExit = 0;
    std::string read;
};

// A paced watch over a pipe whose handler, in its first two calls, leaves the next byte
// there at once (a polled descriptor would be read again now): "a", "b" and "c" are read a
// call each, then nothing twice (the first empty read keeps the pace, the second ends it).
// Then "d" is written, which the polled descriptor hands over as soon as it comes.
std::vector<PacedCall> pacedReadsOfThreeBytesThenOne(std::chrono::milliseconds period)
{
    IoExecutor executor("test-io");
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK) != 0) return {};
    std::mutex mutex;
    std::vector<PacedCall> calls;
    const auto callCount = [&] {
        std::lock_guard lock(mutex);
        return calls.size();
    };
    IoExecutor::Id watch = 0;
    executor.runSync([&] {
        watch = executor.watchPaced(fds[0], period, [&] {
            PacedCall call{std::chrono::steady_clock::now(), preemptionsOfThisThread(), 0, {}};
            char buffer[16];
            for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
                call.read.append(buffer, static_cast<std::size_t>(n));
            std::lock_guard lock(mutex);
            if (calls.size() < 2) {
                EXPECT_EQ(::write(fds[1], calls.empty() ? "b" : "c", 1), 1);
            }
            const auto result = call.read.empty() ? IoExecutor::ReadResult::nothing : IoExecutor::ReadResult::some;
            call.preemptionsAtExit = preemptionsOfThisThread();
            calls.push_back(std::move(call));
            return result;
        });
    });
    EXPECT_EQ(::write(fds[1], "a", 1), 1);
    EXPECT_TRUE(testing::spinUntil([&] { return callCount() == 5; }));
    EXPECT_EQ(::write(fds[1], "d", 1), 1);
    EXPECT_TRUE(testing::spinUntil([&] { return callCount() >= 6; }));
    executor.runSync([&] { executor.unwatch(watch); });
    ::close(fds[0]);
    ::close(fds[1]);
    return calls;
}

// A paced read that found data runs again a period after it began, not when the
// descriptor becomes readable; once it has found nothing twice, the descriptor is polled
// again.
TEST(IoExecutor, APacedReadRunsByTheClockWhileItFindsDataAndOnReadinessAfter)
{
    constexpr auto period = 50ms;
    // The executor takes a read's start from the clock just before it calls the handler,
    // whose own look at the clock stands for it. A thread preempted between the two made
    // that look late, and the next call's gap from it short by as much: a gap counts only
    // when the earlier call's thread ran on from the end of the call before it. (The first
    // call has no call before it, so the gaps checked are those after the second, third and
    // fourth; the second already finds its byte waiting.) A run with a preempted gap is
    // made again.
    std::optional<std::chrono::steady_clock::duration> cleanGap[5];
    for (int run = 0; run < 100 && !(cleanGap[2] && cleanGap[3] && cleanGap[4]); ++run) {
        const std::vector<PacedCall> calls = pacedReadsOfThreeBytesThenOne(period);
        // After "d" the pace may go on for a read or two before the watch ends.
        ASSERT_GE(calls.size(), 6u);
        const std::vector<std::string> reads{calls[0].read, calls[1].read, calls[2].read,
                                             calls[3].read, calls[4].read, calls[5].read};
        ASSERT_EQ(reads, (std::vector<std::string>{"a", "b", "c", "", "", "d"}));
        for (std::size_t i = 2; i < 5; ++i) {
            if (!cleanGap[i] && calls[i - 2].preemptionsAtExit == calls[i - 1].preemptionsAtEntry)
                cleanGap[i] = calls[i].at - calls[i - 1].at;
        }
    }
    for (std::size_t i = 2; i < 5; ++i) {
        ASSERT_TRUE(cleanGap[i]) << "the I/O thread was preempted before call " << i - 1 << " in every run";
        // Less a little for what still lies between the two looks at the clock.
        EXPECT_GE(*cleanGap[i], period - 1ms) << i;
    }
}

// A read that stopped at its own limit runs again in the next turn, and one that found
// nothing waits for readiness: with a period far longer than the wait, neither waits it.
TEST(IoExecutor, APacedReadWithABacklogOrNothingFoundDoesNotWaitItsPeriod)
{
    IoExecutor executor("test-io");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    std::mutex mutex;
    std::string read;
    std::vector<IoExecutor::ReadResult> results;
    IoExecutor::Id watch = 0;
    executor.runSync([&] {
        watch = executor.watchPaced(fds[0], 1h, [&] {
            // One byte per call: more waiting is a backlog.
            char c;
            const bool got = ::read(fds[0], &c, 1) == 1;
            int more = 0;
            ::ioctl(fds[0], FIONREAD, &more);
            const auto result = !got       ? IoExecutor::ReadResult::nothing
                                : more > 0 ? IoExecutor::ReadResult::backlog
                                           : IoExecutor::ReadResult::nothing;
            std::lock_guard lock(mutex);
            if (got) read += c;
            results.push_back(result);
            return result;
        });
    });
    const auto readSoFar = [&] {
        std::lock_guard lock(mutex);
        return read;
    };
    ASSERT_EQ(::write(fds[1], "xyz", 3), 3);
    ASSERT_TRUE(testing::spinUntil([&] { return readSoFar() == "xyz"; }));
    ASSERT_EQ(::write(fds[1], "w", 1), 1);
    ASSERT_TRUE(testing::spinUntil([&] { return readSoFar() == "xyzw"; }));
    executor.runSync([&] { executor.unwatch(watch); });
    using R = IoExecutor::ReadResult;
    EXPECT_EQ(results, (std::vector<R>{R::backlog, R::backlog, R::nothing, R::nothing}));
    ::close(fds[0]);
    ::close(fds[1]);
}

#ifndef NDEBUG
// The watch list belongs to the poll loop: a watch or unwatch from another thread would
// race with it, and a debug build stops there instead.
TEST(IoExecutorDeathTest, WatchAndUnwatchOffItsThreadStop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    IoExecutor executor("test-io");
    EXPECT_DEATH(executor.watch(0, false, [] {}), "watch off its thread");
    EXPECT_DEATH(executor.unwatch(1), "unwatch off its thread");
}
#endif

TEST(IoExecutor, DestroyedFromItsOwnTaskDoesNotWaitForItself)
{
    auto executor = std::make_unique<IoExecutor>("test-io");
    std::promise<void> destroyed;
    IoExecutor* raw = executor.get();
    raw->post([&] {
        executor.reset();
        destroyed.set_value();
    });
    EXPECT_EQ(destroyed.get_future().wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace quorvel
