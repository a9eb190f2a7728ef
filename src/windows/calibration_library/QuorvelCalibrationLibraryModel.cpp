/*
 * Adapts the application's view model to the calibration library window's model interface. The
 * constructor re-emits the view model's change signals as this model's own. Every getter and
 * operation calls the view model's member of the same name, except isLogging, which reads
 * isLogActive. No state is kept besides the view-model reference, so the view model must outlive
 * this object.
 */
#include "windows/calibration_library/QuorvelCalibrationLibraryModel.h"

#include "viewmodel/QuorvelViewModel.h"

namespace quorvel {

// Each connect passes this as the context, so forwarding stops when this model is destroyed.
QuorvelCalibrationLibraryModel::QuorvelCalibrationLibraryModel(QuorvelViewModel& viewModel, QObject* parent)
    : CalibrationLibraryModel(parent), m_viewModel(viewModel)
{
    using VM = QuorvelViewModel;
    using Me = QuorvelCalibrationLibraryModel;
    connect(&viewModel, &VM::calibrationDefinitionsChanged, this, &Me::calibrationDefinitionsChanged);
    connect(&viewModel, &VM::calibrationLibraryStatusChanged, this, &Me::calibrationLibraryStatusChanged);
    connect(&viewModel, &VM::calibrationLibraryStatusIsErrorChanged, this, &Me::calibrationLibraryStatusIsErrorChanged);
    // A log that is starting counts as running: what it writes must not change meanwhile.
    connect(&viewModel, &VM::isLoggingChanged, this, &Me::isLoggingChanged);
    // Two view-model signals feed one: listeners re-read isLogging on either, so a transition
    // change alone still reaches them.
    connect(&viewModel, &VM::isLoggingTransitionInProgressChanged, this, &Me::isLoggingChanged);
    connect(&viewModel, &VM::isImportingCalibrationChanged, this, &Me::isImportingCalibrationChanged);
    connect(&viewModel, &VM::calibrationChartAutoScaleChanged, this, &Me::calibrationChartAutoScaleChanged);
    connect(&viewModel, &VM::swapCalibrationPitchYawChanged, this, &Me::swapCalibrationPitchYawChanged);
}

std::filesystem::path QuorvelCalibrationLibraryModel::calibrationFolder() const
{
    // The folder is taken from the view model's calibration repository, not from the view model
    // itself.
    return m_viewModel.calibrationRepository().storageURL();
}

// Returns a reference to the view model's own vector; it lives as long as the view model does, and
// its contents can differ between calls.
const std::vector<CalibrationDefinition>& QuorvelCalibrationLibraryModel::calibrationDefinitions() const
{
    return m_viewModel.calibrationDefinitions();
}

// Keyed by hash string and returned by reference, like the definitions.
const std::map<std::string, CalibrationPortMapping>& QuorvelCalibrationLibraryModel::calibrationPortMappingsByHash()
    const
{
    return m_viewModel.calibrationPortMappingsByHash();
}

bool QuorvelCalibrationLibraryModel::isLogging() const
{
    // Backed by isLogActive, not a member named isLogging; the constructor raises isLoggingChanged
    // on both logging signals to match.
    return m_viewModel.isLogActive();
}

bool QuorvelCalibrationLibraryModel::isImportingCalibration() const
{
    return m_viewModel.isImportingCalibration();
}

QCoro::Task<> QuorvelCalibrationLibraryModel::importCalibrationCSV()
{
    // Hands back the view model's own task, so the caller awaits the view model's import directly.
    return m_viewModel.importCalibrationCSV();
}

void QuorvelCalibrationLibraryModel::reloadCalibrationLibrary()
{
    // Returning a void call is valid C++ and forwards nothing; the other void operations do the
    // same.
    return m_viewModel.reloadCalibrationLibrary();
}

void QuorvelCalibrationLibraryModel::renameCalibration(const CalibrationDefinition& definition, const QString& newName)
{
    return m_viewModel.renameCalibration(definition, newName);
}

void QuorvelCalibrationLibraryModel::deleteCalibration(const CalibrationDefinition& definition)
{
    return m_viewModel.deleteCalibration(definition);
}

void QuorvelCalibrationLibraryModel::resetPortMapping(const CalibrationDefinition& definition)
{
    return m_viewModel.resetPortMapping(definition);
}

void QuorvelCalibrationLibraryModel::updatePortMapping(const CalibrationDefinition& definition,
                                                       const std::vector<int>& channels)
{
    return m_viewModel.updatePortMapping(definition, channels);
}

QString QuorvelCalibrationLibraryModel::calibrationLibraryStatus() const
{
    return m_viewModel.calibrationLibraryStatus();
}

void QuorvelCalibrationLibraryModel::setCalibrationLibraryStatus(const QString& status)
{
    // Emits nothing itself; the view model's calibrationLibraryStatusChanged reaches listeners
    // through the constructor's connection.
    return m_viewModel.setCalibrationLibraryStatus(status);
}

bool QuorvelCalibrationLibraryModel::calibrationLibraryStatusIsError() const
{
    return m_viewModel.calibrationLibraryStatusIsError();
}

void QuorvelCalibrationLibraryModel::setCalibrationLibraryStatusIsError(bool isError)
{
    return m_viewModel.setCalibrationLibraryStatusIsError(isError);
}

double QuorvelCalibrationLibraryModel::calibrationAirDensityKgPerM3() const
{
    return m_viewModel.calibrationAirDensityKgPerM3();
}

void QuorvelCalibrationLibraryModel::applyAirDensity(const QString& text)
{
    // Passes the raw text through; no parsing happens at this layer.
    return m_viewModel.applyAirDensity(text);
}

double QuorvelCalibrationLibraryModel::calibrationFlowOnXPa() const
{
    return m_viewModel.calibrationFlowOnXPa();
}

double QuorvelCalibrationLibraryModel::calibrationFlowOffXPa() const
{
    return m_viewModel.calibrationFlowOffXPa();
}

void QuorvelCalibrationLibraryModel::applyFlowThresholds(const QString& onText, const QString& offText, bool editedOn)
{
    // editedOn names which of the two texts the user changed and is passed on as given.
    return m_viewModel.applyFlowThresholds(onText, offText, editedOn);
}

bool QuorvelCalibrationLibraryModel::swapCalibrationPitchYaw() const
{
    return m_viewModel.swapCalibrationPitchYaw();
}

void QuorvelCalibrationLibraryModel::setSwapCalibrationPitchYaw(bool swap)
{
    return m_viewModel.setSwapCalibrationPitchYaw(swap);
}

bool QuorvelCalibrationLibraryModel::calibrationChartAutoScale() const
{
    return m_viewModel.calibrationChartAutoScale();
}

void QuorvelCalibrationLibraryModel::setCalibrationChartAutoScale(bool autoScale)
{
    // The change comes back to listeners through the forwarded calibrationChartAutoScaleChanged.
    return m_viewModel.setCalibrationChartAutoScale(autoScale);
}

double QuorvelCalibrationLibraryModel::calibrationChartAngleMin() const
{
    return m_viewModel.calibrationChartAngleMin();
}

void QuorvelCalibrationLibraryModel::setCalibrationChartAngleMin(double value)
{
    // Each limit is set on its own; the window writes all four in turn after checking both pairs.
    return m_viewModel.setCalibrationChartAngleMin(value);
}

double QuorvelCalibrationLibraryModel::calibrationChartAngleMax() const
{
    return m_viewModel.calibrationChartAngleMax();
}

void QuorvelCalibrationLibraryModel::setCalibrationChartAngleMax(double value)
{
    return m_viewModel.setCalibrationChartAngleMax(value);
}

double QuorvelCalibrationLibraryModel::calibrationChartVelocityMin() const
{
    return m_viewModel.calibrationChartVelocityMin();
}

void QuorvelCalibrationLibraryModel::setCalibrationChartVelocityMin(double value)
{
    return m_viewModel.setCalibrationChartVelocityMin(value);
}

double QuorvelCalibrationLibraryModel::calibrationChartVelocityMax() const
{
    return m_viewModel.calibrationChartVelocityMax();
}

void QuorvelCalibrationLibraryModel::setCalibrationChartVelocityMax(double value)
{
    return m_viewModel.setCalibrationChartVelocityMax(value);
}

}  // namespace quorvel
