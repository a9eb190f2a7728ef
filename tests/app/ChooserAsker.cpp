// A window's process for tests: it asks for a log folder through the chooser program named
// by its first argument, opening in the folder its second argument names (the temporary
// folder without one), then waits. A test kills it to see its chooser go with it.
#include "app/ProcessFilePicker.h"
#include "support/Wait.h"

#include <QApplication>
#include <QDir>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    QWidget window;
    window.show();
    quorvel::ProcessFilePicker::Options options;
    options.program = QString::fromLocal8Bit(argv[1]);
    options.asking = [&window](quorvel::ChooserRequest::Kind) -> QWidget* { return &window; };
    // A chooser that answers is never taken for one that does not, however busy the machine.
    options.silenceLimit = quorvel::testing::waitLimit;
    quorvel::ProcessFilePicker picker(options);
    const QString start = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
    auto asking = picker.chooseFolder(QStringLiteral("Select Log Folder"), start);
    return QApplication::exec();
}
