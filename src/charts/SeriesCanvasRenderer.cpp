/*
 * Keeps a series canvas's pixels in an OpenGL texture and applies each pending canvas update to
 * it. prepare must run first with the context current: on its first successful call it checks the
 * GL version, builds a one-colour line program, creates the texture, framebuffer, vertex array and
 * buffers, and invalidates the canvas. draw then reallocates the texture when the ring size
 * changes, uploads the update's geometry into buffers that only grow, and for each ring piece
 * clears a scissored column span and draws every colour batch as GL_LINES. release deletes the
 * objects, while forget only drops their names; both invalidate the canvas.
 */
#include "charts/SeriesCanvasRenderer.h"

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QtDebug>

#include <algorithm>
#include <cstdint>

namespace quorvel {

namespace {

// Picks the GLSL version line: 3.00 ES with mediump floats on GLES, 1.50 for a 3.2 or later core
// profile, else 1.30, which already has the in and out qualifiers both sources use.
QByteArray shaderHeader(const QOpenGLContext& context)
{
    if (context.isOpenGLES()) return "#version 300 es\nprecision mediump float;\n";
    const QSurfaceFormat format = context.format();
    if (format.profile() == QSurfaceFormat::CoreProfile && format.version() >= qMakePair(3, 2)) return "#version 150\n";
    return "#version 130\n";
}

// Canvas pixels in, clip space out: x * transform.x + transform.z, y * transform.y + transform.w.
constexpr const char* vertexSource = R"(
in vec2 position;
uniform vec4 transform;
void main() {
    gl_Position = vec4(position * transform.xy + transform.zw, 0.0, 1.0);
}
)";

// Every fragment of a batch takes the batch's colour uniform as it is, and draw turns blending
// off, so overlapping lines simply overwrite each other.
constexpr const char* fragmentSource = R"(
uniform vec4 colour;
out vec4 fragColour;
void main() {
    fragColour = colour;
}
)";

// Returns the shader name, or 0 after logging at most 511 characters of the info log and deleting
// the shader; callers test only for 0.
GLuint compile(QOpenGLExtraFunctions& gl, GLenum type, const QByteArray& source)
{
    const GLuint shader = gl.glCreateShader(type);
    const char* text = source.constData();
    gl.glShaderSource(shader, 1, &text, nullptr);
    gl.glCompileShader(shader);
    GLint ok = 0;
    gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[512] = {};
        gl.glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        qWarning("Strip chart: a line shader did not compile: %s", log);
        gl.glDeleteShader(shader);
        return 0;
    }
    return shader;
}

}  // namespace

bool SeriesCanvasRenderer::createProgram(QOpenGLContext& context)
{
    QOpenGLExtraFunctions& gl = *context.extraFunctions();
    const QByteArray header = shaderHeader(context);
    const GLuint vs = compile(gl, GL_VERTEX_SHADER, header + vertexSource);
    // The fragment shader is compiled only after the vertex shader succeeds, and a vertex shader
    // left without a partner is deleted so that it does not leak.
    const GLuint fs = vs ? compile(gl, GL_FRAGMENT_SHADER, header + fragmentSource) : 0;
    if (!vs || !fs) {
        if (vs) gl.glDeleteShader(vs);
        return false;
    }
    m_program = gl.glCreateProgram();
    gl.glAttachShader(m_program, vs);
    gl.glAttachShader(m_program, fs);
    // Must come before linking to take effect, and it matches attribute 0 as set up in prepare.
    gl.glBindAttribLocation(m_program, 0, "position");
    gl.glLinkProgram(m_program);
    // Deleting after the link is allowed because the program keeps its attached shaders alive
    // until it is deleted itself.
    gl.glDeleteShader(vs);
    gl.glDeleteShader(fs);
    GLint ok = 0;
    gl.glGetProgramiv(m_program, GL_LINK_STATUS, &ok);
    if (!ok) {
        qWarning("Strip chart: the line shaders did not link.");
        gl.glDeleteProgram(m_program);
        m_program = 0;
        return false;
    }
    m_transformLocation = gl.glGetUniformLocation(m_program, "transform");
    m_colourLocation = gl.glGetUniformLocation(m_program, "colour");
    return true;
}

bool SeriesCanvasRenderer::prepare(QOpenGLContext& context, plot::SeriesCanvas& canvas)
{
    // m_failed is only ever set, so after one failure this renderer never tries again, and forget
    // does not clear it.
    if (m_failed) return false;
    if (!m_program) {
        // Desktop contexts below 3.0 are refused, since vertex arrays and framebuffer objects are
        // used through the core calls below.
        if (!context.isOpenGLES() && context.format().version() < qMakePair(3, 0)) {
            m_failed = true;
            qWarning("Strip chart: OpenGL 3 is needed to draw the series.");
            return false;
        }
        if (!createProgram(context)) {
            m_failed = true;
            return false;
        }
        QOpenGLExtraFunctions& gl = *context.extraFunctions();
        gl.glGenTextures(1, &m_texture);
        gl.glGenFramebuffers(1, &m_framebuffer);
        gl.glGenVertexArrays(1, &m_vertexArray);
        gl.glGenBuffers(1, &m_vertexBuffer);
        gl.glGenBuffers(1, &m_indexBuffer);
        gl.glBindVertexArray(m_vertexArray);
        gl.glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
        gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer);
        gl.glEnableVertexAttribArray(0);
        // Attribute 0 reads tightly packed ImVec2 pairs from offset 0; the element buffer bound
        // above while the vertex array was bound stays recorded in it.
        gl.glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(ImVec2), nullptr);
        gl.glBindVertexArray(0);
        gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
        // Zero sizes make the first draw allocate the texture and both buffers, and the
        // invalidation makes that first update cover the whole canvas.
        m_textureWidth = m_textureHeight = 0;
        m_vertexCapacity = m_indexCapacity = 0;
        canvas.invalidate();
    }
    // The GL name travels through uintptr_t so Dear ImGui can show the texture as an image.
    canvas.texture = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(m_texture));
    return true;
}

void SeriesCanvasRenderer::draw(QOpenGLContext& context, plot::SeriesCanvas& canvas, unsigned int targetFramebuffer)
{
    // With no program or nothing pending, the texture keeps what it already shows.
    if (!m_program || !canvas.pending()) return;
    const plot::CanvasUpdate& u = canvas.update();
    QOpenGLExtraFunctions& gl = *context.extraFunctions();

    bool complete = true;
    // Storage is reallocated only when the size changes, for example from 1200x400 to 1300x400,
    // and a new image starts out undefined, which is why it is cleared right after.
    if (u.ringWidth != m_textureWidth || u.height != m_textureHeight) {
        gl.glBindTexture(GL_TEXTURE_2D, m_texture);
        gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, u.ringWidth, u.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        // One texel per screen pixel, and the ring repeats sideways.
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        gl.glBindTexture(GL_TEXTURE_2D, 0);
        gl.glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
        gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_texture, 0);
        complete = gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        m_textureWidth = u.ringWidth;
        m_textureHeight = u.height;
        gl.glClearColor(0, 0, 0, 0);
        gl.glDisable(GL_SCISSOR_TEST);
        gl.glClear(GL_COLOR_BUFFER_BIT);
        // A new image holds nothing of earlier frames.
        if (!u.redrawAll) canvas.invalidate();
    }
    gl.glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    // On an incomplete framebuffer the size is reset so that the next update tries the allocation
    // again, and the update is marked drawn so it is not replayed.
    if (!complete) {
        gl.glBindFramebuffer(GL_FRAMEBUFFER, targetFramebuffer);
        m_textureWidth = m_textureHeight = 0;
        canvas.markDrawn();
        return;
    }

    // Upload into the kept buffers; they grow, never shrink, so a steady chart allocates
    // nothing from frame to frame.
    gl.glBindVertexArray(m_vertexArray);
    const auto vertexBytes = static_cast<long long>(u.geometry.vertices.size() * sizeof(ImVec2));
    const auto indexBytes = static_cast<long long>(u.geometry.indices.size() * sizeof(std::uint32_t));
    gl.glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    // Capacity doubles past the need, with a 64 KiB floor: 10000 vertices take 80000 bytes and
    // give a capacity of 160000, so a later 12000-vertex update still fits.
    if (vertexBytes > m_vertexCapacity) {
        m_vertexCapacity = std::max(vertexBytes * 2, 64LL * 1024);
        gl.glBufferData(GL_ARRAY_BUFFER, m_vertexCapacity, nullptr, GL_DYNAMIC_DRAW);
    }
    if (vertexBytes > 0) gl.glBufferSubData(GL_ARRAY_BUFFER, 0, vertexBytes, u.geometry.vertices.data());
    if (indexBytes > m_indexCapacity) {
        m_indexCapacity = std::max(indexBytes * 2, 64LL * 1024);
        gl.glBufferData(GL_ELEMENT_ARRAY_BUFFER, m_indexCapacity, nullptr, GL_DYNAMIC_DRAW);
    }
    if (indexBytes > 0) gl.glBufferSubData(GL_ELEMENT_ARRAY_BUFFER, 0, indexBytes, u.geometry.indices.data());

    // The viewport spans the whole ring texture, and only the scissor limits each piece's clear
    // and draw.
    gl.glViewport(0, 0, u.ringWidth, u.height);
    gl.glDisable(GL_BLEND);
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDisable(GL_STENCIL_TEST);
    gl.glDisable(GL_CULL_FACE);
    gl.glEnable(GL_SCISSOR_TEST);
    gl.glClearColor(0, 0, 0, 0);
    gl.glUseProgram(m_program);

    const long long ring = u.ringWidth;
    for (const auto& piece : u.ringPieces()) {
        if (piece.width <= 0) continue;
        gl.glScissor(static_cast<GLint>(piece.texel), 0, static_cast<GLsizei>(piece.width), u.height);
        gl.glClear(GL_COLOR_BUFFER_BIT);
        // Maps canvas x to texel x plus the piece's shift and y from 0 to the height onto bottom
        // to top: with a ring of 1000 and a shift of 250, x 0 gives clip -0.5, that is texel 250.
        gl.glUniform4f(m_transformLocation, static_cast<float>(2.0 / ring), static_cast<float>(2.0 / u.height),
                       static_cast<float>(2.0 * piece.shift / ring - 1.0), -1.0f);
        for (const plot::CanvasUpdate::Batch& batch : u.batches) {
            if (batch.indexCount <= 0) continue;
            gl.glUniform4f(m_colourLocation, batch.colour.x, batch.colour.y, batch.colour.z, batch.colour.w);
            // Every batch draws from the one shared index buffer; the offset is in bytes,
            // firstIndex times 4.
            gl.glDrawElements(
                GL_LINES, batch.indexCount, GL_UNSIGNED_INT,
                reinterpret_cast<const void*>(static_cast<std::uintptr_t>(batch.firstIndex) * sizeof(std::uint32_t)));
        }
    }

    // Resets the state changed above and binds the caller's framebuffer again, as the header
    // promises.
    gl.glUseProgram(0);
    gl.glBindVertexArray(0);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, targetFramebuffer);
    canvas.markDrawn();
}

void SeriesCanvasRenderer::release(QOpenGLContext& context, plot::SeriesCanvas& canvas)
{
    // The texture is cleared before the early return, so the plot never shows a name that is about
    // to be deleted.
    canvas.texture = nullptr;
    canvas.invalidate();
    if (!m_program) return;
    QOpenGLExtraFunctions& gl = *context.extraFunctions();
    gl.glDeleteProgram(m_program);
    gl.glDeleteTextures(1, &m_texture);
    gl.glDeleteFramebuffers(1, &m_framebuffer);
    gl.glDeleteVertexArrays(1, &m_vertexArray);
    gl.glDeleteBuffers(1, &m_vertexBuffer);
    gl.glDeleteBuffers(1, &m_indexBuffer);
    forget(canvas);
}

// Makes no GL calls; with m_program back at 0, the next prepare builds every object anew.
void SeriesCanvasRenderer::forget(plot::SeriesCanvas& canvas)
{
    canvas.texture = nullptr;
    canvas.invalidate();
    m_program = m_texture = m_framebuffer = m_vertexArray = m_vertexBuffer = m_indexBuffer = 0;
    m_textureWidth = m_textureHeight = 0;
    m_vertexCapacity = m_indexCapacity = 0;
}

}  // namespace quorvel
