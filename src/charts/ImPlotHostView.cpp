#include "charts/ImPlotHostView.h"

#include "charts/ImGuiQtGlue.h"
#include "charts/OpenGlCheck.h"
#include "charts/Plot.h"
#include "charts/StripChartFrame.h"

#include "imgui.h"
#include "backends/imgui_impl_opengl3.h"

#include <QEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QWindow>
#include <QtDebug>

#include <chrono>
#include <mutex>

namespace quorvel {

namespace {

// Orders the creation, selection and destruction of the shared contexts and backends
// between views. Never held together with a view's data mutex. The two contexts, their
// style and the platform glue come and go together, with the first and the last view.
std::mutex sharedContextMutex;
ImGuiContext* sharedImGuiContext = nullptr;
plot::Context* sharedPlotContext = nullptr;
int liveHostViewCount = 0;
// The OpenGL renderer keeps its program, buffers and font texture in the GL context it was
// initialised in: this view's. Views whose contexts share with it use it as it is.
ImPlotHostView* rendererOwner = nullptr;
bool rendererInitFailed = false;

double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char* glslVersionFor(const QOpenGLContext& context)
{
    const QSurfaceFormat format = context.format();
    if (format.profile() == QSurfaceFormat::CoreProfile && format.version() >= qMakePair(3, 2)) return "#version 150";
    return "#version 130";
}

}  // namespace

ImPlotHostView::ImPlotHostView(ChartKind chartKind, QWindow* parent)
    : QOpenGLWindow(QOpenGLWindow::NoPartialUpdate, parent), m_data(chartKind), m_clock(monotonicSeconds)
{
    m_frameTimer.setTimerType(Qt::PreciseTimer);
    m_frameTimer.setInterval(17);
    // 17, 17, 16 ms: sixty frames a second on a millisecond timer.
    connect(&m_frameTimer, &QTimer::timeout, this, [this] {
        m_frameCadence = (m_frameCadence + 1) % 3;
        m_frameTimer.setInterval(m_frameCadence == 2 ? 16 : 17);
        update();
    });
    setupImGui();
    updateRenderingPauseState();
}

ImPlotHostView::~ImPlotHostView()
{
    m_frameTimer.stop();
    if (m_observedTopLevel) m_observedTopLevel->removeEventFilter(this);
    if (QOpenGLContext* gl = context()) disconnect(gl, nullptr, this, nullptr);
    releaseGl();
    if (!m_imguiReady) return;
    std::lock_guard lock(sharedContextMutex);
    if (liveHostViewCount > 0) --liveHostViewCount;
    if (liveHostViewCount == 0) {
        if (sharedImGuiContext) {
            ImGui::SetCurrentContext(sharedImGuiContext);
            shutdownImGuiQtGlue();
        }
        // The plot context first: it lives on top of Dear ImGui's.
        if (sharedPlotContext) {
            plot::DestroyContext(sharedPlotContext);
            sharedPlotContext = nullptr;
        }
        if (sharedImGuiContext) {
            ImGui::DestroyContext(sharedImGuiContext);
            sharedImGuiContext = nullptr;
        }
        rendererInitFailed = false;
    }
    m_imguiReady = false;
}

void ImPlotHostView::setupImGui()
{
    std::lock_guard lock(sharedContextMutex);
    const bool firstView = !sharedImGuiContext;
    if (firstView) {
        IMGUI_CHECKVERSION();
        sharedImGuiContext = ImGui::CreateContext();
        sharedPlotContext = plot::CreateContext();
    }
    ImGui::SetCurrentContext(sharedImGuiContext);
    plot::SetCurrentContext(sharedPlotContext);
    if (firstView) {
        applyStripChartStyle();
        initImGuiQtGlue();
        loadDesktopFont(*this);
    }
    ++liveHostViewCount;
    m_imguiReady = true;
}

ImPlotHostView::SharedContextState ImPlotHostView::sharedContextState()
{
    std::lock_guard lock(sharedContextMutex);
    return SharedContextState{sharedImGuiContext != nullptr, sharedPlotContext != nullptr, liveHostViewCount,
                              rendererOwner != nullptr, sharedImGuiContext != nullptr};
}

// With this view's GL context current. Moves the renderer here when its objects live in a
// context this one cannot see (views in different windows without shared contexts).
bool ImPlotHostView::bindRenderer()
{
    std::lock_guard lock(sharedContextMutex);
    if (rendererOwner == this) return true;
    if (rendererOwner && QOpenGLContext::areSharing(rendererOwner->context(), context())) return true;
    if (rendererInitFailed) return false;
    ImGui::SetCurrentContext(sharedImGuiContext);
    if (rendererOwner) {
        rendererOwner->makeCurrent();
        ImGui_ImplOpenGL3_Shutdown();
        rendererOwner->doneCurrent();
        rendererOwner = nullptr;
        makeCurrent();
    }
    if (!ImGui_ImplOpenGL3_Init(glslVersionFor(*context()))) {
        rendererInitFailed = true;
        qWarning("Strip chart: the OpenGL functions could not be loaded; the chart stays empty.");
        return false;
    }
    rendererOwner = this;
    return true;
}

// Deletes this view's GL objects while their context still exists. A context that cannot be
// made current any more took its objects with it: they are only forgotten then, since a GL
// call through it would go nowhere (or, through Qt's functions made while it was not
// current, to a null pointer).
void ImPlotHostView::releaseGl()
{
    if (context()) {
        makeCurrent();
        if (QOpenGLContext::currentContext() == context()) {
            m_seriesRenderer.release(*context(), m_canvas);
            doneCurrent();
        } else {
            m_seriesRenderer.forget(m_canvas);
        }
    }
    releaseRenderer();
}

// Deletes the renderer's GL objects while their context still exists; the next frame of
// any remaining view sets the renderer up again in its own context.
void ImPlotHostView::releaseRenderer()
{
    std::lock_guard lock(sharedContextMutex);
    if (rendererOwner != this) return;
    makeCurrent();
    // Without its context current, none may be (another view's would lose objects of the
    // same names): the renderer's GL calls then do nothing, as it loads GL itself, through
    // the dispatch that ignores calls without a context; its own state still goes.
    if (QOpenGLContext* current = QOpenGLContext::currentContext(); current && current != context())
        current->doneCurrent();
    ImGui::SetCurrentContext(sharedImGuiContext);
    ImGui_ImplOpenGL3_Shutdown();
    doneCurrent();
    rendererOwner = nullptr;
}

void ImPlotHostView::initializeGL()
{
    m_contextWasMade = true;
    // The window keeps its context for its whole life, and this view lets go of it before
    // the window does: a context that goes before is one that was lost.
    connect(
        context(), &QOpenGLContext::aboutToBeDestroyed, this,
        [this] {
            releaseGl();
            giveUpOpenGl(OpenGlRefusal::lost);
        },
        Qt::DirectConnection);
}

// Before Qt paints: it makes the window's context current without looking whether that
// worked and then calls GL through it, which crashes when it did not. So the context is
// tried here first: the first time on a context like the one Qt will make, on this very
// window; then this window's own, every frame.
bool ImPlotHostView::openGlWorksForThisFrame()
{
    if (hasGivenUpOpenGl()) return false;
    OpenGlRefusal refusal = OpenGlRefusal::none;
    if (!context())
        refusal = checkOpenGl(this, requestedFormat(), shareContext());
    else if (!context()->isValid())
        refusal = m_contextWasMade ? OpenGlRefusal::lost : OpenGlRefusal::noContext;
    else if (!openGlSteps().makeCurrent(*context(), *this))
        refusal = OpenGlRefusal::notCurrent;
    if (refusal == OpenGlRefusal::none) return true;
    giveUpOpenGl(refusal);
    return false;
}

void ImPlotHostView::giveUpOpenGl(OpenGlRefusal refusal)
{
    if (hasGivenUpOpenGl()) return;
    m_openGlRefusal = refusal;
    m_frameTimer.stop();
    emit openGlUnavailable(refusal);
}

void ImPlotHostView::paintGL()
{
    drawFrame();
}

void ImPlotHostView::drawFrame()
{
    // No native window: there is nothing to draw into.
    if (!handle() || !context()) return;
    if (QOpenGLContext::currentContext() != context()) return giveUpOpenGl(OpenGlRefusal::notCurrent);
    QOpenGLFunctions* gl = context()->functions();
    const auto clear = [gl](const ImVec4& colour) {
        gl->glClearColor(colour.x, colour.y, colour.z, colour.w);
        gl->glClear(GL_COLOR_BUFFER_BIT);
    };
    const ImVec4 white(1, 1, 1, 1);
    if (!m_imguiReady) return clear(white);
    {
        std::lock_guard lock(sharedContextMutex);
        if (!sharedImGuiContext || !sharedPlotContext) return clear(white);
        ImGui::SetCurrentContext(sharedImGuiContext);
        plot::SetCurrentContext(sharedPlotContext);
    }
    // The chart window draws no background of its own: this clear is it.
    clear(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]);
    if (!bindRenderer()) return;

    const double now = m_clock();
    double delta = 0;
    if (m_frameClock.isValid()) delta = static_cast<double>(m_frameClock.nsecsElapsed()) * 1e-9;
    m_frameClock.start();

    // A context too old for the series' shaders draws axes without lines: no chart.
    if (!m_seriesRenderer.prepare(*context(), m_canvas)) return giveUpOpenGl(OpenGlRefusal::cannotDrawSeries);
    ImGui_ImplOpenGL3_NewFrame();
    newImGuiQtGlueFrame(*this, delta);
    ImGui::NewFrame();
    drawStripChartWindow(m_data, now, &m_canvas);
    ImGui::Render();
    // The series image first, then the frame that shows it.
    m_seriesRenderer.draw(*context(), m_canvas, defaultFramebufferObject());
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

QImage ImPlotHostView::drawFrameToImage()
{
    if (!handle() || !isValid() || hasGivenUpOpenGl()) return {};
    if (!openGlSteps().makeCurrent(*context(), *this)) {
        giveUpOpenGl(OpenGlRefusal::notCurrent);
        return {};
    }
    makeCurrent();  // and the framebuffer bound
    drawFrame();
    // Read from the back buffer just drawn, before any swap can replace it.
    const QSize pixels = size() * devicePixelRatio();
    QImage image(pixels, QImage::Format_RGBA8888);
    QOpenGLFunctions* gl = context()->functions();
    gl->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    gl->glReadPixels(0, 0, pixels.width(), pixels.height(), GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
    doneCurrent();
    image = image.mirrored().convertToFormat(QImage::Format_RGB32);
    image.setDevicePixelRatio(devicePixelRatio());
    return image;
}

void ImPlotHostView::appendReadingsWithTimestamps(std::span<const std::uint32_t> timestampsMs,
                                                  std::span<const float> interleavedValues, std::int64_t count,
                                                  std::int64_t channelCount)
{
    if (m_data.appendReadingsWithTimestamps(timestampsMs, interleavedValues, count, channelCount) > 0)
        emit samplesAppended();
}

void ImPlotHostView::resetChartDataForKind(ChartKind kind)
{
    m_data.resetChartDataForKind(kind);
}

void ImPlotHostView::setChartKind(ChartKind kind)
{
    m_data.setChartKind(kind);
}

void ImPlotHostView::configureCalibratedAutoScale(bool autoScale, double angleMin, double angleMax, double velocityMin,
                                                  double velocityMax)
{
    m_data.configureCalibratedAutoScale(autoScale, angleMin, angleMax, velocityMin, velocityMax);
}

void ImPlotHostView::setRenderingPaused(bool paused)
{
    m_renderingPaused = paused;
    updateRenderingPauseState();
}

void ImPlotHostView::updateRenderingPauseState()
{
    attachWindowObservers();
    // Hidden, unmapped or fully covered: not exposed. Without a native window (none made
    // yet, or destroyed with its top-level's) nothing can be drawn.
    bool paused = m_renderingPaused || hasGivenUpOpenGl() || !handle() || !isVisible() || !isExposed();
    if (const QWindow* top = m_observedTopLevel.data(); top && top != this) {
        if (top->windowStates() & Qt::WindowMinimized) paused = true;
        if (!top->isVisible() || !top->isExposed()) paused = true;
    }
    if (paused) {
        m_frameTimer.stop();
    } else if (!m_frameTimer.isActive()) {
        m_frameClock.invalidate();  // the first frame after a pause steps 1/60 s, not the pause
        m_frameTimer.start();
    }
}

// Embedded in a widget, this window's parents are native widget windows; the top-level one
// says whether the user can see the chart (minimised, hidden). Followed again on every
// check, as the widget hierarchy may re-parent this window.
void ImPlotHostView::attachWindowObservers()
{
    QWindow* top = this;
    while (QWindow* parent = top->parent())
        top = parent;
    if (m_observedTopLevel == top) return;
    if (m_observedTopLevel) m_observedTopLevel->removeEventFilter(this);
    m_observedTopLevel = top;
    if (top != this) top->installEventFilter(this);
}

bool ImPlotHostView::event(QEvent* event)
{
    // A close from the window manager destroys the native windows at once, while events
    // queued for this window before it (its first expose among them) still arrive. Passed
    // on, each would make a GL context without a surface and draw into it.
    if (!handle()) {
        switch (event->type()) {
        case QEvent::Expose:
        case QEvent::Paint:
        case QEvent::UpdateRequest:
        case QEvent::Resize: updateRenderingPauseState(); return true;
        default: break;
        }
    }
    // What makes Qt paint reaches it only while GL works.
    const bool paints = event->type() == QEvent::Paint || event->type() == QEvent::UpdateRequest ||
                        (event->type() == QEvent::Expose && isExposed());
    if (paints && !openGlWorksForThisFrame()) {
        updateRenderingPauseState();
        return true;
    }
    const bool handled = QOpenGLWindow::event(event);
    switch (event->type()) {
    case QEvent::Expose:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
    case QEvent::PlatformSurface: updateRenderingPauseState(); break;
    default: break;
    }
    return handled;
}

bool ImPlotHostView::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::WindowStateChange:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Expose:
        if (watched == m_observedTopLevel) updateRenderingPauseState();
        break;
    default: break;
    }
    return QOpenGLWindow::eventFilter(watched, event);
}

}  // namespace quorvel
