// The one way a test waits: for a condition, with the application's events delivered
// between looks, bounded by one limit that only guards a hang.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>

namespace quorvel::testing {

// Long enough for a loaded machine and a sanitizer build; a wait that needs it has failed.
inline constexpr std::chrono::milliseconds waitLimit{30000};

// The test binary's application: the one it already has (a widget test's main makes a
// QApplication), or else a QCoreApplication made now that lives until the process ends.
QCoreApplication& application();

// Looks at `done` until it holds or `limit` passes; true when it held. Between looks the
// application's events are delivered (queued signals, timers, coroutines resumed on the
// main thread); a binary without an application sleeps a millisecond instead.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = waitLimit);
bool spinUntil(const std::function<bool()>& done, int limitMs);

// Delivers what was posted to the main thread so far (queued signals among it).
void deliverPosted();

// Lets the application's events run for `pause`: the pause a user or a device takes, not a
// wait for something to happen.
void pauseFor(std::chrono::milliseconds pause);

// A positive whole number from the environment (a stress loop's length, say), or
// `byDefault`.
int fromEnvironment(const char* name, int byDefault);

}  // namespace quorvel::testing
