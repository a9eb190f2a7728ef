// The real quorvel executable under a display, on a fake USB bus (QUORVEL_TEST_USB_ROOT)
// with simulated scanners and private settings: a terminating signal runs the orderly quit.
#include "../windows/main/MainWindowTestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>

namespace quorvel {
namespace {

using testing::spin;

struct RunningApplication {
    QProcess process;
    QString output;

    void start(const testing::WindowWorld& world)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString base = QString::fromStdString(world.dir.path().string());
        environment.insert(QStringLiteral("QUORVEL_TEST_USB_ROOT"), base);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), base + QStringLiteral("/data"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process, &QProcess::readyRead, [this] { output += QString::fromLocal8Bit(process.readAll()); });
        process.start(QStringLiteral(QUORVEL_BINARY_DIR "/src/app/quorvel"), {});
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
        ASSERT_TRUE(app.process.waitForStarted(10000));
        ASSERT_TRUE(spin([&] { return app.said(QStringLiteral("[Connect][S1] Connected to TM-40")); }, 20000))
            << app.output.toStdString();
        ASSERT_EQ(::kill(static_cast<pid_t>(app.process.processId()), signalNumber), 0);
        ASSERT_TRUE(spin([&] { return app.process.state() == QProcess::NotRunning; }, 10000)) << app.output.toStdString();
        EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.process.exitCode(), 0);
        EXPECT_TRUE(app.said(QStringLiteral("[TX][S1][USB] STOP_STREAM (shutdown)"))) << app.output.toStdString();
        EXPECT_TRUE(app.said(QStringLiteral("[Connect][S1] Disconnected."))) << app.output.toStdString();
    }
}

}  // namespace
}  // namespace quorvel
