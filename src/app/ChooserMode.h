// The chooser mode of the executable: `quorvel --choose-folder ...` or `--choose-file ...`
// shows one file dialog and writes what was chosen to its standard output. The windows ask
// for files and folders through it (ProcessFilePicker), so that a folder that does not
// answer holds only the chooser's process, never the window. Not a user option.
//
// The answer is the chosen path in UTF-8 followed by a line end, or a line end alone when
// nothing was chosen; standard output is closed right after it. Output that ends without
// that line end means the chooser ended before it could answer.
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
    // The folder chooser's starting folder (looked up by the chooser, not by the window).
    QString startFolder;
    // The file chooser's name filters.
    QStringList nameFilters;
    // The X11 window the dialog is kept over (the asking window, in another process); 0 for
    // none.
    unsigned long long transientParent = 0;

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

// The chooser's standard output for `chosen`, and the answer in such output: nothing while
// the output is not a whole answer.
QByteArray chooserAnswerBytes(const std::optional<QString>& chosen);
std::optional<std::optional<QString>> chooserAnswer(const QByteArray& output);

// Shows the chooser of `request` (the QApplication made) and ends the process once its
// answer is written, without waiting for the dialog's own reader of folders, which may be
// held by a folder that does not answer.
int runChooser(const ChooserRequest& request);

}  // namespace quorvel
