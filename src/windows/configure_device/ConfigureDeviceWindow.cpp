/*
 * Builds a scrolling settings page for the selected scanner over a DeviceConfigurationViewModel it
 * owns, and keeps the widgets in step with it. build() creates every widget once and keeps those
 * that later change in members. Each user edit, choice or click calls a setter or apply method on
 * the view model. Every `changed` signal reruns refresh(), which only reads the view model and
 * then shows, hides, enables and fills widgets. Pickers and the checkbox are set under signal
 * blockers so that a refresh is not taken for a user edit. A factory reset runs only after a
 * window-modal confirmation.
 */
#include "windows/configure_device/ConfigureDeviceWindow.h"

#include "windows/common/AccessibleControls.h"
#include "windows/common/Colours.h"
#include "windows/common/ElidingComboBox.h"
#include "windows/common/TextStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>

namespace quorvel {

namespace {

using Tone = DeviceConfigurationViewModel::StatusTone;

// Any tone other than success or error, including info, is drawn blue.
QColor toneColour(Tone tone)
{
    switch (tone) {
    case Tone::success: return ui::successGreen();
    case Tone::error: return ui::errorRed();
    case Tone::info: break;
    }
    return ui::infoBlue();
}

// A fixed width lines the captions up into a column: 100 in the network rows and 145 in the CAN
// rows.
QLabel* caption(const QString& text, int width)
{
    auto* label = new QLabel(text + QLatin1Char(':'));
    label->setFixedWidth(width);
    return label;
}

// Every row has its own "Set"; its name says what it sets ("Set Sample Rate").
QPushButton* setButton(const QString& setting)
{
    // Every "Set" is 80 wide, so the buttons of the rows stack in one column.
    auto* button = new QPushButton(QStringLiteral("Set"));
    button->setFixedWidth(80);
    button->setAccessibleName(QStringLiteral("Set ") + setting);
    return button;
}

void fillPicker(QComboBox* picker, const DeviceConfigurationViewModel::Options& options)
{
    // Each row carries its option's value as item data, so showOption can find a row by value
    // rather than by position.
    for (const ScannerSettingOption& option : options)
        picker->addItem(QString::fromStdString(option.displayName), option.value);
}

void showOption(QComboBox* picker, const ScannerSettingOption& option)
{
    // findData gives -1 for a value no row holds, and setCurrentIndex(-1) then leaves the picker
    // blank.
    const int index = picker->findData(option.value);
    // When the row already shows, nothing is set, so a refresh costs no signal or repaint.
    if (picker->currentIndex() != index) {
        // The blocker keeps the index change from raising currentIndexChanged while a refresh
        // mirrors the view model.
        const QSignalBlocker block(picker);
        picker->setCurrentIndex(index);
    }
}

// Runs the view model's `action` on each click.
template <typename Action>
void onClicked(QPushButton* button, ConfigureDeviceWindow* window, Action action)
{
    // `action` is a member pointer that is called on the window's view model at click time.
    // Because the window is the connection's context, the connection ends with the window.
    QObject::connect(button, &QPushButton::clicked, window, [window, action] { (window->viewModel().*action)(); });
}

QGroupBox* group(const QString& title, QLayout* content, int margin)
{
    auto* box = new QGroupBox(title);
    // The same margin goes on all four sides of the group's content.
    content->setContentsMargins(margin, margin, margin, margin);
    box->setLayout(content);
    return box;
}

}  // namespace

ConfigureDeviceWindow::ConfigureDeviceWindow(std::shared_ptr<DeviceConfigurationRuntime> runtime,
                                             DeviceConfigurationViewModel::AddressLister listAddresses, QWidget* parent)
    : QWidget(parent),
      m_viewModel(std::make_unique<DeviceConfigurationViewModel>(std::move(runtime), std::move(listAddresses)))
{
    // build() must run first, because refresh() reads the members it creates. The direct refresh()
    // then shows the first state without waiting for a `changed` signal.
    build();
    // Any change redraws the whole window, so every refresh helper must be cheap to repeat.
    connect(m_viewModel.get(), &DeviceConfigurationViewModel::changed, this, &ConfigureDeviceWindow::refresh);
    refresh();
}

ConfigureDeviceWindow::~ConfigureDeviceWindow() = default;

QLabel* ConfigureDeviceWindow::makeStatusLine()
{
    auto* line = new QLabel;
    line->setAlignment(Qt::AlignCenter);
    line->setWordWrap(true);
    ui::setFontWeight(line, QFont::DemiBold);
    // The line stays hidden until showStatus receives a non-empty message.
    line->hide();
    return line;
}

void ConfigureDeviceWindow::showStatus(QLabel* line, const QString& message, Tone tone)
{
    // An empty message hides the line; the colour is still set, and setTextColour skips it when
    // unchanged.
    line->setVisible(!message.isEmpty());
    line->setText(message);
    ui::setTextColour(line, toneColour(tone));
}

void ConfigureDeviceWindow::build()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    // A resizable scroll widget follows the viewport's width, so rows stretch with the window and
    // only the height scrolls.
    scroll->setWidgetResizable(true);
    // With the bar always shown, the content's width does not jump when the page grows past the
    // window's height.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    scroll->setWidget(content);
    setMinimumSize(500, 650);

    auto* page = new QVBoxLayout(content);
    page->setContentsMargins(15, 15, 15, 15);
    page->setSpacing(15);
    page->addWidget(buildLoggingBanner());
    auto* main = new QVBoxLayout;
    main->setSpacing(12);
    page->addLayout(main);
    // The stretch under the groups keeps them at the top when the window is taller than its
    // content.
    page->addStretch();

    buildScannerPicker(main);
    main->addWidget(buildCalibrationGroup());
    main->addWidget(buildRateGroup());
    main->addWidget(buildNetworkGroup());
    main->addWidget(buildCanGroup());
    buildFactoryReset(main);
}

QWidget* ConfigureDeviceWindow::buildLoggingBanner()
{
    m_loggingBanner = new QFrame;
    m_loggingBanner->setObjectName(QStringLiteral("loggingBanner"));
    const ui::NoticeColours colours = ui::loggingBanner();
    // No padding is given here; the layout's margins of 10 supply the space inside the outline.
    ui::setRoundedBox(m_loggingBanner, colours.fill, colours.border);
    auto* banner = new QHBoxLayout(m_loggingBanner);
    banner->setContentsMargins(10, 10, 10, 10);
    banner->setSpacing(8);
    // The stretches on both sides centre the mark and its text in the banner.
    banner->addStretch();
    auto* bang = new QLabel(QStringLiteral("!"));
    ui::setFontWeight(bang, QFont::Bold);
    ui::setTextColour(bang, colours.text);
    banner->addWidget(bang);
    auto* bannerText = new QLabel(QStringLiteral("Configuration is disabled while logging is active."));
    ui::setFontWeight(bannerText, QFont::DemiBold);
    ui::setTextColour(bannerText, colours.text);
    banner->addWidget(bannerText);
    banner->addStretch();
    return m_loggingBanner;
}

void ConfigureDeviceWindow::buildScannerPicker(QVBoxLayout* main)
{
    auto* selectedCaption = new QLabel(QStringLiteral("Selected Scanner:"));
    ui::setFontWeight(selectedCaption, QFont::DemiBold);
    main->addWidget(selectedCaption);
    m_scannerPicker = ui::labelled(selectedCaption, new ui::ElidingComboBox);
    // A long scanner name (its device path) must not widen the window.
    m_scannerPicker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // This sets a floor of 20 characters for the picker's width, and ElidingComboBox cuts longer
    // rows to the width it gets.
    m_scannerPicker->setMinimumContentsLength(20);
    // activated fires only on a user's choice, never on the index refresh sets. Item data is the
    // slot ID, which is -1 for the "No connected scanners" row.
    connect(m_scannerPicker, &QComboBox::activated, this,
            [this](int index) { m_viewModel->setSelectedScannerSlotID(m_scannerPicker->itemData(index).toInt()); });
    main->addWidget(m_scannerPicker);
}

// TM-50 only.
QGroupBox* ConfigureDeviceWindow::buildCalibrationGroup()
{
    auto* calibration = new QVBoxLayout;
    calibration->setSpacing(8);
    auto* calibrationRow = new QHBoxLayout;
    m_calibrationIcon = new QLabel;
    m_calibrationText = new QLabel;
    ui::setFontWeight(m_calibrationText, QFont::DemiBold);
    calibrationRow->addWidget(m_calibrationIcon);
    calibrationRow->addWidget(m_calibrationText);
    calibrationRow->addStretch();
    calibration->addLayout(calibrationRow);
    auto* exitRow = new QHBoxLayout;
    exitRow->addStretch();
    m_exitCalibration = new QPushButton(QStringLiteral("Exit Device Calibration Mode"));
    // Whether this button shows and is enabled is decided by refreshCalibration.
    onClicked(m_exitCalibration, this, &DeviceConfigurationViewModel::exitCalibrationMode);
    exitRow->addWidget(m_exitCalibration);
    calibration->addLayout(exitRow);
    m_calibrationGroup = group(QStringLiteral("Device Calibration"), calibration, 6);
    return m_calibrationGroup;
}

QGroupBox* ConfigureDeviceWindow::buildRateGroup()
{
    auto* rate = new QVBoxLayout;
    rate->setSpacing(8);
    auto* rateRow = new QHBoxLayout;
    rateRow->setSpacing(10);
    m_rateCaption = new QLabel(QStringLiteral("Sample Rate:"));
    rateRow->addWidget(m_rateCaption);
    m_rate.picker = ui::labelled(m_rateCaption, new QComboBox);
    fillPicker(m_rate.picker, DeviceConfigurationViewModel::sampleRates());
    // The rows were filled from sampleRates() in its own order and are never refilled, so a row
    // index is also an index into that list.
    connect(m_rate.picker, &QComboBox::activated, this, [this](int index) {
        m_viewModel->setSelectedSampleRate(DeviceConfigurationViewModel::sampleRates()[index]);
    });
    // The stretch factor of 1 gives the picker all the row's spare width, while "Set" keeps its
    // fixed 80.
    rateRow->addWidget(m_rate.picker, 1);
    m_rate.set = setButton(QStringLiteral("Sample Rate"));
    onClicked(m_rate.set, this, &DeviceConfigurationViewModel::applySampleRate);
    rateRow->addWidget(m_rate.set);
    rate->addLayout(rateRow);
    m_rateStatus = makeStatusLine();
    rate->addWidget(m_rateStatus);
    m_rateGroup = group(QStringLiteral("Sample Rate"), rate, 6);
    return m_rateGroup;
}

// TM-40 only.
QGroupBox* ConfigureDeviceWindow::buildNetworkGroup()
{
    auto* network = new QVBoxLayout;
    network->setSpacing(10);
    // refreshNetwork shows this notice only while the selected scanner is connected over TCP.
    m_tcpNotice = new QLabel(QStringLiteral("* Please disconnect from TCP to modify network settings."));
    m_tcpNotice->setAlignment(Qt::AlignCenter);
    m_tcpNotice->setFont(ui::layoutFont(ui::TextStyle::callout));
    ui::setTextColour(m_tcpNotice, ui::warningRed());
    network->addWidget(m_tcpNotice);
    // Grouping the three fields and their button under one widget lets a single setEnabled lock
    // them all.
    m_networkFields = new QWidget;
    auto* fields = new QVBoxLayout(m_networkFields);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(8);
    // Each field passes its text to its view model setter on every edit; nothing is sent until
    // "Set Network Parameters" is clicked.
    m_ipAddress = addFieldRow(fields, QStringLiteral("IP Address"), &DeviceConfigurationViewModel::setIpAddress);
    m_subnetMask = addFieldRow(fields, QStringLiteral("Subnet Mask"), &DeviceConfigurationViewModel::setSubnetMask);
    m_port = addFieldRow(fields, QStringLiteral("Port"), &DeviceConfigurationViewModel::setPort);
    auto* setRow = new QHBoxLayout;
    setRow->addStretch();
    m_setNetwork = new QPushButton(QStringLiteral("Set Network Parameters"));
    m_setNetwork->setFixedWidth(180);
    onClicked(m_setNetwork, this, &DeviceConfigurationViewModel::applyNetworkParameters);
    setRow->addWidget(m_setNetwork);
    fields->addLayout(setRow);
    network->addWidget(m_networkFields);
    m_networkStatus = makeStatusLine();
    network->addWidget(m_networkStatus);
    // Nested in the network group, the address list hides along with it.
    network->addWidget(buildAddressGroup());
    m_networkGroup = group(QStringLiteral("Network Parameters (initialized with values in device)"), network, 6);
    return m_networkGroup;
}

QLineEdit* ConfigureDeviceWindow::addFieldRow(QVBoxLayout* fields, const QString& label,
                                              void (DeviceConfigurationViewModel::*setter)(const QString&))
{
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* title = caption(label, 100);
    row->addWidget(title);
    auto* field = ui::labelled(title, new QLineEdit);
    // The setter is captured by value, so the lambda does not depend on this call's arguments.
    ui::onEdited(field, this, [this, setter](const QString& text) { (m_viewModel.get()->*setter)(text); });
    row->addWidget(field);
    fields->addLayout(row);
    return field;
}

// The list of this computer's addresses, or the note that it has none; each keeps its own
// font and colour, so a refresh only chooses which one shows.
QGroupBox* ConfigureDeviceWindow::buildAddressGroup()
{
    auto* addresses = new QVBoxLayout;
    addresses->setSpacing(8);
    auto* refreshRow = new QHBoxLayout;
    refreshRow->addStretch();
    auto* refreshButton = new QPushButton(QStringLiteral("Refresh"));
    connect(refreshButton, &QPushButton::clicked, this, [this] { m_viewModel->refreshLocalIpAddresses(); });
    refreshRow->addWidget(refreshButton);
    addresses->addLayout(refreshRow);
    auto* addressScroll = new QScrollArea;
    addressScroll->setWidgetResizable(true);
    // A long list of addresses scrolls inside 180 pixels rather than growing the page.
    addressScroll->setMaximumHeight(180);
    addressScroll->setFrameShape(QFrame::NoFrame);
    auto* shown = new QWidget;
    // Both labels sit in one layout, and refreshNetwork shows exactly one of them.
    auto* either = new QVBoxLayout(shown);
    either->setContentsMargins(0, 0, 0, 0);
    either->setSpacing(0);
    m_addressList = new QLabel;
    m_addressList->setFont(ui::monospacedFont(12));
    m_noAddresses = new QLabel(QStringLiteral("No active Ethernet/Wi-Fi IPv4 addresses found."));
    m_noAddresses->setFont(ui::layoutFont(ui::TextStyle::callout));
    ui::makeSecondary(m_noAddresses);
    for (QLabel* label : {m_addressList, m_noAddresses}) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        either->addWidget(label);
    }
    addressScroll->setWidget(shown);
    addresses->addWidget(addressScroll);
    // This group is not stored, because only its two labels change on refresh.
    return group(QStringLiteral("Your Local IP Addresses"), addresses, 8);
}

// TM-50 only.
QGroupBox* ConfigureDeviceWindow::buildCanGroup()
{
    const DeviceConfigurationViewModel& vm = *m_viewModel;
    m_canContent = new QWidget;
    auto* can = new QVBoxLayout(m_canContent);
    can->setContentsMargins(0, 0, 0, 0);
    can->setSpacing(8);
    // Each option row gets a picker filled from the view model's list, a setter for a choice, and
    // an apply method for its "Set".
    addOptionRow(can, QStringLiteral("Pressure Rate"), m_canPressureRate, vm.canPressureRates(),
                 &DeviceConfigurationViewModel::setSelectedCANPressureRate,
                 &DeviceConfigurationViewModel::applyCANPressureRate);
    addOptionRow(can, QStringLiteral("Bitrate"), m_canBitrate, vm.canBitrates(),
                 &DeviceConfigurationViewModel::setSelectedCANBitrate, &DeviceConfigurationViewModel::applyCANBitrate);
    addOptionRow(can, QStringLiteral("Sample Point"), m_canSamplePoint, vm.canSamplePoints(),
                 &DeviceConfigurationViewModel::setSelectedCANSamplePoint,
                 &DeviceConfigurationViewModel::applyCANSamplePoint);
    // The maximum is not checked here; it is passed, with the current text and the name, to the
    // apply method when "Set" is clicked.
    addIdentifierRow(
        can,
        {QStringLiteral("Pressure Base ID"), QStringLiteral("CAN pressure base ID"), 0x7FE,
         &DeviceConfigurationViewModel::setCanPressureBaseID, &DeviceConfigurationViewModel::canPressureBaseID,
         &DeviceConfigurationViewModel::applyCANPressureBaseID},
        m_canPressureBaseID);
    addIdentifierRow(can,
                     {QStringLiteral("Status ID"), QStringLiteral("CAN status ID"), 0x7FF,
                      &DeviceConfigurationViewModel::setCanStatusID, &DeviceConfigurationViewModel::canStatusID,
                      &DeviceConfigurationViewModel::applyCANStatusID},
                     m_canStatusID);
    addIdentifierRow(
        can,
        {QStringLiteral("Command Request ID"), QStringLiteral("CAN command request ID"), 0x7FE,
         &DeviceConfigurationViewModel::setCanCommandRequestID, &DeviceConfigurationViewModel::canCommandRequestID,
         &DeviceConfigurationViewModel::applyCANCommandRequestID},
        m_canCommandRequestID);
    auto* autostartRow = new QHBoxLayout;
    m_canAutostart = new QCheckBox(QStringLiteral("Start CAN streaming automatically after power-up"));
    // toggled also fires when the box is changed in code, so refreshCan sets it under a blocker.
    connect(m_canAutostart, &QCheckBox::toggled, this, [this](bool on) { m_viewModel->setCanAutostart(on); });
    autostartRow->addWidget(m_canAutostart);
    autostartRow->addStretch();
    m_setAutostart = setButton(QStringLiteral("CAN Autostart"));
    onClicked(m_setAutostart, this, &DeviceConfigurationViewModel::applyCANAutostart);
    autostartRow->addWidget(m_setAutostart);
    can->addLayout(autostartRow);
    // The status line sits outside m_canContent, so it stays readable when refreshCan disables the
    // settings.
    auto* canBox = new QVBoxLayout;
    canBox->addWidget(m_canContent);
    canBox->addSpacing(4);
    m_tm50Status = makeStatusLine();
    canBox->addWidget(m_tm50Status);
    m_canGroup = group(QStringLiteral("TM-50 CAN Settings"), canBox, 6);
    return m_canGroup;
}

void ConfigureDeviceWindow::addOptionRow(QVBoxLayout* rows, const QString& label, OptionRow& row,
                                         const DeviceConfigurationViewModel::Options& options,
                                         void (DeviceConfigurationViewModel::*setter)(const ScannerSettingOption&),
                                         QCoro::Task<> (DeviceConfigurationViewModel::*apply)())
{
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    auto* title = caption(label, 145);
    line->addWidget(title);
    row.picker = ui::labelled(title, new QComboBox);
    fillPicker(row.picker, options);
    // `options` is captured by reference, so the list passed in must outlive the picker. Its order
    // matches the picker's rows because fillPicker filled them from it.
    connect(row.picker, &QComboBox::activated, this, [this, &options, setter](int index) {
        (m_viewModel.get()->*setter)(options[static_cast<std::size_t>(index)]);
    });
    line->addWidget(row.picker, 1);
    // The accessible name becomes, for example, "Set Pressure Rate".
    row.set = setButton(label);
    onClicked(row.set, this, apply);
    line->addWidget(row.set);
    rows->addLayout(line);
}

void ConfigureDeviceWindow::addIdentifierRow(QVBoxLayout* rows, const Identifier& identifier, IdentifierRow& row)
{
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    auto* title = caption(identifier.label, 145);
    line->addWidget(title);
    auto* prefix = new QLabel(QStringLiteral("0x"));
    ui::makeSecondary(prefix);
    auto* joined = new QHBoxLayout;
    // With zero spacing, the drawn "0x" sits right against the typed digits.
    joined->setSpacing(0);
    joined->addWidget(prefix);
    // Read out as "Pressure Base ID, hexadecimal": the "0x" before it is drawn, not typed.
    row.field = ui::labelled(title, new QLineEdit, identifier.label + QStringLiteral(", hexadecimal"));
    // The field uses a fixed-pitch font at body size, so hexadecimal digits line up.
    row.field->setFont(ui::monospacedFont(ui::layoutBodyPoints));
    ui::onEdited(row.field, this,
                 [this, setter = identifier.set](const QString& text) { (m_viewModel.get()->*setter)(text); });
    joined->addWidget(row.field);
    line->addLayout(joined, 1);
    row.set = setButton(identifier.label);
    // The whole Identifier is copied into the lambda, because the caller passes a braced temporary
    // that dies when this call returns.
    connect(row.set, &QPushButton::clicked, this, [this, identifier] {
        DeviceConfigurationViewModel& model = *m_viewModel;
        (model.*identifier.apply)((model.*identifier.get)(), identifier.maximum, identifier.name);
    });
    line->addWidget(row.set);
    rows->addLayout(line);
}

void ConfigureDeviceWindow::buildFactoryReset(QVBoxLayout* main)
{
    auto* resetRow = new QHBoxLayout;
    resetRow->addStretch();
    m_reset = new QPushButton(QStringLiteral("Reset to Factory Defaults"));
    // The button's text is red while it is enabled; refresh decides when it is.
    ui::makeDestructive(m_reset);
    // A click only asks for confirmation; the reset itself runs from confirmReset.
    connect(m_reset, &QPushButton::clicked, this, &ConfigureDeviceWindow::askResetConfirmation);
    resetRow->addWidget(m_reset);
    main->addLayout(resetRow);
    m_resetStatus = makeStatusLine();
    main->addWidget(m_resetStatus);
}

void ConfigureDeviceWindow::askResetConfirmation()
{
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Reset Settings"),
                                QStringLiteral("Reset this scanner to its factory default settings?\n\n"
                                               "This will overwrite its saved configuration and cannot be undone."),
                                QMessageBox::NoButton, this);
    // The box is parented to the window and deleted when it closes, so no member has to keep it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->addButton(QMessageBox::Cancel);
    QPushButton* reset = box->addButton(QStringLiteral("Reset"), QMessageBox::DestructiveRole);
    // Cancel is the default, so pressing Enter does not reset the scanner.
    box->setDefaultButton(QMessageBox::Cancel);
    // Only the Reset button starts the reset; Cancel, Escape or closing the box only dismisses it.
    connect(reset, &QPushButton::clicked, this, &ConfigureDeviceWindow::confirmReset);
    // open() returns at once, and the window-modal box blocks only this window while it waits.
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

void ConfigureDeviceWindow::confirmReset()
{
    // The outcome comes back through `changed`, as resetStatusMessage and its tone shown under the
    // button.
    m_viewModel->resetToFactoryDefaults();
}

void ConfigureDeviceWindow::refresh()
{
    const DeviceConfigurationViewModel& vm = *m_viewModel;
    // The banner shows for as long as the view model reports logging; the settings' enabled states
    // come from the refresh helpers below.
    m_loggingBanner->setVisible(vm.isLogging());
    refreshScannerPicker();
    refreshCalibration();
    refreshRate();
    refreshNetwork();
    refreshCan();
    // Reset needs a USB connection on top of the general permission to apply settings.
    m_reset->setEnabled(vm.isSelectedScannerUsbConnected() && vm.canApplySettings());
    showStatus(m_resetStatus, vm.resetStatusMessage(), vm.resetStatusTone());
}

// The rows, or "No connected scanners", plus an empty row that keeps a selection no row
// names.
void ConfigureDeviceWindow::refreshScannerPicker()
{
    const DeviceConfigurationViewModel& vm = *m_viewModel;
    {
        const QSignalBlocker block(m_scannerPicker);
        // The rows are rebuilt on every refresh. The blocker also silences ElidingComboBox's
        // currentTextChanged, whose tooltip its event() then sets again on demand.
        m_scannerPicker->clear();
        bool listed = false;
        for (const ConnectedScannerItem& item : vm.connectedScanners()) {
            m_scannerPicker->addRow(QString::fromStdString(item.displayName), item.slotID);
            // `listed` records whether the selected slot has a row of its own.
            listed = listed || item.slotID == vm.selectedScannerSlotID();
        }
        // This placeholder row carries -1, so choosing it selects slot -1.
        if (vm.connectedScanners().empty()) m_scannerPicker->addRow(QStringLiteral("No connected scanners"), -1);
        // When the selected slot is not connected, a blank row carries its ID, so the picker shows
        // nothing rather than another scanner. With slots 1 and 2 connected and 5 selected, the
        // rows hold 1, 2 and a blank 5, and findData(5) gives 2.
        if (!listed && !vm.connectedScanners().empty()) m_scannerPicker->addRow(QString(), vm.selectedScannerSlotID());
        // findData's -1 becomes row 0. With no scanners and slot 3 selected, the placeholder
        // shows.
        m_scannerPicker->setCurrentIndex(std::max(0, m_scannerPicker->findData(vm.selectedScannerSlotID())));
    }
    // This is set after the blocker's scope, so the picker locks while the view model is busy or
    // logging.
    m_scannerPicker->setEnabled(!vm.isBusy() && !vm.isLogging());
}

void ConfigureDeviceWindow::refreshCalibration()
{
    const DeviceConfigurationViewModel& vm = *m_viewModel;
    m_calibrationGroup->setVisible(vm.isTM50Selected());
    // An unknown calibration state counts as not calibrated, so it shows the warning in red.
    const bool calibrated = vm.boardCalibrationValid().value_or(false);
    const auto icon = style()->standardIcon(calibrated ? QStyle::SP_DialogApplyButton : QStyle::SP_MessageBoxWarning);
    m_calibrationIcon->setPixmap(icon.pixmap(16, 16));
    m_calibrationText->setText(calibrated ? QStringLiteral("Scanner is factory calibrated.")
                                          : QStringLiteral("Scanner is not factory calibrated. Contact Vandrik."));
    ui::setTextColour(m_calibrationText, calibrated ? ui::successGreen() : ui::errorRed());
    // The exit button shows only in calibration mode, and is enabled only when the view model
    // allows leaving it.
    m_exitCalibration->setVisible(vm.calibrationModeActive());
    m_exitCalibration->setEnabled(vm.canExitCalibrationMode());
}

void ConfigureDeviceWindow::refreshRate()
{
    const DeviceConfigurationViewModel& vm = *m_viewModel;
    const bool tm50 = vm.isTM50Selected();
    // When isTM50Selected() holds, the group gets another title and its "Sample Rate:" caption
    // shows; otherwise the group's title names the setting.
    m_rateGroup->setTitle(tm50 ? QStringLiteral("TM-50 USB Settings") : QStringLiteral("Sample Rate"));
    m_rateCaption->setVisible(tm50);
    showOption(m_rate.picker, vm.selectedSampleRate());
    m_rate.picker->setEnabled(vm.canApplySettings());
    m_rate.set->setEnabled(vm.canApplySettings());
    showStatus(m_rateStatus, vm.sampleRateStatusMessage(), vm.sampleRateStatusTone());
}

void ConfigureDeviceWindow::refreshNetwork()
{
    const DeviceConfigurationViewModel& vm = *m_viewModel;
    // The whole network group, addresses included, shows only for scanners that support network
    // configuration.
    m_networkGroup->setVisible(vm.supportsNetworkConfiguration());
    m_tcpNotice->setVisible(vm.isSelectedScannerTcpConnected());
    m_networkFields->setEnabled(vm.canApplyNetworkSettings());
    ui::showText(m_ipAddress, vm.ipAddress());
    ui::showText(m_subnetMask, vm.subnetMask());
    ui::showText(m_port, vm.port());
    showStatus(m_networkStatus, vm.networkStatusMessage(), vm.networkStatusTone());
    // With no addresses, the note shows instead; otherwise the list shows one address per line.
    const bool none = vm.localIpAddresses().isEmpty();
    m_noAddresses->setVisible(none);
    m_addressList->setVisible(!none);
    m_addressList->setText(vm.localIpAddresses().join(QLatin1Char('\n')));
}

void ConfigureDeviceWindow::refreshCan()
{
    const DeviceConfigurationViewModel& vm = *m_viewModel;
    const bool tm50 = vm.isTM50Selected();
    m_canGroup->setVisible(tm50);
    // The content is enabled only over USB and when settings may be applied; the status line below
    // it stays enabled.
    m_canContent->setEnabled(tm50 && vm.isSelectedScannerUsbConnected() && vm.canApplySettings());
    showOption(m_canPressureRate.picker, vm.selectedCANPressureRate());
    showOption(m_canBitrate.picker, vm.selectedCANBitrate());
    showOption(m_canSamplePoint.picker, vm.selectedCANSamplePoint());
    ui::showText(m_canPressureBaseID.field, vm.canPressureBaseID());
    ui::showText(m_canStatusID.field, vm.canStatusID());
    ui::showText(m_canCommandRequestID.field, vm.canCommandRequestID());
    // The box is set only when it differs, and under a blocker, so a refresh never calls
    // setCanAutostart back.
    if (m_canAutostart->isChecked() != vm.canAutostart()) {
        const QSignalBlocker block(m_canAutostart);
        m_canAutostart->setChecked(vm.canAutostart());
    }
    showStatus(m_tm50Status, vm.tm50StatusMessage(), vm.tm50StatusTone());
}

}  // namespace quorvel
