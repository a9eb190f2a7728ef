// One environment variable meant only for trying the application without hardware and for
// its tests: QUORVEL_TEST_USB_ROOT=DIR makes discovery read a fake sysfs tree DIR/sys whose
// ttys are links in DIR/dev (to scanner-sim's pseudo-terminals), opens those lines without
// modem-line control (a pseudo-terminal has none), and keeps the update services off the
// network (the catalogue is a closed loopback port, reached without any proxy the
// environment names; dfu-util is looked for only at DIR/dfu-util). Unset, nothing changes.
#pragma once

#include "viewmodel/ViewModelDependencies.h"

#include <QProcessEnvironment>

namespace quorvel {

inline constexpr const char* testUsbRootVariable = "QUORVEL_TEST_USB_ROOT";

Dependencies dependenciesFromEnvironment(const QProcessEnvironment& environment);

}  // namespace quorvel
