// Keeps a series canvas as an OpenGL texture and applies each frame's update to it: the
// changed columns are cleared and the new line segments drawn as plain one-pixel GL_LINES
// (one vertex per point, indexed), from vertex and index buffers that are kept and only
// grow. The plot then shows the texture through Dear ImGui like any image.
#pragma once

#include "charts/SeriesCanvas.h"

class QOpenGLContext;

namespace quorvel {

class SeriesCanvasRenderer {
public:
    SeriesCanvasRenderer() = default;
    SeriesCanvasRenderer(const SeriesCanvasRenderer&) = delete;
    SeriesCanvasRenderer& operator=(const SeriesCanvasRenderer&) = delete;

    // All with `context` current. Gives the canvas its texture, so the frame built next can
    // show it; false when the GL objects cannot be made (the chart then shows no series).
    bool prepare(QOpenGLContext& context, plot::SeriesCanvas& canvas);
    // Applies the canvas's pending update; leaves the framebuffer `targetFramebuffer` bound.
    void draw(QOpenGLContext& context, plot::SeriesCanvas& canvas, unsigned int targetFramebuffer);
    // Deletes the GL objects while their context still exists; the canvas must redraw.
    void release(QOpenGLContext& context, plot::SeriesCanvas& canvas);
    // Forgets the GL objects of a context that cannot be made current any more (they went
    // with it); the canvas must redraw.
    void forget(plot::SeriesCanvas& canvas);

private:
    bool createProgram(QOpenGLContext& context);

    bool m_failed = false;
    unsigned int m_texture = 0;
    unsigned int m_framebuffer = 0;
    unsigned int m_program = 0;
    unsigned int m_vertexArray = 0;
    unsigned int m_vertexBuffer = 0;
    unsigned int m_indexBuffer = 0;
    int m_transformLocation = -1;
    int m_colourLocation = -1;
    int m_textureWidth = 0;
    int m_textureHeight = 0;
    long long m_vertexCapacity = 0;  // bytes
    long long m_indexCapacity = 0;
};

}  // namespace quorvel
