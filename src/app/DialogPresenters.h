// The view model's alerts and file choosers as window-modal Qt dialogs, opened with open()
// and awaited until they finish, so no nested event loop runs inside a task. Each answer is
// read before its dialog is freed.
#pragma once

#include "viewmodel/ViewModelDependencies.h"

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

class DialogFilePicker : public FilePicker {
public:
    explicit DialogFilePicker(DialogParent parent) : m_parent(std::move(parent)) {}
    QCoro::Task<std::optional<QString>> chooseFile(QString title, QStringList nameFilters) override;
    QCoro::Task<std::optional<QString>> chooseFolder(QString title, QString startFolder) override;

private:
    DialogParent m_parent;
};

class DesktopUrlOpener : public UrlOpener {
public:
    bool open(const QUrl& url) override;
};

}  // namespace quorvel
