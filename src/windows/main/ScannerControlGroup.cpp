#include "windows/main/ScannerControlGroup.h"

#include "viewmodel/QuorvelViewModel.h"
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
    auto* label = new ui::ValueLabel(caption, {}, parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setFont(ui::monospacedFont(12));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QLabel* statusValue(const char* objectName, const QString& caption, QWidget* parent)
{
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
    auto* row = new QHBoxLayout;
    row->setSpacing(spacing);
    row->addStretch();
    for (QWidget* widget : widgets) row->addWidget(widget);
    row->addStretch();
    return row;
}

}  // namespace

ScannerControlGroup::ScannerControlGroup(QuorvelViewModel& viewModel, QWidget* parent)
    : QGroupBox(tr("Scanner Control"), parent)
    , vm_(viewModel)
{
    setObjectName(QStringLiteral("scannerControlGroup"));
    build();
    using VM = QuorvelViewModel;
    for (auto signal : {&VM::connectedScannerItemsChanged, &VM::selectedScannerSlotIDChanged,
                        &VM::isConnectInProgressChanged, &VM::connectingDevicePathChanged, &VM::isUsbConnectedChanged,
                        &VM::isTcpConnectedChanged, &VM::isConnectedChanged, &VM::isStreamingChanged,
                        &VM::latestDeviceInfoChanged, &VM::latestDeviceStatusChanged, &VM::tcpIpAddressChanged,
                        &VM::tcpPortChanged, &VM::commandRouteChanged, &VM::isLoggingChanged,
                        &VM::isCollectingTareChanged})
        connect(&vm_, signal, this, &ScannerControlGroup::refresh);
    refresh();
}

void ScannerControlGroup::build()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->setContentsMargins(10, 10, 10, 10);

    // Selection row: type badge and picker on the left, Remove and Add on the right.
    auto* selectionRow = new QHBoxLayout;
    selectionRow->setSpacing(10);
    auto* typeColumn = new QVBoxLayout;
    typeColumn->setSpacing(4);
    auto* typeCaption = new QLabel(tr("Scanner Type"), this);
    ui::makeCaption(typeCaption, true);
    typeBadge_ = new ui::ValueLabel(tr("Scanner Type"), {}, this);
    typeBadge_->setObjectName(QStringLiteral("scannerTypeBadge"));
    typeBadge_->setFixedSize(110, 22);
    typeBadge_->setStyleSheet(QStringLiteral("QLabel { padding: 0 7px; background: rgba(128,128,128,20);"
                                             " border: 1px solid rgba(128,128,128,64); border-radius: 4px; }"));
    typeColumn->addWidget(typeCaption);
    typeColumn->addWidget(typeBadge_);
    auto* pickerColumn = new QVBoxLayout;
    pickerColumn->setSpacing(4);
    auto* pickerCaption = new QLabel(tr("Select Scanner"), this);
    ui::makeCaption(pickerCaption, true);
    scannerPicker_ = ui::labelled(pickerCaption, ui::named(new ui::ElidingComboBox(this), "scannerPicker", {}));
    scannerPicker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    scannerPicker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    pickerColumn->addWidget(pickerCaption);
    pickerColumn->addWidget(scannerPicker_);
    selectionRow->addLayout(typeColumn);
    selectionRow->addLayout(pickerColumn, 1);
    removeButton_ = button(tr("Remove"), "removeScannerButton", this);
    addScannerButton_ = button(tr("+ Add Scanner"), "addScannerButton", this);
    selectionRow->addWidget(removeButton_, 0, Qt::AlignBottom);
    selectionRow->addWidget(addScannerButton_, 0, Qt::AlignBottom);
    layout->addLayout(selectionRow);

    auto* progressRow = new QHBoxLayout;
    progressRow->addStretch();
    connectSpinner_ = ui::named(ui::makeSpinner(this), "connectSpinner", tr("Connecting"));
    progressRow->addWidget(connectSpinner_);
    layout->addLayout(progressRow);

    emptyHint_ = ui::named(new QLabel(tr("No scanners available. Plug in a USB scanner or choose Add Scanner."), this),
                           "noScannersHint", tr("No scanners available"));
    emptyHint_->setAlignment(Qt::AlignCenter);
    emptyHint_->setWordWrap(true);
    emptyHint_->setContentsMargins(0, 10, 0, 10);
    emptyHint_->setFont(ui::layoutFont(ui::TextStyle::callout));
    ui::makeSecondary(emptyHint_);
    layout->addWidget(emptyHint_);

    // Connections
    connectionsBox_ = new QGroupBox(tr("Connections"), this);
    connectionsBox_->setObjectName(QStringLiteral("connectionsGroup"));
    auto* connections = new QGridLayout(connectionsBox_);
    connections->setHorizontalSpacing(10);
    connections->setVerticalSpacing(8);
    connections->setContentsMargins(6, 6, 6, 6);
    connections->addWidget(secondaryLabel(tr("USB:"), connectionsBox_), 0, 0);
    usbPath_ = valueLabel("usbPathLabel", tr("USB path"), connectionsBox_);
    usbPath_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    connections->addWidget(usbPath_, 0, 1);
    usbStatus_ = new QWidget(connectionsBox_);
    auto* usbStatusRow = new QHBoxLayout(usbStatus_);
    usbStatusRow->setContentsMargins(0, 0, 0, 0);
    usbStatusRow->setSpacing(6);
    usbSpinner_ = ui::named(ui::makeSpinner(usbStatus_), "usbConnectingSpinner", tr("USB connecting"));
    usbDot_ = ui::named(new ui::StatusDot(usbStatus_), "usbStatusDot", tr("USB status"));
    usbStatusRow->addWidget(usbSpinner_);
    usbStatusRow->addWidget(usbDot_);
    connections->addWidget(usbStatus_, 0, 2, Qt::AlignRight);

    auto* tcpLabel = secondaryLabel(tr("TCP:"), connectionsBox_);
    auto* tcpFields = new QWidget(connectionsBox_);
    auto* tcpFieldsRow = new QHBoxLayout(tcpFields);
    tcpFieldsRow->setContentsMargins(0, 0, 0, 0);
    tcpFieldsRow->setSpacing(6);
    ipAddressField_ = ui::named(new QLineEdit(tcpFields), "tcpAddressField", tr("IP Address"));
    ipAddressField_->setPlaceholderText(tr("IP Address"));
    portField_ = ui::named(new QLineEdit(tcpFields), "tcpPortField", tr("Port"));
    portField_->setPlaceholderText(QStringLiteral("50000"));
    portField_->setFixedWidth(90);
    connectButton_ = button(tr("Connect"), "tcpConnectButton", tcpFields);
    auto* portLabel = secondaryLabel(tr("Port:"), tcpFields);
    ui::labelled(portLabel, portField_, tr("Port"));
    tcpFieldsRow->addWidget(ipAddressField_, 1);
    tcpFieldsRow->addWidget(portLabel);
    tcpFieldsRow->addWidget(portField_);
    tcpFieldsRow->addWidget(connectButton_);
    tcpDot_ = ui::named(new ui::StatusDot(connectionsBox_), "tcpStatusDot", tr("TCP status"));
    ui::labelled(tcpLabel, ipAddressField_, tr("IP Address"));
    connections->addWidget(tcpLabel, 1, 0);
    connections->addWidget(tcpFields, 1, 1);
    connections->addWidget(tcpDot_, 1, 2, Qt::AlignRight);
    connections->setColumnStretch(1, 1);
    tcpRow_ = {tcpLabel, tcpFields, tcpDot_};
    layout->addWidget(connectionsBox_);

    // Device information
    deviceInfoBox_ = new QGroupBox(tr("Device Information"), this);
    deviceInfoBox_->setObjectName(QStringLiteral("deviceInformationGroup"));
    auto* info = new QGridLayout(deviceInfoBox_);
    info->setHorizontalSpacing(10);
    info->setVerticalSpacing(6);
    info->setContentsMargins(6, 6, 6, 6);
    model_ = valueLabel("modelLabel", tr("Model"), deviceInfoBox_);
    serialNumber_ = valueLabel("serialNumberLabel", tr("SN"), deviceInfoBox_);
    range_ = valueLabel("rangeLabel", tr("Range"), deviceInfoBox_);
    firmware_ = valueLabel("firmwareLabel", tr("FW"), deviceInfoBox_);
    updateHint_ = ui::named(new QLabel(tr("(Update Available)"), deviceInfoBox_), "updateAvailableHint",
                            tr("Update Available"));
    updateHint_->setFont(ui::layoutFont(10, QFont::Bold));
    updateHint_->setStyleSheet(QStringLiteral("color: rgb(209, 46, 46);"));
    updateHint_->setToolTip(tr("A newer firmware version is available. Use File -> Firmware Updater..."));
    auto* firmwareCell = new QHBoxLayout;
    firmwareCell->setSpacing(6);
    firmwareCell->addWidget(firmware_);
    firmwareCell->addWidget(updateHint_);
    firmwareCell->addStretch();
    updateHint_->setAccessibleDescription(updateHint_->toolTip());
    info->addWidget(secondaryLabel(tr("Model:"), deviceInfoBox_), 0, 0);
    info->addWidget(model_, 0, 1);
    info->addWidget(secondaryLabel(tr("SN:"), deviceInfoBox_), 0, 2);
    info->addWidget(serialNumber_, 0, 3);
    info->addWidget(secondaryLabel(tr("Range:"), deviceInfoBox_), 1, 0);
    info->addWidget(range_, 1, 1);
    info->addWidget(secondaryLabel(tr("FW:"), deviceInfoBox_), 1, 2);
    info->addLayout(firmwareCell, 1, 3);
    info->setColumnStretch(1, 1);
    info->setColumnStretch(3, 1);
    layout->addWidget(deviceInfoBox_);

    // Control & Commands
    controlBox_ = new QGroupBox(tr("Control && Commands"), this);
    controlBox_->setObjectName(QStringLiteral("controlGroup"));
    auto* control = new QVBoxLayout(controlBox_);
    control->setSpacing(10);
    control->setContentsMargins(6, 6, 6, 6);
    auto* rateRow = new QHBoxLayout;
    rateRow->setSpacing(8);
    sampleRate_ = statusValue("sampleRateLabel", tr("Sample Rate"), controlBox_);
    rateRow->addWidget(secondaryLabel(tr("Sample Rate:"), controlBox_));
    rateRow->addWidget(sampleRate_);
    rateRow->addStretch();
    control->addLayout(rateRow);

    auto* routeRow = new QHBoxLayout;
    routeRow->setSpacing(8);
    auto* routeCaption = secondaryLabel(tr("Send commands via:"), controlBox_);
    routeRow->addWidget(routeCaption);
    routePicker_ = ui::labelled(routeCaption, ui::named(new QWidget(controlBox_), "commandRoutePicker", {}));
    routePicker_->setFixedWidth(180);
    auto* segments = new QHBoxLayout(routePicker_);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    routeButtons_ = new QButtonGroup(routePicker_);
    routeButtons_->setExclusive(true);
    for (const CommandRoute route : allCommandRoutes) {
        const QString title = route == CommandRoute::usb ? QStringLiteral("USB") : QStringLiteral("TCP");
        auto* segment = ui::named(new QPushButton(title, routePicker_),
                                  route == CommandRoute::usb ? "commandRouteUsb" : "commandRouteTcp",
                                  tr("Send commands via %1").arg(title));
        segment->setCheckable(true);
        segments->addWidget(segment);
        routeButtons_->addButton(segment, static_cast<int>(route));
    }
    fixedRoute_ = statusValue("fixedCommandRoute", tr("Send commands via"), controlBox_);
    fixedRoute_->setText(QStringLiteral("USB"));
    routeRow->addWidget(routePicker_);
    routeRow->addWidget(fixedRoute_);
    routeRow->addStretch();
    control->addLayout(routeRow);

    startUsbButton_ = button(tr("Start USB"), "startUsbButton", controlBox_);
    startTcpButton_ = button(tr("Start TCP"), "startTcpButton", controlBox_);
    stopStreamButton_ = button(tr("Stop Streaming"), "stopStreamingButton", controlBox_);
    control->addLayout(centredRow(18, {startUsbButton_, startTcpButton_, stopStreamButton_}));

    auto* sourceRow = new QHBoxLayout;
    sourceRow->setSpacing(8);
    dataSource_ = statusValue("dataSourceLabel", tr("Data Source"), controlBox_);
    dataSource_->setText(QStringLiteral("None"));
    sourceRow->addWidget(secondaryLabel(tr("Data Source:"), controlBox_));
    sourceRow->addWidget(dataSource_);
    sourceRow->addStretch();
    control->addLayout(sourceRow);

    tareButton_ = button(tr("Tare Scanner"), "tareButton", controlBox_);
    tareButton_->setToolTip(tr("Collects 1 second of data to zero the sensors"));
    resetTareButton_ = button(tr("Reset Tare"), "resetTareButton", controlBox_);
    resetTareButton_->setToolTip(tr("Removes applied offsets"));
    resetChartButton_ = button(tr("Reset Chart"), "resetChartButton", controlBox_);
    control->addLayout(centredRow(6, {tareButton_, resetTareButton_, resetChartButton_}));
    layout->addWidget(controlBox_);

    // Each control calls one view-model operation, then shows what the model made of it
    // (a refused or normalised change announces nothing).
    QuorvelViewModel& vm = vm_;
    const std::pair<QAbstractButton*, std::function<void()>> actions[] = {
        {removeButton_, [&vm] { vm.removeSelectedManualScanner(); }},
        {connectButton_, [&vm] { vm.toggleTcpConnection(); }},
        {startUsbButton_, [&vm] { vm.startUsbStream(); }},
        {startTcpButton_, [&vm] { vm.startTcpStream(); }},
        {stopStreamButton_, [&vm] { vm.stopStream(); }},
        {tareButton_, [&vm] { vm.tare(); }},
        {resetTareButton_, [&vm] { vm.resetTare(); }},
        {resetChartButton_, [&vm] { vm.resetChart(); }},
    };
    for (const auto& action : actions) {
        const std::function<void()> operation = action.second;
        connect(action.first, &QAbstractButton::clicked, this, [this, operation] {
            operation();
            refresh();
        });
    }
    connect(addScannerButton_, &QPushButton::clicked, this, &ScannerControlGroup::addScannerRequested);
    connect(scannerPicker_, &QComboBox::activated, this, [this](int index) {
        vm_.setSelectedScannerSlotID(scannerPicker_->itemData(index).toInt());
        refresh();
    });
    ui::onEdited(ipAddressField_, this, [this](const QString& value) { vm_.setTcpIpAddress(value); });
    ui::onEdited(portField_, this, [this](const QString& value) { vm_.setTcpPort(value); });
    connect(routeButtons_, &QButtonGroup::idClicked, this, [this](int id) {
        vm_.setCommandRoute(static_cast<CommandRoute>(id));
        refresh();
    });
}

void ScannerControlGroup::refreshPicker()
{
    const auto& items = vm_.connectedScannerItems();
    const int selected = vm_.selectedScannerSlotID();
    std::vector<std::pair<QString, int>> rows;
    bool selectionListed = false;
    for (const ConnectedScannerItem& item : items) {
        rows.emplace_back(text(item.displayName), item.slotID);
        selectionListed = selectionListed || item.slotID == selected;
    }
    if (items.empty()) rows.emplace_back(tr("No connected scanners"), -1);
    // The picker always has a row for its selection.
    if (!selectionListed) rows.emplace_back(QString(), selected);

    bool same = scannerPicker_->count() == static_cast<int>(rows.size());
    for (int i = 0; same && i < scannerPicker_->count(); ++i)
        same = scannerPicker_->itemText(i) == rows[i].first && scannerPicker_->itemData(i).toInt() == rows[i].second;
    const QSignalBlocker blocker(scannerPicker_);
    if (!same) {
        scannerPicker_->clear();
        for (const auto& [label, slot] : rows) scannerPicker_->addRow(label, slot);
    }
    const int index = scannerPicker_->findData(selected);
    if (scannerPicker_->currentIndex() != index) scannerPicker_->setCurrentIndex(index);
}

void ScannerControlGroup::refresh()
{
    const ScannerSession* session = vm_.selectedSession();
    const bool logging = vm_.isLogging();
    const bool supportsTcp = session && session->capabilities.supportsTCP;
    const bool hasItems = !vm_.connectedScannerItems().empty();

    ui::setText(typeBadge_, !session ? QStringLiteral("-")
                            : session->family == ScannerFamily::tm50 ? QStringLiteral("TM-50")
                                                                     : QStringLiteral("TM-40"));
    refreshPicker();
    ui::setShown(removeButton_, session && session->isManual);
    ui::setEnabled(removeButton_, !logging);
    ui::setEnabled(addScannerButton_, !logging && vm_.sessionCount() < scannerSlotCount);
    ui::setShown(connectSpinner_, vm_.isConnectInProgress());

    ui::setShown(emptyHint_, !hasItems);
    ui::setShown(connectionsBox_, hasItems);
    ui::setShown(deviceInfoBox_, hasItems);
    ui::setShown(controlBox_, hasItems);

    // Connections
    QString usbPath = QStringLiteral("-");
    if (session && !session->isManual)
        usbPath = text(session->usbPath ? *session->usbPath : session->device.calloutPath);
    ui::setText(usbPath_, usbPath);
    ui::setToolTip(usbPath_, usbPath);
    ui::setShown(usbSpinner_, vm_.isSelectedScannerConnecting());
    usbDot_->setOn(vm_.isUsbConnected());
    const QString usbState = vm_.isUsbConnected() ? tr("USB scanner connected") : tr("USB scanner disconnected");
    ui::setToolTip(usbStatus_, usbState);
    usbDot_->setAccessibleName(usbState);
    for (QWidget* widget : tcpRow_) ui::setShown(widget, supportsTcp);
    const bool canConnectTcp = vm_.canConnectTcp();
    ui::setText(ipAddressField_, vm_.tcpIpAddress());
    ui::setText(portField_, vm_.tcpPort());
    ui::setEnabled(ipAddressField_, canConnectTcp);
    ui::setEnabled(portField_, canConnectTcp);
    QString connectTitle = tr("Connect");
    if (session && session->isTcpConnectInProgress) connectTitle = tr("Connecting...");
    else if (session && session->isTcpConnected) connectTitle = tr("Disconnect");
    ui::setText(connectButton_, connectTitle);
    connectButton_->setAccessibleName(connectTitle);
    ui::setEnabled(connectButton_, supportsTcp && !logging && !session->isTcpConnectInProgress);
    tcpDot_->setOn(vm_.isTcpConnected());
    const QString tcpState = vm_.isTcpConnected() ? tr("TCP scanner connected") : tr("TCP scanner disconnected");
    ui::setToolTip(tcpDot_, tcpState);
    tcpDot_->setAccessibleName(tcpState);

    // Device information: an absent summary shows "-", a present but empty value shows empty.
    const auto& info = vm_.latestDeviceInfo();
    const auto& status = vm_.latestDeviceStatus();
    const QString none = QStringLiteral("-");
    ui::setText(model_, info ? text(info->sensorModel) : none);
    ui::setText(serialNumber_, info ? text(info->serialNumber) : none);
    ui::setText(range_, status ? text(status->pressureRange) : none);
    ui::setText(firmware_, info ? text(info->firmwareVersion) : none);
    ui::setShown(updateHint_, session && session->isUpdateAvailable);

    // Control & Commands
    ui::setText(sampleRate_, status ? text(status->sampleRate) : none);
    ui::setShown(routePicker_, supportsTcp);
    ui::setShown(fixedRoute_, !supportsTcp);
    ui::setEnabled(routePicker_, vm_.canSelectCommandRoute());
    if (QAbstractButton* segment = routeButtons_->button(static_cast<int>(vm_.commandRoute()));
        segment && !segment->isChecked())
        segment->setChecked(true);
    ui::setEnabled(startUsbButton_, vm_.canStartUsbStream());
    ui::setShown(startTcpButton_, supportsTcp);
    ui::setEnabled(startTcpButton_, vm_.canStartTcpStream());
    ui::setEnabled(stopStreamButton_, vm_.canStopStream());
    QString source = QStringLiteral("None");
    if (session && session->isUsbStreaming) source = QStringLiteral("USB");
    else if (session && session->isTcpStreaming) source = QStringLiteral("TCP");
    ui::setText(dataSource_, source);
    const QColor sourceColour = source.compare(QStringLiteral("none"), Qt::CaseInsensitive) == 0
                                    ? ui::secondaryColour(palette())
                                    : ui::vandrikBlue;
    const QString sourceStyle = QStringLiteral("color: %1;").arg(sourceColour.name(QColor::HexArgb));
    if (dataSource_->styleSheet() != sourceStyle) dataSource_->setStyleSheet(sourceStyle);
    const bool canTare = vm_.canTare();
    ui::setEnabled(tareButton_, canTare);
    ui::setEnabled(resetTareButton_, canTare);
    ui::setEnabled(resetChartButton_, session && session->isAnyConnected());
}

}  // namespace quorvel
