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
    // Every family comes back from its own raw text, and only from that.
    for (ScannerFamily family : allScannerFamilies)
        EXPECT_EQ(scannerFamilyFromRaw(rawValue(family)), family) << rawValue(family);
    for (const char* text : {"TM40", "Tm40", "tm50 ", " tm40", "TM-40", "tm4", ""})
        EXPECT_EQ(scannerFamilyFromRaw(text), std::nullopt) << text;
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
        {ScannerFamily::tm40, "abc", "xyz", "tm40:uid:ABC"},             // the canonical ID wins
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
        {id, std::nullopt, " ab12cd34\n", true},               // trimmed, upper-cased, suffix of the ID
        {id, std::nullopt, "SN-AB12CD34", true},               // ends with the ID's last 8 characters
        {id, std::nullopt, "34", true},                        // any ending of the ID
        {id, std::nullopt, "0a1b2c3d4e5f6071ab12cd34", true},  // equal
        {id, std::nullopt, "AB12CD35", false},
        {id, std::nullopt, std::nullopt, false},
        {id, "serial", "   \n\t", false},         // blank argument never matches
        {std::nullopt, "001234", "1234", false},  // USB serial number only by equality
        {std::nullopt, " ab12 ", "AB12", true},
        {id, "XYZ", "xyz", true},               // falls back when the ID gives no match
        {"  ", "XYZ", "xyz", true},             // blank ID counts as absent
        {"1234", std::nullopt, "X1234", true},  // short ID: the whole ID is its tail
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
        if ((chosen = std::setlocale(LC_ALL, name))) break;
    if (!chosen) GTEST_SKIP() << "no Turkish locale installed";
    const ScannerIdentity identity{ScannerFamily::tm50, std::nullopt, "ai-01"};
    const auto key = identity.stableKey();
    const bool matches = identity.matches("AI-01");
    std::setlocale(LC_ALL, before.c_str());
    EXPECT_EQ(key, "tm50:usb:AI-01");
    EXPECT_TRUE(matches);
}

// A base value and variants that each change one field (or swap two of a kind) must all
// compare unequal and hash apart: a field left out of equality or of the hash, or two
// fields hashed alike, shows up as a pair that collides. A chance collision among a
// handful of 64-bit hashes is not a concern.
template <typename T>
void expectAllDistinct(const std::vector<T>& values)
{
    std::unordered_set<std::size_t> hashes;
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (std::size_t j = i + 1; j < values.size(); ++j)
            EXPECT_NE(values[i], values[j]) << "values " << i << " and " << j;
        hashes.insert(std::hash<T>{}(values[i]));
    }
    EXPECT_EQ(hashes.size(), values.size());
}

TEST(ScannerValues, EqualityAndHashingOverAllFields)
{
    using F = ScannerFamily;
    expectAllDistinct<ScannerIdentity>({
        {F::tm40, "ABC", "1"},
        {F::tm50, "ABC", "1"},
        {F::tm40, std::nullopt, "1"},
        {F::tm40, "", "1"},  // absent differs from empty
        {F::tm40, "ABD", "1"},
        {F::tm40, "ABC", std::nullopt},
        {F::tm40, "ABC", ""},
        {F::tm40, "ABC", "2"},
        {F::tm40, "1", "ABC"},
    });

    std::vector<ScannerCapabilities> capabilities{ScannerCapabilities{}};
    using C = ScannerCapabilities;
    for (bool C::*flag :
         {&C::supportsUSB, &C::supportsTCP, &C::supportsDeviceConfiguration, &C::supportsNetworkConfiguration,
          &C::supportsFirmwareUpdate, &C::supportsTare, &C::supportsLogging, &C::supportsCalibration}) {
        capabilities.push_back(ScannerCapabilities{});
        capabilities.back().*flag = true;
    }
    capabilities.push_back(ScannerCapabilities{});
    capabilities.back().rawPressureChannelCount = 7;
    expectAllDistinct(capabilities);

    expectAllDistinct<USBScannerProfile>({
        {F::tm40, 0x1915, 0x1998},
        {F::tm50, 0x1915, 0x1998},
        {F::tm40, 0x1916, 0x1998},
        {F::tm40, 0x1915, 0x1999},
        {F::tm40, 0x1998, 0x1915},
    });
}

TEST(ScannerValues, SettingsAreEqualOnlyInCaseAndPayload)
{
    using S = TM50USBSetting;
    // exitCalibration carries no payload; a setting whose payload is 0 is still not it.
    EXPECT_NE(S::exitCalibration(), S::canPressureRate(0));
    EXPECT_NE(S::canStatusID(5), S::canPressureBaseID(5));
    EXPECT_NE(S::canBitrate(1), S::canBitrate(2));
    EXPECT_NE(S::canAutostart(true), S::canAutostart(false));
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
