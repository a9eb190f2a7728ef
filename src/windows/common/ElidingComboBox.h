// A picker whose rows can be longer than the picker is wide, such as a scanner row ending in
// its device path. A row of fields joined by " | " loses its last field first (the route or
// path, cut at its start so its end stays), since its first fields (slot, family, serial
// number) are what tells two scanners apart; any other row is cut in the middle. The whole
// text is the tooltip.
#pragma once

#include <QComboBox>

class QFontMetrics;

namespace quorvel::ui {

// `text` as it fits into `width` pixels drawn with `metrics`, cut as described above.
QString elidedRowText(const QString& text, const QFontMetrics& metrics, int width);

class ElidingComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ElidingComboBox(QWidget* parent = nullptr);
    // Adds a row whose tooltip is its whole text.
    void addRow(const QString& text, const QVariant& value);
    // The text as drawn in the closed picker.
    QString shownText() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRect() const;
};

}  // namespace quorvel::ui
