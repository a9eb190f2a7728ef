/*
 * Converts a port mapping to and from a JSON object with five numeric fields. Reading fails as a
 * whole if any field is missing or is not an integer.
 */
#include "calibration/CalibrationPortMappingJson.h"

#include <QJsonValue>

#include <climits>
#include <cmath>

namespace quorvel {

QJsonObject toJsonObject(const CalibrationPortMapping& mapping)
{
    return QJsonObject{{"central", mapping.central},
                       {"top", mapping.top},
                       {"bottom", mapping.bottom},
                       {"left", mapping.left},
                       {"right", mapping.right}};
}

std::optional<CalibrationPortMapping> portMappingFromJsonObject(const QJsonObject& object)
{
    // JSON numbers are doubles, so a value counts only if it has no fractional part and fits in an
    // int. 3.0 gives 3; 3.5, "3" and 3e10 give nothing.
    const auto integer = [&](const char* key) -> std::optional<int> {
        const QJsonValue value = object.value(QLatin1String(key));
        if (!value.isDouble()) return std::nullopt;
        const double number = value.toDouble();
        if (number != std::trunc(number) || number < INT_MIN || number > INT_MAX) return std::nullopt;
        return static_cast<int>(number);
    };
    const auto central = integer("central");
    const auto top = integer("top");
    const auto bottom = integer("bottom");
    const auto left = integer("left");
    const auto right = integer("right");
    if (!central || !top || !bottom || !left || !right) return std::nullopt;
    return CalibrationPortMapping{*central, *top, *bottom, *left, *right};
}

}  // namespace quorvel
