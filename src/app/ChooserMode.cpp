#include "app/ChooserMode.h"

#include "app/DialogPresenters.h"

#include <QApplication>
#include <QSettings>
#include <QWindow>

#include <QCoro/QCoroTask>

#include <cerrno>
#include <memory>

#include <unistd.h>

namespace quorvel {

namespace {

const QString chooseFolderMode = QStringLiteral("--choose-folder");
const QString chooseFileMode = QStringLiteral("--choose-file");
const QString titleOption = QStringLiteral("--title=");
const QString startOption = QStringLiteral("--start=");
const QString filterOption = QStringLiteral("--filter=");
const QString parentOption = QStringLiteral("--parent=");

void writeAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // the window has gone; nobody is left to tell
        data += written;
        left -= written;
    }
}

}  // namespace

QStringList chooserArguments(const ChooserRequest& request)
{
    QStringList arguments{request.kind == ChooserRequest::Kind::folder ? chooseFolderMode : chooseFileMode};
    arguments << titleOption + request.title;
    if (request.kind == ChooserRequest::Kind::folder) arguments << startOption + request.startFolder;
    for (const QString& filter : request.nameFilters)
        arguments << filterOption + filter;
    if (request.transientParent != 0) arguments << parentOption + QString::number(request.transientParent);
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
        } else if (argument.startsWith(startOption) && request.kind == ChooserRequest::Kind::folder) {
            request.startFolder = argument.mid(startOption.size());
        } else if (argument.startsWith(filterOption) && request.kind == ChooserRequest::Kind::file) {
            request.nameFilters << argument.mid(filterOption.size());
        } else if (argument.startsWith(parentOption)) {
            bool ok = false;
            request.transientParent = argument.mid(parentOption.size()).toULongLong(&ok);
            if (!ok) throw ChooserArgumentError("not a window id: " + argument.toStdString());
        } else {
            throw ChooserArgumentError("not an argument of " + arguments.front().toStdString() + ": " +
                                       argument.toStdString());
        }
    }
    return request;
}

QByteArray chooserAnswerBytes(const std::optional<QString>& chosen)
{
    return (chosen ? chosen->toUtf8() : QByteArray()) + '\n';
}

std::optional<std::optional<QString>> chooserAnswer(const QByteArray& output)
{
    if (!output.endsWith('\n')) return std::nullopt;
    const QByteArray path = output.chopped(1);
    if (path.isEmpty()) return std::optional<QString>();
    return std::optional<QString>(QString::fromUtf8(path));
}

int runChooser(const ChooserRequest& request)
{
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

    [](ChooserRequest request, std::shared_ptr<DialogFilePicker> picker,
       [[maybe_unused]] std::shared_ptr<QWindow> asking) -> QCoro::Task<> {
        std::optional<QString> chosen;
        if (request.kind == ChooserRequest::Kind::folder)
            chosen = co_await picker->chooseFolder(request.title, request.startFolder);
        else
            chosen = co_await picker->chooseFile(request.title, request.nameFilters);
        writeAll(STDOUT_FILENO, chooserAnswerBytes(chosen));
        ::close(STDOUT_FILENO);
        // Not a return through the event loop and the destructors: the dialog's folder
        // reader, held by a folder that does not answer, would be waited for.
        ::_exit(0);
    }(request, picker, asking);
    return QApplication::exec();
}

}  // namespace quorvel
