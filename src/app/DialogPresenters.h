// The view model's alerts and file choosers as window-modal Qt dialogs, opened with open()
// and awaited until they finish, so no nested event loop runs inside a task. Each answer is
// read before its dialog is freed.
#pragma once

#include "viewmodel/ViewModelDependencies.h"

#include <QPointer>
#include <QWindow>

#include <chrono>
#include <functional>

class QWidget;

namespace quorvel {

// The window a dialog is modal to (the main window, or none before it exists).
using DialogParent = std::function<QWidget*()>;

class DialogAlertPresenter : public AlertPresenter {
public:
    explicit DialogAlertPresenter(DialogParent parent) : m_parent(std::move(parent)) {}
    QCoro::Task<int> present(AlertRequest request) override;

private:
    DialogParent m_parent;
};

// The folder a chooser opens in, given the one asked for: the nearest folder at or above it
// that exists. It takes as long as the folder's file system takes to answer. DialogFilePicker
// runs it on a thread with a descriptor table of its own (FileCallThread), so it must not
// wake other threads through descriptors (no Qt signals or posted events).
QString existingFolderAtOrAbove(const QString& path);
using FolderLookup = std::function<QString(const QString& path)>;

// Qt's file dialog, shown in this process: the chooser mode's dialog (ChooserMode.h).
class DialogFilePicker : public FilePicker {
public:
    // Qt's chooser reads the folder it opens in on the thread that shows it, so a folder on
    // a share that has stopped answering would hold that thread: the folder is looked up on
    // a thread of its own first, and one that does not answer within `lookupLimit` (or
    // none asked for) is passed over for the Documents folder, then the root folder.
    static constexpr std::chrono::milliseconds defaultFolderLookupLimit{1000};
    explicit DialogFilePicker(DialogParent parent, FolderLookup lookup = existingFolderAtOrAbove,
                              std::chrono::milliseconds lookupLimit = defaultFolderLookupLimit)
        : m_parent(std::move(parent)), m_lookup(std::move(lookup)), m_lookupLimit(lookupLimit)
    {
    }
    QCoro::Task<std::optional<QString>> chooseFile(QString title, QStringList nameFilters,
                                                   QString startFolder) override;
    QCoro::Task<std::optional<QString>> chooseFolder(QString title, QString startFolder) override;
    // A dialog without a parent widget is kept over this window (one of another process),
    // and is not modal: the window it is kept over takes the keyboard whenever the user
    // works in it.
    void setTransientParent(QWindow* window) { m_transientParent = window; }
    // Called with each dialog once it shows.
    void setShownHook(std::function<void(QWidget& dialog)> hook) { m_shownHook = std::move(hook); }

private:
    // A second chooser of a kind asked for while one is opening chooses nothing.
    QCoro::Task<std::optional<QString>> choose(bool folder, QString title, QStringList nameFilters,
                                               QString startFolder);
    QCoro::Task<QString> answeringFolder(QString startFolder);

    DialogParent m_parent;
    FolderLookup m_lookup;
    std::chrono::milliseconds m_lookupLimit;
    QPointer<QWindow> m_transientParent;
    std::function<void(QWidget&)> m_shownHook;
    bool m_isChoosingFile = false;
    bool m_isChoosingFolder = false;
};

class DesktopUrlOpener : public UrlOpener {
public:
    bool open(const QUrl& url) override;
};

}  // namespace quorvel
