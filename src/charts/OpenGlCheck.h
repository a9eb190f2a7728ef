// Whether OpenGL can draw here, tried rather than assumed. A display may offer OpenGL and
// still refuse this process a context (an X server with indirect GLX switched off, as a
// remote session meets; a platform without GL), or give one that cannot be made current on
// a surface. Qt's GL window does not survive either (its first paint calls GL through a
// context that is not current), so the chart asks first, and asks again before each frame.
#pragma once

#include <QString>

#include <functional>

class QOpenGLContext;
class QSurface;
class QSurfaceFormat;

namespace quorvel {

enum class OpenGlRefusal {
    none,
    noContext,   // no context could be created
    notCurrent,  // a context, but it could not be made current on the surface
    lost,        // the context went away after it worked
    cannotDrawSeries,  // a context, too old for the series' shaders (the renderer says why)
};

// The two steps a display can refuse, as the chart takes them. Tests replace them to play
// such a display; by default they are QOpenGLContext's own.
struct OpenGlSteps {
    std::function<bool(QOpenGLContext&)> create;
    std::function<bool(QOpenGLContext&, QSurface&)> makeCurrent;
};
// The steps in use, process-wide. Main thread.
OpenGlSteps& openGlSteps();

// Creates a context of `format` sharing with `share` and makes it current on `surface`, or
// on an offscreen surface of that format when there is none; then lets both go.
OpenGlRefusal checkOpenGl(QSurface* surface, const QSurfaceFormat& format, QOpenGLContext* share);
// The same for a context as the chart's window makes it: the default format, sharing with
// the application's global share context, on an offscreen surface.
OpenGlRefusal checkOpenGl();

// What went wrong, as a console line's reason: "no OpenGL context could be created".
QString openGlRefusalText(OpenGlRefusal refusal);

}  // namespace quorvel
