// Preferences against a private settings file. Most cases write the file as text first,
// the way QSettings leaves numbers and Booleans on disk, so the load sees strings.
#include "ViewModelTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>

#include <cmath>
#include <fstream>
#include <functional>

namespace quorvel {
namespace {

using testing::TestWorld;

// Every stored key sits under this prefix; the raw INI cases below spell it out in full.
const QString prefix = QStringLiteral("tech.vandrik.quorvel.");

// Replaces the whole settings file with raw text under [General], the section QSettings uses in
// IniFormat for keys without a group, so each value loads as a string. Each line passed in must
// end with a newline.
void writeIni(const TestWorld& world, const std::string& lines)
{
    std::ofstream out(world.settingsFile().toStdString());
    out << "[General]\n" << lines;
}

// Reads through a fresh QSettings, so the value comes from the file rather than from the model; a
// key that is absent gives an invalid QVariant.
QVariant storedValue(const TestWorld& world, const char* key)
{
    QSettings settings(world.settingsFile(), QSettings::IniFormat);
    return settings.value(prefix + QLatin1String(key));
}

// One INI text and the values the model must hold after loading it.
struct LoadCase {
    const char* name;
    std::string ini;
    double airDensity;
    double flowOn;
    double flowOff;
    std::array<double, 4> chart;  // angleMin, angleMax, velocityMin, velocityMax
    bool autoScale;
};

class PreferenceLoadTest : public ::testing::TestWithParam<LoadCase> {};

// The constructor alone loads the preferences; start() is not needed.
TEST_P(PreferenceLoadTest, AppliesTheLoadRules)
{
    const LoadCase& c = GetParam();
    TestWorld world;
    writeIni(world, c.ini);
    QuorvelViewModel vm(world.dependencies());
    EXPECT_DOUBLE_EQ(vm.calibrationAirDensityKgPerM3(), c.airDensity);
    EXPECT_DOUBLE_EQ(vm.calibrationFlowOnXPa(), c.flowOn);
    EXPECT_DOUBLE_EQ(vm.calibrationFlowOffXPa(), c.flowOff);
    EXPECT_DOUBLE_EQ(vm.calibrationChartAngleMin(), c.chart[0]);
    EXPECT_DOUBLE_EQ(vm.calibrationChartAngleMax(), c.chart[1]);
    EXPECT_DOUBLE_EQ(vm.calibrationChartVelocityMin(), c.chart[2]);
    EXPECT_DOUBLE_EQ(vm.calibrationChartVelocityMax(), c.chart[3]);
    EXPECT_EQ(vm.calibrationChartAutoScale(), c.autoScale);
}

// The chart limits used whenever the stored ones are rejected.
const std::array<double, 4> defaultChart{-50, 50, 0, 20};

// The cases pin down the load rules. Air density must parse as a whole finite positive number
// ("1.3 kg", 0, -1 and inf all fall back to 1.225). Flow on must exceed flow off (2 and 2 fall
// back), and -0.0 loads as 0. A bad flow off with a good flow on resets both to 3 and 2. The chart
// needs all four keys, and an inverted velocity pair discards the valid angles too. Auto-scale
// reads 0 as false.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferenceLoadTest,
    ::testing::Values(
        LoadCase{"nothing", "", 1.225, 3, 2, defaultChart, true},
        LoadCase{"density", "tech.vandrik.quorvel.calibration.airDensity=1.3\n", 1.3, 3, 2, defaultChart, true},
        LoadCase{"densityZero", "tech.vandrik.quorvel.calibration.airDensity=0\n", 1.225, 3, 2, defaultChart, true},
        LoadCase{"densityNegative", "tech.vandrik.quorvel.calibration.airDensity=-1\n", 1.225, 3, 2, defaultChart,
                 true},
        LoadCase{"densityInfinite", "tech.vandrik.quorvel.calibration.airDensity=inf\n", 1.225, 3, 2, defaultChart,
                 true},
        LoadCase{"densityText", "tech.vandrik.quorvel.calibration.airDensity=heavy\n", 1.225, 3, 2, defaultChart, true},
        LoadCase{"densityNumberWithText", "tech.vandrik.quorvel.calibration.airDensity=1.3 kg\n", 1.225, 3, 2,
                 defaultChart, true},
        LoadCase{"flowsEqual",
                 "tech.vandrik.quorvel.calibration.flowOnX=2\ntech.vandrik.quorvel.calibration.flowOffX=2\n", 1.225, 3,
                 2, defaultChart, true},
        LoadCase{"flowOnAlone", "tech.vandrik.quorvel.calibration.flowOnX=3\n", 1.225, 3, 2, defaultChart, true},
        LoadCase{"flowsNegativeZeroOff",
                 "tech.vandrik.quorvel.calibration.flowOnX=5\ntech.vandrik.quorvel.calibration.flowOffX=-0.0\n", 1.225,
                 5, 0, defaultChart, true},
        LoadCase{"flowOffText",
                 "tech.vandrik.quorvel.calibration.flowOnX=5\ntech.vandrik.quorvel.calibration.flowOffX=low\n", 1.225,
                 3, 2, defaultChart, true},
        LoadCase{"chartVelocityInverted",
                 "tech.vandrik.quorvel.calibration.chart.angleMin=-10\ntech.vandrik.quorvel.calibration.chart.angleMax="
                 "10\ntech.vandrik.quorvel.calibration.chart.velocityMin=30\n"
                 "tech.vandrik.quorvel.calibration.chart.velocityMax=20\n",
                 1.225, 3, 2, defaultChart, true},
        LoadCase{"chartMissingOne",
                 "tech.vandrik.quorvel.calibration.chart.angleMin=-10\ntech.vandrik.quorvel.calibration.chart.angleMax="
                 "10\ntech.vandrik.quorvel.calibration.chart.velocityMin=1\n",
                 1.225, 3, 2, defaultChart, true},
        LoadCase{"chartAll",
                 "tech.vandrik.quorvel.calibration.chart.angleMin=-10\ntech.vandrik.quorvel.calibration.chart.angleMax="
                 "10\ntech.vandrik.quorvel.calibration.chart.velocityMin=1\n"
                 "tech.vandrik.quorvel.calibration.chart.velocityMax=40\n",
                 1.225,
                 3,
                 2,
                 {-10, 10, 1, 40},
                 true},
        LoadCase{"autoScaleFalse", "tech.vandrik.quorvel.calibration.chart.autoScale=false\n", 1.225, 3, 2,
                 defaultChart, false},
        LoadCase{"autoScaleZero", "tech.vandrik.quorvel.calibration.chart.autoScale=0\n", 1.225, 3, 2, defaultChart,
                 false},
        LoadCase{"autoScaleTrue", "tech.vandrik.quorvel.calibration.chart.autoScale=true\n", 1.225, 3, 2, defaultChart,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// A rejected value falls back in memory, but the loader does not overwrite the file with the
// default.
TEST(PreferencesTest, SkippedValuesAreNotRewritten)
{
    TestWorld world;
    writeIni(world, "tech.vandrik.quorvel.calibration.airDensity=heavy\n");
    QuorvelViewModel vm(world.dependencies());
    EXPECT_EQ(storedValue(world, "calibration.airDensity").toString(), QStringLiteral("heavy"));
}

// With no file at all, every property starts at its initial value.
TEST(PreferencesTest, FreshInstallationStartsWithTheInitialValues)
{
    TestWorld world;
    QuorvelViewModel vm(world.dependencies());
    EXPECT_EQ(vm.logFolderPath(), QString());
    EXPECT_EQ(vm.selectedScannerSlotID(), -1);
    EXPECT_EQ(vm.logFileName(), QStringLiteral("Not Started"));
    EXPECT_EQ(vm.logDuration(), QStringLiteral("00:00"));
    EXPECT_EQ(vm.tcpIpAddress(), QStringLiteral("192.168.0.50"));
    EXPECT_EQ(vm.tcpPort(), QStringLiteral("50000"));
    EXPECT_EQ(vm.currentCalibrationResult(), CalibrationResult::invalid("No calibration assigned"));
    EXPECT_EQ(vm.gridSlotPressures(), GridSlotPressures{});
    // The delimiter is written to the file at load even on a fresh installation.
    EXPECT_EQ(storedValue(world, "csvDelimiter").toString(), QStringLiteral(","));
    // The library status line is empty until the library has been read.
    EXPECT_EQ(vm.calibrationLibraryStatus(), QString());
    // The library is read asynchronously, so the status changes only after this wait.
    ASSERT_TRUE(testing::spinUntil([&] { return !QuorvelViewModelTestAccess::isCalibrationReadRunning(vm); }));
    EXPECT_EQ(vm.calibrationLibraryStatus(), QStringLiteral("0 calibration file(s) available."));
    EXPECT_FALSE(vm.calibrationLibraryStatusIsError());
}

// An existing delimiter is not replaced by the comma default.
TEST(PreferencesTest, AStoredSemicolonDelimiterIsLeftAlone)
{
    TestWorld world;
    writeIni(world, "tech.vandrik.quorvel.csvDelimiter=\";\"\n");
    QuorvelViewModel vm(world.dependencies());
    EXPECT_EQ(storedValue(world, "csvDelimiter").toString(), QStringLiteral(";"));
}

// Whitespace-only counts as blank: the property keeps the text, but the key is removed from the
// file.
TEST(PreferencesTest, ABlankStoredFolderIsKeptButItsKeyRemoved)
{
    TestWorld world;
    writeIni(world, "tech.vandrik.quorvel.lastLogFolder=\"   \"\n");
    QuorvelViewModel vm(world.dependencies());
    EXPECT_EQ(vm.logFolderPath(), QStringLiteral("   "));
    EXPECT_FALSE(storedValue(world, "lastLogFolder").isValid());
}

// The first model is destroyed at the closing brace, and a second one loads from the same file.
TEST(PreferencesTest, ChangesAreWrittenBackAtOnceAndReadBackWithTheirType)
{
    TestWorld world;
    {
        QuorvelViewModel vm(world.dependencies());
        vm.setLogFolderPath(QStringLiteral("/data/logs"));
        QuorvelViewModelTestAccess::setCalibrationAirDensityKgPerM3(vm, 1.1);
        QuorvelViewModelTestAccess::setCalibrationAirDensityKgPerM3(vm, -4);  // kept in the property, never stored
        EXPECT_DOUBLE_EQ(vm.calibrationAirDensityKgPerM3(), -4);
        QuorvelViewModelTestAccess::setCalibrationFlowOnXPa(vm, 6);
        QuorvelViewModelTestAccess::setCalibrationFlowOffXPa(vm, 1.5);
        vm.setCalibrationChartAutoScale(false);
        vm.setCalibrationChartAngleMin(30);  // stored unchanged even though above the maximum
    }
    EXPECT_EQ(storedValue(world, "lastLogFolder").toString(), QStringLiteral("/data/logs"));
    // The file holds 1.1, not -4, because the negative density was never stored.
    EXPECT_DOUBLE_EQ(storedValue(world, "calibration.airDensity").toDouble(), 1.1);
    EXPECT_DOUBLE_EQ(storedValue(world, "calibration.chart.angleMin").toDouble(), 30);

    // A second run reads back what the first stored, through the same load rules.
    QuorvelViewModel again(world.dependencies());
    EXPECT_EQ(again.logFolderPath(), QStringLiteral("/data/logs"));
    EXPECT_DOUBLE_EQ(again.calibrationAirDensityKgPerM3(), 1.1);
    EXPECT_DOUBLE_EQ(again.calibrationFlowOnXPa(), 6);
    EXPECT_DOUBLE_EQ(again.calibrationFlowOffXPa(), 1.5);
    EXPECT_FALSE(again.calibrationChartAutoScale());
    EXPECT_DOUBLE_EQ(again.calibrationChartAngleMin(), -50);  // 30 > 50 fails the pair rule

    // Setting a blank folder later also removes the key.
    again.setLogFolderPath(QStringLiteral(" \n"));
    EXPECT_FALSE(storedValue(world, "lastLogFolder").isValid());
}

// The JSON is stored as a byte array under the port mappings key, and the expected map is keyed by
// hash.
struct MappingCase {
    const char* name;
    QByteArray json;
    std::map<std::string, CalibrationPortMapping> expected;
};

class PortMappingLoadTest : public ::testing::TestWithParam<MappingCase> {};

// Bad entries are dropped one by one: a repeated channel (A), six channels (C), or a channel
// outside 0 to 7 (D has 8, E has -1). Only B survives the filtered case. A top-level array, any
// non-array value, or a fraction anywhere empties the whole map, even when B is valid.
TEST_P(PortMappingLoadTest, KeepsOnlyFiveDistinctChannelsInRange)
{
    const MappingCase& c = GetParam();
    TestWorld world;
    {
        // Scoped so the QSettings destructor writes the file before the model reads it.
        QSettings settings(world.settingsFile(), QSettings::IniFormat);
        settings.setValue(prefix + QStringLiteral("calibration.portMappings"), c.json);
    }
    QuorvelViewModel vm(world.dependencies());
    EXPECT_EQ(vm.calibrationPortMappingsByHash(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortMappingLoadTest,
    ::testing::Values(
        MappingCase{"filtered",
                    R"({"A":[0,1,2,3,3],"B":[4,5,6,7,0],"C":[0,1,2,3,4,5],"D":[0,1,2,3,8],"E":[2,0,4,1,-1]})",
                    {{"B", CalibrationPortMapping{4, 5, 6, 7, 0}}}},
        MappingCase{"example", R"({"H":[2,0,4,1,3]})", {{"H", CalibrationPortMapping{2, 0, 4, 1, 3}}}},
        MappingCase{"array", R"([[0,1,2,3,4]])", {}}, MappingCase{"notAllArrays", R"({"A":"x","B":[4,5,6,7,0]})", {}},
        MappingCase{"fractions", R"({"A":[0,1,2,3,4.5],"B":[4,5,6,7,0]})", {}}, MappingCase{"garbage", "not json", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A settings file that cannot be written keeps nothing the user changes: that is said
// once, at start-up, where the main window shows the latest warning.
TEST(PreferencesTest, SettingsThatCannotBeSavedAreReportedOnceAtStart)
{
    // Two ways to make the file unwritable: a directory at the file's path, or a plain file where
    // its parent folder should be.
    const std::vector<std::pair<const char*, std::function<QString(const TestWorld&)>>> places{
        {"a folder in the file's place",
         [](const TestWorld& world) {
             std::filesystem::create_directory(world.settingsFile().toStdString());
             return world.settingsFile();
         }},
        {"a plain file in the folder's place",
         [](const TestWorld& world) {
             const std::filesystem::path plain = world.dir.path() / "plain";
             std::ofstream(plain) << "x";
             return QString::fromStdString((plain / "settings.ini").string());
         }},
    };
    for (const auto& [name, make] : places) {
        SCOPED_TRACE(name);
        TestWorld world;
        Dependencies deps = world.dependencies();
        deps.settingsFile = make(world);
        QuorvelViewModel vm(deps);
        const QString message = QStringLiteral("[Settings] Settings cannot be saved to ") + deps.settingsFile +
                                QStringLiteral(": changes made now are lost when Quorvel quits.");
        // Exactly one report at start-up, which also becomes the latest warning.
        EXPECT_EQ(world.console->count(message), 1) << world.console->messages().join('\n').toStdString();
        EXPECT_TRUE(vm.latestConsoleWarning().endsWith(message));
        QuorvelViewModelTestAccess::setCalibrationAirDensityKgPerM3(vm, 1.3);
        vm.setLogFolderPath(QStringLiteral("/data/runs"));
        // Later changes that also fail to save add no second report.
        EXPECT_EQ(world.console->count(message), 1);
    }
    // Control case: with a writable file there is no [Settings] line and no warning.
    TestWorld world;
    QuorvelViewModel vm(world.dependencies());
    EXPECT_FALSE(world.console->containsPrefix(QStringLiteral("[Settings]")));
    EXPECT_TRUE(vm.latestConsoleWarning().isEmpty());
}

// A settings folder lost after start-up (a plain file now in its place): the first change
// that cannot be saved says so, once, whichever setting it is; nothing is said while the
// folder is there.
TEST(PreferencesTest, SettingsThatCannotBeSavedAfterStartAreReportedAtTheFirstChange)
{
    // Each change touches a different setting, and all must produce the same message.
    const std::vector<std::pair<const char*, std::function<void(QuorvelViewModel&)>>> changes{
        {"log folder", [](QuorvelViewModel& vm) { vm.setLogFolderPath(QStringLiteral("/data/runs")); }},
        {"air density", [](QuorvelViewModel& vm) { vm.applyAirDensity(QStringLiteral("1.3")); }},
        {"chart limit", [](QuorvelViewModel& vm) { vm.setCalibrationChartAngleMax(40); }},
        {"delimiter",
         [](QuorvelViewModel& vm) { vm.csvDelimiterPreference().setValue(CSVDelimiterOption::semicolon); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        TestWorld world;
        const std::filesystem::path profile = world.dir.path() / "profile";
        std::filesystem::create_directories(profile);
        Dependencies deps = world.dependencies();
        deps.settingsFile = QString::fromStdString((profile / "settings.ini").string());
        QuorvelViewModel vm(deps);
        vm.setCalibrationChartAutoScale(false);  // saved while the folder is there
        EXPECT_FALSE(world.console->containsPrefix(QStringLiteral("[Settings]")));

        // The folder is moved away and a plain file takes its path, so saves start failing only
        // after start-up.
        std::filesystem::rename(profile, world.dir.path() / "profile-away");
        std::ofstream(profile) << "not a folder";
        change(vm);
        const QString message = QStringLiteral("[Settings] Settings cannot be saved to ") + deps.settingsFile +
                                QStringLiteral(": changes made now are lost when Quorvel quits.");
        EXPECT_EQ(world.console->count(message), 1) << world.console->messages().join('\n').toStdString();
        EXPECT_TRUE(vm.latestConsoleWarning().endsWith(message));
        // A second failing change is not reported again.
        vm.setCalibrationChartVelocityMax(30);
        EXPECT_EQ(world.console->count(message), 1);
    }
}

// "[1,2]" decodes to no mappings, yet the stored bytes stay as they are instead of being cleared.
TEST(PreferencesTest, UndecodablePortMappingDataStaysStored)
{
    TestWorld world;
    {
        // Scoped so the value is written before the model loads.
        QSettings settings(world.settingsFile(), QSettings::IniFormat);
        settings.setValue(prefix + QStringLiteral("calibration.portMappings"), QByteArray("[1,2]"));
    }
    QuorvelViewModel vm(world.dependencies());
    EXPECT_EQ(storedValue(world, "calibration.portMappings").toByteArray(), QByteArray("[1,2]"));
}

}  // namespace
}  // namespace quorvel
