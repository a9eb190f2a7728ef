// The real quorvel executable under a display, on a fake USB bus (QUORVEL_TEST_USB_ROOT)
// with simulated scanners and private settings: a terminating signal runs the orderly quit,
// and standard output that goes away, or was never there, ends nothing. Its chooser mode
// is the windows' file chooser.
#include "../windows/main/MainWindowTestSupport.h"
#include "support/ChildProcesses.h"
#include "support/ScopedEnvironment.h"
#include "support/UnansweringShare.h"

#include "app/ProcessFilePicker.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <QFileInfo>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quorvel {
namespace {

using testing::spinUntil;

struct RunningApplication {
    QProcess process;
    QString output;

    // Standard output and error merged and read into `output`, unless `shellPrefix` starts
    // the program through bash (for redirections of its own); then it is not read.
    void start(const testing::WindowWorld& world, const QString& shellPrefix = QString())
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString base = QString::fromStdString(world.dir.path().string());
        environment.insert(QStringLiteral("QUORVEL_TEST_USB_ROOT"), base);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), base + QStringLiteral("/data"));
        process.setProcessEnvironment(environment);
        const QString program = QStringLiteral(QUORVEL_BINARY_DIR "/src/app/quorvel");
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
        process.start(program, {});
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
    ProcessFilePicker picker({program, [&window](ChooserRequest::Kind) -> QWidget* { return &window; }});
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

}  // namespace
}  // namespace quorvel
