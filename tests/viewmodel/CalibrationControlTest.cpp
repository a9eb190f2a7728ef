// Calibration control on the real view model: the library operations and their status
// lines, the choice of a calibration for the selected scanner with its refusals, the
// user's port mappings and what is stored of them, and the settings typed by the user.
#include "ViewModelTestSupport.h"
#include "support/Await.h"
#include "support/CalibrationOnAShare.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>

#include <fstream>
#include <stdexcept>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::TestWorld;
using Access = QuorvelViewModelTestAccess;

const fs::path referenceFixture = fs::path(QUORVEL_TEST_DATA_DIR) / "calibration" / "probe_reference.csv";

// Answers each file dialog with the next prepared choice (nothing: cancelled).
class ScriptedPicker : public FilePicker {
public:
    QCoro::Task<std::optional<QString>> chooseFile(QString title, QStringList, QString startFolder) override
    {
        titles.push_back(title);
        startFolders.push_back(startFolder);
        if (failure) throw std::runtime_error(*failure);
        if (choices.empty()) co_return std::nullopt;
        auto next = choices.front();
        choices.erase(choices.begin());
        co_return next;
    }
    std::vector<std::optional<QString>> choices;
    QStringList titles;
    QStringList startFolders;
    // The chooser fails, as one that cannot be started does.
    std::optional<std::string> failure;
};

struct CalibrationWorld {
    TestWorld world;
    std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();

    Dependencies dependencies() const
    {
        Dependencies deps = world.dependencies();
        deps.filePicker = picker;
        return deps;
    }
    // Runs the import with the file chosen in its dialog (the fake dialog answers at once)
    // to its end.
    void importFile(QuorvelViewModel& vm, const fs::path& file)
    {
        picker->choices.push_back(QString::fromStdString(file.string()));
        ASSERT_TRUE(testing::await(vm.importCalibrationCSV()));
    }
    fs::path folder() const { return world.dir.path() / "calibrations"; }
    QString status(const QuorvelViewModel& vm) const { return vm.calibrationLibraryStatus(); }
};

fs::path writeFile(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CalibrationLibraryTest, ImportRenameDeleteAndTheirStatusLines)
{
    CalibrationWorld w;
    QuorvelViewModel vm(w.dependencies());
    ASSERT_TRUE(testing::spinUntil([&] { return !Access::isCalibrationReadRunning(vm); }));
    EXPECT_EQ(w.status(vm), QStringLiteral("0 calibration file(s) available."));

    w.importFile(vm, referenceFixture);
    ASSERT_EQ(vm.calibrationDefinitions().size(), 1u);
    const CalibrationDefinition imported = vm.calibrationDefinitions()[0];
    EXPECT_EQ(w.status(vm), QStringLiteral("Imported ") + QString::fromStdString(imported.displayName) + '.');
    EXPECT_FALSE(vm.calibrationLibraryStatusIsError());
    EXPECT_EQ(w.picker->titles.value(0), QStringLiteral("Import Calibration CSV"));

    // The same bytes again: the entry that has them, nothing new on disk.
    const fs::path copy = w.world.dir.path() / "another name.csv";
    fs::copy_file(referenceFixture, copy);
    w.importFile(vm, copy);
    EXPECT_EQ(vm.calibrationDefinitions().size(), 1u);
    EXPECT_EQ(w.status(vm), QStringLiteral("Imported ") + QString::fromStdString(imported.displayName) + '.');

    // A broken file is refused twice over (status and alert); the library loses nothing.
    const std::string before = readFile(imported.fileURL);
    w.importFile(vm, writeFile(w.world.dir.path() / "broken.csv", "META,Format,9.9\n"));
    EXPECT_TRUE(w.status(vm).startsWith(QStringLiteral("Import failed: "))) << w.status(vm).toStdString();
    EXPECT_TRUE(vm.calibrationLibraryStatusIsError());
    ASSERT_EQ(w.world.alerts->shown.size(), 1u);
    EXPECT_EQ(w.world.alerts->shown[0].title, QStringLiteral("Calibration Error"));
    EXPECT_EQ(QStringLiteral("Import failed: ") + w.world.alerts->shown[0].text, w.status(vm));
    EXPECT_EQ(vm.calibrationDefinitions(), std::vector<CalibrationDefinition>{imported});
    EXPECT_EQ(readFile(imported.fileURL), before);

    // A cancelled dialog changes nothing.
    ASSERT_TRUE(testing::await(vm.importCalibrationCSV()));
    EXPECT_TRUE(w.status(vm).startsWith(QStringLiteral("Import failed: ")));

    vm.renameCalibration(imported, QStringLiteral("Tunnel probe B"));
    ASSERT_EQ(vm.calibrationDefinitions().size(), 1u);
    const CalibrationDefinition renamed = vm.calibrationDefinitions()[0];
    EXPECT_EQ(renamed.displayName, "Tunnel probe B");
    EXPECT_EQ(renamed.fileHash, imported.fileHash);
    EXPECT_EQ(w.status(vm), QStringLiteral("Renamed calibration to Tunnel probe B."));

    vm.renameCalibration(imported, QStringLiteral("Gone already"));  // the old file no longer exists
    EXPECT_TRUE(w.status(vm).startsWith(QStringLiteral("Rename failed: "))) << w.status(vm).toStdString();
    EXPECT_TRUE(vm.calibrationLibraryStatusIsError());

    vm.deleteCalibration(renamed);
    EXPECT_TRUE(vm.calibrationDefinitions().empty());
    EXPECT_EQ(w.status(vm), QStringLiteral("Deleted Tunnel probe B."));
    EXPECT_FALSE(vm.calibrationLibraryStatusIsError());

    // One unreadable file: its error alone, as an error, and no count.
    fs::create_directories(w.folder());
    fs::copy_file(referenceFixture, w.folder() / "good.csv");
    writeFile(w.folder() / "bad.csv", "not a calibration\n");
    vm.reloadCalibrationLibrary();
    ASSERT_TRUE(testing::spinUntil([&] { return !Access::isCalibrationReadRunning(vm); }));
    EXPECT_EQ(vm.calibrationDefinitions().size(), 1u);
    EXPECT_TRUE(w.status(vm).startsWith(QStringLiteral("bad.csv: "))) << w.status(vm).toStdString();
    EXPECT_FALSE(w.status(vm).contains(QStringLiteral("available")));
    EXPECT_TRUE(vm.calibrationLibraryStatusIsError());
}

TEST(CalibrationLibraryTest, ConstructionReturnsBeforeTheLibraryIsRead)
{
    // The main window is made right after the view model: whatever lies in the folder, the
    // files are read on another thread and the library arrives through the event loop.
    CalibrationWorld w;
    fs::create_directories(w.folder());
    fs::copy_file(referenceFixture, w.folder() / "good.csv");
    writeFile(w.folder() / "one line.csv", std::string(CalibrationCSVParser::maxRecordBytes + 1, ','));
    QuorvelViewModel vm(w.dependencies());
    EXPECT_TRUE(vm.calibrationDefinitions().empty());
    EXPECT_EQ(w.status(vm), QString());
    ASSERT_TRUE(testing::spinUntil([&] { return !Access::isCalibrationReadRunning(vm); }));
    ASSERT_EQ(vm.calibrationDefinitions().size(), 1u);
    EXPECT_EQ(vm.calibrationDefinitions()[0].displayName, "good");
    EXPECT_EQ(w.status(vm),
              QStringLiteral("one line.csv: Line 1: A record longer than 1 MiB cannot be part of a calibration."));
    EXPECT_TRUE(vm.calibrationLibraryStatusIsError());
}

TEST(CalibrationLibraryTest, ReloadReadsTheFilesWhileTheEventLoopGoesOn)
{
    // The files are read on another thread: when the call returns nothing has changed yet,
    // and the event loop (the window) runs until the result arrives.
    CalibrationWorld w;
    QuorvelViewModel vm(w.dependencies());
    ASSERT_TRUE(testing::spinUntil([&] { return !Access::isCalibrationReadRunning(vm); }));
    fs::create_directories(w.folder());
    fs::copy_file(referenceFixture, w.folder() / "good.csv");

    vm.reloadCalibrationLibrary();
    EXPECT_TRUE(vm.calibrationDefinitions().empty());
    EXPECT_EQ(w.status(vm), QStringLiteral("0 calibration file(s) available."));
    ASSERT_TRUE(testing::spinUntil([&] { return vm.calibrationDefinitions().size() == 1; }));
    EXPECT_EQ(w.status(vm), QStringLiteral("1 calibration file(s) available."));

    // A reload still reading when an import fails leaves the failure's line in place.
    vm.reloadCalibrationLibrary();
    w.picker->failure = "the chooser could not be started";
    ASSERT_TRUE(testing::await(vm.importCalibrationCSV()));
    w.picker->failure.reset();
    const QString failed = QStringLiteral("Nothing was imported: the chooser could not be started.");
    EXPECT_EQ(w.status(vm), failed);
    ASSERT_TRUE(testing::spinUntil([&] { return !Access::isCalibrationReadRunning(vm); }));
    EXPECT_EQ(vm.calibrationDefinitions().size(), 1u);
    EXPECT_EQ(w.status(vm), failed);
    EXPECT_TRUE(vm.calibrationLibraryStatusIsError());

    // A reload still reading when the library itself changes a file brings older news and
    // is dropped; one asked for meanwhile follows it.
    vm.reloadCalibrationLibrary();
    vm.deleteCalibration(vm.calibrationDefinitions().at(0));
    ASSERT_TRUE(testing::spinUntil([&] { return !Access::isCalibrationReadRunning(vm); }));
    EXPECT_TRUE(vm.calibrationDefinitions().empty());
    EXPECT_EQ(w.status(vm), QStringLiteral("Deleted good."));

    fs::copy_file(referenceFixture, w.folder() / "again.csv");
    vm.reloadCalibrationLibrary();
    vm.reloadCalibrationLibrary();
    ASSERT_TRUE(testing::spinUntil([&] { return !Access::isCalibrationReadRunning(vm); }));
    EXPECT_EQ(vm.calibrationDefinitions().size(), 1u);
}

// The import chooser opens in the folder of the file chosen last, also after a restart. The
// stored folder is handed over as it is (the chooser looks it up when it opens, off the
// window's thread); a stored value that is no folder's path is skipped for Documents.
TEST(CalibrationLibraryTest, TheImportChooserOpensWhereTheLastFileWasChosenAlsoAfterARestart)
{
    CalibrationWorld w;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const fs::path probes = w.world.dir.path() / "probes";
    fs::create_directories(probes);
    fs::copy_file(referenceFixture, probes / "probe.csv");
    const QString probesPath = QString::fromStdString(probes.string());
    {
        QuorvelViewModel vm(w.dependencies());
        w.importFile(vm, probes / "probe.csv");
        ASSERT_TRUE(testing::await(vm.importCalibrationCSV()));  // cancelled: the folder stays
        EXPECT_EQ(w.picker->startFolders.join(u'|').toStdString(), (documents + u'|' + probesPath).toStdString());
    }
    const auto startFolderAfterARestart = [&] {
        QuorvelViewModel vm(w.dependencies());
        const bool ended = testing::await(vm.importCalibrationCSV());
        EXPECT_TRUE(ended);
        return w.picker->startFolders.value(w.picker->startFolders.size() - 1).toStdString();
    };
    EXPECT_EQ(startFolderAfterARestart(), probes.string());
    fs::remove_all(probes);
    EXPECT_EQ(startFolderAfterARestart(), probes.string()) << "the folder was looked up on the window's thread";

    const auto store = [&](const QVariant& value) {
        QSettings(w.world.settingsFile(), QSettings::IniFormat)
            .setValue(QStringLiteral("tech.vandrik.quorvel.calibration.lastImportFolder"), value);
    };
    for (const QVariant& value :
         {QVariant(QString()), QVariant(QStringLiteral("   ")), QVariant(QStringLiteral("probes/tunnel")),
          QVariant(QStringList{probesPath, probesPath})}) {
        SCOPED_TRACE(value.toStringList().join(u'|').toStdString());
        store(value);
        EXPECT_EQ(startFolderAfterARestart(), documents.toStdString());
    }
}

// A calibration file in a folder on a share (a FUSE folder the test serves) that answers
// until the test says otherwise, and a model made by the test that gives an import up once
// its file has not answered for the limit the test chose.
class ImportFromAShare : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!share.isMounted()) GTEST_SKIP() << share.skipReason().toStdString();
    }
    // The model; its library read at its start has ended.
    void makeModel(std::chrono::milliseconds importLimit)
    {
        Dependencies deps = w.dependencies();
        deps.timing.calibrationImportLimit = importLimit;
        vm = std::make_unique<QuorvelViewModel>(deps);
        ASSERT_TRUE(testing::spinUntil([&] { return !Access::isCalibrationReadRunning(*vm); }));
    }
    // Starts "Import CSV..." with the file chosen; whether its task has ended.
    std::shared_ptr<bool> startImport(const fs::path& chosen)
    {
        w.picker->choices.push_back(QString::fromStdString(chosen.string()));
        return testing::startImport(*vm);
    }
    // Once the import's threads have ended, whatever they found has reached this thread.
    bool importThreadsDone()
    {
        if (!testing::spinUntil([] { return !threadNamed("calib-import"); })) return false;
        bool reached = false;
        Access::postToMainThread(*vm, [&reached](QuorvelViewModel&) { reached = true; });
        return testing::spinUntil([&] { return reached; });
    }
    static bool threadNamed(const std::string& name)
    {
        std::error_code error;
        for (fs::directory_iterator task("/proc/self/task", error), end; !error && task != end; task.increment(error)) {
            std::string comm;
            std::getline(std::ifstream(task->path() / "comm"), comm);
            if (comm == name) return true;
        }
        return false;
    }
    bool libraryFolderEmpty() const { return !fs::exists(w.folder()) || fs::is_empty(w.folder()); }

    CalibrationWorld w;
    testing::CalibrationOnAShare onShare{w.world.dir.path(), referenceFixture};
    testing::UnansweringShare& share = onShare.share;
    const fs::path& folder = onShare.folder;
    const fs::path& file = onShare.file;
    std::unique_ptr<QuorvelViewModel> vm;
};

// A file whose data does not answer while its attributes do: the window's thread goes on,
// the library says what it imports and starts no second import meanwhile, and a refresh
// keeps that line. The import waits as long as the test needs (its limit only guards a
// hang); once the share answers, the file imports.
TEST_F(ImportFromAShare, WhileAFileDoesNotAnswerTheLibrarySaysSoAndStartsNoSecondImport)
{
    ASSERT_NO_FATAL_FAILURE(makeModel(testing::waitLimit));
    share.holdFiles();
    const auto ended = startImport(file);
    ASSERT_TRUE(testing::spinUntil([&] { return share.heldNow() > 0; })) << "the file's read was never held";
    EXPECT_TRUE(vm->isImportingCalibration());
    EXPECT_EQ(w.status(*vm), QStringLiteral("Importing probe.csv..."));
    EXPECT_FALSE(vm->calibrationLibraryStatusIsError());
    ASSERT_TRUE(testing::await(vm->importCalibrationCSV()));
    EXPECT_EQ(w.picker->titles.size(), 1) << "a second import was started";
    vm->reloadCalibrationLibrary();  // a refresh meanwhile keeps the line
    ASSERT_TRUE(testing::spinUntil([&] { return !Access::isCalibrationReadRunning(*vm); }));
    EXPECT_EQ(w.status(*vm), QStringLiteral("Importing probe.csv..."));
    EXPECT_TRUE(vm->isImportingCalibration());
    EXPECT_FALSE(*ended);

    share.answerFiles();
    ASSERT_TRUE(testing::spinUntil([&] { return *ended; }));
    EXPECT_TRUE(w.status(*vm).startsWith(QStringLiteral("Imported "))) << w.status(*vm).toStdString();
    EXPECT_FALSE(vm->isImportingCalibration());
    EXPECT_EQ(vm->calibrationDefinitions().size(), 1u);
}

// After the limit without an answer the import ends naming the file and its folder, having
// said what it imported until then, and nothing of the file enters the library, not even
// when the share answers after all.
TEST_F(ImportFromAShare, AFileThatDoesNotAnswerIsGivenUpAndItsLateAnswerDropped)
{
    ASSERT_NO_FATAL_FAILURE(makeModel(std::chrono::milliseconds(500)));
    share.holdFiles();
    QStringList statuses;
    QObject::connect(vm.get(), &QuorvelViewModel::calibrationLibraryStatusChanged, vm.get(),
                     [&] { statuses << w.status(*vm); });
    const auto ended = startImport(file);
    ASSERT_TRUE(testing::spinUntil([&] { return *ended; }));
    const QString description = QStringLiteral("The folder of probe.csv (") + QString::fromStdString(folder.string()) +
                                QStringLiteral(") is not answering; nothing was imported.");
    EXPECT_EQ(statuses,
              (QStringList{QStringLiteral("Importing probe.csv..."), QStringLiteral("Import failed: ") + description}));
    EXPECT_TRUE(vm->calibrationLibraryStatusIsError());
    EXPECT_FALSE(vm->isImportingCalibration());
    ASSERT_EQ(w.world.alerts->shown.size(), 1u);
    EXPECT_EQ(w.world.alerts->shown[0].text, description);

    // The read given up still waits in the share (on a loaded machine it may only now get
    // there); its answer comes too late.
    ASSERT_TRUE(testing::spinUntil([&] { return share.heldNow() > 0; })) << "the file's read was never held";
    share.answerFiles();
    ASSERT_TRUE(importThreadsDone());
    EXPECT_TRUE(vm->calibrationDefinitions().empty());
    EXPECT_TRUE(libraryFolderEmpty());
    EXPECT_EQ(w.status(*vm), QStringLiteral("Import failed: ") + description);

    // The folder answers again: the same file imports into the same library. A model keeps
    // its limit for good, and this one's is short only so that the give-up comes quickly;
    // the import that must succeed runs on a model whose limit only guards a hang.
    ASSERT_NO_FATAL_FAILURE(makeModel(testing::waitLimit));
    EXPECT_TRUE(vm->calibrationDefinitions().empty());
    w.importFile(*vm, file);
    EXPECT_EQ(vm->calibrationDefinitions().size(), 1u);
    EXPECT_TRUE(w.status(*vm).startsWith(QStringLiteral("Imported "))) << w.status(*vm).toStdString();
}

// A file that answers, however slowly, is waited for: here each read takes 25 ms, a sixtieth
// of the limit, and the whole file longer than the limit.
TEST_F(ImportFromAShare, AFileThatAnswersSlowlyIsImported)
{
    const std::chrono::milliseconds limit(1500);
    ASSERT_NO_FATAL_FAILURE(makeModel(limit));
    // A calibration padded with blank lines, which count for nothing: half a MiB, a hundred
    // reads of a page or more.
    const fs::path large = folder / "large.csv";
    std::ofstream(large, std::ios::binary) << readFile(referenceFixture) << std::string(std::size_t{512} << 10, '\n');
    share.answerFilesSlowly(std::chrono::milliseconds(25));
    QElapsedTimer importing;
    importing.start();
    const auto ended = startImport(large);
    ASSERT_TRUE(testing::spinUntil([&] { return *ended; }, 3 * testing::waitLimit));
    EXPECT_GT(importing.elapsed(), limit.count()) << "the file was read faster than the limit: nothing was shown";
    EXPECT_TRUE(w.status(*vm).startsWith(QStringLiteral("Imported "))) << w.status(*vm).toStdString();
    EXPECT_EQ(vm->calibrationDefinitions().size(), 1u);
}

// A file read through the page cache whose pages each come a tenth of the limit after they
// are asked: a read of many pages would take longer than the limit, but each page counts as
// progress, so the file is waited for. A file whose pages stop coming is still given up.
TEST_F(ImportFromAShare, AFileWhosePagesComeSlowlyIsWaitedForUntilTheyStopComing)
{
    const std::chrono::milliseconds limit(1500);
    ASSERT_NO_FATAL_FAILURE(makeModel(limit));
    // Calibrations padded with blank lines, which count for nothing, to 17 pages and more;
    // two files of different bytes.
    const std::string calibration = readFile(referenceFixture);
    const fs::path slow = folder / "slow.csv";
    const fs::path stopping = folder / "stopping.csv";
    std::ofstream(slow, std::ios::binary) << calibration << std::string(17 * 4096, '\n');
    std::ofstream(stopping, std::ios::binary) << calibration << std::string(18 * 4096, '\n');
    share.readThroughPageCache();
    share.answerFilesSlowly(limit / 10);

    QElapsedTimer importing;
    importing.start();
    const auto slowEnded = startImport(slow);
    ASSERT_TRUE(testing::spinUntil([&] { return *slowEnded; }));
    EXPECT_GT(importing.elapsed(), limit.count()) << "the file was read faster than the limit: nothing was shown";
    EXPECT_TRUE(w.status(*vm).startsWith(QStringLiteral("Imported "))) << w.status(*vm).toStdString();
    ASSERT_EQ(vm->calibrationDefinitions().size(), 1u);

    // A few pages come, then no more.
    const int readsBefore = share.readsAnswered();
    const auto stoppingEnded = startImport(stopping);
    ASSERT_TRUE(testing::spinUntil([&] { return share.readsAnswered() >= readsBefore + 3; }));
    share.holdFiles();
    ASSERT_TRUE(testing::spinUntil([&] { return *stoppingEnded; }));
    EXPECT_EQ(w.status(*vm), QStringLiteral("Import failed: The folder of stopping.csv (") +
                                 QString::fromStdString(folder.string()) +
                                 QStringLiteral(") is not answering; nothing was imported."));
    ASSERT_TRUE(testing::spinUntil([&] { return share.heldNow() > 0; })) << "the file's read was never held";
    share.answerFilesSlowly(std::chrono::milliseconds(0));
    share.answerFiles();
    ASSERT_TRUE(importThreadsDone());
    EXPECT_EQ(vm->calibrationDefinitions().size(), 1u);
}

// A log that starts while the file is read keeps the library as it was, and says so.
TEST_F(ImportFromAShare, ALogStartedDuringTheReadLeavesTheLibraryAsItWas)
{
    ASSERT_NO_FATAL_FAILURE(makeModel(testing::waitLimit));
    share.holdFiles();
    const auto ended = startImport(file);
    ASSERT_TRUE(testing::spinUntil([&] { return share.heldNow() > 0; }));
    Access::setLogging(*vm, true);
    share.answerFiles();
    ASSERT_TRUE(testing::spinUntil([&] { return *ended; }));
    EXPECT_EQ(w.status(*vm), QStringLiteral("Import of probe.csv not finished: a log started meanwhile."));
    EXPECT_TRUE(vm->calibrationLibraryStatusIsError());
    EXPECT_TRUE(vm->calibrationDefinitions().empty());
    EXPECT_TRUE(libraryFolderEmpty());
}

// Two manual scanners (they have every capability and eight channels) and the reference
// calibration in the library.
struct AssignmentFixture {
    CalibrationWorld w;
    std::unique_ptr<QuorvelViewModel> vm;
    CalibrationDefinition definition;
    QString hash;

    AssignmentFixture()
    {
        vm = std::make_unique<QuorvelViewModel>(w.dependencies());
        vm->addManualTcpScanner();
        vm->addManualTcpScanner();
        w.importFile(*vm, referenceFixture);
        definition = vm->calibrationDefinitions().at(0);
        hash = QString::fromStdString(definition.fileHash);
    }
    ScannerSession& session(int slot) { return *Access::session(*vm, slot); }
    // Chooses the calibration in the picker for a scanner, as the main window does.
    void choose(int slot, const QString& id)
    {
        vm->setSelectedScannerSlotID(slot);
        vm->setSelectedCalibrationID(id);
    }
};

TEST(CalibrationAssignmentTest, TheChoiceAppliesToTheSelectedScannerAndThePickerFollowsTheSelection)
{
    AssignmentFixture f;
    f.choose(0, f.hash);
    ASSERT_TRUE(f.session(0).calibrationAssignment);
    EXPECT_EQ(f.session(0).calibrationAssignment->portMapping, f.definition.csvPortMapping);
    EXPECT_EQ(f.session(0).latestCalibrationResult, CalibrationResult::invalid("Waiting for live data"));
    EXPECT_EQ(f.vm->currentCalibrationResult(), CalibrationResult::invalid("Waiting for live data"));
    EXPECT_FALSE(f.session(1).calibrationAssignment);

    // The picker shows each scanner's own assignment, and showing it applies nothing.
    f.vm->setSelectedScannerSlotID(1);
    EXPECT_EQ(f.vm->selectedCalibrationID(), QString());
    EXPECT_EQ(f.vm->currentCalibrationResult(), CalibrationResult::invalid("No calibration assigned"));
    EXPECT_TRUE(f.session(0).calibrationAssignment);
    f.vm->setSelectedScannerSlotID(0);
    EXPECT_EQ(f.vm->selectedCalibrationID(), f.hash);

    // An id no definition has takes the calibration away.
    f.vm->setSelectedCalibrationID(QStringLiteral("NOPE"));
    EXPECT_FALSE(f.session(0).calibrationAssignment);
    EXPECT_EQ(f.vm->currentCalibrationResult(), CalibrationResult::invalid("No calibration assigned"));
    EXPECT_EQ(f.vm->selectedCalibrationID(), QString());
}

TEST(CalibrationAssignmentTest, RefusalsNameTheirReasonAndPutThePickerBack)
{
    struct Case {
        const char* name;
        std::function<void(ScannerSession&)> prepare;
        std::vector<int> userMapping;  // empty: the file's own
        const char* status;
    };
    const std::vector<Case> cases = {
        {"no calibration capability",
         [](ScannerSession& s) { s.capabilities.supportsCalibration = false; },
         {},
         "Calibration is not available for this scanner."},
        {"channel 8 on a six-channel scanner",
         [](ScannerSession& s) { s.capabilities.rawPressureChannelCount = 6; },
         {0, 1, 2, 3, 7},
         "Need pressure channel 8 for the selected port mapping."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssignmentFixture f;
        f.choose(0, f.hash);  // assigned first, so a refusal must also take it away
        if (!c.userMapping.empty()) f.vm->updatePortMapping(f.definition, c.userMapping);
        c.prepare(f.session(0));
        f.vm->setSelectedCalibrationID(QString());
        f.vm->setSelectedCalibrationID(f.hash);
        EXPECT_FALSE(f.session(0).calibrationAssignment);
        EXPECT_EQ(f.session(0).latestCalibrationResult, CalibrationResult::invalid(c.status));
        EXPECT_EQ(f.vm->currentCalibrationResult(), CalibrationResult::invalid(c.status));
        EXPECT_EQ(f.vm->selectedCalibrationID(), QString());
    }

    // Channel index 7 on a scanner with eight channels is fine.
    AssignmentFixture f;
    f.vm->updatePortMapping(f.definition, {0, 1, 2, 3, 7});
    f.choose(0, f.hash);
    ASSERT_TRUE(f.session(0).calibrationAssignment);
    EXPECT_EQ(f.session(0).calibrationAssignment->portMapping.right, 7);
}

TEST(CalibrationAssignmentTest, PortMappingsReachEveryUserAndAreStoredForTheNextRun)
{
    AssignmentFixture f;
    f.choose(0, f.hash);
    f.choose(1, f.hash);
    f.session(0).latestCalibrationResult.isValid = true;  // as if live data had arrived

    f.vm->updatePortMapping(f.definition, {7, 6, 5, 4, 3});
    const CalibrationPortMapping mapping{7, 6, 5, 4, 3};
    for (int slot : {0, 1}) {
        ASSERT_TRUE(f.session(slot).calibrationAssignment);
        EXPECT_EQ(f.session(slot).calibrationAssignment->portMapping, mapping);
        EXPECT_EQ(f.session(slot).latestCalibrationResult, CalibrationResult::invalid("Waiting for live data"));
    }
    EXPECT_EQ(f.vm->calibrationLibraryStatus(),
              QStringLiteral("Port mapping updated: Central: P8, Top: P7, Bottom: P6, Left: P5, Right: P4."));

    // Two equal channels: thrown to the caller, nothing stored, the status untouched.
    EXPECT_THROW(f.vm->updatePortMapping(f.definition, {0, 0, 1, 2, 3}), CalibrationError);
    EXPECT_EQ(f.vm->calibrationPortMappingsByHash().at(f.definition.fileHash), mapping);
    EXPECT_TRUE(f.vm->calibrationLibraryStatus().startsWith(QStringLiteral("Port mapping updated: ")));

    // A second file's mapping: one JSON object with two members, read back by a new model.
    CalibrationDefinition other;
    other.fileHash = "OTHER";
    f.vm->updatePortMapping(other, {0, 2, 4, 6, 1});
    {
        QSettings stored(f.w.world.settingsFile(), QSettings::IniFormat);
        const QJsonDocument json = QJsonDocument::fromJson(
            stored.value(QStringLiteral("tech.vandrik.quorvel.calibration.portMappings")).toByteArray());
        ASSERT_TRUE(json.isObject());
        EXPECT_EQ(json.object().size(), 2);
        EXPECT_EQ(json.object().value(f.hash).toArray(), (QJsonArray{7, 6, 5, 4, 3}));
    }
    QuorvelViewModel next(f.w.dependencies());
    EXPECT_EQ(next.calibrationPortMappingsByHash().at(f.definition.fileHash), mapping);
    ASSERT_TRUE(testing::spinUntil([&] { return !Access::isCalibrationReadRunning(next); }));
    next.addManualTcpScanner();
    next.setSelectedCalibrationID(f.hash);
    ASSERT_TRUE(Access::session(next, 0)->calibrationAssignment);
    EXPECT_EQ(Access::session(next, 0)->calibrationAssignment->portMapping, mapping);

    f.vm->resetPortMapping(f.definition);
    EXPECT_FALSE(f.vm->calibrationPortMappingsByHash().contains(f.definition.fileHash));
    EXPECT_EQ(f.session(1).calibrationAssignment->portMapping, f.definition.csvPortMapping);
    EXPECT_EQ(f.vm->calibrationLibraryStatus(), QStringLiteral("Port mapping reset to CSV values: ") +
                                                    QString::fromStdString(f.definition.csvPortMapping.description()) +
                                                    '.');
}

TEST(CalibrationAssignmentTest, RenameKeepsAndDeleteOrAMissingFileDropsTheAssignments)
{
    AssignmentFixture f;
    f.choose(0, f.hash);
    f.choose(1, f.hash);

    f.vm->renameCalibration(f.definition, QStringLiteral("Renamed probe"));
    for (int slot : {0, 1}) {
        ASSERT_TRUE(f.session(slot).calibrationAssignment);
        EXPECT_EQ(f.session(slot).calibrationAssignment->definition.displayName, "Renamed probe");
    }
    EXPECT_EQ(f.vm->selectedCalibrationID(), f.hash);

    // Removed outside the application: gone at the next reload, for both scanners.
    fs::remove(f.vm->calibrationDefinitions().at(0).fileURL);
    f.vm->reloadCalibrationLibrary();
    ASSERT_TRUE(testing::spinUntil([&] { return !Access::isCalibrationReadRunning(*f.vm); }));
    for (int slot : {0, 1}) {
        EXPECT_FALSE(f.session(slot).calibrationAssignment);
        EXPECT_EQ(f.session(slot).latestCalibrationResult, CalibrationResult::invalid("No calibration assigned"));
    }
    EXPECT_EQ(f.vm->currentCalibrationResult(), CalibrationResult::invalid("No calibration assigned"));
    EXPECT_EQ(f.vm->selectedCalibrationID(), QString());

    AssignmentFixture g;
    g.choose(0, g.hash);
    g.vm->deleteCalibration(g.definition);
    EXPECT_FALSE(g.session(0).calibrationAssignment);
    EXPECT_EQ(g.vm->currentCalibrationResult(), CalibrationResult::invalid("No calibration assigned"));
    EXPECT_FALSE(fs::exists(g.definition.fileURL));
}

TEST(CalibrationAssignmentTest, WhileLoggingTheLibraryAndTheChoiceStayAsTheyAre)
{
    AssignmentFixture f;
    f.choose(0, f.hash);
    f.w.picker->choices.push_back(QString::fromStdString(referenceFixture.string()));
    Access::setLogging(*f.vm, true);
    const QString status = f.vm->calibrationLibraryStatus();

    f.vm->importCalibrationCSV();
    EXPECT_EQ(f.w.picker->titles.size(), 1);  // only the fixture's own import asked for a file
    f.vm->renameCalibration(f.definition, QStringLiteral("No"));
    f.vm->deleteCalibration(f.definition);
    f.vm->updatePortMapping(f.definition, {0, 1, 2, 3, 4});
    f.vm->resetPortMapping(f.definition);
    f.vm->setSelectedCalibrationID(QString());  // the choice is put back on screen
    EXPECT_EQ(f.vm->selectedCalibrationID(), f.hash);
    EXPECT_TRUE(f.session(0).calibrationAssignment);
    EXPECT_TRUE(fs::exists(f.definition.fileURL));
    EXPECT_EQ(f.vm->calibrationDefinitions().at(0).displayName, f.definition.displayName);
    EXPECT_TRUE(f.vm->calibrationPortMappingsByHash().empty());
    EXPECT_EQ(f.vm->calibrationLibraryStatus(), status);

    // Settings still work while logging.
    f.vm->applyAirDensity(QStringLiteral("1.3"));
    EXPECT_EQ(f.vm->calibrationAirDensityKgPerM3(), 1.3);
}

TEST(CalibrationSettingsTest, TypedAirDensityAndFlowLevels)
{
    TestWorld world;
    QuorvelViewModel vm(world.dependencies());
    struct Density {
        const char* typed;
        const char* status;
        bool isError;
        double value;
    };
    for (const Density& c : std::vector<Density>{
             {"1.2", "Air density set to 1.2 kg/m^3.", false, 1.2},
             {"0.0012345", "Air density set to 0.00123 kg/m^3.", false, 0.0012345},
             {"0", "Air density must be a positive number in kg/m^3.", true, 0.0012345},
             {"heavy", "Air density must be a positive number in kg/m^3.", true, 0.0012345},
         }) {
        SCOPED_TRACE(c.typed);
        vm.applyAirDensity(QString::fromLatin1(c.typed));
        EXPECT_EQ(vm.calibrationLibraryStatus(), QString::fromLatin1(c.status));
        EXPECT_EQ(vm.calibrationLibraryStatusIsError(), c.isError);
        EXPECT_EQ(vm.calibrationAirDensityKgPerM3(), c.value);
    }

    struct Flow {
        const char* on;
        const char* off;
        bool editedOn;
        const char* status;
        bool isError;
        double onAfter, offAfter;
    };
    for (const Flow& c : std::vector<Flow>{
             {"0", "1", true, "Flow ON x must be a positive number in Pa.", true, 3, 2},
             {"4", "-1", true, "Flow OFF x must be zero or a positive number in Pa.", true, 3, 2},
             {"x", "y", false, "Flow ON x must be a positive number in Pa.", true, 3, 2},
             {"3", "3", false, "Flow OFF x must be lower than Flow ON x.", true, 3, 2},
             // A typed negative zero is the level zero.
             {"3", "-0", false, "Flow turns off below 0 Pa.", false, 3, 0},
             {"3", "1.125", false, "Flow turns off below 1.12 Pa.", false, 3, 1.125},  // a tie: to even
             {"5.55555", "1", true, "Flow turns on at 5.56 Pa.", false, 5.55555, 1},
         }) {
        SCOPED_TRACE(std::string(c.on) + " / " + c.off);
        vm.applyFlowThresholds(QString::fromLatin1(c.on), QString::fromLatin1(c.off), c.editedOn);
        EXPECT_EQ(vm.calibrationLibraryStatus(), QString::fromLatin1(c.status));
        EXPECT_EQ(vm.calibrationLibraryStatusIsError(), c.isError);
        EXPECT_EQ(vm.calibrationFlowOnXPa(), c.onAfter);
        EXPECT_EQ(vm.calibrationFlowOffXPa(), c.offAfter);
    }
    QSettings stored(world.settingsFile(), QSettings::IniFormat);
    EXPECT_EQ(stored.value(QStringLiteral("tech.vandrik.quorvel.calibration.flowOnX")).toDouble(), 5.55555);
    EXPECT_EQ(stored.value(QStringLiteral("tech.vandrik.quorvel.calibration.airDensity")).toDouble(), 0.0012345);
}

TEST(CalibrationSettingsTest, SwappingPitchAndYawRestartsTheSelectedScannersDisplay)
{
    AssignmentFixture f;
    f.choose(0, f.hash);
    f.session(0).latestCalibrationResult = CalibrationResult::invalid("Valid");
    f.session(0).latestCalibrationResult.isValid = true;
    f.vm->setSwapCalibrationPitchYaw(true);
    EXPECT_EQ(f.session(0).latestCalibrationResult, CalibrationResult::invalid("Waiting for live data"));
    EXPECT_EQ(f.vm->currentCalibrationResult(), CalibrationResult::invalid("Waiting for live data"));

    // Without an assignment the result is left as it is.
    f.vm->setSelectedScannerSlotID(1);
    f.session(1).latestCalibrationResult = CalibrationResult::invalid("Something else");
    f.vm->setSwapCalibrationPitchYaw(false);
    EXPECT_EQ(f.vm->currentCalibrationResult(), CalibrationResult::invalid("Something else"));
}

}  // namespace
}  // namespace quorvel
