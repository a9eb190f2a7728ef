/*
 * Builds the Scanner Control group box and keeps it in step with a MainWindowModel. The box holds
 * the scanner picker with its type badge, the Remove and Add buttons, the empty-list hint, and the
 * Connections, Device Information and Control & Commands boxes. build() creates every widget once
 * and wires each control to one model call. After that, refresh() is the single place that writes
 * widget state: it re-reads the model in full whenever a listened-to change signal fires and after
 * each action taken here. The group holds only a reference to the model, so the model must outlive
 * it.
 */
#include "windows/main/ScannerControlGroup.h"

#include "windows/main/MainWindowModel.h"
#include "windows/common/Colours.h"
#include "windows/common/ElidingComboBox.h"
#include "windows/main/Widgets.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <functional>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

QLabel* secondaryLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    ui::makeSecondary(label);
    return label;
}

// A device value: read out with its caption ("Model TM40.025.8").
QLabel* valueLabel(const char* objectName, const QString& caption, QWidget* parent)
{
    // Monospaced and selectable with the mouse, so a path, model or serial number can be copied
    // exactly. The caption goes to ValueLabel, and refresh() sets the shown text later.
    auto* label = new ui::ValueLabel(caption, {}, parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setFont(ui::monospacedFont(12));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QLabel* statusValue(const char* objectName, const QString& caption, QWidget* parent)
{
    // Unlike valueLabel, a status value keeps the ordinary font made semibold and cannot be
    // selected; buildControl or refresh() sets its text.
    auto* label = new ui::ValueLabel(caption, {}, parent);
    label->setObjectName(QString::fromLatin1(objectName));
    ui::makeSemibold(label);
    return label;
}

QPushButton* button(const QString& title, const char* objectName, QWidget* parent)
{
    return ui::named(new QPushButton(title, parent), objectName, title);
}

// Lines a row of buttons up in the middle of its row.
QHBoxLayout* centredRow(int spacing, std::initializer_list<QWidget*> widgets)
{
    // Equal stretches on both ends keep the buttons centred at their natural widths, whatever the
    // group's width.
    auto* row = new QHBoxLayout;
    row->setSpacing(spacing);
    row->addStretch();
    for (QWidget* widget : widgets)
        row->addWidget(widget);
    row->addStretch();
    return row;
}

}  // namespace

ScannerControlGroup::ScannerControlGroup(MainWindowModel& viewModel, QWidget* parent)
    : QGroupBox(tr("Scanner Control"), parent), m_viewModel(viewModel)
{
    setObjectName(QStringLiteral("scannerControlGroup"));
    // build() must come first, because both the signal connections and refresh() use every widget
    // pointer it sets.
    build();
    using VM = MainWindowModel;
    // Each of these 19 signals triggers a full refresh(). Values that have no signal of their own,
    // such as sessionCount or the can... flags, are re-read only when one of these fires or after
    // an action taken here.
    for (auto signal :
         {&VM::connectedScannerItemsChanged, &VM::unopenedUsbScannersChanged, &VM::selectedScannerSlotIDChanged,
          &VM::isConnectInProgressChanged, &VM::connectingDevicePathChanged, &VM::isUsbConnectedChanged,
          &VM::isTcpConnectedChanged, &VM::isConnectedChanged, &VM::isStreamingChanged, &VM::latestDeviceInfoChanged,
          &VM::latestDeviceStatusChanged, &VM::tcpIpAddressChanged, &VM::tcpPortChanged, &VM::commandRouteChanged,
          &VM::isLoggingChanged, &VM::isLoggingTransitionInProgressChanged, &VM::isCollectingTareChanged,
          &VM::selectedScannerChanged, &VM::logFolderStallChanged})
        connect(&m_viewModel, signal, this, &ScannerControlGroup::refresh);
    // One refresh before any signal fires, so the group opens showing the model's current state
    // rather than the defaults set during construction.
    refresh();
}

void ScannerControlGroup::build()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->setContentsMargins(10, 10, 10, 10);
    // buildSelectionRow() also creates the Remove and Add buttons that the next row places, so it
    // has to run before that row.
    layout->addLayout(buildSelectionRow());
    // Remove and Add sit under the picker, not beside it: there the picker keeps the whole
    // width whether Remove shows or not, which a scanner row needs to show its serial number
    // whole in the narrowest left pane.
    auto* progressRow = new QHBoxLayout;
    progressRow->setSpacing(6);
    progressRow->addStretch();
    // refresh() shows the spinner only while the model reports a connect in progress.
    m_connectSpinner = ui::named(ui::makeSpinner(this), "connectSpinner", tr("Connecting"));
    progressRow->addWidget(m_connectSpinner);
    progressRow->addWidget(m_removeButton);
    progressRow->addWidget(m_addScannerButton);
    layout->addLayout(progressRow);

    // Empty at construction. refreshEmptyHint() fills its text and accessible name, and refresh()
    // shows it only when the scanner list is empty.
    m_emptyHint = ui::named(new QLabel(this), "noScannersHint", QString());
    m_emptyHint->setAlignment(Qt::AlignCenter);
    m_emptyHint->setWordWrap(true);
    m_emptyHint->setContentsMargins(0, 10, 0, 10);
    m_emptyHint->setFont(ui::layoutFont(ui::TextStyle::callout));
    ui::makeSecondary(m_emptyHint);
    layout->addWidget(m_emptyHint);
    layout->addWidget(buildConnections());
    layout->addWidget(buildDeviceInformation());
    layout->addWidget(buildControl());
    // Runs last, once every control it wires exists.
    connectActions();
}

// Type badge and the picker, which takes the rest of the row.
QHBoxLayout* ScannerControlGroup::buildSelectionRow()
{
    auto* selectionRow = new QHBoxLayout;
    selectionRow->setSpacing(10);
    auto* typeColumn = new QVBoxLayout;
    typeColumn->setSpacing(4);
    auto* typeCaption = new QLabel(tr("Scanner Type"), this);
    ui::makeCaption(typeCaption, true);
    m_typeBadge = new ui::ValueLabel(tr("Scanner Type"), {}, this);
    m_typeBadge->setObjectName(QStringLiteral("scannerTypeBadge"));
    // The fixed size keeps the badge from resizing as its text switches between -, TM-50 and
    // TM-40.
    m_typeBadge->setFixedSize(110, 22);
    m_typeBadge->setStyleSheet(
        QStringLiteral("QLabel { padding: 0 7px; background: rgba(128,128,128,20);"
                       " border: 1px solid rgba(128,128,128,64); border-radius: 4px; }"));
    typeColumn->addWidget(typeCaption);
    typeColumn->addWidget(m_typeBadge);
    auto* pickerColumn = new QVBoxLayout;
    pickerColumn->setSpacing(4);
    auto* pickerCaption = new QLabel(tr("Select Scanner"), this);
    ui::makeCaption(pickerCaption, true);
    m_scannerPicker = ui::labelled(pickerCaption, ui::named(new ui::ElidingComboBox(this), "scannerPicker", {}));
    m_scannerPicker->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // With this policy, the picker's size hint follows its minimum contents length rather than its
    // longest row, so a long scanner name does not widen the left pane. The Expanding policy above
    // then lets it take the rest of the row.
    m_scannerPicker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    pickerColumn->addWidget(pickerCaption);
    pickerColumn->addWidget(m_scannerPicker);
    selectionRow->addLayout(typeColumn);
    // Stretch factor 1 gives all extra width to the picker column, while the badge column keeps
    // its fixed width.
    selectionRow->addLayout(pickerColumn, 1);
    // Made here so that Tab goes from the picker to them; build() places them.
    m_removeButton = button(tr("Remove"), "removeScannerButton", this);
    m_addScannerButton = button(tr("+ Add Scanner"), "addScannerButton", this);
    return selectionRow;
}

QGroupBox* ScannerControlGroup::buildConnections()
{
    m_connectionsBox = new QGroupBox(tr("Connections"), this);
    m_connectionsBox->setObjectName(QStringLiteral("connectionsGroup"));
    auto* connections = new QGridLayout(m_connectionsBox);
    connections->setHorizontalSpacing(10);
    connections->setVerticalSpacing(8);
    connections->setContentsMargins(6, 6, 6, 6);
    connections->addWidget(secondaryLabel(tr("USB:"), m_connectionsBox), 0, 0);
    m_usbPath = valueLabel("usbPathLabel", tr("USB path"), m_connectionsBox);
    // The Ignored horizontal policy lets a long USB path be cut to the column instead of widening
    // the whole box; refresh() puts the full path in the tooltip.
    m_usbPath->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    connections->addWidget(m_usbPath, 0, 1);
    m_usbStatus = new QWidget(m_connectionsBox);
    auto* usbStatusRow = new QHBoxLayout(m_usbStatus);
    usbStatusRow->setContentsMargins(0, 0, 0, 0);
    usbStatusRow->setSpacing(6);
    m_usbSpinner = ui::named(ui::makeSpinner(m_usbStatus), "usbConnectingSpinner", tr("USB connecting"));
    m_usbDot = ui::named(new ui::StatusDot(m_usbStatus), "usbStatusDot", tr("USB status"));
    usbStatusRow->addWidget(m_usbSpinner);
    usbStatusRow->addWidget(m_usbDot);
    // The spinner and the dot share one widget, so they fill a single cell and the tooltip set on
    // m_usbStatus covers both.
    connections->addWidget(m_usbStatus, 0, 2, Qt::AlignRight);

    auto* tcpLabel = secondaryLabel(tr("TCP:"), m_connectionsBox);
    auto* tcpFields = new QWidget(m_connectionsBox);
    auto* tcpFieldsRow = new QHBoxLayout(tcpFields);
    tcpFieldsRow->setContentsMargins(0, 0, 0, 0);
    tcpFieldsRow->setSpacing(6);
    m_ipAddressField = ui::named(new QLineEdit(tcpFields), "tcpAddressField", tr("IP Address"));
    m_ipAddressField->setPlaceholderText(tr("IP Address"));
    m_portField = ui::named(new QLineEdit(tcpFields), "tcpPortField", tr("Port"));
    m_portField->setPlaceholderText(QStringLiteral("50000"));
    m_portField->setFixedWidth(90);
    m_connectButton = button(tr("Connect"), "tcpConnectButton", tcpFields);
    auto* portLabel = secondaryLabel(tr("Port:"), tcpFields);
    ui::labelled(portLabel, m_portField, tr("Port"));
    tcpFieldsRow->addWidget(m_ipAddressField, 1);
    tcpFieldsRow->addWidget(portLabel);
    tcpFieldsRow->addWidget(m_portField);
    tcpFieldsRow->addWidget(m_connectButton);
    m_tcpDot = ui::named(new ui::StatusDot(m_connectionsBox), "tcpStatusDot", tr("TCP status"));
    ui::labelled(tcpLabel, m_ipAddressField, tr("IP Address"));
    connections->addWidget(tcpLabel, 1, 0);
    connections->addWidget(tcpFields, 1, 1);
    connections->addWidget(m_tcpDot, 1, 2, Qt::AlignRight);
    // Column 1 holds the path and the TCP fields and takes all spare width; columns 0 and 2 keep
    // their natural size.
    connections->setColumnStretch(1, 1);
    // The TCP row's three cells are kept together, so refresh() can hide the whole row in one loop
    // for a scanner without TCP.
    m_tcpRow = {tcpLabel, tcpFields, m_tcpDot};
    return m_connectionsBox;
}

QGroupBox* ScannerControlGroup::buildDeviceInformation()
{
    m_deviceInfoBox = new QGroupBox(tr("Device Information"), this);
    m_deviceInfoBox->setObjectName(QStringLiteral("deviceInformationGroup"));
    auto* info = new QGridLayout(m_deviceInfoBox);
    info->setHorizontalSpacing(10);
    info->setVerticalSpacing(6);
    info->setContentsMargins(6, 6, 6, 6);
    m_model = valueLabel("modelLabel", tr("Model"), m_deviceInfoBox);
    m_serialNumber = valueLabel("serialNumberLabel", tr("SN"), m_deviceInfoBox);
    m_range = valueLabel("rangeLabel", tr("Range"), m_deviceInfoBox);
    m_firmware = valueLabel("firmwareLabel", tr("FW"), m_deviceInfoBox);
    m_updateHint =
        ui::named(new QLabel(tr("(Update Available)"), m_deviceInfoBox), "updateAvailableHint", tr("Update Available"));
    m_updateHint->setFont(ui::layoutFont(10, QFont::Bold));
    ui::setTextColour(m_updateHint, ui::warningRed());
    m_updateHint->setToolTip(tr("A newer firmware version is available. Use File -> Firmware Updater..."));
    auto* firmwareCell = new QHBoxLayout;
    firmwareCell->setSpacing(6);
    firmwareCell->addWidget(m_firmware);
    firmwareCell->addWidget(m_updateHint);
    firmwareCell->addStretch();
    // Copied after setToolTip above, so the accessible description matches the tooltip text.
    m_updateHint->setAccessibleDescription(m_updateHint->toolTip());
    info->addWidget(secondaryLabel(tr("Model:"), m_deviceInfoBox), 0, 0);
    info->addWidget(m_model, 0, 1);
    info->addWidget(secondaryLabel(tr("SN:"), m_deviceInfoBox), 0, 2);
    info->addWidget(m_serialNumber, 0, 3);
    info->addWidget(secondaryLabel(tr("Range:"), m_deviceInfoBox), 1, 0);
    info->addWidget(m_range, 1, 1);
    info->addWidget(secondaryLabel(tr("FW:"), m_deviceInfoBox), 1, 2);
    info->addLayout(firmwareCell, 1, 3);
    // Columns 1 and 3 share the spare width equally, while the caption columns stay narrow.
    info->setColumnStretch(1, 1);
    info->setColumnStretch(3, 1);
    return m_deviceInfoBox;
}

QGroupBox* ScannerControlGroup::buildControl()
{
    // In a Qt group box title, a double ampersand shows as one literal & instead of marking a
    // shortcut key.
    m_controlBox = new QGroupBox(tr("Control && Commands"), this);
    m_controlBox->setObjectName(QStringLiteral("controlGroup"));
    auto* control = new QVBoxLayout(m_controlBox);
    control->setSpacing(10);
    control->setContentsMargins(6, 6, 6, 6);
    auto* rateRow = new QHBoxLayout;
    rateRow->setSpacing(8);
    m_sampleRate = statusValue("sampleRateLabel", tr("Sample Rate"), m_controlBox);
    rateRow->addWidget(secondaryLabel(tr("Sample Rate:"), m_controlBox));
    rateRow->addWidget(m_sampleRate);
    rateRow->addStretch();
    control->addLayout(rateRow);

    auto* routeRow = new QHBoxLayout;
    routeRow->setSpacing(8);
    auto* routeCaption = secondaryLabel(tr("Send commands via:"), m_controlBox);
    routeRow->addWidget(routeCaption);
    m_routePicker = ui::labelled(routeCaption, ui::named(new QWidget(m_controlBox), "commandRoutePicker", {}));
    m_routePicker->setFixedWidth(180);
    auto* segments = new QHBoxLayout(m_routePicker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    // Exclusive, so checking one segment unchecks the other. Each button's id is its CommandRoute
    // cast to int; idClicked and refresh() both rely on that to map between buttons and routes.
    m_routeButtons = new QButtonGroup(m_routePicker);
    m_routeButtons->setExclusive(true);
    for (const CommandRoute route : allCommandRoutes) {
        // Any route other than usb is labelled TCP.
        const QString title = route == CommandRoute::usb ? QStringLiteral("USB") : QStringLiteral("TCP");
        auto* segment = ui::named(new QPushButton(title, m_routePicker),
                                  route == CommandRoute::usb ? "commandRouteUsb" : "commandRouteTcp",
                                  tr("Send commands via %1").arg(title));
        segment->setCheckable(true);
        segments->addWidget(segment);
        m_routeButtons->addButton(segment, static_cast<int>(route));
    }
    // Shown in place of the segmented picker for a scanner without TCP, where the route can only
    // be USB.
    m_fixedRoute = statusValue("fixedCommandRoute", tr("Send commands via"), m_controlBox);
    m_fixedRoute->setText(QStringLiteral("USB"));
    routeRow->addWidget(m_routePicker);
    routeRow->addWidget(m_fixedRoute);
    routeRow->addStretch();
    control->addLayout(routeRow);

    m_startUsbButton = button(tr("Start USB"), "startUsbButton", m_controlBox);
    m_startTcpButton = button(tr("Start TCP"), "startTcpButton", m_controlBox);
    m_stopStreamButton = button(tr("Stop Streaming"), "stopStreamingButton", m_controlBox);
    control->addLayout(centredRow(18, {m_startUsbButton, m_startTcpButton, m_stopStreamButton}));

    auto* sourceRow = new QHBoxLayout;
    sourceRow->setSpacing(8);
    m_dataSource = statusValue("dataSourceLabel", tr("Data Source"), m_controlBox);
    // This is the initial text before the first refresh(). refresh() compares the source with
    // none, ignoring case, to pick its colour.
    m_dataSource->setText(QStringLiteral("None"));
    sourceRow->addWidget(secondaryLabel(tr("Data Source:"), m_controlBox));
    sourceRow->addWidget(m_dataSource);
    sourceRow->addStretch();
    control->addLayout(sourceRow);

    m_tareButton = button(tr("Tare Scanner"), "tareButton", m_controlBox);
    m_resetTareButton = button(tr("Reset Tare"), "resetTareButton", m_controlBox);
    m_resetChartButton = button(tr("Reset Chart"), "resetChartButton", m_controlBox);
    control->addLayout(centredRow(6, {m_tareButton, m_resetTareButton, m_resetChartButton}));
    return m_controlBox;
}

void ScannerControlGroup::connectActions()
{
    // Each control calls one view-model operation, then shows what the model made of it
    // (a refused or normalised change announces nothing).
    MainWindowModel& vm = m_viewModel;
    // The array is local, so each connection below keeps its own copy of the std::function.
    // Capturing vm by reference binds to the model object itself, not to the local name, so the
    // calls stay valid after this function returns.
    const std::pair<QAbstractButton*, std::function<void()>> actions[] = {
        {m_removeButton, [&vm] { vm.removeSelectedManualScanner(); }},
        {m_connectButton, [&vm] { vm.toggleTcpConnection(); }},
        {m_startUsbButton, [&vm] { vm.startUsbStream(); }},
        {m_startTcpButton, [&vm] { vm.startTcpStream(); }},
        {m_stopStreamButton, [&vm] { vm.stopStream(); }},
        {m_tareButton, [&vm] { vm.tare(); }},
        {m_resetTareButton, [&vm] { vm.resetTare(); }},
        {m_resetChartButton, [&vm] { vm.resetChart(); }},
    };
    for (const auto& action : actions) {
        const std::function<void()> operation = action.second;
        connect(action.first, &QAbstractButton::clicked, this, [this, operation] {
            operation();
            // When the operation does emit a listened-to signal, refresh() runs twice, and both
            // runs read the same model state.
            refresh();
        });
    }
    // The group does not open the add-scanner sheet itself; it re-emits the click as its own
    // signal for its owner to handle.
    connect(m_addScannerButton, &QPushButton::clicked, this, &ScannerControlGroup::addScannerRequested);
    // activated fires only for a user's choice, not for the setCurrentIndex calls refreshPicker
    // makes, so this handler never loops back. Item data holds the slot ID, so picking the No
    // connected scanners row passes -1.
    connect(m_scannerPicker, &QComboBox::activated, this, [this](int index) {
        m_viewModel.setSelectedScannerSlotID(m_scannerPicker->itemData(index).toInt());
        refresh();
    });
    // No refresh follows an edit; any change the model makes comes back through
    // tcpIpAddressChanged or tcpPortChanged.
    ui::onEdited(m_ipAddressField, this, [this](const QString& value) { m_viewModel.setTcpIpAddress(value); });
    ui::onEdited(m_portField, this, [this](const QString& value) { m_viewModel.setTcpPort(value); });
    connect(m_routeButtons, &QButtonGroup::idClicked, this, [this](int id) {
        // The id is cast back to the route whose int value buildControl gave the button. If the
        // model keeps another route, the refresh re-checks that route's segment.
        m_viewModel.setCommandRoute(static_cast<CommandRoute>(id));
        refresh();
    });
}

void ScannerControlGroup::refreshPicker()
{
    const auto& items = m_viewModel.connectedScannerItems();
    const int selected = m_viewModel.selectedScannerSlotID();
    // Rows pair the shown label with the slot ID stored as item data. Example: listed slots 2 and
    // 5 with slot 7 selected give rows for 2 and 5 plus a blank row for 7, so the picker shows an
    // empty choice rather than a wrong scanner.
    std::vector<std::pair<QString, int>> rows;
    bool selectionListed = false;
    for (const ConnectedScannerItem& item : items) {
        rows.emplace_back(text(item.displayName), item.slotID);
        selectionListed = selectionListed || item.slotID == selected;
    }
    // Example: with no items and slot -1 selected, the rows become No connected scanners (-1) and
    // a blank row (-1); findData below matches the first, so the placeholder row is the one shown.
    if (items.empty()) rows.emplace_back(tr("No connected scanners"), -1);
    // The picker always has a row for its selection.
    if (!selectionListed) rows.emplace_back(QString(), selected);

    // The list is rebuilt only when a label or slot differs from what the picker holds, so
    // refreshes driven by unrelated signals leave the rows untouched.
    bool same = m_scannerPicker->count() == static_cast<int>(rows.size());
    for (int i = 0; same && i < m_scannerPicker->count(); ++i)
        same = m_scannerPicker->itemText(i) == rows[i].first && m_scannerPicker->itemData(i).toInt() == rows[i].second;
    // Blocks the picker's signals until the function returns, so clearing, refilling and
    // re-selecting emit nothing to listeners.
    const QSignalBlocker blocker(m_scannerPicker);
    if (!same) {
        m_scannerPicker->clear();
        for (const auto& [label, slot] : rows)
            m_scannerPicker->addRow(label, slot);
    }
    const int index = m_scannerPicker->findData(selected);
    // The index is set only when it changed, so an unchanged selection is not re-applied on every
    // refresh.
    if (m_scannerPicker->currentIndex() != index) m_scannerPicker->setCurrentIndex(index);
}

// With no scanner in the list: none is there, or scanners are there whose ports cannot be
// opened, each said with the reason.
void ScannerControlGroup::refreshEmptyHint()
{
    const std::vector<UnopenedUsbScanner>& unopened = m_viewModel.unopenedUsbScanners();
    // These defaults cover an empty list with nothing unopened; when any scanner failed to open,
    // both the text and the accessible name are replaced.
    QString hint = tr("No scanners available. Plug in a USB scanner or choose Add Scanner.");
    QString name = tr("No scanners available");
    if (!unopened.empty()) {
        QStringList lines;
        // Example: two unopened scanners give two "A ... was found" lines, then "They are tried
        // again every few seconds.", all joined by newlines, together with the plural accessible
        // name.
        for (const UnopenedUsbScanner& scanner : unopened)
            lines << tr("A %1 was found at %2, but it cannot be opened: %3.")
                         .arg(QString::fromLatin1(displayName(scanner.family)), text(scanner.path),
                              text(scanner.reason));
        lines << (unopened.size() == 1 ? tr("It is tried again every few seconds.")
                                       : tr("They are tried again every few seconds."));
        hint = lines.join(QLatin1Char('\n'));
        name = unopened.size() == 1 ? tr("Scanner found but not opened") : tr("Scanners found but not opened");
    }
    ui::setText(m_emptyHint, hint);
    // Set only when it differs, so repeated refreshes do not reassign the same name.
    if (m_emptyHint->accessibleName() != name) m_emptyHint->setAccessibleName(name);
}

void ScannerControlGroup::refresh()
{
    const std::optional<SelectedScannerView> scanner = m_viewModel.selectedScanner();
    // The scanners of a log that starts, runs or ends stay as they are.
    const bool logging = m_viewModel.isLogActive();
    // False whenever no scanner is selected; the Connect button's enabled check below relies on
    // this before it dereferences scanner.
    const bool supportsTcp = scanner && scanner->supportsTcp;
    const bool hasItems = !m_viewModel.connectedScannerItems().empty();

    // Any family other than tm50 shows the TM-40 label.
    ui::setText(m_typeBadge, !scanner                                 ? QStringLiteral("-")
                             : scanner->family == ScannerFamily::tm50 ? QStringLiteral("TM-50")
                                                                      : QStringLiteral("TM-40"));
    refreshPicker();
    ui::setShown(m_removeButton, scanner && scanner->isManual);
    ui::setEnabled(m_removeButton, !logging);
    // Add is refused while a log is active and once the model's sessions fill all scannerSlotCount
    // slots.
    ui::setEnabled(m_addScannerButton, !logging && m_viewModel.sessionCount() < scannerSlotCount);
    ui::setShown(m_connectSpinner, m_viewModel.isConnectInProgress());

    // The hint and the three boxes are exact complements: an empty list shows only the hint.
    ui::setShown(m_emptyHint, !hasItems);
    // The hint text is rebuilt on every refresh even while hidden, so it is already current when
    // it appears.
    refreshEmptyHint();
    ui::setShown(m_connectionsBox, hasItems);
    ui::setShown(m_deviceInfoBox, hasItems);
    ui::setShown(m_controlBox, hasItems);

    // Connections
    QString usbPath = QStringLiteral("-");
    // Manual scanners have no USB path and show -.
    if (scanner && !scanner->isManual) usbPath = text(scanner->usbPath);
    ui::setText(m_usbPath, usbPath);
    ui::setToolTip(m_usbPath, usbPath);
    ui::setShown(m_usbSpinner, m_viewModel.isSelectedScannerConnecting());
    m_usbDot->setOn(m_viewModel.isUsbConnected());
    const QString usbState =
        m_viewModel.isUsbConnected() ? tr("USB scanner connected") : tr("USB scanner disconnected");
    ui::setToolTip(m_usbStatus, usbState);
    m_usbDot->setAccessibleName(usbState);
    for (QWidget* widget : m_tcpRow)
        ui::setShown(widget, supportsTcp);
    const bool canConnectTcp = m_viewModel.canConnectTcp();
    ui::setText(m_ipAddressField, m_viewModel.tcpIpAddress());
    ui::setText(m_portField, m_viewModel.tcpPort());
    ui::setEnabled(m_ipAddressField, canConnectTcp);
    ui::setEnabled(m_portField, canConnectTcp);
    QString connectTitle = tr("Connect");
    // A connect in progress takes precedence over connected, so the button reads Connecting...
    // until the attempt settles.
    if (scanner && scanner->isTcpConnectInProgress)
        connectTitle = tr("Connecting...");
    else if (scanner && scanner->isTcpConnected)
        connectTitle = tr("Disconnect");
    ui::setText(m_connectButton, connectTitle);
    m_connectButton->setAccessibleName(connectTitle);
    // supportsTcp is tested first and is false without a scanner, so scanner is dereferenced only
    // when present. The button stays disabled during a log and during a connect attempt.
    ui::setEnabled(m_connectButton, supportsTcp && !logging && !scanner->isTcpConnectInProgress);
    m_tcpDot->setOn(m_viewModel.isTcpConnected());
    const QString tcpState =
        m_viewModel.isTcpConnected() ? tr("TCP scanner connected") : tr("TCP scanner disconnected");
    ui::setToolTip(m_tcpDot, tcpState);
    m_tcpDot->setAccessibleName(tcpState);

    // Device information: an absent summary shows "-", a present but empty value shows empty.
    const auto& info = m_viewModel.latestDeviceInfo();
    const auto& status = m_viewModel.latestDeviceStatus();
    const QString none = QStringLiteral("-");
    ui::setText(m_model, info ? text(info->sensorModel) : none);
    ui::setText(m_serialNumber, info ? text(info->serialNumber) : none);
    ui::setText(m_range, status ? text(status->pressureRange) : none);
    ui::setText(m_firmware, info ? text(info->firmwareVersion) : none);
    ui::setShown(m_updateHint, scanner && scanner->isUpdateAvailable);

    // Control & Commands
    ui::setText(m_sampleRate, status ? text(status->sampleRate) : none);
    ui::setShown(m_routePicker, supportsTcp);
    ui::setShown(m_fixedRoute, !supportsTcp);
    ui::setEnabled(m_routePicker, m_viewModel.canSelectCommandRoute());
    // setChecked on an exclusive group unchecks the other segment without emitting clicked or
    // idClicked, so syncing to the model's route never calls setCommandRoute back.
    if (QAbstractButton* segment = m_routeButtons->button(static_cast<int>(m_viewModel.commandRoute()));
        segment && !segment->isChecked())
        segment->setChecked(true);
    ui::setEnabled(m_startUsbButton, m_viewModel.canStartUsbStream());
    // Start TCP is hidden for scanners without TCP, but its enabled state still comes from the
    // model.
    ui::setShown(m_startTcpButton, supportsTcp);
    ui::setEnabled(m_startTcpButton, m_viewModel.canStartTcpStream());
    ui::setEnabled(m_stopStreamButton, m_viewModel.canStopStream());
    QString source = QStringLiteral("None");
    // USB streaming takes precedence if both flags are set.
    if (scanner && scanner->isUsbStreaming)
        source = QStringLiteral("USB");
    else if (scanner && scanner->isTcpStreaming)
        source = QStringLiteral("TCP");
    ui::setText(m_dataSource, source);
    // Only None gets the secondary colour; USB and TCP get the accent colour, written as ARGB hex
    // into a style sheet.
    const QColor sourceColour = source.compare(QStringLiteral("none"), Qt::CaseInsensitive) == 0
                                    ? ui::secondaryColour(palette())
                                    : ui::vandrikBlue;
    const QString sourceStyle = QStringLiteral("color: %1;").arg(sourceColour.name(QColor::HexArgb));
    // The style sheet is replaced only when it differs, because setting one restyles the label.
    if (m_dataSource->styleSheet() != sourceStyle) m_dataSource->setStyleSheet(sourceStyle);
    const bool canTare = m_viewModel.canTare();
    ui::setEnabled(m_tareButton, canTare);
    // Reset Tare follows the same canTare flag as Tare.
    ui::setEnabled(m_resetTareButton, canTare);
    // Reset Chart needs only some connection on the selected scanner, not a stream.
    ui::setEnabled(m_resetChartButton, scanner && scanner->isAnyConnected);

    // The scanners wait for the log, and the log for its folder: a control held by the log
    // says so while the folder does not answer.
    const QString waiting = m_viewModel.logFolderWaitText();
    // Only Tare and Reset Tare carry help text of their own; the other controls get a tooltip only
    // while they wait.
    const std::pair<QWidget*, QString> held[] = {
        {m_removeButton, {}},
        {m_addScannerButton, {}},
        {m_connectButton, {}},
        {m_routePicker, {}},
        {m_startUsbButton, {}},
        {m_startTcpButton, {}},
        {m_stopStreamButton, {}},
        {m_tareButton, tr("Collects 1 second of data to zero the sensors")},
        {m_resetTareButton, tr("Removes applied offsets")},
    };
    // Runs after every setEnabled above, because the wait text goes only on controls that ended up
    // disabled. Example: with the folder stalled for reason R and Tare disabled, the tooltip is
    // Tare's help text, a blank line, then "Waiting for the log folder: R". Once the stall clears,
    // it falls back to the help text, or to empty.
    for (const auto& [widget, help] : held) {
        QString tip = help;
        if (!waiting.isEmpty() && !widget->isEnabled())
            tip = help.isEmpty() ? waiting : help + QStringLiteral("\n\n") + waiting;
        ui::setToolTip(widget, tip);
    }
}

}  // namespace quorvel
