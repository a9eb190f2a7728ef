// The model's mirror of the runtime, its selection, its catalogue and the texts the window
// shows. The update and recovery operation is in FirmwareUpdateWorkflow.cpp.
#include "windows/firmware/FirmwareUpdateWindowViewModel.h"

#include "services/FailureReason.h"

#include <algorithm>
#include <set>

namespace quorvel {

namespace {

// Keeps only items with supportsFirmwareUpdate, in their original order; the picker and the
// selection never see the others.
std::vector<ConnectedScannerItem> firmwareCapable(const std::vector<ConnectedScannerItem>& items)
{
    std::vector<ConnectedScannerItem> capable;
    std::copy_if(items.begin(), items.end(), std::back_inserter(capable),
                 [](const ConnectedScannerItem& item) { return item.supportsFirmwareUpdate; });
    return capable;
}

std::optional<QString> toQString(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    return QString::fromStdString(*text);
}

// A catalogue load started by the window or by the model itself; it holds the model
// weakly, so a load still running never keeps a closed window's model alive.
QCoro::Task<> loadCatalogWeakly(QPointer<FirmwareUpdateWindowViewModel> model)
{
    // The model may have been destroyed before the coroutine runs; the QPointer turns that case
    // into a no-op.
    if (!model) co_return;
    co_await model->loadCatalog();
}

// "Could not load the firmware list: " and the reason, as one sentence.
QString catalogueFailureText(const QString& reason)
{
    return QStringLiteral("Could not load the firmware list: ") + asSentence(reason.trimmed());
}

// The current version of a board in update mode: seen there by the latest listing, or only
// by an earlier one.
QString recoveryModeText(const QString& family, bool lastSeen)
{
    // Example: family name F and lastSeen true give "Recovery Mode (F last seen)"; false gives
    // "Recovery Mode (F detected)".
    return QStringLiteral("Recovery Mode (") + family +
           (lastSeen ? QStringLiteral(" last seen)") : QStringLiteral(" detected)"));
}

// A leading "v" or "V" only marks the text as a version; "v1.12" and "1.12" are one version.
QString withoutVersionMark(const QString& trimmed)
{
    // The size check keeps a lone "v" as it is. Example: "V2.10" becomes "2.10", while "2.10" is
    // returned unchanged.
    if (trimmed.size() > 1 && (trimmed.front() == u'v' || trimmed.front() == u'V')) return trimmed.mid(1);
    return trimmed;
}

}  // namespace

// All runtime state is copied synchronously first, so the model is complete before any queued
// signal arrives.
FirmwareUpdateWindowViewModel::FirmwareUpdateWindowViewModel(std::shared_ptr<FirmwareRuntime> runtime,
                                                             Settings settings, QObject* parent)
    : QObject(parent),
      m_runtime(std::move(runtime)),
      m_settings(std::move(settings)),
      m_catalogService(m_settings.catalogueEndpoint, m_settings.catalogueTimeouts),
      m_dfuService(m_settings.dfu)
{
    m_connectedScanners = firmwareCapable(m_runtime->connectedScannerItems());
    m_dfuDevices = m_runtime->dfuDevices();
    m_dfuDevicesNotInLatestListing = m_runtime->dfuDevicesNotInLatestListing();
    m_runtimeIsLogging = m_runtime->isLogging();
    m_runtimeLoggingTransitionInProgress = m_runtime->isLoggingTransitionInProgress();
    m_runtimeFirmwareOperationInProgress = m_runtime->isFirmwareUpdateInProgress();
    // setSelectedScannerSlotID also runs selectionDidChange, which can refresh texts and start a
    // catalogue load; normalizeSelection then replaces a runtime slot that is not among the
    // firmware-capable scanners.
    setSelectedScannerSlotID(m_runtime->selectedScannerSlotID());
    normalizeSelection();
    refreshCurrentVersionText();

    // Each subscription hands over the current value once and then every change, always on
    // a later pass of the event loop, never inside the runtime's own assignment.
    const auto subscribe = [this](auto signal, void (FirmwareUpdateWindowViewModel::*handler)()) {
        connect(m_runtime.get(), signal, this, handler, Qt::QueuedConnection);
        // A connection alone reports only later changes, so the queued invoke delivers the current
        // value once.
        QMetaObject::invokeMethod(this, handler, Qt::QueuedConnection);
    };
    subscribe(&FirmwareRuntime::connectedScannerItemsChanged, &FirmwareUpdateWindowViewModel::scannerListDidChange);
    subscribe(&FirmwareRuntime::dfuDevicesChanged, &FirmwareUpdateWindowViewModel::dfuDevicesDidChange);
    // The two logging flags get no initial invoke of their own; flagsDidChange reads all three
    // flags, so the queued first call from the firmware-update subscription below covers them.
    connect(m_runtime.get(), &FirmwareRuntime::isLoggingChanged, this, &FirmwareUpdateWindowViewModel::flagsDidChange,
            Qt::QueuedConnection);
    connect(m_runtime.get(), &FirmwareRuntime::isLoggingTransitionInProgressChanged, this,
            &FirmwareUpdateWindowViewModel::flagsDidChange, Qt::QueuedConnection);
    subscribe(&FirmwareRuntime::isFirmwareUpdateInProgressChanged, &FirmwareUpdateWindowViewModel::flagsDidChange);
}

FirmwareUpdateWindowViewModel::~FirmwareUpdateWindowViewModel()
{
    endReconnectWatch();
}

// Published state

void FirmwareUpdateWindowViewModel::setSelectedScannerSlotID(int slot)
{
    // changed is emitted only on a real change, while selectionDidChange is called every time and
    // returns early itself when the slot is unchanged.
    const int old = m_selectedScannerSlotID;
    m_selectedScannerSlotID = slot;
    if (old != slot) emit changed();
    selectionDidChange(old);
}

void FirmwareUpdateWindowViewModel::setSelectedFirmwareOption(const std::optional<FirmwareUpdateOption>& option)
{
    storeSelectedFirmwareOption(option);
}

void FirmwareUpdateWindowViewModel::storeSelectedFirmwareOption(const std::optional<FirmwareUpdateOption>& option)
{
    if (m_selectedFirmwareOption == option) return;
    m_selectedFirmwareOption = option;
    emit changed();
}

void FirmwareUpdateWindowViewModel::setPhase(FirmwareUpdatePhase phase)
{
    // Setting or clearing the context always comes with a phase change, so the window
    // re-reads the context-dependent texts even when the phase stays the same.
    m_phase = phase;
    emit changed();
}

void FirmwareUpdateWindowViewModel::setStep(FirmwareUpdatePhase phase, const QString& status)
{
    // Unlike setStatusLog, this emits every time, so a phase change reaches the window even when
    // the status text repeats.
    m_phase = phase;
    m_statusLog = status;
    emit changed();
}

void FirmwareUpdateWindowViewModel::setStatusLog(const QString& text)
{
    if (m_statusLog == text) return;
    m_statusLog = text;
    emit changed();
}

void FirmwareUpdateWindowViewModel::setCurrentFirmwareVersion(const QString& text)
{
    if (m_currentFirmwareVersion == text) return;
    m_currentFirmwareVersion = text;
    emit changed();
}

void FirmwareUpdateWindowViewModel::setLatestFirmwareVersion(const QString& text)
{
    if (m_latestFirmwareVersion == text) return;
    m_latestFirmwareVersion = text;
    emit changed();
}

void FirmwareUpdateWindowViewModel::setFirmwareOptions(const QList<FirmwareUpdateOption>& options)
{
    if (m_firmwareOptions == options) return;
    m_firmwareOptions = options;
    emit changed();
}

// Derived state

bool FirmwareUpdateWindowViewModel::isBusy() const
{
    return isBusyPhase(m_phase) || m_runtimeFirmwareOperationInProgress;
}

std::optional<ConnectedScannerItem> FirmwareUpdateWindowViewModel::selectedScanner() const
{
    // Returns nullopt when the slot is -1 or is no longer among the firmware-capable scanners.
    for (const ConnectedScannerItem& item : m_connectedScanners) {
        if (item.slotID == m_selectedScannerSlotID) return item;
    }
    return std::nullopt;
}

std::optional<DfuDeviceObservation> FirmwareUpdateWindowViewModel::recoveryCandidate() const
{
    // Exactly one DFU device with a known family. Two devices, or one of unknown family, give no
    // candidate, and isRecoveryBlocked then reports the block.
    if (m_dfuDevices.size() == 1 && m_dfuDevices.front().hasKnownFamily()) return m_dfuDevices.front();
    return std::nullopt;
}

std::optional<ScannerFamily> FirmwareUpdateWindowViewModel::effectiveFamily() const
{
    // Priority: the running update's own family, then the selected scanner, then the recovery
    // candidate, so a workflow keeps its family even when its scanner leaves the list.
    if (m_activeContext) return m_activeContext->family;
    if (const auto scanner = selectedScanner()) return scanner->family;
    if (const auto candidate = recoveryCandidate()) return candidate->family;
    return std::nullopt;
}

// What the window shows

bool FirmwareUpdateWindowViewModel::isRecoveryDeviceDetected() const
{
    return recoveryCandidate().has_value() && !isWorkflowPhase(m_phase);
}

bool FirmwareUpdateWindowViewModel::recoveryDeviceMayBeGone() const
{
    const auto candidate = recoveryCandidate();
    // The device may be gone when the candidate is among the devices missing from the runtime's
    // latest listing.
    return candidate && m_dfuDevicesNotInLatestListing.contains(*candidate);
}

bool FirmwareUpdateWindowViewModel::isRecoveryBlocked() const
{
    return !m_dfuDevices.isEmpty() && !recoveryCandidate() && !isWorkflowPhase(m_phase);
}

bool FirmwareUpdateWindowViewModel::isUsbConnectionRequired() const
{
    const auto scanner = selectedScanner();
    return scanner && !scanner->isUsbConnected && !isWorkflowPhase(m_phase);
}

bool FirmwareUpdateWindowViewModel::isPreparingUpdate() const
{
    // True from the start of a normal update until sentToUpdateMode is set; a context started as
    // recovery never enters this state.
    return m_activeContext && !m_activeContext->startedAsRecovery && !m_activeContext->sentToUpdateMode &&
           isWorkflowPhase(m_phase);
}

QString FirmwareUpdateWindowViewModel::recoveryFamilyText() const
{
    const auto family = effectiveFamily();
    // Falls back to "supported", which makes the notice read "To recover this supported device".
    return family ? familyDisplayName(*family) : QStringLiteral("supported");
}

QString FirmwareUpdateWindowViewModel::scannerSectionTitle() const
{
    if (m_activeContext)
        return m_activeContext->startedAsRecovery ? QStringLiteral("Recovery target:")
                                                  : QStringLiteral("Update target:");
    return recoveryCandidate() ? QStringLiteral("Recovery target:") : QStringLiteral("Select scanner to update:");
}

bool FirmwareUpdateWindowViewModel::showsUpdateTarget() const
{
    // Matches scannerSectionTitle: every title other than "Select scanner to update:" comes with
    // the fixed target label in place of the picker.
    return m_activeContext.has_value() || recoveryCandidate().has_value();
}

QString FirmwareUpdateWindowViewModel::updateTargetText() const
{
    if (m_activeContext) return m_activeContext->targetDisplay;
    if (const auto candidate = recoveryCandidate())
        return familyDisplayName(*candidate->family) + QStringLiteral(" device in Update Mode");
    return QString();
}

// Subscriptions

void FirmwareUpdateWindowViewModel::scannerListDidChange()
{
    std::vector<ConnectedScannerItem> scanners = firmwareCapable(m_runtime->connectedScannerItems());
    // Compared as a whole, so an unchanged list does not emit changed.
    if (scanners != m_connectedScanners) {
        m_connectedScanners = std::move(scanners);
        emit changed();
    }
    // The steps below run even when the list is unchanged. normalizeSelection comes before the
    // version text, the options and the catalogue check because all of them read the selection.
    watchTargetBeforeUpdateMode();
    normalizeSelection();
    refreshCurrentVersionText();
    rebuildFirmwareOptions();
    checkReconnectAfterUpdate();
    reloadCatalogIfNeeded();
}

void FirmwareUpdateWindowViewModel::dfuDevicesDidChange()
{
    QList<DfuDeviceObservation> devices = m_runtime->dfuDevices();
    QList<DfuDeviceObservation> notInLatestListing = m_runtime->dfuDevicesNotInLatestListing();
    // Either list changing emits one changed signal; both are stored together.
    if (devices != m_dfuDevices || notInLatestListing != m_dfuDevicesNotInLatestListing) {
        m_dfuDevices = std::move(devices);
        m_dfuDevicesNotInLatestListing = std::move(notInLatestListing);
        emit changed();
    }
    normalizeSelection();
    refreshCurrentVersionText();
    // A device in update mode arriving or leaving changes the family the window works on,
    // and with it the versions on offer. The selection above moves quietly and a failed
    // operation reloads nothing by itself, so the options are built here: a recovery target
    // that shows up after a failure is offered its family's versions at once.
    rebuildFirmwareOptions();
    reloadCatalogIfNeeded();
}

void FirmwareUpdateWindowViewModel::flagsDidChange()
{
    const bool logging = m_runtime->isLogging();
    const bool transition = m_runtime->isLoggingTransitionInProgress();
    const bool operation = m_runtime->isFirmwareUpdateInProgress();
    // Emits only when at least one of the three flags has moved.
    if (logging == m_runtimeIsLogging && transition == m_runtimeLoggingTransitionInProgress &&
        operation == m_runtimeFirmwareOperationInProgress)
        return;
    m_runtimeIsLogging = logging;
    m_runtimeLoggingTransitionInProgress = transition;
    m_runtimeFirmwareOperationInProgress = operation;
    emit changed();
}

// Selection

void FirmwareUpdateWindowViewModel::selectionDidChange(int old)
{
    // Skipped during normalizeSelection; its callers refresh the version text and the options
    // themselves afterwards.
    if (old == m_selectedScannerSlotID || m_isNormalizingSelection) return;
    refreshCurrentVersionText();
    rebuildFirmwareOptions();
    // No reload during a workflow or after a failure, since loadCatalog's setStep would replace
    // that phase and its status text.
    if (!isWorkflowPhase(m_phase) && m_phase != FirmwareUpdatePhase::failed) reloadCatalogIfNeeded();
}

void FirmwareUpdateWindowViewModel::normalizeSelection()
{
    // The selection is frozen during a workflow, so the scanner being updated stays selected while
    // the scanner list changes.
    if (isWorkflowPhase(m_phase)) return;
    const auto listed = [this](int slot) {
        return std::any_of(m_connectedScanners.begin(), m_connectedScanners.end(),
                           [slot](const ConnectedScannerItem& item) { return item.slotID == slot; });
    };
    // Priority: a recovery candidate clears the selection, a still-listed selection stays, then
    // the runtime's slot, then the first scanner, else -1. Example: scanners at slots 3 and 5,
    // selection 7 gone, runtime on slot 5: the target is 5.
    int target = -1;
    if (recoveryCandidate()) {
        target = -1;
    } else if (listed(m_selectedScannerSlotID)) {
        return;
    } else if (listed(m_runtime->selectedScannerSlotID())) {
        target = m_runtime->selectedScannerSlotID();
    } else if (!m_connectedScanners.empty()) {
        target = m_connectedScanners.front().slotID;
    }
    if (target == m_selectedScannerSlotID) return;
    // The flag makes selectionDidChange skip its follow-up work, so the caller's own refresh
    // sequence runs only once.
    m_isNormalizingSelection = true;
    setSelectedScannerSlotID(target);
    m_isNormalizingSelection = false;
}

void FirmwareUpdateWindowViewModel::refreshCurrentVersionText()
{
    // The active context wins over the live state, so the text stays put while the scanner is away
    // or changing during an update.
    if (m_activeContext) {
        const QString family = familyDisplayName(m_activeContext->family);
        if (m_activeContext->startedAsRecovery)
            setCurrentFirmwareVersion(recoveryModeText(family, m_activeContext->recoveryTargetLastSeen));
        else if (!m_activeContext->sentToUpdateMode)
            setCurrentFirmwareVersion(displayVersion(m_activeContext->previousFirmwareVersion));
        else
            setCurrentFirmwareVersion(QStringLiteral("Update Mode (") + family + QStringLiteral(", previous ") +
                                      displayVersion(m_activeContext->previousFirmwareVersion) + u')');
    } else if (const auto scanner = selectedScanner()) {
        setCurrentFirmwareVersion(displayVersion(toQString(scanner->firmwareVersion)));
    } else if (const auto candidate = recoveryCandidate()) {
        setCurrentFirmwareVersion(recoveryModeText(familyDisplayName(*candidate->family), recoveryDeviceMayBeGone()));
    } else if (!m_dfuDevices.isEmpty()) {
        // Any DFU devices that give no recovery candidate, such as two at once, end up here.
        setCurrentFirmwareVersion(QStringLiteral("Recovery Mode (unidentified or multiple devices)"));
    } else {
        setCurrentFirmwareVersion(QStringLiteral("None selected"));
    }
}

// Versions and options

QString FirmwareUpdateWindowViewModel::displayVersion(const std::optional<QString>& version)
{
    // Examples: "v1.2" gives "V1.2", " 1.2 " gives "V1.2", a missing or blank version gives
    // "Unknown", and a lone "v" gives "V".
    const QString trimmed = version ? version->trimmed() : QString();
    if (trimmed.isEmpty()) return QStringLiteral("Unknown");
    if (trimmed.front() == u'v' || trimmed.front() == u'V') return u'V' + trimmed.mid(1);
    return u'V' + trimmed;
}

// Dotted versions compare by number ("1.2" is "1.2.0"); anything else by text, ignoring
// letter case. A leading "v" is ignored either way.
bool FirmwareUpdateWindowViewModel::versionsMatch(const QString& a, const QString& b)
{
    const QString left = withoutVersionMark(a.trimmed());
    const QString right = withoutVersionMark(b.trimmed());
    // When both sides parse, they match if isFirmwareVersion holds in neither order; otherwise the
    // texts are compared, so "beta" and "BETA" match.
    if (FirmwareCatalogService::parseFirmwareVersion(left) && FirmwareCatalogService::parseFirmwareVersion(right))
        return !FirmwareCatalogService::isFirmwareVersion(left, right) &&
               !FirmwareCatalogService::isFirmwareVersion(right, left);
    return left.compare(right, Qt::CaseInsensitive) == 0;
}

bool FirmwareUpdateWindowViewModel::reportedVersionDiffers(const QString& reported, const QString& written)
{
    const std::optional<QList<qint64>> shown =
        FirmwareCatalogService::parseFirmwareVersion(withoutVersionMark(reported.trimmed()));
    const std::optional<QList<qint64>> meant =
        FirmwareCatalogService::parseFirmwareVersion(withoutVersionMark(written.trimmed()));
    // Text that does not parse on either side does not count as a difference.
    if (!shown || !meant) return false;
    // A part the scanner reports that the written version leaves out counts as 0.
    for (qsizetype i = 0; i < shown->size(); ++i) {
        // Examples: reported 1.2.0 against written 1.2 matches; reported 1.2 against written 1.2.3
        // also matches, since only the reported parts are compared; reported 1.3 against written
        // 1.2 differs.
        if (shown->at(i) != (i < meant->size() ? meant->at(i) : 0)) return true;
    }
    return false;
}

void FirmwareUpdateWindowViewModel::rebuildFirmwareOptions(const std::optional<QString>& latestVersionOverride)
{
    const auto family = effectiveFamily();
    // Options exist only for the family whose catalogue is loaded; before a load finishes, or
    // after the family changes, the list is empty and nothing is selected.
    if (!family || family != m_loadedFamily) {
        setFirmwareOptions({});
        storeSelectedFirmwareOption(std::nullopt);
        return;
    }
    const std::optional<QString> previousID =
        m_selectedFirmwareOption ? std::optional<QString>(m_selectedFirmwareOption->id()) : std::nullopt;
    const auto scanner = selectedScanner();
    const QString current =
        scanner && scanner->firmwareVersion ? QString::fromStdString(*scanner->firmwareVersion).trimmed() : QString();
    // The override carries the latest version loadCatalog has just fetched; otherwise the cached
    // one is used, and with neither, no option is marked recommended.
    const QString recommended = latestVersionOverride.value_or(m_latestVersionRaw.value_or(QString()));

    QList<FirmwareUpdateOption> options;
    std::set<QString> taken;
    for (const FirmwareCatalogService::FirmwareInfo& info : m_cachedFirmwareList) {
        if (info.family != *family || info.version.isEmpty()) continue;
        // Duplicates by version text, ignoring a leading v and letter case, keep their first
        // entry: "v1.2" and "1.2" collapse into one, "1.2" and "1.2.0" do not.
        if (!taken.insert(withoutVersionMark(info.version).toLower()).second) continue;
        FirmwareUpdateOption option;
        option.info = info;
        // current is empty with no selected scanner, for example during recovery, so no option is
        // then marked current.
        option.isCurrent = versionsMatch(info.version, current);
        option.isRecommended = versionsMatch(info.version, recommended);
        option.displayName = displayVersion(info.version);
        if (option.isCurrent && option.isRecommended)
            option.displayName += QStringLiteral(" (current, recommended)");
        else if (option.isCurrent)
            option.displayName += QStringLiteral(" (current)");
        else if (option.isRecommended)
            option.displayName += QStringLiteral(" (recommended)");
        options.append(option);
    }
    setFirmwareOptions(options);

    const auto firstWhere = [&options](auto predicate) -> std::optional<FirmwareUpdateOption> {
        const auto found = std::find_if(options.begin(), options.end(), predicate);
        if (found == options.end()) return std::nullopt;
        return *found;
    };
    std::optional<FirmwareUpdateOption> chosen;
    // Choice order: the option chosen before (by id), then the recommended one, then the current
    // one, then the first; an empty list stores nullopt.
    if (previousID) chosen = firstWhere([&](const FirmwareUpdateOption& o) { return o.id() == *previousID; });
    if (!chosen) chosen = firstWhere([](const FirmwareUpdateOption& o) { return o.isRecommended; });
    if (!chosen) chosen = firstWhere([](const FirmwareUpdateOption& o) { return o.isCurrent; });
    if (!chosen && !options.isEmpty()) chosen = options.front();
    storeSelectedFirmwareOption(chosen);
}

// Catalogue

void FirmwareUpdateWindowViewModel::reloadCatalogIfNeeded()
{
    // No reload while a load is running, during a workflow or after a failure.
    if (m_phase == FirmwareUpdatePhase::loadingCatalog || isWorkflowPhase(m_phase) ||
        m_phase == FirmwareUpdatePhase::failed)
        return;
    const auto family = effectiveFamily();
    // Only a family not yet loaded starts a fetch here; checkForUpdates starts one without this
    // check.
    if (!family || family == m_loadedFamily) return;
    loadCatalogWeakly(this);
}

QCoro::Task<> FirmwareUpdateWindowViewModel::loadCatalog()
{
    const auto family = effectiveFamily();
    if (!family) {
        // With no family, every value taken from a catalogue is cleared, and the status says what
        // to select or connect.
        m_loadedFamily.reset();
        m_cachedFirmwareList.clear();
        m_latestVersionRaw.reset();
        setFirmwareOptions({});
        storeSelectedFirmwareOption(std::nullopt);
        setLatestFirmwareVersion(QStringLiteral("Unavailable"));
        setStep(FirmwareUpdatePhase::idle,
                m_dfuDevices.isEmpty()
                    ? QStringLiteral("Select a scanner to check for updates.")
                    : QStringLiteral("Connect only one supported Vandrik DFU device to recover it."));
        co_return;
    }
    // Each load takes a new generation, so a load started later makes this one's result stale.
    const std::uint64_t generation = ++m_catalogLoadGeneration;
    setLatestFirmwareVersion(QStringLiteral("Checking..."));
    setStep(FirmwareUpdatePhase::loadingCatalog,
            QStringLiteral("Fetching ") + familyDisplayName(*family) + QStringLiteral(" firmware list..."));

    QPointer<FirmwareUpdateWindowViewModel> self(this);
    const std::optional<FirmwareCatalogService::FirmwareInfo> latest =
        (co_await m_catalogService.latestFirmwareWithReason(*family)).value;
    // The model may be destroyed during either await, so each one is followed by this check before
    // any member is touched.
    if (!self) co_return;
    const WithReason<QList<FirmwareCatalogService::FirmwareInfo>> fetched =
        co_await m_catalogService.firmwareListWithReason(*family);
    if (!self) co_return;
    const QList<FirmwareCatalogService::FirmwareInfo>& list = fetched.value;

    // The result applies only if no newer load has started, the family is still the same and no
    // workflow has begun meanwhile.
    if (m_catalogLoadGeneration == generation && effectiveFamily() == family && !isWorkflowPhase(m_phase)) {
        m_loadedFamily = family;
        m_cachedFirmwareList = list;
        m_latestVersionRaw = latest ? std::optional<QString>(latest->version) : std::nullopt;
        setLatestFirmwareVersion(latest ? displayVersion(latest->version) : QStringLiteral("Unavailable"));
        rebuildFirmwareOptions(m_latestVersionRaw);
        // A list that could not be read is a failure the user must see, not an update; the
        // window stays idle, so "Check for Updates" can try again.
        setStep(FirmwareUpdatePhase::idle, list.isEmpty() && !fetched.failureReason.isEmpty()
                                               ? catalogueFailureText(fetched.failureReason)
                                               : QStringLiteral("Firmware list updated."));
        co_return;
    }
    // Stale result: if the loading phase is still set, drop back to idle and reload for the
    // current family. Example: the user switches from a family A scanner to a family B one during
    // A's fetch; the selection's reload was skipped in loadingCatalog, A's result is discarded
    // here, and B is fetched now.
    if (m_phase == FirmwareUpdatePhase::loadingCatalog) {
        setPhase(FirmwareUpdatePhase::idle);
        reloadCatalogIfNeeded();
    }
}

// The window's hooks

void FirmwareUpdateWindowViewModel::checkForUpdates()
{
    // Ignored while busy; otherwise starts a load even for the family already loaded.
    if (isBusy()) return;
    loadCatalogWeakly(this);
}

void FirmwareUpdateWindowViewModel::requestDfuRescan()
{
    m_runtime->requestDfuScan();
}

void FirmwareUpdateWindowViewModel::windowDidAppear()
{
    // The open flag is set before the rescan and the load, so the runtime already counts the
    // updater as open when they run.
    m_runtime->setFirmwareUpdaterWindowOpen(true);
    requestDfuRescan();
    checkForUpdates();
}

// Passing the present state as both "before" and "now" lets the runtime show the prompt it
// withheld while the window was open, without counting the device as a new arrival.
void FirmwareUpdateWindowViewModel::windowDidDisappear()
{
    // Returns when the runtime already has the updater marked closed, so a second hide does
    // nothing.
    if (!m_runtime->isFirmwareUpdaterWindowOpen()) return;
    m_runtime->setFirmwareUpdaterWindowOpen(false);
    const bool connected = m_runtime->isDfuDeviceConnected();
    m_runtime->handleDfuPresence(connected, connected);
}

}  // namespace quorvel
