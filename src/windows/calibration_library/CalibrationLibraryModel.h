// What the Calibration Library window reads and calls, behind one interface so the window
// can be tested on a fake; the application passes the main view model's adapter. Every
// operation reports its outcome in the library status line.
#pragma once

#include "calibration/CalibrationTypes.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorvel {

class CalibrationLibraryModel : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~CalibrationLibraryModel() override = default;

    // The library
    virtual std::filesystem::path calibrationFolder() const = 0;
    virtual const std::vector<CalibrationDefinition>& calibrationDefinitions() const = 0;
    virtual const std::map<std::string, CalibrationPortMapping>& calibrationPortMappingsByHash() const = 0;
    virtual bool isLogging() const = 0;
    // A chosen file is being read and checked; no other import starts meanwhile.
    virtual bool isImportingCalibration() const = 0;
    virtual QCoro::Task<> importCalibrationCSV() = 0;
    virtual void reloadCalibrationLibrary() = 0;
    virtual void renameCalibration(const CalibrationDefinition& definition, const QString& newName) = 0;
    virtual void deleteCalibration(const CalibrationDefinition& definition) = 0;
    virtual void resetPortMapping(const CalibrationDefinition& definition) = 0;
    // Throws CalibrationError (and changes nothing) unless the channels are five different
    // ones from 0 to 7.
    virtual void updatePortMapping(const CalibrationDefinition& definition, const std::vector<int>& channels) = 0;

    // The status line
    virtual QString calibrationLibraryStatus() const = 0;
    virtual void setCalibrationLibraryStatus(const QString& status) = 0;
    virtual bool calibrationLibraryStatusIsError() const = 0;
    virtual void setCalibrationLibraryStatusIsError(bool isError) = 0;

    // Calibration settings
    virtual double calibrationAirDensityKgPerM3() const = 0;
    virtual void applyAirDensity(const QString& text) = 0;
    virtual double calibrationFlowOnXPa() const = 0;
    virtual double calibrationFlowOffXPa() const = 0;
    virtual void applyFlowThresholds(const QString& onText, const QString& offText, bool editedOn) = 0;
    virtual bool swapCalibrationPitchYaw() const = 0;
    virtual void setSwapCalibrationPitchYaw(bool swap) = 0;

    // Calibrated chart range
    virtual bool calibrationChartAutoScale() const = 0;
    virtual void setCalibrationChartAutoScale(bool autoScale) = 0;
    virtual double calibrationChartAngleMin() const = 0;
    virtual void setCalibrationChartAngleMin(double value) = 0;
    virtual double calibrationChartAngleMax() const = 0;
    virtual void setCalibrationChartAngleMax(double value) = 0;
    virtual double calibrationChartVelocityMin() const = 0;
    virtual void setCalibrationChartVelocityMin(double value) = 0;
    virtual double calibrationChartVelocityMax() const = 0;
    virtual void setCalibrationChartVelocityMax(double value) = 0;

signals:
    void calibrationDefinitionsChanged();
    void calibrationLibraryStatusChanged();
    void calibrationLibraryStatusIsErrorChanged();
    void isLoggingChanged();
    void isImportingCalibrationChanged();
    void calibrationChartAutoScaleChanged();
    void swapCalibrationPitchYawChanged();
};

}  // namespace quorvel
