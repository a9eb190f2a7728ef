#include "windows/main/CalibratedDataTab.h"

#include "scanner/protocol/PrintfNumberText.h"
#include "viewmodel/QuorvelViewModel.h"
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

constexpr double armAtFullScale = 0.42;
constexpr double fullScaleDegrees = 45.0;

// An angle as the indicator uses it: absent or not finite is the centre, else clamped.
double indicatorAngle(const std::optional<double>& degrees)
{
    if (!degrees || !std::isfinite(*degrees)) return 0.0;
    return std::clamp(*degrees, -fullScaleDegrees, fullScaleDegrees);
}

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
    if (value && result.isValid) return QString::fromLatin1(printfFixed(*value, 2));
    return isOutOfRange ? QStringLiteral("OR") : QStringLiteral("-");
}

CalibrationBallView::CalibrationBallView(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("yawPitchIndicator"));
    setAccessibleName(tr("Yaw / Pitch Indicator"));
}

void CalibrationBallView::setResult(const CalibrationResult& result, bool isOutOfRange)
{
    if (result == result_ && isOutOfRange == isOutOfRange_) return;
    result_ = result;
    isOutOfRange_ = isOutOfRange;
    setAccessibleDescription(!result.isValid && isOutOfRange ? tr("Out of range") : QString());
    update();
}

std::optional<QPointF> CalibrationBallView::ballCentre(const CalibrationResult& result, const QRectF& bounds)
{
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
    const double d = std::min(width(), height());
    const QRectF square((width() - d) / 2.0, (height() - d) / 2.0, d, d);
    QColor secondary = palette().color(QPalette::PlaceholderText);
    secondary.setAlphaF(0.6f);
    painter.setPen(QPen(secondary, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(square.adjusted(0.5, 0.5, -0.5, -0.5));
    secondary.setAlphaF(0.35f);
    painter.setPen(QPen(secondary, 1));
    const auto at = [&](double x, double y) { return QPointF(square.left() + x * d, square.top() + y * d); };
    painter.drawLine(at(0.5, 0.08), at(0.5, 0.92));
    painter.drawLine(at(0.08, 0.5), at(0.92, 0.5));
    if (const auto ball = ballCentre(result_, square)) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(ui::vandrikBlue);
        painter.drawEllipse(*ball, 7.0, 7.0);
    } else if (isOutOfRange_) {
        QFont font = painter.font();
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        // The text sits on the window's background, so the crosshair behind it stops at
        // its edges instead of striking through it.
        const QString text = tr("Out of range");
        const QRectF box = painter.boundingRect(square, Qt::AlignCenter, text).adjusted(-4, -1, 4, 1);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(backgroundRole()));
        painter.drawRoundedRect(box, 3, 3);
        painter.setPen(Qt::red);
        painter.drawText(square, Qt::AlignCenter, text);
    }
}

CalibratedDataTab::CalibratedDataTab(QuorvelViewModel& viewModel, std::function<void(const QString&)> openWindow,
                                     QWidget* parent)
    : QWidget(parent)
    , vm_(viewModel)
    , openWindow_(std::move(openWindow))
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
    calibrationPicker_ = ui::labelled(pickerCaption, ui::named(new QComboBox(assignment), "calibrationPicker", {}));
    calibrationPicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    calibrationPicker_->setMinimumWidth(220);
    manageLibraryButton_ = ui::named(new QPushButton(tr("Manage Library..."), assignment), "manageLibraryButton",
                                     tr("Manage Library..."));
    pickerRow->addWidget(calibrationPicker_);
    pickerRow->addWidget(manageLibraryButton_);
    pickerRow->addStretch();
    assignmentLayout->addLayout(pickerRow);
    // These two lines carry their captions in their text, which is what is read out.
    probeType_ = new QLabel(assignment);
    probeType_->setObjectName(QStringLiteral("probeTypeLabel"));
    ui::makeCaption(probeType_);
    activeMapping_ = new QLabel(assignment);
    activeMapping_->setObjectName(QStringLiteral("activeMappingLabel"));
    ui::makeCaption(activeMapping_);
    assignmentLayout->addWidget(probeType_);
    assignmentLayout->addWidget(activeMapping_);
    layout->addWidget(assignment);

    auto* lower = new QHBoxLayout;
    lower->setSpacing(15);
    auto* values = new QGroupBox(tr("Current Values"), this);
    auto* valuesRow = new QHBoxLayout(values);
    valuesRow->setSpacing(42);
    valuesRow->setContentsMargins(12, 12, 12, 12);
    yawValue_ = valueCell(values, valuesRow, QStringLiteral("Yaw"), QStringLiteral("deg"), "yawValueLabel");
    pitchValue_ = valueCell(values, valuesRow, QStringLiteral("Pitch"), QStringLiteral("deg"), "pitchValueLabel");
    velocityValue_ = valueCell(values, valuesRow, QStringLiteral("Velocity"), QStringLiteral("m/s"), "velocityValueLabel");
    auto* indicator = new QGroupBox(tr("Yaw / Pitch Indicator"), this);
    indicator->setFixedSize(260, 180);
    auto* indicatorLayout = new QVBoxLayout(indicator);
    indicatorLayout->setContentsMargins(8, 8, 8, 8);
    ball_ = new CalibrationBallView(indicator);
    indicatorLayout->addWidget(ball_);
    lower->addWidget(values, 1);
    lower->addWidget(indicator);
    layout->addLayout(lower);
    layout->addStretch();

    connect(calibrationPicker_, &QComboBox::activated, this, [this](int index) {
        vm_.setSelectedCalibrationID(calibrationPicker_->itemData(index).toString());
        refresh();
    });
    connect(manageLibraryButton_, &QPushButton::clicked, this, [this] {
        if (openWindow_) openWindow_(QStringLiteral("calibration-library"));
    });
    using VM = QuorvelViewModel;
    for (auto signal : {&VM::selectedCalibrationIDChanged, &VM::calibrationDefinitionsChanged, &VM::isLoggingChanged,
                        &VM::isConnectedChanged, &VM::selectedScannerSlotIDChanged})
        connect(&vm_, signal, this, &CalibratedDataTab::refresh);
    connect(&vm_, &VM::currentCalibrationResultChanged, this, &CalibratedDataTab::refreshValues);
    refresh();
}

void CalibratedDataTab::refresh()
{
    // Picker rows: "None" then each definition, shown verbatim, valued by its file hash.
    const auto& definitions = vm_.calibrationDefinitions();
    bool same = calibrationPicker_->count() == static_cast<int>(definitions.size()) + 1;
    for (int i = 1; same && i < calibrationPicker_->count(); ++i) {
        const CalibrationDefinition& definition = definitions[static_cast<std::size_t>(i - 1)];
        same = calibrationPicker_->itemText(i) == QString::fromStdString(definition.displayName)
               && calibrationPicker_->itemData(i).toString() == QString::fromStdString(definition.fileHash);
    }
    const QSignalBlocker blocker(calibrationPicker_);
    if (!same) {
        calibrationPicker_->clear();
        calibrationPicker_->addItem(tr("None"), QString());
        for (const CalibrationDefinition& definition : definitions)
            calibrationPicker_->addItem(QString::fromStdString(definition.displayName),
                                        QString::fromStdString(definition.fileHash));
    }
    const int index = calibrationPicker_->findData(vm_.selectedCalibrationID());
    if (calibrationPicker_->currentIndex() != index) calibrationPicker_->setCurrentIndex(index);
    ui::setEnabled(calibrationPicker_, !vm_.isLogging() && vm_.isConnected());
    ui::setEnabled(manageLibraryButton_, !vm_.isLogging());

    const auto definition = vm_.selectedCalibrationDefinition();
    ui::setText(probeType_, tr("Probe type: ") + (definition ? QString::fromStdString(definition->probeType)
                                                              : QStringLiteral("-")));
    ui::setShown(activeMapping_, definition.has_value());
    if (definition) {
        const auto& saved = vm_.calibrationPortMappingsByHash();
        const auto found = saved.find(definition->fileHash);
        const CalibrationPortMapping& mapping = found != saved.end() ? found->second : definition->csvPortMapping;
        ui::setText(activeMapping_, tr("Active mapping: ") + QString::fromStdString(mapping.description()));
    }
    refreshValues();
}

void CalibratedDataTab::refreshValues()
{
    const CalibrationResult& result = vm_.currentCalibrationResult();
    const bool outOfRange = vm_.isCalibrationResultOutOfRange();
    ui::setText(yawValue_, calibratedValueText(result.yawDegrees, result, outOfRange));
    ui::setText(pitchValue_, calibratedValueText(result.pitchDegrees, result, outOfRange));
    ui::setText(velocityValue_, calibratedValueText(result.velocityMetersPerSecond, result, outOfRange));
    const QString style = outOfRange ? QStringLiteral("color: red;") : QString();
    for (QLabel* value : {yawValue_, pitchValue_, velocityValue_})
        if (value->styleSheet() != style) value->setStyleSheet(style);
    ball_->setResult(result, outOfRange);
}

}  // namespace quorvel
