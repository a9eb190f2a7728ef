#include "app/ChooserMode.h"

#include "acquisition/DescriptorClosing.h"
#include "app/DialogPresenters.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QSettings>
#include <QSocketNotifier>
#include <QWidget>
#include <QWindow>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {

namespace {

const QString chooseFolderMode = QStringLiteral("--choose-folder");
const QString chooseFileMode = QStringLiteral("--choose-file");
const QString titleOption = QStringLiteral("--title=");
const QString startOption = QStringLiteral("--start=");
const QString filterOption = QStringLiteral("--filter=");
const QString parentOption = QStringLiteral("--parent=");
const QString channelOption = QStringLiteral("--channel=");

const QByteArray raisedLine = QByteArrayLiteral("raised");
const QByteArray aliveLine = QByteArrayLiteral("alive");
const QByteArray shownWord = QByteArrayLiteral("shown");
const QByteArray answerWord = QByteArrayLiteral("answer");
// A path is far shorter; anything longer is not an answer of this program.
constexpr qsizetype longestAnswer = 1 << 20;
constexpr qsizetype longestHeader = 64;

QByteArray kindName(ChooserAnswer::Kind kind)
{
    switch (kind) {
    case ChooserAnswer::Kind::chosen: return QByteArrayLiteral("chosen");
    case ChooserAnswer::Kind::refused: return QByteArrayLiteral("refused");
    case ChooserAnswer::Kind::cancelled: break;
    }
    return QByteArrayLiteral("cancelled");
}

void sendAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t sent = ::send(fd, data, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;  // the window has gone; nobody is left to tell
        data += sent;
        left -= sent;
    }
}

bool isNumber(const QByteArray& text, qsizetype longest)
{
    return !text.isEmpty() && text.size() <= longest &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every descriptor but the standard ones goes: the display connection first of all, with
// which the display server removes the chooser's windows and lets go of the keyboard and
// the pointer it holds. A thread that a folder holds keeps the process, but not them: the
// table it shares no longer has them, and the other threads end with the process.
void closeAllButStandardDescriptors()
{
    // What the other threads say as they find their descriptors gone (the display
    // connection "broke") is no news to the user.
    if (const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC); quiet >= 0) {
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
        ::close(quiet);
    }
    // A kernel without close_range (before Linux 5.9): each number that can be open.
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : rlim_t{1} << 20;
    closeDescriptors(3, ~0U, last);
}

// How the chooser ends once it has nothing left to do, without returning through the event
// loop and the destructors: the dialog's folder reader, held by a folder that does not
// answer, would be waited for.
[[noreturn]] void endChooser()
{
    closeAllButStandardDescriptors();
    ::_exit(0);
}

// The chooser's windows, file dialogs first, then what they show over themselves (a
// message box of the dialog's own), each raised over the one before; a minimised one is
// restored. The topmost takes the keyboard.
void bringChooserToFront()
{
    QList<QWidget*> shown;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible()) shown << widget;
    }
    std::stable_partition(shown.begin(), shown.end(),
                          [](QWidget* widget) { return qobject_cast<QFileDialog*>(widget) != nullptr; });
    for (QWidget* widget : shown) {
        if (widget->isMinimized()) widget->setWindowState(widget->windowState() & ~Qt::WindowMinimized);
        widget->raise();
    }
    QWidget* front = QApplication::activeModalWidget();
    if (!front && !shown.isEmpty()) front = shown.constFirst();
    if (front) front->activateWindow();
}

}  // namespace

QStringList chooserArguments(const ChooserRequest& request)
{
    QStringList arguments{request.kind == ChooserRequest::Kind::folder ? chooseFolderMode : chooseFileMode};
    arguments << titleOption + request.title;
    arguments << startOption + request.startFolder;
    for (const QString& filter : request.nameFilters)
        arguments << filterOption + filter;
    if (request.transientParent != 0) arguments << parentOption + QString::number(request.transientParent);
    if (request.channel >= 0) arguments << channelOption + QString::number(request.channel);
    return arguments;
}

std::optional<ChooserRequest> chooserRequest(const QStringList& arguments)
{
    if (arguments.isEmpty() || (arguments.front() != chooseFolderMode && arguments.front() != chooseFileMode))
        return std::nullopt;
    ChooserRequest request;
    request.kind = arguments.front() == chooseFolderMode ? ChooserRequest::Kind::folder : ChooserRequest::Kind::file;
    for (const QString& argument : arguments.mid(1)) {
        if (argument.startsWith(titleOption)) {
            request.title = argument.mid(titleOption.size());
        } else if (argument.startsWith(startOption)) {
            request.startFolder = argument.mid(startOption.size());
        } else if (argument.startsWith(filterOption) && request.kind == ChooserRequest::Kind::file) {
            request.nameFilters << argument.mid(filterOption.size());
        } else if (argument.startsWith(parentOption)) {
            bool ok = false;
            request.transientParent = argument.mid(parentOption.size()).toULongLong(&ok);
            if (!ok) throw ChooserArgumentError("not a window id: " + argument.toStdString());
        } else if (argument.startsWith(channelOption)) {
            bool ok = false;
            request.channel = argument.mid(channelOption.size()).toInt(&ok);
            if (!ok || request.channel < 0) throw ChooserArgumentError("not a descriptor: " + argument.toStdString());
        } else {
            throw ChooserArgumentError("not an argument of " + arguments.front().toStdString() + ": " +
                                       argument.toStdString());
        }
    }
    return request;
}

QByteArray chooserMessageBytes(const ChooserMessage& message)
{
    switch (message.kind) {
    case ChooserMessage::Kind::raised: return raisedLine + '\n';
    case ChooserMessage::Kind::alive: return aliveLine + '\n';
    case ChooserMessage::Kind::shown: return shownWord + ' ' + QByteArray::number(message.window) + '\n';
    case ChooserMessage::Kind::answer: break;
    }
    const QByteArray text = message.answer.text.toUtf8();
    return answerWord + ' ' + kindName(message.answer.kind) + ' ' + QByteArray::number(text.size()) + '\n' + text;
}

std::optional<ChooserMessage> takeChooserMessage(QByteArray& received)
{
    const qsizetype lineEnd = received.indexOf('\n');
    if (lineEnd < 0) {
        if (received.size() > longestHeader) throw ChooserMessageError("a line without an end");
        return std::nullopt;
    }
    const QByteArray header = received.left(lineEnd);
    if (header == raisedLine || header == aliveLine) {
        received.remove(0, lineEnd + 1);
        return ChooserMessage{header == raisedLine ? ChooserMessage::Kind::raised : ChooserMessage::Kind::alive, {}};
    }
    const QList<QByteArray> words = header.split(' ');
    if (words.size() == 2 && words[0] == shownWord && isNumber(words[1], 20)) {
        bool ok = false;
        const unsigned long long window = words[1].toULongLong(&ok);
        if (!ok) throw ChooserMessageError("not a window: " + words[1].toStdString());
        received.remove(0, lineEnd + 1);
        ChooserMessage shown{ChooserMessage::Kind::shown, {}};
        shown.window = window;
        return shown;
    }
    const QByteArray& length = words.value(2);
    if (words.size() != 3 || words[0] != answerWord || !isNumber(length, 7) || length.toLongLong() > longestAnswer)
        throw ChooserMessageError("not a message: " + header.left(longestHeader).toStdString());
    ChooserAnswer answer;
    if (words[1] == kindName(ChooserAnswer::Kind::chosen))
        answer.kind = ChooserAnswer::Kind::chosen;
    else if (words[1] == kindName(ChooserAnswer::Kind::refused))
        answer.kind = ChooserAnswer::Kind::refused;
    else if (words[1] != kindName(ChooserAnswer::Kind::cancelled))
        throw ChooserMessageError("not an answer: " + words[1].toStdString());
    const qsizetype size = length.toLongLong();
    if (received.size() - lineEnd - 1 < size) return std::nullopt;
    answer.text = QString::fromUtf8(received.mid(lineEnd + 1, size));
    received.remove(0, lineEnd + 1 + size);
    return ChooserMessage{ChooserMessage::Kind::answer, answer};
}

std::optional<QString> whyChosenNameIsUnusable(const QString& path, ChooserRequest::Kind kind)
{
    if (!path.contains(QChar(QChar::ReplacementCharacter))) return std::nullopt;
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0) return std::nullopt;
    return QStringLiteral("the path of the chosen %1, %2, holds a name that is not UTF-8 and cannot be read as "
                          "text; rename it, or choose another %1")
        .arg(kind == ChooserRequest::Kind::folder ? QStringLiteral("folder") : QStringLiteral("file"), path);
}

void takeChoosersEndingSignals()
{
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ending, signal);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    // The window asked for SIGKILL when it goes, which no thread could answer.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::thread([ending] {
        ::pthread_setname_np(::pthread_self(), "chooser-end");
        for (;;) {
            int signal = 0;
            if (::sigwait(&ending, &signal) != 0) continue;
            struct sigaction now {};
            if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
            closeAllButStandardDescriptors();
            // Ended by the signal, as the window expects a chooser ended by one to be.
            std::signal(signal, SIG_DFL);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, signal);
            ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
            ::raise(signal);
            ::_exit(128 + signal);
        }
    }).detach();
}

int runChooser(const ChooserRequest& request)
{
    struct stat channelInfo {};
    if (request.channel < 0 || ::fstat(request.channel, &channelInfo) != 0 || !S_ISSOCK(channelInfo.st_mode)) {
        std::fputs("quorvel: the chooser mode answers only the window that starts it\n", stderr);
        return 2;
    }
    const int channel = request.channel;
    // The answer ends the process, not the dialog's closing.
    QApplication::setQuitOnLastWindowClosed(false);
    // Qt's file dialog opens where any of the user's Qt file dialogs last was, as kept in
    // its own settings ("lastVisited" of QtProject.conf), and looks that folder up on the
    // dialog's thread before the folder asked for applies: a share that has stopped
    // answering since would hold the chooser before it showed. Qt's settings are therefore
    // kept in a folder that cannot exist (nobody can make one under /dev/null): the chooser
    // starts with none and leaves none behind, however it ends.
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        for (const QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope})
            QSettings::setPath(format, scope, QStringLiteral("/dev/null/quorvel-chooser"));
    }
    std::shared_ptr<QWindow> asking;
    if (request.transientParent != 0) asking.reset(QWindow::fromWinId(static_cast<WId>(request.transientParent)));
    auto picker = std::make_shared<DialogFilePicker>(DialogParent{});
    picker->setTransientParent(asking.get());
    // The window learns which window on the display is its chooser's, and from then on asks
    // now and then whether it still answers.
    picker->setShownHook([channel](QWidget& dialog) {
        ChooserMessage shown{ChooserMessage::Kind::shown, {}};
        shown.window = dialog.winId();
        sendAll(channel, chooserMessageBytes(shown));
    });

    // The window's requests. Its end closed: it has gone, or given this chooser up.
    auto* requests = new QSocketNotifier(channel, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(requests, &QSocketNotifier::activated, requests, [channel, pending = QByteArray()]() mutable {
        char buffer[256];
        const ssize_t received = ::recv(channel, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (received <= 0) endChooser();
        pending.append(buffer, received);
        for (qsizetype lineEnd; (lineEnd = pending.indexOf('\n')) >= 0;) {
            const QByteArray request = pending.left(lineEnd + 1);
            pending.remove(0, lineEnd + 1);
            if (request == QByteArray(chooserPingRequest)) {
                sendAll(channel, chooserMessageBytes({ChooserMessage::Kind::alive, {}}));
            } else if (request == QByteArray(chooserRaiseRequest)) {
                bringChooserToFront();
                sendAll(channel, chooserMessageBytes({ChooserMessage::Kind::raised, {}}));
            }
        }
    });

    [](ChooserRequest request, std::shared_ptr<DialogFilePicker> picker, QSocketNotifier* requests,
       [[maybe_unused]] std::shared_ptr<QWindow> asking) -> QCoro::Task<> {
        std::optional<QString> chosen;
        if (request.kind == ChooserRequest::Kind::folder)
            chosen = co_await picker->chooseFolder(request.title, request.startFolder);
        else
            chosen = co_await picker->chooseFile(request.title, request.nameFilters, request.startFolder);
        ChooserAnswer answer;
        if (chosen) {
            const std::optional<QString> unusable = whyChosenNameIsUnusable(*chosen, request.kind);
            answer.kind = unusable ? ChooserAnswer::Kind::refused : ChooserAnswer::Kind::chosen;
            answer.text = unusable.value_or(*chosen);
        }
        requests->setEnabled(false);
        sendAll(request.channel, chooserMessageBytes({ChooserMessage::Kind::answer, answer}));
        endChooser();
    }(request, picker, requests, asking);
    return QApplication::exec();
}

}  // namespace quorvel
