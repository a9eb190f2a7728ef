// A view model's dependencies for a benchmark: settings and calibration folder under `dir`,
// a console that writes nothing, a catalogue host on a closed loopback port and no dfu-util,
// so a run never leaves the machine. Callers set the timers and discovery they measure.
#pragma once

#include "viewmodel/ViewModelDependencies.h"

#include <QString>

#include <filesystem>
#include <memory>

namespace quorvel {

inline Dependencies quietBenchDependencies(const std::filesystem::path& dir)
{
    struct QuietConsole : ConsoleSink {
        void writeLine(const QString&) override {}
    };
    Dependencies deps;
    deps.settingsFile = QString::fromStdString((dir / "settings.ini").string());
    deps.calibrationFolder = dir / "calibrations";
    deps.console = std::make_shared<QuietConsole>();
    deps.catalogueEndpoint.host = QStringLiteral("127.0.0.1");
    deps.catalogueEndpoint.port = 9;
    deps.dfuSettings.executableCandidates = {QString::fromStdString((dir / "no-dfu-util").string())};
    return deps;
}

}  // namespace quorvel
