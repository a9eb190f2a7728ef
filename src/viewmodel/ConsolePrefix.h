// How a console line about one scanner opens: the area it comes from, the scanner's slot
// and, for a command or a packet, the route it went over ("[TX][S1][USB] "). Every such
// line opens the same way, so a reader (or a search of a saved console) finds one
// scanner's lines by it.
#pragma once

#include "scanner/protocol/ScannerModel.h"

#include <QString>
#include <QStringView>

#include <optional>

namespace quorvel {

// "S1" for slot 0: the name the console, the messages and the log file's columns give a slot.
QString slotLabel(int slot);

// "[TX][S1] ", and with a route "[TX][S1][USB] ": the message follows the space.
QString consolePrefix(QStringView tag, int slot, std::optional<CommandRoute> route = std::nullopt);

}  // namespace quorvel
