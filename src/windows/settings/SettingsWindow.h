// "Application Settings": the field delimiter of the CSV logs. The choice is stored the
// moment it is made, through the preference the logging start reads, so the next log uses it.
#pragma once

#include "viewmodel/CSVDelimiterPreference.h"

#include <QWidget>

#include <map>

class QPushButton;
class QRadioButton;

namespace quorvel {

class SettingsWindow : public QWidget {
    Q_OBJECT

public:
    // `preference` is the view model's, and outlives the window.
    explicit SettingsWindow(CSVDelimiterPreference& preference, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // The stored preference, as the logging start reads it.
    CSVDelimiterOption selectedDelimiter() const;
    void setSelectedDelimiter(CSVDelimiterOption option);

protected:
    void showEvent(QShowEvent* event) override;
    // Return anywhere in the window presses "Close".
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showStoredDelimiter();

    CSVDelimiterPreference& m_preference;
    std::map<CSVDelimiterOption, QRadioButton*> m_buttons;
    QPushButton* m_close = nullptr;
};

}  // namespace quorvel
