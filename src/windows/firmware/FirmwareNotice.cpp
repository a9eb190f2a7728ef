/*
 * Stacks a bold title and a word-wrapped message, both plain-text labels, in a vertical layout,
 * and paints a rounded box behind them. show() stores the colours and texts but touches only what
 * differs, so repeated calls with the same content cause no needless relayouts or repaints.
 * paintEvent draws from the stored colours alone.
 */
#include "windows/firmware/FirmwareNotice.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace quorvel {

namespace {

void setText(QLabel* label, const QString& text)
{
    // An unchanged text is not set again, so the label does not relayout.
    if (label->text() != text) label->setText(text);
}

}  // namespace

FirmwareNotice::FirmwareNotice(QWidget* parent) : QFrame(parent), m_title(new QLabel(this)), m_message(new QLabel(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(2);
    ui::setFontWeight(m_title, QFont::Bold);
    m_message->setWordWrap(true);
    // Plain text, so a title or message containing "<" is not read as rich text.
    m_title->setTextFormat(Qt::PlainText);
    m_message->setTextFormat(Qt::PlainText);
    layout->addWidget(m_title);
    layout->addWidget(m_message);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void FirmwareNotice::show(const ui::NoticeColours& colours, const QString& title, const QString& message)
{
    // Only fill and border are painted here, so only a change in them needs a repaint; the text
    // colour goes to the labels.
    if (colours.fill != m_colours.fill || colours.border != m_colours.border) {
        m_colours = colours;
        update();
    }
    ui::setTextColour(m_title, colours.text);
    ui::setTextColour(m_message, colours.text);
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
    painter.fillRect(rect(), m_colours.fill);
    painter.setPen(QPen(m_colours.border, 1));
    painter.setBrush(Qt::NoBrush);
    // The half-pixel inset puts the one-pixel pen on pixel centres, so the outline is sharp and
    // not clipped at the widget's edge. The corner radius is 4.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

}  // namespace quorvel
