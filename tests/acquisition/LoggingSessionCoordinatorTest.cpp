#include "acquisition/LoggingSessionCoordinator.h"

#include "PipelineTestSupport.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "acquisition/CSVLoggingService.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace quorvel::testing;
using namespace std::chrono_literals;

TEST(LoggingSessionCoordinator, ElapsedTexts)
{
    const std::pair<std::chrono::seconds, const char*> cases[] = {
        {0s, "00:00"},       {65s, "01:05"},      {3599s, "59:59"},
        {3600s, "01:00:00"}, {3725s, "01:02:05"}, {360000s, "100:00:00"},
    };
    for (auto [seconds, text] : cases)
        EXPECT_EQ(LoggingSessionCoordinator::formatElapsed(seconds).toStdString(), text);
}

// Ticks come from a real 1 ms timer, the elapsed time from the test's clock.
TEST(LoggingSessionCoordinator, ReportsElapsedTimeUntilStopped)
{
    application();
    ManualClock clock;
    CSVLoggingService writer;
    LoggingSessionCoordinator coordinator(writer, clock.clock(), std::chrono::milliseconds(1));

    std::vector<QString> texts;
    coordinator.start([&](const QString& t) { texts.push_back(t); });
    ASSERT_EQ(texts, std::vector<QString>{"00:00"});

    clock.advance(65'400ms);
    ASSERT_TRUE(spinUntil([&] { return texts.back() == "01:05"; }));
    clock.advance(3'725'000ms - 65'400ms);
    ASSERT_TRUE(spinUntil([&] { return texts.back() == "01:02:05"; }));

    // A restart counts from zero again.
    coordinator.start([&](const QString& t) { texts.push_back(t); });
    EXPECT_EQ(texts.back(), "00:00");

    auto stopped = coordinator.stop();
    EXPECT_TRUE(stopped.isFinished());  // no log running
    const std::size_t count = texts.size();
    clock.advance(10s);
    // Let any tick that was already queued run: it must report nothing.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(texts.size(), count);
}

}  // namespace
}  // namespace quorvel
