// The application as its executable runs it (its terminating signals answered the orderly
// way, the fake USB bus of QUORVEL_TEST_USB_ROOT, its console on standard output, its end
// through exit()), with a scripted user who, once the number of scanners given as the first
// argument are connected, presses Start USB for each and then Start Logging into the folder
// given as the second argument. A test then ends it as a user or the system would.
#include "app/QuorvelApplication.h"
#include "viewmodel/QuorvelViewModel.h"

#include <QApplication>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    if (argc < 3) return 2;
    const int scanners = std::atoi(argv[1]);
    const QString folder = QString::fromLocal8Bit(argv[2]);
    QApplication::setQuitOnLastWindowClosed(false);

    // The user looks at the window now and then and takes the next step once it can be taken.
    QTimer user;
    int slot = 0;
    bool pressed = false;
    return quorvel::runApplication([&](quorvel::QuorvelApplication& quorvel) {
        QObject::connect(&user, &QTimer::timeout, [&] {
            quorvel::QuorvelViewModel* vm = quorvel.viewModelIfMade();
            const QMainWindow* window = quorvel.windows().window(quorvel::WindowId::main);
            if (!vm || !window || static_cast<int>(vm->connectedScannerItems().size()) < scanners) return;
            const auto button = [window](const char* name) {
                return window->findChild<QPushButton*>(QString::fromLatin1(name));
            };
            if (slot < scanners) {
                vm->setSelectedScannerSlotID(slot);
                if (vm->selectedSession() && vm->selectedSession()->isUsbStreaming) {
                    ++slot;
                    pressed = false;
                } else if (!pressed && vm->latestDeviceStatus() && button("startUsbButton")->isEnabled()) {
                    button("startUsbButton")->click();
                    pressed = true;
                }
                return;
            }
            if (vm->logFolderPath() != folder) vm->setLogFolderPath(folder);
            if (button("startLoggingButton")->isEnabled()) {
                button("startLoggingButton")->click();
                user.stop();
            }
        });
        user.start(50);
    });
}
