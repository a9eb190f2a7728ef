// The two notifications of the CSV log writer, in every state the model can be in when
// they arrive. The writer emits them on its own thread; here they are emitted directly
// and arrive queued, as they do in the application.
#include "ViewModelTestSupport.h"

#include <gtest/gtest.h>

#include <QPromise>

#include <QCoro/QCoroFuture>

namespace quorvel {
namespace {

using testing::deliverPosted;
using testing::spinUntil;
using testing::TestWorld;
using Access = QuorvelViewModelTestAccess;

// A model state a notification can arrive in. The writer-failure tests read {false, true} as a
// start in progress and {true, true} as a stop in progress.
struct State {
    bool logging;
    bool transition;
};

class LoggingNotificationsTest : public ::testing::Test {
protected:
    // Sets both flags directly through the test access rather than by running a real start or
    // stop, so each case begins from exactly the listed flags.
    void enter(State state)
    {
        Access::setLogging(vm, state.logging);
        Access::setTransition(vm, state.transition);
    }

    TestWorld world;
    // Members are initialised in declaration order, so world must stay above vm: the model is
    // built from world's dependencies.
    QuorvelViewModel vm{world.dependencies()};
};

TEST_F(LoggingNotificationsTest, NoDataTimeoutStopsARunningLogWithTheSlotInTheReason)
{
    // The reason depends on the slot: -1 gives the generic wording, and slot 2 gives a reason
    // naming S3.
    for (const auto& [slot, reason] : std::vector<std::pair<int, QString>>{
             {-1, QStringLiteral("[Logging] Stopped: no data timeout reached.")},
             {2, QStringLiteral("[Logging] Stopped: no data from S3 for 10 seconds.")}}) {
        // Re-entered on each pass because the first pass's stop clears the logging flag.
        enter({true, false});
        emit Access::loggingWriter(vm).noDataTimeout(slot);
        // The notification arrives queued and the stop runs asynchronously, so the test spins
        // until both flags are clear before reading the console.
        ASSERT_TRUE(spinUntil([&] { return !vm.isLogging() && !vm.isLoggingTransitionInProgress(); }));
        EXPECT_TRUE(world.console->contains(reason)) << world.console->messages().join('\n').toStdString();
    }
}

TEST_F(LoggingNotificationsTest, NoDataTimeoutChangesNothingWhenNotLoggingOrDuringATransition)
{
    // Idle, stop in progress and start in progress; in each state both flags must come out exactly
    // as they went in.
    for (State state : {State{false, false}, State{true, true}, State{false, true}}) {
        enter(state);
        emit Access::loggingWriter(vm).noDataTimeout(0);
        // Without delivering the queued notification, the checks below would pass before it was
        // ever handled.
        deliverPosted();
        EXPECT_EQ(vm.isLogging(), state.logging);
        EXPECT_EQ(vm.isLoggingTransitionInProgress(), state.transition);
    }
    // Checked once after the loop, so none of the three states may have written a line.
    EXPECT_TRUE(world.console->lines().isEmpty());
}

TEST_F(LoggingNotificationsTest, WriterFailureDuringAStartCancelsItAndShowsTheAlertAtOnce)
{
    enter({false, true});
    emit Access::loggingWriter(vm).writerFailure(QStringLiteral("disk full"));
    // The alert appears while the start is still in progress; it does not wait for the start to
    // finish.
    ASSERT_TRUE(spinUntil([&] { return !world.alerts->shown.empty(); }));
    // The failure becomes the reason the start is cancelled with, held as pending rather than
    // acted on now.
    EXPECT_EQ(Access::pendingStopReason(vm), QStringLiteral("[Logging] Start cancelled: writer failure (disk full)."));
    EXPECT_TRUE(world.console->contains(QStringLiteral("[Logging] Writer failed: disk full")));
    EXPECT_EQ(world.alerts->shown.front().title, QStringLiteral("Logging Stopped"));
    EXPECT_EQ(world.alerts->shown.front().text,
              QStringLiteral("Quorvel could not continue writing the CSV file.\n\ndisk full"));
    EXPECT_TRUE(vm.isLoggingTransitionInProgress());  // the start itself ends the transition
}

TEST_F(LoggingNotificationsTest, WriterFailureDuringAStopOnlyWritesTheLine)
{
    enter({true, true});
    emit Access::loggingWriter(vm).writerFailure(QStringLiteral("EIO"));
    deliverPosted();
    // Exactly one line: the running stop will finish the log, so the model neither stops again nor
    // alerts.
    EXPECT_EQ(world.console->messages(), QStringList{QStringLiteral("[Logging] Writer failed: EIO")});
    EXPECT_TRUE(vm.isLogging());
    EXPECT_TRUE(world.alerts->shown.empty());
}

TEST_F(LoggingNotificationsTest, WriterFailureWhileLoggingStopsThenAlerts)
{
    enter({true, false});
    emit Access::loggingWriter(vm).writerFailure(QStringLiteral("file removed"));
    ASSERT_TRUE(spinUntil([&] { return !world.alerts->shown.empty(); }));
    EXPECT_FALSE(vm.isLogging());
    EXPECT_FALSE(vm.isLoggingTransitionInProgress());
    // The stop has run, so no reason is left pending.
    EXPECT_FALSE(Access::pendingStopReason(vm));
}

TEST_F(LoggingNotificationsTest, WriterFailureWhenIdleIsIgnored)
{
    // The fixture starts idle, so a failure arriving late has nothing to stop and must leave no
    // trace.
    emit Access::loggingWriter(vm).writerFailure(QStringLiteral("late"));
    deliverPosted();
    EXPECT_TRUE(world.console->lines().isEmpty());
    EXPECT_TRUE(world.alerts->shown.empty());
}

TEST_F(LoggingNotificationsTest, StopLoggingWhileNotLoggingLogsNothing)
{
    bool done = false;
    // The lambda's parameters are copied into the coroutine frame, while captures would live in
    // the temporary lambda object, which is destroyed before the coroutine resumes.
    [](QuorvelViewModel& vm, bool& done) -> QCoro::Task<> {
        co_await Access::stopLogging(vm, QStringLiteral("[Logging] Stopped: app shutdown."));
        done = true;
    }(vm, done);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_TRUE(world.console->lines().isEmpty());
}

// An alert that stays open until the test closes it, and notes when it is destroyed open.
struct OpenAlerts : AlertPresenter {
    // Records whether the presenter died with an alert still open; the flag is static so it can be
    // read after this object is gone.
    ~OpenAlerts() override
    {
        if (open) destroyedWhileOpen = true;
    }
    // Suspends on the promise's future until the test calls closer.finish(), so the alert stays
    // open as long as the test wants.
    QCoro::Task<int> present(AlertRequest) override
    {
        open = true;
        closer.start();
        co_await closer.future();
        open = false;
        co_return 0;
    }
    bool open = false;
    QPromise<void> closer;
    static inline bool destroyedWhileOpen = false;
};

TEST(AlertTest, AnOpenAlertKeepsItsPresenterWhenTheModelGoes)
{
    TestWorld world;
    Dependencies deps = world.dependencies();
    auto alerts = std::make_shared<OpenAlerts>();
    // A raw pointer is kept because the shared pointer is moved into the dependencies.
    OpenAlerts* presenter = alerts.get();
    deps.alerts = std::move(alerts);
    bool ended = false;
    {
        QuorvelViewModel vm(std::move(deps));
        // The alert task is passed as a parameter so the coroutine frame owns it after the model's
        // scope ends.
        [](QCoro::Task<> alert, bool& ended) -> QCoro::Task<> {
            co_await alert;
            ended = true;
        }(Access::showCalibrationErrorAlert(vm, QStringLiteral("bad file")), ended);
        ASSERT_TRUE(presenter->open);
    }
    // The presenter outlived the model while open; only then is it safe to dereference presenter
    // below.
    ASSERT_FALSE(OpenAlerts::destroyedWhileOpen);
    presenter->closer.finish();
    EXPECT_TRUE(spinUntil([&] { return ended; }));
}

TEST(ConsoleLogTest, EachLineCarriesTheLocalTimeToTheMillisecond)
{
    struct FixedClock : ViewModelClock {
        QDateTime localNow() const override { return QDateTime(QDate(2026, 3, 1), QTime(14, 5, 9, 123)); }
    };
    TestWorld world;
    Dependencies deps = world.dependencies();
    deps.clock = std::make_shared<FixedClock>();
    QuorvelViewModel vm(deps);
    Access::consoleLog(vm, QStringLiteral("X"));
    EXPECT_EQ(world.console->lines(), QStringList{QStringLiteral("[14:05:09.123] X")});
    // Bytes are written as two hex digits each, separated by single spaces; an empty command gives
    // an empty string.
    EXPECT_EQ(Access::commandHexString({0x10, 0x00, 0x04, 0x00}), QStringLiteral("10 00 04 00"));
    EXPECT_EQ(Access::commandHexString({}), QString());
}

}  // namespace
}  // namespace quorvel
