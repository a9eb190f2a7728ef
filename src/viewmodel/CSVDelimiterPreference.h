// The CSV delimiter preference: its key and the one way it is read. The logging start and
// the settings window both read it here, so the window never shows a delimiter the next
// log would not use.
#pragma once

#include <QString>
#include <QVariant>

namespace quorvel {

inline constexpr const char* csvDelimiterPreferenceKey = "tech.vandrik.quorvel.csvDelimiter";

// ";" only for a stored text that is exactly ";"; "," for anything else: nothing stored,
// another text, or a value that is not text at all (such as the bytes ";").
QString csvDelimiterFromStored(const QVariant& stored);

}  // namespace quorvel
