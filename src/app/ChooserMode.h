// The chooser mode of the executable: `quorvel --choose-folder ...` or `--choose-file ...`
// shows one file dialog and answers the window that started it. The windows ask for files
// and folders through it (ProcessFilePicker), so that a folder that does not answer holds
// only the chooser's process, never the window. Not a user option.
//
// The window and its chooser talk over a socket of their own, whose chooser end the
// chooser is given by number ("--channel="): whatever a library writes to the chooser's
// standard output never mixes with its answer. The window asks "raise" (come to the front);
// the chooser acknowledges each with "raised". From the chooser's start on, the window asks
// now and then whether it still answers ("ping", acknowledged with "alive" once the
// chooser's event loop runs). Once its dialog shows, it names the dialog's window
// ("shown"). Once the user has chosen, it sends its answer, one
// message framed with its length, and closes its end. A chooser whose window has closed
// its end has nobody left to answer and ends.
//
// A chooser's process may be unable to end for as long as a folder it looks into does not
// answer (the kernel keeps a process until every thread of it has left the file system).
// Its windows and its hold on the keyboard and pointer must not stay with it: however it
// ends (its answer, its window gone, a terminating signal), it first closes every
// descriptor it has, its display connection among them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace quorvel {

struct ChooserRequest {
    enum class Kind { file, folder };
    Kind kind = Kind::folder;
    QString title;
    // The folder the chooser opens in (looked up by the chooser, not by the window).
    QString startFolder;
    // The file chooser's name filters.
    QStringList nameFilters;
    // The X11 window the dialog is kept over (the asking window, in another process); 0 for
    // none.
    unsigned long long transientParent = 0;
    // The chooser's end of the socket to its window; -1 for none.
    int channel = -1;

    bool operator==(const ChooserRequest&) const = default;
};

// The arguments (after the program) that start the chooser for `request`. Each value
// travels inside its own "--name=value" argument, so nothing in it (a leading dash, an
// equals sign, a space) can be taken for an option by this program or by Qt.
QStringList chooserArguments(const ChooserRequest& request);

class ChooserArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The request that `arguments` (after the program) make; nothing when they do not start
// the chooser mode. Throws ChooserArgumentError, saying why, when they start it wrongly.
std::optional<ChooserRequest> chooserRequest(const QStringList& arguments);

struct ChooserAnswer {
    enum class Kind { chosen, cancelled, refused };
    Kind kind = Kind::cancelled;
    // The path chosen, or why the one chosen cannot be used.
    QString text;

    bool operator==(const ChooserAnswer&) const = default;
};

// One message of the chooser to its window.
struct ChooserMessage {
    enum class Kind { raised, shown, alive, answer };
    Kind kind = Kind::raised;
    ChooserAnswer answer;  // of an answer
    // Of "shown": the dialog's window on the display (an X11 window id; 0 elsewhere).
    unsigned long long window = 0;

    bool operator==(const ChooserMessage&) const = default;
};

// What the window sends to ask its chooser to come to the front, and whether it still
// answers.
inline constexpr char chooserRaiseRequest[] = "raise\n";
inline constexpr char chooserPingRequest[] = "ping\n";

class ChooserMessageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

QByteArray chooserMessageBytes(const ChooserMessage& message);
// Takes the first whole message off the front of `received`; nothing while what has come
// is not a whole message yet. Throws ChooserMessageError on bytes that are no message.
std::optional<ChooserMessage> takeChooserMessage(QByteArray& received);

// Why the path a dialog chose cannot be used as the name it stands for, or nothing when it
// can. Qt reads a name that is not UTF-8 with U+FFFD for what it could not read; such a
// text names another file or folder, or none. A name that really holds U+FFFD is fine.
std::optional<QString> whyChosenNameIsUnusable(const QString& path, ChooserRequest::Kind kind);

// Leaves the terminating signals (SIGTERM, SIGINT, SIGHUP) to a thread of their own, which
// ends the chooser as its answer does, and makes the end of the window's process send
// SIGTERM. To be called in the chooser's process before anything starts a thread (before
// the QApplication is made): every later thread then leaves those signals to it, and
// a thread that a folder holds cannot keep one that it has taken from ending the chooser.
// A signal that is ignored when it comes stays ignored.
void takeChoosersEndingSignals();

// Shows the chooser of `request` (the QApplication made) and ends the process once its
// answer is sent, without waiting for the dialog's own reader of folders, which may be
// held by a folder that does not answer. Returns (with a message on standard error) when
// the request has no channel to a window.
int runChooser(const ChooserRequest& request);

}  // namespace quorvel
