// The apply actions of the device configuration editor: guard, validate, mark busy, ask the
// runtime, then turn its result into a status line and ask the scanner to report again.
// Every action captures the scanner it was started on; a result that arrives after the
// user selected another scanner is reported for the first one and leaves the fields of
// the new selection alone.
#include "windows/configure_device/DeviceConfigurationViewModel.h"

namespace quorvel {

namespace {

// Every action whose runtime call reports noResponse uses this text, so the four status lines word
// that case the same way.
const QString noResponseText = QStringLiteral("No response from device.");

// Gives at least three upper-case hexadecimal digits, zero-padded on the left: 0x7FE gives "7FE"
// and 5 gives "005". Both the command labels and the status texts for CAN identifiers use this
// form.
QString hex3(std::uint16_t value)
{
    return QStringLiteral("%1").arg(value, 3, 16, QLatin1Char('0')).toUpper();
}

QString dotted(const DeviceConfigurationViewModel::Octets& octets)
{
    return QStringLiteral("%1.%2.%3.%4").arg(octets[0]).arg(octets[1]).arg(octets[2]).arg(octets[3]);
}

// Decimal digits after an optional "+", at least one, not above the limit.
std::optional<unsigned> parseBoundedUnsigned(QStringView text, int base, unsigned limit)
{
    // One leading plus is dropped. A lone "+" then becomes empty and is rejected by the next
    // check.
    if (text.startsWith(QLatin1Char('+'))) text = text.mid(1);
    if (text.isEmpty()) return std::nullopt;
    unsigned value = 0;
    // Only ASCII digits are accepted, plus upper-case A to F when the base is 16. Lower-case
    // letters, spaces and inner signs all leave digit at -1 and reject the whole text, so CAN text
    // is upper-cased by normalizeCANIDText before it gets here.
    for (const QChar c : text) {
        int digit = -1;
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digit = c.unicode() - '0';
        else if (base == 16 && c >= QLatin1Char('A') && c <= QLatin1Char('F'))
            digit = c.unicode() - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        // The limit is checked after every digit, so the value stops at the limit and never grows
        // further. With limit 255, "0256" steps through 0, 2, 25 and 256 and is rejected at the
        // last digit. Leading zeros pass, so "007" gives 7.
        if (value > limit) return std::nullopt;
    }
    return value;
}

}  // namespace

// Trims, drops one "0x" or "0X" prefix and upper-cases, so " 0x7fe " becomes "7FE". Parsing and
// the stored identifier text both go through this, so the two always agree.
QString DeviceConfigurationViewModel::normalizeCANIDText(const QString& text)
{
    QString trimmed = text.trimmed();
    if (trimmed.startsWith(QLatin1String("0x")) || trimmed.startsWith(QLatin1String("0X"))) trimmed.remove(0, 2);
    return trimmed.toUpper();
}

std::optional<DeviceConfigurationViewModel::Octets> DeviceConfigurationViewModel::parseIPv4Octets(const QString& text)
{
    // With KeepEmptyParts, "1..2.3" still yields four parts, and the empty one is rejected by
    // parseBoundedUnsigned. "1.2.3.4." yields five parts and fails the count. Parts are not
    // trimmed, so "1. 2.3.4" fails.
    const QStringList parts = text.trimmed().split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 4) return std::nullopt;
    Octets octets{};
    for (int i = 0; i < 4; ++i) {
        const auto value = parseBoundedUnsigned(parts[i], 10, 255);
        if (!value) return std::nullopt;
        octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*value);
    }
    return octets;
}

// maximum is the row's limit, passed in by the caller. After normalising, "0x7fe" and "7FE" parse
// alike, and an empty or prefix-only text fails.
std::optional<std::uint16_t> DeviceConfigurationViewModel::parseCANID(const QString& text, std::uint16_t maximum)
{
    const auto value = parseBoundedUnsigned(normalizeCANIDText(text), 16, maximum);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// Only the digits and the 0 to 65535 range are checked here.
std::optional<std::uint16_t> DeviceConfigurationViewModel::parsePort(const QString& text)
{
    const auto value = parseBoundedUnsigned(text, 10, 65535);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// Only the slot is captured. After the await it is compared with whatever is selected then.
DeviceConfigurationViewModel::ActionTarget DeviceConfigurationViewModel::currentTarget() const
{
    return {m_selectedScannerSlotID};
}

bool DeviceConfigurationViewModel::isStillSelected(const ActionTarget& target) const
{
    return m_selectedScannerSlotID == target.slot;
}

// Once the selection has moved, the text gets the one-based slot as a prefix: for slot 0 it reads
// "S1: No response from device.".
QString DeviceConfigurationViewModel::resultText(const ActionTarget& target, const QString& text) const
{
    if (isStillSelected(target)) return text;
    return QStringLiteral("S%1: %2").arg(target.slot + 1).arg(text);
}

// Needs the TM50 family, a USB connection and the general conditions of canApplySettings (a
// snapshot that is connected, not busy, not logging).
bool DeviceConfigurationViewModel::canApplyTM50Settings() const
{
    return isTM50Selected() && m_isSelectedScannerUsbConnected && canApplySettings();
}

QCoro::Task<> DeviceConfigurationViewModel::applySampleRate()
{
    if (!canApplySettings()) co_return;
    // The option and its label are copied before suspending, so a picker change made during the
    // await does not alter what is sent or reported.
    const ScannerSettingOption option = m_selectedSampleRate;
    const QString label = QString::fromStdString(option.displayName);
    const ActionTarget target = currentTarget();
    // A local copy of the shared pointer keeps the runtime alive across the await, even if this
    // view model is destroyed meanwhile.
    const auto runtime = m_runtime;
    // The QPointer turns null if the view model is destroyed during the await. The null check
    // after the await then stops before any member is touched.
    const QPointer<DeviceConfigurationViewModel> self(this);
    // While busy, canApplySettings is false, so every other apply action returns at its guard
    // until busy is cleared at the end.
    setBusy(true);

    const auto result = co_await runtime->setSampleRate(target.slot, option.value, label);
    // The status request uses only the copied runtime and slot, so it is sent even when the view
    // model is gone. It makes the scanner report again, which brings the snapshot up to date.
    if (result == ConfigurationCommandResult::appliedAndSaved)
        runtime->sendCommand(target.slot, ScannerControlCommand::requestDeviceStatus, QStringLiteral("REQ_DEV_STATUS"));
    if (!self) co_return;
    switch (result) {
    case ConfigurationCommandResult::appliedAndSaved:
        // The flag is cleared only if the same scanner is still shown. A result for an earlier
        // slot must not mark the fields of the new selection clean.
        if (isStillSelected(target)) m_dirty.sampleRate = false;
        setStatus(m_sampleRateStatus, resultText(target, QStringLiteral("Sample rate set to %1 and saved.").arg(label)),
                  StatusTone::success);
        break;
    // A plain applied result leaves the status line as it was.
    case ConfigurationCommandResult::applied: break;
    case ConfigurationCommandResult::appliedNotSaved:
        setStatus(m_sampleRateStatus,
                  resultText(target, QStringLiteral("Sample rate changed, but could not be saved.")),
                  StatusTone::error);
        break;
    case ConfigurationCommandResult::noResponse:
        setStatus(m_sampleRateStatus, resultText(target, noResponseText), StatusTone::error);
        break;
    }
    setBusy(false);
}

QCoro::Task<> DeviceConfigurationViewModel::applyNetworkParameters()
{
    // All three fields are parsed before anything is sent. Any bad field gives one combined error,
    // and in that case busy is never set.
    if (!canApplyNetworkSettings()) co_return;
    const auto address = parseIPv4Octets(m_ipAddress);
    const auto mask = parseIPv4Octets(m_subnetMask);
    const auto port = parsePort(m_port);
    if (!address || !mask || !port) {
        setStatus(m_networkStatus, QStringLiteral("Invalid network parameters."), StatusTone::error);
        co_return;
    }
    const ActionTarget target = currentTarget();
    const auto runtime = m_runtime;
    const QPointer<DeviceConfigurationViewModel> self(this);
    setBusy(true);

    const auto result = co_await runtime->setNetworkConfiguration(target.slot, *address, *mask, *port);
    if (result == ConfigurationCommandResult::appliedAndSaved) {
        // A saved network change asks for both device information and status, so the address
        // fields and the connection state in the snapshot both refresh.
        runtime->sendCommand(target.slot, ScannerControlCommand::requestDeviceInfo, QStringLiteral("REQ_DEV_INFO"));
        runtime->sendCommand(target.slot, ScannerControlCommand::requestDeviceStatus, QStringLiteral("REQ_DEV_STATUS"));
    }
    if (!self) co_return;
    switch (result) {
    case ConfigurationCommandResult::appliedAndSaved:
        setStatus(m_networkStatus,
                  resultText(target, QStringLiteral("Network parameters set to %1 / %2 : %3 and saved.")
                                         .arg(dotted(*address), dotted(*mask), QString::number(*port))),
                  StatusTone::success);
        // The three network flags are cleared together, and only while the same scanner is still
        // selected.
        if (isStillSelected(target)) m_dirty.ipAddress = m_dirty.subnetMask = m_dirty.port = false;
        break;
    case ConfigurationCommandResult::applied: break;
    case ConfigurationCommandResult::appliedNotSaved:
        setStatus(m_networkStatus,
                  resultText(target, QStringLiteral("Network parameters changed, but could not be saved.")),
                  StatusTone::error);
        break;
    case ConfigurationCommandResult::noResponse:
        setStatus(m_networkStatus, resultText(target, noResponseText), StatusTone::error);
        break;
    }
    setBusy(false);
}

// This is the shared path for every TM50 USB setting. In this document save is false only for
// leaving calibration mode.
QCoro::Task<> DeviceConfigurationViewModel::applyTM50Setting(TM50USBSetting setting, QString commandLabel,
                                                             QString successText, bool save)
{
    if (!canApplyTM50Settings()) co_return;
    const ActionTarget target = currentTarget();
    const auto runtime = m_runtime;
    const QPointer<DeviceConfigurationViewModel> self(this);
    setBusy(true);

    const auto result = co_await runtime->applyTM50USBSetting(target.slot, setting, commandLabel, save);
    // Here applied counts as success alongside appliedAndSaved, unlike in the sample rate and
    // network actions. Apart from noResponse, the only other result, appliedNotSaved, gets the
    // could-not-be-saved text.
    const bool succeeded =
        result == ConfigurationCommandResult::applied || result == ConfigurationCommandResult::appliedAndSaved;
    if (succeeded)
        runtime->sendCommand(target.slot, ScannerControlCommand::requestDeviceStatus, QStringLiteral("REQ_DEV_STATUS"));
    if (!self) co_return;
    if (succeeded) {
        // clearDirtyFlag ignores kinds that have no field, such as exitCalibration.
        if (isStillSelected(target)) clearDirtyFlag(setting.kind);
        setStatus(m_tm50Status, resultText(target, successText), StatusTone::success);
    } else if (result == ConfigurationCommandResult::noResponse) {
        setStatus(m_tm50Status, resultText(target, noResponseText), StatusTone::error);
    } else {
        setStatus(m_tm50Status, resultText(target, QStringLiteral("Setting changed, but could not be saved.")),
                  StatusTone::error);
    }
    setBusy(false);
}

// The three CAN option rows: the command names the option's label, the text its name.
QCoro::Task<> DeviceConfigurationViewModel::applyCANOption(TM50USBSetting::Kind kind,
                                                           const ScannerSettingOption& option, const QString& command,
                                                           const QString& name)
{
    // Uses the option's display name: "500 kbit/s" on the bitrate row gives the command
    // "SET_CAN_BITRATE 500 kbit/s" and the text "CAN bitrate set to 500 kbit/s and saved.".
    const QString label = QString::fromStdString(option.displayName);
    // The value and both strings are built here and handed on by value, so the referenced option
    // is not needed after this call.
    return applyTM50Setting(TM50USBSetting{kind, option.value}, command + QLatin1Char(' ') + label,
                            QStringLiteral("%1 set to %2 and saved.").arg(name, label), true);
}

QCoro::Task<> DeviceConfigurationViewModel::applyCANPressureRate()
{
    return applyCANOption(TM50USBSetting::Kind::canPressureRate, m_selectedCANPressureRate,
                          QStringLiteral("SET_CAN_PRESSURE_RATE"), QStringLiteral("CAN pressure rate"));
}

QCoro::Task<> DeviceConfigurationViewModel::applyCANBitrate()
{
    return applyCANOption(TM50USBSetting::Kind::canBitrate, m_selectedCANBitrate, QStringLiteral("SET_CAN_BITRATE"),
                          QStringLiteral("CAN bitrate"));
}

QCoro::Task<> DeviceConfigurationViewModel::applyCANSamplePoint()
{
    return applyCANOption(TM50USBSetting::Kind::canSamplePoint, m_selectedCANSamplePoint,
                          QStringLiteral("SET_CAN_SAMPLE_POINT"), QStringLiteral("CAN sample point"));
}

QCoro::Task<> DeviceConfigurationViewModel::applyCANAutostart()
{
    // The state at call time chooses both words: true gives "SET_CAN_AUTOSTART enabled" and "CAN
    // autostart enabled and saved.".
    const QString word = m_canAutostart ? QStringLiteral("enabled") : QStringLiteral("disabled");
    return applyTM50Setting(TM50USBSetting::canAutostart(m_canAutostart), QStringLiteral("SET_CAN_AUTOSTART ") + word,
                            QStringLiteral("CAN autostart %1 and saved.").arg(word), true);
}

// The identifier is checked before the guard, so a bad one is reported even when nothing
// could be sent.
QCoro::Task<> DeviceConfigurationViewModel::applyCANIdentifier(QString text, std::uint16_t maximum, QString label,
                                                               TM50USBSetting::Kind kind)
{
    // With a maximum of 0x7FF, "7fe" parses, while "800" fails with "... from 0x000 to 0x7FF.".
    const auto identifier = parseCANID(text, maximum);
    if (!identifier) {
        setStatus(
            m_tm50Status,
            QStringLiteral("%1 must be a standard hexadecimal CAN ID from 0x000 to 0x%2.").arg(label, hex3(maximum)),
            StatusTone::error);
        // An already finished empty task is returned, so callers can still await it. Nothing is
        // sent and busy is not set.
        return []() -> QCoro::Task<> { co_return; }();
    }
    // The command name comes from the label: a label "CAN status ID" with 0x302 gives
    // "SET_CAN_STATUS_ID 0x302".
    const QString commandLabel =
        QStringLiteral("SET_%1 0x%2")
            .arg(label.toUpper().replace(QLatin1Char(' '), QLatin1Char('_')), hex3(*identifier));
    const QString successText = QStringLiteral("%1 set to 0x%2 and saved.").arg(label, hex3(*identifier));
    return applyTM50Setting(TM50USBSetting{kind, *identifier}, commandLabel, successText, true);
}

// These three wrappers differ only in the setting kind they pass on.
QCoro::Task<> DeviceConfigurationViewModel::applyCANPressureBaseID(QString text, std::uint16_t maximum, QString label)
{
    return applyCANIdentifier(std::move(text), maximum, std::move(label), TM50USBSetting::Kind::canPressureBaseID);
}

QCoro::Task<> DeviceConfigurationViewModel::applyCANStatusID(QString text, std::uint16_t maximum, QString label)
{
    return applyCANIdentifier(std::move(text), maximum, std::move(label), TM50USBSetting::Kind::canStatusID);
}

QCoro::Task<> DeviceConfigurationViewModel::applyCANCommandRequestID(QString text, std::uint16_t maximum, QString label)
{
    return applyCANIdentifier(std::move(text), maximum, std::move(label), TM50USBSetting::Kind::canCommandRequestID);
}

QCoro::Task<> DeviceConfigurationViewModel::exitCalibrationMode()
{
    // Sent without a save request. Its kind clears no dirty flag on success.
    return applyTM50Setting(TM50USBSetting::exitCalibration(), QStringLiteral("EXIT_CALIBRATION"),
                            QStringLiteral("Calibration mode exited."), false);
}

QCoro::Task<> DeviceConfigurationViewModel::resetToFactoryDefaults()
{
    // Needs a USB connection but not the TM50 family, unlike the TM50 settings, so the reset goes
    // through on either family.
    if (!m_isSelectedScannerUsbConnected || !canApplySettings()) co_return;
    const ActionTarget target = currentTarget();
    const auto runtime = m_runtime;
    const QPointer<DeviceConfigurationViewModel> self(this);
    setBusy(true);

    const auto result = co_await runtime->restoreFactoryDefaults(target.slot);
    if (result == ConfigurationCommandResult::appliedAndSaved) {
        runtime->sendCommand(target.slot, ScannerControlCommand::requestDeviceInfo, QStringLiteral("REQ_DEV_INFO"));
        runtime->sendCommand(target.slot, ScannerControlCommand::requestDeviceStatus, QStringLiteral("REQ_DEV_STATUS"));
    }
    if (!self) co_return;
    switch (result) {
    case ConfigurationCommandResult::appliedAndSaved:
        // The factory values only bridge the time until the scanner reports again, and
        // only for the scanner that was reset.
        if (isStillSelected(target)) {
            // The flag makes the tracked setters skip dirty marking while defaults are written.
            // clearDirtyFlags then also drops any edits the user had made.
            m_isApplyingRuntimeSnapshot = true;
            applyFactoryDefaultsLocally();
            m_isApplyingRuntimeSnapshot = false;
            clearDirtyFlags();
        }
        setStatus(m_resetStatus, resultText(target, QStringLiteral("Factory default settings restored and saved.")),
                  StatusTone::success);
        break;
    case ConfigurationCommandResult::applied: break;
    case ConfigurationCommandResult::appliedNotSaved:
        setStatus(m_resetStatus, resultText(target, QStringLiteral("Defaults were applied, but could not be saved.")),
                  StatusTone::error);
        break;
    case ConfigurationCommandResult::noResponse:
        // The noResponse text here differs from the shared one and states that nothing was saved.
        setStatus(m_resetStatus,
                  resultText(target, QStringLiteral("Could not restore defaults. No settings were saved.")),
                  StatusTone::error);
        break;
    }
    setBusy(false);
}

}  // namespace quorvel
