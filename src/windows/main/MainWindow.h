// The main window's content: the scanner control and logging groups on the left above the
// logo, the data pane on the right, the version title, the start of the view model when
// the content is shown, the firmware updater opened on the model's request, and the
// add-scanner sheet, and the status line with the latest warning the console was given.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QScrollArea;
class QSplitter;
class QStatusBar;
class QToolButton;

namespace quorvel {

class DataPane;
class LoggingGroup;
class MainWindowModel;
class ScannerControlGroup;

// "Quorvel - Version " and the version trimmed of white space, or "1.0" when that is empty.
QString mainWindowTitle(const QString& version);

class MainWindow : public QWidget {
    Q_OBJECT
public:
    MainWindow(std::shared_ptr<MainWindowModel> viewModel, std::function<void(const QString&)> openWindow,
               QWidget* parent = nullptr);

    QString title() const;
    void showAddScannerSheet();

    ScannerControlGroup* scannerControl() const { return m_scannerControl; }
    LoggingGroup* logging() const { return m_logging; }
    DataPane* dataPane() const { return m_dataPane; }
    QStatusBar* statusLine() const { return m_statusLine; }

signals:
    // Every time the content is shown (the application installs its shutdown handler).
    void shown();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void writeTitle();
    void updateRenderingPause();
    void refreshStatusLine();

    std::shared_ptr<MainWindowModel> m_model;
    MainWindowModel& m_viewModel;
    std::function<void(const QString&)> m_openWindow;
    ScannerControlGroup* m_scannerControl;
    LoggingGroup* m_logging;
    DataPane* m_dataPane;
    QStatusBar* m_statusLine;
    QLabel* m_statusIcon;
    QLabel* m_statusText;
    QToolButton* m_dismissStatus;
    QWidget* m_observedWindow = nullptr;
};

}  // namespace quorvel
