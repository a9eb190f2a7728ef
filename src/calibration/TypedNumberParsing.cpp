/*
 * Reads typed numbers. The trimmed text goes to the locale with grouping separators refused, and
 * to the C parser only if that fails; non-finite results are refused. parseFlowThresholds reads
 * two such numbers and checks their order.
 */
#include "calibration/TypedNumberParsing.h"

#include "calibration/CalibrationText.h"

#include <cmath>

namespace quorvel {

std::optional<double> parseLocalizedDouble(const QString& text, const QLocale& locale)
{
    const QByteArray utf8 = text.toUtf8();
    const std::string_view trimmed = calibration_text::trimWhitespaceAndNewlines(
        std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    // Blank or all-white-space text yields nothing before either parser runs.
    if (trimmed.empty()) return std::nullopt;

    QLocale strict = locale;
    strict.setNumberOptions(strict.numberOptions() | QLocale::RejectGroupSeparator);
    bool ok = false;
    std::optional<double> value;
    const double localised =
        strict.toDouble(QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(trimmed.size())), &ok);
    if (ok)
        value = localised;
    else
        value = calibration_text::parseCNumber(trimmed);

    // Catches inf and nan, which parseCNumber lets through.
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::optional<FlowThresholds> parseFlowThresholds(const QString& onText, const QString& offText, const QLocale& locale)
{
    const auto on = parseLocalizedDouble(onText, locale);
    if (!on) return std::nullopt;
    const auto off = parseLocalizedDouble(offText, locale);
    if (!off) return std::nullopt;
    // On 5 with off 5 is refused, since on must exceed off; on 5 with off 0 is kept.
    if (!(*on > 0) || !(*off >= 0) || !(*on > *off)) return std::nullopt;
    return FlowThresholds{*on, *off};
}

}  // namespace quorvel
