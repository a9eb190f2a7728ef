#include "acquisition/ScannerAcquisitionMailbox.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

ScannerAcquisitionPresentation presentation(const QUuid& id, int slot, std::vector<std::uint32_t> times,
                                            bool calibrated = true)
{
    ScannerAcquisitionPresentation p;
    p.sessionID = id;
    p.slotID = slot;
    for (std::uint32_t t : times) {
        PressureReading r;
        r.timestampMs = t;
        p.readings.push_back(r);
        if (calibrated) p.calibratedResults.push_back(CalibrationResult::invalid("r" + std::to_string(t)));
    }
    if (!times.empty()) p.latestPressures = std::array<float, pressureChannelCount>{static_cast<float>(times.back())};
    p.packetReadingCount = static_cast<int>(times.size());
    return p;
}

TEST(ScannerAcquisitionMailbox, PostsOfOneSessionMergeInOrder)
{
    ScannerAcquisitionMailbox mailbox;
    const QUuid a = QUuid::createUuid();

    auto first = presentation(a, 2, {1, 2});
    first.route = CommandRoute::usb;
    first.message = "one";
    first.latestCalibrationResult = CalibrationResult::invalid("latest");
    auto second = presentation(a, 5, {3});
    second.route = CommandRoute::tcp;
    second.message = "two";
    auto third = presentation(a, 5, {});  // a discard or a status: no readings, no message, no result
    third.route = CommandRoute::tcp;
    mailbox.post(first);
    mailbox.post(second);
    mailbox.post(third);

    auto drained = mailbox.drain();
    ASSERT_EQ(drained.size(), 1u);
    const auto& p = drained[0];
    EXPECT_EQ(p.slotID, 2);  // from the first post
    EXPECT_EQ(p.route, CommandRoute::tcp);
    ASSERT_EQ(p.readings.size(), 3u);
    EXPECT_EQ(p.readings[2].timestampMs, 3u);
    EXPECT_EQ(p.calibratedResults[1].statusText, "r2");
    ASSERT_TRUE(p.latestPressures);  // an absent one leaves the newest pending
    EXPECT_EQ((*p.latestPressures)[0], 3.0f);
    EXPECT_EQ(p.packetReadingCount, 1);
    EXPECT_EQ(p.latestCalibrationResult->statusText, "latest");  // an absent one leaves it
    EXPECT_EQ(p.message, "one\ntwo");

    EXPECT_TRUE(mailbox.drain().empty());
}

// A worker posts one record frame after frame: each post takes everything the record
// holds, so nothing of an earlier frame is posted twice.
TEST(ScannerAcquisitionMailbox, APostedRecordComesBackEmptyForTheNextFrame)
{
    ScannerAcquisitionMailbox mailbox;
    const QUuid a = QUuid::createUuid();
    ScannerAcquisitionPresentation record = presentation(a, 1, {1, 2});
    record.message = "dropped";
    record.latestCalibrationResult = CalibrationResult::invalid("x");
    mailbox.post(record);
    EXPECT_TRUE(record.readings.empty());
    EXPECT_TRUE(record.calibratedResults.empty());
    EXPECT_FALSE(record.latestPressures || record.latestCalibrationResult || record.message);
    EXPECT_EQ(record.packetReadingCount, 0);

    for (std::uint32_t t : {3u, 4u}) {
        PressureReading r;
        r.timestampMs = t;
        record.readings.push_back(r);
        record.calibratedResults.push_back(CalibrationResult::invalid("r" + std::to_string(t)));
        mailbox.post(record);
    }
    auto drained = mailbox.drain();
    ASSERT_EQ(drained.size(), 1u);
    std::vector<std::uint32_t> times;
    for (const PressureReading& r : drained[0].readings)
        times.push_back(r.timestampMs);
    EXPECT_EQ(times, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    ASSERT_EQ(drained[0].calibratedResults.size(), 4u);
    EXPECT_EQ(drained[0].calibratedResults[3].statusText, "r4");
    EXPECT_EQ(drained[0].message, "dropped");
}

// Results stay with their own readings: the list starts at the first reading that has one,
// and a reading without one between two that have gets a placeholder.
TEST(ScannerAcquisitionMailbox, ResultsStayWithTheirReadings)
{
    ScannerAcquisitionMailbox mailbox;
    const QUuid a = QUuid::createUuid();
    mailbox.post(presentation(a, 0, {1, 2}, /*calibrated=*/false));
    mailbox.post(presentation(a, 0, {3}));
    mailbox.post(presentation(a, 0, {4}, false));
    mailbox.post(presentation(a, 0, {5}));
    auto drained = mailbox.drain();
    ASSERT_EQ(drained.size(), 1u);
    const auto& p = drained[0];
    ASSERT_EQ(p.readings.size(), 5u);
    EXPECT_EQ(p.firstCalibratedReading, 2u);
    ASSERT_EQ(p.calibratedResults.size(), 3u);
    EXPECT_EQ(p.calibratedResults[0].statusText, "r3");
    EXPECT_EQ(p.calibratedResults[1].statusText, "No calibration assigned");
    EXPECT_EQ(p.calibratedResults[2].statusText, "r5");

    // Readings after the last result simply have none.
    mailbox.post(presentation(a, 0, {6}));
    mailbox.post(presentation(a, 0, {7}, false));
    drained = mailbox.drain();
    EXPECT_EQ(drained[0].readings.size(), 2u);
    EXPECT_EQ(drained[0].firstCalibratedReading, 0u);
    ASSERT_EQ(drained[0].calibratedResults.size(), 1u);
    EXPECT_EQ(drained[0].calibratedResults[0].statusText, "r6");
}

// A post of a newer calibration drops what the entry holds of an earlier one, results and
// latest result alike, and keeps every reading; the newer results start at their own.
TEST(ScannerAcquisitionMailbox, ANewerCalibrationDropsTheResultsOfTheEarlierOne)
{
    struct Case {
        const char* name;
        bool newerHasResults;  // a new calibration, or none (a removal's status, then frames)
    };
    for (const Case& c : {Case{"replaced", true}, Case{"removed", false}}) {
        SCOPED_TRACE(c.name);
        ScannerAcquisitionMailbox mailbox;
        const QUuid a = QUuid::createUuid();
        auto old = presentation(a, 0, {1, 2});
        old.calibrationGeneration = 4;
        old.latestCalibrationResult = CalibrationResult::invalid("r2");
        mailbox.post(old);
        ScannerAcquisitionPresentation status;  // what the worker posts as it applies the change
        status.sessionID = a;
        status.calibrationGeneration = 5;
        status.latestCalibrationResult = CalibrationResult::invalid("Waiting for live data");
        mailbox.post(status);
        auto later = presentation(a, 0, {3, 4}, c.newerHasResults);
        later.calibrationGeneration = 5;
        mailbox.post(later);

        const auto drained = mailbox.drain();
        ASSERT_EQ(drained.size(), 1u);
        const auto& p = drained[0];
        EXPECT_EQ(p.calibrationGeneration, 5u);
        EXPECT_EQ(p.readings.size(), 4u);
        EXPECT_EQ(p.latestCalibrationResult->statusText, "Waiting for live data");
        if (c.newerHasResults) {
            EXPECT_EQ(p.firstCalibratedReading, 2u);
            ASSERT_EQ(p.calibratedResults.size(), 2u);
            EXPECT_EQ(p.calibratedResults[0].statusText, "r3");
        } else {
            EXPECT_TRUE(p.calibratedResults.empty());
        }

        // The same rule for whoever holds a drained entry of an earlier calibration.
        auto stale = presentation(a, 0, {6, 7});
        stale.calibrationGeneration = 5;
        stale.latestCalibrationResult = CalibrationResult::invalid("r7");
        stale.keepCalibrationOf(5);
        EXPECT_EQ(stale.calibratedResults.size(), 2u);
        stale.keepCalibrationOf(6);
        EXPECT_TRUE(stale.calibratedResults.empty());
        EXPECT_FALSE(stale.latestCalibrationResult);
        EXPECT_EQ(stale.readings.size(), 2u);
    }
}

TEST(ScannerAcquisitionMailbox, OneMessageIsNotJoinedAndDiscardTouchesOneSession)
{
    ScannerAcquisitionMailbox mailbox;
    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    auto withMessage = presentation(a, 0, {1});
    withMessage.message = "only";
    mailbox.post(withMessage);
    mailbox.post(presentation(a, 0, {2}));
    mailbox.post(presentation(b, 1, {7}));
    mailbox.discardPending(QUuid::createUuid());  // unknown: nothing happens
    mailbox.discardPending(b);

    auto drained = mailbox.drain();
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].sessionID, a);
    EXPECT_EQ(drained[0].message, "only");
}

}  // namespace
}  // namespace quorvel
