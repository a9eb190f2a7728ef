#include "services/DfuUtilityService.h"

#include <QRegularExpression>

namespace quorvel {

namespace {

const QString tm40TargetName = QStringLiteral("@Internal Flash   /0x08000000/04*016Ka,01*064Ka,01*128Kg");
const QString tm50TargetName = QStringLiteral("@TM-050 Application /0x08020000/01*128Kg");

// Every character that ends a line: LF, VT, FF, CR (a CR LF pair is one break), NEL,
// LINE SEPARATOR, PARAGRAPH SEPARATOR.
bool isLineBreak(QChar c)
{
    switch (c.unicode()) {
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0085:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

QStringList splitLines(const QString& text)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!isLineBreak(text.at(i)))
            continue;
        if (i > start)
            lines.append(text.mid(start, i - start));
        if (text.at(i) == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.append(text.mid(start));
    return lines;
}

}  // namespace

QString DfuDeviceObservation::identityKey() const
{
    return vendorID + u':' + productID + u'|' + serialNumber + u'|' + devicePath + u'|'
        + QString::number(alternateSetting) + u'|' + targetName;
}

size_t qHash(const DfuDeviceObservation& o, size_t seed)
{
    // -1 stands for an unknown family; the known ones are the enum's own values.
    const int family = o.family ? static_cast<int>(*o.family) : -1;
    return qHashMulti(seed, family, o.vendorID, o.productID, o.alternateSetting, o.targetName, o.serialNumber,
                      o.devicePath);
}

std::optional<ScannerFamily> scannerFamilyForDfuTarget(const QString& targetName)
{
    if (targetName == tm40TargetName)
        return ScannerFamily::tm40;
    if (targetName == tm50TargetName)
        return ScannerFamily::tm50;
    return std::nullopt;
}

QStringList DfuUtilityService::firstMatchCaptures(const QString& pattern, const QString& in)
{
    const QRegularExpression expression(pattern);
    if (!expression.isValid())
        return {};
    const QRegularExpressionMatch match = expression.match(in);
    if (!match.hasMatch())
        return {};
    QStringList captures;
    for (int group = 1; group <= expression.captureCount(); ++group) {
        if (match.capturedStart(group) >= 0)
            captures.append(match.captured(group));
    }
    return captures;
}

QString DfuUtilityService::quotedValue(const QString& forKey, const QString& in)
{
    const QStringList captures = firstMatchCaptures(
        QStringLiteral("(?:^|[,\\s])") + QRegularExpression::escape(forKey) + QStringLiteral("=\"([^\"]*)\""), in);
    return captures.isEmpty() ? QString() : captures.first();
}

std::optional<qint64> DfuUtilityService::integerValue(const QString& forKey, const QString& in)
{
    const QStringList captures = firstMatchCaptures(
        QStringLiteral("(?:^|[,\\s])") + QRegularExpression::escape(forKey) + QStringLiteral("=(\\d+)"), in);
    if (captures.isEmpty())
        return std::nullopt;
    bool ok = false;
    const qint64 value = captures.first().toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

std::optional<DfuDeviceObservation> DfuUtilityService::parseDeviceLine(const QString& line)
{
    const QStringList ids =
        firstMatchCaptures(QStringLiteral("Found DFU:\\s*\\[([0-9A-Fa-f]{4}):([0-9A-Fa-f]{4})\\]"), line);
    if (ids.size() != 2)
        return std::nullopt;
    DfuDeviceObservation observation;
    observation.vendorID = ids.at(0).toUpper();
    observation.productID = ids.at(1).toUpper();
    // Only the scanners' boot loader; DFU devices of other vendors are not ours to touch.
    if (observation.vendorID != QLatin1String("0483") || observation.productID != QLatin1String("DF11"))
        return std::nullopt;
    observation.targetName = quotedValue(QStringLiteral("name"), line);
    observation.family = scannerFamilyForDfuTarget(observation.targetName);
    observation.alternateSetting = integerValue(QStringLiteral("alt"), line).value_or(-1);
    observation.serialNumber = quotedValue(QStringLiteral("serial"), line);
    observation.devicePath = quotedValue(QStringLiteral("path"), line);
    return observation;
}

QList<DfuDeviceObservation> DfuUtilityService::parseDeviceList(const QString& text)
{
    QList<DfuDeviceObservation> observations;
    const QStringList lines = splitLines(text);
    for (const QString& line : lines) {
        if (std::optional<DfuDeviceObservation> observation = parseDeviceLine(line))
            observations.append(std::move(*observation));
    }
    return observations;
}

QCoro::Task<QList<DfuDeviceObservation>> DfuUtilityService::listDevices(QPointer<CancelToken> cancel)
{
    return listDevices(m_shared, std::move(cancel));
}

QCoro::Task<QList<DfuDeviceObservation>> DfuUtilityService::listDevices(SharedPtr shared, QPointer<CancelToken> cancel)
{
    const Settings& settings = shared->settings;
    const std::optional<QString> executable = locateExecutable(settings);
    if (!executable)
        co_return QList<DfuDeviceObservation>{};
    // (A named list: GCC 12 mishandles a braced list inside a co_await expression.)
    QStringList arguments{QStringLiteral("-l")};
    const ProcessResult result = co_await runProcess(settings.outputCapBytes, *executable, arguments,
                                                     settings.listingTimeLimitSeconds, cancel);
    if (result.launchError)
        co_return QList<DfuDeviceObservation>{};
    // A listing cut short by its time limit still yields the lines printed before.
    co_return parseDeviceList(result.output);
}

DfuTargetSearchResult DfuUtilityService::evaluateTargets(ScannerFamily family, const QSet<QString>& excludingKeys,
                                                         const QList<DfuDeviceObservation>& observations)
{
    std::optional<DfuDeviceObservation> candidate;
    int count = 0;
    for (const DfuDeviceObservation& observation : observations) {
        if (observation.family != family || excludingKeys.contains(observation.identityKey()))
            continue;
        if (++count == 1)
            candidate = observation;
    }
    if (count == 1)
        return DfuTargetSearchResult::found(*candidate);
    if (count > 1)
        return DfuTargetSearchResult::ambiguous();
    return DfuTargetSearchResult::notFoundYet();
}

QCoro::Task<DfuTargetSearchResult> DfuUtilityService::waitForMatchingDevice(ScannerFamily family,
                                                                            QSet<QString> excludingKeys,
                                                                            qint64 timeoutMilliseconds,
                                                                            QPointer<CancelToken> cancel)
{
    return waitForMatchingDevice(m_shared, family, std::move(excludingKeys), timeoutMilliseconds, std::move(cancel));
}

QCoro::Task<DfuTargetSearchResult> DfuUtilityService::waitForMatchingDevice(SharedPtr shared, ScannerFamily family,
                                                                            QSet<QString> excludingKeys,
                                                                            qint64 timeoutMilliseconds,
                                                                            QPointer<CancelToken> cancel)
{
    using namespace std::chrono;
    const Settings& settings = shared->settings;
    const qint64 limitMs = std::clamp<qint64>(timeoutMilliseconds, 1, duration_cast<milliseconds>(hours(24 * 365)).count());
    const nanoseconds deadline = now(settings) + milliseconds(limitMs);
    while (now(settings) <= deadline && !(cancel && cancel->isCancelled())) {
        const QList<DfuDeviceObservation> observations = co_await listDevices(shared, cancel);
        // A cancel kills the listing in progress; what it printed before decides nothing.
        if (cancel && cancel->isCancelled())
            break;
        const DfuTargetSearchResult result = evaluateTargets(family, excludingKeys, observations);
        if (result.kind == DfuTargetSearchResult::Kind::found || result.kind == DfuTargetSearchResult::Kind::ambiguous)
            co_return result;
        co_await cancellableSleep(settings.pollInterval, cancel);
    }
    co_return DfuTargetSearchResult::timedOut();
}

}  // namespace quorvel
