// The application object: the delegate that decides termination, the one view model (made
// when the main window's content is first built), the five windows opened by id and the
// File menu that opens them. It holds no logic of its own beyond this wiring.
#pragma once

#include "app/ApplicationDelegate.h"
#include "app/ProcessFilePicker.h"
#include "app/WindowManager.h"
#include "viewmodel/ViewModelDependencies.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

class QMainWindow;

namespace quorvel {

class QuorvelViewModel;

class QuorvelApplication : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Builds the view model's dependencies; the alerts, the file choosers and the URL
        // opener are then always the application's own.
        std::function<Dependencies()> dependencies = [] { return Dependencies{}; };
        // Ends the application after the shutdown (default: exit the event loop).
        std::function<void()> terminate;
        // The program that shows the file and folder choosers in its chooser mode (empty:
        // this executable), how long an open one has to come to the front when asked, and
        // how long one may stay silent before it is given up.
        QString chooserProgram;
        std::chrono::milliseconds chooserFrontLimit = ProcessFilePicker::defaultFrontLimit;
        std::chrono::milliseconds chooserSilenceLimit = ProcessFilePicker::defaultSilenceLimit;
    };

    explicit QuorvelApplication(Options options, QObject* parent = nullptr);
    ~QuorvelApplication() override;

    // Opens the launch window.
    void launch();
    void openWindow(const QString& id) { m_windows.open(id); }

    ApplicationDelegate& delegate() { return m_delegate; }
    WindowManager& windows() { return m_windows; }
    // Null until the main window's content has been built.
    QuorvelViewModel* viewModelIfMade() const { return m_viewModel.get(); }
    // The File > Quit action of a window (for tests and assistive technology).
    static constexpr const char* quitActionName = "fileQuitAction";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QuorvelViewModel& viewModel();
    void addMenus(QMainWindow& window);
    void installShutdownHandler();
    QCoro::Task<> runShutdown();

    Options m_options;
    ApplicationDelegate m_delegate;
    std::unique_ptr<QuorvelViewModel> m_viewModel;
    std::shared_ptr<ProcessFilePicker> m_choosers;  // the view model's, once it is made
    QString m_settingsFile;
    // After the view model, so every window (and its chart views) goes first.
    WindowManager m_windows;
};

// The application in this process as its executable runs it, in a QApplication made by the
// caller: terminating signals answered the orderly way, the dependencies the environment
// names (TestEnvironment.h), the launch window; then the event loop until the quit, whose
// exit code it returns. `launched` is called once the launch window is open.
int runApplication(const std::function<void(QuorvelApplication&)>& launched = {});

}  // namespace quorvel
