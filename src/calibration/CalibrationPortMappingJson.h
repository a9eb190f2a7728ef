// The stored form of a port mapping: a JSON object with the keys "central", "top",
// "bottom", "left" and "right", each the 0-based channel index (not the P number).
#pragma once

#include "calibration/CalibrationTypes.h"

#include <QJsonObject>

#include <optional>

namespace quorvel {

QJsonObject toJsonObject(const CalibrationPortMapping& mapping);

// Needs all five keys with integer values and takes them as they stand: range and
// distinctness are the loader's checks (a stored 9 reads back as 9).
std::optional<CalibrationPortMapping> portMappingFromJsonObject(const QJsonObject& object);

}  // namespace quorvel
