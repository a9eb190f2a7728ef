#include "windows/main/LoggingGroup.h"

#include "viewmodel/QuorvelViewModel.h"
#include "windows/main/Widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvel {

namespace {

QHBoxLayout* fieldRow(const QString& label, QWidget* field, QWidget* parent, QWidget* trailing = nullptr)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* title = new QLabel(label, parent);
    title->setFixedWidth(80);
    ui::labelled(title, field);
    row->addWidget(title);
    row->addWidget(field, 1);
    if (trailing) row->addWidget(trailing);
    return row;
}

QString startHelp()
{
    return LoggingGroup::tr("Start a synchronized CSV log for all connected streaming scanners");
}

}  // namespace

LoggingGroup::LoggingGroup(QuorvelViewModel& viewModel, QWidget* parent)
    : QGroupBox(tr("Logging"), parent)
    , vm_(viewModel)
{
    setObjectName(QStringLiteral("loggingGroup"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    layout->setContentsMargins(10, 10, 10, 10);

    // The folder and file fields show their values but never take typing.
    folderField_ = ui::named(new QLineEdit(this), "logFolderField", tr("Folder"));
    folderField_->setEnabled(false);
    chooseFolderButton_ = ui::named(new QPushButton(QStringLiteral("..."), this), "chooseLogFolderButton",
                                    tr("Choose log folder"));
    chooseFolderButton_->setFixedWidth(30);
    layout->addLayout(fieldRow(tr("Folder:"), folderField_, this, chooseFolderButton_));
    fileField_ = ui::named(new QLineEdit(this), "logFileField", tr("File"));
    fileField_->setEnabled(false);
    layout->addLayout(fieldRow(tr("File:"), fileField_, this));
    descriptionField_ = ui::named(new QLineEdit(this), "logDescriptionField", tr("Description"));
    layout->addLayout(fieldRow(tr("Description:"), descriptionField_, this));

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(72);
    statusRow->addStretch();
    auto* durationPart = new QHBoxLayout;
    durationPart->setSpacing(6);
    auto* durationTitle = new QLabel(tr("Duration:"), this);
    ui::makeSemibold(durationTitle);
    duration_ = new ui::ValueLabel(tr("Duration"), {}, this);
    duration_->setObjectName(QStringLiteral("logDurationLabel"));
    duration_->setFont(ui::monospacedFont(13));
    durationPart->addWidget(durationTitle);
    durationPart->addWidget(duration_);
    auto* statePart = new QHBoxLayout;
    statePart->setSpacing(6);
    statusDot_ = ui::named(new ui::StatusDot(this), "loggingStatusDot", tr("Logging status"));
    statusText_ = new ui::ValueLabel(tr("Logging status"), {}, this);
    statusText_->setObjectName(QStringLiteral("loggingStatusLabel"));
    statePart->addWidget(statusDot_);
    statePart->addWidget(statusText_);
    statusRow->addLayout(durationPart);
    statusRow->addLayout(statePart);
    statusRow->addStretch();
    layout->addLayout(statusRow);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(20);
    startButton_ = ui::named(new QPushButton(tr("Start Logging"), this), "startLoggingButton", tr("Start Logging"));
    startButton_->setToolTip(startHelp());
    stopButton_ = ui::named(new QPushButton(tr("Stop Logging"), this), "stopLoggingButton", tr("Stop Logging"));
    stopButton_->setToolTip(tr("Stop logging and finish writing the CSV file"));
    buttonRow->addStretch();
    buttonRow->addWidget(startButton_);
    buttonRow->addWidget(stopButton_);
    buttonRow->addStretch();
    layout->addLayout(buttonRow);

    connect(chooseFolderButton_, &QPushButton::clicked, this, [this] { vm_.chooseLogFolder(); });
    connect(startButton_, &QPushButton::clicked, this, [this] {
        vm_.startLogging();
        refresh();
    });
    connect(stopButton_, &QPushButton::clicked, this, [this] {
        vm_.requestStopLogging();
        refresh();
    });
    ui::onEdited(descriptionField_, this, [this](const QString& value) { vm_.setLogDescription(value); });

    using VM = QuorvelViewModel;
    // Start Logging follows every session's connection, stream and status as well.
    for (auto signal : {&VM::logFolderPathChanged, &VM::logFileNameChanged, &VM::logDescriptionChanged,
                        &VM::logDurationChanged, &VM::isLoggingChanged, &VM::isLoggingTransitionInProgressChanged,
                        &VM::isFirmwareUpdateInProgressChanged, &VM::connectedScannerItemsChanged,
                        &VM::isStreamingChanged, &VM::latestDeviceStatusChanged, &VM::isConnectedChanged,
                        &VM::gridSlotPressuresChanged})
        connect(&vm_, signal, this, &LoggingGroup::refresh);
    refresh();
}

void LoggingGroup::refresh()
{
    const bool logging = vm_.isLogging();
    const bool transition = vm_.isLoggingTransitionInProgress();
    ui::setText(folderField_, vm_.logFolderPath());
    ui::setText(fileField_, vm_.logFileName());
    ui::setText(descriptionField_, vm_.logDescription());
    ui::setText(duration_, vm_.logDuration());
    ui::setEnabled(chooseFolderButton_, !logging);
    ui::setEnabled(descriptionField_, !logging);
    statusDot_->setOn(logging);
    statusDot_->setAccessibleName(logging ? tr("Logging") : tr("Idle"));
    ui::setText(statusText_, logging ? tr("Logging") : tr("Idle"));
    const QString statusStyle = logging ? QStringLiteral("color: rgb(52, 199, 89);")
                                        : ui::secondaryColourStyle(palette());
    if (statusText_->styleSheet() != statusStyle) statusText_->setStyleSheet(statusStyle);
    // A refused start says which rule and which scanner hold it back (a running log
    // explains itself).
    const std::optional<QString> blocker = logging || transition ? std::nullopt : vm_.startLoggingBlocker();
    ui::setEnabled(startButton_, vm_.canStartLogging());
    ui::setToolTip(startButton_, blocker ? startHelp() + QStringLiteral("\n\n") + tr("Cannot start: ") + *blocker
                                         : startHelp());
    ui::setEnabled(stopButton_, logging && !transition);
}

}  // namespace quorvel
