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

private:
    bool createProgram(QOpenGLContext& context);

    bool failed_ = false;
    unsigned int texture_ = 0;
    unsigned int framebuffer_ = 0;
    unsigned int program_ = 0;
    unsigned int vertexArray_ = 0;
    unsigned int vertexBuffer_ = 0;
    unsigned int indexBuffer_ = 0;
    int transformLocation_ = -1;
    int colourLocation_ = -1;
    int textureWidth_ = 0;
    int textureHeight_ = 0;
    long long vertexCapacity_ = 0;  // bytes
    long long indexCapacity_ = 0;
};

}  // namespace quorvel
