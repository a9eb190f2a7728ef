#include "acquisition/CSVLoggingService.h"

#include "PipelineTestSupport.h"
#include "support/StallingLogFiles.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <QThread>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <condition_variable>
#include <mutex>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <sys/resource.h>

namespace quorvel {
namespace {

using testing::makeReading;
using testing::readFile;
using testing::spinUntil;
using testing::TempDir;
using namespace std::chrono_literals;

// 2025-01-31 09:15:02 UTC
const WallClock::time_point fixedWallTime{std::chrono::seconds(1738314902)};

struct UtcZone {
    UtcZone()
    {
        const char* tz = std::getenv("TZ");
        if (tz) saved = tz;
        hadTz = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~UtcZone()
    {
        if (hadTz)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved;
    bool hadTz = false;
};

AcquisitionClock fixedWallClock()
{
    AcquisitionClock clock;
    clock.wallNow = [] { return fixedWallTime; };
    return clock;
}

CSVLoggingService::ScannerMetadata scanner(int slot, bool calibrated)
{
    CSVLoggingService::ScannerMetadata m;
    m.slotID = slot;
    m.serialNumber = "SN" + std::to_string(100 + slot);
    m.firmwareVersion = "1.4.2";
    m.sensorModel = "TM-40 2500";
    m.sampleRate = "100 Hz";
    m.pressureRange = "\u00B12500 Pa";
    m.outputMode = "USB";
    if (calibrated) {
        CalibrationLoggingMetadata c;
        c.fileName = "probe_A.csv";
        c.formatName = "1.0";
        c.probeType = "5-hole";
        c.serialNumber = "PR-17";
        c.calibrationFileDateUTC = CalibrationTime{std::chrono::seconds(1709647629)};
        c.airDensityKgPerM3 = 1.225;
        c.activePortMapping = CalibrationPortMapping{};
        m.calibration = c;
    }
    return m;
}

CalibrationResult result(double yaw, double pitch, double velocity, bool valid = true)
{
    CalibrationResult r;
    r.isValid = valid;
    r.statusText = valid ? "Valid" : "CxV is outside the calibration limit.";
    r.yawDegrees = yaw;
    r.pitchDegrees = pitch;
    r.velocityMetersPerSecond = velocity;
    return r;
}

void expectGolden(const std::filesystem::path& written, const char* goldenName)
{
    const std::filesystem::path golden = std::filesystem::path(ACQUISITION_GOLDEN_DIR) / goldenName;
    const std::string actual = readFile(written);
    // A run that rewrites the golden files has compared nothing, so it never passes.
    if (std::getenv("QUORVEL_UPDATE_GOLDEN")) {
        std::ofstream(golden, std::ios::binary) << actual;
        ADD_FAILURE() << "golden file " << golden
                      << " rewritten; check its diff, then run again without QUORVEL_UPDATE_GOLDEN";
        return;
    }
    EXPECT_EQ(actual, readFile(golden)) << "golden file " << golden;
}

// One calibrated scanner (slot 0) and one without calibration (slot 2), given out of order.
TEST(CSVLoggingService, GoldenFilesForBothDelimiters)
{
    UtcZone utc;
    for (const auto& [delimiter, golden] : {std::pair{CSVDelimiterOption::comma, "two_scanners_comma.csv"},
                                            std::pair{CSVDelimiterOption::semicolon, "two_scanners_semicolon.csv"}}) {
        SCOPED_TRACE(golden);
        TempDir dir;
        CSVLoggingService writer(fixedWallClock());
        auto s3 = scanner(2, false);
        s3.serialNumber = "";
        s3.outputMode = "TCP";
        s3.pressureRange = "+/-7000 Pa";
        const std::filesystem::path file = dir.path() / "Log_File_1.csv";
        writer.start(file, {s3, scanner(0, true)}, 100, "Wind tunnel run 4, alpha; beta", delimiter, 10s);

        const float nan = std::numeric_limits<float>::quiet_NaN();
        writer.enqueue(2,
                       {makeReading(70000, {101.25f, 99.8f, 0, 0, 0, 0, 0, -0.004f}),
                        makeReading(70010, {101.31f, 99.74f, 0, 0, 0, 0, 0, 1e6f}),
                        makeReading(70020, {nan, 1, 2, 3, 4, 5, 6, 7})},
                       {});
        writer.enqueue(
            0,
            {makeReading(5000, {12.34f, 1, 2, 3, 4, 5, 6, -3.1f}), makeReading(5010, {12.4f, 1, 2, 3, 4, 5, 6, -3.05f}),
             makeReading(5020, {-12.5f, -1, -2, -3, -4, -5, -6, 3.0f})},
            {result(1.2341, -0.5671, 25.0121), result(3, 4, 5, /*valid=*/false)});
        writer.stop().waitForFinished();
        expectGolden(file, golden);
    }
}

// Line breaks in any header value (CR LF, CR or LF) become spaces, so every header line
// stays one physical line; delimiters and quotes are quoted as usual, but for the
// description, whose delimiters become "." and which is never quoted.
TEST(CSVLoggingService, HostileHeaderTextsCannotBreakTheFile)
{
    UtcZone utc;
    TempDir dir;
    CSVLoggingService writer(fixedWallClock());
    auto m = scanner(1, true);
    m.serialNumber = "A\"B,C\nD";
    m.firmwareVersion = "1,2\r";
    m.sensorModel = "Model \"X\"";
    m.sampleRate = "100\r\nHz";
    m.pressureRange = "\u00B12500\rPa";
    m.outputMode = "US\nB";
    m.calibration->fileName = "a\"b,c\r\n.csv";
    m.calibration->formatName = "1.0\n";
    m.calibration->probeType = "5-\rhole";
    m.calibration->serialNumber = "PR\n\n17";
    const std::filesystem::path file = dir.path() / "log.csv";
    writer.start(file, {m}, 100, "line one\r\nline \"two\", end\nthree", CSVDelimiterOption::comma, 10s);
    writer.stop().waitForFinished();

    const std::string text = readFile(file);
    const std::string expectedStart =
        "System_Time,2025-01-31 09:15:02\n"
        "Description,line one line \"two\". end three\n"
        "S2_SN,\"A\"\"B,C D\"\n"
        "S2_FW,\"V1,2 \"\n"
        "S2_ScannerModel,\"Model \"\"X\"\"\"\n"
        "S2_SampleRate,100 Hz\n"
        "S2_PressureRange,+/-2500 Pa\n"
        "S2_OutputMode,US B\n"
        "S2_CalibrationFile,\"a\"\"b,c .csv\"\n"
        "S2_CalibrationFormat,1.0 \n"
        "S2_CalibrationProbe,5- hole\n"
        "S2_CalibrationSerialNumber,PR  17\n"
        "S2_CalibrationFileDate,2024-03-05 14:07:09 UTC\n"
        "S2_CalibrationAirDensityKgPerM3,1.225000\n"
        "S2_CalibrationPortMapping,\"Central:P1, Top:P2, Bottom:P3, Left:P4, Right:P5\"\n"
        "\n"
        "SysTime_ms,S2_P1,S2_P2,S2_P3,S2_P4,S2_P5,S2_P6,S2_P7,S2_P8,S2_Yaw_deg,S2_Pitch_deg,S2_Velocity_mps\n";
    EXPECT_EQ(text, expectedStart);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(CSVLoggingService, StartRefusals)
{
    TempDir dir;
    CSVLoggingService writer;
    struct Case {
        std::vector<CSVLoggingService::ScannerMetadata> scanners;
        int rate;
        const char* message;
    };
    const Case cases[] = {
        {{}, 0, "No active scanners available for logging."},
        {{scanner(0, false)}, 0, "Sample rate must be greater than zero."},
        {{scanner(0, false)}, -5, "Sample rate must be greater than zero."},
    };
    for (const Case& c : cases) {
        try {
            writer.start(dir.path() / "x.csv", c.scanners, c.rate, "d", CSVDelimiterOption::comma, 10s);
            ADD_FAILURE() << "start accepted: " << c.message;
        } catch (const CSVLoggingService::LoggingError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.csv"));

    // A folder that takes no new file, whoever runs the test (root included): the refusal
    // names the file and the system's reason after its fixed sentence.
    if (std::filesystem::is_directory("/sys/kernel")) {
        try {
            writer.start("/sys/kernel/Log_File_1.csv", {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
            ADD_FAILURE() << "start accepted in /sys/kernel";
        } catch (const CSVLoggingService::LoggingError& e) {
            EXPECT_STREQ(e.what(), "Could not create the CSV log file. /sys/kernel/Log_File_1.csv: Permission denied.");
        }
    }

    writer.start(dir.path() / "a.csv", {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
    try {
        writer.start(dir.path() / "b.csv", {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
        ADD_FAILURE() << "second start accepted";
    } catch (const CSVLoggingService::LoggingError& e) {
        EXPECT_EQ(e.kind, CSVLoggingService::LoggingError::Kind::alreadyRunning);
        EXPECT_STREQ(e.what(), "Logging worker is still active.");
    }
    EXPECT_TRUE(writer.isRecording());
    writer.stop().waitForFinished();
    EXPECT_FALSE(writer.isRecording());
    // Stopped: the next start is accepted.
    writer.start(dir.path() / "b.csv", {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
    writer.stop().waitForFinished();
}

TEST(CSVLoggingService, SampleIntervals)
{
    const std::pair<int, int> cases[] = {{50, 20}, {100, 10}, {250, 4}, {300, 3}, {500, 2}, {1000, 1}, {1200, 1}};
    for (auto [rate, interval] : cases)
        EXPECT_EQ(CSVLoggingService::sampleIntervalFor(rate), std::chrono::milliseconds(interval)) << rate;
}

// The file is created exclusively: nothing existing is replaced or followed.
TEST(CSVLoggingService, NeverOverwritesOrFollowsALink)
{
    TempDir dir;
    CSVLoggingService writer;
    const auto existing = dir.path() / "Log_File_1.csv";
    std::ofstream(existing) << "precious";
    const auto target = dir.path() / "target.txt";
    std::ofstream(target) << "elsewhere";
    const auto link = dir.path() / "Log_File_2.csv";
    std::filesystem::create_symlink(target, link);
    const auto dangling = dir.path() / "Log_File_3.csv";
    std::filesystem::create_symlink(dir.path() / "missing.txt", dangling);

    for (const auto& path : {existing, link, dangling}) {
        try {
            writer.start(path, {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
            ADD_FAILURE() << "start accepted " << path;
            writer.stop().waitForFinished();
        } catch (const CSVLoggingService::LoggingError& e) {
            EXPECT_EQ(e.kind, CSVLoggingService::LoggingError::Kind::invalidConfiguration);
            EXPECT_EQ(std::string(e.what()), "Could not create the CSV log file. " + path.string() + ": File exists.");
        }
    }
    EXPECT_EQ(readFile(existing), "precious");
    EXPECT_EQ(readFile(target), "elsewhere");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.txt"));

    // A folder that does not exist yet is created with its parents.
    const auto nested = dir.path() / "a" / "b" / "log.csv";
    writer.start(nested, {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
    writer.stop().waitForFinished();
    EXPECT_TRUE(std::filesystem::is_regular_file(nested));
}

// The failure signal arrives on the thread the receiver lives on (here: the test's main
// thread, as for the view model).
TEST(CSVLoggingService, RowWriteFailureKeepsEveryEarlierRowWhole)
{
    testing::application();
    TempDir dir;
    CSVLoggingService writer;
    std::vector<QString> failures;
    bool failureOnMainThread = true;
    QObject receiver;
    QObject::connect(&writer, &CSVLoggingService::writerFailure, &receiver, [&](const QString& message) {
        failureOnMainThread = failureOnMainThread && QThread::currentThread() == receiver.thread();
        failures.push_back(message);
    });

    const auto file = dir.path() / "log.csv";
    writer.start(file, {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
    const std::string header = readFile(file);
    const std::string row0 = "0,1.00,2.00,3.00,4.00,5.00,6.00,7.00,8.00\n";

    // Room for the header, two rows and half of the third. The ten rows go out in one
    // write, which comes out short, and the rest of it hits the limit: the two rows that
    // went out whole stay, the half row goes.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = header.size() + 2 * row0.size() + row0.size() / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

    std::vector<PressureReading> readings;
    for (std::uint32_t n = 0; n < 10; ++n)
        readings.push_back(makeReading(1000 + 10 * n, {1, 2, 3, 4, 5, 6, 7, 8}));
    writer.enqueue(0, readings, {});
    writer.stop().waitForFinished();
    setrlimit(RLIMIT_FSIZE, &saved);

    ASSERT_TRUE(spinUntil([&] { return !failures.empty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].startsWith("Could not write to the CSV log file:")) << failures[0].toStdString();
    EXPECT_TRUE(failureOnMainThread);
    std::string rows = row0;
    rows += "10,1.00,2.00,3.00,4.00,5.00,6.00,7.00,8.00\n";
    EXPECT_EQ(readFile(file), header + rows);
    EXPECT_FALSE(writer.isRecording());
}

// A catch-up of a few hundred kilobytes goes out in several batches: no row is lost or
// written twice where one batch ends and the next begins, and a limit hit inside a later
// batch keeps every row before it whole.
TEST(CSVLoggingService, LongCatchUpGoesOutInWholeRowsAcrossBatches)
{
    testing::application();
    constexpr std::uint32_t count = 6000;
    std::vector<PressureReading> readings;
    std::string rows;
    for (std::uint32_t n = 0; n < count; ++n) {
        readings.push_back(makeReading(7000 + 10 * n, {1, 2, 3, 4, 5, 6, 7, static_cast<float>(n)}));
        rows += std::to_string(10 * n) + ",1.00,2.00,3.00,4.00,5.00,6.00,7.00," + std::to_string(n) + ".00\n";
    }
    ASSERT_GT(rows.size(), 3u * 64 * 1024);

    for (const std::size_t room : {std::string::npos, rows.size() / 2 + 7}) {
        SCOPED_TRACE(room == std::string::npos ? "no limit" : "limit inside a later batch");
        TempDir dir;
        CSVLoggingService writer;
        std::vector<QString> failures;
        QObject receiver;
        QObject::connect(&writer, &CSVLoggingService::writerFailure, &receiver,
                         [&](const QString& message) { failures.push_back(message); });
        const auto file = dir.path() / "log.csv";
        writer.start(file, {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
        const std::string header = readFile(file);

        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        if (room != std::string::npos) {
            rlimit limited = saved;
            limited.rlim_cur = header.size() + room;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        }
        writer.enqueue(0, readings, {});
        writer.stop().waitForFinished();
        setrlimit(RLIMIT_FSIZE, &saved);
        QCoreApplication::processEvents();

        const std::string expected =
            header + (room == std::string::npos ? rows : rows.substr(0, rows.rfind('\n', room - 1) + 1));
        EXPECT_EQ(failures.size(), room == std::string::npos ? 0u : 1u);
        const std::string text = readFile(file);
        const auto [firstDiff, _] = std::mismatch(text.begin(), text.end(), expected.begin(), expected.end());
        EXPECT_TRUE(text == expected) << text.size() << " bytes written, " << expected.size()
                                      << " expected; first difference at byte " << (firstDiff - text.begin());
    }
}

// A header cut short by the file-size limit: the start fails, the file keeps only whole
// lines, and the next start is accepted.
TEST(CSVLoggingService, HeaderWriteFailureLeavesTheServiceIdle)
{
    TempDir dir;
    CSVLoggingService writer;
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = 50;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto file = dir.path() / "log.csv";
    EXPECT_THROW(writer.start(file, {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s), CSVLogFileError);
    setrlimit(RLIMIT_FSIZE, &saved);

    const std::string partial = readFile(file);
    EXPECT_LE(partial.size(), 50u);
    EXPECT_TRUE(partial.empty() || partial.back() == '\n');
    EXPECT_EQ(partial.find("S1_SN"), std::string::npos);
    EXPECT_FALSE(writer.isRecording());
    EXPECT_TRUE(writer.stop().isFinished());
    writer.start(dir.path() / "next.csv", {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
    writer.stop().waitForFinished();
}

// A log whose file is taken away under it would go on writing into the void and be lost at
// close. The writer notices at its next check (once a second on the monotonic clock, here
// the test's) or at the latest when the log is stopped, and reports it once. A log that
// only grows, or that a backup tool links elsewhere as well, is not lost and not reported.
TEST(CSVLoggingService, LogFileTakenAwayIsReportedOnce)
{
    testing::application();
    const std::string gone =
        "The CSV log file was deleted or moved, or its folder was, while the log was being written.";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file)> damage;
        std::string message;  // empty: not reported
    };
    const Case cases[] = {
        {"nothing happens", [](const auto&) {}, ""},
        {"file linked elsewhere too",
         [](const auto& file) { std::filesystem::create_hard_link(file, file.parent_path() / "backup.csv"); }, ""},
        {"folder removed", [](const auto& file) { std::filesystem::remove_all(file.parent_path()); }, gone},
        {"file unlinked", [](const auto& file) { std::filesystem::remove(file); }, gone},
        {"file replaced by a symbolic link",
         [](const auto& file) {
             const auto other = file.parent_path() / "other.csv";
             std::ofstream(other) << "someone else's";
             std::filesystem::remove(file);
             std::filesystem::create_symlink(other, file);
         },
         "The CSV log file was replaced by another file or a link while the log was being written."},
        {"file truncated", [](const auto& file) { std::filesystem::resize_file(file, 10); },
         "The CSV log file was cut short by another program while the log was being written."},
    };
    for (const Case& c : cases) {
        for (const bool atStop : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (atStop ? ", checked at the stop" : ", checked while logging"));
            TempDir dir;
            testing::ManualClock clock;
            CSVLoggingService writer(clock.clock());
            std::vector<QString> failures;
            QObject receiver;
            QObject::connect(&writer, &CSVLoggingService::writerFailure, &receiver,
                             [&](const QString& message) { failures.push_back(message); });
            const auto file = dir.path() / "logs" / "log.csv";
            writer.start(file, {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 60s);
            const std::string header = readFile(file);
            writer.enqueue(0, {makeReading(0, {1}), makeReading(10, {2})}, {});
            ASSERT_TRUE(spinUntil([&] { return readFile(file).size() > header.size(); }));

            c.damage(file);
            writer.enqueue(0, {makeReading(20, {3}), makeReading(30, {4})}, {});
            const std::string lastRow = "30,4.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00\n";
            if (atStop) {
                writer.stop().waitForFinished();
            } else {
                clock.advance(CSVLoggingService::defaultFileCheckInterval);
                if (c.message.empty()) {
                    ASSERT_TRUE(spinUntil([&] { return readFile(file).ends_with(lastRow); }));
                } else {
                    ASSERT_TRUE(spinUntil([&] { return !writer.isRecording(); }));
                }
            }
            if (!c.message.empty()) {
                ASSERT_TRUE(spinUntil([&] { return !failures.empty(); }));
            }
            writer.stop().waitForFinished();
            QCoreApplication::processEvents();
            if (c.message.empty()) {
                EXPECT_TRUE(failures.empty()) << failures[0].toStdString();
                EXPECT_TRUE(readFile(file).ends_with(lastRow));
                continue;
            }
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].toStdString(), c.message);
        }
    }
}

TEST(CSVLoggingService, NoDataTimeoutIsReportedOnceOnTheMainThread)
{
    testing::application();
    TempDir dir;
    CSVLoggingService writer;
    std::vector<int> reports;
    QObject receiver;
    QObject::connect(&writer, &CSVLoggingService::noDataTimeout, &receiver, [&](int slot) {
        EXPECT_EQ(QThread::currentThread(), receiver.thread());
        reports.push_back(slot);
    });
    writer.start(dir.path() / "log.csv", {scanner(0, false), scanner(4, false)}, 100, "d", CSVDelimiterOption::comma,
                 30ms);
    writer.enqueue(0, {makeReading(0, {})}, {});
    ASSERT_TRUE(spinUntil([&] { return !reports.empty(); }));
    EXPECT_EQ(reports, std::vector<int>{-1});
    EXPECT_FALSE(writer.isRecording());
    writer.stop().waitForFinished();
    QCoreApplication::processEvents();
    EXPECT_EQ(reports.size(), 1u);
}

TEST(CSVLoggingService, ReadingsOutsideALogAreIgnored)
{
    TempDir dir;
    CSVLoggingService writer;
    writer.enqueue(0, {makeReading(0, {})}, {});  // before any start
    const auto file = dir.path() / "log.csv";
    writer.start(file, {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
    const std::string header = readFile(file);
    writer.enqueue(3, {makeReading(0, {})}, {});  // slot not in the log
    writer.enqueue(0, {}, {});
    writer.stop().waitForFinished();
    writer.enqueue(0, {makeReading(0, {})}, {});  // after the stop
    EXPECT_EQ(readFile(file), header);
    EXPECT_TRUE(writer.stop().isFinished());  // nothing running: finished at once
}

// A folder that stops answering (a network share), on a monotonic clock the test sets.
struct StalledFolder {
    TempDir dir;
    std::shared_ptr<testing::StallingLogFiles> files = std::make_shared<testing::StallingLogFiles>();
    std::shared_ptr<std::atomic<long long>> nowMs = std::make_shared<std::atomic<long long>>(1000);
    CSVLoggingService writer{clock(), 1h, nullptr, files};
    int failures = 0;

    StalledFolder()
    {
        testing::application();
        QObject::connect(&writer, &CSVLoggingService::writerFailure, &writer, [this] { ++failures; });
    }
    ~StalledFolder()
    {
        // A call still held would keep its writer (and this folder) busy for good.
        files->releaseAll();
    }
    AcquisitionClock clock() const
    {
        AcquisitionClock c = fixedWallClock();
        c.monotonicNow = [now = nowMs] { return MonotonicClock::time_point(std::chrono::milliseconds(now->load())); };
        return c;
    }
    // `count` readings of `slot` at 100 Hz from `first` on.
    void feed(std::uint32_t first, int count, int slot = 0)
    {
        std::vector<PressureReading> readings;
        for (int i = 0; i < count; ++i)
            readings.push_back(makeReading(first + static_cast<std::uint32_t>(10 * i), {1.5f, -2.25f}));
        writer.enqueue(slot, readings, {});
    }
};

// The create and the header run on the writer's thread: the start returns at once, the
// time the folder takes is measured, and the log begins when it answers.
TEST(CSVLoggingService, AStartWaitsForItsFolderOnTheWritersThread)
{
    StalledFolder f;
    const auto file = f.dir.path() / "held.csv";
    f.files->holdCreates(true);
    QFuture<std::filesystem::path> started =
        f.writer.start([file] { return file; }, {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
    ASSERT_TRUE(spinUntil([&] { return f.files->waiting() == 1; }));
    EXPECT_FALSE(started.isFinished());
    EXPECT_FALSE(f.writer.isRecording());
    f.feed(0, 5);  // nothing records before the file exists
    *f.nowMs += 3000;
    EXPECT_EQ(f.writer.folderCallDuration(), std::chrono::milliseconds(3000));
    EXPECT_THROW(
        f.writer.start(f.dir.path() / "other.csv", {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s),
        CSVLoggingService::LoggingError);

    f.files->holdCreates(false);
    f.files->release();
    ASSERT_TRUE(spinUntil([&] { return started.isFinished(); }));
    EXPECT_EQ(started.result(), file);
    EXPECT_TRUE(f.writer.isRecording());
    EXPECT_EQ(f.writer.folderCallDuration(), std::nullopt);
    f.feed(100, 3);
    f.writer.stop().waitForFinished();
    const testing::LogRows rows = testing::readLogRows(file);
    EXPECT_TRUE(rows.allWhole);
    EXPECT_EQ(rows.rows, 3u);  // the readings queued before the start were not taken
}

// Given up while its folder holds the create or the header, a start fails at once and the
// service takes the next log; the abandoned start, once its call returns, leaves no file
// behind.
TEST(CSVLoggingService, AStartGivenUpWhileItsFolderIsHeldLeavesTheServiceFree)
{
    for (const bool holdHeader : {false, true}) {
        SCOPED_TRACE(holdHeader ? "header held" : "create held");
        StalledFolder f;
        const auto held = f.dir.path() / "held.csv";
        if (holdHeader)
            f.files->holdWrites(true);
        else
            f.files->holdCreates(true);
        QFuture<std::filesystem::path> started =
            f.writer.start([held] { return held; }, {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
        ASSERT_TRUE(spinUntil([&] { return f.files->waiting() == 1; }));
        ASSERT_TRUE(f.writer.abandon().has_value());
        ASSERT_TRUE(started.isFinished());
        EXPECT_THROW(started.waitForFinished(), CSVLoggingService::LoggingError);

        f.files->holdCreates(false);
        f.files->holdWrites(false);
        const auto next = f.dir.path() / "next.csv";
        f.writer.start(next, {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
        f.feed(0, 4);
        f.writer.stop().waitForFinished();
        EXPECT_EQ(testing::readLogRows(next).rows, 4u);

        f.files->release();
        ASSERT_TRUE(spinUntil([&] { return !testing::isOpenHere(held) && !std::filesystem::exists(held); }))
            << "the given-up start left " << held;
        EXPECT_EQ(f.failures, 0);
    }
}

// What a log holds for a folder that does not answer is bounded, on the simulated clock:
// a call of the folder (the create or a write) not returned after the silence limit, or
// more readings waiting than the queue limit, and the log can wait no longer; within both
// it waits, and once the folder answers every row is written. A call that returns starts
// the count again. Past the queue limit no reading is taken, whatever arrives.
TEST(CSVLoggingService, WhatALogHoldsForAFolderThatDoesNotAnswerIsBounded)
{
    using Exceeded = CSVLoggingService::HoldExceeded;
    constexpr auto silence = 120s;
    constexpr std::size_t queueLimit = 1000;
    const auto limited = [&](StalledFolder& f) {
        CSVLoggingService::HoldLimits limits;
        limits.folderSilence = silence;
        limits.queuedReadings = queueLimit;
        f.writer.setHoldLimits(limits);
    };
    const std::vector<CSVLoggingService::ScannerMetadata> two{scanner(0, false), scanner(1, false)};

    // The silence limit, for each call the folder may hold, at several times around it.
    for (const bool holdCreate : {true, false}) {
        for (const auto& [after, expected] : std::vector<std::pair<std::chrono::milliseconds, std::optional<Exceeded>>>{
                 {0ms, std::nullopt},
                 {silence / 2, std::nullopt},
                 {silence - 1ms, std::nullopt},
                 {silence, Exceeded::folderSilence},
                 {silence + 1h, Exceeded::folderSilence},
             }) {
            SCOPED_TRACE(std::string(holdCreate ? "create" : "write") + " held for " + std::to_string(after.count()) +
                         " ms");
            StalledFolder f;
            limited(f);
            const auto file = f.dir.path() / "held.csv";
            f.files->holdCreates(holdCreate);
            QFuture<std::filesystem::path> started =
                f.writer.start([file] { return file; }, two, 100, "d", CSVDelimiterOption::comma, 1h);
            if (!holdCreate) {
                ASSERT_TRUE(spinUntil([&] { return started.isFinished(); }));
                f.files->holdWrites(true);
                f.feed(0, 10, 0);
                f.feed(0, 10, 1);
            }
            ASSERT_TRUE(spinUntil([&] { return f.files->waiting() == 1; }));
            *f.nowMs += after.count();
            EXPECT_EQ(f.writer.holdExceeded(), expected);
            f.files->holdCreates(false);
            f.files->holdWrites(false);
            f.files->release();
        }
    }

    // Within both limits the log waits, then writes everything: 119.999 s of holds, the
    // readings fed meanwhile short of the queue limit.
    {
        StalledFolder f;
        limited(f);
        const auto file = f.dir.path() / "resumed.csv";
        f.writer.start(file, two, 100, "d", CSVDelimiterOption::comma, 1h);
        f.files->holdWrites(true);
        constexpr int perSlot = 450;
        for (int i = 0; i < perSlot; i += 50) {
            f.feed(static_cast<std::uint32_t>(10 * i), 50, 0);
            f.feed(static_cast<std::uint32_t>(10 * i), 50, 1);
            if (i == 0) {
                ASSERT_TRUE(spinUntil([&] { return f.files->waiting() == 1; }));
            }
            *f.nowMs += (silence - 1ms).count() / (perSlot / 50);
            EXPECT_EQ(f.writer.holdExceeded(), std::nullopt);
            EXPECT_LE(f.writer.queuedReadings(), queueLimit);
        }
        EXPECT_GT(f.writer.queuedReadings(), 0u);
        f.files->holdWrites(false);
        f.files->release();
        // Every row written (no reading queued is not enough: the last rows may be built and
        // not yet handed to a write).
        ASSERT_TRUE(spinUntil([&] {
            return testing::readLogRows(file).rows == static_cast<std::size_t>(perSlot) &&
                   !f.writer.folderCallDuration();
        }));
        // The call returned: the next one is counted from its own beginning.
        f.files->holdWrites(true);
        f.feed(10 * perSlot, 1, 0);
        f.feed(10 * perSlot, 1, 1);
        ASSERT_TRUE(spinUntil([&] { return f.files->waiting() == 1 && f.writer.queuedReadings() == 0; }));
        *f.nowMs += (silence - 1ms).count();
        EXPECT_EQ(f.writer.holdExceeded(), std::nullopt);
        f.files->holdWrites(false);
        f.files->release();
        f.writer.stop().waitForFinished();
        const testing::LogRows rows = testing::readLogRows(file);
        EXPECT_TRUE(rows.allWhole);
        EXPECT_EQ(rows.rows, static_cast<std::size_t>(perSlot + 1)) << "a row was lost behind the held writes";
        EXPECT_EQ(f.failures, 0);
    }

    // Past the queue limit: the readings held never pass it, however many more arrive, and
    // what was held is what a given-up log reports as lost.
    {
        StalledFolder f;
        limited(f);
        const auto file = f.dir.path() / "full.csv";
        f.writer.start(file, two, 100, "d", CSVDelimiterOption::comma, 1h);
        f.files->holdWrites(true);
        f.feed(0, 20, 0);
        f.feed(0, 20, 1);
        ASSERT_TRUE(spinUntil([&] { return f.files->waiting() == 1 && f.writer.queuedReadings() == 0; }));
        std::uint32_t next = 200;
        for (int frame = 0; frame < 200; ++frame, next += 100) {  // 10 times the limit
            f.feed(next, 10, 0);
            f.feed(next, 10, 1);
            EXPECT_LE(f.writer.queuedReadings(), queueLimit);
        }
        EXPECT_EQ(f.writer.queuedReadings(), queueLimit);
        EXPECT_EQ(f.writer.holdExceeded(), Exceeded::queuedReadings);
        std::optional<QFuture<CSVLoggingService::Abandoned>> abandoned = f.writer.abandon();
        ASSERT_TRUE(abandoned.has_value());
        ASSERT_TRUE(spinUntil([&] { return abandoned->isFinished(); }));
        // The 20 rows of the held write, and one row for each pair of queued readings.
        EXPECT_EQ(abandoned->result().rows, 20 + queueLimit / 2);
        EXPECT_EQ(f.writer.holdExceeded(), std::nullopt);
        f.files->holdWrites(false);
        f.files->release();
        ASSERT_TRUE(spinUntil([&] { return !testing::isOpenHere(file); }));
        EXPECT_TRUE(testing::readLogRows(file).allWhole);
    }
}

// A full queue names what held it. Three scanners at 100 Hz are fed in rounds of ten readings
// each, but S3 sends five a round when its clock runs slow or twenty when it runs fast. Behind a held write the readings wait for the
// folder, even while S3 also falls behind (the rows they complete are the most of them); with
// the folder answering, the writer writes every row all three complete, and what waits past
// that waits for the scanners to line up: S3 is named, and how.
TEST(CSVLoggingService, AFullQueueNamesWhatHeldIt)
{
    using Kind = CSVLogAligner::Misalignment::Kind;
    constexpr std::size_t queueLimit = 200;
    struct Expected {
        Kind kind;
        std::chrono::milliseconds distance;
        std::size_t rows;
        std::size_t waiting;
    };
    struct Case {
        const char* name;
        bool folderHeld;
        int thirdPerRound;
        std::optional<Expected> expected;
    };
    const std::vector<Case> cases = {
        {"folder held", true, 10, std::nullopt},
        {"folder held and S3 slow", true, 5, std::nullopt},
        // Full at round 21, before its readings: S1 and S2 have sent 200 each, S3 100.
        {"S3 slow", false, 5, Expected{Kind::behind, 1000ms, 100, 200}},
        // Full at round 18 with S2's readings (S1's complete no row without them): S3 has
        // sent 360, S1 180 and S2 170, and lies ahead of the log time all others reach.
        {"S3 fast", false, 20, Expected{Kind::ahead, 1900ms, 190, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StalledFolder f;
        CSVLoggingService::HoldLimits limits;
        limits.folderSilence = 1h;
        limits.queuedReadings = queueLimit;
        f.writer.setHoldLimits(limits);
        const auto file = f.dir.path() / "full.csv";
        f.writer.start(file, {scanner(0, false), scanner(1, false), scanner(2, false)}, 100, "d",
                       CSVDelimiterOption::comma, 1h);
        if (c.folderHeld) f.files->holdWrites(true);
        std::uint32_t others = 0;  // readings of S1 and S2 so far
        std::uint32_t third = 0;   // S3's
        // S3 ahead goes first in a round and S3 behind last, so the queue fills before any
        // reading of the round completes a row the writer could take meanwhile.
        const bool thirdFirst = c.thirdPerRound > 10;
        const auto feedThird = [&] {
            f.feed(10 * third, c.thirdPerRound, 2);
            third += static_cast<std::uint32_t>(c.thirdPerRound);
        };
        for (int round = 1; round <= 100 && !f.writer.holdExceeded(); ++round) {
            if (thirdFirst) feedThird();
            f.feed(10 * others, 10, 0);
            f.feed(10 * others, 10, 1);
            others += 10;
            if (!thirdFirst) feedThird();
            if (f.writer.holdExceeded()) break;
            // The rows of the first round are handed to the folder (and held there); with
            // the folder answering, every row all three complete is written before the next.
            if (!c.folderHeld || round == 1) {
                const std::size_t waiting =
                    third > others ? third - others : 2 * static_cast<std::size_t>(others - third);
                ASSERT_TRUE(spinUntil([&] {
                    return f.writer.queuedReadings() == waiting && (!c.folderHeld || f.files->waiting() == 1);
                }));
            }
        }
        ASSERT_EQ(f.writer.holdExceeded(), CSVLoggingService::HoldExceeded::queuedReadings);
        const std::optional<CSVLogAligner::Misalignment> apart = f.writer.misalignmentAtQueueLimit();
        ASSERT_EQ(apart.has_value(), c.expected.has_value());
        if (apart) {
            EXPECT_EQ(apart->kind, c.expected->kind);
            EXPECT_EQ(apart->slotIDs, std::vector<int>{2});
            EXPECT_EQ(apart->distance, c.expected->distance);
            EXPECT_EQ(apart->rows, c.expected->rows);
            EXPECT_EQ(apart->rowsDuration, c.expected->rows * 10ms);
            EXPECT_EQ(apart->waiting, c.expected->waiting);
        }
        f.files->holdWrites(false);
        f.files->release();
        f.writer.stop().waitForFinished();
        EXPECT_TRUE(testing::readLogRows(file).allWhole);
    }
}

// A device clock that steps during a log, with the product's limits (the reading cap, and the
// no-data stop after 10 s): the log goes on, each row pairs the readings of one instant (each
// reading carries its sample time in P1), no reading is lost, and the step is told once.
// Three or eight scanners at 100 Hz, their readings queued two a 20 ms round; S2's clock
// steps at 2 s.
TEST(CSVLoggingService, AClockThatStepsKeepsTheLogGoingAndIsTold)
{
    using Kind = CSVLogAligner::ClockStep::Kind;
    struct Case {
        std::size_t scanners;
        std::optional<std::chrono::milliseconds> by;  // none: from 0 again
        Kind kind;
        std::chrono::milliseconds told;
    };
    constexpr std::uint32_t base = 40'000;  // S1's first stamp; 7919 more for each further one
    const std::vector<Case> cases = {
        {3, 1500ms, Kind::jumpedAhead, 1500ms},  {3, -1500ms, Kind::wentBack, 1500ms},
        {3, 3000ms, Kind::jumpedAhead, 3000ms},  {3, -3000ms, Kind::wentBack, 3000ms},
        {3, 30000ms, Kind::jumpedAhead, 30000ms}, {3, std::nullopt, Kind::restarted, 49919ms},
        {8, 3000ms, Kind::jumpedAhead, 3000ms},  {8, std::nullopt, Kind::restarted, 49919ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.scanners) + " scanners, step " +
                     (c.by ? std::to_string(c.by->count()) + " ms" : std::string("to 0")));
        StalledFolder f;
        std::vector<CSVLogAligner::ClockStep> told;
        int noData = 0;
        QObject::connect(&f.writer, &CSVLoggingService::clockStepped, &f.writer,
                         [&](const CSVLogAligner::ClockStep& step) { told.push_back(step); }, Qt::DirectConnection);
        QObject::connect(&f.writer, &CSVLoggingService::noDataTimeout, &f.writer, [&] { ++noData; },
                         Qt::DirectConnection);
        std::vector<CSVLoggingService::ScannerMetadata> scanners;
        for (std::size_t s = 0; s < c.scanners; ++s)
            scanners.push_back(scanner(static_cast<int>(s), false));
        const auto file = f.dir.path() / "stepping.csv";
        f.writer.start(file, scanners, 100, "d", CSVDelimiterOption::comma, 10s);
        constexpr std::uint32_t rounds = 250;
        for (std::uint32_t round = 0; round < rounds; ++round) {
            for (std::size_t s = 0; s < c.scanners; ++s) {
                std::vector<PressureReading> readings;
                for (std::uint32_t t : {20 * round, 20 * round + 10}) {
                    PressureReading r;
                    r.timestampMs = static_cast<std::uint32_t>(base + 7919 * s) + t;
                    if (s == 1 && t >= 2000)
                        r.timestampMs = c.by ? r.timestampMs + static_cast<std::uint32_t>(c.by->count()) : t - 2000;
                    r.pressures[0] = static_cast<float>(t);
                    readings.push_back(r);
                }
                f.writer.enqueue(static_cast<int>(s), readings, {});
            }
            *f.nowMs += 20;
        }
        f.writer.stop().waitForFinished();

        const std::vector<std::vector<std::string>> rows = testing::readLogCells(file);
        std::size_t elsewhen = 0;
        for (std::size_t row = 0; row < rows.size(); ++row) {
            const std::vector<std::string>& cells = rows[row];
            ASSERT_EQ(cells.size(), 1 + 8 * c.scanners) << "row " << row;
            const double logTime = std::stod(cells[0]);
            EXPECT_EQ(logTime, 10.0 * static_cast<double>(row));
            for (std::size_t s = 0; s < c.scanners; ++s)
                if (std::stod(cells[1 + 8 * s]) != logTime) ++elsewhen;
        }
        EXPECT_EQ(rows.size(), 2 * rounds);
        EXPECT_EQ(elsewhen, 0u) << "cells holding another instant than their row";
        EXPECT_EQ(noData, 0);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].slotID, 1);
        EXPECT_EQ(told[0].kind, c.kind);
        EXPECT_EQ(told[0].by, c.told);
        EXPECT_EQ(told[0].logTime, 2000ms);
        EXPECT_EQ(told[0].pause, std::nullopt);
    }
}

// A start that failed on its own (its header could not be written) and is given up while its
// folder holds the close keeps its file as any failed start does: what the abandon hands out
// promises nothing about the file, so nothing waits for a fate the writer would never settle.
TEST(CSVLoggingService, AStartGivenUpAsItFailsOnItsOwnPromisesNothingAboutItsFile)
{
    StalledFolder f;
    const auto file = f.dir.path() / "full.csv";
    f.files->failWrites(ENOSPC);
    f.files->holdCloses(true);
    QFuture<std::filesystem::path> started =
        f.writer.start([file] { return file; }, {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
    // The header failed; the writer waits in the close.
    ASSERT_TRUE(spinUntil([&] { return f.files->waiting() == 1; }));
    std::optional<QFuture<CSVLoggingService::Abandoned>> abandoned = f.writer.abandon();
    ASSERT_TRUE(abandoned.has_value());
    ASSERT_TRUE(spinUntil([&] { return abandoned->isFinished(); }));
    const CSVLoggingService::Abandoned lost = abandoned->result();
    EXPECT_FALSE(lost.beforeLogBegan);
    EXPECT_TRUE(lost.startFile.empty());
    EXPECT_TRUE(started.isFinished());
    f.files->releaseAll();
    ASSERT_TRUE(spinUntil([&] { return !testing::isOpenHere(file); }));
    EXPECT_TRUE(std::filesystem::exists(file)) << "a failed start keeps what it wrote";
    // The service is free for the next log.
    f.files->failWrites(0);
    f.writer.start(f.dir.path() / "next.csv", {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
    f.writer.stop().waitForFinished();
}

// A start given up while its folder holds it takes away what it made once the folder lets
// its writer go, and only that: a file someone else has put at the path since stays, and so
// does the next log's file of the same name. Given up while it was still choosing the name,
// it makes no file at all.
TEST(CSVLoggingService, AGivenUpStartRemovesItsFileOnlyWhileThePathStillNamesIt)
{
    using Fate = CSVLoggingService::StartFile::Fate;
    enum class Held { name, create, header };
    struct Case {
        const char* name;
        Held held;
        // What happens at the path while the folder holds the start, after it was given up.
        std::function<void(StalledFolder&, const std::filesystem::path&)> meanwhile;
        Fate fate;
        std::optional<std::string> leftAtPath;  // how the file at the path begins afterwards
    };
    const auto putOther = [](StalledFolder&, const std::filesystem::path& path) {
        const auto other = path.parent_path() / "other.tmp";
        std::ofstream(other) << "someone else's\n";
        std::filesystem::rename(other, path);
    };
    const auto startNext = [](StalledFolder& f, const std::filesystem::path& path) {
        // The call already held goes on waiting.
        f.files->holdCreates(false);
        f.files->holdWrites(false);
        f.writer.start(path, {scanner(0, false)}, 100, "next", CSVDelimiterOption::comma, 10s);
    };
    const std::vector<Case> cases = {
        {"choosing its name", Held::name, {}, Fate::notCreated, std::nullopt},
        {"create held", Held::create, {}, Fate::removed, std::nullopt},
        {"header held", Held::header, {}, Fate::removed, std::nullopt},
        {"create held, the next log made at the path", Held::create, startNext, Fate::notCreated, "System_Time,"},
        {"header held, another file put at the path", Held::header, putOther, Fate::replaced, "someone else's\n"},
        {"header held, the next log made at the path", Held::header,
         [&](StalledFolder& f, const std::filesystem::path& path) {
             std::filesystem::remove(path);
             startNext(f, path);
         },
         Fate::replaced, "System_Time,"},
        {"header held, its file deleted", Held::header,
         [](StalledFolder&, const std::filesystem::path& path) { std::filesystem::remove(path); }, Fate::gone,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StalledFolder f;
        const auto path = f.dir.path() / "Log_File_1.csv";
        // The writer keeps its start's name search, and with it this, until it is done.
        struct NameSearch {
            std::mutex mutex;
            std::condition_variable changed;
            bool held = false;
            bool searching = false;
        };
        const auto search = std::make_shared<NameSearch>();
        search->held = c.held == Held::name;
        const auto choose = [search, path] {
            std::unique_lock lock(search->mutex);
            search->searching = true;
            search->changed.notify_all();
            search->changed.wait(lock, [&] { return !search->held; });
            return path;
        };
        if (c.held == Held::create) f.files->holdCreates(true);
        if (c.held == Held::header) f.files->holdWrites(true);
        QFuture<std::filesystem::path> started =
            f.writer.start(choose, {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
        if (c.held == Held::name) {
            std::unique_lock lock(search->mutex);
            ASSERT_TRUE(search->changed.wait_for(lock, testing::waitLimit, [&] { return search->searching; }));
        } else {
            ASSERT_TRUE(spinUntil([&] { return f.files->waiting() == 1; }));
        }
        EXPECT_EQ(std::filesystem::exists(path), c.held == Held::header);

        std::optional<QFuture<CSVLoggingService::Abandoned>> abandoned = f.writer.abandon();
        ASSERT_TRUE(abandoned.has_value());
        ASSERT_TRUE(spinUntil([&] { return abandoned->isFinished(); }));
        const CSVLoggingService::Abandoned lost = abandoned->result();
        EXPECT_TRUE(lost.beforeLogBegan);
        EXPECT_EQ(lost.rows, 0u);
        EXPECT_EQ(lost.startFile, c.held == Held::name ? std::filesystem::path() : path);
        EXPECT_FALSE(lost.startFileFate.isFinished());  // the folder still holds the writer
        EXPECT_THROW(started.waitForFinished(), CSVLoggingService::LoggingError);
        if (c.meanwhile) c.meanwhile(f, path);

        {
            std::lock_guard lock(search->mutex);
            search->held = false;
        }
        search->changed.notify_all();
        f.files->holdCreates(false);
        f.files->holdWrites(false);
        f.files->release();
        ASSERT_TRUE(spinUntil([&] { return lost.startFileFate.isFinished(); }));
        EXPECT_EQ(lost.startFileFate.result().fate, c.fate);
        f.writer.stop().waitForFinished();
        ASSERT_TRUE(spinUntil([&] { return !testing::isOpenHere(path); }));
        if (c.leftAtPath) {
            EXPECT_EQ(readFile(path).rfind(*c.leftAtPath, 0), 0u) << readFile(path);
        } else {
            EXPECT_FALSE(std::filesystem::exists(path));
        }
        EXPECT_EQ(f.failures, 0);
    }
}

// A write held by the folder: the time it has been held is measured; a stop cannot end,
// so the log is given up, with the rows it could not write counted; the next log starts
// while the old writer is still held; once its write returns, that writer writes nothing
// more and closes the file, which holds whole rows only. No signal of the abandoned log
// goes out, and the service may go away before its old writer does.
TEST(CSVLoggingService, AWriteHeldByItsFolderIsMeasuredGivenUpAndLeavesWholeRows)
{
    StalledFolder f;
    const auto file = f.dir.path() / "held.csv";
    f.writer.start(file, {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
    f.files->holdWrites(true);
    constexpr int fed = 400;  // several pages of rows: one write a page
    f.feed(0, fed);
    ASSERT_TRUE(spinUntil([&] { return f.files->waiting() == 1; }));
    EXPECT_EQ(f.writer.folderCallDuration(), std::chrono::milliseconds(0));
    *f.nowMs += 5000;
    EXPECT_EQ(f.writer.folderCallDuration(), std::chrono::milliseconds(5000));

    QFuture<void> stopped = f.writer.stop();
    EXPECT_FALSE(stopped.isFinished());
    std::optional<QFuture<CSVLoggingService::Abandoned>> abandoned = f.writer.abandon();
    ASSERT_TRUE(abandoned.has_value());
    ASSERT_TRUE(spinUntil([&] { return abandoned->isFinished(); }));
    const CSVLoggingService::Abandoned lost = abandoned->result();
    EXPECT_EQ(lost.file, file);
    EXPECT_EQ(lost.rows, static_cast<std::size_t>(fed));  // none was confirmed written
    EXPECT_EQ(lost.duration, std::chrono::milliseconds(10 * fed));
    EXPECT_FALSE(f.writer.isRecording());
    EXPECT_EQ(f.writer.folderCallDuration(), std::nullopt);

    // The next log, while the old writer is still held.
    f.files->holdWrites(false);
    const auto next = f.dir.path() / "next.csv";
    f.writer.start(next, {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
    f.feed(0, 10);
    f.writer.stop().waitForFinished();
    EXPECT_EQ(testing::readLogRows(next).rows, 10u);
    ASSERT_EQ(f.files->waiting(), 1);

    f.files->release();
    ASSERT_TRUE(spinUntil([&] { return !testing::isOpenHere(file); }));
    ASSERT_TRUE(spinUntil([&] { return stopped.isFinished(); }));
    const testing::LogRows rows = testing::readLogRows(file);
    EXPECT_TRUE(rows.allWhole);
    // Only the write that was held reached the file: one page of rows at most.
    EXPECT_GT(rows.rows, 0u);
    EXPECT_LT(rows.rows, static_cast<std::size_t>(fed) / 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.failures, 0);
}

// The service goes away (a quit) while its writer is held: that writer is left to its
// folder and touches nothing of the service when it returns.
TEST(CSVLoggingService, AServiceOutlivedByItsHeldWriterIsLeftSafely)
{
    testing::application();
    TempDir dir;
    auto files = std::make_shared<testing::StallingLogFiles>();
    const auto file = dir.path() / "held.csv";
    {
        CSVLoggingService writer{fixedWallClock(), 1h, nullptr, files};
        writer.start(file, {scanner(0, false)}, 100, "d", CSVDelimiterOption::comma, 10s);
        files->holdWrites(true);
        std::vector<PressureReading> readings;
        for (int i = 0; i < 50; ++i)
            readings.push_back(makeReading(static_cast<std::uint32_t>(10 * i), {}));
        writer.enqueue(0, readings, {});
        ASSERT_TRUE(spinUntil([&] { return files->waiting() == 1; }));
        writer.stop();
    }  // waits a bounded while, then leaves the writer
    files->release();
    ASSERT_TRUE(spinUntil([&] { return !testing::isOpenHere(file); }));
    EXPECT_TRUE(testing::readLogRows(file).allWhole);
}

}  // namespace
}  // namespace quorvel
