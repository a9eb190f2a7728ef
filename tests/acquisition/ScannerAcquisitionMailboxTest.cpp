#include "acquisition/ScannerAcquisitionMailbox.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

ScannerAcquisitionPresentation presentation(const QUuid& id, int slot, std::vector<std::uint32_t> times)
{
    ScannerAcquisitionPresentation p;
    p.sessionID = id;
    p.slotID = slot;
    for (std::uint32_t t : times) {
        PressureReading r;
        r.timestampMs = t;
        p.rawReadings.push_back(r);
        p.calibratedReadings.push_back(r);
        p.calibratedResults.push_back(CalibrationResult::invalid("r" + std::to_string(t)));
    }
    if (!times.empty())
        p.latestPressures = {static_cast<float>(times.back())};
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
    auto third = presentation(a, 5, {});  // a discard: no readings, no message, no result
    third.route = CommandRoute::tcp;
    mailbox.post(first);
    mailbox.post(second);
    mailbox.post(third);

    auto drained = mailbox.drain();
    ASSERT_EQ(drained.size(), 1u);
    const auto& p = drained[0];
    EXPECT_EQ(p.slotID, 2);  // from the first post
    EXPECT_EQ(p.route, CommandRoute::tcp);
    ASSERT_EQ(p.rawReadings.size(), 3u);
    EXPECT_EQ(p.rawReadings[2].timestampMs, 3u);
    EXPECT_EQ(p.calibratedResults[1].statusText, "r2");
    EXPECT_TRUE(p.latestPressures.empty());  // replaced, also by an empty list
    EXPECT_EQ(p.packetReadingCount, 0);
    EXPECT_EQ(p.latestCalibrationResult->statusText, "latest");  // an absent one leaves it
    EXPECT_EQ(p.message, "one\ntwo");

    EXPECT_TRUE(mailbox.drain().empty());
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
