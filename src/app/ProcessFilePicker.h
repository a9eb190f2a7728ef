// The windows' file and folder choosers, each shown by a process of its own: this
// executable in its chooser mode (ChooserMode.h). Qt's file dialog reads folders on the
// thread that shows it: the folder it opens in (its own remembered one first), a path being
// typed, and, as it closes, it waits for its reader of folders. A folder on a share that
// has stopped answering would hold the window for as long as the share does. In a process
// of its own it holds only the chooser: the window starts it, reads its answer as it
// comes and never waits for it to end.
#pragma once

#include "app/ChooserMode.h"
#include "app/DialogPresenters.h"

#include <array>
#include <chrono>
#include <memory>

namespace quorvel {

class ProcessFilePicker : public FilePicker {
public:
    struct Options {
        // The chooser program, started with the chooser mode's arguments; empty means this
        // executable.
        QString program;
        // The window a chooser is kept over.
        DialogParent parent;
        // How long a chooser that is no longer needed has to end before it is killed.
        std::chrono::milliseconds endGrace{1000};
    };

    explicit ProcessFilePicker(Options options);
    ~ProcessFilePicker() override;

    // A second chooser of a kind asked for while one is open chooses nothing.
    QCoro::Task<std::optional<QString>> chooseFile(QString title, QStringList nameFilters) override;
    QCoro::Task<std::optional<QString>> chooseFolder(QString title, QString startFolder) override;
    void abandonChoosers() override;

private:
    class Run;
    QCoro::Task<std::optional<QString>> choose(ChooserRequest request);

    Options m_options;
    // The chooser open of each kind (file, folder).
    std::array<std::shared_ptr<Run>, 2> m_open;
};

}  // namespace quorvel
