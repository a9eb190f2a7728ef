/*
 * Builds the window-modal Add Scanner dialog: a title, a note that USB scanners are found by
 * themselves, a button for a TCP-only TM-40 and a Cancel row. Pressing the add button runs the
 * stored callback, if one was given, and then accepts the dialog; Cancel rejects it.
 */
#include "windows/main/AddScannerSheet.h"

#include "windows/main/Widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvel {

AddScannerSheet::AddScannerSheet(std::function<void()> addTM40TCP, QWidget* parent)
    : QDialog(parent), m_addTM40TCP(std::move(addTM40TCP))
{
    setObjectName(QStringLiteral("addScannerSheet"));
    setWindowTitle(tr("Add Scanner"));
    // Window-modal blocks input only to the parent window and its other children, not to the whole
    // application.
    setWindowModality(Qt::WindowModal);
    setFixedWidth(390);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(14);
    layout->setContentsMargins(20, 20, 20, 20);

    auto* title = new QLabel(tr("Add Scanner"), this);
    title->setFont(ui::layoutFont(ui::TextStyle::title2, QFont::DemiBold));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(ui::vandrikBlue.name()));
    layout->addWidget(title);

    auto* explanation =
        new QLabel(tr("Vandrik TM-40 and TM-50 scanners are detected automatically when connected via USB."), this);
    explanation->setWordWrap(true);
    ui::makeSecondary(explanation);
    layout->addWidget(explanation);

    auto* addButton = ui::named(new QPushButton(tr("TM-40 TCP Only"), this), "addTM40TcpButton", tr("TM-40 TCP Only"));
    addButton->setMinimumHeight(32);
    // With auto-default off, neither button becomes the dialog's default when it gets focus, so
    // pressing Enter does not add a scanner.
    addButton->setAutoDefault(false);
    layout->addWidget(addButton);

    auto* cancelRow = new QHBoxLayout;
    cancelRow->addStretch();
    auto* cancelButton = ui::named(new QPushButton(tr("Cancel"), this), "cancelAddScannerButton", tr("Cancel"));
    cancelButton->setAutoDefault(false);
    cancelRow->addWidget(cancelButton);
    layout->addLayout(cancelRow);

    connect(addButton, &QPushButton::clicked, this, [this] {
        // An empty callback is skipped, but the dialog still closes as accepted.
        if (m_addTM40TCP) m_addTM40TCP();
        accept();
    });
    // Escape rejects the dialog, as Cancel does.
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

}  // namespace quorvel
