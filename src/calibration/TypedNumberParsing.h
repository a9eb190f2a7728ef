// Numbers typed by the user into the calibration settings (air density, flow levels,
// chart limits): the user's own locale first, then the plain C form, so both a decimal
// comma (where the locale uses one) and a decimal point work.
#pragma once

#include <QLocale>
#include <QString>

#include <optional>

namespace quorvel {

// A finite number, or nothing. The text is trimmed of white space and line breaks; the
// locale pass refuses grouping separators, so in a comma-decimal locale "1.225" is read
// by the C pass as 1.225 and never as 1225.
std::optional<double> parseLocalizedDouble(const QString& text, const QLocale& locale = QLocale());

struct FlowThresholds {
    double on = 0;   // x at which the flow gate opens, Pa
    double off = 0;  // x below which it closes again, Pa

    bool operator==(const FlowThresholds&) const = default;
};

// Both levels, only when on > 0, off >= 0 and on > off. The switch-off text is not read
// when the switch-on text is unreadable.
std::optional<FlowThresholds> parseFlowThresholds(const QString& onText, const QString& offText,
                                                  const QLocale& locale = QLocale());

}  // namespace quorvel
