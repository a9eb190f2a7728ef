// "Configure Device": lays out and binds the configuration editor; no device logic here.
#pragma once

#include "windows/configure_device/DeviceConfigurationViewModel.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quorvel {

namespace ui {
class ElidingComboBox;
}

class ConfigureDeviceWindow : public QWidget {
    Q_OBJECT

public:
    explicit ConfigureDeviceWindow(std::shared_ptr<DeviceConfigurationRuntime> runtime,
                                   DeviceConfigurationViewModel::AddressLister listAddresses = {},
                                   QWidget* parent = nullptr);
    ~ConfigureDeviceWindow() override;

    DeviceConfigurationViewModel& viewModel() { return *m_viewModel; }
    // Presses "Reset" in the confirmation without showing it (the confirmation itself is a
    // window-modal message box).
    void confirmReset();

private:
    struct OptionRow {
        QComboBox* picker = nullptr;
        QPushButton* set = nullptr;
    };
    struct IdentifierRow {
        QLineEdit* field = nullptr;
        QPushButton* set = nullptr;
    };

    // One CAN identifier row: what it is called on screen and in messages, its largest
    // value, and the view model's text, setter and apply action for it.
    struct Identifier {
        QString label;
        QString name;
        std::uint16_t maximum;
        void (DeviceConfigurationViewModel::*set)(const QString&);
        const QString& (DeviceConfigurationViewModel::*get)() const;
        QCoro::Task<> (DeviceConfigurationViewModel::*apply)(QString, std::uint16_t, QString);
    };

    // Built once, one part or group box each, top to bottom.
    void build();
    QWidget* buildLoggingBanner();
    void buildScannerPicker(QVBoxLayout* main);
    QGroupBox* buildCalibrationGroup();
    QGroupBox* buildRateGroup();
    QGroupBox* buildNetworkGroup();
    QGroupBox* buildAddressGroup();
    QGroupBox* buildCanGroup();
    void buildFactoryReset(QVBoxLayout* main);
    QLineEdit* addFieldRow(QVBoxLayout* fields, const QString& label,
                           void (DeviceConfigurationViewModel::*setter)(const QString&));
    void addOptionRow(QVBoxLayout* rows, const QString& label, OptionRow& row,
                      const DeviceConfigurationViewModel::Options& options,
                      void (DeviceConfigurationViewModel::*setter)(const ScannerSettingOption&),
                      QCoro::Task<> (DeviceConfigurationViewModel::*apply)());
    void addIdentifierRow(QVBoxLayout* rows, const Identifier& identifier, IdentifierRow& row);

    // On every change of the view model: texts, selections, what shows and what is enabled.
    void refresh();
    void refreshScannerPicker();
    void refreshCalibration();
    void refreshRate();
    void refreshNetwork();
    void refreshCan();
    void askResetConfirmation();
    QLabel* makeStatusLine();
    static void showStatus(QLabel* line, const QString& message, DeviceConfigurationViewModel::StatusTone tone);

    std::unique_ptr<DeviceConfigurationViewModel> m_viewModel;

    QWidget* m_loggingBanner = nullptr;
    ui::ElidingComboBox* m_scannerPicker = nullptr;
    QGroupBox* m_calibrationGroup = nullptr;
    QLabel* m_calibrationIcon = nullptr;
    QLabel* m_calibrationText = nullptr;
    QPushButton* m_exitCalibration = nullptr;
    QGroupBox* m_rateGroup = nullptr;
    QLabel* m_rateCaption = nullptr;
    OptionRow m_rate;
    QLabel* m_rateStatus = nullptr;
    QGroupBox* m_networkGroup = nullptr;
    QLabel* m_tcpNotice = nullptr;
    QWidget* m_networkFields = nullptr;
    QLineEdit* m_ipAddress = nullptr;
    QLineEdit* m_subnetMask = nullptr;
    QLineEdit* m_port = nullptr;
    QPushButton* m_setNetwork = nullptr;
    QLabel* m_networkStatus = nullptr;
    QLabel* m_addressList = nullptr;
    QLabel* m_noAddresses = nullptr;
    QGroupBox* m_canGroup = nullptr;
    QWidget* m_canContent = nullptr;
    OptionRow m_canPressureRate;
    OptionRow m_canBitrate;
    OptionRow m_canSamplePoint;
    IdentifierRow m_canPressureBaseID;
    IdentifierRow m_canStatusID;
    IdentifierRow m_canCommandRequestID;
    QCheckBox* m_canAutostart = nullptr;
    QPushButton* m_setAutostart = nullptr;
    QLabel* m_tm50Status = nullptr;
    QPushButton* m_reset = nullptr;
    QLabel* m_resetStatus = nullptr;
};

}  // namespace quorvel
