#include "windows/firmware/FirmwareNotice.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace quorvel {

namespace {

void setTextColour(QLabel* label, const QColor& colour)
{
    QPalette palette = label->palette();
    if (palette.color(QPalette::WindowText) == colour) return;
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

void setText(QLabel* label, const QString& text)
{
    if (label->text() != text) label->setText(text);
}

}  // namespace

FirmwareNotice::Palette FirmwareNotice::blue()
{
    return {QColor::fromRgbF(0.08f, 0.40f, 0.75f), QColor::fromRgbF(0.89f, 0.95f, 1.00f),
            QColor::fromRgbF(0.47f, 0.69f, 0.92f)};
}

FirmwareNotice::Palette FirmwareNotice::amber()
{
    return {QColor::fromRgbF(0.76f, 0.50f, 0.05f), QColor::fromRgbF(1.00f, 0.97f, 0.86f),
            QColor::fromRgbF(0.95f, 0.82f, 0.40f)};
}

FirmwareNotice::Palette FirmwareNotice::red()
{
    return {QColor::fromRgbF(0.82f, 0.18f, 0.18f), QColor::fromRgbF(1.00f, 0.93f, 0.93f),
            QColor::fromRgbF(0.95f, 0.55f, 0.55f)};
}

FirmwareNotice::FirmwareNotice(QWidget* parent) : QFrame(parent), m_title(new QLabel(this)), m_message(new QLabel(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(2);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_message->setWordWrap(true);
    m_title->setTextFormat(Qt::PlainText);
    m_message->setTextFormat(Qt::PlainText);
    layout->addWidget(m_title);
    layout->addWidget(m_message);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void FirmwareNotice::show(const Palette& palette, const QString& title, const QString& message)
{
    if (palette.fill != m_palette.fill || palette.border != m_palette.border) {
        m_palette = palette;
        update();
    }
    setTextColour(m_title, palette.text);
    setTextColour(m_message, palette.text);
    setText(m_title, title);
    setText(m_message, message);
    if (isHidden()) setVisible(true);
}

QString FirmwareNotice::title() const
{
    return m_title->text();
}
QString FirmwareNotice::message() const
{
    return m_message->text();
}

void FirmwareNotice::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), m_palette.fill);
    painter.setPen(QPen(m_palette.border, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

}  // namespace quorvel
