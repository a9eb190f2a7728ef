/*
 * Does the platform backend's work for a chart from its Qt window. Init and shutdown only set and
 * clear the backend name, and the per-frame call sets display size, framebuffer scale and time
 * step. Every function works on whichever Dear ImGui context is current, so the caller must make
 * the chart context current first. The font loader asks fontconfig for a file and adds it to the
 * atlas at device resolution.
 */
#include "charts/ImGuiQtGlue.h"

#include "imgui.h"

#include <QFileInfo>
#include <QFontInfo>
#include <QGuiApplication>
#include <QWindow>

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>

namespace quorvel {

void initImGuiQtGlue()
{
    ImGui::GetIO().BackendPlatformName = "quorvel_qt_glue";
}

namespace {

// The file fontconfig picks for this family and weight, or an empty text.
QByteArray fontFileFor(const QFont& font)
{
    FcPattern* pattern = FcPatternCreate();
    const QByteArray family = font.family().toUtf8();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.constData()));
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
    // The config and default substitutions fill in the pattern before matching, so FcFontMatch
    // compares against the same complete request the desktop would make.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    QByteArray path;
    FcChar8* file = nullptr;
    // The file string belongs to match, so it is copied into path before match is destroyed below.
    if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch)
        path = reinterpret_cast<const char*>(file);
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return path;
}

}  // namespace

void loadDesktopFont(const QWindow& window)
{
    const QFont font = QGuiApplication::font();
    const QByteArray path = fontFileFor(font);
    const QString suffix = QFileInfo(QString::fromLocal8Bit(path)).suffix().toLower();
    // AddFontFromFileTTF reads only TrueType and OpenType files, so any other format, or no match
    // at all, keeps Dear ImGui's own font.
    if (path.isEmpty() || (suffix != QLatin1String("ttf") && suffix != QLatin1String("otf"))) return;
    ImGuiIO& io = ImGui::GetIO();
    // A ratio below 1 counts as 1. For example, ratio 2 and a pixel size of 13 give a 26-pixel
    // atlas font that is drawn at a global scale of 0.5, which is 13 logical pixels.
    const float ratio = std::max(1.0f, static_cast<float>(window.devicePixelRatio()));
    // The pixel size is floored at 11, so a tiny or unset size still gives a readable font.
    const auto pixels = static_cast<float>(std::max(QFontInfo(font).pixelSize(), 11));
    ImFontConfig config;
    config.OversampleH = 2;
    if (!io.Fonts->AddFontFromFileTTF(path.constData(), pixels * ratio, &config)) return;
    // The atlas holds device pixels; layout stays in logical pixels.
    io.FontGlobalScale = 1.0f / ratio;
}

void shutdownImGuiQtGlue()
{
    ImGui::GetIO().BackendPlatformName = nullptr;
}

void newImGuiQtGlueFrame(const QWindow& window, double deltaSec)
{
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(static_cast<float>(window.width()), static_cast<float>(window.height()));
    const auto scale = static_cast<float>(window.devicePixelRatio());
    // A non-positive ratio falls back to 1 on both axes.
    io.DisplayFramebufferScale = ImVec2(scale > 0 ? scale : 1.0f, scale > 0 ? scale : 1.0f);
    const auto dt = static_cast<float>(deltaSec);
    io.DeltaTime = std::isfinite(dt) && dt > 0 ? dt : 1.0f / 60.0f;
}

}  // namespace quorvel
