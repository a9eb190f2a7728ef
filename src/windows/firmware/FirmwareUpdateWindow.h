// The content of the "Firmware Updater" window: notices, the target, the current and
// latest firmware, the version picker, the status and the two buttons, all read from its
// FirmwareUpdateWindowViewModel. Showing and hiding it tell the runtime the window is
// open; while a firmware operation runs, the hosting window refuses to close.
#pragma once

#include "windows/common/ElidingComboBox.h"
#include "windows/firmware/FirmwareUpdateWindowViewModel.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QGroupBox;
class QLabel;
class QLayout;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace quorvel {

class FirmwareNotice;
class QuorvelViewModel;

class FirmwareUpdateWindow : public QWidget {
    Q_OBJECT
public:
    // On the application's runtime.
    FirmwareUpdateWindow(QuorvelViewModel& runtime, FirmwareUpdateWindowViewModel::Settings settings,
                         QWidget* parent = nullptr);
    // On any runtime (tests).
    FirmwareUpdateWindow(std::shared_ptr<FirmwareRuntime> runtime, FirmwareUpdateWindowViewModel::Settings settings,
                         QWidget* parent = nullptr);
    ~FirmwareUpdateWindow() override;

    FirmwareUpdateWindowViewModel& viewModel() const { return *m_viewModel; }

    void checkForUpdatesAction();
    void startUpdateAction();

    // Read by tests.
    struct Parts {
        FirmwareNotice* firstNotice;
        FirmwareNotice* recoveryBlockedNotice;
        FirmwareNotice* usbNotice;
        QLabel* scannerSectionTitle;
        QLabel* updateTarget;
        ui::ElidingComboBox* scannerPicker;
        QLabel* currentVersion;
        QLabel* latestVersion;
        ui::ElidingComboBox* versionPicker;
        QPlainTextEdit* statusLog;
        QProgressBar* progress;
        QLabel* closeRefusal;
        QPushButton* checkForUpdates;
        QPushButton* startUpdate;
    };
    const Parts& parts() const { return m_parts; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Built once, top to bottom.
    void build();
    void buildNotices(QWidget* content, QVBoxLayout* column);
    QLayout* buildTargetSection(QWidget* content);
    QGroupBox* buildInformationGroup(QWidget* content);
    QGroupBox* buildVersionGroup(QWidget* content);
    QGroupBox* buildStatusGroup(QWidget* content);
    QLayout* buildButtons(QWidget* content);
    void refresh();
    void refreshNotices();
    void refreshScannerPicker();
    void refreshVersionPicker();

    std::unique_ptr<FirmwareUpdateWindowViewModel> m_viewModel;
    Parts m_parts{};
    // The top-level window whose close requests this content guards.
    QPointer<QWidget> m_guardedWindow;
};

}  // namespace quorvel
