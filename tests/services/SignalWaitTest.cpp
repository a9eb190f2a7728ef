// Awaiting a signal: what the await says, and that no call queued for an await that has
// ended reaches it (the sanitizer build sees a call into a coroutine frame that is gone).
#include "services/SignalWait.h"

#include "support/Wait.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <QThread>

#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace quorvel {
namespace {

class Pinger : public QObject {
    Q_OBJECT
signals:
    void ping();
    void value(int number);
};

struct Awaited {
    std::optional<bool> emitted;
    QThread* resumedOn = nullptr;
};

template <typename Signal>
QCoro::Task<> awaitOnce(Pinger* sender, Signal signal, std::chrono::milliseconds limit, Awaited& awaited)
{
    const bool emitted = co_await signalEmitted(sender, signal, limit);
    awaited.resumedOn = QThread::currentThread();
    awaited.emitted = emitted;
}

TEST(SignalWait, SaysWhetherTheSignalOrTheLimitCameFirst)
{
    testing::application();
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        bool emitted;  // and so what the await says
    };
    const Case cases[] = {
        {"emitted, no limit", -1ms, true},
        {"emitted within the limit", 60s, true},
        {"the limit passes first", 1ms, false},
        {"a zero limit", 0ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pinger sender;
        Awaited awaited;
        awaitOnce(&sender, &Pinger::ping, c.limit, awaited);
        EXPECT_FALSE(awaited.emitted) << "it did not wait";
        if (c.emitted) emit sender.ping();
        ASSERT_TRUE(testing::spinUntil([&] { return awaited.emitted.has_value(); }));
        EXPECT_EQ(*awaited.emitted, c.emitted);
    }
}

TEST(SignalWait, NoSenderEndsTheAwaitAtOnce)
{
    testing::application();
    Awaited awaited;
    awaitOnce(nullptr, &Pinger::ping, -1ms, awaited);
    EXPECT_EQ(awaited.emitted, std::optional<bool>(false));
}

// Emissions that come faster than the event loop delivers them: the first ends the await,
// whose coroutine then ends and frees its frame; the calls queued for the others must not
// reach it.
TEST(SignalWait, EmissionsQueuedAfterTheOneThatEndedTheAwaitReachNothing)
{
    testing::application();
    for (const std::chrono::milliseconds limit : {-1ms, 60000ms}) {
        SCOPED_TRACE(limit.count());
        Pinger sender;
        Awaited awaited;
        awaitOnce(&sender, &Pinger::value, limit, awaited);
        for (int i = 0; i < 3; ++i) emit sender.value(i);
        ASSERT_TRUE(testing::spinUntil([&] { return awaited.emitted.has_value(); }));
        EXPECT_TRUE(*awaited.emitted);
        testing::deliverPosted();
        // Emitted after the await ended: nothing listens any more.
        emit sender.value(3);
        testing::deliverPosted();
    }
}

// A signal emitted on another thread resumes the awaiting coroutine on its own thread.
TEST(SignalWait, AnEmissionFromAnotherThreadResumesOnTheAwaitingThread)
{
    testing::application();
    Pinger sender;
    Awaited awaited;
    awaitOnce(&sender, &Pinger::ping, 60s, awaited);
    std::thread([&sender] { emit sender.ping(); }).join();
    ASSERT_TRUE(testing::spinUntil([&] { return awaited.emitted.has_value(); }));
    EXPECT_TRUE(*awaited.emitted);
    EXPECT_EQ(awaited.resumedOn, QThread::currentThread());
}

}  // namespace
}  // namespace quorvel

#include "SignalWaitTest.moc"
