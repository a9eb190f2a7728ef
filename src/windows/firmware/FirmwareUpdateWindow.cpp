/*
 * Builds the firmware-update panel once inside a scroll area and then keeps it in step with
 * FirmwareUpdateWindowViewModel: each changed signal runs refresh, which reads the model and
 * writes only the widget properties that differ, so an open picker or the log's selection is not
 * disturbed. User actions flow the other way, as picker activations and button clicks passed
 * straight to the model. Showing the panel installs an event filter on its top-level window. That
 * filter refuses close requests while the runtime reports a firmware operation in progress, and
 * writes the reason into the label beside the buttons.
 */
#include "windows/firmware/FirmwareUpdateWindow.h"

#include "windows/common/AccessibleControls.h"
#include "windows/common/Colours.h"
#include "windows/common/ElidingComboBox.h"
#include "windows/common/TextStyle.h"

#include "windows/firmware/FirmwareNotice.h"
#include "windows/firmware/QuorvelFirmwareRuntime.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

namespace quorvel {

namespace {

// Writes only on a real change, so repeated refreshes with an unchanged model leave the label
// untouched.
void setText(QLabel* label, const QString& text)
{
    if (label->text() != text) label->setText(text);
}

// Compares against visibility relative to the parent rather than isVisible, so the intended state
// is kept even while the whole window is hidden, and an already matching widget is left alone.
void setShown(QWidget* widget, bool shown)
{
    if (widget->isVisibleTo(widget->parentWidget()) != shown) widget->setVisible(shown);
}

// Same only-on-change rule as setText, for the enabled state.
void enable(QWidget* widget, bool enabled)
{
    if (widget->isEnabled() != enabled) widget->setEnabled(enabled);
}

// Rows of a picker as (text, value): replaced only when they differ, so an open list is
// not rebuilt under the user for nothing.
using Rows = QList<std::pair<QString, int>>;

// Reads the picker's current rows back as (text, value) pairs and rebuilds only when they differ
// from the wanted ones. Both the rebuild and the reselection run under a QSignalBlocker, so these
// changes emit no combo box signals. A selectedRow of -1 leaves the picker with no current row.
void setRows(ui::ElidingComboBox* picker, const Rows& rows, int selectedRow)
{
    Rows present;
    for (int i = 0; i < picker->count(); ++i)
        present.append({picker->itemText(i), picker->itemData(i).toInt()});
    if (present != rows) {
        const QSignalBlocker blocker(picker);
        picker->clear();
        for (const auto& [text, value] : rows)
            picker->addRow(text, value);
    }
    // Checked on its own, because the rows can match while the model's selection has moved to
    // another row.
    if (picker->currentIndex() != selectedRow) {
        const QSignalBlocker blocker(picker);
        picker->setCurrentIndex(selectedRow);
    }
}

}  // namespace

// Wraps the application's view model in a QuorvelFirmwareRuntime and hands it to the constructor
// that takes any runtime.
FirmwareUpdateWindow::FirmwareUpdateWindow(QuorvelViewModel& runtime, FirmwareUpdateWindowViewModel::Settings settings,
                                           QWidget* parent)
    : FirmwareUpdateWindow(std::make_shared<QuorvelFirmwareRuntime>(runtime), std::move(settings), parent)
{
}

FirmwareUpdateWindow::FirmwareUpdateWindow(std::shared_ptr<FirmwareRuntime> runtime,
                                           FirmwareUpdateWindowViewModel::Settings settings, QWidget* parent)
    : QWidget(parent),
      m_viewModel(std::make_unique<FirmwareUpdateWindowViewModel>(std::move(runtime), std::move(settings)))
{
    // The widgets must exist before the first refresh. refresh runs once by hand because the
    // model's own initial updates are queued and arrive only on a later pass of the event loop.
    build();
    connect(m_viewModel.get(), &FirmwareUpdateWindowViewModel::changed, this, &FirmwareUpdateWindow::refresh);
    refresh();
}

FirmwareUpdateWindow::~FirmwareUpdateWindow()
{
    // m_guardedWindow is a QPointer, so a top-level window destroyed first is skipped here;
    // otherwise the filter is removed so that window stops calling into this destroyed object.
    if (m_guardedWindow) m_guardedWindow->removeEventFilter(this);
}

void FirmwareUpdateWindow::build()
{
    // Zero outer margins let the scroll area fill the widget; the padding lives on the inner
    // column instead.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    // A bar only when there is something to scroll (several notices on a short window).
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    // The minimum size sits on the scroll area, so the panel does not shrink below 600 by 580, and
    // content taller than the viewport scrolls.
    scroll->setMinimumSize(600, 580);
    outer->addWidget(scroll);

    // With setWidgetResizable(true) this content is stretched to the viewport width, and with the
    // horizontal bar off, wide text has to wrap or elide instead of scrolling sideways.
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(12);
    scroll->setWidget(content);

    // The order of these calls is the top-to-bottom order on screen: notices, target, information,
    // versions, status, buttons.
    buildNotices(content, column);
    column->addLayout(buildTargetSection(content));
    column->addWidget(buildInformationGroup(content));
    column->addWidget(buildVersionGroup(content));
    column->addWidget(buildStatusGroup(content));
    column->addLayout(buildButtons(content));
}

void FirmwareUpdateWindow::buildNotices(QWidget* content, QVBoxLayout* column)
{
    // The three notices are built hidden in fixed slots; refreshNotices alone decides which of
    // them show.
    m_parts.firstNotice = new FirmwareNotice(content);
    m_parts.recoveryBlockedNotice = new FirmwareNotice(content);
    m_parts.usbNotice = new FirmwareNotice(content);
    for (FirmwareNotice* notice : {m_parts.firstNotice, m_parts.recoveryBlockedNotice, m_parts.usbNotice}) {
        notice->setVisible(false);
        column->addWidget(notice);
    }
}

// The target: a heading over either the fixed target or the scanner picker.
QLayout* FirmwareUpdateWindow::buildTargetSection(QWidget* content)
{
    auto* section = new QVBoxLayout;
    section->setSpacing(8);
    m_parts.scannerSectionTitle = new QLabel(content);
    ui::setFontWeight(m_parts.scannerSectionTitle, QFont::DemiBold);
    m_parts.updateTarget = new QLabel(content);
    m_parts.updateTarget->setTextFormat(Qt::PlainText);
    m_parts.updateTarget->setContentsMargins(8, 6, 8, 6);
    m_parts.updateTarget->setObjectName(QStringLiteral("updateTarget"));
    ui::setRoundedBox(m_parts.updateTarget, ui::outlineGrey(0.08), ui::outlineGrey(0.30));
    // The heading changes with the state, so the picker's name is fixed.
    m_parts.scannerPicker = ui::labelled(m_parts.scannerSectionTitle, new ui::ElidingComboBox(content),
                                         QStringLiteral("Scanner to update"));
    section->addWidget(m_parts.scannerSectionTitle);
    section->addWidget(m_parts.updateTarget);
    section->addWidget(m_parts.scannerPicker);
    // Each row's value is a scanner slot ID, so the model receives the slot, not the row index.
    // Filler rows carrying -1 or a stale slot pass that value on as it is. activated fires only on
    // a user's choice, not on the changes made in setRows.
    connect(m_parts.scannerPicker, &QComboBox::activated, this,
            [this](int row) { m_viewModel->setSelectedScannerSlotID(m_parts.scannerPicker->itemData(row).toInt()); });
    return section;
}

QGroupBox* FirmwareUpdateWindow::buildInformationGroup(QWidget* content)
{
    auto* information = new QGroupBox(QStringLiteral("Firmware Information"), content);
    auto* grid = new QGridLayout(information);
    grid->setContentsMargins(6, 6, 6, 6);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(6);
    auto* currentCaption = new QLabel(QStringLiteral("Current version:"), information);
    auto* latestCaption = new QLabel(QStringLiteral("Latest available:"), information);
    ui::makeSecondary(currentCaption);
    ui::makeSecondary(latestCaption);
    m_parts.currentVersion = new ui::ValueLabel(QStringLiteral("Current version"), {}, information);
    m_parts.latestVersion = new ui::ValueLabel(QStringLiteral("Latest available"), {}, information);
    ui::setFontWeight(m_parts.currentVersion, QFont::Bold);
    ui::setFontWeight(m_parts.latestVersion, QFont::Bold);
    ui::setTextColour(m_parts.latestVersion, ui::accentBlue());
    grid->addWidget(currentCaption, 0, 0);
    grid->addWidget(m_parts.currentVersion, 0, 1);
    grid->addWidget(latestCaption, 1, 0);
    grid->addWidget(m_parts.latestVersion, 1, 1);
    // Stretch on the value column keeps the captions at their natural width.
    grid->setColumnStretch(1, 1);
    return information;
}

QGroupBox* FirmwareUpdateWindow::buildVersionGroup(QWidget* content)
{
    auto* versions = new QGroupBox(QStringLiteral("Select Firmware Version"), content);
    auto* versionsLayout = new QVBoxLayout(versions);
    versionsLayout->setContentsMargins(6, 6, 6, 6);
    m_parts.versionPicker = new ui::ElidingComboBox(versions);
    m_parts.versionPicker->setAccessibleName(QStringLiteral("Firmware version"));
    versionsLayout->addWidget(m_parts.versionPicker);
    // Row values are indexes into the model's firmwareOptions, not option ids. The placeholder row
    // carries -1, which is out of range and clears the selection. Example: with three options,
    // picking the row with value 2 selects options[2].
    connect(m_parts.versionPicker, &QComboBox::activated, this, [this](int row) {
        const int index = m_parts.versionPicker->itemData(row).toInt();
        const auto& options = m_viewModel->firmwareOptions();
        m_viewModel->setSelectedFirmwareOption(
            index >= 0 && index < options.size() ? std::optional<FirmwareUpdateOption>(options[index]) : std::nullopt);
    });
    return versions;
}

QGroupBox* FirmwareUpdateWindow::buildStatusGroup(QWidget* content)
{
    auto* status = new QGroupBox(QStringLiteral("Update Status"), content);
    auto* statusLayout = new QVBoxLayout(status);
    statusLayout->setContentsMargins(6, 6, 6, 6);
    statusLayout->setSpacing(8);
    m_parts.statusLog = new QPlainTextEdit(status);
    m_parts.statusLog->setReadOnly(true);
    // At least 130 high; the height the window has to spare goes to the log, which is what
    // a failed flash fills, rather than to empty space under the buttons.
    m_parts.statusLog->setMinimumHeight(130);
    m_parts.statusLog->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The bar stays on so the text width does not change when the log grows past its visible
    // height.
    m_parts.statusLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_parts.statusLog->setObjectName(QStringLiteral("statusLog"));
    ui::setRoundedBox(m_parts.statusLog, QColor(), ui::outlineGrey(0.25), QMargins(5, 5, 5, 5));
    m_parts.statusLog->setFont(ui::monospacedFont(11));
    m_parts.statusLog->setAccessibleName(QStringLiteral("Update status log"));
    m_parts.progress = new QProgressBar(status);
    // A range of 0 to 0 turns QProgressBar into an indeterminate busy indicator, since the model
    // reports phases, not percentages.
    m_parts.progress->setRange(0, 0);
    m_parts.progress->setTextVisible(false);
    m_parts.progress->setMaximumWidth(160);
    statusLayout->addWidget(m_parts.statusLog);
    statusLayout->addWidget(m_parts.progress, 0, Qt::AlignLeft);
    return status;
}

// Why the window refuses to close, then the two buttons.
QLayout* FirmwareUpdateWindow::buildButtons(QWidget* content)
{
    auto* buttons = new QHBoxLayout;
    // Empty until a close is refused; stretch factor 1 gives it the room left of the buttons, and
    // word wrap handles the long refusal text.
    m_parts.closeRefusal = new QLabel(content);
    m_parts.closeRefusal->setWordWrap(true);
    ui::makeSecondary(m_parts.closeRefusal);
    m_parts.checkForUpdates = new QPushButton(QStringLiteral("Check for Updates"), content);
    m_parts.startUpdate = new QPushButton(QStringLiteral("Start Update"), content);
    ui::setFontWeight(m_parts.startUpdate, QFont::Bold);
    m_parts.startUpdate->setDefault(true);
    buttons->addWidget(m_parts.closeRefusal, 1);
    buttons->addWidget(m_parts.checkForUpdates);
    buttons->addWidget(m_parts.startUpdate);
    // Both buttons only forward to the model; their enabled states are set in refresh.
    connect(m_parts.checkForUpdates, &QPushButton::clicked, this, &FirmwareUpdateWindow::checkForUpdatesAction);
    connect(m_parts.startUpdate, &QPushButton::clicked, this, &FirmwareUpdateWindow::startUpdateAction);
    return buttons;
}

void FirmwareUpdateWindow::checkForUpdatesAction()
{
    m_viewModel->checkForUpdates();
}

void FirmwareUpdateWindow::startUpdateAction()
{
    m_viewModel->startUpdate();
}

// Re-reads every shown value from the model on each changed signal. Every write goes through the
// only-on-change helpers, so calling it repeatedly changes nothing when the model has not moved.
void FirmwareUpdateWindow::refresh()
{
    const FirmwareUpdateWindowViewModel& model = *m_viewModel;
    const FirmwareUpdatePhase phase = model.phase();
    const bool busy = model.isBusy();

    refreshNotices();

    setText(m_parts.scannerSectionTitle, model.scannerSectionTitle());
    const bool showsTarget = model.showsUpdateTarget();
    // Exactly one of the fixed target label and the scanner picker is visible: the label while an
    // update context or a single recovery device fixes the target, the picker otherwise.
    setShown(m_parts.updateTarget, showsTarget);
    setShown(m_parts.scannerPicker, !showsTarget);
    setText(m_parts.updateTarget, model.updateTargetText());
    // The picker's rows are kept current even while it is hidden, so they are right the moment it
    // shows again.
    refreshScannerPicker();
    enable(m_parts.scannerPicker, !busy);

    setText(m_parts.currentVersion, model.currentFirmwareVersion());
    setText(m_parts.latestVersion, model.latestFirmwareVersion());
    refreshVersionPicker();
    // Disabled when only the placeholder row is present, since there is then nothing to pick.
    enable(m_parts.versionPicker, !busy && !model.firmwareOptions().isEmpty());

    // Replaced only on change, since setPlainText replaces the whole document and would drop the
    // user's selection in the log.
    if (m_parts.statusLog->toPlainText() != model.statusLog()) m_parts.statusLog->setPlainText(model.statusLog());
    // The busy indicator shows while the list is fetched and during the workflow, except in
    // waitingForReconnect.
    const bool progressShown = phase == FirmwareUpdatePhase::loadingCatalog ||
                               (isWorkflowPhase(phase) && phase != FirmwareUpdatePhase::waitingForReconnect);
    setShown(m_parts.progress, progressShown);

    // Only eventFilter sets the refusal text. It is cleared here once the operation is over and
    // kept while it runs, so the reason stays visible.
    if (!model.runtimeFirmwareOperationInProgress()) setText(m_parts.closeRefusal, QString());
    enable(m_parts.checkForUpdates, !busy);
    // Start Update follows the model's canStartUpdate alone, not the local busy flag.
    enable(m_parts.startUpdate, model.canStartUpdate());
}

// Which notices can show together: the blue one excludes the others, the amber and the
// recovery-blocked ones exclude each other, the two red ones can show at once.
void FirmwareUpdateWindow::refreshNotices()
{
    const FirmwareUpdateWindowViewModel& model = *m_viewModel;
    // The branches are in priority order, so the blue notices win over the amber recovery notice,
    // and only one of these texts occupies firstNotice at a time.
    if (model.isPreparingUpdate()) {
        // Not yet "do not unplug": the scanner still runs its firmware until it is sent into
        // update mode, and unplugging it now only ends the update.
        m_parts.firstNotice->show(ui::blueNotice(), QStringLiteral("Preparing the update."),
                                  QStringLiteral("The scanner has not been sent into update mode yet."));
    } else if (isWorkflowPhase(model.phase())) {
        m_parts.firstNotice->show(ui::blueNotice(), QStringLiteral("Update in progress."),
                                  QStringLiteral("Please do not unplug your device."));
    } else if (model.isRecoveryDeviceDetected()) {
        const QString recover = QStringLiteral("To recover this ") + model.recoveryFamilyText() +
                                QStringLiteral(" device, select firmware below and click Start Update.");
        // Only an earlier listing showed it, so it is offered with a word of doubt.
        if (model.recoveryDeviceMayBeGone())
            m_parts.firstNotice->show(ui::amberNotice(), QStringLiteral("Device last seen in Update Mode."),
                                      QStringLiteral("It may no longer be connected. ") + recover);
        else
            m_parts.firstNotice->show(ui::amberNotice(), QStringLiteral("Device detected in Update Mode."), recover);
    } else {
        setShown(m_parts.firstNotice, false);
    }
    // isRecoveryBlocked needs no recovery candidate while the amber branch needs one, and both
    // need a phase outside the workflow, so the amber and recovery-blocked notices do not show
    // together.
    if (model.isRecoveryBlocked())
        m_parts.recoveryBlockedNotice->show(
            ui::redNotice(), QStringLiteral("Firmware recovery is blocked."),
            QStringLiteral("The connected Update Mode device is unidentified or multiple DFU devices are present. "
                           "Disconnect other DFU devices and try again."));
    else
        setShown(m_parts.recoveryBlockedNotice, false);
    // Shown for a selected scanner that is not connected over USB, outside a workflow phase.
    if (model.isUsbConnectionRequired())
        m_parts.usbNotice->show(ui::redNotice(), QStringLiteral("USB Connection Required."),
                                QStringLiteral("Firmware updates cannot be performed over TCP/Network."));
    else
        setShown(m_parts.usbNotice, false);
}

// Rows are (display name, slot ID) for each firmware-capable scanner. Example: no scanners and
// selection -1 give ("No connected scanners", -1) and ("", -1), and the search below picks row 0.
// Scanners at slots 3 and 5 with selection 7 give a third row ("", 7), selected as row 2.
void FirmwareUpdateWindow::refreshScannerPicker()
{
    const FirmwareUpdateWindowViewModel& model = *m_viewModel;
    const int selected = model.selectedScannerSlotID();
    Rows rows;
    if (model.connectedScanners().empty()) rows.append({QStringLiteral("No connected scanners"), -1});
    bool listed = false;
    for (const ConnectedScannerItem& item : model.connectedScanners()) {
        rows.append({QString::fromStdString(item.displayName), item.slotID});
        listed = listed || item.slotID == selected;
    }
    // The picker always has a row for its selection, an empty one when nothing else fits.
    if (!listed) rows.append({QString(), selected});
    int selectedRow = -1;
    // The first match wins, so when the placeholder and the empty filler both carry the selected
    // value, the placeholder row is chosen.
    for (int i = 0; i < rows.size() && selectedRow < 0; ++i) {
        if (rows[i].second == selected) selectedRow = i;
    }
    setRows(m_parts.scannerPicker, rows, selectedRow);
}

// Rows are (display name, index into firmwareOptions); with no options a single placeholder row is
// shown and selected.
void FirmwareUpdateWindow::refreshVersionPicker()
{
    const FirmwareUpdateWindowViewModel& model = *m_viewModel;
    Rows rows;
    int selectedRow = -1;
    const QList<FirmwareUpdateOption>& options = model.firmwareOptions();
    if (options.isEmpty()) {
        rows.append({QStringLiteral("No firmware versions available"), -1});
        selectedRow = 0;
    }
    for (int i = 0; i < options.size(); ++i) {
        rows.append({options[i].displayName, i});
        // Matched by id. With no selected option, or one not in the list, selectedRow stays -1 and
        // the picker shows no current row.
        if (model.selectedFirmwareOption() && model.selectedFirmwareOption()->id() == options[i].id()) selectedRow = i;
    }
    setRows(m_parts.versionPicker, rows, selectedRow);
}

// Shown and hidden by the application, not by the window system: minimising the window
// neither opens nor closes it.
void FirmwareUpdateWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, such as a restore from minimised; only
    // the application's own show counts as opening.
    if (event->spontaneous()) return;
    // window() is the top-level ancestor. If the panel now sits in a different window than at the
    // last show, the filter moves to that window.
    QWidget* host = window();
    if (host != m_guardedWindow) {
        if (m_guardedWindow) m_guardedWindow->removeEventFilter(this);
        m_guardedWindow = host;
        host->installEventFilter(this);
    }
    // The model then marks the updater open, asks the runtime for a DFU rescan and starts a
    // catalogue load.
    m_viewModel->windowDidAppear();
}

void FirmwareUpdateWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Same rule as showEvent: only a hide by the application counts as closing.
    if (!event->spontaneous()) m_viewModel->windowDidDisappear();
}

// The window system offers no way to grey out the close button, so the close request
// itself is refused while the runtime runs a firmware operation, and the window says why.
bool FirmwareUpdateWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Only close events on the guarded top-level window are examined, and only while the runtime
    // reports a firmware operation.
    if (watched == m_guardedWindow && event->type() == QEvent::Close &&
        m_viewModel->runtimeFirmwareOperationInProgress()) {
        // ignore together with returning true stops the close event, so the window stays open.
        event->ignore();
        setText(m_parts.closeRefusal, QStringLiteral("The window stays open until the firmware update has finished."));
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace quorvel
