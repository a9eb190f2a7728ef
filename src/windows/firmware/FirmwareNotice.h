// A notice of the firmware window: a bold title over a message, in a rounded box filled
// and outlined in one of the notice colours.
#pragma once

#include "windows/common/Colours.h"

#include <QFrame>

class QLabel;

namespace quorvel {

class FirmwareNotice : public QFrame {
    Q_OBJECT
public:
    explicit FirmwareNotice(QWidget* parent = nullptr);

    // Changes only what differs.
    void show(const ui::NoticeColours& colours, const QString& title, const QString& message);
    QString title() const;
    QString message() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    using QFrame::show;

    ui::NoticeColours m_colours = ui::blueNotice();
    QLabel* m_title;
    QLabel* m_message;
};

}  // namespace quorvel
