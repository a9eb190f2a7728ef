/*
 * Checks the small value types that the view model exchanges with its windows. A command route is
 * parsed only from exact upper-case text. Scanner items, setting options and USB identities
 * compare and hash field by field, so variants that differ in one field each stay apart in a hash
 * set. A per-slot pressure grid is turned into one row per channel. Each test builds its values
 * inline and checks them, with no shared fixture.
 */
#include "viewmodel/ViewModelTypes.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace quorvel {
namespace {

TEST(CommandRouteTest, OnlyTheExactRawValuesGiveARoute)
{
    EXPECT_EQ(commandRouteFromRaw("USB"), CommandRoute::usb);
    EXPECT_EQ(commandRouteFromRaw("TCP"), CommandRoute::tcp);
    // Lower case, empty, padded and mixed-case spellings each give no route; the raw text is
    // streamed into the failure message so the failing input is named.
    for (const char* raw : {"usb", "tcp", "", "USB ", " TCP", "Usb"})
        EXPECT_FALSE(commandRouteFromRaw(raw)) << raw;
}

TEST(ConnectedScannerItemTest, EveryFieldTakesPartInEquality)
{
    ConnectedScannerItem base;
    base.slotID = 2;
    base.displayName = "S3 | TM-40 | SN: ? | TCP Manual";
    base.firmwareVersion = "1.12";

    auto generation = base;
    generation.usbConnectionGeneration = 7;
    EXPECT_NE(base, generation);

    auto absentVersion = base;
    absentVersion.firmwareVersion.reset();
    auto emptyVersion = base;
    emptyVersion.firmwareVersion = "";
    // An absent firmware version and an empty one must stay distinct values.
    EXPECT_NE(absentVersion, emptyVersion);

    auto key = base;
    key.stableIdentityKey = "tm40:usb:X";
    EXPECT_NE(base, key);

    auto usbKey = base;
    usbKey.usbIdentityKey = "tm40:usb:X";
    EXPECT_NE(base, usbKey);
    EXPECT_NE(key, usbKey);

    // Seven values go in with base listed twice, so six means the duplicate collapsed and each
    // one-field variant stayed apart.
    std::unordered_set<ConnectedScannerItem> set{base, generation, absentVersion, emptyVersion, key, usbKey, base};
    EXPECT_EQ(set.size(), 6u);
}

TEST(ScannerSettingOptionTest, SameValueSameIdentityButUnequal)
{
    const ScannerSettingOption a{3, "250 Hz"};
    const ScannerSettingOption b{3, "250 Hz (fast)"};
    // Identity comes from the value alone, while equality also compares the label. Equal options
    // must hash alike.
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b);
    EXPECT_EQ(std::hash<ScannerSettingOption>{}(a),
              std::hash<ScannerSettingOption>{}(ScannerSettingOption{3, "250 Hz"}));
}

TEST(ScannerUSBConnectionIdentityTest, BothFieldsCount)
{
    // {0, 1} appears twice, so three distinct identities remain: differing in either field keeps
    // them apart.
    std::unordered_set<ScannerUSBConnectionIdentity> seen{{0, 1}, {0, 2}, {1, 1}, {0, 1}};
    EXPECT_EQ(seen.size(), 3u);
}

TEST(PressureGridRowsTest, RowKHoldsChannelKOfEverySlot)
{
    GridSlotPressures grid{};
    grid[0][3] = 1.5f;
    grid[7][3] = -2.0f;
    grid[7][0] = 9.0f;
    // The grid is indexed [slot][channel], and row k gathers channel k from all eight slots. Row 3
    // is named "P4" because names count from 1.
    const auto rows = pressureGridRows(grid);
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[3].channelName, "P4");
    EXPECT_EQ(rows[3].scannerValues[0], 1.5f);
    EXPECT_EQ(rows[3].scannerValues[7], -2.0f);
    // Slot 1 was never written, so its channel-4 value must read as false.
    EXPECT_FALSE(rows[3].scannerValues[1]);
    EXPECT_EQ(rows[0].scannerValues[7], 9.0f);
    EXPECT_EQ(rows[7].channelName, "P8");
}

}  // namespace
}  // namespace quorvel
