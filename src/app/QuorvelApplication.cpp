#include "app/QuorvelApplication.h"

#include "app/DialogPresenters.h"
#include "app/TerminationSignals.h"
#include "app/TestEnvironment.h"
#include "app/ToolWindows.h"
#include "viewmodel/QuorvelViewModel.h"
#include "windows/main/MainWindow.h"
#include "windows/main/QuorvelMainWindowModel.h"

#include <QAction>
#include <QEvent>
#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>
#include <QProcessEnvironment>
#include <QTimer>

namespace quorvel {

namespace {

struct ToolWindowEntry {
    const char* label;
    const char* objectName;
    const QString& id;
};

}  // namespace

QuorvelApplication::QuorvelApplication(Options options, QObject* parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_delegate(m_options.terminate),
      m_windows([this](QMainWindow& window) { addMenus(window); })
{
    m_windows.registerWindow(WindowId::main, [this](const WindowContext&) -> QWidget* {
        auto* content = new MainWindow(std::make_shared<QuorvelMainWindowModel>(viewModel()),
                                       [this](const QString& id) { openWindow(id); });
        connect(content, &MainWindow::shown, this, &QuorvelApplication::installShutdownHandler);
        return content;
    });
    registerToolWindows(m_windows);
    connect(&m_windows, &WindowManager::lastWindowClosed, &m_delegate, &ApplicationDelegate::requestTermination);
    // Nothing can bring the main window back once it is closed, so closing it quits the way
    // File > Quit does, even while a tool window is still open.
    connect(&m_windows, &WindowManager::windowMade, this, [this](const QString& id) {
        if (id == WindowId::main) m_windows.window(id)->installEventFilter(this);
    });
    // The tool windows go with the application once its shutdown is over, and so does every
    // chooser still running: nothing of the application runs after this to end it later.
    connect(&m_delegate, &ApplicationDelegate::terminated, this, [this] {
        for (const QString& id : WindowManager::allIds()) {
            if (QMainWindow* window = m_windows.window(id)) window->hide();
        }
        if (m_choosers) m_choosers->endChoosersAtQuit();
    });
}

bool QuorvelApplication::eventFilter(QObject* watched, QEvent* event)
{
    // Decided after the close has been handled: a close that was refused leaves the window
    // open, and a minimised window is not a closed one.
    if (event->type() == QEvent::Close && watched == m_windows.window(WindowId::main)) {
        QTimer::singleShot(0, this, [this] {
            const QMainWindow* main = m_windows.window(WindowId::main);
            if (main && !main->isVisible()) m_delegate.requestTermination();
        });
    }
    return QObject::eventFilter(watched, event);
}

QuorvelApplication::~QuorvelApplication() = default;

void QuorvelApplication::launch()
{
    m_windows.open(WindowId::main);
}

QuorvelViewModel& QuorvelApplication::viewModel()
{
    if (!m_viewModel) {
        Dependencies deps = m_options.dependencies();
        m_settingsFile = deps.settingsFile;
        // The window the user works in; never a dialog, which may be on its way out (a file
        // dialog that has just answered is still the active window until it is freed, and
        // would take a new dialog with it).
        const DialogParent parent = [this]() -> QWidget* {
            QWidget* active = QApplication::activeWindow();
            while (qobject_cast<QDialog*>(active))
                active = active->parentWidget() ? active->parentWidget()->window() : nullptr;
            if (active && active->isVisible()) return active;
            return m_windows.window(WindowId::main);
        };
        deps.alerts = std::make_shared<DialogAlertPresenter>(parent);
        ProcessFilePicker::Options choosers;
        choosers.program = m_options.chooserProgram;
        // A chooser belongs to the window whose button asks for it, whichever window is
        // active (a button can be pressed through its accessibility action from another):
        // the log folder's to the main window, a calibration file's to the library.
        choosers.asking = [this](ChooserRequest::Kind kind) -> QWidget* {
            return m_windows.window(kind == ChooserRequest::Kind::file ? WindowId::calibrationLibrary
                                                                       : WindowId::main);
        };
        choosers.frontLimit = m_options.chooserFrontLimit;
        choosers.silenceLimit = m_options.chooserSilenceLimit;
        m_choosers = std::make_shared<ProcessFilePicker>(choosers);
        deps.filePicker = m_choosers;
        deps.urlOpener = std::make_shared<DesktopUrlOpener>();
        const CatalogueEndpoint catalogueEndpoint = deps.catalogueEndpoint;
        const DfuUtilityService::Settings dfuSettings = deps.dfuSettings;
        m_viewModel = std::make_unique<QuorvelViewModel>(std::move(deps));
        m_windows.setContext({m_viewModel.get(), m_settingsFile, [this](const QString& id) { openWindow(id); },
                              catalogueEndpoint, dfuSettings});
    }
    return *m_viewModel;
}

void QuorvelApplication::addMenus(QMainWindow& window)
{
    QMenu* file = window.menuBar()->addMenu(tr("&File"));
    file->setObjectName(QStringLiteral("fileMenu"));
    const ToolWindowEntry entries[] = {
        {"Configure Device...", "fileConfigureDeviceAction", WindowId::configureDevice},
        {"Firmware Updater...", "fileFirmwareUpdaterAction", WindowId::firmwareUpdate},
        {"Calibration Library...", "fileCalibrationLibraryAction", WindowId::calibrationLibrary},
        {nullptr, nullptr, WindowId::main},
        {"Settings...", "fileSettingsAction", WindowId::settings},
    };
    for (const ToolWindowEntry& entry : entries) {
        if (!entry.label) {
            file->addSeparator();
            continue;
        }
        QAction* action = file->addAction(QString::fromLatin1(entry.label));
        action->setObjectName(QString::fromLatin1(entry.objectName));
        // A window whose content is not built yet has nothing to open.
        action->setEnabled(m_windows.isRegistered(entry.id));
        const QString id = entry.id;
        connect(action, &QAction::triggered, this, [this, id] { openWindow(id); });
    }
    file->addSeparator();
    QAction* quit = file->addAction(tr("Quit"));
    quit->setObjectName(QString::fromLatin1(quitActionName));
    quit->setShortcut(QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, &m_delegate, &ApplicationDelegate::requestTermination);
}

void QuorvelApplication::installShutdownHandler()
{
    QPointer<QuorvelApplication> self(this);
    m_delegate.setShutdownHandler([self]() -> QCoro::Task<> {
        if (self) co_await self->runShutdown();
    });
}

QCoro::Task<> QuorvelApplication::runShutdown()
{
    if (m_viewModel) co_await m_viewModel->shutdown();
}

int runApplication(const std::function<void(QuorvelApplication&)>& launched)
{
    TerminationSignals terminationSignals;
    QuorvelApplication::Options options;
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    options.dependencies = [environment] { return dependenciesFromEnvironment(environment); };
    QuorvelApplication quorvel(options);
    QObject::connect(&terminationSignals, &TerminationSignals::terminationRequested, &quorvel.delegate(),
                     &ApplicationDelegate::requestTermination);
    quorvel.launch();
    if (launched) launched(quorvel);
    return QApplication::exec();
}

}  // namespace quorvel
