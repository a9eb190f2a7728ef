// The windows' file and folder choosers in a process of their own, run as the stand-in
// program (the chooser mode with a scripted user): the request and the answer travel whole,
// a chooser that cannot answer says why, no chooser outlives the model that asked for it,
// and a folder that does not answer (a FUSE share served by the test) holds only the
// chooser: the window's event loop keeps turning, the chooser can be given up and ends,
// and a later one works.
#include "support/Await.h"
#include "support/ChildProcesses.h"
#include "support/ScopedEnvironment.h"
#include "support/TestWorld.h"
#include "support/UnansweringShare.h"

#include "app/ChooserMode.h"
#include "app/ProcessFilePicker.h"
#include "viewmodel/QuorvelViewModel.h"

#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::spinUntil;

const QString standIn = QStringLiteral(QUORVEL_CHOOSER_STAND_IN);
const QString calibrationFile =
    QString::fromStdString((fs::path(QUORVEL_TEST_DATA_DIR) / "calibration" / "probe_reference.csv").string());

// What a picker's task ended with.
struct Outcome {
    bool ended = false;
    std::optional<QString> answer;
    QString failure;
};

std::shared_ptr<Outcome> outcomeOf(QCoro::Task<std::optional<QString>> task)
{
    auto outcome = std::make_shared<Outcome>();
    [](QCoro::Task<std::optional<QString>> task, std::shared_ptr<Outcome> outcome) -> QCoro::Task<> {
        try {
            outcome->answer = co_await std::move(task);
        } catch (const std::exception& failure) {
            outcome->failure = QString::fromUtf8(failure.what());
        }
        outcome->ended = true;
    }(std::move(task), outcome);
    return outcome;
}

// The stand-in choosers this process started that have not ended.
std::vector<pid_t> liveChoosers()
{
    return testing::liveChildren("chooser_standin");
}

// A window whose event loop the test watches: a timer that ticks every 10 ms, with the
// longest gap between two ticks, and a button that counts clicks.
struct WatchedWindow {
    QWidget widget;
    QPushButton* button = new QPushButton(QStringLiteral("Other work"), &widget);
    QTimer timer;
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    std::function<bool()> held = [] { return false; };
    int ticksWhileHeld = 0;
    int clicksWhileHeld = 0;

    WatchedWindow()
    {
        widget.resize(300, 200);
        widget.show();
        clock.start();
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.elapsed();
            longestGap = std::max(longestGap, now - lastTick);
            lastTick = now;
            if (held()) ++ticksWhileHeld;
        });
        QObject::connect(button, &QPushButton::clicked, [this] {
            if (held()) ++clicksWhileHeld;
        });
        timer.start(10);
    }

    // A click posted as the window system posts a user's: handled on a later turn of the
    // event loop.
    void postClick()
    {
        const QPointF centre = QRectF(button->rect()).center();
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QCoreApplication::postEvent(
                button,
                new QMouseEvent(type, centre, button->mapToGlobal(centre), Qt::LeftButton,
                                type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier));
        }
    }

    // The window's loop kept turning while `held` holds: the timer ticks and a posted click
    // is handled, then and there.
    void expectTurningWhileHeld()
    {
        ASSERT_TRUE(spinUntil(held)) << "nothing was held";
        const int ticks = ticksWhileHeld;
        const int clicks = clicksWhileHeld;
        postClick();
        EXPECT_TRUE(spinUntil([&] { return ticksWhileHeld >= ticks + 5 && clicksWhileHeld > clicks; }))
            << "the window did not turn while held";
    }

    // However the loop was used, it never stood still long: a chooser never held it.
    void expectNeverHeld() const
    {
        EXPECT_LT(std::max(longestGap, clock.elapsed() - lastTick), testing::waitLimit.count() / 2)
            << "the window's event loop stood still";
    }
};

ProcessFilePicker::Options standInOptions(QWidget* parent)
{
    ProcessFilePicker::Options options;
    options.program = standIn;
    options.parent = [parent] { return parent; };
    return options;
}

// The request and the answer, over arguments and standard output: every value comes back
// as it was sent, however it looks, and neither this program nor Qt takes a value for an
// option.
TEST(ChooserProtocol, RequestsAndAnswersTravelWhole)
{
    ChooserRequest folder;
    folder.kind = ChooserRequest::Kind::folder;
    folder.title = QStringLiteral("Select Log Folder");
    folder.startFolder = QStringLiteral("-reverse/a=b c/Ünï\ncode");
    folder.transientParent = 0x1c00007;
    ChooserRequest file;
    file.kind = ChooserRequest::Kind::file;
    file.title = QStringLiteral("--title=-style");
    file.nameFilters = {QStringLiteral("Comma-separated text (*.csv)"), QStringLiteral("-platform")};
    for (const ChooserRequest& request : {folder, file}) {
        const QStringList arguments = chooserArguments(request);
        for (const QString& argument : arguments.mid(1))
            EXPECT_TRUE(argument.startsWith(QLatin1String("--")) && argument.contains(u'=')) << argument.toStdString();
        EXPECT_EQ(chooserRequest(arguments), request) << arguments.join(u' ').toStdString();
    }

    EXPECT_EQ(chooserRequest({}), std::nullopt);
    EXPECT_EQ(chooserRequest({QStringLiteral("-platform"), QStringLiteral("offscreen")}), std::nullopt);
    for (const QStringList& wrong : {QStringList{QStringLiteral("--choose-folder"), QStringLiteral("--bogus")},
                                     QStringList{QStringLiteral("--choose-file"), QStringLiteral("--parent=x")},
                                     QStringList{QStringLiteral("--choose-file"), QStringLiteral("--start=/tmp")}})
        EXPECT_THROW(chooserRequest(wrong), ChooserArgumentError) << wrong.join(u' ').toStdString();

    const QString awkward = QStringLiteral("/data/line\nbreak/Ünïcode\n");
    EXPECT_EQ(chooserAnswer(chooserAnswerBytes(awkward)), std::make_optional(std::optional<QString>(awkward)));
    EXPECT_EQ(chooserAnswer(chooserAnswerBytes(std::nullopt)), std::make_optional(std::optional<QString>()));
    for (const QByteArray& unfinished : {QByteArray(), QByteArray("/data/half")})
        EXPECT_EQ(chooserAnswer(unfinished), std::nullopt) << unfinished.toStdString();
}

class ProcessFilePickerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // No chooser is left behind by any test.
        EXPECT_TRUE(spinUntil([] { return liveChoosers().empty(); }));
        window.expectNeverHeld();
    }

    QString folderPath() const { return world.dir.filePath(QStringLiteral("logs")); }

    testing::TestWorld world;
    testing::ScopedEnvironment environment;
    WatchedWindow window;
};

// Whatever the user does in the chooser reaches the task that asked, of either kind.
TEST_F(ProcessFilePickerTest, TheUsersAnswerReachesTheAskingTask)
{
    fs::create_directories(world.dir.path() / "logs");
    struct Case {
        const char* name;
        ChooserRequest::Kind kind;
        QString script;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"folder typed", ChooserRequest::Kind::folder, QStringLiteral("type:") + folderPath(), folderPath()},
        {"folder it opened in", ChooserRequest::Kind::folder, QStringLiteral("accept"), world.dir.filePath()},
        {"folder cancelled", ChooserRequest::Kind::folder, QStringLiteral("cancel"), std::nullopt},
        {"file typed", ChooserRequest::Kind::file, QStringLiteral("type:") + calibrationFile, calibrationFile},
        {"file cancelled", ChooserRequest::Kind::file, QStringLiteral("cancel"), std::nullopt},
    };
    ProcessFilePicker picker(standInOptions(&window.widget));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        environment.set("QUORVEL_CHOOSER_SCRIPT", c.script);
        const auto outcome =
            c.kind == ChooserRequest::Kind::folder
                ? outcomeOf(picker.chooseFolder(QStringLiteral("Select Log Folder"), world.dir.filePath()))
                : outcomeOf(picker.chooseFile(QStringLiteral("Import Calibration CSV"),
                                              {QStringLiteral("Comma-separated text (*.csv)")}));
        ASSERT_TRUE(spinUntil([&] { return outcome->ended; }));
        EXPECT_EQ(outcome->failure.toStdString(), "");
        EXPECT_EQ(outcome->answer, c.expected);
    }
}

// A chooser that cannot be started, or ends without answering, is a failure that says why;
// the model shows it where the user asked: the log folder's on the main window's status
// line (a console warning), the import's on the library's status line.
TEST_F(ProcessFilePickerTest, AChooserThatCannotAnswerSaysWhy)
{
    struct Case {
        const char* name;
        QString program;
        QString script;
        QString failure;
    };
    const QString missing = world.dir.filePath(QStringLiteral("no-such-quorvel"));
    const Case cases[] = {
        {"not startable", missing, {}, QStringLiteral("the chooser (%1) could not be started: ").arg(missing)},
        {"ended without an answer",
         QStringLiteral("/bin/false"),
         {},
         QStringLiteral("the chooser (/bin/false) ended without an answer, exit code 1")},
        {"crashed", standIn, QStringLiteral("crash"),
         QStringLiteral("the chooser (%1) stopped unexpectedly").arg(standIn)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        environment.set("QUORVEL_CHOOSER_SCRIPT", c.script);
        ProcessFilePicker::Options options = standInOptions(&window.widget);
        options.program = c.program;
        auto picker = std::make_shared<ProcessFilePicker>(options);
        Dependencies deps = world.dependencies();
        deps.filePicker = picker;
        QuorvelViewModel vm(deps);

        ASSERT_TRUE(testing::await(vm.chooseLogFolder()));
        EXPECT_TRUE(
            vm.latestConsoleWarning().contains(QStringLiteral("[Logging] Cannot choose the log folder: ") + c.failure))
            << vm.latestConsoleWarning().toStdString();
        ASSERT_TRUE(testing::await(vm.importCalibrationCSV()));
        EXPECT_TRUE(vm.calibrationLibraryStatusIsError());
        EXPECT_TRUE(vm.calibrationLibraryStatus().startsWith(QStringLiteral("Import failed: ") + c.failure))
            << vm.calibrationLibraryStatus().toStdString();
        EXPECT_TRUE(vm.calibrationDefinitions().empty());
    }
}

// One chooser of a kind at a time (a second "..." does nothing while the first is open),
// one of each kind side by side, and none outlives what the model needs: the quit's
// shutdown ends them, and so does the model's end. Each task then chooses nothing.
TEST_F(ProcessFilePickerTest, NoChooserOutlivesTheModelThatAskedForIt)
{
    environment.set("QUORVEL_CHOOSER_SCRIPT", {});  // the user leaves it open
    auto picker = std::make_shared<ProcessFilePicker>(standInOptions(&window.widget));
    Dependencies deps = world.dependencies();
    deps.filePicker = picker;
    auto vm = std::make_unique<QuorvelViewModel>(deps);
    vm->setLogFolderPath(folderPath());
    const auto chooseFolder = [&] { return outcomeOf(picker->chooseFolder(QStringLiteral("Select Log Folder"), {})); };
    const auto chooseFile = [&] { return outcomeOf(picker->chooseFile(QStringLiteral("Import Calibration CSV"), {})); };

    const auto folder = chooseFolder();
    ASSERT_TRUE(spinUntil([] { return liveChoosers().size() == 1; }));
    const auto again = chooseFolder();
    EXPECT_TRUE(spinUntil([&] { return again->ended; }));
    EXPECT_EQ(again->answer, std::nullopt);
    const auto file = chooseFile();
    ASSERT_TRUE(spinUntil([] { return liveChoosers().size() == 2; }));
    EXPECT_FALSE(folder->ended);

    ASSERT_TRUE(testing::await(vm->shutdown()));
    EXPECT_TRUE(spinUntil([&] { return folder->ended && file->ended; }));
    EXPECT_EQ(folder->answer, std::nullopt);
    EXPECT_EQ(file->answer, std::nullopt);
    EXPECT_TRUE(spinUntil([] { return liveChoosers().empty(); }));

    // The model's own "..." and "Import CSV...", then the model goes.
    vm->chooseLogFolder();
    vm->importCalibrationCSV();
    ASSERT_TRUE(spinUntil([] { return liveChoosers().size() == 2; }));
    vm.reset();
    EXPECT_TRUE(spinUntil([] { return liveChoosers().empty(); }));
}

// A chooser that does not end when told to is killed once its grace has passed.
TEST_F(ProcessFilePickerTest, AChooserThatWillNotEndIsKilled)
{
    environment.set("QUORVEL_CHOOSER_SCRIPT", QStringLiteral("stubborn"));
    ProcessFilePicker::Options options = standInOptions(&window.widget);
    options.endGrace = 100ms;
    ProcessFilePicker picker(options);
    const auto folder = outcomeOf(picker.chooseFolder(QStringLiteral("Select Log Folder"), world.dir.filePath()));
    // Told to end only once it ignores being told.
    const auto ignoresTerminate = [] {
        const std::vector<pid_t> choosers = liveChoosers();
        if (choosers.size() != 1) return false;
        std::ifstream status("/proc/" + std::to_string(choosers.front()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigIgn:", 0) == 0)
                return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
        }
        return false;
    };
    ASSERT_TRUE(spinUntil(ignoresTerminate));
    picker.abandonChoosers();
    EXPECT_TRUE(spinUntil([&] { return folder->ended; }));
    EXPECT_EQ(folder->answer, std::nullopt);
    EXPECT_TRUE(spinUntil([] { return liveChoosers().empty(); })) << "the chooser was never killed";
}

// A share whose server has gone, in a world whose home is private.
class HeldByTheShare : public ProcessFilePickerTest {
protected:
    void SetUp() override
    {
        share =
            std::make_unique<testing::UnansweringShare>(world.dir.path() / "net", interrupts(), 3 * testing::waitLimit);
        if (!share->isMounted()) GTEST_SKIP() << share->skipReason().toStdString();
        fs::create_directories(home());
        environment.set("HOME", homePath());
        environment.set("XDG_CONFIG_HOME", homePath() + QStringLiteral("/.config"));  // no Documents of its own
        window.held = [this] { return share->heldNow() > 0; };
        picker = std::make_shared<ProcessFilePicker>(standInOptions(&window.widget));
    }
    void TearDown() override
    {
        vm.reset();
        ProcessFilePickerTest::TearDown();
        // The share goes before its folder does; a process it still holds ends with it.
        share.reset();
    }
    virtual testing::UnansweringShare::Interrupts interrupts() const
    {
        return testing::UnansweringShare::Interrupts::honoured;
    }

    fs::path home() const { return world.dir.path() / "home"; }
    QString homePath() const { return QString::fromStdString(home().string()); }
    QString local() const { return homePath() + QStringLiteral("/runs"); }

    QuorvelViewModel& makeModel()
    {
        Dependencies deps = world.dependencies();
        deps.filePicker = picker;
        vm = std::make_unique<QuorvelViewModel>(deps);
        return *vm;
    }
    // "..." (or Import) with the user's script; the task's end.
    std::shared_ptr<bool> chooseLogFolder(const QString& script)
    {
        return runWithScript(script, &QuorvelViewModel::chooseLogFolder);
    }
    std::shared_ptr<bool> importCalibration(const QString& script)
    {
        return runWithScript(script, &QuorvelViewModel::importCalibrationCSV);
    }
    std::shared_ptr<bool> runWithScript(const QString& script, QCoro::Task<> (QuorvelViewModel::*action)())
    {
        environment.set("QUORVEL_CHOOSER_SCRIPT", script);
        auto done = std::make_shared<bool>(false);
        [](QuorvelViewModel& vm, QCoro::Task<> (QuorvelViewModel::*action)(), std::shared_ptr<bool> done)
            -> QCoro::Task<> {
            co_await (vm.*action)();
            *done = true;
        }(*vm, action, done);
        return done;
    }

    std::unique_ptr<testing::UnansweringShare> share;
    std::shared_ptr<ProcessFilePicker> picker;
    std::unique_ptr<QuorvelViewModel> vm;
};

// Qt keeps the last folder any of the user's file dialogs showed ([FileDialog] lastVisited
// of QtProject.conf) and opens there first: here the share's folder. The chooser never
// goes there: it opens where it was asked to, and the share is never asked anything.
TEST_F(HeldByTheShare, QtsRememberedFolderNeverDecidesWhereTheChooserOpens)
{
    {
        QSettings qtSettings(homePath() + QStringLiteral("/.config/QtProject.conf"), QSettings::IniFormat);
        qtSettings.beginGroup(QStringLiteral("FileDialog"));
        qtSettings.setValue(QStringLiteral("lastVisited"), QUrl::fromLocalFile(share->hungPath()));
        qtSettings.setValue(QStringLiteral("history"), QStringList{share->hungPath()});
    }
    fs::create_directories(local().toStdString());
    QuorvelViewModel& model = makeModel();
    model.setLogFolderPath(local());

    const auto folderChosen = chooseLogFolder(QStringLiteral("accept"));
    ASSERT_TRUE(spinUntil([&] { return *folderChosen; }));
    EXPECT_EQ(model.logFolderPath(), local());
    const auto imported = importCalibration(QStringLiteral("type:") + calibrationFile);
    ASSERT_TRUE(spinUntil([&] { return *imported; }));
    EXPECT_EQ(model.calibrationDefinitions().size(), 1u) << model.calibrationLibraryStatus().toStdString();
    EXPECT_EQ(share->heldEver(), 0);
}

// The share holds the chooser as it opens (the stored log folder lies on it), as it lists
// the share's root (whose folder it then looks into) or once a path into the share is
// typed: meanwhile the window's loop turns. A chooser that still answers does; one held
// for good is given up with the model, its process ends, and a later chooser works.
TEST_F(HeldByTheShare, TheWindowTurnsWhileTheShareHoldsTheChooser)
{
    struct Case {
        const char* name;
        bool import;                    // the calibration import's chooser, else the log folder's
        QString storedFolder;           // "share": the share's root; "hung": a folder in the hung one
        QString script;                 // "HUNG" stands for the hung folder
        std::optional<QString> answer;  // "home", "share"; none: held until given up
    };
    const Case cases[] = {
        {"stored folder on the share", false, QStringLiteral("hung"), QStringLiteral("accept"), QStringLiteral("home")},
        {"share's root listed", false, QStringLiteral("share"), QStringLiteral("accept"), QStringLiteral("share")},
        {"folder typed into the share", false, {}, QStringLiteral("type:HUNG/new"), std::nullopt},
        {"file typed into the share", true, {}, QStringLiteral("type:HUNG/probe.csv"), std::nullopt},
    };
    const auto expand = [&](const QString& text) {
        if (text == QLatin1String("home")) return homePath();
        if (text == QLatin1String("share")) return QString::fromStdString(share->root().string());
        if (text == QLatin1String("hung")) return share->hungPath(QStringLiteral("logs"));
        return QString(text).replace(QStringLiteral("HUNG"), share->hungPath());
    };
    fs::create_directories(local().toStdString());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuorvelViewModel& model = makeModel();
        const QString stored = c.storedFolder.isEmpty() ? local() : expand(c.storedFolder);
        model.setLogFolderPath(stored);
        // A user who answers does so once the window has been seen turning.
        const QString gate = world.dir.filePath(QStringLiteral("answer-now"));
        environment.set("QUORVEL_CHOOSER_GATE", c.answer ? gate : QString());
        const auto done = c.import ? importCalibration(expand(c.script)) : chooseLogFolder(expand(c.script));
        window.expectTurningWhileHeld();
        if (c.answer) {
            std::ofstream(gate.toStdString()) << "go";
            ASSERT_TRUE(spinUntil([&] { return *done; }));
            EXPECT_EQ(model.logFolderPath(), expand(*c.answer));
            fs::remove(gate.toStdString());
        } else {
            EXPECT_FALSE(*done);
            vm.reset();  // the model goes: nobody is left to answer
            EXPECT_TRUE(spinUntil([&] { return *done; }));
        }
        environment.set("QUORVEL_CHOOSER_GATE", {});
        EXPECT_TRUE(spinUntil([] { return liveChoosers().empty(); })) << "the chooser did not end";

        // A later chooser works, the share still as it was.
        QuorvelViewModel& later = makeModel();
        if (c.import) {
            const auto imported = importCalibration(QStringLiteral("type:") + calibrationFile);
            ASSERT_TRUE(spinUntil([&] { return *imported; }));
            EXPECT_EQ(later.calibrationLibraryStatus().left(9).toStdString(), "Imported ");
        } else {
            const auto chosen = chooseLogFolder(QStringLiteral("type:") + local());
            ASSERT_TRUE(spinUntil([&] { return *chosen; }));
            EXPECT_EQ(later.logFolderPath(), local());
        }
        vm.reset();
        std::error_code ignored;
        fs::remove_all(world.calibrationFolder(), ignored);
        ASSERT_TRUE(spinUntil([] { return liveChoosers().empty(); }));
    }
}

// A share whose server does not even let a held process be interrupted: the chooser it
// holds cannot end before the share answers.
class HeldForGoodByTheShare : public HeldByTheShare {
protected:
    testing::UnansweringShare::Interrupts interrupts() const override
    {
        return testing::UnansweringShare::Interrupts::ignored;
    }
};

// Given up, such a chooser is never waited for: the window turns on (a synchronous wait for
// the process would stand the loop still), a later chooser works beside it, and its process
// is freed once the share lets it end.
TEST_F(HeldForGoodByTheShare, AGivenUpChooserIsNeverWaitedFor)
{
    fs::create_directories(local().toStdString());
    makeModel().setLogFolderPath(local());
    const auto done = chooseLogFolder(QStringLiteral("type:") + share->hungPath(QStringLiteral("new")));
    window.expectTurningWhileHeld();
    vm.reset();
    EXPECT_TRUE(spinUntil([&] { return *done; }));
    window.expectTurningWhileHeld();
    ASSERT_EQ(liveChoosers().size(), 1u) << "held, it cannot have ended yet";

    QuorvelViewModel& later = makeModel();
    const auto chosen = chooseLogFolder(QStringLiteral("type:") + local());
    ASSERT_TRUE(spinUntil([&] { return *chosen; }));
    EXPECT_EQ(later.logFolderPath(), local());

    share->release();
    EXPECT_TRUE(spinUntil([] { return liveChoosers().empty(); }));
}

}  // namespace
}  // namespace quorvel
