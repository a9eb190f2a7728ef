/*
 * Implements the tests' waiting helpers: spinUntil polls a condition against a QElapsedTimer and
 * delivers events between looks only when an application exists, while pauseFor and deliverPosted
 * build on spinUntil and application(), which makes a QCoreApplication only if none is running.
 */
#include "support/Wait.h"

#include <QElapsedTimer>

#include <cstdlib>
#include <thread>

namespace quorvel::testing {

QCoreApplication& application()
{
    if (QCoreApplication* running = QCoreApplication::instance()) return *running;
    // Static because QCoreApplication needs its argc and argv to stay valid for as long as it
    // lives.
    static int argc = 1;
    static char name[] = "quorvel-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication made(argc, argv);
    return made;
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // Checked after done(), so a condition already true returns true even with a zero limit.
        if (timer.elapsed() > limit.count()) return false;
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool spinUntil(const std::function<bool()>& done, int limitMs)
{
    return spinUntil(done, std::chrono::milliseconds(limitMs));
}

void deliverPosted()
{
    application();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

void pauseFor(std::chrono::milliseconds pause)
{
    spinUntil([] { return false; }, pause);
}

int fromEnvironment(const char* name, int byDefault)
{
    const char* text = std::getenv(name);
    // atoi gives 0 for text that is no number, so "abc", "0" or "-3" fall back to byDefault, while
    // "12x" gives 12.
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : byDefault;
}

}  // namespace quorvel::testing
