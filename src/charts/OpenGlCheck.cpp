/*
 * Tries OpenGL for real: creates a throwaway context, makes it current on a given or offscreen
 * surface, then releases it, reporting the first step that failed. Both steps run through the
 * process-wide openGlSteps table, so a test can swap in refusals without a real display.
 */
#include "charts/OpenGlCheck.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QSurfaceFormat>

#include <memory>

namespace quorvel {

OpenGlSteps& openGlSteps()
{
    // Built on the first call as a function-local static; by default each step just forwards to
    // QOpenGLContext.
    static OpenGlSteps steps{
        [](QOpenGLContext& context) { return context.create(); },
        [](QOpenGLContext& context, QSurface& surface) { return context.makeCurrent(&surface); },
    };
    return steps;
}

OpenGlRefusal checkOpenGl(QSurface* surface, const QSurfaceFormat& format, QOpenGLContext* share)
{
    QOpenGLContext context;
    context.setFormat(format);
    context.setShareContext(share);
    if (!openGlSteps().create(context)) return OpenGlRefusal::noContext;
    // Declared after the context, so the offscreen surface is destroyed before the context at
    // return.
    std::unique_ptr<QOffscreenSurface> offscreen;
    if (!surface) {
        offscreen = std::make_unique<QOffscreenSurface>();
        // Takes the format the context actually got, not the requested one, so the surface matches
        // it.
        offscreen->setFormat(context.format());
        offscreen->create();
        surface = offscreen.get();
    }
    if (!openGlSteps().makeCurrent(context, *surface)) return OpenGlRefusal::notCurrent;
    // Released before the context is destroyed at scope end.
    context.doneCurrent();
    return OpenGlRefusal::none;
}

OpenGlRefusal checkOpenGl()
{
    return checkOpenGl(nullptr, QSurfaceFormat::defaultFormat(), QOpenGLContext::globalShareContext());
}

QString openGlRefusalText(OpenGlRefusal refusal)
{
    switch (refusal) {
    case OpenGlRefusal::none: return QStringLiteral("OpenGL works");
    case OpenGlRefusal::noContext: return QStringLiteral("no OpenGL context could be created");
    case OpenGlRefusal::notCurrent: return QStringLiteral("the OpenGL context could not be made current");
    case OpenGlRefusal::lost: return QStringLiteral("the OpenGL context was lost");
    case OpenGlRefusal::cannotDrawSeries: return QStringLiteral("OpenGL cannot draw the chart's lines here");
    }
    // Reached only for a value outside the enumerators; it yields an empty string.
    return {};
}

}  // namespace quorvel
