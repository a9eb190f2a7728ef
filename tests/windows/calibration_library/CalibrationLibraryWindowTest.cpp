// The calibration library window on a real view model with a temporary library folder.
#include "support/TestWorld.h"
#include "support/CalibrationOnAShare.h"
#include "support/WidgetApplication.h"

#include "viewmodel/QuorvelViewModel.h"
#include "windows/calibration_library/CalibrationLibraryWindow.h"
#include "windows/calibration_library/QuorvelCalibrationLibraryModel.h"
#include "windows/common/Colours.h"

#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::TestWorld;

// The CSV fixtures come from the test-data folder that the build defines.
const fs::path fixtures = fs::path(QUORVEL_TEST_DATA_DIR) / "calibration";

class CalibrationLibraryWindowTest : public ::testing::Test {
protected:
    // Sets US English so that status lines and fields use a decimal point. The window is built on
    // a model that wraps a reference to vm.
    void SetUp() override
    {
        testing::widgetApplication();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        vm = std::make_unique<QuorvelViewModel>(world.dependencies());
        window = std::make_unique<CalibrationLibraryWindow>(std::make_shared<QuorvelCalibrationLibraryModel>(*vm));
    }
    void TearDown() override
    {
        // The window goes first because its model refers to vm. The default locale is then put
        // back to C for the next test.
        window.reset();
        vm.reset();
        QLocale::setDefault(QLocale::c());
    }

    void import(const std::string& fixture)
    {
        // The file picker answers with the fixture, so the click imports it. The helper waits for
        // an "Imported" status and prints the status on a timeout.
        world.picker->file = QString::fromStdString((fixtures / fixture).string());
        clickButton(QStringLiteral("Import CSV..."));
        ASSERT_TRUE(testing::spinUntil([&] { return vm->calibrationLibraryStatus().startsWith("Imported"); }))
            << vm->calibrationLibraryStatus().toStdString();
    }

    void clickButton(const QString& text)
    {
        for (auto* button : window->findChildren<QPushButton*>())
            if (button->text() == text) return button->click();
        FAIL() << "no button " << text.toStdString();
    }

    std::vector<fs::path> libraryFiles() const
    {
        std::vector<fs::path> files;
        // Directory order is unspecified, so callers check only the count and where the files are.
        for (const auto& entry : fs::directory_iterator(world.calibrationFolder()))
            files.push_back(entry.path());
        return files;
    }

    QString storedSetting(const char* key) const
    {
        // Opens the INI file afresh each time, so the value read is what was written to disk; a
        // missing key reads as an empty string.
        return QSettings(world.settingsFile(), QSettings::IniFormat)
            .value(QStringLiteral("tech.vandrik.quorvel.") + QLatin1String(key))
            .toString();
    }

    TestWorld world;
    std::unique_ptr<QuorvelViewModel> vm;
    std::unique_ptr<CalibrationLibraryWindow> window;
};

TEST_F(CalibrationLibraryWindowTest, AnEmptyLibrarySelectsNothing)
{
    // Showing the window starts the library read; the status line confirms that zero files were
    // found.
    window->reloadOnAppear();
    ASSERT_TRUE(
        testing::spinUntil([&] { return vm->calibrationLibraryStatus() == "0 calibration file(s) available."; }));
    EXPECT_FALSE(window->selectedHash().has_value());
    EXPECT_EQ(window->renameText(), "");
    // With nothing selected, the mapping fields show channels 0 through 4.
    EXPECT_EQ(window->channels(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(CalibrationLibraryWindowTest, ImportSelectsTheFileAndLoadsItsNameAndMapping)
{
    window->reloadOnAppear();
    // Text typed before the import is replaced by the imported file's name.
    window->setRenameText(QStringLiteral("typed but not applied"));
    import("probe_reference.csv");
    ASSERT_EQ(vm->calibrationDefinitions().size(), 1u);
    const CalibrationDefinition& definition = vm->calibrationDefinitions().front();
    EXPECT_EQ(window->selectedHash(), definition.fileHash);
    EXPECT_EQ(window->renameText().toStdString(), definition.displayName);
    EXPECT_EQ(vm->calibrationLibraryStatus().toStdString(), "Imported " + definition.displayName + ".");

    // A refresh that brings back the same list leaves the selection and the typed text.
    window->setRenameText(QStringLiteral("half typed"));
    clickButton(QStringLiteral("Refresh"));
    ASSERT_TRUE(
        testing::spinUntil([&] { return vm->calibrationLibraryStatus() == "1 calibration file(s) available."; }));
    // A refresh that returns an unchanged list keeps the half-typed rename text and the selection.
    EXPECT_EQ(window->renameText(), "half typed");
    EXPECT_EQ(window->selectedHash(), definition.fileHash);
}

// A file chosen in a folder on a share whose data stops answering (a FUSE folder the test
// serves), in a window shown on a model that gives an import up once its file has not
// answered for `importLimit`.
class ImportFromAShareWindowTest : public CalibrationLibraryWindowTest {
protected:
    void showWithImportLimit(std::chrono::milliseconds importLimit)
    {
        // As in TearDown, the window goes before vm is replaced, because its model refers to the
        // old vm. The replacement gets the import limit through its timing settings.
        window.reset();
        Dependencies deps = world.dependencies();
        deps.timing.calibrationImportLimit = importLimit;
        vm = std::make_unique<QuorvelViewModel>(deps);
        window = std::make_unique<CalibrationLibraryWindow>(std::make_shared<QuorvelCalibrationLibraryModel>(*vm));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), static_cast<int>(testing::waitLimit.count())));
        for (auto* button : window->findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("Import CSV...")) importButton = button;
        ASSERT_TRUE(importButton);
        // The library read at the model's start has ended and said so.
        ASSERT_TRUE(testing::spinUntil([&] { return !vm->calibrationLibraryStatus().isEmpty(); }));
        // Files are held only after the start-up read has reported a status, so that read is not
        // caught. The picker then points at the file on the share.
        onShare.share.holdFiles();
        world.picker->file = QString::fromStdString(onShare.file.string());
    }
    QLabel* statusLine(const QString& text) const
    {
        for (auto* label : window->findChildren<QLabel*>())
            if (label->text() == text) return label;
        return nullptr;
    }

    // Built after the base fixture's members, so the world's folder already exists when the share
    // is set up inside it.
    testing::CalibrationOnAShare onShare{world.dir.path(), fixtures / "probe_reference.csv"};
    QPushButton* importButton = nullptr;
};

// While the file is read, "Import CSV..." waits and the status line says which file is
// being imported (the import waits as long as the test needs: its limit only guards a
// hang); once the share answers, the file is imported and "Import CSV..." works again.
TEST_F(ImportFromAShareWindowTest, WhileTheFileIsReadTheLineSaysWhichAndImportWaits)
{
    if (!onShare.share.isMounted()) GTEST_SKIP() << onShare.share.skipReason().toStdString();
    ASSERT_NO_FATAL_FAILURE(showWithImportLimit(testing::waitLimit));
    QTest::mouseClick(importButton, Qt::LeftButton);
    // A held read on the share shows the import has reached the file and is blocked there.
    ASSERT_TRUE(testing::spinUntil([&] { return onShare.share.heldNow() > 0; }));
    QLabel* importing = statusLine(QStringLiteral("Importing probe.csv..."));
    ASSERT_TRUE(importing) << vm->calibrationLibraryStatus().toStdString();
    // The in-progress line must not use the error colour.
    EXPECT_NE(importing->palette().color(QPalette::WindowText), ui::errorRed());
    EXPECT_FALSE(importButton->isEnabled());

    // Releasing the share lets the blocked read finish, so the import completes and the table
    // gains its one row.
    onShare.share.answerFiles();
    ASSERT_TRUE(testing::spinUntil([&] { return vm->calibrationLibraryStatus().startsWith("Imported "); }))
        << vm->calibrationLibraryStatus().toStdString();
    EXPECT_TRUE(importButton->isEnabled());
    EXPECT_EQ(window->findChild<QTableWidget*>()->rowCount(), 1);
}

// Once the file has not answered for the limit, the status line, which said which file was
// being imported, says in red that its folder is not answering, and "Import CSV..." works
// again.
TEST_F(ImportFromAShareWindowTest, AFileWhoseFolderDoesNotAnswerEndsTheImportWithARedLine)
{
    if (!onShare.share.isMounted()) GTEST_SKIP() << onShare.share.skipReason().toStdString();
    ASSERT_NO_FATAL_FAILURE(showWithImportLimit(std::chrono::milliseconds(500)));
    QStringList shown;
    // Records every status change in order, so the test can prove that exactly two lines appeared.
    QObject::connect(vm.get(), &QuorvelViewModel::calibrationLibraryStatusChanged, window.get(),
                     [&] { shown << vm->calibrationLibraryStatus(); });
    QTest::mouseClick(importButton, Qt::LeftButton);

    // The failure line names the file and the folder path of the share.
    const QString failed = QStringLiteral("Import failed: The folder of probe.csv (") +
                           QString::fromStdString(onShare.folder.string()) +
                           QStringLiteral(") is not answering; nothing was imported.");
    ASSERT_TRUE(testing::spinUntil([&] { return statusLine(failed) != nullptr; }))
        << vm->calibrationLibraryStatus().toStdString();
    // Nothing may appear between the importing line and the failure line.
    EXPECT_EQ(shown, (QStringList{QStringLiteral("Importing probe.csv..."), failed}));
    EXPECT_EQ(statusLine(failed)->palette().color(QPalette::WindowText), ui::errorRed());
    EXPECT_TRUE(importButton->isEnabled());
    // A timed-out import leaves the table empty.
    EXPECT_EQ(window->findChild<QTableWidget*>()->rowCount(), 0);
}

// Every name ends as a file inside the library folder, the selection follows the file
// through the rename, and a refused name reports and changes nothing.
TEST_F(CalibrationLibraryWindowTest, RenameWithHostileNamesKeepsTheFileInsideTheLibrary)
{
    window->reloadOnAppear();
    import("probe_reference.csv");
    // Renaming does not change the file's contents, so its hash must stay the same through every
    // name.
    const std::string hash = *window->selectedHash();
    // Each name is one kind of hostile input: parent-folder traversal, path separators and a
    // colon, a leading dot, surrounding spaces, a line break, non-ASCII text, and 300 characters.
    const QStringList names{QStringLiteral("../../escape"), QStringLiteral("a/b\\c:d"),    QStringLiteral(".hidden"),
                            QStringLiteral("  padded  "),   QStringLiteral("line\nbreak"), QStringLiteral("Ünïcode ✓"),
                            QString(300, QLatin1Char('x'))};
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const std::string nameBefore = vm->calibrationDefinitions().front().displayName;
        window->setRenameText(name);
        window->renameSelectedCalibration();
        // A rename counts as refused when the status starts with "Rename failed: ", and the error
        // flag must agree either way.
        const bool refused = vm->calibrationLibraryStatus().startsWith(QStringLiteral("Rename failed: "));
        EXPECT_EQ(vm->calibrationLibraryStatusIsError(), refused);
        EXPECT_EQ(window->selectedHash(), hash);
        const auto files = libraryFiles();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files.front().parent_path(), world.calibrationFolder());
        // Whatever name was asked for, the file on disk must not start with a dot.
        EXPECT_NE(files.front().filename().string().front(), '.');
        ASSERT_EQ(vm->calibrationDefinitions().size(), 1u);
        if (refused) {
            // Nothing changed, and the field keeps what the user typed.
            EXPECT_EQ(vm->calibrationDefinitions().front().displayName, nameBefore);
            EXPECT_EQ(window->renameText(), name);
        } else {
            // The field shows the name the library gave the file.
            EXPECT_EQ(window->renameText().toStdString(), vm->calibrationDefinitions().front().displayName);
        }
    }
}

TEST_F(CalibrationLibraryWindowTest, DeleteSelectsTheFirstRemainingFileAndActsOnTheFileTheUserChose)
{
    window->reloadOnAppear();
    import("probe_reference.csv");
    import("probe_cr.csv");
    ASSERT_EQ(vm->calibrationDefinitions().size(), 2u);
    const std::string first = vm->calibrationDefinitions()[0].fileHash;
    const std::string second = vm->calibrationDefinitions()[1].fileHash;

    // Deletes the second file by selecting it explicitly; the selection then moves to the first
    // file that remains.
    window->setSelectedHash(second);
    window->deleteSelectedCalibration();
    ASSERT_EQ(vm->calibrationDefinitions().size(), 1u);
    EXPECT_EQ(vm->calibrationDefinitions()[0].fileHash, first);
    EXPECT_EQ(window->selectedHash(), first);

    // The user confirms a delete after the file went away by other means and the list
    // was reloaded: no other file is deleted.
    import("probe_cr.csv");
    window->setSelectedHash(second);
    const auto files = libraryFiles();
    // Removes from disk each file whose name contains the first eight characters of the second
    // hash. The list is not reloaded inside the loop, so the count stays 2 throughout.
    for (const fs::path& file : files)
        if (vm->calibrationDefinitions().size() == 2 && file.string().find(second.substr(0, 8)) != std::string::npos)
            fs::remove(file);
    vm->reloadCalibrationLibrary();
    ASSERT_TRUE(testing::spinUntil([&] { return vm->calibrationDefinitions().size() == 1; }));
    // Deleting a hash that is no longer listed must leave the other file alone.
    window->deleteCalibration(second);
    ASSERT_EQ(vm->calibrationDefinitions().size(), 1u);
    EXPECT_EQ(vm->calibrationDefinitions()[0].fileHash, first);

    // Deleting the last file empties the library and clears the selection.
    window->deleteSelectedCalibration();
    EXPECT_TRUE(vm->calibrationDefinitions().empty());
    EXPECT_FALSE(window->selectedHash().has_value());
}

TEST_F(CalibrationLibraryWindowTest, APortMappingWithADuplicateChannelIsRefusedAndShown)
{
    window->reloadOnAppear();
    import("probe_reference.csv");
    const std::string hash = *window->selectedHash();
    const QString refusal =
        QStringLiteral("Port mapping must contain five different scanner channels from P1 through P8.");

    // Channel 0 appears twice, so the mapping is refused. The refusal is shown in both the window
    // and the status, nothing is stored for the hash, and the fields keep the user's choice.
    window->setChannels({0, 0, 2, 3, 4});
    EXPECT_EQ(window->mappingError(), refusal);
    EXPECT_EQ(vm->calibrationLibraryStatus(), refusal);
    EXPECT_TRUE(vm->calibrationLibraryStatusIsError());
    EXPECT_EQ(vm->calibrationPortMappingsByHash().count(hash), 0u);
    EXPECT_EQ(window->channels(), (std::vector<int>{0, 0, 2, 3, 4}));  // the user's choice stays

    // Five different channels are accepted and stored; the first field is the central port, so
    // central becomes 7.
    window->setChannels({7, 6, 5, 4, 3});
    EXPECT_EQ(window->mappingError(), "");
    ASSERT_EQ(vm->calibrationPortMappingsByHash().count(hash), 1u);
    EXPECT_EQ(vm->calibrationPortMappingsByHash().at(hash).central, 7);
    EXPECT_FALSE(vm->calibrationLibraryStatusIsError());

    // Resetting drops the stored override, and the fields go back to the CSV's own mapping in the
    // order central, top, bottom, left, right.
    window->resetSelectedPortMapping();
    EXPECT_EQ(vm->calibrationPortMappingsByHash().count(hash), 0u);
    const CalibrationPortMapping& csv = vm->calibrationDefinitions().front().csvPortMapping;
    EXPECT_EQ(window->channels(), (std::vector<int>{csv.central, csv.top, csv.bottom, csv.left, csv.right}));
}

// Each row: a field, what the user types, the status line it must show and the stored
// values that must hold afterwards.
TEST_F(CalibrationLibraryWindowTest, SettingFieldsApplyGoodNumbersAndRefuseTheRest)
{
    window->reloadOnAppear();
    // Each case names a field edit and the values expected after it: density, flow on, flow off,
    // angle min and angle max.
    struct Case {
        const char* name;
        std::function<void(CalibrationLibraryWindow&)> type;
        QString status;
        bool isError;
        double density, flowOn, flowOff, angleMin, angleMax;
    };
    using W = CalibrationLibraryWindow;
    // Every case starts from density 1.225, flow 3 over 2, angles -50 to 50 and velocity 0 to 20.
    // In "flow off lowered", ON 2 alone is refused because it equals OFF. Then OFF 1 applies the
    // pair, giving 2 and 1. In US English, "1,225" is refused.
    const std::vector<Case> cases{
        {"density empty", [](W& w) { w.setDensityText(""); }, "Air density must be a positive number in kg/m^3.", true,
         1.225, 3, 2, -50, 50},
        {"density zero", [](W& w) { w.setDensityText("0"); }, "Air density must be a positive number in kg/m^3.", true,
         1.225, 3, 2, -50, 50},
        {"density negative", [](W& w) { w.setDensityText("-1.2"); }, "Air density must be a positive number in kg/m^3.",
         true, 1.225, 3, 2, -50, 50},
        {"density inf", [](W& w) { w.setDensityText("inf"); }, "Air density must be a positive number in kg/m^3.", true,
         1.225, 3, 2, -50, 50},
        {"density grouped", [](W& w) { w.setDensityText("1,225"); }, "Air density must be a positive number in kg/m^3.",
         true, 1.225, 3, 2, -50, 50},
        {"density good", [](W& w) { w.setDensityText("1.3"); }, "Air density set to 1.3 kg/m^3.", false, 1.3, 3, 2, -50,
         50},
        {"flow on equals off", [](W& w) { w.setFlowOnText("2"); }, "Flow OFF x must be lower than Flow ON x.", true,
         1.225, 3, 2, -50, 50},
        {"flow off lowered",
         [](W& w) {
             w.setFlowOnText("2");
             w.setFlowOffText("1");
         },
         "Flow turns off below 1 Pa.", false, 1.225, 2, 1, -50, 50},
        {"flow on nan", [](W& w) { w.setFlowOnText("nan"); }, "Flow ON x must be a positive number in Pa.", true, 1.225,
         3, 2, -50, 50},
        {"flow off negative", [](W& w) { w.setFlowOffText("-1"); },
         "Flow OFF x must be zero or a positive number in Pa.", true, 1.225, 3, 2, -50, 50},
        {"angles equal", [](W& w) { w.setAngleMinText("50"); },
         "Angle limits must be finite numbers with min lower than max.", true, 1.225, 3, 2, -50, 50},
        {"both pairs wrong",
         [](W& w) {
             w.setVelocityMaxText("-5");
             w.setAngleMaxText("-60");
         },
         "Angle limits must be finite numbers with min lower than max.", true, 1.225, 3, 2, -50, 50},
        {"velocity wrong", [](W& w) { w.setVelocityMinText("30"); },
         "Velocity limits must be finite numbers with min lower than max.", true, 1.225, 3, 2, -50, 50},
        {"limits good",
         [](W& w) {
             w.setAngleMinText("-30");
             w.setAngleMaxText("30.5");
         },
         "Calibrated chart limits updated.", false, 1.225, 3, 2, -30, 30.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh view model and window for each case. The settings file is shared, so the
        // starting values are applied again before every case.
        window.reset();
        vm = std::make_unique<QuorvelViewModel>(world.dependencies());
        vm->applyAirDensity("1.225");
        vm->applyFlowThresholds("3", "2", true);
        vm->setCalibrationChartAngleMin(-50);
        vm->setCalibrationChartAngleMax(50);
        vm->setCalibrationChartVelocityMin(0);
        // Velocity runs from 0 to 20, so a minimum of 30 lies above the maximum.
        vm->setCalibrationChartVelocityMax(20);
        window = std::make_unique<CalibrationLibraryWindow>(std::make_shared<QuorvelCalibrationLibraryModel>(*vm));
        window->reloadOnAppear();
        c.type(*window);
        EXPECT_EQ(vm->calibrationLibraryStatus(), c.status);
        EXPECT_EQ(vm->calibrationLibraryStatusIsError(), c.isError);
        EXPECT_EQ(vm->calibrationAirDensityKgPerM3(), c.density);
        EXPECT_EQ(vm->calibrationFlowOnXPa(), c.flowOn);
        EXPECT_EQ(vm->calibrationFlowOffXPa(), c.flowOff);
        EXPECT_EQ(vm->calibrationChartAngleMin(), c.angleMin);
        EXPECT_EQ(vm->calibrationChartAngleMax(), c.angleMax);
    }
}

// 1.2250, 3.0 and 20.000 parse to the stored numbers, so the status line must not change.
TEST_F(CalibrationLibraryWindowTest, TypingTheStoredNumberAgainChangesNothing)
{
    window->reloadOnAppear();
    const QString before = vm->calibrationLibraryStatus();
    window->setDensityText(QStringLiteral("1.2250"));
    window->setFlowOnText(QStringLiteral("3.0"));
    window->setVelocityMaxText(QStringLiteral("20.000"));
    EXPECT_EQ(vm->calibrationLibraryStatus(), before);
}

// Showing the window fills the fields from the stored values; that must neither report an
// error nor write anything, in either locale, for large values too.
TEST_F(CalibrationLibraryWindowTest, FillingTheFieldsFromStoredValuesWritesNothing)
{
    // Both locales are run on one fixture, each with a new view model and window.
    for (const QLocale& locale :
         {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German, QLocale::Germany)}) {
        SCOPED_TRACE(locale.name().toStdString());
        QLocale::setDefault(locale);
        window.reset();
        vm = std::make_unique<QuorvelViewModel>(world.dependencies());
        vm->setCalibrationChartVelocityMin(-1500.5);
        vm->setCalibrationChartVelocityMax(12000);
        vm->applyAirDensity(locale.toString(1.18));
        vm->setCalibrationLibraryStatus(QStringLiteral("before"));
        vm->setCalibrationLibraryStatusIsError(false);
        // Reads the stored velocity maximum before the window fills its fields, to show afterwards
        // that filling wrote nothing.
        const QString velocityMax = storedSetting("calibration.chart.velocityMax");
        window = std::make_unique<CalibrationLibraryWindow>(std::make_shared<QuorvelCalibrationLibraryModel>(*vm));
        window->reloadOnAppear();
        EXPECT_FALSE(vm->calibrationLibraryStatusIsError()) << vm->calibrationLibraryStatus().toStdString();
        // 12000 is shown without a group separator, as "12000" and never "12.000" in German.
        // -1500.5 uses the locale's decimal point.
        EXPECT_EQ(window->velocityMaxText(), locale.toString(12000.0, 'f', 0).remove(locale.groupSeparator()));
        EXPECT_EQ(window->velocityMinText(), QStringLiteral("-1500") + locale.decimalPoint() + QStringLiteral("5"));
        EXPECT_EQ(vm->calibrationChartVelocityMax(), 12000);
        EXPECT_EQ(vm->calibrationAirDensityKgPerM3(), 1.18);
        EXPECT_EQ(storedSetting("calibration.chart.velocityMax"), velocityMax);
    }
}

TEST_F(CalibrationLibraryWindowTest, ADecimalCommaIsReadInALocaleThatUsesIt)
{
    // In German, "1,3" reads as 1.3, and the C form "1.25" is also accepted.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    window->reloadOnAppear();
    window->setDensityText(QStringLiteral("1,3"));
    EXPECT_EQ(vm->calibrationAirDensityKgPerM3(), 1.3);
    // The C form still works there.
    window->setDensityText(QStringLiteral("1.25"));
    EXPECT_EQ(vm->calibrationAirDensityKgPerM3(), 1.25);
}

TEST_F(CalibrationLibraryWindowTest, AStoredNumberWithMoreThanThreeDigitsIsShortenedAndApplied)
{
    // The stored 1.20049 is shown as "1.2". The shown text differs from the stored value, so
    // filling applies it: density becomes 1.2 and the status reports that.
    vm->applyAirDensity(QStringLiteral("1.20049"));
    window->reloadOnAppear();
    EXPECT_EQ(window->densityText(), "1.2");
    EXPECT_EQ(vm->calibrationAirDensityKgPerM3(), 1.2);
    EXPECT_EQ(vm->calibrationLibraryStatus(), "Air density set to 1.2 kg/m^3.");
}

}  // namespace
}  // namespace quorvel
