// The application's windows, each opened by its id. A window is made the first time it is
// opened and hidden, not destroyed, when closed, so opening it again brings back the same
// window with its state; opening one that is already open brings it to the front.
#pragma once

#include "services/CatalogueEndpoint.h"
#include "services/DfuUtilityService.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <functional>
#include <map>

class QMainWindow;
class QMenuBar;
class QWidget;

namespace quorvel {

class QuorvelViewModel;

namespace WindowId {
inline const QString main = QStringLiteral("main");
inline const QString configureDevice = QStringLiteral("configure-device");
inline const QString firmwareUpdate = QStringLiteral("firmware-update");
inline const QString calibrationLibrary = QStringLiteral("calibration-library");
inline const QString settings = QStringLiteral("settings");
}  // namespace WindowId

// What a window's content is given when it is made.
struct WindowContext {
    // The application's one view model (made before any window).
    QuorvelViewModel* viewModel = nullptr;
    // The preferences file the view model uses; empty means the user's own.
    QString settingsFile;
    // Opens (or raises) another window by its id.
    std::function<void(const QString& id)> openWindow;
    // Where the view model fetches firmware from and how it runs dfu-util; the firmware
    // window uses the same.
    CatalogueEndpoint catalogueEndpoint = CatalogueEndpoint::production();
    DfuUtilityService::Settings dfuSettings;
};

// Makes a window's content; the window manager puts it into a top-level window.
using WindowFactory = std::function<QWidget*(const WindowContext&)>;

class WindowManager : public QObject {
    Q_OBJECT
public:
    // How a window's size may change.
    enum class Resizing {
        free,            // any size down to the content's minimum
        followsContent,  // only within the content's minimum and maximum sizes
    };
    struct Scene {
        QString title;
        QSize defaultSize;
        Resizing resizing = Resizing::free;
    };

    // `addMenus` puts the application's menus into each new window.
    explicit WindowManager(std::function<void(QMainWindow&)> addMenus, QObject* parent = nullptr);
    ~WindowManager() override;

    // The five windows of the application, with their titles, default sizes and resizing.
    static Scene sceneFor(const QString& id);
    static const QStringList& allIds();

    // Registers the content of the window with this id; a later registration replaces it.
    void registerWindow(const QString& id, WindowFactory factory);
    bool isRegistered(const QString& id) const;

    // Called once the view model exists; windows opened before that get no context.
    void setContext(WindowContext context);

    // Opens the window (making it at the first open) or brings it to the front. An id
    // without a registered content does nothing.
    void open(const QString& id);
    // The window of this id when it has been made.
    QMainWindow* window(const QString& id) const;
    bool isAnyWindowVisible() const;

signals:
    // Every window has been closed (hidden); the application then quits.
    void lastWindowClosed();
    void windowMade(const QString& id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void checkLastWindowClosed();

    std::function<void(QMainWindow&)> m_addMenus;
    std::map<QString, WindowFactory> m_factories;
    std::map<QString, QPointer<QMainWindow>> m_windows;
    WindowContext m_context;
    bool m_checkPending = false;
};

}  // namespace quorvel
