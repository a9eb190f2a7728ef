// The windows' file and folder choosers, each shown by a process of its own: this
// executable in its chooser mode (ChooserMode.h). Qt's file dialog reads folders on the
// thread that shows it: the folder it opens in (its own remembered one first), a path being
// typed, and, as it closes, it waits for its reader of folders. A folder on a share that
// has stopped answering would hold the window for as long as the share does. In a process
// of its own it holds only the chooser: the window starts it, takes its answer as soon as
// the answer is whole and never waits for the process to end.
//
// Such a process may be unable to end until the share answers. What it shows must not
// stay: a chooser given up (its window closed, the application quitting, a press that
// replaces it, or its own silence) is asked to end, which closes its display connection
// at once however stuck its dialog is; one still running after a short grace (or at the
// application's quit, which no grace outlives) is killed and removed from the display (the
// display server closes its connection, and with it goes every window and any grab of the
// keyboard and pointer it had).
#pragma once

#include "app/ChooserMode.h"
#include "app/DialogPresenters.h"

#include <QPointer>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QProcess;

namespace quorvel {

class ProcessFilePicker : public FilePicker {
public:
    // How long an open chooser has to acknowledge a request to come to the front before it
    // is taken for one that no longer answers.
    static constexpr std::chrono::milliseconds defaultFrontLimit{2000};
    // How long a chooser may leave the window's periodic question unanswered, from its
    // start on, before it is taken for one that has frozen and is given up: frozen, its
    // dialog (shown, or about to be) would stay in front of the window, over the button
    // that would replace it. A chooser takes far less to start. Its
    // dialog looks files up on the thread that answers, so a share that is slow but works
    // (a disk spinning up, a share over a VPN) holds the answer for seconds: such a chooser
    // is waited for, and one that has frozen still goes by itself.
    static constexpr std::chrono::milliseconds defaultSilenceLimit{10000};

    struct Options {
        // The chooser program, started with the chooser mode's arguments; empty means this
        // executable.
        QString program;
        // The window that asks for a chooser of the kind; the chooser is kept over it and
        // ends when it closes.
        std::function<QWidget*(ChooserRequest::Kind)> asking;
        // How long a chooser that is no longer needed has to end before it is removed from
        // the display and killed.
        std::chrono::milliseconds endGrace{1000};
        std::chrono::milliseconds frontLimit = defaultFrontLimit;
        std::chrono::milliseconds silenceLimit = defaultSilenceLimit;
    };

    explicit ProcessFilePicker(Options options);
    ~ProcessFilePicker() override;

    // Asked while a chooser of the kind is open, it brings that one to the front and the
    // new task chooses nothing (the open one's task takes its answer). One that does not
    // acknowledge in time is given up (its task ends with ChooserReplaced) and a new
    // chooser opens for the new task. One that leaves the periodic question unanswered for
    // the silence limit is given up, and its task ends with an exception that says so.
    QCoro::Task<std::optional<QString>> chooseFile(QString title, QStringList nameFilters,
                                                   QString startFolder) override;
    QCoro::Task<std::optional<QString>> chooseFolder(QString title, QString startFolder) override;
    void abandonChoosers() override;
    // For the application's quit, once its shutdown is over: every chooser still running,
    // given up or not, is killed and removed from the display at once. Nothing of the
    // application runs afterwards to end one that has not taken the request to end (a
    // stopped process cannot), and nothing waits for one held by a folder.
    void endChoosersAtQuit();

private:
    class Run;
    // The chooser open of each kind (file, folder). Shared with the tasks, which may
    // outlive the picker.
    using OpenRuns = std::array<std::shared_ptr<Run>, 2>;
    // Every chooser process started, until it has ended and been freed.
    using Processes = std::vector<QPointer<QProcess>>;
    static QCoro::Task<std::optional<QString>> choose(std::shared_ptr<OpenRuns> open,
                                                      std::shared_ptr<Processes> processes, Options options,
                                                      ChooserRequest request);

    Options m_options;
    std::shared_ptr<OpenRuns> m_open = std::make_shared<OpenRuns>();
    std::shared_ptr<Processes> m_processes = std::make_shared<Processes>();
};

}  // namespace quorvel
