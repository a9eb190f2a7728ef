// Logging control on the real view model: the facts a start fixes (file number, rate,
// delimiter, header facts), the start sequence and its cancellations, every stop, and
// whole logs of simulated scanners (two on pseudo-terminals, one on loopback TCP).
#include "SimulatorTestSupport.h"
#include "support/StallingLogFiles.h"

#include "calibration/CalibrationEngine.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSettings>
#include <QTimer>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <tuple>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::spinUntil;
using testing::TestWorld;
using Access = QuorvelViewModelTestAccess;

std::vector<std::string> readLines(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string readText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool hasLine(const std::vector<std::string>& lines, const std::string& wanted)
{
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

DeviceStatusSummary statusWithRate(const std::string& rate, std::optional<int> hertz)
{
    DeviceStatusSummary status;
    status.isStreaming = true;
    status.sampleRate = rate;
    status.sampleRateHz = hertz;
    status.pressureRange = "+/-1 kPa";
    return status;
}

TEST(LoggingFactsTest, NextLogFileTakesTheFirstFreeNumber)
{
    TestWorld world;
    const fs::path folder = world.dir.path() / "logs";
    fs::create_directories(folder);
    EXPECT_EQ(Access::nextLogFileURL(folder), folder / "Log_File_1.csv");
    std::ofstream(folder / "Log_File_1.csv") << "x";
    std::ofstream(folder / "Log_File_2.csv") << "x";
    fs::create_directory(folder / "Log_File_4.csv");  // a folder takes its number too
    EXPECT_EQ(Access::nextLogFileURL(folder), folder / "Log_File_3.csv");
    // A link to nothing still names something: the exclusive create would fail on it.
    fs::create_symlink(folder / "nowhere", folder / "Log_File_3.csv");
    EXPECT_EQ(Access::nextLogFileURL(folder), folder / "Log_File_5.csv");
    // The search ends: with every number up to the last one taken, it says so.
    try {
        Access::nextLogFileURL(folder, 4);
        ADD_FAILURE() << "a fifth name was found among four";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The log folder " + folder.string() + " already holds Log_File_1.csv to Log_File_4.csv.");
    }
}

TEST(LoggingFactsTest, DelimiterPreferenceIsASemicolonOnlyWhenExactlyOne)
{
    TestWorld world;
    QuorvelViewModel vm(world.dependencies());
    QSettings settings(world.settingsFile(), QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("tech.vandrik.quorvel.csvDelimiter")), QVariant(QStringLiteral(",")))
        << "the default stored at construction";
    EXPECT_EQ(vm.csvDelimiterPreference().value(), CSVDelimiterOption::comma);
    for (const auto& [stored, expected] : std::vector<std::pair<QVariant, CSVDelimiterOption>>{
             {QStringLiteral(";"), CSVDelimiterOption::semicolon},
             {QStringLiteral("; "), CSVDelimiterOption::comma},
             {QStringLiteral("\t"), CSVDelimiterOption::comma},
             {QByteArray(";"), CSVDelimiterOption::comma},
             {QVariant(), CSVDelimiterOption::comma},
         }) {
        if (stored.isValid())
            settings.setValue(QStringLiteral("tech.vandrik.quorvel.csvDelimiter"), stored);
        else
            settings.remove(QStringLiteral("tech.vandrik.quorvel.csvDelimiter"));
        settings.sync();
        EXPECT_EQ(vm.csvDelimiterPreference().value(), expected) << stored.toString().toStdString();
    }
}

TEST(LoggingFactsTest, TheFolderChooserStartsAtTheCurrentFolderAsItIsAndOnlyAConfirmedOneCounts)
{
    struct ScriptedFolders : FilePicker {
        QCoro::Task<std::optional<QString>> chooseFolder(QString title, QString start) override
        {
            asked << title + QLatin1Char('|') + start;
            if (meanwhile) meanwhile();
            co_return answer;
        }
        std::optional<QString> answer;
        QStringList asked;
        std::function<void()> meanwhile;  // what happens while the chooser is open
    };
    TestWorld world;
    auto picker = std::make_shared<ScriptedFolders>();
    Dependencies deps = world.dependencies();
    deps.filePicker = picker;
    QuorvelViewModel vm(deps);
    vm.setLogFolderPath(QStringLiteral("  /data/runs \n"));

    vm.chooseLogFolder();  // cancelled
    EXPECT_EQ(picker->asked.value(0), QStringLiteral("Select Log Folder|  /data/runs \n"));
    EXPECT_EQ(vm.logFolderPath(), QStringLiteral("  /data/runs \n"));

    picker->answer = QStringLiteral("/data/chosen");
    vm.chooseLogFolder();
    EXPECT_EQ(vm.logFolderPath(), QStringLiteral("/data/chosen"));
    EXPECT_EQ(QSettings(world.settingsFile(), QSettings::IniFormat)
                  .value(QStringLiteral("tech.vandrik.quorvel.lastLogFolder"))
                  .toString(),
              QStringLiteral("/data/chosen"));

    // A log that began while the chooser was opening keeps its folder, and says so.
    picker->answer = QStringLiteral("/data/later");
    picker->meanwhile = [&] { Access::setLogging(vm, true); };
    vm.chooseLogFolder();
    EXPECT_EQ(vm.logFolderPath(), QStringLiteral("/data/chosen"));
    EXPECT_TRUE(vm.latestConsoleWarning().endsWith(
        QStringLiteral("[Logging] The log folder stays /data/chosen: a log began while the folder was being chosen.")));

    picker->meanwhile = nullptr;
    vm.chooseLogFolder();  // no dialog while a log runs
    EXPECT_EQ(picker->asked.size(), 3);
}

// A pipeline whose worker the test holds, put in place of a session's own: an operation
// that waits for that pipeline surely waits until release(), whatever the machine's load.
// It is released before the model goes (a scope guard in each test), so the pipeline's
// worker can end.
class PipelineHold : public ReadingLogSink {
public:
    // Returns the session's own pipeline, for putting back.
    std::shared_ptr<ScannerAcquisitionPipeline> hold(ScannerSession& session)
    {
        auto own = session.acquisitionPipeline;
        auto held = std::make_shared<ScannerAcquisitionPipeline>(session.sessionID, session.slotID, m_mailbox, *this);
        session.acquisitionPipeline = held;
        (void)held->setLogging(true);
        for (int i = 0; i < 2; ++i)  // a fresh pipeline drops its first frame
            held->sendFrame(PressureFrameSummary{1, {PressureReading{}}}, CommandRoute::tcp);
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_held; });
        return own;
    }
    void release()
    {
        const std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    void enqueue(int, const std::vector<PressureReading>&, const std::vector<CalibrationResult>&) override
    {
        std::unique_lock lock(m_mutex);
        m_held = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
    }

private:
    ScannerAcquisitionMailbox m_mailbox;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
};

// Manual scanners that the model believes connected over TCP, streaming and reporting a
// status. No bytes flow, so every log made here stays at its header unless a test feeds it;
// what is checked is the model's own sequence and state.
struct BelievedScanners {
    TestWorld world;
    std::unique_ptr<QuorvelViewModel> vm;
    fs::path folder;

    explicit BelievedScanners(int count, std::chrono::milliseconds noDataTimeout = std::chrono::seconds(30),
                              const std::function<void(Dependencies&)>& adjust = {})
    {
        Dependencies deps = world.dependencies();
        deps.timing.loggingNoDataTimeout = noDataTimeout;
        if (adjust) adjust(deps);
        vm = std::make_unique<QuorvelViewModel>(deps);
        for (int i = 0; i < count; ++i) {
            vm->addManualTcpScanner();
            ScannerSession& s = *Access::session(*vm, i);
            s.isTcpConnected = true;
            s.isTcpStreaming = true;
            s.latestDeviceStatus = statusWithRate("1000 Hz", 1000);
        }
        folder = world.dir.path() / "logs" / "nested";
        vm->setLogFolderPath(QString::fromStdString(folder.string()));
    }
    ScannerSession& session(int slot) { return *Access::session(*vm, slot); }
    bool idle() const { return !vm->isLogging() && !vm->isLoggingTransitionInProgress(); }
    bool logging() const { return vm->isLogging() && !vm->isLoggingTransitionInProgress(); }
    const testing::RecordingConsole& console() const { return *world.console; }
};

TEST(LoggingStartTest, StartsOverEveryConnectedScannerAndStopsOnceOnRequest)
{
    BelievedScanners f(2);
    DeviceInfoSummary info;
    info.serialNumber = "SN-ONE";
    info.firmwareVersion = "1.12";
    info.sensorModel = "TM-40-A";
    f.session(0).latestDeviceInfo = info;
    f.vm->setLogDescription(QStringLiteral("  wind tunnel  "));

    f.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return f.logging(); }));
    EXPECT_EQ(f.vm->logFileName(), QStringLiteral("Log_File_1.csv"));
    EXPECT_TRUE(f.console().contains(QStringLiteral("[Logging] Started Log_File_1.csv (2 scanner(s), 1000 Hz).")));
    EXPECT_FALSE(f.vm->canStartLogging());

    const auto header = readLines(f.folder / "Log_File_1.csv");
    EXPECT_TRUE(hasLine(header, "Description,  wind tunnel  "));
    EXPECT_TRUE(hasLine(header, "S1_SN,\"SN-ONE\""));
    EXPECT_TRUE(hasLine(header, "S1_FW,V1.12"));
    EXPECT_TRUE(hasLine(header, "S1_OutputMode,TCP"));
    EXPECT_TRUE(hasLine(header, "S2_SN,\"?\""));  // no device information, no USB serial
    EXPECT_TRUE(hasLine(header, "S2_ScannerModel,-"));
    EXPECT_TRUE(hasLine(header, "S2_SampleRate,1000 Hz"));

    f.vm->requestStopLogging();
    f.vm->requestStopLogging();  // a second press while the first runs does nothing
    ASSERT_TRUE(spinUntil([&] { return f.idle(); }));
    EXPECT_EQ(f.console().count(QStringLiteral("[Logging] Stopped.")), 1);
    EXPECT_EQ(f.vm->logFileName(), QStringLiteral("Log_File_1.csv"));  // kept after a stop
    // The user's own stop is no failure: no alert, nothing on the status line.
    EXPECT_TRUE(f.world.alerts->shown.empty());
    EXPECT_TRUE(f.vm->latestConsoleWarning().isEmpty());

    // The next log takes the next number; a blank description is written as such.
    f.vm->setLogDescription(QStringLiteral("   "));
    f.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return f.logging(); }));
    EXPECT_EQ(f.vm->logFileName(), QStringLiteral("Log_File_2.csv"));
    EXPECT_TRUE(hasLine(readLines(f.folder / "Log_File_2.csv"), "Description,No Description"));
    f.vm->requestStopLogging();
    ASSERT_TRUE(spinUntil([&] { return f.idle(); }));
}

// A chosen folder is the one logged to, as it was chosen: white space at the ends of its
// name belongs to it, and its trimmed sibling is neither made nor written.
TEST(LoggingStartTest, TheLogGoesToTheFolderAsItWasChosen)
{
    BelievedScanners f(1);
    const fs::path spaced = f.world.dir.path() / "logs ";
    f.vm->setLogFolderPath(QString::fromStdString(spaced.string()));
    f.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return f.logging(); }));
    EXPECT_TRUE(fs::exists(spaced / "Log_File_1.csv"));
    EXPECT_FALSE(fs::exists(f.world.dir.path() / "logs"));
    f.vm->requestStopLogging();
    ASSERT_TRUE(spinUntil([&] { return f.idle(); }));
}

// The writer's grid follows the rate in hertz the status carries; a scanner that reports a
// rate it has no entry for logs at the default 100 Hz.
TEST(LoggingStartTest, TheLogRunsAtTheReportedRateOrAtTheDefault)
{
    const std::vector<std::tuple<const char*, std::optional<int>, const char*>> cases{
        {"250 Hz", 250, "[Logging] Started Log_File_1.csv (1 scanner(s), 250 Hz)."},
        {"Unknown(7)", std::nullopt, "[Logging] Started Log_File_1.csv (1 scanner(s), 100 Hz)."},
    };
    for (const auto& [text, hertz, started] : cases) {
        SCOPED_TRACE(text);
        BelievedScanners f(1);
        f.session(0).latestDeviceStatus = statusWithRate(text, hertz);
        f.vm->startLogging();
        ASSERT_TRUE(spinUntil([&] { return f.logging(); }));
        EXPECT_TRUE(f.console().contains(QString::fromLatin1(started)));
        EXPECT_TRUE(hasLine(readLines(f.folder / "Log_File_1.csv"), std::string("S1_SampleRate,") + text));
        f.vm->requestStopLogging();
        ASSERT_TRUE(spinUntil([&] { return f.idle(); }));
    }
}

// Each start reads the preference afresh; a log keeps the delimiter it started with.
TEST(LoggingStartTest, EachLogUsesTheDelimiterStoredWhenItStarts)
{
    BelievedScanners f(1);
    f.vm->csvDelimiterPreference().setValue(CSVDelimiterOption::semicolon);
    f.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return f.logging(); }));
    f.vm->csvDelimiterPreference().setValue(CSVDelimiterOption::comma);  // too late for this log
    f.vm->requestStopLogging();
    ASSERT_TRUE(spinUntil([&] { return f.idle(); }));
    EXPECT_TRUE(hasLine(readLines(f.folder / "Log_File_1.csv"), "S1_OutputMode;TCP"));

    f.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return f.logging(); }));
    f.vm->requestStopLogging();
    ASSERT_TRUE(spinUntil([&] { return f.idle(); }));
    EXPECT_TRUE(hasLine(readLines(f.folder / "Log_File_2.csv"), "S1_OutputMode,TCP"));
}

// A refused start names the broken rule and the first scanner that breaks it, on the console
// and on the status line, and changes nothing: no folder made, no file named.
TEST(LoggingStartTest, RefusedStartsNameTheBrokenRuleAndChangeNothing)
{
    struct Case {
        const char* name;
        void (*arrange)(BelievedScanners&);
        const char* reason;
    };
    const Case cases[] = {
        {"rates differ", [](BelievedScanners& f) { f.session(1).latestDeviceStatus = statusWithRate("100 Hz", 100); },
         "S2 reports 100 Hz but S1 1000 Hz: every connected scanner must report the same sample rate."},
        {"one not streaming", [](BelievedScanners& f) { f.session(1).isTcpStreaming = false; },
         "S2 is connected but not streaming: every connected scanner must stream."},
        {"no folder", [](BelievedScanners& f) { f.vm->setLogFolderPath(QStringLiteral("  ")); },
         "No log folder is chosen."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BelievedScanners f(2);
        c.arrange(f);
        f.vm->startLogging();
        const QString line = QStringLiteral("[Logging] Cannot start: ") + QString::fromLatin1(c.reason);
        EXPECT_TRUE(f.console().contains(line)) << f.console().messages().join('\n').toStdString();
        EXPECT_TRUE(f.vm->latestConsoleWarning().endsWith(line));
        EXPECT_TRUE(f.idle());
        EXPECT_EQ(f.vm->logFileName(), QStringLiteral("Not Started"));
        EXPECT_FALSE(fs::exists(f.folder));
    }
    {
        BelievedScanners f(1);
        std::ofstream(f.world.dir.path() / "plain-file") << "x";
        const QString folder = QString::fromStdString((f.world.dir.path() / "plain-file").string());
        f.vm->setLogFolderPath(folder);
        f.vm->startLogging();
        // The folder is looked at off the main thread.
        ASSERT_TRUE(spinUntil([&] { return f.idle(); }));
        EXPECT_TRUE(f.console().containsPrefix(QStringLiteral("[Logging] Cannot create folder ") + folder +
                                               QStringLiteral(": ")));
        EXPECT_EQ(f.vm->logFileName(), QStringLiteral("Not Started"));
    }
}

// A folder where no name can be looked up (here: every path in it is too long; a folder
// that cannot be searched or a failing network folder answers the same way) refuses the
// start at once, with the folder and the reason on the console and in the alert.
TEST(LoggingStartTest, AFolderWhoseNamesCannotBeLookedUpRefusesTheStartWithTheAlert)
{
    BelievedScanners f(1);
    // The folder's own path fits in PATH_MAX (4096 with its end); "/Log_File_1.csv" does not.
    fs::path folder = f.world.dir.path();
    while (folder.string().size() < 4081) {
        const std::size_t room = 4085 - folder.string().size() - 1;  // one for the separator
        folder /= std::string(std::min<std::size_t>(200, room), 'd');
    }
    ASSERT_LE(folder.string().size(), 4095u);
    fs::create_directories(folder);
    const QString folderText = QString::fromStdString(folder.string());
    f.vm->setLogFolderPath(folderText);

    f.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return f.idle(); }));
    EXPECT_EQ(f.vm->logFileName(), QStringLiteral("Not Started"));
    const QString reason = QStringLiteral("The log folder ") + folderText +
                           QStringLiteral(" cannot be searched for a free file name: File name too long.");
    EXPECT_TRUE(f.console().contains(QStringLiteral("[Logging] Cannot start: ") + reason))
        << f.console().messages().join('\n').toStdString();
    ASSERT_TRUE(spinUntil([&] { return !f.world.alerts->shown.empty(); }));
    EXPECT_EQ(f.world.alerts->shown[0].title, QStringLiteral("Logging Stopped"));
    EXPECT_TRUE(f.world.alerts->shown[0].text.endsWith(reason));
}

TEST(LoggingStartTest, AWriterThatCannotCreateTheFileFailsTheStartWithTheAlert)
{
    // A folder that exists but takes no new file, whoever runs the test (root included).
    const fs::path refusing = "/sys/kernel";
    if (!fs::is_directory(refusing)) GTEST_SKIP() << "no sysfs";
    BelievedScanners f(1);
    f.vm->setLogFolderPath(QString::fromStdString(refusing.string()));
    f.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return !f.vm->isLoggingTransitionInProgress(); }));
    EXPECT_FALSE(f.vm->isLogging());
    EXPECT_EQ(f.vm->logFileName(), QStringLiteral("Not Started"));
    ASSERT_TRUE(spinUntil([&] { return !f.world.alerts->shown.empty(); }));
    const AlertRequest& alert = f.world.alerts->shown[0];
    EXPECT_EQ(alert.title, QStringLiteral("Logging Stopped"));
    EXPECT_TRUE(alert.text.startsWith(QStringLiteral("Quorvel could not continue writing the CSV file.\n\n")));
    const QString writerText =
        alert.text.mid(QStringLiteral("Quorvel could not continue writing the CSV file.\n\n").size());
    EXPECT_FALSE(writerText.isEmpty());
    EXPECT_TRUE(f.console().contains(QStringLiteral("[Logging] Failed to start: ") + writerText));
}

TEST(LoggingStartTest, AScannerLostDuringTheStartCancelsItAndTheFileKeepsItsHeader)
{
    // Lost before the writer starts: the loss is recorded and the start gives up at its check.
    BelievedScanners f(2);
    QObject::connect(f.vm.get(), &QuorvelViewModel::logFileNameChanged, f.vm.get(), [&] {
        if (!f.vm->isLoggingTransitionInProgress()) return;
        f.session(1).isTcpConnected = false;
        Access::handleLoggingParticipantDisconnect(*f.vm, 1, QStringLiteral("USB transport error"));
    });
    f.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return !f.vm->isLoggingTransitionInProgress(); }));
    EXPECT_FALSE(f.vm->isLogging());
    EXPECT_TRUE(f.console().contains(
        QStringLiteral("[Logging] Start cancelled: disconnect detected on S2 (USB transport error).")));
    EXPECT_EQ(f.vm->logFileName(), QStringLiteral("Log_File_1.csv"));
    const std::string text = readText(f.folder / "Log_File_1.csv");
    EXPECT_NE(text.find("SysTime_ms,S1_P1"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("SysTime_ms"), text.rfind('\n', text.size() - 2) + 1);  // the column line is the last
    // The user asked for a log and got none: the alert and the status line say why.
    ASSERT_TRUE(spinUntil([&] { return !f.world.alerts->shown.empty(); }));
    EXPECT_EQ(f.world.alerts->shown.front().text,
              QStringLiteral("S2 was disconnected.\n\n"
                             "Start cancelled: disconnect detected on S2 (USB transport error)."));
    EXPECT_TRUE(f.vm->latestConsoleWarning().endsWith(
        QStringLiteral("] [Logging] Start cancelled: disconnect detected on S2 (USB transport error).")));

    // Lost while the pipelines are being switched on: found by the last look, logging is
    // switched off again and the start ends as cancelled. The first scanner's pipeline is
    // one whose worker the test holds, so the start surely waits for it while the loss
    // arrives; the real one is put back afterwards.
    PipelineHold hold;
    BelievedScanners g(2);
    const auto releaseAtEnd = qScopeGuard([&] { hold.release(); });
    std::shared_ptr<ScannerAcquisitionPipeline> realPipeline;
    // The start shows the selected scanner's fresh result just before the writer starts; a
    // different one beforehand makes that a change, the moment the hold goes in.
    Access::setCalibrationView(*g.vm, g.vm->calibrationDefinitions(), g.vm->selectedCalibrationID(),
                               CalibrationResult::invalid("before the start"));
    QObject::connect(g.vm.get(), &QuorvelViewModel::currentCalibrationResultChanged, g.vm.get(), [&] {
        if (!g.vm->isLoggingTransitionInProgress() || realPipeline) return;
        realPipeline = hold.hold(g.session(0));
        QTimer::singleShot(0, g.vm.get(), [&] {
            g.session(0).isTcpConnected = false;
            Access::handleLoggingParticipantDisconnect(*g.vm, 0, QStringLiteral("TCP transport error"));
            hold.release();
        });
    });
    g.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return !g.vm->isLoggingTransitionInProgress(); }));
    ASSERT_TRUE(realPipeline);
    g.session(0).acquisitionPipeline = realPipeline;
    EXPECT_FALSE(g.vm->isLogging());
    EXPECT_TRUE(g.console().contains(
        QStringLiteral("[Logging] Start cancelled: disconnect detected on S1 (TCP transport error).")))
        << g.console().messages().join('\n').toStdString();
    EXPECT_FALSE(g.console().containsPrefix(QStringLiteral("[Logging] Started")));
    // Nothing is left running: the next start is accepted.
    g.session(0).isTcpConnected = true;
    g.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return g.logging(); }));
    g.vm->requestStopLogging();
    ASSERT_TRUE(spinUntil([&] { return g.idle(); }));
}

TEST(LoggingStartTest, AQuitDuringTheStartCancelsItAndClosesEverything)
{
    PipelineHold hold;
    BelievedScanners f(2);
    const auto releaseAtEnd = qScopeGuard([&] { hold.release(); });
    f.vm->start();
    const auto own = hold.hold(f.session(0));  // the start waits for it to reset the charts
    QStringList warnings;
    QObject::connect(f.vm.get(), &QuorvelViewModel::latestConsoleWarningChanged, f.vm.get(),
                     [&] { warnings << f.vm->latestConsoleWarning(); });
    f.vm->startLogging();
    ASSERT_TRUE(f.vm->isLoggingTransitionInProgress());
    QTimer::singleShot(0, f.vm.get(), [&] { hold.release(); });
    await(f.vm->shutdown());
    EXPECT_TRUE(f.console().contains(QStringLiteral("[Logging] Start cancelled: app shutdown.")));
    EXPECT_FALSE(f.console().containsPrefix(QStringLiteral("[Logging] Started")));
    EXPECT_TRUE(f.world.alerts->shown.empty());  // the quit's own doing
    EXPECT_TRUE(warnings.filter(QStringLiteral("[Logging]")).isEmpty()) << warnings.join('\n').toStdString();
    EXPECT_TRUE(f.idle());
    EXPECT_EQ(f.vm->sessionCount(), 0);
    const std::string text = readText(f.folder / "Log_File_1.csv");
    EXPECT_EQ(text.find("SysTime_ms"), text.rfind('\n', text.size() - 2) + 1);  // the header, whole
}

// Stop Logging while the start resets the scanners, its file made: the start ends at its next
// step, as for a quit, and says what it left: the file with its header only. The user's own
// doing: no alert. A second press does nothing; the next start is accepted.
TEST(LoggingStartTest, AStopDuringTheStartEndsItAtItsNextStep)
{
    PipelineHold hold;
    BelievedScanners f(2);
    const auto releaseAtEnd = qScopeGuard([&] { hold.release(); });
    const auto own = hold.hold(f.session(0));  // the start waits for it to reset the charts
    EXPECT_FALSE(f.vm->canStopLogging());
    f.vm->startLogging();
    EXPECT_TRUE(f.vm->canStopLogging());
    ASSERT_TRUE(spinUntil([&] { return f.vm->logFileName() == QStringLiteral("Log_File_1.csv"); }));
    f.vm->requestStopLogging();
    EXPECT_FALSE(f.vm->canStopLogging());
    f.vm->requestStopLogging();
    QTimer::singleShot(0, f.vm.get(), [&] { hold.release(); });
    ASSERT_TRUE(spinUntil([&] { return f.idle(); }));
    const QString line =
        QStringLiteral("[Logging] Start cancelled: stopped before the log began; Log_File_1.csv holds its header only.");
    EXPECT_EQ(f.console().count(line), 1) << f.console().messages().join('\n').toStdString();
    EXPECT_TRUE(f.vm->latestConsoleWarning().endsWith(line));
    EXPECT_FALSE(f.console().containsPrefix(QStringLiteral("[Logging] Started")));
    EXPECT_TRUE(f.world.alerts->shown.empty());
    EXPECT_EQ(f.vm->logFileName(), QStringLiteral("Log_File_1.csv"));
    const std::string text = readText(f.folder / "Log_File_1.csv");
    EXPECT_EQ(text.find("SysTime_ms"), text.rfind('\n', text.size() - 2) + 1);  // the column line is the last

    f.session(0).acquisitionPipeline = own;
    f.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return f.logging(); }));
    EXPECT_TRUE(f.vm->canStopLogging());
    f.vm->requestStopLogging();
    EXPECT_FALSE(f.vm->canStopLogging());
    ASSERT_TRUE(spinUntil([&] { return f.idle(); }));
}

// A quit just after a stop was asked for: that stop ends the log, once, and shutdown waits
// for it rather than starting a second one.
TEST(LoggingStopTest, AQuitDuringAStopLetsThatStopEndTheLog)
{
    PipelineHold hold;
    BelievedScanners f(2);
    const auto releaseAtEnd = qScopeGuard([&] { hold.release(); });
    f.vm->start();
    f.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return f.logging(); }));
    const auto own = hold.hold(f.session(0));  // the stop waits for it to switch logging off
    f.vm->requestStopLogging();
    ASSERT_TRUE(f.vm->isLoggingTransitionInProgress());
    QTimer::singleShot(0, f.vm.get(), [&] { hold.release(); });
    await(f.vm->shutdown());
    EXPECT_EQ(f.console().count(QStringLiteral("[Logging] Stopped.")), 1);
    EXPECT_FALSE(f.console().contains(QStringLiteral("[Logging] Stopped: app shutdown.")));
    EXPECT_TRUE(f.idle());
    EXPECT_EQ(f.vm->sessionCount(), 0);
    EXPECT_EQ(readText(f.folder / "Log_File_1.csv").back(), '\n');
}

// A log that ends without the user's Stop or the quit says so: its reason goes to the
// console, stays on the status line and comes back in the "Logging Stopped" alert.
TEST(LoggingStopTest, NoDataAndTheLossOfALoggedScannerStopWithTheirReasonsAndTheAlert)
{
    {
        BelievedScanners f(1, std::chrono::milliseconds(150));
        f.vm->startLogging();
        // Not waited for while it runs: on a busy machine, the 150 ms may be over before a look.
        ASSERT_TRUE(spinUntil([&] { return f.idle() && !f.world.alerts->shown.empty(); }));
        EXPECT_EQ(f.console().count(QStringLiteral("[Logging] Stopped: no data timeout reached.")), 1);
        EXPECT_EQ(f.vm->latestConsoleWarning(),
                  f.console().lines().filter(QStringLiteral("[Logging] Stopped")).value(0));
        ASSERT_EQ(f.world.alerts->shown.size(), 1u);
        EXPECT_EQ(f.world.alerts->shown[0].title, QStringLiteral("Logging Stopped"));
        EXPECT_EQ(f.world.alerts->shown[0].text,
                  QStringLiteral("Not every scanner sent data in the first 10 seconds of the log.\n\n"
                                 "Stopped: no data timeout reached."));
    }
    {
        BelievedScanners f(3);
        f.vm->startLogging();
        ASSERT_TRUE(spinUntil([&] { return f.logging(); }));
        Access::handleLoggingParticipantDisconnect(*f.vm, 1, QStringLiteral("TCP disconnect"));
        EXPECT_TRUE(f.vm->isLoggingTransitionInProgress());
        ASSERT_TRUE(spinUntil([&] { return f.idle() && !f.world.alerts->shown.empty(); }));
        EXPECT_EQ(f.console().count(QStringLiteral("[Logging] Stopped: disconnect detected on S2 (TCP disconnect).")),
                  1);
        EXPECT_TRUE(f.vm->latestConsoleWarning().endsWith(
            QStringLiteral("] [Logging] Stopped: disconnect detected on S2 (TCP disconnect).")));
        EXPECT_EQ(f.world.alerts->shown[0].text,
                  QStringLiteral("S2 was disconnected.\n\nStopped: disconnect detected on S2 (TCP disconnect)."));
        EXPECT_EQ(f.vm->logFileName(), QStringLiteral("Log_File_1.csv"));
    }
}

// Data rows of a log: every line after the column line.
std::vector<std::string> dataRows(const std::vector<std::string>& lines)
{
    const auto columns =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("SysTime_ms", 0) == 0; });
    if (columns == lines.end()) return {};
    return {columns + 1, lines.end()};
}

// The simulated rig: two TM-40s on pseudo-terminals behind a fake USB bus and a third on
// loopback TCP, all streaming.
struct SimulatedRig {
    TestWorld world;
    std::vector<std::unique_ptr<sim::ScannerSimulator>> scanners;
    std::unique_ptr<FakeUsbBus> bus;
    std::unique_ptr<QuorvelViewModel> vm;
    fs::path folder;

    // `adjust` changes each simulator's configuration (by its index) before it starts, and
    // `pace` how it runs.
    explicit SimulatedRig(std::chrono::milliseconds noDataTimeout = std::chrono::seconds(30),
                          const std::function<void(std::size_t, sim::SimConfig&)>& adjust = {},
                          const std::function<void(std::size_t, sim::ScannerSimulator::Options&)>& pace = {})
    {
        for (std::uint8_t id : {0x11, 0x22, 0x33}) {
            auto config = simConfig(sim::Family::tm40, id);
            config.flow.noisePa = 0.5;
            if (adjust) adjust(scanners.size(), config);
            sim::ScannerSimulator::Options options;
            if (pace) pace(scanners.size(), options);
            scanners.push_back(std::make_unique<sim::ScannerSimulator>(config, options));
        }
        bus = std::make_unique<FakeUsbBus>(world.dir.path());
        bus->plug("ttyACM0", "1998", "SIM-A", scanners[0]->plugIn());
        bus->plug("ttyACM1", "1998", "SIM-B", scanners[1]->plugIn());
        Dependencies deps = offlineDependencies(world);
        deps.discovery = bus->discovery();
        deps.timing.discoveryInterval = std::chrono::milliseconds(20);
        deps.timing.loggingNoDataTimeout = noDataTimeout;
        vm = std::make_unique<QuorvelViewModel>(deps);
        folder = world.dir.path() / "logs";
        vm->setLogFolderPath(QString::fromStdString(folder.string()));
    }
    ~SimulatedRig()
    {
        if (vm) await(vm->shutdown());
    }

    bool connectAll()
    {
        vm->start();
        if (!spinUntil([&] {
                return vm->sessionCount() == 2 && session(0) && session(1) && session(0)->isUsbConnected &&
                       session(1)->isUsbConnected;
            }))
            return false;
        const std::uint16_t port = scanners[2]->listenTcp();
        vm->addManualTcpScanner();
        vm->connectTcp(2, "127.0.0.1", port, 1);
        return spinUntil([&] { return session(2) && session(2)->isTcpConnected; });
    }
    bool streamAll()
    {
        for (int slot : {0, 1, 2}) {
            vm->setSelectedScannerSlotID(slot);
            if (slot == 2)
                vm->startTcpStream();
            else
                vm->startUsbStream();
        }
        // The status asked for after each stream start has come back (so no request is
        // left waiting), and the rates agree.
        return spinUntil([&] {
            for (int slot : {0, 1, 2})
                if (!session(slot)->latestDeviceStatus || !session(slot)->latestDeviceStatus->isStreaming) return false;
            return vm->canStartLogging();
        });
    }
    // Connects and streams every scanner, starts a log and waits until `file` holds `rows`
    // data rows.
    bool streamAndLogUntilRows(const fs::path& file, std::size_t rows)
    {
        if (!connectAll() || !streamAll()) return false;
        vm->startLogging();
        return spinUntil([&] { return logging(); }) &&
               spinUntil([&] { return dataRows(readLines(file)).size() >= rows; });
    }
    const ScannerSession* session(int slot) const { return vm->session(slot); }
    bool idle() const { return !vm->isLogging() && !vm->isLoggingTransitionInProgress(); }
    bool logging() const { return vm->isLogging() && !vm->isLoggingTransitionInProgress(); }
    const testing::RecordingConsole& console() const { return *world.console; }
};

// The steps between consecutive rows of a log that are not one grid step.
std::vector<long long> stepsOffTheGrid(const fs::path& file, long long gridStep)
{
    std::vector<long long> steps;
    long long previous = -1;
    for (const std::string& row : dataRows(readLines(file))) {
        const long long time = std::stoll(row.substr(0, row.find(',')));
        if (previous >= 0 && time - previous != gridStep) steps.push_back(time - previous);
        previous = time;
    }
    return steps;
}

// Scanners that carry each reading's sample time on their channels show which instant every
// cell of a log holds: per row and scanner, the sample time counted from that scanner's
// reading in the first row, less the row's log time.
std::vector<std::vector<long long>> cellOffsets(const fs::path& file, std::size_t scanners)
{
    std::vector<std::vector<long long>> offsets;
    std::vector<long long> first;
    for (const std::string& row : dataRows(readLines(file))) {
        const QStringList cells = QString::fromStdString(row).split(QLatin1Char(','));
        std::vector<long long> sampled;
        for (std::size_t k = 0; k < scanners; ++k)
            sampled.push_back(std::llround(cells.value(static_cast<int>(1 + 8 * k)).toDouble()));
        if (first.empty()) first = sampled;
        std::vector<long long> rowOffsets;
        for (std::size_t k = 0; k < scanners; ++k)
            rowOffsets.push_back(sampled[k] - first[k] - cells.value(0).toLongLong());
        offsets.push_back(std::move(rowOffsets));
    }
    return offsets;
}

// The cells of those offsets that hold another instant than their row's.
std::size_t cellsOfAnotherInstant(const std::vector<std::vector<long long>>& offsets)
{
    std::size_t count = 0;
    for (const auto& row : offsets)
        count += static_cast<std::size_t>(std::count_if(row.begin(), row.end(), [](long long o) { return o != 0; }));
    return count;
}

TEST(LoggingSimulatorTest, ThreeScannersLogAlignedRowsUntilStoppedOrUnplugged)
{
    SimulatedRig rig;
    ASSERT_TRUE(rig.connectAll());
    ASSERT_TRUE(rig.streamAll()) << rig.console().messages().join('\n').toStdString();
    ASSERT_EQ(rig.session(0)->latestDeviceStatus->sampleRate, "100 Hz");  // the simulator's default rate
    const int rate = 100;

    // One real-time stretch: rows follow the clock. The log can hold no more rows than the
    // time from the start request to the end of the stop allows, and no fewer than the
    // time it surely ran (running until the stop request) gives.
    QElapsedTimer elapsed;
    elapsed.start();
    rig.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return rig.logging(); }));
    const qint64 running = elapsed.elapsed();
    spinUntil([] { return false; }, 1500);
    EXPECT_NE(rig.vm->logDuration(), QStringLiteral("00:00"));  // the elapsed time moves on
    const double leastSeconds = static_cast<double>(elapsed.elapsed() - running) / 1000.0;
    rig.vm->requestStopLogging();
    ASSERT_TRUE(spinUntil([&] { return rig.idle(); }));
    const double mostSeconds = static_cast<double>(elapsed.elapsed()) / 1000.0;

    const auto lines = readLines(rig.folder / "Log_File_1.csv");
    for (int slot : {0, 1, 2}) {
        const std::string n = "S" + std::to_string(slot + 1);
        EXPECT_TRUE(hasLine(lines, n + "_SN,\"" + rig.session(slot)->latestDeviceInfo->serialNumber + "\""));
        EXPECT_TRUE(hasLine(lines, n + "_OutputMode," + (slot == 2 ? "TCP" : "USB")));
    }
    const auto rows = dataRows(lines);
    EXPECT_GT(static_cast<double>(rows.size()), 0.7 * leastSeconds * rate)
        << rows.size() << " rows in at least " << leastSeconds << " s";
    EXPECT_LT(static_cast<double>(rows.size()), 1.1 * mostSeconds * rate)
        << rows.size() << " rows in at most " << mostSeconds << " s";
    // Aligned: one time column and eight cells of each of the three scanners in every row,
    // the time steps by the grid, and the middle of the log has every scanner's values.
    long long previous = -1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto cells = QString::fromStdString(rows[i]).split(QLatin1Char(','));
        ASSERT_EQ(cells.size(), 1 + 3 * 8) << rows[i];
        const long long time = cells[0].toLongLong();
        if (previous >= 0) {
            EXPECT_EQ(time - previous, 1000 / rate) << rows[i];
        }
        previous = time;
        if (i > rows.size() / 4 && i < 3 * rows.size() / 4) {
            for (const QString& cell : cells)
                EXPECT_FALSE(cell.isEmpty()) << rows[i];
        }
    }

    // Unplugging a logged scanner stops the log with its name.
    rig.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return rig.logging(); }));
    rig.scanners[1]->unplug();
    rig.bus->unplug("ttyACM1");
    ASSERT_TRUE(spinUntil([&] { return rig.idle(); }));
    // The transport's failed read and the discovery scan both see the unplug; whichever
    // comes first names it.
    EXPECT_TRUE(
        rig.console().contains(QStringLiteral("[Logging] Stopped: disconnect detected on S2 (USB transport error).")) ||
        rig.console().contains(QStringLiteral("[Logging] Stopped: disconnect detected on S2 (USB disconnect).")))
        << rig.console().messages().join('\n').toStdString();
    EXPECT_EQ(rig.vm->logFileName(), QStringLiteral("Log_File_2.csv"));
}

// A scanner that falls silent for a while and then streams on, as through a cable or network
// hiccup, costs the rows of its silence and no more: the next row pairs the first reading it
// sends again with the other scanners' readings of that time, queued meanwhile.
TEST(LoggingSimulatorTest, AScannerSilentForAWhileCostsTheRowsOfItsSilenceOnly)
{
    SimulatedRig rig;
    const auto file = rig.folder / "Log_File_1.csv";
    ASSERT_TRUE(rig.streamAndLogUntilRows(file, 50));
    const auto rowCount = [&] { return dataRows(readLines(file)).size(); };
    // How many of its readings the silence of 0.6 s takes depends on when a busy machine lets
    // the simulator run in it; only what the log makes of them is checked.
    rig.scanners[1]->silence(std::chrono::milliseconds(600));
    ASSERT_TRUE(spinUntil([&] { return rig.scanners[1]->snapshot().readingsSilenced > 0; }));
    const std::size_t before = rowCount();
    ASSERT_TRUE(spinUntil([&] { return rowCount() >= before + 50; })) << "the log did not go on";
    rig.vm->requestStopLogging();
    ASSERT_TRUE(spinUntil([&] { return rig.idle(); }));

    const std::uint64_t silenced = rig.scanners[1]->snapshot().readingsSilenced;
    const std::vector<long long> steps = stepsOffTheGrid(file, 10);
    // One gap: the silenced readings' rows, and the log time steps by the grid elsewhere.
    ASSERT_EQ(steps.size(), 1u) << "gaps other than the silence";
    EXPECT_EQ(steps[0], 10 * (static_cast<long long>(silenced) + 1));
    EXPECT_FALSE(rig.console().containsPrefix(QStringLiteral("[Logging] Stopped: no data")));
}

// A scanner whose stream is stopped and started again, as by hand on the device, comes back
// sampling on a new phase, off the log's grid. The log goes on after the pause with one gap,
// the one in the scanner's own readings, and without a no-data stop.
TEST(LoggingSimulatorTest, AStreamRestartedOnANewPhaseResumesAfterItsPause)
{
    SimulatedRig rig;
    const auto file = rig.folder / "Log_File_1.csv";
    ASSERT_TRUE(rig.streamAndLogUntilRows(file, 50));
    const auto rowCount = [&] { return dataRows(readLines(file)).size(); };

    // The stop takes effect at once: S2's clock then stands one reading past its last one.
    sim::ScannerSimulator& s2 = *rig.scanners[1];
    const long long period = 10;  // 100 Hz
    s2.stopStreaming();
    const sim::ScannerSimulator::Snapshot stopped = s2.snapshot();
    testing::pauseFor(std::chrono::milliseconds(1000));  // the pause the stream is stopped for
    s2.startStreaming(sim::Route::usb);
    ASSERT_TRUE(spinUntil([&] { return s2.snapshot().readingsProduced > stopped.readingsProduced; }));
    // Its clock ran on through the pause; its first reading after it is counted back from
    // where its clock stands now.
    const sim::ScannerSimulator::Snapshot resumed = s2.snapshot();
    const long long readingsSince = static_cast<long long>(resumed.readingsProduced - stopped.readingsProduced);
    const long long readingGap =
        static_cast<std::int32_t>(resumed.clockMs - stopped.clockMs) - period * (readingsSince - 1);
    const std::size_t before = rowCount();
    ASSERT_TRUE(spinUntil([&] { return rowCount() >= before + 100; })) << "the log did not go on";
    rig.vm->requestStopLogging();
    ASSERT_TRUE(spinUntil([&] { return rig.idle(); }));

    for (const std::string& row : dataRows(readLines(file)))
        EXPECT_EQ(QString::fromStdString(row).split(QLatin1Char(',')).size(), 25) << row;
    const std::vector<long long> steps = stepsOffTheGrid(file, 10);
    ASSERT_EQ(steps.size(), 1u) << "gaps other than the pause";
    EXPECT_EQ(steps[0] % 10, 0);
    // The gap is S2's own, from its last reading before the stop to its first after the
    // start, to within the grid step its new phase is put on.
    EXPECT_NEAR(static_cast<double>(steps[0]), static_cast<double>(readingGap), static_cast<double>(period));
    EXPECT_FALSE(rig.console().containsPrefix(QStringLiteral("[Logging] Stopped: no data")));
}

// Two streams stopped 300 ms apart and started again on new phases: the log goes on once
// both are back, with one gap, and every row still pairs each scanner's reading of its log
// time (within half an interval on the scanner's own clock).
TEST(LoggingSimulatorTest, OverlappingRestartsResumeAfterTheirPauses)
{
    SimulatedRig rig(std::chrono::seconds(30),
                     [](std::size_t, sim::SimConfig& config) { config.flow.kind = sim::FlowModel::Kind::sampleTime; });
    const auto file = rig.folder / "Log_File_1.csv";
    ASSERT_TRUE(rig.streamAndLogUntilRows(file, 50));
    const auto rowCount = [&] { return dataRows(readLines(file)).size(); };

    // The pauses the streams are stopped for, one beginning while the other lasts.
    using testing::pauseFor;
    rig.scanners[0]->stopStreaming();
    pauseFor(std::chrono::milliseconds(300));
    rig.scanners[2]->stopStreaming();
    pauseFor(std::chrono::milliseconds(700));
    rig.scanners[0]->startStreaming(sim::Route::usb);
    pauseFor(std::chrono::milliseconds(300));
    rig.scanners[2]->startStreaming(sim::Route::tcp);
    const std::size_t before = rowCount();
    ASSERT_TRUE(spinUntil([&] { return rowCount() >= before + 100; })) << "the log did not go on";
    rig.vm->requestStopLogging();
    ASSERT_TRUE(spinUntil([&] { return rig.idle(); }));

    EXPECT_EQ(stepsOffTheGrid(file, 10).size(), 1u) << "gaps other than the pauses";
    for (const auto& row : cellOffsets(file, 3))
        for (long long offset : row)
            ASSERT_LE(std::abs(offset), 5) << "a cell of another instant";
    EXPECT_FALSE(rig.console().containsPrefix(QStringLiteral("[Logging] Stopped: no data")));
}

// A scanner whose stamps come up to 1 ms after its samples, at 500 Hz: every row still pairs
// the readings of one instant, and the log goes on without a stop.
TEST(LoggingSimulatorTest, JitteredStampsStillPairOneInstant)
{
    SimulatedRig rig(std::chrono::seconds(30), [](std::size_t index, sim::SimConfig& config) {
        config.settings.rateID = 3;  // 500 Hz
        config.flow.kind = sim::FlowModel::Kind::sampleTime;
        if (index != 0) config.faults.stampJitterMs = 1;
    });
    const auto file = rig.folder / "Log_File_1.csv";
    ASSERT_TRUE(rig.streamAndLogUntilRows(file, 1500));
    rig.vm->requestStopLogging();
    ASSERT_TRUE(spinUntil([&] { return rig.idle(); }));

    const auto offsets = cellOffsets(file, 3);
    ASSERT_GE(offsets.size(), 1500u);
    EXPECT_EQ(cellsOfAnotherInstant(offsets), 0u) << "among " << offsets.size() << " rows";
    EXPECT_FALSE(rig.console().containsPrefix(QStringLiteral("[Logging] Stopped:")));
}

// Scanners on the fake bus whose channels carry each reading's sample time: one's device clock
// steps while the log runs (jumps ahead, goes back, starts again from 0), also while its frames
// are held up around the step or come in bursts of a second and a half. The log goes on with
// the product's no-data limit, every row still pairs the readings of one instant, and the
// window says what happened, once.
TEST(LoggingSimulatorTest, AClockThatStepsWhileTheLogRunsKeepsEveryRowOnOneInstant)
{
    struct Case {
        const char* name;
        std::optional<std::int64_t> by;
        QString begins;
        int mergeFrames = 0;                // S2's frames go out this many at a time (one a reading)
        std::chrono::milliseconds held{0};  // S2's frames held this long from just before the step
    };
    const QString ahead = QStringLiteral("[Logging] S2's clock jumped ahead by ");
    const Case cases[] = {
        {"jumped ahead 3 s", 3000, ahead + QStringLiteral("3.0 s at log time ")},
        {"went back 1.5 s", -1500, QStringLiteral("[Logging] S2's clock went back by 1.5 s at log time ")},
        {"restarted", std::nullopt, QStringLiteral("[Logging] S2's clock restarted at log time ")},
        {"jumped ahead 1.5 s in bursts of 1.5 s", 1500, ahead + QStringLiteral("1.5 s at log time "), 150},
        {"jumped ahead 1.5 s, held 800 ms", 1500, ahead + QStringLiteral("1.5 s at log time "), 0, 800ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedRig rig(std::chrono::seconds(10), [&](std::size_t index, sim::SimConfig& config) {
            config.flow.kind = sim::FlowModel::Kind::sampleTime;
            config.clockStartMs = 50'000;
            if (index == 1) config.faults.mergeFrames = c.mergeFrames;
        });
        const auto file = rig.folder / "Log_File_1.csv";
        const auto rowCount = [&] { return dataRows(readLines(file)).size(); };
        // Long enough for the readings' arrivals to show how soon fresh ones come.
        ASSERT_TRUE(rig.streamAndLogUntilRows(file, 300));
        if (c.held > 0ms) rig.scanners[1]->hold(c.held, c.held);
        rig.scanners[1]->stepClock(c.by);
        ASSERT_TRUE(spinUntil([&] { return rig.console().containsPrefix(c.begins); }))
            << rig.console().messages().join('\n').toStdString();
        const std::size_t before = rowCount();
        ASSERT_TRUE(spinUntil([&] { return rowCount() >= before + 100; })) << "the log did not go on";
        EXPECT_TRUE(rig.logging());
        rig.vm->requestStopLogging();
        ASSERT_TRUE(spinUntil([&] { return rig.idle(); }));

        const auto offsets = cellOffsets(file, 3);
        EXPECT_EQ(cellsOfAnotherInstant(offsets), 0u) << "among " << offsets.size() << " rows";
        EXPECT_EQ(rig.console().messages().filter(QStringLiteral("'s clock ")).size(), 1)
            << rig.console().messages().join('\n').toStdString();
        EXPECT_FALSE(rig.console().containsPrefix(QStringLiteral("[Logging] Stopped:")));
        EXPECT_TRUE(rig.world.alerts->shown.empty());
    }
}

// A log that begins while the scanners' frames are held up (the application stopped for 3 s
// as the log started), one of them losing the last 1.5 s of it: the readings that come late
// and then fresh ones tell no clock step, every row pairs the readings of one instant, and
// nothing is said of a clock.
TEST(LoggingSimulatorTest, ALogBegunBehindFramesHeldUpAndLostSaysNoClockStepped)
{
    SimulatedRig rig(std::chrono::seconds(10),
                     [](std::size_t, sim::SimConfig& config) { config.flow.kind = sim::FlowModel::Kind::sampleTime; });
    const auto file = rig.folder / "Log_File_1.csv";
    ASSERT_TRUE(rig.connectAll());
    ASSERT_TRUE(rig.streamAll()) << rig.console().messages().join('\n').toStdString();
    for (std::size_t s = 0; s < rig.scanners.size(); ++s)
        rig.scanners[s]->hold(3s, s == 1 ? 1500ms : 3s);
    rig.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return rig.logging(); }));
    ASSERT_TRUE(spinUntil([&] { return dataRows(readLines(file)).size() >= 600; }));
    rig.vm->requestStopLogging();
    ASSERT_TRUE(spinUntil([&] { return rig.idle(); }));

    const auto offsets = cellOffsets(file, 3);
    EXPECT_EQ(cellsOfAnotherInstant(offsets), 0u) << "among " << offsets.size() << " rows";
    EXPECT_TRUE(rig.console().messages().filter(QStringLiteral("'s clock ")).isEmpty())
        << rig.console().messages().join('\n').toStdString();
    EXPECT_FALSE(rig.console().containsPrefix(QStringLiteral("[Logging] Stopped:")));
}

TEST(LoggingSimulatorTest, AScannerThatFallsSilentStopsTheLogWithItsSlot)
{
    // Short, so that the stop comes soon after the scanner falls silent; but the limit holds
    // from the start of the log on, so it leaves the first rows, and every row after them,
    // room to come on a busy machine: a log it ended sooner would name no scanner, or
    // another.
    SimulatedRig rig(std::chrono::seconds(2));
    ASSERT_TRUE(rig.connectAll());
    ASSERT_TRUE(rig.streamAll());
    rig.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return rig.logging(); }));
    ASSERT_TRUE(spinUntil([&] { return fs::file_size(rig.folder / "Log_File_1.csv") > 4096; }));
    rig.scanners[2]->stopStreaming();  // the device stops; the model still believes it streams
    ASSERT_TRUE(spinUntil([&] { return rig.idle(); }));
    EXPECT_TRUE(rig.console().contains(QStringLiteral("[Logging] Stopped: no data from S3 for 10 seconds.")))
        << rig.console().messages().join('\n').toStdString();
    ASSERT_TRUE(spinUntil([&] { return !rig.world.alerts->shown.empty(); }));
    EXPECT_EQ(rig.world.alerts->shown[0].text,
              QStringLiteral("S3 sent no data for 10 seconds.\n\nStopped: no data from S3 for 10 seconds."));
}

// A scanner whose clock runs slow or fast (here at half or twice the others' pace, at 1 kHz)
// drifts from them until the log can hold no more readings waiting for the others' to line
// up: the log ends naming that scanner, whether it is behind or ahead, and how far, never a
// healthy one nor the folder, which answered every write; the alert says so, and the file
// keeps its rows, whole.
TEST(LoggingSimulatorTest, AScannerWhoseClockRunsSlowOrFastEndsTheLogNamingIt)
{
    struct Case {
        const char* name;
        double speed;  // S2's clock against the others'
        QString what;  // after "[Logging] S2 is " and the distance
        QString cause;
        // Readings waiting per millisecond it lies apart: the two others' when it is behind,
        // its own when it is ahead.
        double waitingPerMs;
    };
    const Case cases[] = {
        {"slow", 0.5,
         QStringLiteral(" s behind the other scanners (its clock runs slow, or its data arrive late): the log was "
                        "ended, as it can hold no more of their readings waiting for S2's. Up to "),
         QStringLiteral("S2 fell behind the other scanners."), 2},
        {"fast", 2,
         QStringLiteral(" s ahead of the other scanners (its clock runs fast): the log was ended, as it can hold no "
                        "more of S2's readings waiting for the other scanners'. Up to "),
         QStringLiteral("S2 ran ahead of the other scanners."), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedRig rig(
            std::chrono::seconds(30), [](std::size_t, sim::SimConfig& config) { config.settings.rateID = 4; },
            [&](std::size_t index, sim::ScannerSimulator::Options& options) {
                if (index == 1) options.speed = c.speed;
            });
        // Short, so that the log ends within seconds; but the readings waiting for the writer
        // count towards it too, and a busy machine can hold the writer up for a second (3,000
        // readings of these three scanners): the limit leaves them room to stay fewer than
        // those waiting for S2, or the log would end for a folder that is not keeping up.
        constexpr std::size_t queueLimit = 8000;
        CSVLoggingService::HoldLimits limits;
        limits.queuedReadings = queueLimit;
        Access::loggingWriter(*rig.vm).setHoldLimits(limits);
        ASSERT_TRUE(rig.connectAll());
        ASSERT_TRUE(rig.streamAll());
        ASSERT_EQ(rig.session(0)->latestDeviceStatus->sampleRate, "1000 Hz");
        rig.vm->startLogging();
        ASSERT_TRUE(spinUntil([&] { return rig.logging(); }));
        ASSERT_TRUE(spinUntil([&] { return rig.idle() && !rig.world.alerts->shown.empty(); }))
            << rig.console().messages().join('\n').toStdString();

        const QString line =
            rig.vm->latestConsoleWarning().mid(rig.vm->latestConsoleWarning().indexOf(QStringLiteral("[Logging] ")));
        ASSERT_TRUE(line.startsWith(QStringLiteral("[Logging] S2 is ")) && line.contains(c.what)) << line.toStdString();
        // The readings waiting for S2 fill the queue, less the rows the writer had not come
        // round to, and all of it when one of the others delivered much later than the other.
        // The log names S2 only while more readings wait for it than for the writer, so they
        // are at least half of what the queue held when full: the limit less the one frame
        // that no longer fitted. However far a loaded machine's writer lags behind, S2 is
        // then more than a quarter of the limit's worth apart (a frame being far less than
        // half the limit).
        const double apart =
            line.mid(QStringLiteral("[Logging] S2 is ").size()).section(QLatin1Char(' '), 0, 0).toDouble();
        EXPECT_GT(apart, 0.25 * queueLimit / c.waitingPerMs / 1000.0);
        EXPECT_LE(apart, queueLimit / 1000.0);
        EXPECT_TRUE(line.endsWith(
            QStringLiteral(" s) could not be written to Log_File_1.csv; the rows already in it are whole and kept.")));
        EXPECT_EQ(rig.console().count(line), 1);
        EXPECT_FALSE(rig.console().messages().join('\n').contains(QStringLiteral("is not keeping up")));
        for (const char* healthy : {"[Logging] S1 ", "[Logging] S3 "})
            EXPECT_FALSE(rig.console().containsPrefix(QString::fromLatin1(healthy)));
        ASSERT_EQ(rig.world.alerts->shown.size(), 1u);
        EXPECT_EQ(rig.world.alerts->shown[0].title, QStringLiteral("Logging Stopped"));
        EXPECT_EQ(rig.world.alerts->shown[0].text,
                  c.cause + QStringLiteral("\n\n") + line.mid(QStringLiteral("[Logging] ").size()));

        const testing::LogRows rows = testing::readLogRows(rig.folder / "Log_File_1.csv");
        EXPECT_TRUE(rows.allWhole);
        EXPECT_GT(rows.rows, 100u);
        EXPECT_TRUE(rig.vm->canStartLogging());
    }
}

// The scanners' readings that no longer line up end the log with what happened said plainly:
// two that drift apart are both named (neither can be told from the other); where most keep
// together, those apart from them are. Readings go straight to the writer, ten a round
// at 100 Hz from each scanner, the writer writing what they complete between rounds.
TEST(LoggingStopTest, ReadingsThatNoLongerLineUpEndTheLogSayingWhy)
{
    struct Case {
        const char* name;
        int scanners;
        // The stamp of reading n of a slot, and how many it sends a round.
        std::function<std::uint32_t(int slot, std::uint32_t n)> stamp;
        std::function<int(int slot)> perRound;
        // The readings left queued once the writer has written what those sent complete.
        std::function<std::size_t(const std::vector<std::uint32_t>& sent)> left;
        QString begins;  // the console line, after "[Logging] "
        QString continues;
        QString cause;
    };
    const std::vector<Case> cases = {
        {"two drifting apart", 2, [](int, std::uint32_t n) { return 10 * n; },
         [](int slot) { return slot == 1 ? 20 : 10; },
         [](const std::vector<std::uint32_t>& sent) { return std::size_t{sent[1] - sent[0]}; },
         QStringLiteral("S1 and S2 drift apart: S2 is "),
         QStringLiteral(" s ahead of S1 (one of their clocks runs fast or slow, or one's data arrive late): the log "
                        "was ended, as it can hold no more of their readings waiting for each other's. Up to "),
         QStringLiteral("S1 and S2 drifted apart.")},
        // Most keep time: the two apart from them are named, not a healthy one.
        {"two of five ahead at different speeds", 5, [](int, std::uint32_t n) { return 10 * n; },
         [](int slot) { return slot == 1 ? 15 : slot == 3 ? 20 : 10; },
         [](const std::vector<std::uint32_t>& sent) { return std::size_t{sent[1] - sent[0] + sent[3] - sent[0]}; },
         QStringLiteral("S2 and S4 are "),
         QStringLiteral(" s ahead of the other scanners (their clocks run fast): the log was ended, as it can hold no "
                        "more of S2 and S4's readings waiting for the other scanners'. Up to "),
         QStringLiteral("S2 and S4 ran ahead of the other scanners.")},
        {"one of five ahead and one behind", 5, [](int, std::uint32_t n) { return 10 * n; },
         [](int slot) { return slot == 1 ? 15 : slot == 3 ? 5 : 10; },
         [](const std::vector<std::uint32_t>& sent) {
             std::size_t left = 0;
             for (std::uint32_t n : sent)
                 left += n - sent[3];
             return left;
         },
         QStringLiteral("S2 is "),
         QStringLiteral(" s ahead of the other scanners (its clock runs fast), and S4 is "),
         QStringLiteral("S2 ran ahead of the other scanners and S4 fell behind.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BelievedScanners f(c.scanners);
        f.vm->start();  // its flush looks at the writer
        CSVLoggingService::HoldLimits limits;
        limits.queuedReadings = 200;
        Access::loggingWriter(*f.vm).setHoldLimits(limits);
        f.vm->startLogging();
        ASSERT_TRUE(spinUntil([&] { return f.logging(); }));
        std::vector<std::uint32_t> sent(static_cast<std::size_t>(c.scanners), 0);
        for (int round = 0; round < 100 && f.logging(); ++round) {
            for (int slot = c.scanners - 1; slot >= 0; --slot) {
                std::vector<PressureReading> readings;
                for (int k = 0; k < c.perRound(slot); ++k) {
                    PressureReading r;
                    r.timestampMs = c.stamp(slot, sent[static_cast<std::size_t>(slot)]++);
                    readings.push_back(r);
                }
                Access::loggingWriter(*f.vm).enqueue(slot, readings, {});
            }
            // The writer writes what the round completed before the next one.
            CSVLoggingService& writer = Access::loggingWriter(*f.vm);
            ASSERT_TRUE(spinUntil(
                [&] { return writer.queuedReadings() == c.left(sent) || writer.holdExceeded() || !f.logging(); }));
        }
        ASSERT_TRUE(spinUntil([&] { return f.idle() && !f.world.alerts->shown.empty(); }))
            << f.console().messages().join('\n').toStdString();
        const QString line =
            f.vm->latestConsoleWarning().mid(f.vm->latestConsoleWarning().indexOf(QStringLiteral("[Logging] ")));
        EXPECT_TRUE(line.startsWith(QStringLiteral("[Logging] ") + c.begins)) << line.toStdString();
        EXPECT_TRUE(line.contains(c.continues)) << line.toStdString();
        EXPECT_TRUE(line.endsWith(QStringLiteral(" s) could not be written to ") + f.vm->logFileName() +
                                  QStringLiteral("; the rows already in it are whole and kept.")))
            << line.toStdString();
        EXPECT_FALSE(f.console().messages().join('\n').contains(QStringLiteral("is not keeping up")));
        ASSERT_EQ(f.world.alerts->shown.size(), 1u);
        EXPECT_EQ(f.world.alerts->shown[0].text,
                  c.cause + QStringLiteral("\n\n") + line.mid(QStringLiteral("[Logging] ").size()));
    }
}

// A scanner's clock that steps while it streams does not end the log: the window says what
// happened and how the log went on, no alert, and the rows after the step still pair the
// readings of one instant (each carries its sample time). Readings go straight to the writer,
// ten a round of 100 ms at 100 Hz from each of three scanners, each round as its time comes:
// only readings that arrived fresh tell a clock that stepped, and the step comes once three
// seconds of them have shown how soon they come, whatever a busy machine holds up first.
TEST(LoggingStopTest, AClockThatStepsIsSaidAndTheLogGoesOn)
{
    struct Case {
        const char* name;
        std::function<std::uint32_t(std::uint32_t n)> secondStamp;  // S2's stamp of reading n
        QString line;
    };
    const std::vector<Case> cases = {
        {"jumped ahead", [](std::uint32_t n) { return 5000 + 10 * n + (n >= 300 ? 3000 : 0); },
         QStringLiteral("[Logging] S2's clock jumped ahead by 3.0 s at log time 3.000 s; the log goes on with S2's "
                        "readings placed as if its clock had not stepped.")},
        {"went back", [](std::uint32_t n) { return 5000 + 10 * n - (n >= 300 ? 1500 : 0); },
         QStringLiteral("[Logging] S2's clock went back by 1.5 s at log time 3.000 s; the log goes on with S2's "
                        "readings placed as if its clock had not stepped.")},
        {"restarted", [](std::uint32_t n) { return n >= 300 ? 10 * (n - 300) : 5000 + 10 * n; },
         QStringLiteral("[Logging] S2's clock restarted at log time 3.000 s; the log goes on with S2's readings "
                        "placed as if its clock had not stepped.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BelievedScanners f(3);
        for (int slot = 0; slot < 3; ++slot)
            f.session(slot).latestDeviceStatus = statusWithRate("100 Hz", 100);
        f.vm->start();
        f.vm->startLogging();
        ASSERT_TRUE(spinUntil([&] { return f.logging(); }));
        CSVLoggingService& writer = Access::loggingWriter(*f.vm);
        constexpr std::uint32_t rounds = 40;
        const auto began = std::chrono::steady_clock::now();
        for (std::uint32_t round = 0; round < rounds; ++round) {
            std::this_thread::sleep_until(began + round * std::chrono::milliseconds(100));
            for (int slot = 0; slot < 3; ++slot) {
                std::vector<PressureReading> readings;
                for (std::uint32_t n = 10 * round; n < 10 * round + 10; ++n) {
                    PressureReading r;
                    r.timestampMs = slot == 1 ? c.secondStamp(n) : 70'000 * static_cast<std::uint32_t>(slot) + 10 * n;
                    r.pressures[0] = static_cast<float>(n);
                    readings.push_back(r);
                }
                writer.enqueue(slot, readings, {});
            }
        }
        ASSERT_TRUE(spinUntil([&] { return f.console().messages().contains(c.line); }))
            << f.console().messages().join('\n').toStdString();
        EXPECT_EQ(f.vm->latestConsoleWarning().mid(f.vm->latestConsoleWarning().indexOf(QStringLiteral("[Logging] "))),
                  c.line);
        EXPECT_TRUE(f.logging());
        f.vm->requestStopLogging();
        ASSERT_TRUE(spinUntil([&] { return f.idle(); }));
        EXPECT_TRUE(f.world.alerts->shown.empty());
        EXPECT_FALSE(f.console().messages().join('\n').contains(QStringLiteral("no data")));

        const std::vector<std::vector<std::string>> rows = testing::readLogCells(f.folder / "Log_File_1.csv");
        for (std::size_t row = 0; row < rows.size(); ++row) {
            ASSERT_GE(rows[row].size(), 1u + 8 * 3) << "row " << row;
            for (std::size_t slot = 0; slot < 3; ++slot)
                EXPECT_EQ(std::stod(rows[row][1 + 8 * slot]), static_cast<double>(row)) << "row " << row;
        }
        EXPECT_EQ(rows.size(), 10 * rounds);
    }
}

// Limits the size of every file this process writes, with SIGXFSZ ignored so a write past
// the limit fails with EFBIG instead of ending the process; both restored at the end.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_savedHandler);
    }

private:
    rlimit m_saved{};
    void (*m_savedHandler)(int) = SIG_DFL;
};

TEST(LoggingSimulatorTest, AFullFileSystemStopsTheLogWithTheAlertAndKeepsTheRowsBeforeIt)
{
    SimulatedRig rig;
    ASSERT_TRUE(rig.connectAll());
    ASSERT_TRUE(rig.streamAll());
    constexpr rlim_t limit = 32 * 1024;
    {
        FileSizeLimit sizeLimit(limit);
        rig.vm->startLogging();
        ASSERT_TRUE(spinUntil([&] { return rig.vm->isLogging() || rig.idle(); }));
        ASSERT_TRUE(spinUntil([&] { return !rig.world.alerts->shown.empty(); }));
        ASSERT_TRUE(spinUntil([&] { return rig.idle(); }));
    }
    const AlertRequest& alert = rig.world.alerts->shown[0];
    EXPECT_EQ(alert.title, QStringLiteral("Logging Stopped"));
    EXPECT_TRUE(rig.console().containsPrefix(QStringLiteral("[Logging] Writer failed: ")));
    EXPECT_TRUE(alert.text.endsWith(rig.console()
                                        .messages()
                                        .filter(QStringLiteral("[Logging] Writer failed: "))
                                        .value(0)
                                        .mid(QStringLiteral("[Logging] Writer failed: ").size())));

    // The rows that made it are whole rows, up to the limit.
    const fs::path file = rig.folder / "Log_File_1.csv";
    EXPECT_LE(fs::file_size(file), limit);
    const std::string text = readText(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto rows = dataRows(readLines(file));
    EXPECT_GT(rows.size(), 10u);
    for (const std::string& row : rows)
        EXPECT_EQ(QString::fromStdString(row).split(QLatin1Char(',')).size(), 25) << row;
}

TEST(LoggingSimulatorTest, TheAssignedCalibrationFollowsTheFlowAndTheSettings)
{
    // One TM-40 on loopback TCP blowing the pressures of a known interior point of the
    // reference calibration; the probe's ports are wired as the file says.
    TestWorld world;
    auto config = simConfig(sim::Family::tm40);
    config.flow.kind = sim::FlowModel::Kind::constant;
    const std::array<std::uint32_t, 8> bits = {0x47C5E282, 0x47C5E237, 0x47C5E680, 0x47C5E391,
                                               0x47C5E346, 0xC0600000, 0x7149F2CA, 0x7FC00000};
    for (std::size_t i = 0; i < 8; ++i)
        std::memcpy(&config.flow.constant[i], &bits[i], sizeof(float));
    sim::ScannerSimulator scanner(config);
    const std::uint16_t port = scanner.listenTcp();

    struct OneFile : FilePicker {
        QCoro::Task<std::optional<QString>> chooseFile(QString, QStringList, QString) override
        {
            co_return QString::fromStdString(
                (fs::path(QUORVEL_TEST_DATA_DIR) / "calibration" / "probe_reference.csv").string());
        }
    };
    Dependencies deps = offlineDependencies(world);
    deps.filePicker = std::make_shared<OneFile>();
    QuorvelViewModel vm(deps);
    vm.start();
    ASSERT_TRUE(await(vm.importCalibrationCSV()));
    ASSERT_EQ(vm.calibrationDefinitions().size(), 1u);
    const CalibrationDefinition definition = vm.calibrationDefinitions()[0];
    vm.addManualTcpScanner();
    vm.connectTcp(0, "127.0.0.1", port, 1);
    ASSERT_TRUE(spinUntil([&] { return vm.isTcpConnected(); }));
    vm.startTcpStream();
    ASSERT_TRUE(spinUntil([&] { return vm.latestDeviceStatus() && vm.latestDeviceStatus()->isStreaming; }));
    vm.setSelectedCalibrationID(QString::fromStdString(definition.fileHash));

    CalibrationRepository repository(world.dir.path() / "calibrations");
    repository.reload();
    const CalibrationVolume volume = repository.volume(definition);
    const auto expectedAt = [&](double density) {
        CalibrationEngine engine;
        engine.airDensityKgPerM3 = density;
        return engine.compute(config.flow.constant, volume, definition.csvPortMapping);
    };
    const auto matches = [&](const CalibrationResult& expected) {
        const CalibrationResult& r = vm.currentCalibrationResult();
        const auto near = [](const std::optional<double>& a, const std::optional<double>& b) {
            return a && b && std::abs(*a - *b) < 1e-6;
        };
        return r.isValid && near(r.yawDegrees, expected.yawDegrees) && near(r.pitchDegrees, expected.pitchDegrees) &&
               near(r.velocityMetersPerSecond, expected.velocityMetersPerSecond);
    };
    const CalibrationResult atDefault = expectedAt(defaultAirDensityKgPerM3);
    ASSERT_TRUE(atDefault.isValid) << atDefault.statusText;
    EXPECT_TRUE(spinUntil([&] { return matches(atDefault); })) << vm.currentCalibrationResult().statusText;

    // A denser air slows the computed flow; the pipeline follows at once.
    vm.applyAirDensity(QStringLiteral("2.45"));
    EXPECT_TRUE(spinUntil([&] { return matches(expectedAt(2.45)); }));

    // Flow levels above the probe's x close the gate: the probe reads still air.
    ASSERT_TRUE(atDefault.x);
    vm.applyFlowThresholds(QString::number(*atDefault.x * 3), QString::number(*atDefault.x * 2), true);
    const auto stillAir = [&] {
        const auto& velocity = vm.currentCalibrationResult().velocityMetersPerSecond;
        return velocity && *velocity == 0.0;
    };
    EXPECT_TRUE(spinUntil(stillAir)) << vm.currentCalibrationResult().statusText;
    vm.applyFlowThresholds(QStringLiteral("3"), QStringLiteral("2"), true);
    EXPECT_TRUE(spinUntil([&] { return matches(expectedAt(2.45)); }));
    await(vm.shutdown());
}

// How long the main thread's event loop goes without answering, for the figures: a timer
// due every 5 ms records the longest gap between its ticks.
struct AnswerProbe {
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;

    AnswerProbe()
    {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        clock.start();
        timer.start();
    }
    // The longest gap since the last take.
    qint64 take()
    {
        const qint64 now = clock.elapsed();
        const qint64 gap = std::max(longest, now - last);
        longest = 0;
        last = now;
        return gap;
    }
};

// Lets every call of the folder go after a long while, so that a window's thread that waits
// on the folder fails a test instead of hanging it.
class FolderWatchdog {
public:
    explicit FolderWatchdog(std::shared_ptr<testing::StallingLogFiles> files,
                            std::chrono::milliseconds after = 3 * testing::waitLimit)
        : m_thread([this, files, after] {
              std::unique_lock lock(m_mutex);
              if (m_changed.wait_for(lock, after, [&] { return m_cancelled; })) return;
              m_fired = true;
              lock.unlock();
              files->holdCreates(false);
              files->holdWrites(false);
              files->release();
          })
    {
    }
    ~FolderWatchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_cancelled = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    bool fired() const
    {
        std::lock_guard lock(m_mutex);
        return m_fired;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_cancelled = false;
    bool m_fired = false;
    std::thread m_thread;
};

// A log folder that stops answering, with short limits: a start that has not finished
// after 0.2 s and a write held for 0.3 s are reported; a stop waits 0.5 s for a held
// writer. `adjust` changes more.
struct StalledFolderScanners {
    std::shared_ptr<testing::StallingLogFiles> files = std::make_shared<testing::StallingLogFiles>();
    BelievedScanners f;
    QString folder;
    FolderWatchdog watchdog{files};

    explicit StalledFolderScanners(const std::function<void(Dependencies&)>& adjust = {})
        : f(2, std::chrono::seconds(30),
            [this, adjust](Dependencies& deps) {
                deps.logFiles = files;
                deps.timing.logFolderStartLimit = std::chrono::milliseconds(200);
                deps.timing.logFolderWriteLimit = std::chrono::milliseconds(300);
                deps.timing.logWriterStopLimit = std::chrono::milliseconds(500);
                if (adjust) adjust(deps);
            }),
          folder(QString::fromStdString(f.folder.string()))
    {
        f.vm->start();  // its flush looks at the writer
    }
    ~StalledFolderScanners()
    {
        files->holdCreates(false);
        files->holdWrites(false);
        files->release();
    }
    // `count` readings of both scanners at 1 kHz from `first` on, straight to the writer,
    // in frames of `frame` readings.
    void feed(std::uint32_t first, int count, int frame = 1000)
    {
        for (int done = 0; done < count; done += frame) {
            std::vector<PressureReading> readings;
            for (int i = done; i < std::min(count, done + frame); ++i) {
                PressureReading r;
                r.timestampMs = first + static_cast<std::uint32_t>(i);
                readings.push_back(r);
            }
            for (int slot : {0, 1})
                Access::loggingWriter(*f.vm).enqueue(slot, readings, {});
        }
    }
    bool warns(const QString& line) const { return f.vm->latestConsoleWarning().endsWith(line); }
    // Whether the window's thread handles an event posted now while the folder still
    // holds a call (nobody but the watchdog lets it go before this returns).
    bool answersWhileHeld() const
    {
        auto seen = std::make_shared<std::optional<bool>>();
        QTimer::singleShot(
            0, [seen, files = files, &watchdog = watchdog] { *seen = files->waiting() > 0 && !watchdog.fired(); });
        return spinUntil([&] { return seen->has_value(); }) && **seen;
    }
    // The line that says what a log given up on its folder could not write.
    QString lostLine(const QString& why, std::size_t rows) const
    {
        return QStringLiteral("[Logging] ") + why + QStringLiteral(": the log was ended without it. Up to ") +
               QString::number(rows) + QStringLiteral(" rows (") +
               QString::number(static_cast<double>(rows) / 1000.0, 'g', 4) +
               QStringLiteral(" s) could not be written to Log_File_1.csv; the rows already in it are whole and kept.");
    }
    QString notAnswering() const
    {
        return QStringLiteral("The log folder ") + folder + QStringLiteral(" is not answering");
    }
    int resumedLines() const
    {
        return f.console().count(QStringLiteral("[Logging] Writing to Log_File_1.csv resumed."));
    }
};

// The window's thread never waits on the folder: while a create and a write are held it
// handles its events, and each hold is reported on the status line and in the logging
// state the window shows, and again when the folder answers; a stop ends within its bound
// and says what could not be written, and nothing claims that writing resumed; the next
// log starts while the old writer is still held; once released, that writer leaves whole
// rows only.
TEST(LoggingFolderTest, AFolderThatStopsAnsweringNeverHoldsTheWindow)
{
    StalledFolderScanners s;
    BelievedScanners& f = s.f;
    AnswerProbe probe;

    // The create is held.
    s.files->holdCreates(true);
    f.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return s.files->waiting() == 1; }));
    EXPECT_TRUE(s.answersWhileHeld());
    const QString startStall = s.notAnswering() + QStringLiteral(".");
    ASSERT_TRUE(spinUntil([&] { return s.warns(QStringLiteral("[Logging] ") + startStall); }));
    EXPECT_EQ(f.vm->logFolderStall(), startStall);
    EXPECT_EQ(f.vm->startLoggingBlocker(), startStall);  // what the Start button's tooltip gives
    EXPECT_TRUE(f.vm->isLoggingTransitionInProgress());
    s.files->holdCreates(false);
    s.files->release();
    ASSERT_TRUE(spinUntil([&] { return f.logging(); }));
    EXPECT_EQ(f.vm->logFolderStall(), std::nullopt);
    EXPECT_TRUE(f.vm->latestConsoleWarning().isEmpty());  // the folder answered after all
    EXPECT_EQ(f.vm->logFileName(), QStringLiteral("Log_File_1.csv"));
    const qint64 duringCreate = probe.take();

    // A write is held, then returns.
    s.files->holdWrites(true);
    s.feed(0, 20);
    ASSERT_TRUE(spinUntil([&] { return s.files->waiting() == 1; }));
    EXPECT_TRUE(s.answersWhileHeld());
    const QString writeStall =
        s.notAnswering() + QStringLiteral(": nothing has been written to Log_File_1.csv for 0.3 s.");
    ASSERT_TRUE(spinUntil([&] { return s.warns(QStringLiteral("[Logging] ") + writeStall); }));
    EXPECT_EQ(f.vm->logFolderStall(), writeStall);
    EXPECT_TRUE(f.vm->isLogging());
    s.files->holdWrites(false);
    s.files->release();
    ASSERT_TRUE(spinUntil([&] { return s.warns(QStringLiteral("[Logging] Writing to Log_File_1.csv resumed.")); }));
    EXPECT_EQ(f.vm->logFolderStall(), std::nullopt);
    const qint64 duringWrite = probe.take();

    // Held again, reported, with a long backlog behind it, and the user stops the log.
    s.files->holdWrites(true);
    s.feed(20, 50);
    ASSERT_TRUE(spinUntil([&] { return s.files->waiting() == 1; }));
    ASSERT_TRUE(spinUntil([&] { return f.vm->logFolderStall().has_value(); }));
    constexpr int backlog = 100'000;
    s.feed(70, backlog);
    probe.take();  // the test's own feeding is no gap of the window's
    QElapsedTimer stopping;
    stopping.start();
    f.vm->requestStopLogging();
    EXPECT_TRUE(s.answersWhileHeld());
    ASSERT_TRUE(spinUntil([&] { return f.idle(); }));
    const qint64 stopMs = stopping.elapsed();
    const qint64 duringStop = probe.take();
    // The stop ended at its own limit, giving the writer up: its write is still held.
    EXPECT_EQ(s.files->waiting(), 1) << "the stop waited for the held write";
    const QString lost = s.lostLine(s.notAnswering(), 50 + backlog);
    EXPECT_TRUE(s.warns(lost)) << f.vm->latestConsoleWarning().toStdString();
    EXPECT_EQ(f.console().count(QStringLiteral("[Logging] Stopped.")), 1);
    EXPECT_EQ(s.resumedLines(), 1) << "writing was said to resume when the log was given up";
    EXPECT_EQ(f.vm->logFolderStall(), std::nullopt);
    EXPECT_TRUE(f.vm->canStartLogging());

    // The next log, while the old writer is still held.
    s.files->holdWrites(false);
    f.vm->startLogging();
    ASSERT_TRUE(spinUntil([&] { return f.logging(); }));
    EXPECT_EQ(f.vm->logFileName(), QStringLiteral("Log_File_2.csv"));
    f.vm->requestStopLogging();
    ASSERT_TRUE(spinUntil([&] { return f.idle(); }));
    EXPECT_EQ(s.files->waiting(), 1);

    s.files->release();
    const fs::path first = f.folder / "Log_File_1.csv";
    ASSERT_TRUE(spinUntil([&] { return !testing::isOpenHere(first); }));
    const testing::LogRows rows = testing::readLogRows(first);
    EXPECT_TRUE(rows.allWhole);
    EXPECT_GE(rows.rows, 20u);  // the rows written before, and what the held write took
    EXPECT_LT(rows.rows, 70u);
    EXPECT_FALSE(s.watchdog.fired());

    std::cout << "longest gap of the window's thread: hung create " << duringCreate << " ms, hung write " << duringWrite
              << " ms, stop " << duringStop << " ms; stop took " << stopMs << " ms; " << rows.rows
              << " whole rows in the abandoned file\n";
}

// A folder the log cannot wait for any longer ends the log (or its start) by itself, as any
// unasked end of a log: a call not answered for the give-up limit, or more readings
// waiting for it than the writer holds. The console and the alert say what could not be
// written; nothing claims that writing resumed; the window is free for the next log, and
// a given-up start leaves no file once the folder answers.
TEST(LoggingFolderTest, AFolderTheLogCannotWaitForEndsItWithTheAlert)
{
    enum class Hold { write, queue, create };
    for (const Hold hold : {Hold::write, Hold::queue, Hold::create}) {
        SCOPED_TRACE(hold == Hold::write ? "write held" : hold == Hold::queue ? "queue full" : "create held");
        StalledFolderScanners s([&](Dependencies& deps) {
            // The queue's case never reaches the time limit.
            deps.timing.logFolderGiveUpLimit = hold == Hold::queue ? std::chrono::milliseconds(std::chrono::minutes(10))
                                                                   : std::chrono::milliseconds(600);
        });
        BelievedScanners& f = s.f;
        CSVLoggingService::HoldLimits limits;
        limits.folderSilence = hold == Hold::queue ? std::chrono::minutes(10) : std::chrono::milliseconds(600);
        limits.queuedReadings = hold == Hold::queue ? 1000 : 100'000'000;
        Access::loggingWriter(*f.vm).setHoldLimits(limits);

        if (hold == Hold::create) s.files->holdCreates(true);
        f.vm->startLogging();
        std::size_t rows = 0;
        if (hold != Hold::create) {
            ASSERT_TRUE(spinUntil([&] { return f.logging(); }));
            s.files->holdWrites(true);
            s.feed(0, 30);
            ASSERT_TRUE(spinUntil([&] { return s.files->waiting() == 1; }));
            // Queued behind the held write: a long backlog, or frames until the writer
            // takes no more.
            if (hold == Hold::write) {
                s.feed(30, 100'000);
                rows = 30 + 100'000;
            } else {
                s.feed(30, 2000, 10);
                EXPECT_LE(Access::loggingWriter(*f.vm).queuedReadings(), 1000u);
                rows = 30 + 500;
            }
        }
        ASSERT_TRUE(spinUntil([&] { return f.idle() && !f.world.alerts->shown.empty(); }));
        EXPECT_TRUE(s.answersWhileHeld());
        const QString silent =
            QStringLiteral("The log folder ") + s.folder + QStringLiteral(" did not answer for 0.6 s");
        QString said;
        QString alerted;
        if (hold == Hold::create) {
            alerted = silent + QStringLiteral(".");
            said = QStringLiteral("[Logging] Cannot start: ") + alerted;
            EXPECT_EQ(f.vm->logFileName(), QStringLiteral("Not Started"));
        } else {
            said = s.lostLine(hold == Hold::write
                                  ? silent
                                  : QStringLiteral("The log folder ") + s.folder + QStringLiteral(" is not keeping up"),
                              rows);
            alerted = said.mid(QStringLiteral("[Logging] ").size());
            EXPECT_EQ(f.vm->logFileName(), QStringLiteral("Log_File_1.csv"));
        }
        EXPECT_TRUE(s.warns(said)) << f.vm->latestConsoleWarning().toStdString();
        EXPECT_EQ(f.console().count(said), 1);
        ASSERT_EQ(f.world.alerts->shown.size(), 1u);
        EXPECT_EQ(f.world.alerts->shown[0].title, QStringLiteral("Logging Stopped"));
        EXPECT_EQ(f.world.alerts->shown[0].text.toStdString(),
                  (QStringLiteral("Quorvel could not continue writing the CSV file.\n\n") + alerted).toStdString());
        EXPECT_EQ(s.resumedLines(), 0);
        EXPECT_FALSE(f.console().containsPrefix(QStringLiteral("[Logging] Stopped")));
        EXPECT_EQ(f.vm->logFolderStall(), std::nullopt);
        EXPECT_EQ(Access::loggingWriter(*f.vm).queuedReadings(), 0u);
        EXPECT_TRUE(f.vm->canStartLogging());

        s.files->holdCreates(false);
        s.files->holdWrites(false);
        s.files->release();
        const fs::path file = f.folder / "Log_File_1.csv";
        if (hold == Hold::create) {
            ASSERT_TRUE(spinUntil([&] { return !fs::exists(file); })) << "the given-up start left its file";
        } else {
            ASSERT_TRUE(spinUntil([&] { return !testing::isOpenHere(file); }));
            EXPECT_TRUE(testing::readLogRows(file).allWhole);
        }
        EXPECT_FALSE(s.watchdog.fired());
    }
}

// Stop Logging gives up a start that waits for its folder, as a quit does: the window has its
// controls back within the stop's bound, the user's own doing brings no alert, and a second
// press does nothing. What became of the file is said when it is known: the start's own file
// is taken away once the folder answers, a file someone put at its path meanwhile stays. A
// quit before the folder answers ends the wait with the process: the file stays, and the
// quit says so.
TEST(LoggingFolderTest, AStopGivesUpAStartWaitingForItsFolder)
{
    struct Case {
        const char* name;
        bool holdHeader;  // else the create is held
        bool replaceFile;
        bool quitFirst;
        const char* outcome;
    };
    const Case cases[] = {
        {"create held", false, false, false, "Log_File_1.csv was removed"},
        {"header held, another file put at its path", true, true, false,
         "the file now named Log_File_1.csv is not the one the start made, and was left alone"},
        {"create held, then a quit", false, false, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StalledFolderScanners s;
        BelievedScanners& f = s.f;
        const fs::path file = f.folder / "Log_File_1.csv";
        if (c.holdHeader)
            s.files->holdWrites(true);
        else
            s.files->holdCreates(true);
        f.vm->startLogging();
        ASSERT_TRUE(spinUntil([&] { return s.files->waiting() == 1; }));
        ASSERT_TRUE(spinUntil([&] { return f.vm->logFolderStall().has_value(); }));
        EXPECT_TRUE(f.vm->canStopLogging());
        EXPECT_FALSE(f.vm->isLogStopping());
        EXPECT_EQ(f.vm->logFileName(), QStringLiteral("Log_File_1.csv"));  // the file being made
        EXPECT_EQ(fs::exists(file), c.holdHeader);
        if (c.replaceFile) {
            std::ofstream(f.folder / "other.tmp") << "someone else's\n";
            fs::rename(f.folder / "other.tmp", file);
        }

        f.vm->requestStopLogging();
        EXPECT_FALSE(f.vm->canStopLogging());
        EXPECT_TRUE(f.vm->isLogStopping());
        f.vm->requestStopLogging();
        EXPECT_TRUE(s.answersWhileHeld());
        ASSERT_TRUE(spinUntil([&] { return f.idle(); }));
        EXPECT_FALSE(f.vm->isLogStopping());
        const QString cancelled = QStringLiteral("[Logging] Start cancelled: stopped while the log folder ") +
                                  s.folder +
                                  QStringLiteral(
                                      " was not answering; Log_File_1.csv, if the folder made it, will be "
                                      "removed once the folder answers; should Quorvel quit before that, "
                                      "it stays there for you to remove.");
        EXPECT_TRUE(s.warns(cancelled)) << f.vm->latestConsoleWarning().toStdString();
        EXPECT_EQ(f.console().count(cancelled), 1);
        EXPECT_TRUE(f.world.alerts->shown.empty());
        EXPECT_EQ(f.vm->logFileName(), QStringLiteral("Not Started"));
        EXPECT_EQ(f.vm->logFolderStall(), std::nullopt);
        EXPECT_TRUE(f.vm->canStartLogging());
        EXPECT_FALSE(f.vm->canStopLogging());

        if (c.quitFirst) {
            ASSERT_TRUE(testing::await(f.vm->shutdown()));
            EXPECT_TRUE(s.warns(QStringLiteral("[Logging] Quitting before the log folder ") + s.folder +
                                QStringLiteral(" answered: Log_File_1.csv, if the folder made it, stays there for you "
                                               "to remove.")))
                << f.console().messages().join('\n').toStdString();
            // Here the process goes on: the file still goes once the folder answers.
            s.files->releaseAll();
            ASSERT_TRUE(spinUntil([&] { return !fs::exists(file); }));
            ASSERT_TRUE(
                spinUntil([&] { return f.console().containsPrefix(QStringLiteral("[Logging] The log folder ")); }));
            continue;
        }
        s.files->holdCreates(false);
        s.files->holdWrites(false);
        s.files->release();
        const QString answered = QStringLiteral("[Logging] The log folder ") + s.folder + QStringLiteral(" answered: ") +
                                 QString::fromLatin1(c.outcome) + QStringLiteral(".");
        // What the status line said of the file gives way to what became of it.
        ASSERT_TRUE(spinUntil([&] { return s.warns(answered); })) << f.console().messages().join('\n').toStdString();
        ASSERT_TRUE(spinUntil([&] { return !testing::isOpenHere(file); }));
        if (c.replaceFile) {
            EXPECT_EQ(readText(file), "someone else's\n");
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
        EXPECT_TRUE(f.world.alerts->shown.empty());
        EXPECT_FALSE(s.watchdog.fired());
    }
}

// A quit waits a bounded while for a writer its folder holds, whether the folder holds the
// start's create, its header or a write of a running log. What a quit gives up says so,
// never that writing resumed, and a start it gave up leaves no file once the folder
// answers.
TEST(LoggingFolderTest, AQuitNeverWaitsLongForAFolderThatDoesNotAnswer)
{
    enum class Hold { create, header, write };
    for (const Hold hold : {Hold::create, Hold::header, Hold::write}) {
        SCOPED_TRACE(hold == Hold::create ? "create held" : hold == Hold::header ? "header held" : "write held");
        StalledFolderScanners s;
        BelievedScanners& f = s.f;
        constexpr int backlog = 100'000;
        if (hold == Hold::write) {
            f.vm->startLogging();
            ASSERT_TRUE(spinUntil([&] { return f.logging(); }));
            s.files->holdWrites(true);
            s.feed(0, 30);
            ASSERT_TRUE(spinUntil([&] { return s.files->waiting() == 1; }));
            ASSERT_TRUE(spinUntil([&] { return f.vm->logFolderStall().has_value(); }));
            s.feed(30, backlog);
        } else {
            if (hold == Hold::create)
                s.files->holdCreates(true);
            else
                s.files->holdWrites(true);
            f.vm->startLogging();
            ASSERT_TRUE(spinUntil([&] { return s.files->waiting() == 1; }));
        }
        QElapsedTimer quitting;
        quitting.start();
        ASSERT_TRUE(testing::await(f.vm->shutdown()));
        const qint64 quitMs = quitting.elapsed();
        std::cout << (hold == Hold::create   ? "quit with a held create took "
                      : hold == Hold::header ? "quit with a held header took "
                                             : "quit with a held write took ")
                  << quitMs << " ms\n";
        EXPECT_FALSE(f.vm->isLogging());
        EXPECT_FALSE(f.vm->isLoggingTransitionInProgress());
        EXPECT_EQ(s.resumedLines(), 0);
        if (hold == Hold::write) {
            EXPECT_TRUE(f.console().contains(s.lostLine(s.notAnswering(), 30 + backlog)))
                << f.console().messages().join('\n').toStdString();
        } else {
            EXPECT_TRUE(f.console().contains(QStringLiteral("[Logging] Start cancelled: app shutdown.")));
        }
        s.files->holdCreates(false);
        s.files->holdWrites(false);
        s.files->release();
        const fs::path file = f.folder / "Log_File_1.csv";
        if (hold == Hold::write) {
            ASSERT_TRUE(spinUntil([&] { return !testing::isOpenHere(file); }));
            EXPECT_TRUE(testing::readLogRows(file).allWhole);
        } else {
            ASSERT_TRUE(spinUntil([&] { return !fs::exists(file); })) << "the given-up start left its file";
        }
    }
}

}  // namespace
}  // namespace quorvel
