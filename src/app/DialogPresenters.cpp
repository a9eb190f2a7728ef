#include "app/DialogPresenters.h"

#include "acquisition/FileCallThread.h"
#include "services/SignalWait.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QFutureWatcher>
#include <QMessageBox>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QStandardPaths>

#include <algorithm>
#include <coroutine>
#include <memory>
#include <thread>
#include <vector>

namespace quorvel {

namespace {

QMessageBox::Icon iconFor(AlertRequest::Style style)
{
    switch (style) {
    case AlertRequest::Style::warning: return QMessageBox::Warning;
    case AlertRequest::Style::critical: return QMessageBox::Critical;
    case AlertRequest::Style::informational: break;
    }
    return QMessageBox::Information;
}

// Awaits the end of an open dialog: its finished signal, or its destruction when its parent
// window goes first. The awaiting task resumes on a later turn of the event loop through
// the application object, never through the dialog: an await tied to the dialog is dropped
// with it, and the dialog must still exist afterwards so that its answer can be read before
// it is freed.
class DialogEnd {
public:
    explicit DialogEnd(QDialog* dialog) : m_state(std::make_shared<State>()) { m_state->dialog = dialog; }

    bool await_ready() const noexcept { return !m_state->dialog || !QCoreApplication::instance(); }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        State& state = *m_state;
        state.waiting = waiting;
        QObject* context = QCoreApplication::instance();
        const std::weak_ptr<State> weak = m_state;
        state.finished = QObject::connect(state.dialog.data(), &QDialog::finished, context, [weak](int) {
            if (const auto alive = weak.lock()) alive->resumeLater();
        });
        state.destroyed = QObject::connect(state.dialog.data(), &QObject::destroyed, context, [weak] {
            if (const auto alive = weak.lock()) alive->resumeLater();
        });
    }
    void await_resume() const noexcept {}

private:
    struct State {
        QPointer<QDialog> dialog;
        std::coroutine_handle<> waiting;
        QMetaObject::Connection finished;
        QMetaObject::Connection destroyed;

        ~State() { disconnect(); }
        void disconnect()
        {
            QObject::disconnect(finished);
            QObject::disconnect(destroyed);
        }
        void resumeLater()
        {
            disconnect();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [waiting = waiting] { waiting.resume(); }, Qt::QueuedConnection);
        }
    };
    std::shared_ptr<State> m_state;
};

// Frees the dialog when the task that read its answer leaves (later, so that nothing of
// the dialog's own closing is still on the stack); one its parent took along is left alone.
class FreeLater {
public:
    explicit FreeLater(QObject* object) : m_object(object) {}
    FreeLater(const FreeLater&) = delete;
    FreeLater& operator=(const FreeLater&) = delete;
    ~FreeLater()
    {
        if (m_object) m_object->deleteLater();
    }

private:
    QPointer<QObject> m_object;
};

// The lookup's answer, if it came within `limit`. The lookup runs on a thread of its own
// that is left to finish whenever its folder answers; its late answer is dropped. That
// thread also has a descriptor table of its own: a process cannot end while one of its
// threads is held by a folder that does not answer, and the table such a thread shares is
// kept with it, the chooser's display connection with it (its windows then stay on the
// display, and its grab of the keyboard and the pointer). The thread that waits for the
// answer here holds nothing.
QCoro::Task<std::optional<QString>> lookUpWithin(FolderLookup lookup, QString path, std::chrono::milliseconds limit)
{
    QPromise<QString> promise;
    promise.start();
    const QFuture<QString> answer = promise.future();
    std::thread([lookup = std::move(lookup), path, promise = std::move(promise)]() mutable {
        FileCallThread ownTable;
        promise.addResult(ownTable.run([&] { return lookup(path); }));
        promise.finish();
    }).detach();
    QFutureWatcher<QString> watcher;
    watcher.setFuture(answer);
    if (!answer.isFinished()) co_await signalEmitted(&watcher, &QFutureWatcherBase::finished, limit);
    if (!answer.isFinished()) co_return std::nullopt;
    co_return answer.result();
}

QCoro::Task<std::optional<QString>> runFileDialog(QWidget* parent, QWindow* transientParent,
                                                  std::function<void(QWidget&)> shown, QString title,
                                                  QFileDialog::FileMode mode, QStringList nameFilters,
                                                  QString startFolder)
{
    QPointer<QFileDialog> dialog = new QFileDialog(parent, title, startFolder);
    const FreeLater owner(dialog);
    dialog->setFileMode(mode);
    if (mode == QFileDialog::Directory) dialog->setOption(QFileDialog::ShowDirsOnly);
    if (!nameFilters.isEmpty()) dialog->setNameFilters(nameFilters);
    if (parent) {
        dialog->open();  // window-modal
    } else {
        // A modal dialog over a window of another process would take that window's
        // keyboard from a window manager that honours the hint, while its clicks still go
        // to it.
        if (transientParent) {
            dialog->winId();  // makes the dialog's window, which is then kept over the other one
            dialog->windowHandle()->setTransientParent(transientParent);
        }
        dialog->setWindowModality(Qt::NonModal);
        dialog->show();
    }
    if (shown) shown(*dialog);
    co_await DialogEnd(dialog);
    if (!dialog || dialog->result() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) co_return std::nullopt;
    co_return dialog->selectedFiles().constFirst();
}

}  // namespace

// Given a folder that does not exist (a Documents folder never made, a log folder removed
// since), Qt's dialog opens its parent with the missing name typed in as the choice, which
// it then refuses to accept; the nearest folder that does exist opens instead, with nothing
// typed in.
QString existingFolderAtOrAbove(const QString& path)
{
    if (path.isEmpty()) return path;
    QString folder = QDir::cleanPath(QDir(path).absolutePath());
    while (!QFileInfo(folder).isDir()) {
        const QString parent = QFileInfo(folder).path();
        if (parent == folder) break;
        folder = parent;
    }
    return folder;
}

QCoro::Task<int> DialogAlertPresenter::present(AlertRequest request)
{
    QPointer<QMessageBox> box = new QMessageBox(iconFor(request.style), request.title, request.text,
                                                QMessageBox::NoButton, m_parent ? m_parent() : nullptr);
    const FreeLater owner(box);
    box->setWindowModality(Qt::WindowModal);
    std::vector<QAbstractButton*> buttons;
    if (request.buttons.isEmpty()) {
        buttons.push_back(box->addButton(QMessageBox::Ok));
    } else {
        for (int i = 0; i < request.buttons.size(); ++i)
            buttons.push_back(
                box->addButton(request.buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    }
    box->setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    // Escape and the window's close button choose the last (cancelling) button, however many
    // buttons there are.
    box->setEscapeButton(buttons.back());
    box->open();
    co_await DialogEnd(box);
    const int cancel = static_cast<int>(buttons.size()) - 1;
    if (!box) co_return cancel;  // its window went first; nothing was chosen
    const auto chosen = std::find(buttons.begin(), buttons.end(), box->clickedButton());
    co_return chosen == buttons.end() ? cancel : static_cast<int>(chosen - buttons.begin());
}

QCoro::Task<std::optional<QString>> DialogFilePicker::chooseFile(QString title, QStringList nameFilters,
                                                                 QString startFolder)
{
    return choose(false, title, nameFilters, startFolder);
}

QCoro::Task<std::optional<QString>> DialogFilePicker::chooseFolder(QString title, QString startFolder)
{
    return choose(true, title, {}, startFolder);
}

QCoro::Task<QString> DialogFilePicker::answeringFolder(QString startFolder)
{
    QStringList candidates;
    if (!startFolder.isEmpty()) candidates << startFolder;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && documents != startFolder) candidates << documents;
    for (const QString& candidate : candidates) {
        if (const std::optional<QString> found = co_await lookUpWithin(m_lookup, candidate, m_lookupLimit)) {
            co_return *found;
        }
    }
    // Nothing asked for answered: the top of the tree, which always does.
    co_return QDir::rootPath();
}

QCoro::Task<std::optional<QString>> DialogFilePicker::choose(bool folder, QString title, QStringList nameFilters,
                                                             QString startFolder)
{
    bool& choosing = folder ? m_isChoosingFolder : m_isChoosingFile;
    if (choosing) co_return std::nullopt;
    choosing = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{choosing};
    const QString opensIn = co_await answeringFolder(startFolder);
    co_return co_await runFileDialog(m_parent ? m_parent() : nullptr, m_transientParent, m_shownHook, title,
                                     folder ? QFileDialog::Directory : QFileDialog::ExistingFile, nameFilters, opensIn);
}

bool DesktopUrlOpener::open(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

}  // namespace quorvel
