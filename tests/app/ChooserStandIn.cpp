// The application's executable in its chooser mode, for tests: the same chooser, with a
// scripted user in its own process. QUORVEL_CHOOSER_SCRIPT says what the user does once the
// dialog shows:
//   accept      presses Choose (or Open) with nothing typed: the folder it opened in
//   type:PATH   types PATH into the name field, then presses Choose (or Open)
//   focus       empties the name field and gives it the focus, in the active dialog: the
//               user then types on the display's keyboard
//   pick:PATH   the dialog hands PATH over as chosen, as a desktop's own dialog hands over a
//               name as it read it (Qt's own check of a typed name is left out)
//   cancel      presses Cancel
//   crash       (before the dialog) the program crashes
//   stubborn    the chooser freezes once its dialog shows, ignoring a terminating signal
//               from then on: only a kill ends it
//   empty       nothing: the chooser stays open until it is ended
// With QUORVEL_CHOOSER_GATE set to a path, the user acts only once that file exists; with
// QUORVEL_CHOOSER_READY set to a path, that file is made once the focus has been given. With
// QUORVEL_CHOOSER_NOISE set, its text is written to standard output as the dialog shows, as
// a library of the chooser's might write there.
//
// QUORVEL_CHOOSER_STOP stops the chooser (SIGSTOP, as a debugger stops it) at a moment of its
// start, whatever the script says:
//   before-dialog  once it is on the display, before its dialog is made
//   unreported     once its dialog is shown on the display, its "shown" report held back for
//                  good (as a busy machine holds it back for a while)
//   reported       once its dialog is shown on the display, its report sent
#include "app/ChooserMode.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Guards against a hang only: the test that started the chooser decides what is too long.
constexpr int patience = 60000;

[[noreturn]] void giveUp(const char* why)
{
    std::fprintf(stderr, "chooser stand-in: %s\n", why);
    std::exit(3);
}

void press(QFileDialog& dialog, QDialogButtonBox::StandardButton which)
{
    auto* box = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QPushButton* button = box ? box->button(which) : nullptr;
    if (!button || !QTest::qWaitFor([&] { return button->isEnabled(); }, patience))
        giveUp("the button never became usable");
    QTest::mouseClick(button, Qt::LeftButton);
}

// The name field, focused in the active dialog, as a user clicks into it: the dialog
// rewrites an unfocused field from its file list. Other programs on the display may take
// the focus meanwhile; as a user clicks into the dialog again, it asks again.
QLineEdit& focusedNameField(QFileDialog& dialog)
{
    auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    const auto focused = [&] {
        if (!dialog.isActiveWindow()) dialog.activateWindow();
        if (!field->hasFocus()) field->setFocus();
        return dialog.isActiveWindow() && field->hasFocus();
    };
    if (!field || !QTest::qWaitFor(focused, patience)) giveUp("the name field never took the focus");
    field->clear();
    return *field;
}

void act(QFileDialog& dialog, const QString& script)
{
    if (script == QLatin1String("stubborn")) {
        std::signal(SIGTERM, SIG_IGN);
        for (;;)
            ::pause();
    }
    if (script == QLatin1String("cancel")) return press(dialog, QDialogButtonBox::Cancel);
    if (script.startsWith(QLatin1String("pick:"))) {
        auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!field) giveUp("the dialog has no name field");
        field->setText(script.mid(5));
        return static_cast<QDialog&>(dialog).done(QDialog::Accepted);
    }
    if (script == QLatin1String("focus")) {
        focusedNameField(dialog);
        const QString ready = qEnvironmentVariable("QUORVEL_CHOOSER_READY");
        if (!ready.isEmpty() && !QFile(ready).open(QIODevice::WriteOnly)) giveUp("it could not say it was ready");
        return;
    }
    if (script.startsWith(QLatin1String("type:"))) {
        QLineEdit* field = &focusedNameField(dialog);
        QTest::keyClicks(field, script.mid(5));
        if (QWidget* popup = QApplication::activePopupWidget()) QTest::keyClick(popup, Qt::Key_Escape);
    }
    press(dialog, QDialogButtonBox::Open);
}

QFileDialog* shownDialog()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        if (dialog && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

// Stops this process once its dialog is shown on the display (exposed: mapped and viewable).
void stopOnceShown()
{
    auto* poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, [poll] {
        const QFileDialog* dialog = shownDialog();
        if (!dialog || !dialog->windowHandle() || !dialog->windowHandle()->isExposed()) return;
        poll->stop();
        ::raise(SIGSTOP);
    });
    poll->start(10);
}

// Passes everything between the window (`outer`) and the chooser (the end returned) but the
// chooser's "shown" report, which the window never gets.
int relayHoldingBackTheReport(int outer)
{
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) giveUp("no channel for the relay");
    std::thread([outer, inner = ends[1]] {
        QByteArray fromChooser;
        for (;;) {
            pollfd both[2] = {{outer, POLLIN, 0}, {inner, POLLIN, 0}};
            if (::poll(both, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (const pollfd& end : both) {
                if (end.revents == 0) continue;
                char buffer[4096];
                const ssize_t received = ::recv(end.fd, buffer, sizeof buffer, 0);
                if (received <= 0) return;  // an end closed: the run is over
                if (end.fd == outer) {
                    ::send(inner, buffer, static_cast<size_t>(received), MSG_NOSIGNAL);
                    continue;
                }
                fromChooser.append(buffer, received);
                while (const auto message = quorvel::takeChooserMessage(fromChooser)) {
                    if (message->kind == quorvel::ChooserMessage::Kind::shown) continue;
                    const QByteArray bytes = quorvel::chooserMessageBytes(*message);
                    ::send(outer, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL);
                }
            }
        }
    }).detach();
    return ends[0];
}

// Acts once, as soon as the chooser's dialog shows.
void play(const QString& script)
{
    if (script.isEmpty()) return;
    auto* poll = new QTimer(QCoreApplication::instance());
    const QString gate = qEnvironmentVariable("QUORVEL_CHOOSER_GATE");
    QObject::connect(poll, &QTimer::timeout, [poll, script, gate] {
        if (!gate.isEmpty() && !QFileInfo::exists(gate)) return;
        QFileDialog* dialog = shownDialog();
        if (!dialog) return;
        poll->stop();
        const QByteArray noise = qgetenv("QUORVEL_CHOOSER_NOISE");
        if (!noise.isEmpty() && ::write(STDOUT_FILENO, noise.constData(), static_cast<size_t>(noise.size())) < 0)
            giveUp("its noise could not be written");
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

    quorvel::takeChoosersEndingSignals();
    const QString stop = qEnvironmentVariable("QUORVEL_CHOOSER_STOP");
    // Stopped, it could not take the end of a test that crashed: killed with it instead.
    if (!stop.isEmpty()) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    quorvel::ChooserRequest chooser = *request;
    if (stop == QLatin1String("unreported")) chooser.channel = relayHoldingBackTheReport(request->channel);
    // Qt's own widget dialog, the same on every desktop and drivable by events.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    if (stop == QLatin1String("before-dialog")) ::raise(SIGSTOP);
    if (stop == QLatin1String("unreported") || stop == QLatin1String("reported")) stopOnceShown();
    play(script);
    return quorvel::runChooser(chooser);
}
