// The "Scanner Control" group: the scanner picker with its type badge, adding and removing
// a TCP-only scanner, the connections, the selected scanner's device information, and its
// stream, route and tare controls. It owns no data: every value is re-read from the view
// model when one of the values it shows announces a change.
#pragma once

#include <QGroupBox>

class QButtonGroup;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace quorvel {

class MainWindowModel;

namespace ui {
class StatusDot;
class ElidingComboBox;
}  // namespace ui

class ScannerControlGroup : public QGroupBox {
    Q_OBJECT
public:
    explicit ScannerControlGroup(MainWindowModel& viewModel, QWidget* parent = nullptr);

    // Re-reads everything it shows; sets only what differs.
    void refresh();

signals:
    // "+ Add Scanner": the root presents the add-scanner sheet.
    void addScannerRequested();

private:
    void build();
    QHBoxLayout* buildSelectionRow();
    QGroupBox* buildConnections();
    QGroupBox* buildDeviceInformation();
    QGroupBox* buildControl();
    void connectActions();
    void refreshPicker();
    void refreshEmptyHint();

    MainWindowModel& m_viewModel;
    QLabel* m_typeBadge;
    ui::ElidingComboBox* m_scannerPicker;
    QPushButton* m_removeButton;
    QPushButton* m_addScannerButton;
    QProgressBar* m_connectSpinner;
    QLabel* m_emptyHint;
    QGroupBox* m_connectionsBox;
    QGroupBox* m_deviceInfoBox;
    QGroupBox* m_controlBox;
    QLabel* m_usbPath;
    QProgressBar* m_usbSpinner;
    ui::StatusDot* m_usbDot;
    QWidget* m_usbStatus;
    QList<QWidget*> m_tcpRow;
    QLineEdit* m_ipAddressField;
    QLineEdit* m_portField;
    QPushButton* m_connectButton;
    ui::StatusDot* m_tcpDot;
    QLabel* m_model;
    QLabel* m_serialNumber;
    QLabel* m_range;
    QLabel* m_firmware;
    QLabel* m_updateHint;
    QLabel* m_sampleRate;
    QWidget* m_routePicker;
    QButtonGroup* m_routeButtons;
    QLabel* m_fixedRoute;
    QPushButton* m_startUsbButton;
    QPushButton* m_startTcpButton;
    QPushButton* m_stopStreamButton;
    QLabel* m_dataSource;
    QPushButton* m_tareButton;
    QPushButton* m_resetTareButton;
    QPushButton* m_resetChartButton;
};

}  // namespace quorvel
