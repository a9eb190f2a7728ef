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
    painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

QProgressBar* makeSpinner(QWidget* parent)
{
    auto* spinner = new QProgressBar(parent);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(40, 10);
    return spinner;
}

}  // namespace quorvel::ui
