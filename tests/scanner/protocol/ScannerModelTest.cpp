#include "scanner/protocol/ScannerModel.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <unordered_set>

namespace quorvel {
namespace {

TEST(ScannerFamilyText, RawValuesAreExactAndCaseSensitive)
{
    EXPECT_EQ(rawValue(ScannerFamily::tm40), "tm40");
    EXPECT_EQ(rawValue(ScannerFamily::tm50), "tm50");
    EXPECT_EQ(displayName(ScannerFamily::tm40), "TM-40");
    EXPECT_EQ(displayName(ScannerFamily::tm50), "TM-50");
    EXPECT_EQ(scannerFamilyFromRaw("tm40"), ScannerFamily::tm40);
    EXPECT_EQ(scannerFamilyFromRaw("tm50"), ScannerFamily::tm50);
    for (const char* text : {"TM40", "Tm40", "tm50 ", " tm40", "TM-40", "tm4", ""})
        EXPECT_EQ(scannerFamilyFromRaw(text), std::nullopt) << text;
    ASSERT_EQ(allScannerFamilies.size(), 2u);
    EXPECT_EQ(allScannerFamilies[0], ScannerFamily::tm40);
}

TEST(ScannerIdentityKey, StableKeyTable)
{
    using S = std::optional<std::string>;
    struct Case {
        ScannerFamily family;
        S canonical;
        S usb;
        S key;
    };
    const Case cases[] = {
        {ScannerFamily::tm50, "0a1b2c3d4e5f60718293a4b5", std::nullopt, "tm50:uid:0A1B2C3D4E5F60718293A4B5"},
        {ScannerFamily::tm40, "", "ab12", "tm40:usb:AB12"},
        {ScannerFamily::tm40, std::nullopt, std::nullopt, std::nullopt},
        {ScannerFamily::tm40, "", "", std::nullopt},
        {ScannerFamily::tm40, "abc", "xyz", "tm40:uid:ABC"},      // the canonical ID wins
        {ScannerFamily::tm50, " a b ", std::nullopt, "tm50:uid: A B "},  // no trimming
    };
    for (const Case& c : cases) {
        ScannerIdentity identity{c.family, c.canonical, c.usb};
        EXPECT_EQ(identity.stableKey(), c.key) << c.canonical.value_or("<none>") << " / " << c.usb.value_or("<none>");
    }
}

TEST(ScannerIdentityMatch, SerialNumberTable)
{
    using S = std::optional<std::string>;
    struct Case {
        S canonical;
        S usb;
        S argument;
        bool matches;
    };
    const S id = "0A1B2C3D4E5F6071AB12CD34";
    const Case cases[] = {
        {id, std::nullopt, " ab12cd34\n", true},              // trimmed, upper-cased, suffix of the ID
        {id, std::nullopt, "SN-AB12CD34", true},              // ends with the ID's last 8 characters
        {id, std::nullopt, "34", true},                       // any ending of the ID
        {id, std::nullopt, "0a1b2c3d4e5f6071ab12cd34", true},  // equal
        {id, std::nullopt, "AB12CD35", false},
        {id, std::nullopt, std::nullopt, false},
        {id, "serial", "   \n\t", false},                     // blank argument never matches
        {std::nullopt, "001234", "1234", false},              // USB serial number only by equality
        {std::nullopt, " ab12 ", "AB12", true},
        {id, "XYZ", "xyz", true},                             // falls back when the ID gives no match
        {"  ", "XYZ", "xyz", true},                           // blank ID counts as absent
        {"1234", std::nullopt, "X1234", true},                // short ID: the whole ID is its tail
        {std::nullopt, "", "", false},
        {std::nullopt, std::nullopt, "AB12", false},
    };
    for (const Case& c : cases) {
        ScannerIdentity identity{ScannerFamily::tm40, c.canonical, c.usb};
        EXPECT_EQ(identity.matches(c.argument), c.matches)
            << c.canonical.value_or("<none>") << " / " << c.usb.value_or("<none>") << " vs '"
            << c.argument.value_or("<none>") << "'";
    }
}

// The application runs under the user's locale. In a single-byte Turkish locale the C
// library upper-cases 'i' to a byte that is not 'I'; keys and matches must not change.
TEST(ScannerIdentityKey, IndependentOfTheProcessLocale)
{
    const char* const candidates[] = {"tr_TR.ISO-8859-9", "tr_TR.iso88599", "tr_TR"};
    const std::string before = std::setlocale(LC_ALL, nullptr);
    const char* chosen = nullptr;
    for (const char* name : candidates)
        if ((chosen = std::setlocale(LC_ALL, name)))
            break;
    if (!chosen)
        GTEST_SKIP() << "no Turkish locale installed";
    const ScannerIdentity identity{ScannerFamily::tm50, std::nullopt, "ai-01"};
    const auto key = identity.stableKey();
    const bool matches = identity.matches("AI-01");
    std::setlocale(LC_ALL, before.c_str());
    EXPECT_EQ(key, "tm50:usb:AI-01");
    EXPECT_TRUE(matches);
}

TEST(ScannerValues, EqualityAndHashingOverAllFields)
{
    const ScannerIdentity a{ScannerFamily::tm40, std::nullopt, "1"};
    EXPECT_NE(a, (ScannerIdentity{ScannerFamily::tm40, std::string(), "1"}));  // absent differs from empty
    EXPECT_NE(a, (ScannerIdentity{ScannerFamily::tm50, std::nullopt, "1"}));
    std::unordered_set<ScannerIdentity> identities{a, a, ScannerIdentity{ScannerFamily::tm40, "", "1"}};
    EXPECT_EQ(identities.size(), 2u);

    ScannerCapabilities caps;
    ScannerCapabilities other = caps;
    other.supportsCalibration = true;
    EXPECT_NE(caps, other);
    std::unordered_set<ScannerCapabilities> capsSet{caps, other, caps};
    EXPECT_EQ(capsSet.size(), 2u);

    std::unordered_set<USBScannerProfile> profiles(usbScannerProfiles.begin(), usbScannerProfiles.end());
    EXPECT_EQ(profiles.size(), 2u);
    EXPECT_EQ(usbScannerProfiles[0], (USBScannerProfile{ScannerFamily::tm40, 0x1915, 0x1998}));
    EXPECT_EQ(usbScannerProfiles[1], (USBScannerProfile{ScannerFamily::tm50, 0x1915, 0x1999}));

    EXPECT_EQ(TM50USBSetting::exitCalibration(), TM50USBSetting::exitCalibration());
    EXPECT_NE(TM50USBSetting::canStatusID(5), TM50USBSetting::canPressureBaseID(5));
    EXPECT_NE(TM50USBSetting::canBitrate(1), TM50USBSetting::canBitrate(2));
    EXPECT_EQ(TM50USBSetting::canAutostart(true), TM50USBSetting::canAutostart(true));
}

TEST(SerialScannerDeviceName, SerialNumberShownOnlyWhenPresent)
{
    SerialScannerDevice device{"/dev/ttyACM0", ScannerFamily::tm40, 0x1915, 0x1998, "12345678"};
    EXPECT_EQ(device.displayName(), "TM-40 /dev/ttyACM0 (SN: 12345678)");
    EXPECT_EQ(device.id(), "/dev/ttyACM0");
    device.usbSerialNumber = "";
    EXPECT_EQ(device.displayName(), "TM-40 /dev/ttyACM0");
    device.usbSerialNumber.reset();
    device.family = ScannerFamily::tm50;
    EXPECT_EQ(device.displayName(), "TM-50 /dev/ttyACM0");
}

TEST(ScannerControlCommands, CodesAndLabels)
{
    struct Case {
        ScannerControlCommand command;
        std::uint16_t code;
        const char* label;
    };
    for (const Case c : {Case{ScannerControlCommand::startStreamUSB, 0x0011, "START_STREAM_USB"},
                         Case{ScannerControlCommand::startStreamTCP, 0x0001, "START_STREAM_TCP"},
                         Case{ScannerControlCommand::stopStream, 0x0002, "STOP_STREAM"},
                         Case{ScannerControlCommand::requestDeviceInfo, 0x0004, "REQ_DEV_INFO"},
                         Case{ScannerControlCommand::requestDeviceStatus, 0x0005, "REQ_DEV_STATUS"}}) {
        EXPECT_EQ(code(c.command), c.code);
        EXPECT_EQ(label(c.command), c.label);
    }
}

}  // namespace
}  // namespace quorvel
