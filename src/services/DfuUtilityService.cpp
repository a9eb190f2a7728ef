#include "services/DfuUtilityService.h"

#include "services/HttpsFetcher.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>
#include <QTimer>

#include <QCoro/QCoroSignal>

#include <cmath>
#include <csignal>
#include <limits>

#include <sys/types.h>
#include <unistd.h>

namespace quorvel {

namespace {

// Keeps at most `cap` bytes of one stream and drops the rest (the pipe is still drained).
class CappedBuffer {
public:
    explicit CappedBuffer(qint64 cap) : m_cap(std::max<qint64>(0, cap)) {}

    void append(const QByteArray& bytes)
    {
        const qint64 room = m_cap - m_bytes.size();
        if (bytes.size() <= room) {
            m_bytes.append(bytes);
            return;
        }
        // The first byte past the cap tells text() whether the cut split a character,
        // also when an earlier read filled the buffer exactly.
        if (!m_truncated) {
            m_truncated = true;
            m_nextByte = static_cast<unsigned char>(bytes.at(room));
            m_bytes.append(bytes.left(room));
        }
    }

    // Strict UTF-8; a stream that is not valid UTF-8 reads as empty. A cut inside a
    // multi-byte character drops that character, not the whole stream.
    QString text() const
    {
        QByteArray bytes = m_bytes;
        if (m_truncated && (m_nextByte & 0xC0) == 0x80) {
            qsizetype end = bytes.size();
            while (end > 0 && (static_cast<unsigned char>(bytes.at(end - 1)) & 0xC0) == 0x80)
                --end;
            if (end > 0)
                --end;  // the lead byte of the character that was cut
            bytes.truncate(end);
        }
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(bytes);
        if (decoder.hasError())
            return QString();
        return text;
    }

private:
    qint64 m_cap;
    QByteArray m_bytes;
    bool m_truncated = false;
    unsigned char m_nextByte = 0;
};

class StartWaker : public QObject {
    Q_OBJECT
signals:
    void settled();
};

int timerMilliseconds(double seconds)
{
    if (std::isnan(seconds) || seconds < 0.1)
        seconds = 0.1;
    const double ms = std::ceil(seconds * 1000.0);
    if (ms >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(ms);
}

void signalGroup(qint64 pid, int signal)
{
    if (pid > 0)
        ::kill(-static_cast<pid_t>(pid), signal);
}

}  // namespace

QString errorDescription(FirmwareUpdateValidationError error)
{
    switch (error) {
    case FirmwareUpdateValidationError::familyMismatch:
        return QStringLiteral("The selected firmware does not match the connected DFU device family.");
    case FirmwareUpdateValidationError::invalidFirmwareURL:
        return QStringLiteral("The selected firmware URL is not valid for this scanner family.");
    case FirmwareUpdateValidationError::ambiguousTarget:
        return QStringLiteral("The DFU device does not expose an unambiguous update target.");
    case FirmwareUpdateValidationError::targetDisconnected:
        return QStringLiteral("The expected DFU device is no longer connected.");
    }
    return QString();
}

DfuUtilityService::DfuUtilityService() : DfuUtilityService(Settings{}) {}

DfuUtilityService::DfuUtilityService(Settings settings)
    : m_shared(std::make_shared<const Shared>(std::move(settings)))
{
}

DfuUtilityService::~DfuUtilityService() = default;

std::chrono::nanoseconds DfuUtilityService::now(const Settings& settings)
{
    if (settings.monotonicClock)
        return settings.monotonicClock();
    return std::chrono::steady_clock::now().time_since_epoch();
}

QStringList DfuUtilityService::defaultExecutableCandidates()
{
    QStringList candidates;
    if (QCoreApplication::instance())
        candidates << QCoreApplication::applicationDirPath() + QStringLiteral("/resources/DFU_Util/dfu-util");
    candidates << QStringLiteral(QUORVEL_DFU_UTIL_DEV_PATH);
    return candidates;
}

std::optional<QString> DfuUtilityService::locateExecutable() const
{
    return locateExecutable(m_shared->settings);
}

std::optional<QString> DfuUtilityService::locateExecutable(const Settings& settings)
{
    const QStringList candidates =
        settings.executableCandidates.isEmpty() ? defaultExecutableCandidates() : settings.executableCandidates;
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable())
            return info.absoluteFilePath();
    }
    return std::nullopt;
}

QCoro::Task<DfuUtilityService::ProcessResult> DfuUtilityService::run(QString executable, QStringList arguments,
                                                                     double timeoutSeconds,
                                                                     QPointer<CancelToken> cancel)
{
    return runProcess(m_shared->settings.outputCapBytes, std::move(executable), std::move(arguments), timeoutSeconds,
                      std::move(cancel));
}

QCoro::Task<DfuUtilityService::ProcessResult> DfuUtilityService::runProcess(qint64 outputCapBytes, QString executable,
                                                                            QStringList arguments,
                                                                            double timeoutSeconds,
                                                                            QPointer<CancelToken> cancel)
{
    ProcessResult result;
    // QProcess would look a bare name up in PATH (and a relative one in the working
    // folder): only an absolute path names the tool we mean to run.
    if (!QFileInfo(executable).isAbsolute()) {
        result.launchError = QStringLiteral("Not an absolute path to an executable: %1").arg(executable);
        co_return result;
    }
    CappedBuffer standardOutput(outputCapBytes);
    CappedBuffer standardError(outputCapBytes);
    QProcess process;
    process.setProgram(executable);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    // Its own process group, so that a time-out also ends whatever it started.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });

    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [&] { standardOutput.append(process.readAllStandardOutput()); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [&] { standardError.append(process.readAllStandardError()); });

    process.start(QIODevice::ReadOnly);
    if (process.state() == QProcess::Starting) {
        // Either it starts, or exec fails and errorOccurred says so.
        StartWaker waker;
        QObject::connect(&process, &QProcess::started, &waker, &StartWaker::settled);
        QObject::connect(&process, &QProcess::errorOccurred, &waker, &StartWaker::settled);
        co_await qCoro(&waker, &StartWaker::settled);
    }
    if (process.error() == QProcess::FailedToStart) {
        result.launchError = process.errorString();
        co_return result;
    }
    const qint64 pid = process.processId();

    bool timedOut = false;
    auto endGroup = [&] {
        if (process.state() == QProcess::NotRunning)
            return;
        timedOut = true;
        signalGroup(pid, SIGTERM);
        signalGroup(pid, SIGKILL);
    };
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &process, endGroup);
    limit.start(timerMilliseconds(timeoutSeconds));
    if (cancel) {
        QObject::connect(cancel.data(), &CancelToken::cancelled, &process, endGroup);
        if (cancel->isCancelled())
            endGroup();
    }

    if (process.state() != QProcess::NotRunning)
        co_await qCoro(&process, &QProcess::finished);
    limit.stop();
    // Whatever the child left behind in its group (a helper still holding the pipes)
    // does not outlive the run.
    signalGroup(pid, SIGKILL);

    standardOutput.append(process.readAllStandardOutput());
    standardError.append(process.readAllStandardError());

    result.exitStatus = process.exitCode();
    result.timedOut = timedOut;
    const QString out = standardOutput.text();
    const QString err = standardError.text();
    result.output = out;
    if (!out.isEmpty() && !err.isEmpty())
        result.output += u'\n';
    result.output += err;
    co_return result;
}

}  // namespace quorvel

#include "DfuUtilityService.moc"
