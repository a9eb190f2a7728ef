// The real quorvel executable under a display, on a fake USB bus (QUORVEL_TEST_USB_ROOT)
// with simulated scanners and private settings: a terminating signal runs the orderly quit,
// and standard output that goes away, or was never there, ends nothing. Its chooser mode
// is the windows' file chooser. And the application run the same way by a stand-in that
// starts a log (logging_standin), quit while a share holds the log's write: its file ends
// with a whole row once the share answers.
#include "../windows/main/MainWindowTestSupport.h"
#include "support/ChildProcesses.h"
#include "support/ScopedEnvironment.h"
#include "support/StallingLogFiles.h"
#include "support/UnansweringShare.h"

#include "app/ProcessFilePicker.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>

#include <csignal>
#include <functional>
#include <iostream>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel {
namespace {

using testing::spinUntil;

struct RunningApplication {
    QProcess process;
    QString output;
    QString program = QStringLiteral(QUORVEL_BINARY_DIR "/src/app/quorvel");
    QStringList arguments;

    // Standard output and error merged and read into `output`, unless `shellPrefix` starts
    // the program through bash (for redirections of its own); then it is not read.
    // `adjust` changes the environment the program gets after the test's own settings.
    void start(const testing::WindowWorld& world, const QString& shellPrefix = QString(),
               const std::function<void(QProcessEnvironment&)>& adjust = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString base = QString::fromStdString(world.dir.path().string());
        environment.insert(QStringLiteral("QUORVEL_TEST_USB_ROOT"), base);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), base + QStringLiteral("/data"));
        if (adjust) adjust(environment);
        process.setProcessEnvironment(environment);
        if (!shellPrefix.isEmpty()) {
            process.setStandardOutputFile(QProcess::nullDevice());
            process.setStandardErrorFile(QProcess::nullDevice());
            process.start(QStringLiteral("/bin/bash"),
                          {QStringLiteral("-c"), shellPrefix + QStringLiteral(" \"$0\""), program});
            return;
        }
        process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process, &QProcess::readyRead,
                         [this] { output += QString::fromLocal8Bit(process.readAll()); });
        process.start(program, arguments);
    }
    bool said(const QString& text) const { return output.contains(text); }
};

TEST(AppExecutableTest, TerminatingSignalsRunTheOrderlyQuit)
{
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        testing::WindowWorld world;
        sim::ScannerSimulator scanner(testing::simConfig(sim::Family::tm40, 0x41));
        world.bus.plug("ttyACM0", sim::Family::tm40, "SIMEXE", scanner.plugIn());
        scanner.startStreaming(sim::Route::usb);
        RunningApplication app;
        app.start(world);
        ASSERT_TRUE(app.process.waitForStarted(static_cast<int>(testing::waitLimit.count())));
        ASSERT_TRUE(spinUntil([&] { return app.said(QStringLiteral("[Connect][S1] Connected to TM-40")); }))
            << app.output.toStdString();
        ASSERT_EQ(::kill(static_cast<pid_t>(app.process.processId()), signalNumber), 0);
        ASSERT_TRUE(spinUntil([&] { return app.process.state() == QProcess::NotRunning; }))
            << app.output.toStdString();
        EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.process.exitCode(), 0);
        EXPECT_TRUE(app.said(QStringLiteral("[TX][S1][USB] STOP_STREAM (shutdown)"))) << app.output.toStdString();
        EXPECT_TRUE(app.said(QStringLiteral("[Connect][S1] Disconnected."))) << app.output.toStdString();
    }
}

// Displays that offer OpenGL but give this program no context it can draw the chart with, as
// a scanner streams: an X server with indirect GLX off (X.Org's default, Xvfb's too), asked
// for an indirect context as "ssh -X" to a lab PC meets it; and Qt's offscreen platform. The
// chart is drawn without OpenGL, which the console says once; the program runs on with the
// stream and quits in order.
TEST(AppExecutableTest, WhereOpenGlCannotDrawTheChartItIsPaintedWhileAScannerStreams)
{
    struct Display {
        const char* story;
        std::function<void(QProcessEnvironment&)> adjust;
    };
    const Display displays[] = {
        {"indirect GLX refused",
         [](QProcessEnvironment& environment) { environment.insert(QStringLiteral("LIBGL_ALWAYS_INDIRECT"), "1"); }},
        // Qt's offscreen platform beside an X display gives a context too old for the
        // series' shaders; without one, none.
        {"the offscreen platform beside the display",
         [](QProcessEnvironment& environment) {
             environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
         }},
        {"the offscreen platform without a display",
         [](QProcessEnvironment& environment) {
             environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
             environment.remove(QStringLiteral("DISPLAY"));
             environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
         }},
    };
    const QString paintedLine = QStringLiteral(", so the chart is drawn without OpenGL.");
    for (const Display& display : displays) {
        SCOPED_TRACE(display.story);
        testing::WindowWorld world;
        sim::ScannerSimulator scanner(testing::simConfig(sim::Family::tm40, 0x44));
        world.bus.plug("ttyACM0", sim::Family::tm40, "SIMNOGL", scanner.plugIn());
        scanner.startStreaming(sim::Route::usb);
        RunningApplication app;
        app.start(world, QString(), display.adjust);
        ASSERT_TRUE(app.process.waitForStarted(static_cast<int>(testing::waitLimit.count())));
        // The first samples make the chart choose.
        ASSERT_TRUE(spinUntil([&] { return app.said(paintedLine) || app.process.state() == QProcess::NotRunning; }))
            << app.output.toStdString();
        ASSERT_EQ(app.process.state(), QProcess::Running) << app.output.toStdString();
        // A second of the stream into the painted chart (its frame loop draws 30 a second).
        QElapsedTimer streaming;
        streaming.start();
        spinUntil([&] { return streaming.elapsed() >= 1000 || app.process.state() == QProcess::NotRunning; });
        ASSERT_EQ(app.process.state(), QProcess::Running) << app.output.toStdString();
        EXPECT_TRUE(scanner.snapshot().streamRoute.has_value());

        ASSERT_EQ(::kill(static_cast<pid_t>(app.process.processId()), SIGTERM), 0);
        ASSERT_TRUE(spinUntil([&] { return app.process.state() == QProcess::NotRunning; }));
        EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.process.exitCode(), 0);
        EXPECT_EQ(app.output.count(paintedLine), 1) << app.output.toStdString();
        EXPECT_FALSE(app.said(QStringLiteral("QOpenGLWindow"))) << app.output.toStdString();
    }
}

TEST(AppExecutableTest, ReaderOfStandardOutputGoingAwayEndsNothing)
{
    // As in "quorvel | head -n 1": the reader leaves after the first line, and every console
    // line after that meets a pipe with no reader.
    testing::WindowWorld world;
    sim::ScannerSimulator scanner(testing::simConfig(sim::Family::tm40, 0x42));
    world.bus.plug("ttyACM0", sim::Family::tm40, "SIMPIPE", scanner.plugIn());
    scanner.startStreaming(sim::Route::usb);
    // Standard output is a pipe of the test's own, whose reading end it can really close.
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int writeEnd = ::fcntl(ends[1], F_DUPFD, 10);  // inherited, unlike the original
    ::close(ends[1]);
    RunningApplication app;
    app.start(world, QStringLiteral("exec >&%1").arg(writeEnd));
    ::close(writeEnd);
    ASSERT_TRUE(app.process.waitForStarted(static_cast<int>(testing::waitLimit.count())));
    // Read up to the end of the first line, then leave.
    QByteArray firstLine;
    while (!firstLine.contains('\n')) {
        pollfd readable{ends[0], POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, static_cast<int>(testing::waitLimit.count())), 1);
        char buffer[256];
        const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        firstLine.append(buffer, n);
    }
    ::close(ends[0]);
    // It connects (and says so on the console) all the same.
    ASSERT_TRUE(spinUntil(
        [&] { return !scanner.snapshot().commands.empty() || app.process.state() == QProcess::NotRunning; }));
    ASSERT_EQ(app.process.state(), QProcess::Running) << "ended by signal " << app.process.exitCode();

    // The quit writes its own console lines into the broken pipe, and still runs to its end.
    ASSERT_EQ(::kill(static_cast<pid_t>(app.process.processId()), SIGTERM), 0);
    ASSERT_TRUE(spinUntil([&] { return app.process.state() == QProcess::NotRunning; }));
    EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process.exitCode(), 0);
    // The quit still stopped the stream.
    EXPECT_TRUE(spinUntil([&] { return !scanner.snapshot().streamRoute.has_value(); }));
}

TEST(AppExecutableTest, StartedWithoutStandardInputAndOutputItStillRuns)
{
    // The descriptors a program starts without are the first ones it opens next: without
    // care the display connection would become standard output, and console lines would be
    // written into it.
    testing::WindowWorld world;
    sim::ScannerSimulator scanner(testing::simConfig(sim::Family::tm40, 0x43));
    world.bus.plug("ttyACM0", sim::Family::tm40, "SIMCLOSED", scanner.plugIn());
    RunningApplication app;
    app.start(world, QStringLiteral("exec <&- >&-"));
    ASSERT_TRUE(app.process.waitForStarted(static_cast<int>(testing::waitLimit.count())));
    // Connected: it asked the scanner for its device information.
    ASSERT_TRUE(spinUntil([&] { return !scanner.snapshot().commands.empty(); }));
    const QString fds = QStringLiteral("/proc/%1/fd/").arg(app.process.processId());
    EXPECT_EQ(QFileInfo(fds + QStringLiteral("0")).symLinkTarget(), QStringLiteral("/dev/null"));
    EXPECT_EQ(QFileInfo(fds + QStringLiteral("1")).symLinkTarget(), QStringLiteral("/dev/null"));

    ASSERT_EQ(::kill(static_cast<pid_t>(app.process.processId()), SIGTERM), 0);
    ASSERT_TRUE(spinUntil([&] { return app.process.state() == QProcess::NotRunning; }));
    EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process.exitCode(), 0);
}

// The executable's chooser mode, as the windows start it: a wrong request, or one with no
// window to answer, is refused with the reason; a chooser whose stored folder lies on a
// share that does not answer is the application's own (it looks that folder up, off its
// window's thread), and it ends once it is given up.
TEST(AppExecutableTest, TheChooserModeRefusesAWrongRequestAndEndsWhenGivenUp)
{
    const QString program = QStringLiteral(QUORVEL_BINARY_DIR "/src/app/quorvel");
    struct Wrong {
        QStringList arguments;
        const char* says;
    };
    const Wrong wrongs[] = {
        {{QStringLiteral("--choose-file"), QStringLiteral("--channel=x")}, "not a descriptor: --channel=x"},
        // Started by hand: there is no window to answer.
        {{QStringLiteral("--choose-folder"), QStringLiteral("--title=Logs")},
         "the chooser mode answers only the window that starts it"},
    };
    for (const Wrong& w : wrongs) {
        SCOPED_TRACE(w.says);
        QProcess wrong;
        wrong.setProcessChannelMode(QProcess::MergedChannels);
        wrong.start(program, w.arguments);
        ASSERT_TRUE(wrong.waitForFinished(30000));
        EXPECT_EQ(wrong.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(wrong.exitCode(), 2);
        EXPECT_TRUE(wrong.readAll().contains(w.says));
    }

    testing::TempDir dir;
    testing::UnansweringShare share(dir.path() / "net");
    if (!share.isMounted()) GTEST_SKIP() << share.skipReason().toStdString();
    testing::ScopedEnvironment environment;
    environment.set("HOME", dir.filePath());
    environment.set("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")));
    QWidget window;
    window.show();
    ProcessFilePicker::Options options{program, [&window](ChooserRequest::Kind) -> QWidget* { return &window; }};
    // A chooser that answers is never taken for one that does not, however busy the machine.
    options.silenceLimit = testing::waitLimit;
    ProcessFilePicker picker(options);
    std::optional<std::optional<QString>> answer;
    [](QCoro::Task<std::optional<QString>> task, std::optional<std::optional<QString>>& answer) -> QCoro::Task<> {
        answer = co_await std::move(task);
    }(picker.chooseFolder(QStringLiteral("Select Log Folder"), share.hungPath(QStringLiteral("logs"))), answer);
    ASSERT_TRUE(spinUntil([&] { return share.heldNow() > 0; })) << "the chooser never looked the folder up";
    EXPECT_EQ(testing::liveChildren("quorvel").size(), 1u);

    picker.abandonChoosers();
    ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_TRUE(spinUntil([] { return testing::liveChildren("quorvel").empty(); }));
}

// Three TM-50 at 1 kHz log into a share; the share holds the log's write after its first
// part, which ends inside a row, and the application gets SIGTERM. The window goes without
// waiting for the share and says that the rows already in the file are whole and kept; the
// process stays until the share answers (the kernel's rule), and once it has answered, and
// the process is gone, the file ends with a whole row.
TEST(AppExecutableTest, AQuitWhileAShareHoldsTheLogsWriteLeavesWholeRowsOnceItAnswers)
{
    testing::WindowWorld world;
    // A share that keeps holding a write whose caller is being killed, as a hard-mounted one
    // does.
    testing::UnansweringShare share(world.dir.path() / "net", testing::UnansweringShare::Interrupts::ignored,
                                    3 * testing::waitLimit);
    if (!share.isMounted()) GTEST_SKIP() << share.skipReason().toStdString();
    // What the ending application leaves behind becomes this process's child, to be waited for.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto notSubreaper = qScopeGuard([] { ::prctl(PR_SET_CHILD_SUBREAPER, 0); });
    std::vector<std::unique_ptr<sim::ScannerSimulator>> scanners;
    for (int i = 0; i < 3; ++i) {
        sim::SimConfig config = testing::simConfig(sim::Family::tm50, static_cast<std::uint8_t>(0x51 + i));
        config.settings.rateID = 4;  // 1,000 Hz
        scanners.push_back(std::make_unique<sim::ScannerSimulator>(config));
        world.bus.plug("ttyACM" + std::to_string(i), sim::Family::tm50, "SIMQUIT" + std::to_string(i),
                       scanners.back()->plugIn());
    }
    const std::filesystem::path folder = share.answeringFolder() / "logs";
    const std::filesystem::path file = folder / "Log_File_1.csv";
    RunningApplication app;
    app.program = QStringLiteral(QUORVEL_LOGGING_STAND_IN);
    app.arguments = {QStringLiteral("3"), QString::fromStdString(folder.string())};
    app.start(world);
    ASSERT_TRUE(app.process.waitForStarted(static_cast<int>(testing::waitLimit.count())));
    const auto pid = static_cast<pid_t>(app.process.processId());
    const auto ended = qScopeGuard([&] {
        share.release();
        app.process.waitForFinished(static_cast<int>(testing::waitLimit.count()));
    });
    ASSERT_TRUE(spinUntil([&] { return testing::readLogRows(file).rows >= 100; })) << app.output.toStdString();

    share.holdFilesFromAWriteEndingInsideALine();
    ASSERT_TRUE(spinUntil([&] { return share.heldNow() > 0; }));
    QElapsedTimer quitting;
    quitting.start();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const QString kept =
        QStringLiteral("could not be written to Log_File_1.csv; the rows already in it are whole and kept.");
    ASSERT_TRUE(spinUntil([&] { return app.said(kept); })) << app.output.toStdString();
    // All of the application has ended but the writer's thread, which the share holds.
    ASSERT_TRUE(spinUntil([&] { return testing::processState(pid) == "Z"; })) << testing::processState(pid);
    EXPECT_EQ(app.process.state(), QProcess::Running);
    std::cout << "the quit with a held write ended all but that write in " << quitting.elapsed() << " ms\n";

    share.answerFiles();
    ASSERT_TRUE(spinUntil([&] { return app.process.state() == QProcess::NotRunning; }));
    EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process.exitCode(), 0);
    EXPECT_TRUE(spinUntil([&] { return testing::readLogRows(file).allWhole; }))
        << "the file ends in \"" << testing::readFile(file).substr(testing::readFile(file).rfind('\n') + 1) << '"';
    std::vector<pid_t> cutters;
    EXPECT_TRUE(spinUntil([&] { return !(cutters = testing::liveChildren("log-row-cut")).empty(); }));
    for (const pid_t cutter : cutters)
        EXPECT_TRUE(spinUntil([&] { return ::waitpid(cutter, nullptr, WNOHANG) == cutter; }));
    EXPECT_GE(testing::readLogRows(file).rows, 100u);
}

}  // namespace
}  // namespace quorvel
