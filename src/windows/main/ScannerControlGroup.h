// The "Scanner Control" group: the scanner picker with its type badge, adding and removing
// a TCP-only scanner, the connections, the selected scanner's device information, and its
// stream, route and tare controls. It owns no data: every value is re-read from the view
// model when one of the values it shows announces a change.
#pragma once

#include <QGroupBox>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace quorvel {

class QuorvelViewModel;

namespace ui {
class StatusDot;
class ElidingComboBox;
}

class ScannerControlGroup : public QGroupBox {
    Q_OBJECT
public:
    explicit ScannerControlGroup(QuorvelViewModel& viewModel, QWidget* parent = nullptr);

    // Re-reads everything it shows; sets only what differs.
    void refresh();

signals:
    // "+ Add Scanner": the root presents the add-scanner sheet.
    void addScannerRequested();

private:
    void build();
    void refreshPicker();

    QuorvelViewModel& vm_;
    QLabel* typeBadge_;
    ui::ElidingComboBox* scannerPicker_;
    QPushButton* removeButton_;
    QPushButton* addScannerButton_;
    QProgressBar* connectSpinner_;
    QLabel* emptyHint_;
    QGroupBox* connectionsBox_;
    QGroupBox* deviceInfoBox_;
    QGroupBox* controlBox_;
    QLabel* usbPath_;
    QProgressBar* usbSpinner_;
    ui::StatusDot* usbDot_;
    QWidget* usbStatus_;
    QList<QWidget*> tcpRow_;
    QLineEdit* ipAddressField_;
    QLineEdit* portField_;
    QPushButton* connectButton_;
    ui::StatusDot* tcpDot_;
    QLabel* model_;
    QLabel* serialNumber_;
    QLabel* range_;
    QLabel* firmware_;
    QLabel* updateHint_;
    QLabel* sampleRate_;
    QWidget* routePicker_;
    QButtonGroup* routeButtons_;
    QLabel* fixedRoute_;
    QPushButton* startUsbButton_;
    QPushButton* startTcpButton_;
    QPushButton* stopStreamButton_;
    QLabel* dataSource_;
    QPushButton* tareButton_;
    QPushButton* resetTareButton_;
    QPushButton* resetChartButton_;
};

}  // namespace quorvel
