// The "Calibration Settings" and "Calibration Chart" sections: each text is applied on
// every change, after comparing what it reads as with the stored value, so filling the
// fields from the stored values writes nothing.
#include "calibration/TypedNumberParsing.h"
#include "windows/calibration_library/CalibrationLibraryModel.h"
#include "windows/calibration_library/CalibrationLibraryWindow.h"
#include "windows/common/AccessibleControls.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QVBoxLayout>

namespace quorvel {

namespace {

// Creates a field with no parent; the grid layout reparents it when it is added. The placeholder
// shows only while the text is empty, so it is not a value that the model ever receives.
QLineEdit* numberField(const QString& placeholder)
{
    auto* field = new QLineEdit;
    field->setPlaceholderText(placeholder);
    return field;
}

// A caption in the first column of a grid row, labelling the field beside it.
QLabel* rowCaption(const QString& text, QLineEdit* field)
{
    auto* caption = new QLabel(text);
    ui::labelled(caption, field);
    return caption;
}

using ui::showText;

}  // namespace

// Rounds to three decimals in the current locale, without group separators, then trims trailing
// zeros and a bare decimal point. For example, 1.225 gives "1.225", 3.0 gives "3.000" and then
// "3", and 100.0 gives "100.000", which stops trimming at the point and ends as "100".
QString CalibrationLibraryWindow::formatNumber(double value)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    QString text = locale.toString(value, 'f', 3);
    const QString point = locale.decimalPoint();
    if (text.contains(point)) {
        while (text.endsWith(locale.zeroDigit()))
            text.chop(locale.zeroDigit().size());
        if (text.endsWith(point)) text.chop(point.size());
    }
    // A small negative value rounds to a signed zero: -0.0004 gives "-0.000", which trims to "-0"
    // and is shown as "0" here.
    if (text == locale.negativeSign() + locale.zeroDigit()) text = locale.zeroDigit();
    return text;
}

// The three fields are put on m_settingsGrid so that refreshSettingFields can disable them
// together while logging. Each edit goes through onEdited to the matching set…Text method, which
// stores the text and applies it only when it differs.
QGroupBox* CalibrationLibraryWindow::buildSettingsSection()
{
    auto* box = new QGroupBox(QStringLiteral("Calibration Settings"));
    auto* outer = new QVBoxLayout(box);
    outer->setContentsMargins(8, 8, 8, 8);
    m_settingsGrid = new QWidget;
    auto* grid = new QGridLayout(m_settingsGrid);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(10);
    m_density = numberField(QStringLiteral("1.225"));
    m_flowOn = numberField(QStringLiteral("3.0"));
    m_flowOff = numberField(QStringLiteral("2.0"));
    grid->addWidget(rowCaption(QStringLiteral("Air density (kg/m³):"), m_density), 0, 0);
    grid->addWidget(m_density, 0, 1);
    grid->addWidget(rowCaption(QStringLiteral("Flow becomes active at x (Pa):"), m_flowOn), 1, 0);
    grid->addWidget(m_flowOn, 1, 1);
    grid->addWidget(rowCaption(QStringLiteral("Flow returns to zero below x (Pa):"), m_flowOff), 2, 0);
    grid->addWidget(m_flowOff, 2, 1);
    outer->addWidget(m_settingsGrid);
    ui::onEdited(m_density, this, [this](const QString& text) { setDensityText(text); });
    ui::onEdited(m_flowOn, this, [this](const QString& text) { setFlowOnText(text); });
    ui::onEdited(m_flowOff, this, [this](const QString& text) { setFlowOffText(text); });
    return box;
}

// The check boxes write to the model on each toggle. The four range fields sit on m_rangeGrid,
// which refreshSettingFields disables while auto scale is on. Each range edit ends in the shared
// applyChartLimits.
QGroupBox* CalibrationLibraryWindow::buildChartSection()
{
    auto* box = new QGroupBox(QStringLiteral("Calibration Chart"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(10);
    m_autoScale = new QCheckBox(QStringLiteral("Auto scale"));
    // toggled also fires on setChecked, which is why refreshSettingFields blocks the box's signals
    // while it copies the model's value in.
    connect(m_autoScale, &QCheckBox::toggled, this, [this](bool on) { m_viewModel.setCalibrationChartAutoScale(on); });
    column->addWidget(m_autoScale);
    m_swap = new QCheckBox(QStringLiteral("Swap Pitch/Yaw"));
    connect(m_swap, &QCheckBox::toggled, this, [this](bool on) { m_viewModel.setSwapCalibrationPitchYaw(on); });
    column->addWidget(m_swap);
    m_rangeGrid = new QWidget;
    auto* grid = new QGridLayout(m_rangeGrid);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    m_angleMin = numberField(QStringLiteral("Min"));
    m_angleMax = numberField(QStringLiteral("Max"));
    m_velocityMin = numberField(QStringLiteral("Min"));
    m_velocityMax = numberField(QStringLiteral("Max"));
    // One caption for two fields: it labels the first, and each field says which end it is.
    grid->addWidget(rowCaption(QStringLiteral("Fixed angle range (deg):"), m_angleMin), 0, 0);
    m_angleMin->setAccessibleName(QStringLiteral("Fixed angle range minimum (deg)"));
    m_angleMax->setAccessibleName(QStringLiteral("Fixed angle range maximum (deg)"));
    grid->addWidget(m_angleMin, 0, 1);
    grid->addWidget(m_angleMax, 0, 2);
    grid->addWidget(rowCaption(QStringLiteral("Fixed velocity range (m/s):"), m_velocityMin), 1, 0);
    m_velocityMin->setAccessibleName(QStringLiteral("Fixed velocity range minimum (m/s)"));
    m_velocityMax->setAccessibleName(QStringLiteral("Fixed velocity range maximum (m/s)"));
    grid->addWidget(m_velocityMin, 1, 1);
    grid->addWidget(m_velocityMax, 1, 2);
    column->addWidget(m_rangeGrid);
    ui::onEdited(m_angleMin, this, [this](const QString& text) { setAngleMinText(text); });
    ui::onEdited(m_angleMax, this, [this](const QString& text) { setAngleMaxText(text); });
    ui::onEdited(m_velocityMin, this, [this](const QString& text) { setVelocityMinText(text); });
    ui::onEdited(m_velocityMax, this, [this](const QString& text) { setVelocityMaxText(text); });
    return box;
}

// Copies model state into the controls without feeding it back. The settings and Swap are locked
// while logging, but Auto scale stays usable.
void CalibrationLibraryWindow::refreshSettingFields()
{
    const bool logging = m_viewModel.isLogging();
    m_settingsGrid->setEnabled(!logging);
    m_swap->setEnabled(!logging);
    // The fixed ranges apply only when auto scale is off, so they are greyed out while it is on.
    m_rangeGrid->setEnabled(!m_viewModel.calibrationChartAutoScale());
    for (auto [box, value] : {std::pair{m_autoScale, m_viewModel.calibrationChartAutoScale()},
                              std::pair{m_swap, m_viewModel.swapCalibrationPitchYaw()}}) {
        // Without the blocker, setChecked would fire toggled and write the same value back to the
        // model.
        const QSignalBlocker block(box);
        box->setChecked(value);
    }
    // Shows the stored texts rather than the model's numbers, so an invalid or half-typed entry
    // stays as typed. showText reports no edit.
    showText(m_density, m_densityText);
    showText(m_flowOn, m_flowOnText);
    showText(m_flowOff, m_flowOffText);
    showText(m_angleMin, m_angleMinText);
    showText(m_angleMax, m_angleMaxText);
    showText(m_velocityMin, m_velocityMinText);
    showText(m_velocityMax, m_velocityMaxText);
}

// Shared body of the setters. An unchanged text does nothing, so showing the same text again
// applies nothing. Otherwise the method stores the text, runs the given apply method through the
// member pointer, then calls refresh().
void CalibrationLibraryWindow::setText(QString& field, const QString& text,
                                       void (CalibrationLibraryWindow::*reaction)())
{
    if (field == text) return;
    field = text;
    (this->*reaction)();
    refresh();
}

void CalibrationLibraryWindow::setDensityText(const QString& text)
{
    setText(m_densityText, text, &CalibrationLibraryWindow::applyAirDensity);
}
// Written out rather than through setText because applyFlowThresholds needs to know which
// threshold was edited: true here, false in setFlowOffText.
void CalibrationLibraryWindow::setFlowOnText(const QString& text)
{
    if (m_flowOnText == text) return;
    m_flowOnText = text;
    applyFlowThresholds(true);
    refresh();
}
void CalibrationLibraryWindow::setFlowOffText(const QString& text)
{
    if (m_flowOffText == text) return;
    m_flowOffText = text;
    applyFlowThresholds(false);
    refresh();
}
void CalibrationLibraryWindow::setAngleMinText(const QString& text)
{
    // All four range setters share applyChartLimits, which judges the four texts as one set.
    setText(m_angleMinText, text, &CalibrationLibraryWindow::applyChartLimits);
}
void CalibrationLibraryWindow::setAngleMaxText(const QString& text)
{
    setText(m_angleMaxText, text, &CalibrationLibraryWindow::applyChartLimits);
}
void CalibrationLibraryWindow::setVelocityMinText(const QString& text)
{
    setText(m_velocityMinText, text, &CalibrationLibraryWindow::applyChartLimits);
}
void CalibrationLibraryWindow::setVelocityMaxText(const QString& text)
{
    setText(m_velocityMaxText, text, &CalibrationLibraryWindow::applyChartLimits);
}

// All seven texts are filled before any of them is applied: applied one by one, the first
// range text would be judged against the other three still holding their old texts, and
// the stored limits would be overwritten with those.
void CalibrationLibraryWindow::syncSettingTexts()
{
    // Stores the text and reports whether it differed, so only the groups whose text changed are
    // applied below.
    const auto fill = [](QString& field, const QString& text) {
        const bool changed = field != text;
        field = text;
        return changed;
    };
    const bool density = fill(m_densityText, formatNumber(m_viewModel.calibrationAirDensityKgPerM3()));
    const bool flowOn = fill(m_flowOnText, formatNumber(m_viewModel.calibrationFlowOnXPa()));
    const bool flowOff = fill(m_flowOffText, formatNumber(m_viewModel.calibrationFlowOffXPa()));
    bool limits = fill(m_angleMinText, formatNumber(m_viewModel.calibrationChartAngleMin()));
    // fill comes first in each ||, so every range text is stored even once limits is true. With
    // limits first, short-circuiting would skip the fill.
    limits = fill(m_angleMaxText, formatNumber(m_viewModel.calibrationChartAngleMax())) || limits;
    limits = fill(m_velocityMinText, formatNumber(m_viewModel.calibrationChartVelocityMin())) || limits;
    limits = fill(m_velocityMaxText, formatNumber(m_viewModel.calibrationChartVelocityMax())) || limits;
    if (density) applyAirDensity();
    // When both thresholds changed, flowOn is true, so the change is applied as an edit of the on
    // level.
    if (flowOn || flowOff) applyFlowThresholds(flowOn);
    if (limits) applyChartLimits();
    refresh();
}

// Skips the model when the text reads as the stored value, for example "1.2250" while 1.225 is
// stored. Text that does not parse is still passed on to the model as raw text.
void CalibrationLibraryWindow::applyAirDensity()
{
    const auto density = parseLocalizedDouble(m_densityText);
    if (density && *density == m_viewModel.calibrationAirDensityKgPerM3()) return;
    m_viewModel.applyAirDensity(m_densityText);
}

void CalibrationLibraryWindow::applyFlowThresholds(bool editedOn)
{
    // parseFlowThresholds reads both texts as a pair. Nothing is sent only when the pair parses
    // and both levels equal the stored ones.
    const auto levels = parseFlowThresholds(m_flowOnText, m_flowOffText);
    if (levels && levels->on == m_viewModel.calibrationFlowOnXPa() &&
        levels->off == m_viewModel.calibrationFlowOffXPa())
        return;
    m_viewModel.applyFlowThresholds(m_flowOnText, m_flowOffText, editedOn);
}

// A pair is valid only when both texts parse and min < max, so 10 and 10, or 20 and 10, fail. When
// all four values already match the store, nothing happens and no status is set. Otherwise the
// first invalid pair is reported as an error and all four stored limits stay as they were, or all
// four are written and success is reported.
void CalibrationLibraryWindow::applyChartLimits()
{
    const auto angleMin = parseLocalizedDouble(m_angleMinText);
    const auto angleMax = parseLocalizedDouble(m_angleMaxText);
    const auto velocityMin = parseLocalizedDouble(m_velocityMinText);
    const auto velocityMax = parseLocalizedDouble(m_velocityMaxText);
    const bool anglesValid = angleMin && angleMax && *angleMin < *angleMax;
    const bool velocitiesValid = velocityMin && velocityMax && *velocityMin < *velocityMax;
    if (anglesValid && velocitiesValid && *angleMin == m_viewModel.calibrationChartAngleMin() &&
        *angleMax == m_viewModel.calibrationChartAngleMax() &&
        *velocityMin == m_viewModel.calibrationChartVelocityMin() &&
        *velocityMax == m_viewModel.calibrationChartVelocityMax())
        return;
    // Angles are checked first, so when both pairs are invalid only the angle message is shown.
    if (!anglesValid) {
        m_viewModel.setCalibrationLibraryStatus(
            QStringLiteral("Angle limits must be finite numbers with min lower than max."));
        m_viewModel.setCalibrationLibraryStatusIsError(true);
        return;
    }
    if (!velocitiesValid) {
        m_viewModel.setCalibrationLibraryStatus(
            QStringLiteral("Velocity limits must be finite numbers with min lower than max."));
        m_viewModel.setCalibrationLibraryStatusIsError(true);
        return;
    }
    m_viewModel.setCalibrationChartAngleMin(*angleMin);
    m_viewModel.setCalibrationChartAngleMax(*angleMax);
    m_viewModel.setCalibrationChartVelocityMin(*velocityMin);
    m_viewModel.setCalibrationChartVelocityMax(*velocityMax);
    m_viewModel.setCalibrationLibraryStatus(QStringLiteral("Calibrated chart limits updated."));
    m_viewModel.setCalibrationLibraryStatusIsError(false);
}

}  // namespace quorvel
