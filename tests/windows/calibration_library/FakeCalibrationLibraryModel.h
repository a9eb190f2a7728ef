// A calibration library model for the window's tests: fixed values the test sets, every
// operation recorded by name.
#pragma once

#include "windows/calibration_library/CalibrationLibraryModel.h"

#include <QStringList>

namespace quorvel::testing {

// Test double for CalibrationLibraryModel whose getters hand back the public m_ fields as they
// stand. Every overridden setter and operation appends its own name to calls. Only the status,
// status-error, swap and auto-scale setters also store the value and emit their change signal. The
// four chart-range setters store the value without emitting. The import, reload, rename, delete,
// port-mapping, air-density and flow-threshold operations ignore their arguments and change no
// field.
class FakeCalibrationLibraryModel : public CalibrationLibraryModel {
    Q_OBJECT

public:
    // Every operation called, by name, in order.
    QStringList calls;

    std::filesystem::path calibrationFolder() const override { return m_calibrationFolder; }
    // The two container getters return references to the fields themselves, so a test that edits
    // m_calibrationDefinitions or m_calibrationPortMappingsByHash later is seen through a
    // reference a caller already holds.
    const std::vector<CalibrationDefinition>& calibrationDefinitions() const override
    {
        return m_calibrationDefinitions;
    }
    const std::map<std::string, CalibrationPortMapping>& calibrationPortMappingsByHash() const override
    {
        return m_calibrationPortMappingsByHash;
    }
    bool isLogging() const override { return m_isLogging; }
    bool isImportingCalibration() const override { return m_isImportingCalibration; }
    // The coroutine body records the name and returns without awaiting anything, and
    // m_isImportingCalibration is never touched, so it keeps whatever value the test set.
    QCoro::Task<> importCalibrationCSV() override
    {
        calls << QStringLiteral("importCalibrationCSV");
        co_return;
    }
    void reloadCalibrationLibrary() override { calls << QStringLiteral("reloadCalibrationLibrary"); }
    // The definition and new name are discarded, so a test can check that a rename was requested
    // but not which one.
    void renameCalibration(const CalibrationDefinition& /*definition*/, const QString& /*newName*/) override
    {
        calls << QStringLiteral("renameCalibration");
    }
    void deleteCalibration(const CalibrationDefinition& /*definition*/) override
    {
        calls << QStringLiteral("deleteCalibration");
    }
    void resetPortMapping(const CalibrationDefinition& /*definition*/) override
    {
        calls << QStringLiteral("resetPortMapping");
    }
    void updatePortMapping(const CalibrationDefinition& /*definition*/, const std::vector<int>& /*channels*/) override
    {
        calls << QStringLiteral("updatePortMapping");
    }
    QString calibrationLibraryStatus() const override { return m_calibrationLibraryStatus; }
    // Stores, records and emits on each call, even when the status text is unchanged, so a
    // listener gets one signal per set.
    void setCalibrationLibraryStatus(const QString& status) override
    {
        calls << QStringLiteral("setCalibrationLibraryStatus");
        m_calibrationLibraryStatus = status;
        emit calibrationLibraryStatusChanged();
    }
    bool calibrationLibraryStatusIsError() const override { return m_calibrationLibraryStatusIsError; }
    void setCalibrationLibraryStatusIsError(bool isError) override
    {
        calls << QStringLiteral("setCalibrationLibraryStatusIsError");
        m_calibrationLibraryStatusIsError = isError;
        emit calibrationLibraryStatusIsErrorChanged();
    }
    double calibrationAirDensityKgPerM3() const override { return m_calibrationAirDensityKgPerM3; }
    // The text is not parsed, so m_calibrationAirDensityKgPerM3 keeps its test-set value whatever
    // is passed.
    void applyAirDensity(const QString& /*text*/) override { calls << QStringLiteral("applyAirDensity"); }
    double calibrationFlowOnXPa() const override { return m_calibrationFlowOnXPa; }
    double calibrationFlowOffXPa() const override { return m_calibrationFlowOffXPa; }
    // m_calibrationFlowOnXPa and m_calibrationFlowOffXPa stay as the test set them, whatever
    // onText, offText and editedOn are.
    void applyFlowThresholds(const QString& /*onText*/, const QString& /*offText*/, bool /*editedOn*/) override
    {
        calls << QStringLiteral("applyFlowThresholds");
    }
    bool swapCalibrationPitchYaw() const override { return m_swapCalibrationPitchYaw; }
    void setSwapCalibrationPitchYaw(bool swap) override
    {
        calls << QStringLiteral("setSwapCalibrationPitchYaw");
        m_swapCalibrationPitchYaw = swap;
        emit swapCalibrationPitchYawChanged();
    }
    bool calibrationChartAutoScale() const override { return m_calibrationChartAutoScale; }
    void setCalibrationChartAutoScale(bool autoScale) override
    {
        calls << QStringLiteral("setCalibrationChartAutoScale");
        m_calibrationChartAutoScale = autoScale;
        emit calibrationChartAutoScaleChanged();
    }
    double calibrationChartAngleMin() const override { return m_calibrationChartAngleMin; }
    // Unlike the status, swap and auto-scale setters, this one and the other three chart-range
    // setters store the value but emit no change signal.
    void setCalibrationChartAngleMin(double value) override
    {
        calls << QStringLiteral("setCalibrationChartAngleMin");
        m_calibrationChartAngleMin = value;
    }
    double calibrationChartAngleMax() const override { return m_calibrationChartAngleMax; }
    void setCalibrationChartAngleMax(double value) override
    {
        calls << QStringLiteral("setCalibrationChartAngleMax");
        m_calibrationChartAngleMax = value;
    }
    double calibrationChartVelocityMin() const override { return m_calibrationChartVelocityMin; }
    void setCalibrationChartVelocityMin(double value) override
    {
        calls << QStringLiteral("setCalibrationChartVelocityMin");
        m_calibrationChartVelocityMin = value;
    }
    double calibrationChartVelocityMax() const override { return m_calibrationChartVelocityMax; }
    void setCalibrationChartVelocityMax(double value) override
    {
        calls << QStringLiteral("setCalibrationChartVelocityMax");
        m_calibrationChartVelocityMax = value;
    }

    // The values the getters answer; a test sets them and emits the change signal.
    std::filesystem::path m_calibrationFolder{};
    // Every field is value-initialised by {}: the booleans start false, the doubles 0.0, and the
    // path, string and containers empty.
    std::vector<CalibrationDefinition> m_calibrationDefinitions{};
    std::map<std::string, CalibrationPortMapping> m_calibrationPortMappingsByHash{};
    bool m_isLogging{};
    bool m_isImportingCalibration{};
    QString m_calibrationLibraryStatus{};
    bool m_calibrationLibraryStatusIsError{};
    double m_calibrationAirDensityKgPerM3{};
    double m_calibrationFlowOnXPa{};
    double m_calibrationFlowOffXPa{};
    bool m_swapCalibrationPitchYaw{};
    bool m_calibrationChartAutoScale{};
    double m_calibrationChartAngleMin{};
    double m_calibrationChartAngleMax{};
    double m_calibrationChartVelocityMin{};
    double m_calibrationChartVelocityMax{};
};

}  // namespace quorvel::testing
