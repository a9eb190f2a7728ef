// A notice of the firmware window: a bold title over a message, in a rounded box filled
// and outlined in one of three palettes.
#pragma once

#include <QColor>
#include <QFrame>

class QLabel;

namespace quorvel {

class FirmwareNotice : public QFrame {
    Q_OBJECT
public:
    struct Palette {
        QColor text;
        QColor fill;
        QColor border;
    };
    static Palette blue();
    static Palette amber();
    static Palette red();

    explicit FirmwareNotice(QWidget* parent = nullptr);

    // Changes only what differs.
    void show(const Palette& palette, const QString& title, const QString& message);
    QString title() const;
    QString message() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    using QFrame::show;

    Palette m_palette = blue();
    QLabel* m_title;
    QLabel* m_message;
};

}  // namespace quorvel
