// A display that offers OpenGL but refuses this process, played through the steps the chart
// takes (charts/OpenGlCheck.h): no context can be created, or one that cannot be made
// current on any surface, or on windows only (an offscreen surface still takes it). The
// real steps come back when the object goes. Also collects what the chart says on the
// console. Header only; its users link the charts.
#pragma once

#include "charts/OpenGlCheck.h"

#include <QOpenGLContext>
#include <QStringList>
#include <QSurface>
#include <QtGlobal>

namespace quorvel::testing {

enum class OpenGlDisplay { refusesContexts, refusesCurrent, refusesCurrentOnWindows, works };

inline const char* describe(OpenGlDisplay display)
{
    switch (display) {
    case OpenGlDisplay::refusesContexts: return "no context can be created";
    case OpenGlDisplay::refusesCurrent: return "a context cannot be made current";
    case OpenGlDisplay::refusesCurrentOnWindows: return "a context cannot be made current on a window";
    case OpenGlDisplay::works: return "OpenGL works";
    }
    return "";
}

class RefusingOpenGl {
public:
    explicit RefusingOpenGl(OpenGlDisplay display = OpenGlDisplay::works) : m_real(openGlSteps()) { set(display); }
    ~RefusingOpenGl() { openGlSteps() = m_real; }
    RefusingOpenGl(const RefusingOpenGl&) = delete;
    RefusingOpenGl& operator=(const RefusingOpenGl&) = delete;

    // From now on, the display behaves so.
    void set(OpenGlDisplay display)
    {
        openGlSteps() = m_real;
        switch (display) {
        case OpenGlDisplay::refusesContexts: openGlSteps().create = [](QOpenGLContext&) { return false; }; break;
        case OpenGlDisplay::refusesCurrent:
            openGlSteps().makeCurrent = [](QOpenGLContext&, QSurface&) { return false; };
            break;
        case OpenGlDisplay::refusesCurrentOnWindows:
            openGlSteps().makeCurrent = [real = m_real.makeCurrent](QOpenGLContext& context, QSurface& surface) {
                return surface.surfaceClass() != QSurface::Window && real(context, surface);
            };
            break;
        case OpenGlDisplay::works: break;
        }
    }

private:
    OpenGlSteps m_real;
};

// The chart's console lines ("Strip chart: ...") while it lives; every other message goes
// where it went before.
class ChartConsole {
public:
    ChartConsole() : m_previous(qInstallMessageHandler(&ChartConsole::handle)) { current() = this; }
    ~ChartConsole()
    {
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    ChartConsole(const ChartConsole&) = delete;
    ChartConsole& operator=(const ChartConsole&) = delete;

    const QStringList& lines() const { return m_lines; }
    // The lines that say the chart is drawn without OpenGL.
    qsizetype withoutOpenGlLines() const
    {
        return m_lines.filter(QStringLiteral("so the chart is drawn without OpenGL")).size();
    }

private:
    static ChartConsole*& current()
    {
        static ChartConsole* console = nullptr;
        return console;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        ChartConsole* console = current();
        if (console && message.startsWith(QStringLiteral("Strip chart: "))) console->m_lines.append(message);
        if (console && console->m_previous) console->m_previous(type, context, message);
    }

    QtMessageHandler m_previous;
    QStringList m_lines;
};

}  // namespace quorvel::testing
