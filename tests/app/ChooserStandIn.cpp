// The application's executable in its chooser mode, for tests: the same chooser, with a
// scripted user in its own process. QUORVEL_CHOOSER_SCRIPT says what the user does once the
// dialog shows:
//   accept      presses Choose (or Open) with nothing typed: the folder it opened in
//   type:PATH   types PATH into the name field, then presses Choose (or Open)
//   cancel      presses Cancel
//   crash       (before the dialog) the program crashes
//   stubborn    nothing, and a terminating signal is ignored: only a kill ends it
//   empty       nothing: the chooser stays open until it is ended
// With QUORVEL_CHOOSER_GATE set to a path, the user acts only once that file exists.
#include "app/ChooserMode.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

void press(QFileDialog& dialog, QDialogButtonBox::StandardButton which)
{
    auto* box = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QPushButton* button = box ? box->button(which) : nullptr;
    if (!button || !QTest::qWaitFor([&] { return button->isEnabled(); })) {
        std::fputs("chooser stand-in: the button never became usable\n", stderr);
        std::exit(3);
    }
    QTest::mouseClick(button, Qt::LeftButton);
}

void act(QFileDialog& dialog, const QString& script)
{
    if (script == QLatin1String("cancel")) return press(dialog, QDialogButtonBox::Cancel);
    if (script.startsWith(QLatin1String("type:"))) {
        auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        // Typed as a user types: into the focused field of the active dialog (the dialog
        // rewrites an unfocused field from its file list).
        dialog.activateWindow();
        if (!field || !QTest::qWaitForWindowActive(&dialog)) std::exit(3);
        field->setFocus();
        if (!QTest::qWaitFor([&] { return field->hasFocus(); })) std::exit(3);
        field->clear();
        QTest::keyClicks(field, script.mid(5));
        if (QWidget* popup = QApplication::activePopupWidget()) QTest::keyClick(popup, Qt::Key_Escape);
    }
    press(dialog, QDialogButtonBox::Open);
}

// Acts once, as soon as the chooser's dialog shows.
void play(const QString& script)
{
    if (script.isEmpty() || script == QLatin1String("stubborn")) return;
    auto* poll = new QTimer(QCoreApplication::instance());
    const QString gate = qEnvironmentVariable("QUORVEL_CHOOSER_GATE");
    QObject::connect(poll, &QTimer::timeout, [poll, script, gate] {
        if (!gate.isEmpty() && !QFileInfo::exists(gate)) return;
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        poll->stop();
        act(*dialog, script);
    });
    poll->start(10);
}

}  // namespace

int main(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const std::optional<quorvel::ChooserRequest> request = quorvel::chooserRequest(arguments);
    if (!request) return 2;
    const QString script = qEnvironmentVariable("QUORVEL_CHOOSER_SCRIPT");
    if (script == QLatin1String("crash")) std::abort();
    if (script == QLatin1String("stubborn")) std::signal(SIGTERM, SIG_IGN);

    // Qt's own widget dialog, the same on every desktop and drivable by events.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    play(script);
    return quorvel::runChooser(*request);
}
