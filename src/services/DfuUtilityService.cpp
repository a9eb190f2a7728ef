#include "services/DfuUtilityService.h"

#include "services/HttpsFetcher.h"
#include "services/SignalWait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QStringDecoder>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <limits>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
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
            if (end > 0) --end;  // the lead byte of the character that was cut
            bytes.truncate(end);
        }
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(bytes);
        if (decoder.hasError()) return QString();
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

std::chrono::milliseconds timerInterval(std::chrono::milliseconds limit)
{
    return std::clamp(limit, std::chrono::milliseconds(100),
                      std::chrono::milliseconds(std::numeric_limits<int>::max()));
}

void signalGroup(qint64 pid, int signal)
{
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), signal);
}

// While any contained run is in progress the application is a child subreaper: what a
// run's processes leave behind when they die is handed to us instead of to init, so it
// stays within reach of the run's end. A flag this code did not set is left alone.
class ChildSubreaper {
public:
    ChildSubreaper()
    {
        const std::lock_guard lock(mutex());
        if (holders()++ > 0) return;
        int already = 0;
        ::prctl(PR_GET_CHILD_SUBREAPER, &already, 0, 0, 0);
        setByUs() = already == 0 && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    }
    ~ChildSubreaper()
    {
        const std::lock_guard lock(mutex());
        if (--holders() == 0 && setByUs()) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }
    ChildSubreaper(const ChildSubreaper&) = delete;
    ChildSubreaper& operator=(const ChildSubreaper&) = delete;

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static int& holders()
    {
        static int n = 0;
        return n;
    }
    static bool& setByUs()
    {
        static bool b = false;
        return b;
    }
};

// Every process of a contained run carries this variable, with a value of its own run, in
// the environment it started with: that is how what the run left behind is told from
// other processes handed to us (a browser that a desktop helper started, say).
constexpr char runMarkerName[] = "QUORVEL_DFU_RUN";

QByteArray newRunMarkerValue()
{
    static std::atomic<quint64> runs{0};
    return QByteArray::number(static_cast<qint64>(::getpid())) + '-' + QByteArray::number(++runs);
}

QByteArray readProcFile(const QByteArray& path)
{
    QByteArray content;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        content.append(buffer, n);
    }
    ::close(fd);
    return content;
}

struct ProcessState {
    char state = 0;  // 'Z' for a zombie
    pid_t parent = 0;
};

// "pid (name) state ppid ...": the name may itself hold spaces and parentheses.
std::optional<ProcessState> processState(pid_t pid)
{
    const QByteArray stat = readProcFile("/proc/" + QByteArray::number(pid) + "/stat");
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 2 || fields.at(0).isEmpty()) return std::nullopt;
    return ProcessState{fields.at(0).at(0), static_cast<pid_t>(fields.at(1).toLong())};
}

// Every process below this one, children first.
QList<pid_t> ourDescendants()
{
    QMultiHash<pid_t, pid_t> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            bool numeric = false;
            const pid_t pid = static_cast<pid_t>(QByteArray(entry->d_name).toLong(&numeric));
            if (!numeric) continue;
            if (const std::optional<ProcessState> state = processState(pid)) children.insert(state->parent, pid);
        }
        ::closedir(proc);
    }
    QList<pid_t> descendants{::getpid()};
    for (qsizetype i = 0; i < descendants.size(); ++i)
        descendants.append(children.values(descendants.at(i)));
    descendants.removeFirst();
    return descendants;
}

bool carriesMarker(pid_t pid, const QByteArray& markerEntry)
{
    const QList<QByteArray> environment = readProcFile("/proc/" + QByteArray::number(pid) + "/environ").split('\0');
    return environment.contains(markerEntry);
}

// Ends every process that carries the run's marker, however far it went from the run's
// process group, and reaps those that were handed to us. The run's own child is left for
// its QProcess to reap. Blocks for as long as the killed processes take to die, because at
// shutdown there may be no event loop left to come back to. A killed process dies once it
// is scheduled, which on a loaded machine can take more than a second; the bound only
// keeps one stuck in the kernel (on a USB call, say) from holding the quit up for long.
void endMarkedProcesses(const QByteArray& markerEntry, qint64 runPid)
{
    // Stopped first, so that none can start another between a look and the kill; looked
    // for again until a look finds nobody new.
    QSet<pid_t> stopped;
    for (bool foundNew = true; foundNew;) {
        foundNew = false;
        for (pid_t pid : ourDescendants()) {
            if (stopped.contains(pid) || !carriesMarker(pid, markerEntry)) continue;
            ::kill(pid, SIGSTOP);
            stopped.insert(pid);
            foundNew = true;
        }
    }
    for (pid_t pid : std::as_const(stopped))
        ::kill(pid, SIGKILL);

    const QDeadlineTimer deadline(5000);
    QSet<pid_t> dying = stopped;
    while (!dying.isEmpty() && !deadline.hasExpired()) {
        for (auto it = dying.begin(); it != dying.end();) {
            const std::optional<ProcessState> state = processState(*it);
            const bool dead = !state || state->state == 'Z' || state->state == 'X';
            // A dead process whose parent is not us yet waits for that parent (also
            // killed) to die and hand it over.
            if (state && dead && state->parent == ::getpid() && *it != runPid) ::waitpid(*it, nullptr, WNOHANG);
            if (!state || (dead && (state->parent == ::getpid() || state->parent == 1)))
                it = dying.erase(it);
            else
                ++it;
        }
        if (!dying.isEmpty()) ::usleep(1000);
    }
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

DfuUtilityService::DfuUtilityService(Settings settings) : m_shared(std::make_shared<const Shared>(std::move(settings)))
{
}

DfuUtilityService::~DfuUtilityService()
{
    // Ends every flash in progress before returning (see the class comment).
    m_shared->shutdown->cancel();
}

std::chrono::nanoseconds DfuUtilityService::now(const Settings& settings)
{
    if (settings.monotonicClock) return settings.monotonicClock();
    return std::chrono::steady_clock::now().time_since_epoch();
}

QStringList DfuUtilityService::defaultExecutableCandidates()
{
    // In the build tree too, the build links dfu-util beside the executable.
    QStringList candidates;
    if (QCoreApplication::instance())
        candidates << QCoreApplication::applicationDirPath() + QStringLiteral("/resources/DFU_Util/dfu-util");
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
        if (info.isFile() && info.isExecutable()) return info.absoluteFilePath();
    }
    return std::nullopt;
}

QCoro::Task<DfuUtilityService::ProcessResult> DfuUtilityService::run(QString executable, QStringList arguments,
                                                                     std::chrono::milliseconds timeout,
                                                                     QPointer<CancelToken> cancel)
{
    return runProcess(m_shared->settings.outputCapBytes, std::move(executable), std::move(arguments), timeout,
                      std::move(cancel));
}

QCoro::Task<DfuUtilityService::ProcessResult> DfuUtilityService::runProcess(qint64 outputCapBytes, QString executable,
                                                                            QStringList arguments,
                                                                            std::chrono::milliseconds timeout,
                                                                            QPointer<CancelToken> cancel,
                                                                            Containment containment)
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
    const bool contained = containment == Containment::everything;
    std::optional<ChildSubreaper> subreaper;
    QByteArray markerEntry;
    if (contained) {
        subreaper.emplace();
        const QByteArray value = newRunMarkerValue();
        markerEntry = QByteArray(runMarkerName) + '=' + value;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(runMarkerName), QString::fromLatin1(value));
        process.setProcessEnvironment(environment);
    }

    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [&] { standardOutput.append(process.readAllStandardOutput()); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [&] { standardError.append(process.readAllStandardError()); });

    bool timedOut = false;
    // Also while the child is still starting: at shutdown no event loop may come back to
    // see it started.
    auto endGroup = [&] {
        if (process.state() == QProcess::NotRunning) return;
        timedOut = true;
        const qint64 pid = process.processId();
        signalGroup(pid, SIGTERM);
        signalGroup(pid, SIGKILL);
        if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);  // not yet in a group of its own
        if (contained) endMarkedProcesses(markerEntry, pid);
    };
    if (cancel) QObject::connect(cancel.data(), &CancelToken::cancelled, &process, endGroup);

    process.start(QIODevice::ReadOnly);
    if (process.state() == QProcess::Starting) {
        // Either it starts, or exec fails and errorOccurred says so.
        StartWaker waker;
        QObject::connect(&process, &QProcess::started, &waker, &StartWaker::settled);
        QObject::connect(&process, &QProcess::errorOccurred, &waker, &StartWaker::settled);
        co_await signalEmitted(&waker, &StartWaker::settled);
    }
    if (process.error() == QProcess::FailedToStart) {
        result.launchError = process.errorString();
        co_return result;
    }
    const qint64 pid = process.processId();

    QTimer limit;
    limit.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the child gets at least its whole limit,
    // counted from when it was seen running.
    limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&limit, &QTimer::timeout, &process, endGroup);
    limit.start(timerInterval(timeout));
    if (cancel && cancel->isCancelled()) endGroup();

    if (process.state() != QProcess::NotRunning) co_await signalEmitted(&process, &QProcess::finished);
    limit.stop();
    // Whatever the child left behind in its group (a helper still holding the pipes)
    // does not outlive the run, nor, for a contained run, anything that left the group.
    signalGroup(pid, SIGKILL);
    if (contained) endMarkedProcesses(markerEntry, pid);

    standardOutput.append(process.readAllStandardOutput());
    standardError.append(process.readAllStandardError());

    result.exitStatus = process.exitCode();
    result.timedOut = timedOut;
    const QString out = standardOutput.text();
    const QString err = standardError.text();
    result.output = out;
    if (!out.isEmpty() && !err.isEmpty()) result.output += u'\n';
    result.output += err;
    co_return result;
}

}  // namespace quorvel

#include "DfuUtilityService.moc"
