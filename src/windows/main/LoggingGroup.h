// The "Logging" group: the log folder, the file being written, the description for the
// log header, the elapsed time and state, and starting and stopping the one log over all
// connected scanners. Everything shown is re-read from the view model.
#pragma once

#include <QGroupBox>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel {

class MainWindowModel;

namespace ui {
class StatusDot;
}

class LoggingGroup : public QGroupBox {
    Q_OBJECT
public:
    explicit LoggingGroup(MainWindowModel& viewModel, QWidget* parent = nullptr);

    void refresh();

protected:
    void changeEvent(QEvent* event) override;

private:
    // The status row's texts keep the width of the widest each can show, so that the
    // centred row never moves as they change.
    void reserveStatusWidths();

    MainWindowModel& m_viewModel;
    QLineEdit* m_folderField;
    QPushButton* m_chooseFolderButton;
    QLineEdit* m_fileField;
    QLineEdit* m_descriptionField;
    QLabel* m_duration;
    ui::StatusDot* m_statusDot;
    QLabel* m_statusText;
    QPushButton* m_startButton;
    QPushButton* m_stopButton;
};

}  // namespace quorvel
