#include "app/DialogPresenters.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <QCoro/QCoroSignal>

#include <algorithm>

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

QCoro::Task<std::optional<QString>> runFileDialog(QWidget* parent, QString title, QFileDialog::FileMode mode,
                                                  QStringList nameFilters, QString startFolder)
{
    QPointer<QFileDialog> dialog = new QFileDialog(parent, title, startFolder);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setFileMode(mode);
    if (mode == QFileDialog::Directory) dialog->setOption(QFileDialog::ShowDirsOnly);
    if (!nameFilters.isEmpty()) dialog->setNameFilters(nameFilters);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    if (!dialog || result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) co_return std::nullopt;
    co_return dialog->selectedFiles().constFirst();
}

}  // namespace

QCoro::Task<int> DialogAlertPresenter::present(AlertRequest request)
{
    QPointer<QMessageBox> box = new QMessageBox(iconFor(request.style), request.title, request.text,
                                                QMessageBox::NoButton, parent_ ? parent_() : nullptr);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    std::vector<QAbstractButton*> buttons;
    if (request.buttons.isEmpty()) {
        buttons.push_back(box->addButton(QMessageBox::Ok));
    } else {
        for (int i = 0; i < request.buttons.size(); ++i)
            buttons.push_back(box->addButton(request.buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    }
    box->setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    box->open();
    co_await qCoro(box.data(), &QMessageBox::finished);
    if (!box) co_return 0;
    const auto chosen = std::find(buttons.begin(), buttons.end(), box->clickedButton());
    // Escape or the close button counts as the last (cancelling) button.
    co_return chosen == buttons.end() ? static_cast<int>(buttons.size()) - 1
                                      : static_cast<int>(chosen - buttons.begin());
}

QCoro::Task<std::optional<QString>> DialogFilePicker::chooseFile(QString title, QStringList nameFilters)
{
    co_return co_await runFileDialog(parent_ ? parent_() : nullptr, title, QFileDialog::ExistingFile, nameFilters, {});
}

QCoro::Task<std::optional<QString>> DialogFilePicker::chooseFolder(QString title, QString startFolder)
{
    co_return co_await runFileDialog(parent_ ? parent_() : nullptr, title, QFileDialog::Directory, {}, startFolder);
}

bool DesktopUrlOpener::open(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

}  // namespace quorvel
