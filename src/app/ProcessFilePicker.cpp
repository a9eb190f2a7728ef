#include "app/ProcessFilePicker.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>
#include <QWidget>

#include <coroutine>
#include <csignal>
#include <stdexcept>
#include <utility>

#include <sys/prctl.h>
#include <unistd.h>

namespace quorvel {

// One chooser process, until it has answered, failed or been given up.
class ProcessFilePicker::Run {
public:
    Run(QString program, const QStringList& arguments, std::chrono::milliseconds endGrace)
        : m_program(std::move(program)), m_endGrace(endGrace), m_process(new QProcess)
    {
        QProcess& process = *m_process;
        // What the chooser has to say beyond its answer goes to the console.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardInputFile(QProcess::nullDevice());
        const pid_t window = ::getpid();
        process.setChildProcessModifier([window] {
            // A chooser never outlives the window's process, however that ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != window) ::_exit(127);
        });
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &m_context, [this] { readOutput(); });
        // The answer counts once the chooser has closed its output: it may then still be
        // ending (or be held while it does), which is no longer the window's concern.
        QObject::connect(&process, &QProcess::readChannelFinished, &m_context, [this] {
            readOutput();
            if (const auto answer = chooserAnswer(m_output)) end(*answer, {});
        });
        QObject::connect(&process, &QProcess::finished, &m_context, [this](int code, QProcess::ExitStatus status) {
            readOutput();
            if (const auto answer = chooserAnswer(m_output)) return end(*answer, {});
            end(std::nullopt, status == QProcess::CrashExit
                                  ? QStringLiteral("the chooser (%1) stopped unexpectedly").arg(m_program)
                                  : QStringLiteral("the chooser (%1) ended without an answer, exit code %2")
                                        .arg(m_program)
                                        .arg(code));
        });
        QObject::connect(&process, &QProcess::errorOccurred, &m_context, [this](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart) return;  // an end is reported by `finished`
            end(std::nullopt,
                QStringLiteral("the chooser (%1) could not be started: %2").arg(m_program, m_process->errorString()));
        });
        process.start(m_program, arguments);
    }
    ~Run() { release(true); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Resumes the awaiting task, on a later turn of the event loop, once the run is over.
    auto over()
    {
        struct Awaiter {
            Run& run;
            bool await_ready() const noexcept { return run.m_over; }
            void await_suspend(std::coroutine_handle<> waiting) noexcept { run.m_waiting = waiting; }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }
    const std::optional<QString>& answer() const { return m_answer; }
    const QString& failure() const { return m_failure; }

    // No answer is wanted any more: the run is over, choosing nothing, and the chooser is
    // ended.
    void abandon()
    {
        release(true);
        end(std::nullopt, {});
    }

private:
    void readOutput()
    {
        if (m_process) m_output += m_process->readAllStandardOutput();
    }

    void end(std::optional<QString> answer, QString failure)
    {
        if (m_over) return;
        m_over = true;
        m_answer = std::move(answer);
        m_failure = std::move(failure);
        release(false);
        // Through the event loop: never inside the process's signal or an abandoning caller.
        if (const std::coroutine_handle<> waiting = std::exchange(m_waiting, {});
            waiting && QCoreApplication::instance())
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [waiting] { waiting.resume(); }, Qt::QueuedConnection);
    }

    // Lets go of the process. One still running is never waited for (QProcess's destructor
    // would wait, on the window's thread): it is freed once it has ended, however long a
    // folder that does not answer holds it. Stopped now, or killed when it has not ended
    // by itself in time.
    void release(bool stopNow)
    {
        QProcess* process = std::exchange(m_process, nullptr);
        if (!process) return;
        QObject::disconnect(process, nullptr, &m_context, nullptr);
        if (process->state() == QProcess::NotRunning) {
            process->deleteLater();
            return;
        }
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        if (stopNow) process->terminate();
        QTimer::singleShot(m_endGrace, process, [process] { process->kill(); });
    }

    QString m_program;
    std::chrono::milliseconds m_endGrace;
    QObject m_context;  // the receiver of the process's signals while the run listens
    QProcess* m_process;
    QByteArray m_output;
    bool m_over = false;
    std::optional<QString> m_answer;
    QString m_failure;
    std::coroutine_handle<> m_waiting;
};

ProcessFilePicker::ProcessFilePicker(Options options) : m_options(std::move(options)) {}

ProcessFilePicker::~ProcessFilePicker()
{
    abandonChoosers();
}

QCoro::Task<std::optional<QString>> ProcessFilePicker::chooseFile(QString title, QStringList nameFilters)
{
    ChooserRequest request;
    request.kind = ChooserRequest::Kind::file;
    request.title = title;
    request.nameFilters = nameFilters;
    return choose(request);
}

QCoro::Task<std::optional<QString>> ProcessFilePicker::chooseFolder(QString title, QString startFolder)
{
    ChooserRequest request;
    request.kind = ChooserRequest::Kind::folder;
    request.title = title;
    request.startFolder = startFolder;
    return choose(request);
}

void ProcessFilePicker::abandonChoosers()
{
    for (std::shared_ptr<Run>& open : m_open) {
        if (const std::shared_ptr<Run> run = std::exchange(open, nullptr)) run->abandon();
    }
}

QCoro::Task<std::optional<QString>> ProcessFilePicker::choose(ChooserRequest request)
{
    std::shared_ptr<Run>& open = m_open[request.kind == ChooserRequest::Kind::folder ? 1 : 0];
    if (open) co_return std::nullopt;
    QWidget* parent = m_options.parent ? m_options.parent() : nullptr;
    // Only X11 lets a window of one process be kept over a window of another.
    if (parent && QGuiApplication::platformName() == QLatin1String("xcb"))
        request.transientParent = parent->window()->winId();
    const QString program = m_options.program.isEmpty() ? QCoreApplication::applicationFilePath() : m_options.program;
    const auto run = std::make_shared<Run>(program, chooserArguments(request), m_options.endGrace);
    open = run;
    co_await run->over();
    if (open == run) open.reset();
    if (!run->failure().isEmpty()) throw std::runtime_error(run->failure().toStdString());
    co_return run->answer();
}

}  // namespace quorvel
