#include "windows/main/LoggingGroup.h"

#include "windows/common/Colours.h"
#include "windows/main/MainWindowModel.h"
#include "windows/main/Widgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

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

QString stoppingText()
{
    return LoggingGroup::tr("Stopping...");
}

QString loggingText()
{
    return LoggingGroup::tr("Logging");
}

QString startingText()
{
    return LoggingGroup::tr("Starting...");
}

QString idleText()
{
    return LoggingGroup::tr("Idle");
}

QString folderStallText()
{
    return LoggingGroup::tr("Folder not answering");
}

int widestText(const QLabel* label, const QStringList& texts)
{
    int widest = 0;
    for (const QString& text : texts)
        widest = std::max(widest, label->fontMetrics().horizontalAdvance(text));
    const QMargins margins = label->contentsMargins();
    return widest + margins.left() + margins.right() + 2 * label->margin();
}

}  // namespace

LoggingGroup::LoggingGroup(MainWindowModel& viewModel, QWidget* parent)
    : QGroupBox(tr("Logging"), parent), m_viewModel(viewModel)
{
    setObjectName(QStringLiteral("loggingGroup"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    layout->setContentsMargins(10, 10, 10, 10);

    // The folder and file fields show their values but never take typing.
    m_folderField = ui::named(new QLineEdit(this), "logFolderField", tr("Folder"));
    m_folderField->setEnabled(false);
    m_chooseFolderButton =
        ui::named(new QPushButton(QStringLiteral("..."), this), "chooseLogFolderButton", tr("Choose log folder"));
    m_chooseFolderButton->setFixedWidth(30);
    layout->addLayout(fieldRow(tr("Folder:"), m_folderField, this, m_chooseFolderButton));
    m_fileField = ui::named(new QLineEdit(this), "logFileField", tr("File"));
    m_fileField->setEnabled(false);
    layout->addLayout(fieldRow(tr("File:"), m_fileField, this));
    m_descriptionField = ui::named(new QLineEdit(this), "logDescriptionField", tr("Description"));
    layout->addLayout(fieldRow(tr("Description:"), m_descriptionField, this));

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(72);
    statusRow->addStretch();
    auto* durationPart = new QHBoxLayout;
    durationPart->setSpacing(6);
    auto* durationTitle = new QLabel(tr("Duration:"), this);
    durationTitle->setObjectName(QStringLiteral("logDurationTitle"));
    ui::makeSemibold(durationTitle);
    m_duration = new ui::ValueLabel(tr("Duration"), {}, this);
    m_duration->setObjectName(QStringLiteral("logDurationLabel"));
    m_duration->setFont(ui::monospacedFont(13));
    durationPart->addWidget(durationTitle);
    durationPart->addWidget(m_duration);
    auto* statePart = new QHBoxLayout;
    statePart->setSpacing(6);
    m_statusDot = ui::named(new ui::StatusDot(this), "loggingStatusDot", tr("Logging status"));
    m_statusText = new ui::ValueLabel(tr("Logging status"), {}, this);
    m_statusText->setObjectName(QStringLiteral("loggingStatusLabel"));
    statePart->addWidget(m_statusDot);
    statePart->addWidget(m_statusText);
    statusRow->addLayout(durationPart);
    statusRow->addLayout(statePart);
    statusRow->addStretch();
    layout->addLayout(statusRow);
    reserveStatusWidths();

    auto* buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(20);
    m_startButton = ui::named(new QPushButton(tr("Start Logging"), this), "startLoggingButton", tr("Start Logging"));
    m_startButton->setToolTip(startHelp());
    m_stopButton = ui::named(new QPushButton(tr("Stop Logging"), this), "stopLoggingButton", tr("Stop Logging"));
    m_stopButton->setToolTip(tr("Stop logging and finish writing the CSV file"));
    buttonRow->addStretch();
    buttonRow->addWidget(m_startButton);
    buttonRow->addWidget(m_stopButton);
    buttonRow->addStretch();
    layout->addLayout(buttonRow);

    connect(m_chooseFolderButton, &QPushButton::clicked, this, [this] { m_viewModel.chooseLogFolder(); });
    connect(m_startButton, &QPushButton::clicked, this, [this] {
        m_viewModel.startLogging();
        refresh();
    });
    connect(m_stopButton, &QPushButton::clicked, this, [this] {
        m_viewModel.requestStopLogging();
        refresh();
    });
    ui::onEdited(m_descriptionField, this, [this](const QString& value) { m_viewModel.setLogDescription(value); });

    using VM = MainWindowModel;
    // Start Logging hangs on every connected scanner, selected or not: the model announces
    // each change of its blocker.
    for (auto signal :
         {&VM::logFolderPathChanged, &VM::logFileNameChanged, &VM::logDescriptionChanged, &VM::logDurationChanged,
          &VM::isLoggingChanged, &VM::isLoggingTransitionInProgressChanged, &VM::isLogStoppingChanged,
          &VM::startLoggingBlockerChanged, &VM::logFolderStallChanged, &VM::canStopLoggingChanged})
        connect(&m_viewModel, signal, this, &LoggingGroup::refresh);
    refresh();
}

void LoggingGroup::refresh()
{
    const bool logging = m_viewModel.isLogging();
    const bool transition = m_viewModel.isLoggingTransitionInProgress();
    // A folder that does not answer holds the log and every control that waits for it:
    // each says so.
    const std::optional<QString> stall = m_viewModel.logFolderStall();
    const QString waiting = m_viewModel.logFolderWaitText();
    ui::setText(m_folderField, m_viewModel.logFolderPath());
    ui::setText(m_fileField, m_viewModel.logFileName());
    ui::setText(m_descriptionField, m_viewModel.logDescription());
    ui::setText(m_duration, m_viewModel.logDuration());
    // What the log writes stays as it is from its start to its end: the folder shown is
    // the one it writes to, the description the one in its header.
    ui::setEnabled(m_chooseFolderButton, !m_viewModel.isLogActive());
    ui::setToolTip(m_chooseFolderButton, waiting);
    ui::setEnabled(m_descriptionField, !m_viewModel.isLogActive());
    ui::setToolTip(m_descriptionField, waiting);
    // A start shows from the press on, before any folder wait is announced; a stop, of a
    // log or of a start, shows from its cause until the group is idle again, whatever its
    // folder does meanwhile (the status line says what that is).
    const bool stopping = m_viewModel.isLogStopping();
    const bool recording = logging && !stopping;
    const bool starting = !stopping && m_viewModel.isLogStarting();
    const QString state = stopping ? stoppingText() : logging ? loggingText() : starting ? startingText() : idleText();
    const bool showStall = stall && !stopping;
    // The dot is read out as the state the label shows.
    const QString shown = showStall ? folderStallText() : state;
    m_statusDot->setOn(recording);
    m_statusDot->setAccessibleName(shown);
    ui::setText(m_statusText, shown);
    ui::setTextColour(m_statusText, showStall   ? ui::warningRed()
                                    : recording ? ui::runningGreen()
                                                : ui::secondaryColour(palette()));
    ui::setToolTip(m_statusText, stall.value_or(QString()));
    // A refused start says which rule and which scanner hold it back (a running log
    // explains itself, unless its folder does not answer).
    const std::optional<QString> blocker =
        (logging || transition) && !stall ? std::nullopt : m_viewModel.startLoggingBlocker();
    ui::setEnabled(m_startButton, m_viewModel.canStartLogging());
    ui::setToolTip(m_startButton,
                   blocker ? startHelp() + QStringLiteral("\n\n") + tr("Cannot start: ") + *blocker : startHelp());
    // A start can be given up whatever holds it; a stop that runs is waited for.
    ui::setEnabled(m_stopButton, m_viewModel.canStopLogging());
    const QString stopHelp = m_viewModel.isLogStarting() ? tr("Cancel the start of the log")
                                                         : tr("Stop logging and finish writing the CSV file");
    ui::setToolTip(m_stopButton, stall ? stopHelp + QStringLiteral("\n\n") + waiting : stopHelp);
}

void LoggingGroup::changeEvent(QEvent* event)
{
    QGroupBox::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) reserveStatusWidths();
}

void LoggingGroup::reserveStatusWidths()
{
    // The elapsed time gains the hours after the first one.
    m_duration->setFixedWidth(widestText(m_duration, {QStringLiteral("00:00:00")}));
    m_statusText->setFixedWidth(
        widestText(m_statusText, {idleText(), startingText(), loggingText(), stoppingText(), folderStallText()}));
}

}  // namespace quorvel
