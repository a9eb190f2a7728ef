/*
 * Keeps one top-level window per id, made from its registered factory at the first open and hidden
 * rather than destroyed when closed. open() wraps the factory's content in a QMainWindow that gets
 * the application menus and takes its title and size from sceneFor. It also installs the manager
 * as that window's event filter, so a close schedules one deferred check that emits
 * lastWindowClosed once no window is visible. The windows live until the destructor deletes them.
 */
#include "app/WindowManager.h"

#include <QEvent>
#include <QLayout>
#include <QMainWindow>
#include <QTimer>

#include <algorithm>

namespace quorvel {

WindowManager::WindowManager(std::function<void(QMainWindow&)> addMenus, QObject* parent)
    : QObject(parent), m_addMenus(std::move(addMenus))
{
}

WindowManager::~WindowManager()
{
    // The windows are made without a parent, so the manager deletes them itself. An entry whose
    // window is already gone holds null, and deleting null does nothing.
    for (auto& [id, window] : m_windows)
        delete window.data();
}

WindowManager::Scene WindowManager::sceneFor(const QString& id)
{
    using R = Resizing;
    if (id == WindowId::main) return {QStringLiteral("Quorvel"), {1500, 900}, R::free};
    if (id == WindowId::configureDevice) return {QStringLiteral("Configure Device"), {520, 700}, R::followsContent};
    if (id == WindowId::firmwareUpdate) return {QStringLiteral("Firmware Updater"), {620, 620}, R::followsContent};
    if (id == WindowId::calibrationLibrary) return {QStringLiteral("Calibration Library"), {900, 760}, R::free};
    if (id == WindowId::settings) return {QStringLiteral("Application Settings"), {360, 180}, R::followsContent};
    // An unknown id uses the id itself as its title, 640×480 as its size, and free resizing.
    return {id, {640, 480}, R::free};
}

const QStringList& WindowManager::allIds()
{
    static const QStringList ids{WindowId::main, WindowId::configureDevice, WindowId::firmwareUpdate,
                                 WindowId::calibrationLibrary, WindowId::settings};
    return ids;
}

void WindowManager::registerWindow(const QString& id, WindowFactory factory)
{
    m_factories[id] = std::move(factory);
}

bool WindowManager::isRegistered(const QString& id) const
{
    return m_factories.count(id) != 0;
}

void WindowManager::setContext(WindowContext context)
{
    m_context = std::move(context);
}

void WindowManager::open(const QString& id)
{
    QPointer<QMainWindow>& slot = m_windows[id];
    if (!slot) {
        const auto factory = m_factories.find(id);
        if (factory == m_factories.end()) {
            // Removes the empty slot that operator[] just inserted, so window() returns null for
            // an unregistered id.
            m_windows.erase(id);
            return;
        }
        const Scene scene = sceneFor(id);
        auto* window = new QMainWindow;
        window->setObjectName(id);
        window->setWindowTitle(scene.title);
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        if (m_addMenus) m_addMenus(*window);
        QWidget* content = factory->second(m_context);
        window->setCentralWidget(content);
        if (scene.resizing == Resizing::followsContent) {
            // The main window layout bounds only the minimum; the maximum is the content's
            // plus what the window adds around it (the menu bar).
            window->layout()->activate();
            // For example, if the window's minimum hint is 400×330 and the content's is 400×300,
            // the chrome is 0×30. A content maximum of 600×500 then becomes a window maximum of
            // 600×530, while an unbounded side stays at QWIDGETSIZE_MAX.
            const QSize chrome = window->minimumSizeHint() - content->minimumSizeHint();
            QSize maximum = content->maximumSize();
            if (maximum.width() < QWIDGETSIZE_MAX) maximum.rwidth() += std::max(0, chrome.width());
            if (maximum.height() < QWIDGETSIZE_MAX) maximum.rheight() += std::max(0, chrome.height());
            window->setMaximumSize(maximum.boundedTo(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX)));
        }
        // The default size is only a starting point: the settings scene's 360×180 grows wherever
        // the window's minimum hint is larger.
        window->resize(scene.defaultSize.expandedTo(window->minimumSizeHint()));
        window->installEventFilter(this);
        // Set before windowMade is emitted, so its handlers can already reach the window through
        // window(id).
        slot = window;
        emit windowMade(id);
    }
    QMainWindow* window = slot;
    if (window->isMinimized()) window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
}

QMainWindow* WindowManager::window(const QString& id) const
{
    const auto found = m_windows.find(id);
    return found == m_windows.end() ? nullptr : found->second.data();
}

bool WindowManager::isAnyWindowVisible() const
{
    for (const auto& [id, window] : m_windows)
        if (window && window->isVisible()) return true;
    return false;
}

bool WindowManager::eventFilter(QObject* watched, QEvent* event)
{
    // A close hides the window; whether it was the last one is decided once the hide is
    // done, on a later turn of the event loop.
    if (event->type() == QEvent::Close && !m_checkPending) {
        // Several closes in the same turn of the event loop lead to a single check.
        m_checkPending = true;
        QTimer::singleShot(0, this, &WindowManager::checkLastWindowClosed);
    }
    return QObject::eventFilter(watched, event);
}

void WindowManager::checkLastWindowClosed()
{
    m_checkPending = false;
    if (!isAnyWindowVisible()) emit lastWindowClosed();
}

}  // namespace quorvel
