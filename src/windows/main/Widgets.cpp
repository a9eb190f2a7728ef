/*
 * Implements the shared helpers: a font-weight change, the status dot's change-only repaint and
 * drawing, the busy bar, and a label that paints an elided copy of its text so its text never sets
 * its width.
 */
#include "windows/main/Widgets.h"

#include <QPainter>

namespace quorvel::ui {

void makeSemibold(QWidget* widget)
{
    QFont font = widget->font();
    font.setWeight(QFont::DemiBold);
    widget->setFont(font);
}

void makeCaption(QWidget* widget, bool semibold)
{
    widget->setFont(layoutFont(TextStyle::caption, semibold ? QFont::DemiBold : QFont::Normal));
    makeSecondary(widget);
}

StatusDot::StatusDot(QWidget* parent) : QWidget(parent)
{
    setFixedSize(12, 12);
}

void StatusDot::setOn(bool on)
{
    // Returning early skips update(), so setting an unchanged state schedules no repaint.
    if (m_on == on) return;
    m_on = on;
    update();
}

void StatusDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor colour = m_on ? QColor(52, 199, 89) : QColor(142, 142, 147);
    if (!m_on) colour.setAlphaF(0.5f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    // The half-pixel inset keeps the antialiased edge inside the 12 x 12 widget: the circle spans
    // 0.5 to 11.5.
    painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

QProgressBar* makeSpinner(QWidget* parent)
{
    auto* spinner = new QProgressBar(parent);
    // A 0-to-0 range makes QProgressBar show a busy animation instead of a fill level.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(40, 10);
    return spinner;
}

ElidedLineLabel::ElidedLineLabel(QWidget* parent) : QLabel(parent)
{
    // The Ignored horizontal policy lets the layout shrink the label below its text's width.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
}

QSize ElidedLineLabel::minimumSizeHint() const
{
    return {0, QLabel::minimumSizeHint().height()};
}

QString ElidedLineLabel::shownText() const
{
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

void ElidedLineLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), Qt::AlignVCenter | Qt::AlignLeft, shownText());
}

}  // namespace quorvel::ui
