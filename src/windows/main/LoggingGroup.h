// The "Logging" group: the log folder, the file being written, the description for the
// log header, the elapsed time and state, and starting and stopping the one log over all
// connected scanners. Everything shown is re-read from the view model.
#pragma once

#include <QGroupBox>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel {

class QuorvelViewModel;

namespace ui {
class StatusDot;
}

class LoggingGroup : public QGroupBox {
    Q_OBJECT
public:
    explicit LoggingGroup(QuorvelViewModel& viewModel, QWidget* parent = nullptr);

    void refresh();

private:
    QuorvelViewModel& vm_;
    QLineEdit* folderField_;
    QPushButton* chooseFolderButton_;
    QLineEdit* fileField_;
    QLineEdit* descriptionField_;
    QLabel* duration_;
    ui::StatusDot* statusDot_;
    QLabel* statusText_;
    QPushButton* startButton_;
    QPushButton* stopButton_;
};

}  // namespace quorvel
