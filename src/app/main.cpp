// The program entry: the Qt application, the orderly answer to terminating signals, and
// the application object with its launch window; or, started by the application itself,
// one of its file and folder choosers.
#include "app/ChooserMode.h"
#include "app/QuorvelApplication.h"

#include <QApplication>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A program started with standard input, output or error closed would hand those numbers
// to the next descriptors it opens (the display connection, say), and console lines would
// then be written into them. They are opened on /dev/null before anything else is opened.
void openClosedStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    openClosedStandardDescriptors();
    // A console whose reader has gone ("quorvel | head") must not end the program, and a
    // log with it: the write fails instead, and the console writer drops the line.
    std::signal(SIGPIPE, SIG_IGN);

    // Read before Qt takes its own options out of the arguments.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    std::optional<quorvel::ChooserRequest> chooser;
    try {
        chooser = quorvel::chooserRequest(arguments);
    } catch (const quorvel::ChooserArgumentError& error) {
        std::fprintf(stderr, "quorvel: %s\n", error.what());
        return 2;
    }

    if (chooser) quorvel::takeChoosersEndingSignals();  // before any thread starts

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setOrganizationName(QStringLiteral("Quorvel"));
    QApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("tech.vandrik.Quorvel"));
    // Only the delegate ends the application, after the view model has shut down.
    QApplication::setQuitOnLastWindowClosed(false);
    // A file or folder chooser of the running application.
    if (chooser) return quorvel::runChooser(*chooser);
    return quorvel::runApplication();
}
