#include "app/ProcessFilePicker.h"

#include "services/SignalWait.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <xcb/xcb.h>

namespace quorvel {

namespace {

// What a task waiting on a run is woken by: the run acknowledged a request to come to the
// front, or it is over.
class RunSignals : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void changed();
};

// Calls `closed` once the window is closed or hidden by the program, or gone; a window the
// window system hides (minimised) keeps its chooser.
class WindowWatch : public QObject {
public:
    WindowWatch(QWidget* window, std::function<void()> closed) : m_window(window), m_closed(std::move(closed))
    {
        window->installEventFilter(this);
        connect(window, &QObject::destroyed, this, [this] { decideLater(); });
    }
    // No call any more; the watch goes once the event loop is back.
    void stop()
    {
        m_closed = nullptr;
        if (m_window) m_window->removeEventFilter(this);
        deleteLater();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window && event->type() == QEvent::Hide && !event->spontaneous()) decideLater();
        return false;
    }

private:
    // Once the hide is over: a window shown again at once keeps its chooser.
    void decideLater()
    {
        QTimer::singleShot(0, this, [this] {
            if (m_window && m_window->isVisible()) return;
            if (const std::function<void()> closed = m_closed) closed();
        });
    }

    QPointer<QWidget> m_window;
    std::function<void()> m_closed;
};

// Signals that end a process as a user ends a program (a window manager's "End Process",
// Ctrl+C, a closed terminal): the user closed the chooser, nothing crashed.
bool endedByTheUser(int signal)
{
    return signal == SIGTERM || signal == SIGKILL || signal == SIGINT || signal == SIGHUP;
}

// The display connection of this process, when it is an X11 one.
xcb_connection_t* displayConnection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// Has the display server close the connection of the program that shows `window`, when
// that is still the process `pid`: its windows go, and so does any grab of the keyboard or
// the pointer it had, however stuck the process is. (Once that program has left the
// display, its window ids may be handed to another program, which must not be removed.)
void removeFromDisplay(unsigned long long window, qint64 pid)
{
    xcb_connection_t* connection = displayConnection();
    if (!connection || window == 0 || pid <= 0) return;
    static const char name[] = "_NET_WM_PID";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof name - 1, name), nullptr);
    const xcb_atom_t pidAtom = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(atom);
    if (pidAtom == XCB_ATOM_NONE) return;
    const auto id = static_cast<xcb_window_t>(window);
    xcb_get_property_reply_t* property = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, id, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    const bool ours = property && xcb_get_property_value_length(property) == 4 &&
                      *static_cast<const std::uint32_t*>(xcb_get_property_value(property)) == pid;
    std::free(property);
    if (!ours) return;
    // Checked, so that a program that left meanwhile is no error on the window's console.
    xcb_discard_reply(connection, xcb_kill_client_checked(connection, id).sequence);
    xcb_flush(connection);
}

// A chooser's process, with its dialog's window on the display once the chooser has named
// it and the window still has it to remove.
class ChooserProcess : public QProcess {
public:
    unsigned long long window = 0;

    // Killed, then removed from the display, at once and without waiting for its end: killed
    // first, so that it never sees its display go. A thread that a folder holds keeps the
    // killed process, and with it the display connection, which the removal then closes.
    void endNow()
    {
        const qint64 pid = processId();
        kill();
        removeFromDisplay(std::exchange(window, 0), pid);
    }
};

}  // namespace

// One chooser process, until it has answered, failed or been given up.
class ProcessFilePicker::Run {
public:
    enum class GivenUp { abandoned, replaced };

    Run(const QString& program, ChooserRequest request, std::chrono::milliseconds endGrace,
        std::chrono::milliseconds silenceLimit, QWidget* asking, Processes& processes)
        : m_endGrace(endGrace), m_silenceLimit(silenceLimit)
    {
        int ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            const int error = errno;
            end(std::nullopt, QStringLiteral("the chooser (%1) could not be started: %2")
                                  .arg(program, QString::fromLocal8Bit(std::strerror(error))));
            return;
        }
        m_channel = ends[0];
        ::fcntl(m_channel, F_SETFL, O_NONBLOCK);
        const int theirs = ends[1];
        request.channel = theirs;

        m_process = new ChooserProcess;
        std::erase_if(processes, [](const QPointer<QProcess>& ended) { return ended.isNull(); });
        processes.emplace_back(m_process);
        QProcess& process = *m_process;
        // What the chooser writes beyond its answer goes to the console.
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.setStandardInputFile(QProcess::nullDevice());
        const pid_t window = ::getpid();
        process.setChildProcessModifier([window, theirs] {
            // A chooser never outlives the window's process, however that ends. (The
            // chooser mode asks for SIGTERM in its place once it has a thread that answers
            // it by leaving the display first.)
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != window) ::_exit(127);
            // Its end of the channel is the one descriptor of the window's it keeps.
            if (::fcntl(theirs, F_SETFD, 0) != 0) ::_exit(127);
        });
        m_notifier = new QSocketNotifier(m_channel, QSocketNotifier::Read);
        QObject::connect(m_notifier, &QSocketNotifier::activated, m_signals, [this] { readChannel(); });
        QObject::connect(&process, &QProcess::finished, m_signals,
                         [this](int code, QProcess::ExitStatus status) { processEnded(code, status); });
        QObject::connect(&process, &QProcess::errorOccurred, m_signals, [this, program](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart) return;  // an end is reported by `finished`
            end(std::nullopt,
                QStringLiteral("the chooser (%1) could not be started: %2").arg(program, m_process->errorString()));
        });
        if (asking) m_watch = new WindowWatch(asking, [this] { giveUp(GivenUp::abandoned); });
        process.start(program, chooserArguments(request));
        ::close(theirs);
        if (!m_over) watchSilence();
    }
    ~Run()
    {
        release(true);
        m_signals->deleteLater();  // it may be the sender whose signal woke the last holder
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    QCoro::Task<> over()
    {
        while (!m_over)
            co_await signalEmitted(m_signals, &RunSignals::changed);
    }

    // Asks the chooser to come to the front; true once it says it has, false when it has
    // not within `limit` (or is over).
    QCoro::Task<bool> comesToFront(std::chrono::milliseconds limit)
    {
        if (m_over) co_return false;
        const int before = m_acknowledged;
        const auto size = std::strlen(chooserRaiseRequest);
        // A full channel: it has stopped reading the ones sent before. A closed one: it may
        // have sent its whole answer and gone, which is read before anything is decided.
        if (::send(m_channel, chooserRaiseRequest, size, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(size)) {
            readChannel();
            co_return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!m_over && m_acknowledged == before) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero()) break;
            co_await signalEmitted(m_signals, &RunSignals::changed, left);
        }
        co_return !m_over && m_acknowledged > before;
    }

    bool isOver() const { return m_over; }
    const std::optional<QString>& answer() const { return m_answer; }
    const QString& failure() const { return m_failure; }
    bool wasReplaced() const { return m_replaced; }
    bool wentSilent() const { return m_wentSilent; }

    // No answer is wanted any more: the run is over, choosing nothing, and the chooser is
    // ended.
    void giveUp(GivenUp how)
    {
        if (m_over) return;
        release(true);
        end(std::nullopt, {}, how == GivenUp::replaced);
    }

private:
    // From its start on, it is asked every so often whether it still answers: it may stop at
    // any moment, before its dialog shows as well as after, and with its dialog on the
    // display before it has said so.
    void watchSilence()
    {
        m_pings = new QTimer(m_signals);
        m_pings->setInterval(std::max(m_silenceLimit / 4, std::chrono::milliseconds(10)));
        QObject::connect(m_pings, &QTimer::timeout, m_signals, [this] {
            // What has come counts, though this window's loop may not have turned since.
            readChannel();
            if (m_over || m_channel < 0) return;
            // Counted from the oldest question still unanswered: a pause of this window's
            // loop between questions is no silence of the chooser's.
            const auto now = std::chrono::steady_clock::now();
            if (m_askedSince && now - *m_askedSince > m_silenceLimit) {
                m_wentSilent = true;
                release(true);
                return end(std::nullopt, QStringLiteral("the chooser stopped answering, so it was closed"));
            }
            if (!m_askedSince) m_askedSince = now;
            // A full or closed channel is no answer; the silence decides.
            ::send(m_channel, chooserPingRequest, std::strlen(chooserPingRequest), MSG_NOSIGNAL | MSG_DONTWAIT);
        });
        m_pings->start();
    }

    void readChannel()
    {
        if (m_channel < 0) return;
        bool closed = false;
        for (;;) {
            char buffer[4096];
            const ssize_t received = ::recv(m_channel, buffer, sizeof buffer, 0);
            if (received > 0) {
                m_received.append(buffer, received);
                m_askedSince.reset();
                continue;
            }
            if (received < 0 && errno == EINTR) continue;
            closed = received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        try {
            while (const std::optional<ChooserMessage> message = takeChooserMessage(m_received)) {
                if (message->kind == ChooserMessage::Kind::raised) {
                    ++m_acknowledged;
                    announce();
                    continue;
                }
                if (message->kind == ChooserMessage::Kind::shown) {
                    if (m_process) m_process->window = message->window;
                    continue;
                }
                if (message->kind == ChooserMessage::Kind::alive) continue;
                const ChooserAnswer& answer = message->answer;
                // Whole: the process may still be ending (or be held while it does), which is
                // no longer the window's concern.
                switch (answer.kind) {
                case ChooserAnswer::Kind::chosen: return end(answer.text, {});
                case ChooserAnswer::Kind::cancelled: return end(std::nullopt, {});
                case ChooserAnswer::Kind::refused: return end(std::nullopt, answer.text);
                }
            }
        } catch (const ChooserMessageError& error) {
            release(true);
            return end(std::nullopt, QStringLiteral("the chooser's answer could not be read (%1)")
                                         .arg(QString::fromUtf8(error.what())));
        }
        // Closed without an answer: the process's end says why.
        if (closed && m_notifier) m_notifier->setEnabled(false);
    }

    void processEnded(int code, QProcess::ExitStatus status)
    {
        readChannel();
        if (m_over) return;
        // For a process ended by a signal, Qt's exit code is the signal's number.
        if (status == QProcess::CrashExit && endedByTheUser(code)) return end(std::nullopt, {});
        if (status == QProcess::CrashExit)
            return end(std::nullopt, QStringLiteral("the chooser stopped unexpectedly (%1)")
                                         .arg(QString::fromLocal8Bit(::strsignal(code))));
        end(std::nullopt, QStringLiteral("the chooser ended without an answer, exit code %1").arg(code));
    }

    void end(std::optional<QString> answer, QString failure, bool replaced = false)
    {
        if (m_over) return;
        m_over = true;
        m_answer = std::move(answer);
        m_failure = std::move(failure);
        m_replaced = replaced;
        release(false);
        announce();
    }

    // Through the event loop: never inside the process's signal or a giving-up caller.
    void announce() { QMetaObject::invokeMethod(m_signals, &RunSignals::changed, Qt::QueuedConnection); }

    // Lets go of the process and the channel (the chooser sees its window's end closed). A
    // process still running is never waited for (QProcess's destructor would wait, on the
    // window's thread): it is freed once it has ended, however long a folder that does not
    // answer holds it. Stopped now, or killed when it has not ended by itself in time.
    void release(bool stopNow)
    {
        if (m_watch) std::exchange(m_watch, nullptr)->stop();
        if (m_pings) {
            // Stopped now: it may be what called, so it is deleted only once that is over.
            m_pings->stop();
            std::exchange(m_pings, nullptr)->deleteLater();
        }
        if (m_notifier) {
            m_notifier->setEnabled(false);
            QObject::disconnect(m_notifier, nullptr, m_signals, nullptr);
            std::exchange(m_notifier, nullptr)->deleteLater();  // it may be what called
        }
        if (m_channel >= 0) ::close(std::exchange(m_channel, -1));
        ChooserProcess* process = std::exchange(m_process, nullptr);
        if (!process) return;
        QObject::disconnect(process, nullptr, m_signals, nullptr);
        if (process->state() == QProcess::NotRunning) {
            process->deleteLater();
            return;
        }
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        // Asked to end first: the chooser leaves the display by itself as it does, however
        // stuck its dialog is. Removed from the display under it, its toolkit would take the
        // display for dead and exit while its other threads run. One that has not ended in
        // the grace (a folder may hold it until the folder answers, a stopped one cannot
        // take the request) is killed then and removed, so that nothing of it stays shown.
        // (One that has answered has left the display itself.)
        if (stopNow)
            process->terminate();
        else
            process->window = 0;
        QTimer::singleShot(m_endGrace, process, [process] {
            if (process->state() != QProcess::NotRunning) process->endNow();
        });
    }

    std::chrono::milliseconds m_endGrace;
    std::chrono::milliseconds m_silenceLimit;
    RunSignals* m_signals = new RunSignals;  // also the receiver of the process's signals
    ChooserProcess* m_process = nullptr;
    int m_channel = -1;
    QSocketNotifier* m_notifier = nullptr;
    WindowWatch* m_watch = nullptr;
    QByteArray m_received;
    // When the oldest question the chooser has not answered was asked; none while it has
    // answered them all.
    std::optional<std::chrono::steady_clock::time_point> m_askedSince;
    QTimer* m_pings = nullptr;
    int m_acknowledged = 0;
    bool m_over = false;
    std::optional<QString> m_answer;
    QString m_failure;
    bool m_replaced = false;
    bool m_wentSilent = false;
};

ProcessFilePicker::ProcessFilePicker(Options options) : m_options(std::move(options)) {}

ProcessFilePicker::~ProcessFilePicker()
{
    abandonChoosers();
}

QCoro::Task<std::optional<QString>> ProcessFilePicker::chooseFile(QString title, QStringList nameFilters,
                                                                  QString startFolder)
{
    ChooserRequest request;
    request.kind = ChooserRequest::Kind::file;
    request.title = title;
    request.nameFilters = nameFilters;
    request.startFolder = startFolder;
    return choose(m_open, m_processes, m_options, request);
}

QCoro::Task<std::optional<QString>> ProcessFilePicker::chooseFolder(QString title, QString startFolder)
{
    ChooserRequest request;
    request.kind = ChooserRequest::Kind::folder;
    request.title = title;
    request.startFolder = startFolder;
    return choose(m_open, m_processes, m_options, request);
}

void ProcessFilePicker::abandonChoosers()
{
    for (std::shared_ptr<Run>& open : *m_open) {
        if (const std::shared_ptr<Run> run = std::exchange(open, nullptr)) run->giveUp(Run::GivenUp::abandoned);
    }
}

void ProcessFilePicker::endChoosersAtQuit()
{
    for (const QPointer<QProcess>& process : *m_processes) {
        if (process && process->state() != QProcess::NotRunning) static_cast<ChooserProcess*>(process.data())->endNow();
    }
}

QCoro::Task<std::optional<QString>> ProcessFilePicker::choose(std::shared_ptr<OpenRuns> open,
                                                              std::shared_ptr<Processes> processes, Options options,
                                                              ChooserRequest request)
{
    // Into the runs this task holds, which outlive any wait.
    std::shared_ptr<Run>& slot = (*open)[request.kind == ChooserRequest::Kind::folder ? 1 : 0];
    QWidget* parent = options.asking ? options.asking(request.kind) : nullptr;
    const QPointer<QWidget> asking = parent ? parent->window() : nullptr;
    if (const std::shared_ptr<Run> shown = slot; shown && !shown->isOver()) {
        if (co_await shown->comesToFront(options.frontLimit)) co_return std::nullopt;
        // One that ended meanwhile (answered, went with its window or the model, or was
        // replaced by another press) leaves this press nothing to do; one given up as it
        // stopped answering leaves it to open a new one.
        if (shown->isOver() && !shown->wentSilent()) co_return std::nullopt;
        if (!shown->isOver()) shown->giveUp(Run::GivenUp::replaced);
    }
    // Only X11 lets a window of one process be kept over a window of another.
    if (asking && QGuiApplication::platformName() == QLatin1String("xcb"))
        request.transientParent = asking->winId();
    const QString program = options.program.isEmpty() ? QCoreApplication::applicationFilePath() : options.program;
    const auto run =
        std::make_shared<Run>(program, request, options.endGrace, options.silenceLimit, asking, *processes);
    slot = run;
    co_await run->over();
    if (slot == run) slot.reset();
    if (run->wasReplaced()) throw ChooserReplaced();
    if (!run->failure().isEmpty()) throw std::runtime_error(run->failure().toStdString());
    co_return run->answer();
}

}  // namespace quorvel

#include "ProcessFilePicker.moc"
