/*
 * Shows the selected calibration and its live results: a picker over the calibration library, the
 * probe type and port mapping in use, readouts for yaw, pitch and velocity, and a round indicator
 * that places a dot by yaw and pitch. Everything is read from MainWindowModel; the only thing
 * written back is the chosen calibration's ID. Changes to the library, selection, logging,
 * connection or mappings run refresh, which updates the picker and captions and then calls
 * refreshValues. A new result alone runs only refreshValues, which sets the readouts and hands the
 * result to the indicator.
 */
#include "windows/main/CalibratedDataTab.h"

#include "scanner/protocol/PrintfNumberText.h"
#include "windows/main/MainWindowModel.h"
#include "windows/main/Widgets.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quorvel {

namespace {

// The dot's offset on each axis, at full scale, is this fraction of the indicator's diameter: with
// d = 160 it moves up to 67.2 pixels from the centre.
constexpr double armAtFullScale = 0.42;
// Angles of plus or minus 45 degrees use the whole arm; larger angles are held at that edge.
constexpr double fullScaleDegrees = 45.0;

// An angle as the indicator uses it: absent or not finite is the centre, else clamped.
double indicatorAngle(const std::optional<double>& degrees)
{
    // A missing, NaN or infinite angle gives 0, so that axis rests on the crosshair instead of
    // producing an unusable coordinate.
    if (!degrees || !std::isfinite(*degrees)) return 0.0;
    return std::clamp(*degrees, -fullScaleDegrees, fullScaleDegrees);
}

// Adds one column to the row, with a caption, a large monospaced value and a unit, all centred. It
// returns the value label so that the caller can update it later.
QLabel* valueCell(QWidget* parent, QHBoxLayout* row, const QString& label, const QString& unit, const char* objectName)
{
    auto* cell = new QVBoxLayout;
    cell->setSpacing(5);
    auto* title = new QLabel(label, parent);
    ui::makeCaption(title, true);
    QLabel* value = new ui::ValueLabel(label, unit, parent);
    value->setObjectName(QString::fromLatin1(objectName));
    value->setFont(ui::monospacedFont(26, QFont::DemiBold));
    auto* unitLabel = new QLabel(unit, parent);
    ui::makeCaption(unitLabel);
    for (QLabel* text : {title, value, unitLabel}) {
        text->setAlignment(Qt::AlignHCenter);
        cell->addWidget(text);
    }
    row->addLayout(cell);
    return value;
}

}  // namespace

QString calibratedValueText(const std::optional<double>& value, const CalibrationResult& result, bool isOutOfRange)
{
    // Two fixed decimals are shown only when the value exists and the whole result is valid.
    // Otherwise "OR" marks an out-of-range reading and "-" marks every other case.
    if (value && result.isValid) return QString::fromLatin1(printfFixed(*value, 2));
    return isOutOfRange ? QStringLiteral("OR") : QStringLiteral("-");
}

CalibrationBallView::CalibrationBallView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("yawPitchIndicator"));
    setAccessibleName(tr("Yaw / Pitch Indicator"));
}

void CalibrationBallView::setResult(const CalibrationResult& result, bool isOutOfRange)
{
    // An unchanged result returns early, so identical updates neither reset the description nor
    // repaint.
    if (result == m_result && isOutOfRange == m_isOutOfRange) return;
    m_result = result;
    m_isOutOfRange = isOutOfRange;
    // The description is set only when no dot can be drawn and the reading is out of range, which
    // is the case where paintEvent draws its text.
    setAccessibleDescription(!result.isValid && isOutOfRange ? tr("Out of range") : QString());
    update();
}

// Yaw moves the dot along x and pitch along y, about the centre of bounds. Pitch is subtracted
// because screen y grows downward, so a positive pitch moves the dot up. Example: bounds 160 by
// 160 at the origin, yaw 22.5 and pitch -45 give r = 67.2, x = 80 + 67.2 × 0.5 = 113.6 and y = 80
// + 67.2 = 147.2.
std::optional<QPointF> CalibrationBallView::ballCentre(const CalibrationResult& result, const QRectF& bounds)
{
    // An invalid result has no dot; paintEvent then falls back to the out-of-range text, or to the
    // bare crosshair.
    if (!result.isValid) return std::nullopt;
    const double d = std::min(bounds.width(), bounds.height());
    const double r = armAtFullScale * d;
    const QPointF centre = bounds.center();
    return QPointF(centre.x() + r * indicatorAngle(result.yawDegrees) / fullScaleDegrees,
                   centre.y() - r * indicatorAngle(result.pitchDegrees) / fullScaleDegrees);
}

void CalibrationBallView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawing happens in the largest centred square, so the circle stays round in a widget that is
    // not square: 244 by 164 gives d = 164, set 40 pixels in from the left.
    const double d = std::min(width(), height());
    const QRectF square((width() - d) / 2.0, (height() - d) / 2.0, d, d);
    QColor secondary = palette().color(QPalette::PlaceholderText);
    secondary.setAlphaF(0.6f);
    painter.setPen(QPen(secondary, 1));
    painter.setBrush(Qt::NoBrush);
    // The outline is inset by half a pixel so that the 1-pixel pen is not clipped at the square's
    // edges.
    painter.drawEllipse(square.adjusted(0.5, 0.5, -0.5, -0.5));
    secondary.setAlphaF(0.35f);
    painter.setPen(QPen(secondary, 1));
    // The helper turns fractions of the square into widget coordinates; the crosshair runs from 8%
    // to 92% of the square on both axes.
    const auto at = [&](double x, double y) { return QPointF(square.left() + x * d, square.top() + y * d); };
    painter.drawLine(at(0.5, 0.08), at(0.5, 0.92));
    painter.drawLine(at(0.08, 0.5), at(0.92, 0.5));
    // A valid result draws the dot. An invalid result that is out of range draws the text. Any
    // other invalid result leaves only the circle and crosshair.
    if (const auto ball = ballCentre(m_result, square)) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(ui::vandrikBlue);
        painter.drawEllipse(*ball, 7.0, 7.0);
    } else if (m_isOutOfRange) {
        QFont font = painter.font();
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        // The text sits on the window's background, so the crosshair behind it stops at
        // its edges instead of striking through it.
        const QString text = tr("Out of range");
        // The backing box is the text's bounds, padded by 4 pixels on each side and by 1 pixel
        // above and below.
        const QRectF box = painter.boundingRect(square, Qt::AlignCenter, text).adjusted(-4, -1, 4, 1);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(backgroundRole()));
        painter.drawRoundedRect(box, 3, 3);
        painter.setPen(Qt::red);
        // The text is drawn with the same square and alignment it was measured with, so it lands
        // inside the box.
        painter.drawText(square, Qt::AlignCenter, text);
    }
}

CalibratedDataTab::CalibratedDataTab(MainWindowModel& viewModel, std::function<void(const QString&)> openWindow,
                                     QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel), m_openWindow(std::move(openWindow))
{
    setObjectName(QStringLiteral("calibratedDataTab"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(15);

    auto* assignment = new QGroupBox(tr("Calibration Assignment"), this);
    auto* assignmentLayout = new QVBoxLayout(assignment);
    assignmentLayout->setSpacing(8);
    assignmentLayout->setContentsMargins(10, 10, 10, 10);
    auto* pickerRow = new QHBoxLayout;
    auto* pickerCaption = new QLabel(tr("Calibration:"), assignment);
    pickerRow->addWidget(pickerCaption);
    m_calibrationPicker = ui::labelled(pickerCaption, ui::named(new QComboBox(assignment), "calibrationPicker", {}));
    m_calibrationPicker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_calibrationPicker->setMinimumWidth(220);
    m_manageLibraryButton =
        ui::named(new QPushButton(tr("Manage Library..."), assignment), "manageLibraryButton", tr("Manage Library..."));
    pickerRow->addWidget(m_calibrationPicker);
    pickerRow->addWidget(m_manageLibraryButton);
    pickerRow->addStretch();
    assignmentLayout->addLayout(pickerRow);
    // These two lines carry their captions in their text, which is what is read out.
    m_probeType = new QLabel(assignment);
    m_probeType->setObjectName(QStringLiteral("probeTypeLabel"));
    ui::makeCaption(m_probeType);
    m_activeMapping = new QLabel(assignment);
    m_activeMapping->setObjectName(QStringLiteral("activeMappingLabel"));
    ui::makeCaption(m_activeMapping);
    assignmentLayout->addWidget(m_probeType);
    assignmentLayout->addWidget(m_activeMapping);
    layout->addWidget(assignment);

    auto* lower = new QHBoxLayout;
    lower->setSpacing(15);
    auto* values = new QGroupBox(tr("Current Values"), this);
    auto* valuesRow = new QHBoxLayout(values);
    valuesRow->setSpacing(42);
    valuesRow->setContentsMargins(12, 12, 12, 12);
    m_yawValue = valueCell(values, valuesRow, QStringLiteral("Yaw"), QStringLiteral("deg"), "yawValueLabel");
    m_pitchValue = valueCell(values, valuesRow, QStringLiteral("Pitch"), QStringLiteral("deg"), "pitchValueLabel");
    m_velocityValue =
        valueCell(values, valuesRow, QStringLiteral("Velocity"), QStringLiteral("m/s"), "velocityValueLabel");
    auto* indicator = new QGroupBox(tr("Yaw / Pitch Indicator"), this);
    indicator->setFixedSize(260, 180);
    auto* indicatorLayout = new QVBoxLayout(indicator);
    indicatorLayout->setContentsMargins(8, 8, 8, 8);
    m_ball = new CalibrationBallView(indicator);
    indicatorLayout->addWidget(m_ball);
    lower->addWidget(values, 1);
    lower->addWidget(indicator);
    layout->addLayout(lower);
    layout->addStretch();

    // Qt emits activated only when the user chooses an item, not when refresh sets the index, so
    // refresh's own changes are never written back to the model.
    connect(m_calibrationPicker, &QComboBox::activated, this, [this](int index) {
        // Each row's data is its definition's file hash; the None row carries an empty string.
        m_viewModel.setSelectedCalibrationID(m_calibrationPicker->itemData(index).toString());
        refresh();
    });
    connect(m_manageLibraryButton, &QPushButton::clicked, this, [this] {
        if (m_openWindow) m_openWindow(QStringLiteral("calibration-library"));
    });
    using VM = MainWindowModel;
    // Each of these signals can change the list, the selection or whether the controls are
    // enabled, so each one runs the full refresh.
    for (auto signal : {&VM::selectedCalibrationIDChanged, &VM::calibrationDefinitionsChanged, &VM::isLoggingChanged,
                        &VM::isLoggingTransitionInProgressChanged, &VM::logFolderStallChanged, &VM::isConnectedChanged,
                        &VM::selectedScannerSlotIDChanged, &VM::calibrationPortMappingsChanged})
        connect(&m_viewModel, signal, this, &CalibratedDataTab::refresh);
    // A new result only touches the readouts and the indicator; the picker is not compared again.
    connect(&m_viewModel, &VM::currentCalibrationResultChanged, this, &CalibratedDataTab::refreshValues);
    refresh();
}

void CalibratedDataTab::refresh()
{
    // Picker rows: "None" then each definition, shown verbatim, valued by its file hash.
    const auto& definitions = m_viewModel.calibrationDefinitions();
    // The picker is compared with the definitions, first by count (one more for None), then by the
    // text and hash of each row. It is rebuilt only when they differ, so an unchanged library
    // leaves the picker as it is.
    bool same = m_calibrationPicker->count() == static_cast<int>(definitions.size()) + 1;
    for (int i = 1; same && i < m_calibrationPicker->count(); ++i) {
        const CalibrationDefinition& definition = definitions[static_cast<std::size_t>(i - 1)];
        same = m_calibrationPicker->itemText(i) == QString::fromStdString(definition.displayName) &&
               m_calibrationPicker->itemData(i).toString() == QString::fromStdString(definition.fileHash);
    }
    // Signals are blocked while the picker is cleared, refilled and reselected, so these changes
    // emit no index-change notifications.
    const QSignalBlocker blocker(m_calibrationPicker);
    if (!same) {
        m_calibrationPicker->clear();
        m_calibrationPicker->addItem(tr("None"), QString());
        for (const CalibrationDefinition& definition : definitions)
            m_calibrationPicker->addItem(QString::fromStdString(definition.displayName),
                                         QString::fromStdString(definition.fileHash));
    }
    // findData returns -1 when the selected ID is not in the list, and setting index -1 leaves the
    // picker with no current item.
    const int index = m_calibrationPicker->findData(m_viewModel.selectedCalibrationID());
    if (m_calibrationPicker->currentIndex() != index) m_calibrationPicker->setCurrentIndex(index);
    // A log's calibrations stay as they are from its start to its end; while its folder
    // does not answer, the controls say what they wait for.
    const bool logActive = m_viewModel.isLogActive();
    // The picker also needs a connected scanner; the library button does not.
    ui::setEnabled(m_calibrationPicker, !logActive && m_viewModel.isConnected());
    ui::setEnabled(m_manageLibraryButton, !logActive);
    // The same wait text goes on both controls as their tooltip.
    const QString waiting = m_viewModel.logFolderWaitText();
    ui::setToolTip(m_calibrationPicker, waiting);
    ui::setToolTip(m_manageLibraryButton, waiting);

    const auto definition = m_viewModel.selectedCalibrationDefinition();
    ui::setText(m_probeType, tr("Probe type: ") +
                                 (definition ? QString::fromStdString(definition->probeType) : QStringLiteral("-")));
    // The mapping line is hidden when no definition is selected.
    ui::setShown(m_activeMapping, definition.has_value());
    if (definition) {
        const auto& saved = m_viewModel.calibrationPortMappingsByHash();
        const auto found = saved.find(definition->fileHash);
        // A mapping saved for this file hash takes precedence over the one that came from the
        // definition's CSV.
        const CalibrationPortMapping& mapping = found != saved.end() ? found->second : definition->csvPortMapping;
        ui::setText(m_activeMapping, tr("Active mapping: ") + QString::fromStdString(mapping.description()));
    }
    refreshValues();
}

void CalibratedDataTab::refreshValues()
{
    const CalibrationResult& result = m_viewModel.currentCalibrationResult();
    const bool outOfRange = m_viewModel.isCalibrationResultOutOfRange();
    ui::setText(m_yawValue, calibratedValueText(result.yawDegrees, result, outOfRange));
    ui::setText(m_pitchValue, calibratedValueText(result.pitchDegrees, result, outOfRange));
    ui::setText(m_velocityValue, calibratedValueText(result.velocityMetersPerSecond, result, outOfRange));
    // Out of range turns all three readouts red, and an empty style sheet restores the default
    // colour. Each sheet is compared first, so it is not set again on every result.
    const QString style = outOfRange ? QStringLiteral("color: red;") : QString();
    for (QLabel* value : {m_yawValue, m_pitchValue, m_velocityValue})
        if (value->styleSheet() != style) value->setStyleSheet(style);
    // The indicator gets the same result and flag, and its setResult ignores a result that has not
    // changed.
    m_ball->setResult(result, outOfRange);
}

}  // namespace quorvel
