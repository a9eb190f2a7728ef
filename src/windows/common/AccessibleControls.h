// Pieces that let a screen reader (or a test robot driving the accessibility interface) use
// every window: value labels that say what their value is, controls linked to and named by
// their captions, and text fields whose every change, typed or set through the
// accessibility interface, takes one path into the view model.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QString>

#include <functional>

namespace quorvel::ui {

// A label that shows a value beside a caption drawn elsewhere. Assistive technology reads
// the caption with the value and the unit ("Model TM40.025.8", "Yaw -17.30 deg"), always of
// the text shown at the moment: the name is made when asked, and each new text announces
// a name change.
class ValueLabel : public QLabel {
    Q_OBJECT
public:
    explicit ValueLabel(QString caption, QString unit = {}, QWidget* parent = nullptr);
    const QString& caption() const { return m_caption; }
    // What assistive technology reads: the caption, the value and, after a number, the unit.
    QString spokenText() const;

private:
    QString m_caption;
    QString m_unit;
};

// The caption without the colon and mnemonic it shows ("&Port:" is "Port").
QString captionName(const QString& caption);

// Makes `caption` the label of `control`: its buddy (the relation a screen reader follows)
// and the control's name, given or else taken from the caption.
template <typename W>
W* labelled(QLabel* caption, W* control, const QString& name = {})
{
    caption->setBuddy(control);
    control->setAccessibleName(name.isEmpty() ? captionName(caption->text()) : name);
    return control;
}

// Calls `edited` with the field's text after each change that showText did not make:
// typing, pasting, undo, and text set through the accessibility interface all arrive
// here. A disabled or read-only field takes no change; it shows its last text again.
void onEdited(QLineEdit* field, QObject* context, std::function<void(const QString&)> edited);
// Shows the model's text without reporting it as an edit; the cursor stays where it was.
void showText(QLineEdit* field, const QString& text);

}  // namespace quorvel::ui
