// A calibration file in a folder on a share whose data the test can stop answering, and an
// import of it started on the window's thread: where the tests of an import from a share
// begin (header only; its users link the view model).
#pragma once

#include "support/UnansweringShare.h"
#include "support/Wait.h"

#include "viewmodel/QuorvelViewModel.h"

#include <QCoro/QCoroTask>

#include <filesystem>
#include <memory>
#include <string>

namespace quorvel::testing {

struct CalibrationOnAShare {
    // Mounts the share at <dir>/net and, where it could be mounted, copies `calibration` as
    // probe.csv into the folder `folderName` of its answering folder.
    CalibrationOnAShare(const std::filesystem::path& dir, const std::filesystem::path& calibration,
                        const std::string& folderName = "probes")
        : share(dir / "net", UnansweringShare::Interrupts::honoured, 3 * waitLimit),
          folder(share.answeringFolder() / folderName),
          file(folder / "probe.csv")
    {
        if (!share.isMounted()) return;
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(calibration, file);
    }

    UnansweringShare share;
    std::filesystem::path folder;
    std::filesystem::path file;
};

// Starts "Import CSV..." (its file dialog answers as the test prepared it); the flag turns
// true once the import has ended, whichever way.
inline std::shared_ptr<bool> startImport(QuorvelViewModel& vm)
{
    auto ended = std::make_shared<bool>(false);
    [](QuorvelViewModel& vm, std::shared_ptr<bool> ended) -> QCoro::Task<> {
        co_await vm.importCalibrationCSV();
        *ended = true;
    }(vm, ended);
    return ended;
}

}  // namespace quorvel::testing
