// The main window's content: the scanner control and logging groups on the left above the
// logo, the data pane on the right, the version title, the start of the view model when
// the content is shown, the firmware updater opened on the model's request, and the
// add-scanner sheet, and the status line with the latest warning the console was given.
#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QScrollArea;
class QSplitter;
class QStatusBar;
class QToolButton;

namespace quorvel {

class DataPane;
class LoggingGroup;
class QuorvelViewModel;
class ScannerControlGroup;

// "Quorvel - Version " and the version trimmed of white space, or "1.0" when that is empty.
QString mainWindowTitle(const QString& version);

class MainWindow : public QWidget {
    Q_OBJECT
public:
    MainWindow(QuorvelViewModel& viewModel, std::function<void(const QString&)> openWindow,
               QWidget* parent = nullptr);

    QString title() const;
    void showAddScannerSheet();

    ScannerControlGroup* scannerControl() const { return scannerControl_; }
    LoggingGroup* logging() const { return logging_; }
    DataPane* dataPane() const { return dataPane_; }
    QStatusBar* statusLine() const { return statusLine_; }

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

    QuorvelViewModel& vm_;
    std::function<void(const QString&)> openWindow_;
    ScannerControlGroup* scannerControl_;
    LoggingGroup* logging_;
    DataPane* dataPane_;
    QStatusBar* statusLine_;
    QLabel* statusIcon_;
    QLabel* statusText_;
    QToolButton* dismissStatus_;
    QWidget* observedWindow_ = nullptr;
};

}  // namespace quorvel
