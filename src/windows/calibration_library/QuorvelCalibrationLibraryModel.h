// The Calibration Library window's model on the application's view model: each operation and signal is the view
// model's own of the same name.
#pragma once

#include "windows/calibration_library/CalibrationLibraryModel.h"

namespace quorvel {

// Declared only, since the header stores a reference and the full type is needed only in the .cpp.
class QuorvelViewModel;

// Holds no state but the view-model reference; each member overrides CalibrationLibraryModel and
// passes straight through.
class QuorvelCalibrationLibraryModel : public CalibrationLibraryModel {
    Q_OBJECT

public:
    // viewModel is stored by reference and its signals are connected here, so it must outlive this
    // model.
    explicit QuorvelCalibrationLibraryModel(QuorvelViewModel& viewModel, QObject* parent = nullptr);

    std::filesystem::path calibrationFolder() const override;
    const std::vector<CalibrationDefinition>& calibrationDefinitions() const override;
    const std::map<std::string, CalibrationPortMapping>& calibrationPortMappingsByHash() const override;
    // Reports the view model's isLogActive, and its change signal also fires on logging
    // transitions.
    bool isLogging() const override;
    bool isImportingCalibration() const override;
    QCoro::Task<> importCalibrationCSV() override;
    void reloadCalibrationLibrary() override;
    void renameCalibration(const CalibrationDefinition& definition, const QString& newName) override;
    void deleteCalibration(const CalibrationDefinition& definition) override;
    void resetPortMapping(const CalibrationDefinition& definition) override;
    void updatePortMapping(const CalibrationDefinition& definition, const std::vector<int>& channels) override;
    QString calibrationLibraryStatus() const override;
    void setCalibrationLibraryStatus(const QString& status) override;
    bool calibrationLibraryStatusIsError() const override;
    void setCalibrationLibraryStatusIsError(bool isError) override;
    double calibrationAirDensityKgPerM3() const override;
    void applyAirDensity(const QString& text) override;
    double calibrationFlowOnXPa() const override;
    double calibrationFlowOffXPa() const override;
    void applyFlowThresholds(const QString& onText, const QString& offText, bool editedOn) override;
    bool swapCalibrationPitchYaw() const override;
    void setSwapCalibrationPitchYaw(bool swap) override;
    bool calibrationChartAutoScale() const override;
    void setCalibrationChartAutoScale(bool autoScale) override;
    double calibrationChartAngleMin() const override;
    void setCalibrationChartAngleMin(double value) override;
    double calibrationChartAngleMax() const override;
    void setCalibrationChartAngleMax(double value) override;
    double calibrationChartVelocityMin() const override;
    void setCalibrationChartVelocityMin(double value) override;
    double calibrationChartVelocityMax() const override;
    void setCalibrationChartVelocityMax(double value) override;

private:
    // A reference member: never null, never reseated, and owned elsewhere.
    QuorvelViewModel& m_viewModel;
};

}  // namespace quorvel
