// SIGTERM, SIGINT and SIGHUP (log-out, Ctrl-C, a closed terminal) end the application the
// same orderly way as File > Quit; SIGXFSZ is ignored, so a file grown past the size limit
// is a write failure the log writer reports instead of the end of the process.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace quorvel {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; one object per process.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    // On the main thread, once per signal received.
    void terminationRequested(int signalNumber);

private:
    void readSignals();

    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace quorvel
