// "Application Settings": the field delimiter of the CSV logs. The choice is stored the
// moment it is made, under the key the logging start reads, so the next log uses it.
#pragma once

#include "viewmodel/CSVDelimiterPreference.h"
#include "windows/settings/CSVDelimiterOption.h"

#include <QString>
#include <QWidget>

#include <map>
#include <memory>

class QPushButton;
class QRadioButton;
class QSettings;

namespace quorvel {

class SettingsWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* delimiterKey = csvDelimiterPreferenceKey;

    // `settingsFile` is the view model's preferences file; empty means the user's own.
    explicit SettingsWindow(const QString& settingsFile, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // The picker's value, read as the logging start reads it: only the text ";" is a
    // semicolon, anything else a comma.
    CSVDelimiterOption selectedDelimiter() const;
    void setSelectedDelimiter(CSVDelimiterOption option);

protected:
    void showEvent(QShowEvent* event) override;
    // Return anywhere in the window presses "Close".
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showStoredDelimiter();

    std::unique_ptr<QSettings> m_settings;
    std::map<CSVDelimiterOption, QRadioButton*> m_buttons;
    QPushButton* m_close = nullptr;
};

}  // namespace quorvel
