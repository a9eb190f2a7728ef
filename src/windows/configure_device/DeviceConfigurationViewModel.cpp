// The editor's state: option tables, tracked setters with their dirty flags, the selection
// shared with the runtime and the synchronisation from the runtime's snapshot.
#include "windows/configure_device/DeviceConfigurationViewModel.h"

#include "scanner/protocol/ScannerModel.h"
#include "scanner/transport/LocalIPv4AddressService.h"

#include <QMetaObject>

#include <algorithm>
#include <array>

namespace quorvel {

namespace {

// Each row's value is its position, in order: the bitrate labels give 125 kbit/s the value 0 and
// 1000 kbit/s the value 3. The order of the labels alone decides the values.
DeviceConfigurationViewModel::Options makeOptions(std::initializer_list<const char*> labels)
{
    DeviceConfigurationViewModel::Options options;
    std::uint8_t value = 0;
    for (const char* label : labels)
        options.push_back({value++, label});
    return options;
}

// A rate table of the scanner model as picker rows; each row's value is the rate's identifier.
template <std::size_t N>
DeviceConfigurationViewModel::Options rateOptions(const std::array<ScannerRate, N>& rates)
{
    // Values come from the table's identifiers, not from row positions, so any gaps or ordering in
    // the identifiers carry through to the picker.
    DeviceConfigurationViewModel::Options options;
    for (const ScannerRate& rate : rates)
        options.push_back({rate.identifier, std::string(rate.text)});
    return options;
}

// The default lister. Each call asks LocalIPv4AddressService afresh and converts each line to a
// QString.
QStringList systemAddressLines()
{
    QStringList lines;
    for (const std::string& line : LocalIPv4AddressService().currentAddresses())
        lines << QString::fromStdString(line);
    return lines;
}

// Snapshot identifiers become the same three-digit upper-case hex text the setters store, so a
// clean field compares equal on resync. A missing value gives an empty text.
QString canIDText(std::optional<std::uint16_t> value)
{
    if (!value) return {};
    return QStringLiteral("%1").arg(*value, 3, 16, QLatin1Char('0')).toUpper();
}

}  // namespace

const DeviceConfigurationViewModel::Options& DeviceConfigurationViewModel::sampleRates()
{
    // One picker serves both families, whose stream rates agree.
    static_assert(tm40SampleRates == tm50SampleRates);
    // As a function-local static, the table is built once on first use and shared by every
    // instance.
    static const Options rates = rateOptions(tm50SampleRates);
    return rates;
}

const ScannerSettingOption& DeviceConfigurationViewModel::defaultSampleRate()
{
    // This fixed row is the fallback when there is no snapshot, when one reports no rate, and on
    // factory reset.
    return sampleRates()[1];
}

DeviceConfigurationViewModel::DeviceConfigurationViewModel(std::shared_ptr<DeviceConfigurationRuntime> runtime,
                                                           AddressLister listAddresses, QObject* parent)
    : QObject(parent),
      m_runtime(std::move(runtime)),
      m_listAddresses(listAddresses ? std::move(listAddresses) : AddressLister(systemAddressLines)),
      m_canPressureRates(rateOptions(tm50CanPressureRates)),
      m_canBitrates(makeOptions({"125 kbit/s", "250 kbit/s", "500 kbit/s", "1000 kbit/s"})),
      m_canSamplePoints(makeOptions({"73.3%", "80.0%", "86.7%"})),
      m_selectedSampleRate(defaultSampleRate()),
      m_selectedCANPressureRate(m_canPressureRates[6]),
      m_selectedCANBitrate(m_canBitrates[3]),
      m_selectedCANSamplePoint(m_canSamplePoints[2])
{
    // The scanner list is read before the selection is adopted and before the first sync.
    m_connectedScanners = m_runtime->connectedScannerItems();
    const int runtimeSelection = m_runtime->selectedScannerSlotID();
    // Adopting the runtime's slot calls selectionDidChange with -1 as the previous slot. That call
    // does not write the slot back, because the runtime already agrees; it syncs and clears the
    // status lines.
    if (runtimeSelection != m_selectedScannerSlotID) {
        m_selectedScannerSlotID = runtimeSelection;
        selectionDidChange(-1);
    }
    m_isLogging = m_runtime->isLogging();
    // A forced sync fills every field from the snapshot, or from defaults when there is none, with
    // no edits to keep yet.
    syncFromRuntime(true);
    const auto snapshot = m_runtime->configurationSnapshot(m_selectedScannerSlotID);
    // Seeds the edge tracker so that the first device-state change for a scanner that was already
    // connected does not count as a new connection.
    m_lastSelectedWasConnected = snapshot && snapshot->isAnyConnected;
    // The address list is read here once and again only through refreshLocalIpAddresses.
    m_localIpAddresses = m_listAddresses();

    // Each subscription delivers on the main loop, once right away and then on every
    // change; the connections end with this object.
    const auto subscribe = [this](auto signal, void (DeviceConfigurationViewModel::*handler)()) {
        connect(m_runtime.get(), signal, this, handler, Qt::QueuedConnection);
        // The queued first run happens after the constructor returns, so anything connected to
        // changed() in the meantime also sees that first pass.
        QMetaObject::invokeMethod(this, handler, Qt::QueuedConnection);
    };
    subscribe(&DeviceConfigurationRuntime::connectedScannerItemsChanged,
              &DeviceConfigurationViewModel::handleConnectedScannersChange);
    subscribe(&DeviceConfigurationRuntime::selectedScannerSlotIDChanged,
              &DeviceConfigurationViewModel::handleRuntimeSelectionChange);
    subscribe(&DeviceConfigurationRuntime::isLoggingChanged, &DeviceConfigurationViewModel::handleLoggingChange);
    subscribe(&DeviceConfigurationRuntime::deviceStateChanged, &DeviceConfigurationViewModel::handleDeviceStateChange);
}

DeviceConfigurationViewModel::~DeviceConfigurationViewModel() = default;

// Tracked setters: a real change made by the user (not while the runtime's values are
// being copied in) marks the field dirty; nothing here ever clears a flag.

template <typename T>
void DeviceConfigurationViewModel::setTracked(T& field, bool& dirty, const T& value)
{
    // An equal value returns at once: no change signal and no dirty flag, so re-applying an
    // unchanged snapshot is quiet.
    if (field == value) return;
    field = value;
    // The flag is raised only outside snapshot copying, so runtime values never count as user
    // edits.
    if (!m_isApplyingRuntimeSnapshot) dirty = true;
    emit changed();
}

// CAN identifiers are kept normalised; a change that normalises to the same text (7fe
// over 7FE) is no change.
void DeviceConfigurationViewModel::setCANIDText(QString& field, bool& dirty, const QString& value)
{
    const QString normalized = normalizeCANIDText(value);
    // The dirty test compares normalised forms on both sides, so typing " 0x302 " over a stored
    // "302" stays clean.
    if (normalizeCANIDText(field) != normalized && !m_isApplyingRuntimeSnapshot) dirty = true;
    if (field == normalized) {
        // The typed text may differ from what is stored; the window re-reads it.
        if (value != normalized) emit changed();
        return;
    }
    field = normalized;
    emit changed();
}

void DeviceConfigurationViewModel::setSelectedSampleRate(const ScannerSettingOption& option)
{
    setTracked(m_selectedSampleRate, m_dirty.sampleRate, option);
}
void DeviceConfigurationViewModel::setIpAddress(const QString& text)
{
    setTracked(m_ipAddress, m_dirty.ipAddress, text);
}
void DeviceConfigurationViewModel::setSubnetMask(const QString& text)
{
    setTracked(m_subnetMask, m_dirty.subnetMask, text);
}
void DeviceConfigurationViewModel::setPort(const QString& text)
{
    setTracked(m_port, m_dirty.port, text);
}
void DeviceConfigurationViewModel::setSelectedCANPressureRate(const ScannerSettingOption& option)
{
    setTracked(m_selectedCANPressureRate, m_dirty.canPressureRate, option);
}
void DeviceConfigurationViewModel::setSelectedCANBitrate(const ScannerSettingOption& option)
{
    setTracked(m_selectedCANBitrate, m_dirty.canBitrate, option);
}
void DeviceConfigurationViewModel::setSelectedCANSamplePoint(const ScannerSettingOption& option)
{
    setTracked(m_selectedCANSamplePoint, m_dirty.canSamplePoint, option);
}
void DeviceConfigurationViewModel::setCanAutostart(bool on)
{
    setTracked(m_canAutostart, m_dirty.canAutostart, on);
}
void DeviceConfigurationViewModel::setCanPressureBaseID(const QString& text)
{
    setCANIDText(m_canPressureBaseID, m_dirty.canPressureBaseID, text);
}
void DeviceConfigurationViewModel::setCanStatusID(const QString& text)
{
    setCANIDText(m_canStatusID, m_dirty.canStatusID, text);
}
void DeviceConfigurationViewModel::setCanCommandRequestID(const QString& text)
{
    setCANIDText(m_canCommandRequestID, m_dirty.canCommandRequestID, text);
}

// changed is emitted even if the new list equals the old one.
void DeviceConfigurationViewModel::refreshLocalIpAddresses()
{
    m_localIpAddresses = m_listAddresses();
    emit changed();
}

void DeviceConfigurationViewModel::setBusy(bool busy)
{
    // Every action sets busy at its start and clears it at its end. The guard only avoids a signal
    // when the value does not change.
    if (m_isBusy == busy) return;
    m_isBusy = busy;
    emit changed();
}

// Emits on every call, even for identical text, so a repeated error still makes the window
// refresh.
void DeviceConfigurationViewModel::setStatus(StatusLine& line, const QString& message, StatusTone tone)
{
    line.message = message;
    line.tone = tone;
    emit changed();
}

void DeviceConfigurationViewModel::setLogging(bool logging)
{
    if (m_isLogging == logging) return;
    m_isLogging = logging;
    emit changed();
}

// Leaving calibration mode and the data format have no flag here, so they never count.
bool DeviceConfigurationViewModel::isAnyFieldDirty() const
{
    const DirtyFlags& d = m_dirty;
    return d.sampleRate || d.ipAddress || d.subnetMask || d.port || d.canPressureRate || d.canBitrate ||
           d.canSamplePoint || d.canAutostart || d.canPressureBaseID || d.canStatusID || d.canCommandRequestID;
}

bool DeviceConfigurationViewModel::canApplySettings() const
{
    // The snapshot is fetched on every call rather than cached. No snapshot, or one not connected,
    // means false.
    const auto snapshot = m_runtime->configurationSnapshot(m_selectedScannerSlotID);
    return snapshot && snapshot->isAnyConnected && !m_isBusy && !m_isLogging;
}

bool DeviceConfigurationViewModel::canApplyNetworkSettings() const
{
    // Network changes also need the capability and USB, and are refused while the scanner is
    // connected over TCP.
    return m_supportsNetworkConfiguration && canApplySettings() && m_isSelectedScannerUsbConnected &&
           !m_isSelectedScannerTcpConnected;
}

bool DeviceConfigurationViewModel::canExitCalibrationMode() const
{
    // m_calibrationModeActive comes from the snapshot, where a missing value reads as false.
    return isTM50Selected() && m_isSelectedScannerUsbConnected && canApplySettings() && m_calibrationModeActive;
}

// Selection, shared with the runtime (and so with the main window).

void DeviceConfigurationViewModel::setSelectedScannerSlotID(int slot)
{
    if (slot == m_selectedScannerSlotID) return;
    const int previous = m_selectedScannerSlotID;
    m_selectedScannerSlotID = slot;
    // changed is emitted before the sync so the window shows the new slot at once; the sync then
    // emits again with the new fields.
    emit changed();
    selectionDidChange(previous);
}

void DeviceConfigurationViewModel::selectionDidChange(int previous)
{
    // Guards the constructor's call and any call made with the slot unchanged.
    if (m_selectedScannerSlotID == previous) return;
    // The slot is written back only when it differs, so a change that came from the runtime is not
    // echoed back into it.
    if (m_runtime->selectedScannerSlotID() != m_selectedScannerSlotID)
        m_runtime->setSelectedScannerSlotID(m_selectedScannerSlotID);
    // The sync is forced: switching scanners discards the edits made for the previous one.
    syncFromRuntime(true);
    clearStatusMessages();
}

void DeviceConfigurationViewModel::ensureValidSelection()
{
    const bool listed =
        std::any_of(m_connectedScanners.begin(), m_connectedScanners.end(),
                    [this](const ConnectedScannerItem& item) { return item.slotID == m_selectedScannerSlotID; });
    // An unlisted selection moves to the first listed scanner: listed slots {2, 5} with 0 selected
    // give 2. An empty list selects -1, and a listed selection stays.
    if (!m_connectedScanners.empty() && !listed)
        setSelectedScannerSlotID(m_connectedScanners.front().slotID);
    else if (m_connectedScanners.empty() && m_selectedScannerSlotID != -1)
        setSelectedScannerSlotID(-1);
}

void DeviceConfigurationViewModel::handleConnectedScannersChange()
{
    m_connectedScanners = m_runtime->connectedScannerItems();
    emit changed();
    ensureValidSelection();
    // The list is stored first, then the selection is corrected, and only then is the connection
    // edge checked against the selected slot.
    resyncOnConnectionEdge();
}

void DeviceConfigurationViewModel::handleRuntimeSelectionChange()
{
    const int slot = m_runtime->selectedScannerSlotID();
    // If the slot is unchanged, this is handled like a device-state change. A new slot is adopted,
    // and selectionDidChange sees that the runtime already holds it.
    if (slot == m_selectedScannerSlotID)
        resyncOnConnectionEdge();
    else
        setSelectedScannerSlotID(slot);
}

void DeviceConfigurationViewModel::handleLoggingChange()
{
    setLogging(m_runtime->isLogging());
}

void DeviceConfigurationViewModel::handleDeviceStateChange()
{
    resyncOnConnectionEdge();
}

// A scanner that goes from not connected to connected discards the user's edits once;
// every other device-state change keeps them.
void DeviceConfigurationViewModel::resyncOnConnectionEdge()
{
    // A scanner that was off and is now connected gets a forced sync that clears all flags. One
    // that stays connected updates only its clean fields.
    const auto snapshot = m_runtime->configurationSnapshot(m_selectedScannerSlotID);
    const bool connected = snapshot && snapshot->isAnyConnected;
    const bool resetEdits = connected && !m_lastSelectedWasConnected;
    m_lastSelectedWasConnected = connected;
    syncFromRuntime(resetEdits);
}

void DeviceConfigurationViewModel::syncFromRuntime(bool resetEdits)
{
    const auto snapshot = m_runtime->configurationSnapshot(m_selectedScannerSlotID);
    // While this flag is set, no tracked setter marks a field dirty. It covers only the field
    // writes below.
    m_isApplyingRuntimeSnapshot = true;
    if (snapshot) {
        applyRuntimeSnapshot(resetEdits, *snapshot);
    } else {
        // Without a snapshot, the sample rate, address, mask and port fall back, and
        // applyCANDefaults resets the CAN rows. Its own sample-rate write is then a no-op.
        setSelectedSampleRate(defaultSampleRate());
        setIpAddress({});
        setSubnetMask({});
        setPort({});
        applyCANDefaults();
    }
    m_isApplyingRuntimeSnapshot = false;

    if (snapshot) {
        m_isSelectedScannerUsbConnected = snapshot->isUsbConnected;
        m_isSelectedScannerTcpConnected = snapshot->isTcpConnected;
        m_selectedScannerFamily = snapshot->family;
        m_supportsNetworkConfiguration = snapshot->capabilities.supportsNetworkConfiguration;
        m_calibrationModeActive = snapshot->calibrationModeActive.value_or(false);
        m_boardCalibrationValid = snapshot->boardCalibrationValid;
        // The edge tracker is updated here too, so after a forced sync on a selection change that
        // scanner's connection already counts as seen.
        m_lastSelectedWasConnected = snapshot->isAnyConnected;
        if (resetEdits) clearDirtyFlags();
    } else {
        m_isSelectedScannerUsbConnected = false;
        m_isSelectedScannerTcpConnected = false;
        m_selectedScannerFamily.reset();
        m_supportsNetworkConfiguration = false;
        m_calibrationModeActive = false;
        m_boardCalibrationValid.reset();
        // With no snapshot, every flag is cleared whatever resetEdits says.
        clearDirtyFlags();
        m_lastSelectedWasConnected = false;
    }
    emit changed();
}

// Writes each field from the snapshot unless the user is editing it (force overrides).
void DeviceConfigurationViewModel::applyRuntimeSnapshot(bool force, const ScannerConfigurationSnapshot& snapshot)
{
    // A field is written if the sync is forced or the user has not edited it.
    const auto writable = [force](bool dirty) { return force || !dirty; };

    if (writable(m_dirty.sampleRate)) {
        // A missing rate falls back to the default. A reported name missing from the table leaves
        // the current pick unchanged, since rows are matched by display name, not by identifier.
        if (!snapshot.sampleRate) {
            setSelectedSampleRate(defaultSampleRate());
        } else {
            const auto& rates = sampleRates();
            const auto row = std::find_if(rates.begin(), rates.end(), [&](const ScannerSettingOption& option) {
                return option.displayName == *snapshot.sampleRate;
            });
            if (row != rates.end()) setSelectedSampleRate(*row);
        }
    }
    // Missing address, mask or port values are written as empty text, which also clears any
    // earlier value.
    if (writable(m_dirty.ipAddress)) setIpAddress(QString::fromStdString(snapshot.ipAddress.value_or("")));
    if (writable(m_dirty.subnetMask)) setSubnetMask(QString::fromStdString(snapshot.subnetMask.value_or("")));
    if (writable(m_dirty.port)) setPort(snapshot.port ? QString::number(*snapshot.port) : QString());

    // A missing or unknown identifier returns null and leaves the row as it is. Missing CAN
    // identifiers, in contrast, become empty text.
    const auto pick = [](const Options& table, std::optional<std::uint8_t> id) -> const ScannerSettingOption* {
        if (!id) return nullptr;
        const auto row = std::find_if(table.begin(), table.end(),
                                      [&](const ScannerSettingOption& option) { return option.value == *id; });
        return row == table.end() ? nullptr : &*row;
    };
    if (writable(m_dirty.canPressureRate))
        if (const auto* row = pick(m_canPressureRates, snapshot.canPressureRateID)) setSelectedCANPressureRate(*row);
    if (writable(m_dirty.canBitrate))
        if (const auto* row = pick(m_canBitrates, snapshot.canBitrateID)) setSelectedCANBitrate(*row);
    if (writable(m_dirty.canSamplePoint))
        if (const auto* row = pick(m_canSamplePoints, snapshot.canSamplePointID)) setSelectedCANSamplePoint(*row);
    // Autostart is written only when the snapshot reports it.
    if (writable(m_dirty.canAutostart) && snapshot.canAutostartEnabled) setCanAutostart(*snapshot.canAutostartEnabled);
    if (writable(m_dirty.canPressureBaseID)) setCanPressureBaseID(canIDText(snapshot.canPressureBaseID));
    if (writable(m_dirty.canStatusID)) setCanStatusID(canIDText(snapshot.canStatusID));
    if (writable(m_dirty.canCommandRequestID)) setCanCommandRequestID(canIDText(snapshot.canCommandRequestID));
}

// Picks the same table rows as the constructor's initial selections and writes fixed identifier
// texts. It is used when there is no snapshot and on factory reset for families other than TM40.
void DeviceConfigurationViewModel::applyCANDefaults()
{
    setSelectedSampleRate(defaultSampleRate());
    setSelectedCANPressureRate(m_canPressureRates[6]);
    setSelectedCANBitrate(m_canBitrates[3]);
    setSelectedCANSamplePoint(m_canSamplePoints[2]);
    setCanPressureBaseID(QStringLiteral("300"));
    setCanStatusID(QStringLiteral("302"));
    setCanCommandRequestID(QStringLiteral("303"));
    setCanAutostart(true);
}

void DeviceConfigurationViewModel::applyFactoryDefaultsLocally()
{
    setSelectedSampleRate(defaultSampleRate());
    // Only TM40 gets the fixed network defaults, and its CAN fields are kept. Any other family,
    // including an unknown one, gets the CAN defaults.
    if (m_selectedScannerFamily == ScannerFamily::tm40) {
        setIpAddress(QStringLiteral("192.168.0.50"));
        setSubnetMask(QStringLiteral("255.255.255.0"));
        setPort(QStringLiteral("50000"));
    } else {
        applyCANDefaults();
    }
}

void DeviceConfigurationViewModel::clearDirtyFlags()
{
    // Value-initialising the struct sets every flag to false.
    m_dirty = {};
}

void DeviceConfigurationViewModel::clearDirtyFlag(TM50USBSetting::Kind kind)
{
    using Kind = TM50USBSetting::Kind;
    // canDataFormat and exitCalibration have no field, so they clear nothing.
    switch (kind) {
    case Kind::canPressureRate: m_dirty.canPressureRate = false; break;
    case Kind::canBitrate: m_dirty.canBitrate = false; break;
    case Kind::canPressureBaseID: m_dirty.canPressureBaseID = false; break;
    case Kind::canAutostart: m_dirty.canAutostart = false; break;
    case Kind::canStatusID: m_dirty.canStatusID = false; break;
    case Kind::canCommandRequestID: m_dirty.canCommandRequestID = false; break;
    case Kind::canSamplePoint: m_dirty.canSamplePoint = false; break;
    case Kind::canDataFormat:
    case Kind::exitCalibration: break;
    }
}

void DeviceConfigurationViewModel::clearStatusMessages()
{
    // Called on every selection change, so messages about one scanner do not stay on screen for
    // another.
    for (StatusLine* line : {&m_sampleRateStatus, &m_networkStatus, &m_tm50Status, &m_resetStatus})
        *line = {};
    emit changed();
}

}  // namespace quorvel
