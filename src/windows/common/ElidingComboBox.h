// A picker whose rows can be longer than the picker is wide, such as a scanner row ending in
// its device path: the text is cut in the middle so both its start (slot, family, serial
// number) and its end stay readable, and the whole text is the tooltip.
#pragma once

#include <QComboBox>

namespace quorvel::ui {

class ElidingComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ElidingComboBox(QWidget* parent = nullptr);
    // Adds a row whose tooltip is its whole text.
    void addRow(const QString& text, const QVariant& value);
    // The text as drawn in the closed picker.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRect() const;
};

}  // namespace quorvel::ui
