// The program entry: the Qt application, the orderly answer to terminating signals, and
// the application object with its launch window.
#include "app/QuorvelApplication.h"
#include "app/TerminationSignals.h"
#include "app/TestEnvironment.h"

#include <QApplication>
#include <QProcessEnvironment>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setOrganizationName(QStringLiteral("Quorvel"));
    QApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("tech.vandrik.Quorvel"));
    // Only the delegate ends the application, after the view model has shut down.
    QApplication::setQuitOnLastWindowClosed(false);

    quorvel::TerminationSignals terminationSignals;
    quorvel::QuorvelApplication::Options options;
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    options.dependencies = [environment] { return quorvel::dependenciesFromEnvironment(environment); };
    quorvel::QuorvelApplication quorvel(options);
    QObject::connect(&terminationSignals, &quorvel::TerminationSignals::terminationRequested, &quorvel.delegate(),
                     &quorvel::ApplicationDelegate::requestTermination);
    quorvel.launch();
    return QApplication::exec();
}
