// A runtime for the configuration editor's tests: scripted snapshots and results, every
// operation and follow-up request recorded, and results that can be held back until the
// test releases them.
#pragma once

#include "windows/configure_device/DeviceConfigurationRuntime.h"

#include "services/SignalWait.h"

#include <map>

namespace quorvel::testing {

// Test double for the configuration editor's runtime: each of the four async operations goes
// through answer(), which records the call and may hold its result, while sendCommand only records
// a label.
class FakeDeviceConfigurationRuntime : public DeviceConfigurationRuntime {
    Q_OBJECT

public:
    std::vector<ConnectedScannerItem> items;
    int selection = -1;
    bool logging = false;
    // configurationSnapshot answers std::nullopt for any slot without an entry here.
    std::map<int, ScannerConfigurationSnapshot> snapshots;
    ConfigurationCommandResult result = ConfigurationCommandResult::appliedAndSaved;
    // When set, every operation awaits released() before returning; pending counts the calls still
    // waiting, so a test can check how many are held.
    bool holdResults = false;
    int pending = 0;
    QStringList calls;     // runtime operations, "<name> S<n> <arguments>"
    QStringList commands;  // follow-up requests, "<label> S<n>"
    // Counts every setSelectedScannerSlotID call, including ones that write the value already
    // stored, and each of them emits selectedScannerSlotIDChanged.
    int selectionWrites = 0;

    std::vector<ConnectedScannerItem> connectedScannerItems() const override { return items; }
    int selectedScannerSlotID() const override { return selection; }
    void setSelectedScannerSlotID(int slot) override
    {
        ++selectionWrites;
        selection = slot;
        emit selectedScannerSlotIDChanged();
    }
    bool isLogging() const override { return logging; }
    std::optional<ScannerConfigurationSnapshot> configurationSnapshot(int slot) const override
    {
        const auto found = snapshots.find(slot);
        if (found == snapshots.end()) return std::nullopt;
        return found->second;
    }

    QCoro::Task<ConfigurationCommandResult> setSampleRate(int slot, std::uint8_t rate, QString label) override
    {
        // Slots are shown 1-based in the record, so slot 0 with rate 5 and label "x" gives
        // "setSampleRate S1 5 x".
        return answer(QStringLiteral("setSampleRate S%1 %2 %3").arg(slot + 1).arg(rate).arg(label));
    }
    QCoro::Task<ConfigurationCommandResult> setNetworkConfiguration(int slot, Octets address, Octets mask,
                                                                    std::uint16_t port) override
    {
        const auto dotted = [](const Octets& o) {
            return QStringLiteral("%1.%2.%3.%4").arg(o[0]).arg(o[1]).arg(o[2]).arg(o[3]);
        };
        return answer(QStringLiteral("setNetworkConfiguration S%1 %2 %3 %4")
                          .arg(slot + 1)
                          .arg(dotted(address), dotted(mask))
                          .arg(port));
    }
    QCoro::Task<ConfigurationCommandResult> applyTM50USBSetting(int slot, TM50USBSetting setting, QString label,
                                                                bool save) override
    {
        return answer(QStringLiteral("applyTM50USBSetting S%1 kind=%2 value=%3 %4 save=%5")
                          .arg(slot + 1)
                          .arg(static_cast<int>(setting.kind))
                          .arg(setting.value)
                          .arg(label)
                          .arg(save ? 1 : 0));
    }
    QCoro::Task<ConfigurationCommandResult> restoreFactoryDefaults(int slot) override
    {
        return answer(QStringLiteral("restoreFactoryDefaults S%1").arg(slot + 1));
    }
    void sendCommand(int slot, ScannerControlCommand, QString label) override
    {
        commands << QStringLiteral("%1 S%2").arg(label).arg(slot + 1);
    }

    // All held answers wait on this one signal, so a single release resumes every pending
    // operation at once.
    void release() { emit released(); }
    void announceDeviceState() { emit deviceStateChanged(); }
    void announceScanners() { emit connectedScannerItemsChanged(); }
    void announceLogging() { emit isLoggingChanged(); }

signals:
    void released();

private:
    QCoro::Task<ConfigurationCommandResult> answer(QString call)
    {
        calls << call;
        // The result is captured before any wait, so changing result while a call is held does not
        // change what that call returns.
        const ConfigurationCommandResult answer = result;
        if (holdResults) {
            ++pending;
            co_await signalEmitted(this, &FakeDeviceConfigurationRuntime::released);
            // pending drops only after the coroutine resumes, so it stays counted until release()
            // is emitted.
            --pending;
        }
        co_return answer;
    }
};

}  // namespace quorvel::testing
