// The "Calibrated Data" tab: the calibration of the selected scanner, yaw, pitch and
// velocity as numbers, and yaw and pitch as a ball in a crosshair.
#pragma once

#include "calibration/CalibrationTypes.h"

#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;
class QPushButton;

namespace quorvel {

class MainWindowModel;

// The value text of one cell: "%.2f" of a present value of a valid result, else "OR" when
// the result is out of range, else "-".
QString calibratedValueText(const std::optional<double>& value, const CalibrationResult& result, bool isOutOfRange);

// The yaw/pitch indicator: a circle, a crosshair and the ball, drawn in the largest square
// that fits. Yaw and pitch move the ball by 0.42 of that square per 45 degrees, clamped to
// +-45; a value that is not finite moves it nowhere, and an invalid result draws no ball.
class CalibrationBallView : public QWidget {
    Q_OBJECT
public:
    explicit CalibrationBallView(QWidget* parent = nullptr);
    void setResult(const CalibrationResult& result, bool isOutOfRange);

    // The ball's centre for this result in a square of side d centred in `bounds`, or
    // nothing when no ball is drawn.
    static std::optional<QPointF> ballCentre(const CalibrationResult& result, const QRectF& bounds);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CalibrationResult m_result;
    bool m_isOutOfRange = false;
};

class CalibratedDataTab : public QWidget {
    Q_OBJECT
public:
    CalibratedDataTab(MainWindowModel& viewModel, std::function<void(const QString&)> openWindow,
                      QWidget* parent = nullptr);

    void refresh();
    // Only the values and the indicator (60 times a second while data flows).
    void refreshValues();

private:
    MainWindowModel& m_viewModel;
    std::function<void(const QString&)> m_openWindow;
    QComboBox* m_calibrationPicker;
    QPushButton* m_manageLibraryButton;
    QLabel* m_probeType;
    QLabel* m_activeMapping;
    QLabel* m_yawValue;
    QLabel* m_pitchValue;
    QLabel* m_velocityValue;
    CalibrationBallView* m_ball;
};

}  // namespace quorvel
