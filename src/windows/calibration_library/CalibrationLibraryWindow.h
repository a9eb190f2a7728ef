// "Calibration Library": the managed folder, the list of calibration files, renaming,
// deleting and port mapping of the selected one, and the calibration settings and chart
// range sections. It holds no library data: it reads the view model and calls its
// operations, which report every outcome in the library status line.
#pragma once

#include "calibration/CalibrationTypes.h"

#include <QString>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace quorvel {

class CalibrationLibraryModel;

class CalibrationLibraryWindow : public QWidget {
    Q_OBJECT

public:
    explicit CalibrationLibraryWindow(std::shared_ptr<CalibrationLibraryModel> viewModel, QWidget* parent = nullptr);
    ~CalibrationLibraryWindow() override;

    // Window state, each setter followed by its change reaction when the value changed.
    const std::optional<std::string>& selectedHash() const { return m_selectedHash; }
    void setSelectedHash(const std::optional<std::string>& hash);
    const QString& renameText() const { return m_renameText; }
    void setRenameText(const QString& text);
    const std::vector<int>& channels() const { return m_channels; }
    void setChannels(const std::vector<int>& channels);
    const QString& mappingError() const { return m_mappingError; }

    const QString& densityText() const { return m_densityText; }
    void setDensityText(const QString& text);
    const QString& flowOnText() const { return m_flowOnText; }
    void setFlowOnText(const QString& text);
    const QString& flowOffText() const { return m_flowOffText; }
    void setFlowOffText(const QString& text);
    const QString& angleMinText() const { return m_angleMinText; }
    void setAngleMinText(const QString& text);
    const QString& angleMaxText() const { return m_angleMaxText; }
    void setAngleMaxText(const QString& text);
    const QString& velocityMinText() const { return m_velocityMinText; }
    void setVelocityMinText(const QString& text);
    const QString& velocityMaxText() const { return m_velocityMaxText; }
    void setVelocityMaxText(const QString& text);

    std::optional<CalibrationDefinition> selectedDefinition() const;
    void reloadOnAppear();
    void renameSelectedCalibration();
    void resetSelectedPortMapping();
    void deleteSelectedCalibration();
    void deleteCalibration(const std::string& fileHash);
    QString deleteConfirmationMessage() const;

    // A number as the fields show it: the current locale's decimal separator, no grouping,
    // 0 to 3 fraction digits, so the text reads back as the same number.
    static QString formatNumber(double value);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    QGroupBox* buildFolderSection();
    QGroupBox* buildFilesSection();
    QWidget* buildSelectedSection();
    QWidget* buildMappingSection();
    QGroupBox* buildSettingsSection();
    QGroupBox* buildChartSection();
    void refresh();
    void refreshTable();
    void refreshSettingFields();

    void ensureValidSelection();
    void loadChannelsForSelection();
    void applyPortMapping();
    std::vector<int> currentMapping(const CalibrationDefinition& definition) const;
    void askDeleteConfirmation();

    void syncSettingTexts();
    void applyAirDensity();
    void applyFlowThresholds(bool editedOn);
    void applyChartLimits();
    void setText(QString& field, const QString& text, void (CalibrationLibraryWindow::*reaction)());

    std::shared_ptr<CalibrationLibraryModel> m_model;
    CalibrationLibraryModel& m_viewModel;
    std::optional<std::string> m_selectedHash;
    QString m_renameText;
    std::vector<int> m_channels{0, 1, 2, 3, 4};
    QString m_mappingError;
    QString m_densityText{QStringLiteral("1.225")};
    QString m_flowOnText{QStringLiteral("3")};
    QString m_flowOffText{QStringLiteral("2")};
    QString m_angleMinText{QStringLiteral("-50")};
    QString m_angleMaxText{QStringLiteral("50")};
    QString m_velocityMinText{QStringLiteral("0")};
    QString m_velocityMaxText{QStringLiteral("20")};
    // The list the table shows, and its rows' hashes in order.
    std::vector<CalibrationDefinition> m_shownDefinitions;
    std::vector<std::string> m_rowHashes;

    QLabel* m_folder = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_import = nullptr;
    QTableWidget* m_table = nullptr;
    QWidget* m_selectedSection = nullptr;
    QLineEdit* m_renameField = nullptr;
    QPushButton* m_rename = nullptr;
    QWidget* m_mappingSection = nullptr;
    QLabel* m_probe = nullptr;
    QLabel* m_csvMapping = nullptr;
    std::array<QComboBox*, 5> m_portPickers{};
    QLabel* m_mappingErrorLabel = nullptr;
    QWidget* m_settingsGrid = nullptr;
    QLineEdit* m_density = nullptr;
    QLineEdit* m_flowOn = nullptr;
    QLineEdit* m_flowOff = nullptr;
    QCheckBox* m_autoScale = nullptr;
    QCheckBox* m_swap = nullptr;
    QWidget* m_rangeGrid = nullptr;
    QLineEdit* m_angleMin = nullptr;
    QLineEdit* m_angleMax = nullptr;
    QLineEdit* m_velocityMin = nullptr;
    QLineEdit* m_velocityMax = nullptr;
};

}  // namespace quorvel
