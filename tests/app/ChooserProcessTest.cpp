// The windows' file and folder choosers in a process of their own, run as the stand-in
// program (the chooser mode with a scripted user): the request and the answer travel whole,
// on a channel of their own; a chooser that cannot answer says why, and one the user ended
// is closed; a press brings the open chooser to the front or replaces one that no longer
// answers; no chooser outlives the window or the model that asked for it, nor the window's
// process; and a folder that does not answer (a FUSE share served by the test) holds only
// the chooser: the window's event loop keeps turning, an answer counts as soon as it is
// whole, the chooser can be given up and ends, and a later one works.
#include "support/Await.h"
#include "support/ChildProcesses.h"
#include "support/ScopedEnvironment.h"
#include "support/TestWorld.h"
#include "support/UnansweringShare.h"
#include "ViewModelTestSupport.h"

#include "app/ChooserMode.h"
#include "app/ProcessFilePicker.h"
#include "viewmodel/QuorvelViewModel.h"

#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::processState;
using testing::spinUntil;
using Access = QuorvelViewModelTestAccess;

const QString standIn = QStringLiteral(QUORVEL_CHOOSER_STAND_IN);
const QString asker = QStringLiteral(QUORVEL_CHOOSER_ASKER);
const fs::path fixtures = fs::path(QUORVEL_TEST_DATA_DIR) / "calibration";
const QString calibrationFile = QString::fromStdString((fixtures / "probe_reference.csv").string());
const QString logFolderReplaced =
    QStringLiteral("[Logging] The log folder chooser did not answer, so it was closed and a new one opened.");
const QString fileChooserReplaced =
    QStringLiteral("The file chooser did not answer, so it was closed and a new one opened.");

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

// The stand-in choosers this process started that have not been waited for.
std::vector<pid_t> liveChoosers()
{
    return testing::liveChildren("chooser_standin");
}

// Whether the process is still at work: a thread of it has not ended (its descriptors are
// let go only once every one has), whether it is reaped or not.
bool stillRunning(pid_t pid, unsigned long long startTime)
{
    const std::string state = processState(pid, startTime);
    if (state.empty() || state == "X") return false;
    if (state != "Z") return true;
    std::error_code error;
    const auto threads = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error);
    return !error && std::distance(fs::begin(threads), fs::end(threads)) > 1;
}

// The one chooser open, once it is there.
pid_t theChooser()
{
    std::vector<pid_t> choosers;
    EXPECT_TRUE(spinUntil([&] {
        choosers = liveChoosers();
        return choosers.size() == 1;
    })) << choosers.size() << " choosers";
    return choosers.empty() ? 0 : choosers.front();
}

// A window whose event loop the test watches: a timer that ticks every 10 ms and a button
// that counts clicks. Another thread of this process ticks every 10 ms too and, whenever
// the loop has not turned since its last tick, looks at the loop's thread: a machine too
// busy to run it leaves it runnable, while a loop that waits for something (a chooser's
// end, its answer) sleeps. Only those sleeping ticks count as the loop standing still.
struct WatchedWindow {
    QWidget widget;
    QPushButton* button = new QPushButton(QStringLiteral("Other work"), &widget);
    QTimer timer;
    std::function<bool()> held = [] { return false; };
    int ticksWhileHeld = 0;
    int clicksWhileHeld = 0;
    const pid_t loopThread = ::gettid();
    std::atomic<long> turns{0};
    std::atomic<long> longestStill{0};  // reference ticks the loop slept through without turning
    std::atomic<bool> stopping{false};
    std::thread reference;

    WatchedWindow()
    {
        widget.resize(300, 200);
        widget.show();
        reference = std::thread([this] {
            long turnsSeen = turns;
            long still = 0;
            while (!stopping) {
                std::this_thread::sleep_for(10ms);
                if (const long now = turns; now != turnsSeen) {
                    turnsSeen = now;
                    still = 0;
                    continue;
                }
                const auto stat = testing::threadStat(::getpid(), loopThread);
                if (stat && stat->state != 'R' && ++still > longestStill) longestStill = still;
            }
        });
        QObject::connect(&timer, &QTimer::timeout, [this] {
            ++turns;
            if (held()) ++ticksWhileHeld;
        });
        QObject::connect(button, &QPushButton::clicked, [this] {
            if (held()) ++clicksWhileHeld;
        });
        timer.start(10);
    }
    ~WatchedWindow()
    {
        stopping = true;
        reference.join();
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

    // However the loop was used, nothing it waited for stood it still for long: not a chooser
    // that ends, answers late or never, nor one the share holds.
    void expectNeverHeld() const
    {
        constexpr auto limit = 5s / 10ms;
        EXPECT_LT(longestStill, limit) << "the window's event loop slept without turning while another thread of "
                                          "its process ticked that often (every 10 ms)";
    }
};

ProcessFilePicker::Options standInOptions(QWidget* parent)
{
    ProcessFilePicker::Options options;
    options.program = standIn;
    options.asking = [parent](ChooserRequest::Kind) { return parent; };
    // A chooser that answers is never taken for one that does not, however busy the machine.
    options.frontLimit = testing::waitLimit;
    options.silenceLimit = testing::waitLimit;
    return options;
}

// The request and the messages, over arguments and the channel: every value comes back as
// it was sent, however it looks, and neither this program nor Qt takes a value for an
// option; a message counts only once it is whole, however it arrives, and bytes that are
// no message are refused.
TEST(ChooserProtocol, RequestsAndMessagesTravelWhole)
{
    ChooserRequest folder;
    folder.kind = ChooserRequest::Kind::folder;
    folder.title = QStringLiteral("Select Log Folder");
    folder.startFolder = QStringLiteral("-reverse/a=b c/Ünï\ncode");
    folder.transientParent = 0x1c00007;
    folder.channel = 7;
    ChooserRequest file;
    file.kind = ChooserRequest::Kind::file;
    file.title = QStringLiteral("--title=-style");
    file.startFolder = QStringLiteral("/data/calibrations ");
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
                                     QStringList{QStringLiteral("--choose-file"), QStringLiteral("--channel=-1")},
                                     QStringList{QStringLiteral("--choose-folder"), QStringLiteral("--filter=*.csv")}})
        EXPECT_THROW(chooserRequest(wrong), ChooserArgumentError) << wrong.join(u' ').toStdString();

    const auto answer = [](ChooserAnswer::Kind kind, const QString& text) {
        return ChooserMessage{ChooserMessage::Kind::answer, ChooserAnswer{kind, text}};
    };
    ChooserMessage shown{ChooserMessage::Kind::shown, {}};
    shown.window = 0x1c00007;
    const std::vector<ChooserMessage> messages{
        {ChooserMessage::Kind::raised, {}},
        shown,
        {ChooserMessage::Kind::alive, {}},
        answer(ChooserAnswer::Kind::chosen, QStringLiteral("/data/line\nbreak/Ünïcode\n")),
        answer(ChooserAnswer::Kind::chosen, QStringLiteral("/data/logs ")),
        answer(ChooserAnswer::Kind::cancelled, {}),
        answer(ChooserAnswer::Kind::refused, QStringLiteral("the path holds a name that is not UTF-8")),
        {ChooserMessage::Kind::raised, {}},
    };
    QByteArray stream;
    for (const ChooserMessage& message : messages)
        stream += chooserMessageBytes(message);
    // Whole, and a byte at a time: a message is taken only once its last byte is there.
    for (const qsizetype piece : {stream.size(), qsizetype(1)}) {
        SCOPED_TRACE(piece);
        QByteArray received;
        std::vector<ChooserMessage> taken;
        for (qsizetype at = 0; at < stream.size(); at += piece) {
            received += stream.mid(at, piece);
            while (const auto message = takeChooserMessage(received))
                taken.push_back(*message);
        }
        EXPECT_EQ(taken, messages);
        EXPECT_TRUE(received.isEmpty());
    }
    for (const QByteArray& garbage : {QByteArray("/tmp/junk\nanswer chosen 3\nabc"), QByteArray("answer chosen x\n"),
                                      QByteArray("answer maybe 0\n"), QByteArray("answer chosen 99999999\n"),
                                      QByteArray("shown -1\n"), QByteArray("shown 99999999999999999999\n"),
                                      QByteArray(200, 'x')}) {
        QByteArray received = garbage;
        EXPECT_THROW(takeChooserMessage(received), ChooserMessageError) << garbage.toStdString();
    }
}

class ProcessFilePickerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // No chooser is left behind by any test, not even one ended and not waited for.
        EXPECT_TRUE(spinUntil([] { return liveChoosers().empty(); }));
        window.expectNeverHeld();
    }

    QString folderPath() const { return world.dir.filePath(QStringLiteral("logs")); }

    std::unique_ptr<QuorvelViewModel> makeModel(std::shared_ptr<FilePicker> picker)
    {
        Dependencies deps = world.dependencies();
        deps.filePicker = std::move(picker);
        return std::make_unique<QuorvelViewModel>(deps);
    }

    testing::TestWorld world;
    testing::ScopedEnvironment environment;
    WatchedWindow window;
};

// Whatever the user does in the chooser reaches the task that asked, of either kind, as it
// was chosen (white space at the ends of a name is part of it), whatever else the chooser
// writes to its standard output.
TEST_F(ProcessFilePickerTest, TheUsersAnswerReachesTheAskingTask)
{
    fs::create_directories(world.dir.path() / "logs");
    fs::create_directories(world.dir.path() / "logs ");
    struct Case {
        const char* name;
        ChooserRequest::Kind kind;
        QString script;
        std::optional<QString> expected;
        QString noise;  // what a library of the chooser writes to its standard output
    };
    const QString spaced = folderPath() + u' ';
    const Case cases[] = {
        {"folder typed", ChooserRequest::Kind::folder, QStringLiteral("type:") + folderPath(), folderPath(), {}},
        {"folder it opened in", ChooserRequest::Kind::folder, QStringLiteral("accept"), world.dir.filePath(), {}},
        {"folder with a space at its end", ChooserRequest::Kind::folder, QStringLiteral("type:") + spaced, spaced, {}},
        {"folder cancelled", ChooserRequest::Kind::folder, QStringLiteral("cancel"), std::nullopt, {}},
        {"file typed", ChooserRequest::Kind::file, QStringLiteral("type:") + calibrationFile, calibrationFile,
         QStringLiteral("/tmp/junk\n")},
        {"file cancelled", ChooserRequest::Kind::file, QStringLiteral("cancel"), std::nullopt,
         QStringLiteral("answer chosen 4\n/etc")},
    };
    ProcessFilePicker picker(standInOptions(&window.widget));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        environment.set("QUORVEL_CHOOSER_SCRIPT", c.script);
        environment.set("QUORVEL_CHOOSER_NOISE", c.noise);
        const auto outcome =
            c.kind == ChooserRequest::Kind::folder
                ? outcomeOf(picker.chooseFolder(QStringLiteral("Select Log Folder"), world.dir.filePath()))
                : outcomeOf(picker.chooseFile(QStringLiteral("Import Calibration CSV"),
                                              {QStringLiteral("Comma-separated text (*.csv)")}, world.dir.filePath()));
        ASSERT_TRUE(spinUntil([&] { return outcome->ended; }));
        EXPECT_EQ(outcome->failure.toStdString(), "");
        EXPECT_EQ(outcome->answer, c.expected);
    }
}

// A name the dialog could not read as text (not UTF-8: Qt reads it with U+FFFD) is refused
// with the reason: the log folder stays, no folder of that text is made, nothing is
// imported. A name that really holds U+FFFD is taken.
TEST_F(ProcessFilePickerTest, ANameThatCannotBeCarriedAsTextIsRefusedWithTheReason)
{
    const fs::path dir = world.dir.path();
    fs::create_directories(dir / "caf\xe9");
    fs::copy_file(fixtures / "probe_reference.csv", dir / "caf\xe9.csv");
    fs::create_directories(dir / "real \xef\xbf\xbd");  // U+FFFD, in UTF-8
    const QString unreadable = world.dir.filePath(QStringLiteral("caf\uFFFD"));
    const QString before = world.dir.filePath(QStringLiteral("before"));

    auto vm = makeModel(std::make_shared<ProcessFilePicker>(standInOptions(&window.widget)));
    vm->setLogFolderPath(before);
    environment.set("QUORVEL_CHOOSER_SCRIPT", QStringLiteral("pick:") + unreadable);
    ASSERT_TRUE(testing::await(vm->chooseLogFolder()));
    EXPECT_EQ(vm->logFolderPath(), before);
    EXPECT_TRUE(vm->latestConsoleWarning().endsWith(
        QStringLiteral("[Logging] Cannot choose the log folder: the path of the chosen folder, ") + unreadable +
        QStringLiteral(", holds a name that is not UTF-8 and cannot be read as text; rename it, or choose another "
                       "folder.")))
        << vm->latestConsoleWarning().toStdString();
    // Nothing that log could go to was made.
    EXPECT_FALSE(fs::exists(dir / "caf\xef\xbf\xbd"));

    environment.set("QUORVEL_CHOOSER_SCRIPT", QStringLiteral("pick:") + unreadable + QStringLiteral(".csv"));
    ASSERT_TRUE(testing::await(vm->importCalibrationCSV()));
    EXPECT_TRUE(vm->calibrationLibraryStatusIsError());
    EXPECT_TRUE(vm->calibrationLibraryStatus().startsWith(
        QStringLiteral("Nothing was imported: the path of the chosen file, ") + unreadable +
        QStringLiteral(".csv, holds")))
        << vm->calibrationLibraryStatus().toStdString();
    EXPECT_TRUE(vm->calibrationDefinitions().empty());

    const QString real = world.dir.filePath(QStringLiteral("real \uFFFD"));
    environment.set("QUORVEL_CHOOSER_SCRIPT", QStringLiteral("pick:") + real);
    ASSERT_TRUE(testing::await(vm->chooseLogFolder()));
    EXPECT_EQ(vm->logFolderPath(), real);
}

// A chooser that cannot be started, ends without an answer or crashes is a failure that
// says why; the model shows it where the user asked: the log folder's on the main window's
// status line (a console warning), the import's on the library's status line.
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
        {"ended without an answer", QStringLiteral("/bin/false"), {},
         QStringLiteral("the chooser ended without an answer, exit code 1")},
        {"crashed", standIn, QStringLiteral("crash"), QStringLiteral("the chooser stopped unexpectedly (Aborted)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        environment.set("QUORVEL_CHOOSER_SCRIPT", c.script);
        ProcessFilePicker::Options options = standInOptions(&window.widget);
        options.program = c.program;
        auto vm = makeModel(std::make_shared<ProcessFilePicker>(options));

        ASSERT_TRUE(testing::await(vm->chooseLogFolder()));
        EXPECT_TRUE(
            vm->latestConsoleWarning().contains(QStringLiteral("[Logging] Cannot choose the log folder: ") + c.failure))
            << vm->latestConsoleWarning().toStdString();
        ASSERT_TRUE(testing::await(vm->importCalibrationCSV()));
        EXPECT_TRUE(vm->calibrationLibraryStatusIsError());
        EXPECT_TRUE(vm->calibrationLibraryStatus().startsWith(QStringLiteral("Nothing was imported: ") + c.failure))
            << vm->calibrationLibraryStatus().toStdString();
        EXPECT_TRUE(vm->calibrationLibraryStatus().endsWith(u'.')) << vm->calibrationLibraryStatus().toStdString();
        EXPECT_TRUE(vm->calibrationDefinitions().empty());
    }
}

// A chooser that stops answering (stopped, as a debugger stops it) is given up once it has
// been silent for its limit, whenever it stops: before its dialog shows, with its dialog
// shown before the window has heard so, or after. The model says so where the user asked,
// and the chooser ends.
TEST_F(ProcessFilePickerTest, AChooserThatStopsAnsweringIsGivenUpWheneverItStops)
{
    struct Case {
        const char* stop;  // QUORVEL_CHOOSER_STOP of the stand-in
        bool import;       // the calibration import's chooser, else the log folder's
    };
    const Case cases[] = {{"before-dialog", true}, {"unreported", false}, {"reported", true}};
    ProcessFilePicker::Options options = standInOptions(&window.widget);
    options.silenceLimit = 5s;  // long enough for a chooser to start on a busy machine, in a checked build too
    auto vm = makeModel(std::make_shared<ProcessFilePicker>(options));
    environment.set("QUORVEL_CHOOSER_SCRIPT", {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop);
        environment.set("QUORVEL_CHOOSER_STOP", QString::fromLatin1(c.stop));
        bool done = false;
        [](QuorvelViewModel& vm, bool import, bool& done) -> QCoro::Task<> {
            if (import)
                co_await vm.importCalibrationCSV();
            else
                co_await vm.chooseLogFolder();
            done = true;
        }(*vm, c.import, done);
        const pid_t chooser = theChooser();
        ASSERT_TRUE(spinUntil([&] { return processState(chooser) == "T" || done; })) << "the chooser never stopped";
        ASSERT_TRUE(spinUntil([&] { return done; }));
        if (c.import) {
            EXPECT_EQ(vm->calibrationLibraryStatus().toStdString(),
                      "Nothing was imported: the chooser stopped answering, so it was closed.");
            EXPECT_TRUE(vm->calibrationLibraryStatusIsError());
        } else {
            EXPECT_TRUE(vm->latestConsoleWarning().endsWith(QStringLiteral(
                "[Logging] Cannot choose the log folder: the chooser stopped answering, so it was closed.")))
                << vm->latestConsoleWarning().toStdString();
        }
        EXPECT_TRUE(spinUntil([] { return liveChoosers().empty(); })) << "the stopped chooser was not ended";
    }
    environment.set("QUORVEL_CHOOSER_STOP", {});
}

// A chooser the user ended as one ends a program that hangs (the window manager's "End
// Process", Ctrl+C, a closed terminal) was closed without a choice; one that crashed says
// so, without the program's path. The crash here is an illegal instruction (what a trap
// raises): the address sanitizer of a checked build leaves that signal to the program,
// while it takes a SIGSEGV itself and ends the program by abort().
TEST_F(ProcessFilePickerTest, AChooserTheUserEndedIsClosedNotCrashed)
{
    struct Case {
        int signal;
        QString failure;
    };
    const Case cases[] = {{SIGTERM, {}},
                          {SIGKILL, {}},
                          {SIGINT, {}},
                          {SIGHUP, {}},
                          {SIGILL, QStringLiteral("the chooser stopped unexpectedly (Illegal instruction)")}};
    environment.set("QUORVEL_CHOOSER_SCRIPT", {});  // the user leaves it open
    ProcessFilePicker picker(standInOptions(&window.widget));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        const auto outcome = outcomeOf(picker.chooseFolder(QStringLiteral("Select Log Folder"), {}));
        const pid_t chooser = theChooser();
        ASSERT_GT(chooser, 0);
        ASSERT_EQ(::kill(chooser, c.signal), 0);
        ASSERT_TRUE(spinUntil([&] { return outcome->ended; }));
        EXPECT_EQ(outcome->answer, std::nullopt);
        EXPECT_EQ(outcome->failure.toStdString(), c.failure.toStdString());
        ASSERT_TRUE(spinUntil([] { return liveChoosers().empty(); }));
    }
}

// A second press while a chooser of its kind is open brings that chooser to the front and
// chooses nothing itself; one of each kind opens side by side; and none outlives what the
// model needs: the quit's shutdown ends them, and so does the model's end. Each task then
// chooses nothing.
TEST_F(ProcessFilePickerTest, NoChooserOutlivesTheModelThatAskedForIt)
{
    environment.set("QUORVEL_CHOOSER_SCRIPT", {});  // the user leaves it open
    auto picker = std::make_shared<ProcessFilePicker>(standInOptions(&window.widget));
    auto vm = makeModel(picker);
    vm->setLogFolderPath(folderPath());
    const auto chooseFolder = [&] { return outcomeOf(picker->chooseFolder(QStringLiteral("Select Log Folder"), {})); };
    const auto chooseFile = [&] {
        return outcomeOf(picker->chooseFile(QStringLiteral("Import Calibration CSV"), {}, {}));
    };

    const auto folder = chooseFolder();
    const pid_t first = theChooser();
    const auto again = chooseFolder();
    EXPECT_TRUE(spinUntil([&] { return again->ended; }));
    EXPECT_EQ(again->answer, std::nullopt);
    EXPECT_EQ(again->failure.toStdString(), "");
    EXPECT_EQ(liveChoosers(), std::vector<pid_t>{first});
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

// A press while the open chooser does not answer (stopped here, as a debugger or the
// shell's job control stops it) gives that one up, opens a new one and says so: the log
// folder's on the main window's status line, the import's on the library's. The new one
// works, and the stopped one ends.
TEST_F(ProcessFilePickerTest, APressReplacesAChooserThatDoesNotAnswerAndSaysSo)
{
    ProcessFilePicker::Options options = standInOptions(&window.widget);
    options.frontLimit = 200ms;  // a stopped chooser never answers, however long it is given
    auto vm = makeModel(std::make_shared<ProcessFilePicker>(options));
    QStringList statuses;
    QObject::connect(vm.get(), &QuorvelViewModel::calibrationLibraryStatusChanged,
                     [&] { statuses << vm->calibrationLibraryStatus(); });
    fs::create_directories(world.dir.path() / "logs");

    for (const bool import : {false, true}) {
        SCOPED_TRACE(import ? "import" : "log folder");
        environment.set("QUORVEL_CHOOSER_SCRIPT", {});
        const auto press = [&] { import ? vm->importCalibrationCSV() : vm->chooseLogFolder(); };
        press();
        const pid_t stopped = theChooser();
        ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
        ASSERT_TRUE(spinUntil([&] { return processState(stopped) == "T"; }));

        environment.set("QUORVEL_CHOOSER_SCRIPT", QStringLiteral("type:") + (import ? calibrationFile : folderPath()));
        press();
        if (import) {
            ASSERT_TRUE(spinUntil([&] { return vm->calibrationDefinitions().size() == 1; }));
            EXPECT_TRUE(statuses.contains(fileChooserReplaced)) << statuses.join(u'\n').toStdString();
        } else {
            ASSERT_TRUE(spinUntil([&] { return vm->logFolderPath() == folderPath(); }));
            EXPECT_TRUE(vm->latestConsoleWarning().endsWith(logFolderReplaced)) << vm->latestConsoleWarning().toStdString();
        }
        EXPECT_TRUE(spinUntil([&] { return liveChoosers().empty(); })) << "the stopped chooser was not ended";
    }
}

// A press that waits for the open chooser to come to the front opens nothing once that
// chooser goes meanwhile with the model (the application quits): no chooser is left that
// nobody would end.
TEST_F(ProcessFilePickerTest, APressWaitingWhenTheModelGoesOpensNothing)
{
    environment.set("QUORVEL_CHOOSER_SCRIPT", {});
    ProcessFilePicker picker(standInOptions(&window.widget));
    const auto first = outcomeOf(picker.chooseFolder(QStringLiteral("Select Log Folder"), {}));
    const pid_t stopped = theChooser();
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    ASSERT_TRUE(spinUntil([&] { return processState(stopped) == "T"; }));
    const auto waiting = outcomeOf(picker.chooseFolder(QStringLiteral("Select Log Folder"), {}));
    picker.abandonChoosers();
    ASSERT_TRUE(spinUntil([&] { return first->ended && waiting->ended; }));
    EXPECT_EQ(waiting->answer, std::nullopt);
    EXPECT_EQ(waiting->failure.toStdString(), "");
    EXPECT_TRUE(spinUntil([] { return liveChoosers().empty(); })) << "a chooser was opened for nobody";
}

// A chooser goes with the window that asked for it, however that window goes; its task
// chooses nothing and says nothing.
TEST_F(ProcessFilePickerTest, AChooserEndsWithTheWindowThatAskedForIt)
{
    struct Case {
        const char* name;
        void (*end)(std::unique_ptr<QWidget>& window);
    };
    const Case cases[] = {
        {"closed", [](std::unique_ptr<QWidget>& window) { window->close(); }},
        {"hidden", [](std::unique_ptr<QWidget>& window) { window->hide(); }},
        {"deleted", [](std::unique_ptr<QWidget>& window) { window.reset(); }},
    };
    environment.set("QUORVEL_CHOOSER_SCRIPT", {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto asking = std::make_unique<QWidget>();
        asking->show();
        ProcessFilePicker picker(standInOptions(asking.get()));
        const auto outcome = outcomeOf(picker.chooseFile(QStringLiteral("Import Calibration CSV"), {}, {}));
        theChooser();
        c.end(asking);
        ASSERT_TRUE(spinUntil([&] { return outcome->ended; }));
        EXPECT_EQ(outcome->answer, std::nullopt);
        EXPECT_EQ(outcome->failure.toStdString(), "");
        EXPECT_TRUE(spinUntil([] { return liveChoosers().empty(); }));
    }
}

// A calibration file chosen in a chooser that was open when a log began is not imported,
// and the library says so, naming the file.
TEST_F(ProcessFilePickerTest, AFileChosenAsALogBeganIsNotDroppedInSilence)
{
    auto vm = makeModel(std::make_shared<ProcessFilePicker>(standInOptions(&window.widget)));
    const QString gate = world.dir.filePath(QStringLiteral("answer-now"));
    environment.set("QUORVEL_CHOOSER_GATE", gate);
    environment.set("QUORVEL_CHOOSER_SCRIPT", QStringLiteral("type:") + calibrationFile);
    bool done = false;
    [](QuorvelViewModel& vm, bool& done) -> QCoro::Task<> {
        co_await vm.importCalibrationCSV();
        done = true;
    }(*vm, done);
    theChooser();
    Access::setLogging(*vm, true);
    std::ofstream(gate.toStdString()) << "go";
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(vm->calibrationLibraryStatus().toStdString(),
              (QStringLiteral("Import failed: ") + calibrationFile +
               QStringLiteral(" was not imported: a log began while the file was being chosen."))
                  .toStdString());
    EXPECT_TRUE(vm->calibrationLibraryStatusIsError());
    EXPECT_TRUE(vm->calibrationDefinitions().empty());
    Access::setLogging(*vm, false);
}

// The import chooser opens in the Documents folder at first, then in the folder of the
// file chosen last: a name typed alone is found there.
TEST_F(ProcessFilePickerTest, TheImportChooserOpensWhereTheLastFileWasChosen)
{
    const fs::path home = world.dir.path() / "home";
    fs::create_directories(home / "Documents");
    fs::copy_file(fixtures / "probe_cr.csv", home / "Documents" / "first.csv");
    environment.set("HOME", QString::fromStdString(home.string()));
    environment.set("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").string()));  // no user-dirs.dirs
    auto vm = makeModel(std::make_shared<ProcessFilePicker>(standInOptions(&window.widget)));
    struct Step {
        QString typed;
        const char* what;
    };
    const Step steps[] = {
        {QStringLiteral("first.csv"), "a name alone, in Documents"},
        {calibrationFile, "a whole path, elsewhere"},
        {QStringLiteral("probe_bom_crlf.csv"), "a name alone, where the last one was"},
    };
    std::size_t count = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        environment.set("QUORVEL_CHOOSER_SCRIPT", QStringLiteral("type:") + step.typed);
        ASSERT_TRUE(testing::await(vm->importCalibrationCSV()));
        // A name the chooser could not find where it opened would have imported nothing.
        EXPECT_EQ(vm->calibrationDefinitions().size(), ++count) << vm->calibrationLibraryStatus().toStdString();
    }
}

// A chooser whose window's process is killed ends with it.
TEST(ChooserOfAKilledWindow, EndsWithTheWindowsProcess)
{
    QProcess window;
    window.setProcessChannelMode(QProcess::ForwardedChannels);
    window.start(asker, {standIn});
    ASSERT_TRUE(window.waitForStarted(testing::waitLimit.count()));
    const pid_t windowPid = static_cast<pid_t>(window.processId());
    // The window's chooser: a stand-in whose parent is that process.
    pid_t chooser = 0;
    unsigned long long chooserStart = 0;
    ASSERT_TRUE(spinUntil([&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const pid_t pid = std::atoi(entry.path().filename().c_str());
            const auto stat = pid > 0 ? testing::processStat(pid) : std::nullopt;
            if (stat && stat->name == "chooser_standin" && stat->parent == windowPid) {
                chooser = pid;
                chooserStart = stat->startTime;
            }
        }
        return chooser != 0;
    })) << "the window never opened its chooser";

    ASSERT_EQ(::kill(windowPid, SIGKILL), 0);
    ASSERT_TRUE(window.waitForFinished(testing::waitLimit.count()));
    // Gone, or ended and waiting for whoever adopted it to reap it (once reaped, its pid may
    // name another process).
    EXPECT_TRUE(spinUntil([&] {
        const std::string state = processState(chooser, chooserStart);
        return state.empty() || state == "Z" || state == "X";
    })) << "the chooser outlived its window's process";
}

// "..." pressed after the chooser has sent its whole answer and gone, before the window
// has read it: the answer counts (the folder applies), nothing is said to have not
// answered, and no new chooser opens.
TEST_F(ProcessFilePickerTest, AnAnswerSentBeforeTheNextPressCounts)
{
    const QString chosen = folderPath();
    fs::create_directories(chosen.toStdString());
    auto vm = makeModel(std::make_shared<ProcessFilePicker>(standInOptions(&window.widget)));
    environment.set("QUORVEL_CHOOSER_SCRIPT", QStringLiteral("type:") + chosen);
    const QString gate = world.dir.filePath(QStringLiteral("answer-now"));
    environment.set("QUORVEL_CHOOSER_GATE", gate);
    vm->chooseLogFolder();
    const pid_t chooser = theChooser();
    const unsigned long long started = testing::processStat(chooser)->startTime;
    // The window's loop does not turn from here to the next press, as when the press comes
    // before the window has handled what arrived.
    std::ofstream(gate.toStdString()) << "go";
    const auto deadline = std::chrono::steady_clock::now() + testing::waitLimit;
    while (stillRunning(chooser, started) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(stillRunning(chooser, started)) << "the chooser never answered";
    vm->chooseLogFolder();
    EXPECT_TRUE(spinUntil([&] { return vm->logFolderPath() == chosen; })) << vm->logFolderPath().toStdString();
    EXPECT_FALSE(world.console->contains(logFolderReplaced));
    for (const pid_t live : liveChoosers())
        EXPECT_EQ(live, chooser) << "a new chooser opened";
}

// A pause of the window's own loop, longer than the silence limit and at a moment when the
// chooser has answered every question, is no silence of the chooser's: it is kept, and its
// answer counts.
TEST_F(ProcessFilePickerTest, APauseOfTheWindowIsNoSilenceOfTheChooser)
{
    const QString chosen = folderPath();
    fs::create_directories(chosen.toStdString());
    environment.set("QUORVEL_CHOOSER_SCRIPT", QStringLiteral("type:") + chosen);
    const QString gate = world.dir.filePath(QStringLiteral("answer-now"));
    environment.set("QUORVEL_CHOOSER_GATE", gate);
    ProcessFilePicker::Options options = standInOptions(&window.widget);
    // Its silence counts from its start: long enough for a start on a busy machine, in a
    // checked build too.
    options.silenceLimit = 5s;
    ProcessFilePicker picker(options);
    const auto folder = outcomeOf(picker.chooseFolder(QStringLiteral("Select Log Folder"), world.dir.filePath()));
    ASSERT_NE(theChooser(), 0);
    // Questions asked and answered for a while: its dialog shows meanwhile, which nothing
    // outside the window's run can see, so the loop turns for one limit.
    spinUntil([&] { return folder->ended; }, options.silenceLimit);
    ASSERT_FALSE(folder->ended) << folder->failure.toStdString();
    // The window's thread busy, its loop not turning, for longer than the limit.
    const auto busyUntil = std::chrono::steady_clock::now() + options.silenceLimit * 3 / 2;
    while (std::chrono::steady_clock::now() < busyUntil) {
    }
    std::ofstream(gate.toStdString()) << "go";
    ASSERT_TRUE(spinUntil([&] { return folder->ended; }));
    EXPECT_EQ(folder->failure.toStdString(), "");
    EXPECT_EQ(folder->answer, chosen);
}

// A chooser that does not end when told to is killed once its grace has passed.
TEST_F(ProcessFilePickerTest, AChooserThatWillNotEndIsKilled)
{
    environment.set("QUORVEL_CHOOSER_SCRIPT", QStringLiteral("stubborn"));
    ProcessFilePicker::Options options = standInOptions(&window.widget);
    options.endGrace = 100ms;
    ProcessFilePicker picker(options);
    const auto folder = outcomeOf(picker.chooseFolder(QStringLiteral("Select Log Folder"), world.dir.filePath()));
    // Told to end only once it ignores being told (which it does once it has frozen).
    const auto ignoresTerminate = [] {
        const std::vector<pid_t> choosers = liveChoosers();
        if (choosers.size() != 1) return false;
        const auto status = testing::readProcFile("/proc/" + std::to_string(choosers.front()) + "/status");
        const auto at = status ? status->find("SigIgn:") : std::string::npos;
        if (at == std::string::npos) return false;
        return ((std::stoull(status->substr(at + 7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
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
        picker = std::make_shared<ProcessFilePicker>(pickerOptions());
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
    virtual ProcessFilePicker::Options pickerOptions() { return standInOptions(&window.widget); }

    fs::path home() const { return world.dir.path() / "home"; }
    QString homePath() const { return QString::fromStdString(home().string()); }
    QString local() const { return homePath() + QStringLiteral("/runs"); }

    QuorvelViewModel& makeModel()
    {
        vm = ProcessFilePickerTest::makeModel(picker);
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
    ProcessFilePicker::Options pickerOptions() override
    {
        ProcessFilePicker::Options options = HeldByTheShare::pickerOptions();
        options.frontLimit = 200ms;  // a chooser the share holds never answers, however long it is given
        return options;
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

// With the stored log folder on the share, the chooser opens in the Documents folder (here
// the home); the folder picked there applies as soon as the chooser answers, though its
// process cannot end while its look-up of the stored folder is held, and the next "..."
// opens a chooser that works.
TEST_F(HeldForGoodByTheShare, AChoiceAppliesAtOnceWhileTheStoredFolderHangs)
{
    fs::create_directories(local().toStdString());
    QuorvelViewModel& model = makeModel();
    model.setLogFolderPath(share->hungPath(QStringLiteral("logs")));
    const auto picked = chooseLogFolder(QStringLiteral("accept"));
    ASSERT_TRUE(spinUntil([&] { return *picked; }));
    EXPECT_EQ(model.logFolderPath(), homePath());
    EXPECT_EQ(liveChoosers().size(), 1u) << "held by its look-up, it cannot have ended yet";
    EXPECT_GT(share->heldNow(), 0);

    const auto next = chooseLogFolder(QStringLiteral("type:") + local());
    ASSERT_TRUE(spinUntil([&] { return *next; }));
    EXPECT_EQ(model.logFolderPath(), local());

    share->release();
    EXPECT_TRUE(spinUntil([] { return liveChoosers().empty(); }));
}

// A chooser the share froze (a path typed into it) does not come to the front when asked:
// the next "..." gives it up, says so and opens one that works, while the frozen one still
// cannot end.
TEST_F(HeldForGoodByTheShare, APressReplacesAChooserTheShareFroze)
{
    fs::create_directories(local().toStdString());
    QuorvelViewModel& model = makeModel();
    model.setLogFolderPath(local());
    const auto frozen = chooseLogFolder(QStringLiteral("type:") + share->hungPath(QStringLiteral("new")));
    // Frozen only once its main thread waits on the share: a thread of the dialog's own that
    // looks up files may be held first, while the chooser still answers. The main thread
    // waits in the share's request, or behind that thread's look-up of the same name.
    const pid_t chooser = theChooser();
    std::string waitsIn;
    ASSERT_TRUE(spinUntil([&] {
        waitsIn = testing::waitChannel(chooser, chooser);
        for (const char* onTheShare : {"fuse", "request_wait_answer", "d_alloc_parallel"})
            if (waitsIn.find(onTheShare) != std::string::npos) return true;
        return false;
    })) << "the chooser's main thread waits in " << waitsIn << ", not on the share";
    const auto replacing = chooseLogFolder(QStringLiteral("type:") + homePath());
    ASSERT_TRUE(spinUntil([&] { return *frozen && *replacing; }));
    EXPECT_EQ(model.logFolderPath(), homePath());
    EXPECT_TRUE(world.console->contains(logFolderReplaced)) << model.latestConsoleWarning().toStdString();
    // The new one ends once it has answered; held, the frozen one cannot.
    EXPECT_TRUE(spinUntil([] { return liveChoosers().size() == 1; }));

    share->release();
    EXPECT_TRUE(spinUntil([] { return liveChoosers().empty(); }));
}

}  // namespace
}  // namespace quorvel
