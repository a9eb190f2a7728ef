/*
 * Assembles the bracketed opening of a scanner's console line: the tag, the one-based slot label
 * and, only when a route is given, that route's raw value.
 */
#include "viewmodel/ConsolePrefix.h"

namespace quorvel {

QString slotLabel(int slot)
{
    return QStringLiteral("S%1").arg(slot + 1);
}

QString consolePrefix(QStringView tag, int slot, std::optional<CommandRoute> route)
{
    QString prefix;
    prefix += QLatin1Char('[');
    prefix += tag;
    prefix += QStringLiteral("][") + slotLabel(slot) + QLatin1Char(']');
    if (route) prefix += QLatin1Char('[') + QString::fromLatin1(rawValue(*route)) + QLatin1Char(']');
    prefix += QLatin1Char(' ');
    return prefix;
}

}  // namespace quorvel
