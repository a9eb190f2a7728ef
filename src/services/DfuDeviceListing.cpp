#include "services/DfuUtilityService.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <span>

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
    case 0x2029: return true;
    default: return false;
    }
}

const QStringView deviceHeader = u"Found DFU:";

// The white space of the listing's item syntax: ASCII only, as dfu-util writes it.
bool isItemSpace(QChar c)
{
    switch (c.unicode()) {
    case u' ':
    case u'\t':
    case u'\n':
    case 0x000B:
    case u'\f':
    case u'\r': return true;
    default: return false;
    }
}

bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

bool isFourHexDigits(QStringView text)
{
    if (text.size() != 4) return false;
    for (QChar c : text) {
        if (!isAsciiDigit(c) && !(c >= u'a' && c <= u'f') && !(c >= u'A' && c <= u'F')) return false;
    }
    return true;
}

struct DeviceIds {
    QStringView vendor;
    QStringView product;
};

// The first "Found DFU:", optional white space and "[vvvv:pppp]" of the line.
std::optional<DeviceIds> deviceIds(QStringView line)
{
    for (qsizetype at = line.indexOf(deviceHeader); at >= 0; at = line.indexOf(deviceHeader, at + 1)) {
        qsizetype i = at + deviceHeader.size();
        while (i < line.size() && isItemSpace(line.at(i)))
            ++i;
        const QStringView ids = line.mid(i, 11);
        if (ids.size() == 11 && ids.at(0) == u'[' && ids.at(5) == u':' && ids.at(10) == u']' &&
            isFourHexDigits(ids.mid(1, 4)) && isFourHexDigits(ids.mid(6, 4)))
            return DeviceIds{ids.mid(1, 4), ids.mid(6, 4)};
    }
    return std::nullopt;
}

// One key=value item asked of a line. A quoted value is the text up to the next double
// quote; an integer is the whole run of ASCII digits, and digits that do not fit a signed
// 64-bit number give nothing (a later item is then not tried).
struct ItemRequest {
    enum class Kind { quoted, integer };
    ItemRequest(QStringView key, Kind kind) : key(key), kind(kind) {}

    QStringView key;
    Kind kind = Kind::quoted;
    bool answered = false;
    QStringView text;
    std::optional<qint64> number;
};

// Answers every request with the first item of its key that has a value of its kind. An
// item starts the line or follows a comma or white space. One pass over the line for all
// requests together, so a line of any length costs time in proportion to it.
void readItems(QStringView line, std::span<ItemRequest> requests)
{
    qsizetype unanswered = static_cast<qsizetype>(requests.size());
    std::optional<qsizetype> lastQuote;  // found when first needed
    for (qsizetype at = 0; at < line.size() && unanswered > 0; ++at) {
        if (at > 0 && !isItemSpace(line.at(at - 1)) && line.at(at - 1) != u',') continue;
        for (ItemRequest& request : requests) {
            const qsizetype value = at + request.key.size() + 1;
            if (request.answered || value > line.size() || line.at(value - 1) != u'=' ||
                (!request.key.isEmpty() && line.at(at) != request.key.front()) ||
                line.mid(at, request.key.size()) != request.key)
                continue;
            if (request.kind == ItemRequest::Kind::quoted) {
                if (!lastQuote) lastQuote = line.lastIndexOf(u'"');
                // Without a closing quote further on, no later quoted item has a value either.
                if (value >= line.size() || line.at(value) != u'"' || *lastQuote <= value) continue;
                const qsizetype close = line.indexOf(u'"', value + 1);
                request.text = line.mid(value + 1, close - value - 1);
            } else {
                qsizetype end = value;
                while (end < line.size() && isAsciiDigit(line.at(end)))
                    ++end;
                if (end == value) continue;
                bool ok = false;
                const qint64 number = line.mid(value, end - value).toLongLong(&ok, 10);
                if (ok) request.number = number;
            }
            request.answered = true;
            --unanswered;
        }
    }
}

// Text that is not valid UTF-16 (a lone surrogate) is not read at all, key or line.
ItemRequest readItem(QStringView line, QStringView key, ItemRequest::Kind kind)
{
    ItemRequest request{key, kind};
    if (key.isValidUtf16() && line.isValidUtf16()) readItems(line, std::span(&request, 1));
    return request;
}

// dfu-util names a device it found but could not open ("Cannot open DFU device 0483:df11
// found on devnum 12 (LIBUSB_ERROR_NO_DEVICE)"; older releases end after the ids) and
// leaves it out of the listing. The first such line about the scanners' boot loader, if any.
const QStringView unopenedHeader = u"Cannot open DFU device";

std::optional<QStringView> unopenedBootLoaderLine(QStringView text)
{
    for (qsizetype at = text.indexOf(unopenedHeader); at >= 0; at = text.indexOf(unopenedHeader, at + 1)) {
        qsizetype i = at + unopenedHeader.size();
        while (i < text.size() && isItemSpace(text.at(i)) && !isLineBreak(text.at(i)))
            ++i;
        const QStringView ids = text.mid(i, 9);
        if (ids.size() != 9 || ids.at(4) != u':' || ids.first(4) != u"0483" ||
            ids.last(4).compare(u"DF11", Qt::CaseInsensitive) != 0)
            continue;
        qsizetype start = at;
        while (start > 0 && !isLineBreak(text.at(start - 1)))
            --start;
        qsizetype end = i + ids.size();
        while (end < text.size() && !isLineBreak(text.at(end)))
            ++end;
        return text.mid(start, end - start);
    }
    return std::nullopt;
}

bool readDevice(QStringView line, DfuDeviceObservation& observation)
{
    if (!line.isValidUtf16()) return false;
    const std::optional<DeviceIds> ids = deviceIds(line);
    // Only the scanners' boot loader; DFU devices of other vendors are not ours to touch.
    if (!ids || ids->vendor != u"0483" || ids->product.compare(u"DF11", Qt::CaseInsensitive) != 0) return false;
    using Kind = ItemRequest::Kind;
    std::array<ItemRequest, 4> items{ItemRequest{u"name", Kind::quoted}, ItemRequest{u"alt", Kind::integer},
                                     ItemRequest{u"serial", Kind::quoted}, ItemRequest{u"path", Kind::quoted}};
    readItems(line, items);
    observation.vendorID = QStringLiteral("0483");
    observation.productID = QStringLiteral("DF11");
    observation.family = scannerFamilyForDfuTarget(items[0].text);
    observation.targetName = items[0].text.toString();
    observation.alternateSetting = items[1].number.value_or(-1);
    observation.serialNumber = items[2].text.toString();
    observation.devicePath = items[3].text.toString();
    return true;
}

}  // namespace

QString DfuDeviceObservation::identityKey() const
{
    return vendorID + u':' + productID + u'|' + serialNumber + u'|' + devicePath + u'|' +
           QString::number(alternateSetting) + u'|' + targetName;
}

size_t qHash(const DfuDeviceObservation& o, size_t seed)
{
    // -1 stands for an unknown family; the known ones are the enum's own values.
    const int family = o.family ? static_cast<int>(*o.family) : -1;
    return qHashMulti(seed, family, o.vendorID, o.productID, o.alternateSetting, o.targetName, o.serialNumber,
                      o.devicePath);
}

std::optional<ScannerFamily> scannerFamilyForDfuTarget(QStringView targetName)
{
    if (targetName == tm40TargetName) return ScannerFamily::tm40;
    if (targetName == tm50TargetName) return ScannerFamily::tm50;
    return std::nullopt;
}

QStringList DfuUtilityService::firstMatchCaptures(const QString& pattern, const QString& in)
{
    const QRegularExpression expression(pattern);
    if (!expression.isValid()) return {};
    const QRegularExpressionMatch match = expression.match(in);
    if (!match.hasMatch()) return {};
    QStringList captures;
    for (int group = 1; group <= expression.captureCount(); ++group) {
        if (match.capturedStart(group) >= 0) captures.append(match.captured(group));
    }
    return captures;
}

QString DfuUtilityService::quotedValue(const QString& forKey, const QString& in)
{
    return readItem(in, forKey, ItemRequest::Kind::quoted).text.toString();
}

std::optional<qint64> DfuUtilityService::integerValue(const QString& forKey, const QString& in)
{
    return readItem(in, forKey, ItemRequest::Kind::integer).number;
}

std::optional<DfuDeviceObservation> DfuUtilityService::parseDeviceLine(const QString& line)
{
    DfuDeviceObservation observation;
    if (!readDevice(line, observation)) return std::nullopt;
    return observation;
}

QList<DfuDeviceObservation> DfuUtilityService::parseDeviceList(const QString& text)
{
    // Only a line holding the device header can be a device, so the text is searched for
    // the header and just those lines are read; the many lines around them cost one scan.
    const QStringView all(text);
    QList<QStringView> headerLines;
    qsizetype readUpTo = 0;  // everything before is read: a line end, or the start
    for (qsizetype at = all.indexOf(deviceHeader); at >= 0; at = all.indexOf(deviceHeader, readUpTo)) {
        qsizetype start = at;
        while (start > readUpTo && !isLineBreak(all.at(start - 1)))
            --start;
        qsizetype end = at + deviceHeader.size();
        while (end < all.size() && !isLineBreak(all.at(end)))
            ++end;
        headerLines.append(all.mid(start, end - start));
        readUpTo = end;
    }
    // Room for all at once: a listing may hold a great many of them.
    QList<DfuDeviceObservation> observations;
    observations.reserve(headerLines.size());
    for (QStringView line : std::as_const(headerLines)) {
        if (!readDevice(line, observations.emplaceBack())) observations.removeLast();
    }
    return observations;
}

QCoro::Task<QList<DfuDeviceObservation>> DfuUtilityService::listDevices(QPointer<CancelToken> cancel)
{
    DfuListing listing = co_await listDevices(m_shared, std::move(cancel));
    co_return std::move(listing.devices);
}

QCoro::Task<DfuListing> DfuUtilityService::listDevicesWithReason(QPointer<CancelToken> cancel)
{
    return listDevices(m_shared, std::move(cancel));
}

QCoro::Task<DfuListing> DfuUtilityService::listDevices(SharedPtr shared, QPointer<CancelToken> cancel)
{
    using Cause = DfuListingShortfall::Cause;
    const Settings& settings = shared->settings;
    const std::optional<QString> executable = locateExecutable(settings);
    if (!executable)
        co_return DfuListing{{}, DfuListingShortfall{Cause::toolUnavailable, QStringLiteral("dfu-util not found.")}};
    // (A named list: GCC 12 mishandles a braced list inside a co_await expression.)
    QStringList arguments{QStringLiteral("-l")};
    const ProcessResult result =
        co_await runProcess(settings.outputCapBytes, *executable, arguments, settings.listingTimeLimit, cancel);
    if (result.launchError)
        co_return DfuListing{
            {},
            DfuListingShortfall{Cause::toolUnavailable,
                                QStringLiteral("dfu-util could not be started: ") + asSentence(*result.launchError)}};
    // A listing cut short by its time limit, or one that went wrong, still yields the lines
    // printed before; the shortfall says that more may be there than it shows.
    DfuListing listing{parseDeviceList(result.output), std::nullopt};
    QStringList reasons;
    if (result.timedOut)
        reasons << (cancel && cancel->isCancelled()
                        ? QStringLiteral("The dfu-util listing was cancelled.")
                        : QStringLiteral("dfu-util -l did not finish within %1 ms and was ended.")
                              .arg(settings.listingTimeLimit.count()));
    else if (result.exitStatus != 0)
        reasons << QStringLiteral("dfu-util -l ended with status %1.").arg(result.exitStatus);
    const std::optional<QStringView> unopened = unopenedBootLoaderLine(result.output);
    if (unopened)
        reasons << QStringLiteral("dfu-util -l left out a device in update mode it could not open: ") +
                       asSentence(unopened->trimmed().toString());
    // A device that cannot be opened stays so until the user acts; it names the cause even
    // when the run also went wrong otherwise.
    if (!reasons.isEmpty())
        listing.shortfall = DfuListingShortfall{unopened ? Cause::unopenedDevice : Cause::other, joinReasons(reasons)};
    co_return listing;
}

QCoro::Task<DfuListing> DfuUtilityService::listDevicesCompletely(QPointer<CancelToken> cancel)
{
    return listDevicesCompletely(m_shared, std::move(cancel), {});
}

QCoro::Task<DfuListing> DfuUtilityService::listDevicesCompletely(SharedPtr shared, QPointer<CancelToken> cancel,
                                                                 ListingCheck enough)
{
    const Settings& settings = shared->settings;
    const std::chrono::nanoseconds deadline = now(settings) + settings.completeListingTimeout;
    for (;;) {
        DfuListing listing = co_await listDevices(shared, cancel);
        // A missing dfu-util does not come back by itself while the user waits.
        if (listing.isWhole() || listing.shortfall->cause == DfuListingShortfall::Cause::toolUnavailable ||
            (enough && enough(listing.devices)) || (cancel && cancel->isCancelled()) || now(settings) > deadline)
            co_return listing;
        co_await cancellableSleep(settings.pollInterval, cancel);
    }
}

DfuTargetSearchResult DfuUtilityService::evaluateTargets(ScannerFamily family, const QSet<QString>& excludingKeys,
                                                         const QList<DfuDeviceObservation>& observations)
{
    std::optional<DfuDeviceObservation> candidate;
    int count = 0;
    for (const DfuDeviceObservation& observation : observations) {
        if (observation.family != family || excludingKeys.contains(observation.identityKey())) continue;
        if (++count == 1) candidate = observation;
    }
    if (count == 1) return DfuTargetSearchResult::found(*candidate);
    if (count > 1) return DfuTargetSearchResult::ambiguous();
    return DfuTargetSearchResult::notFoundYet();
}

QCoro::Task<DfuTargetSearchResult> DfuUtilityService::waitForMatchingDevice(ScannerFamily family,
                                                                            QSet<QString> excludingKeys,
                                                                            std::chrono::milliseconds timeout,
                                                                            QPointer<CancelToken> cancel)
{
    return waitForMatchingDevice(m_shared, family, std::move(excludingKeys), timeout, std::move(cancel));
}

QCoro::Task<DfuTargetSearchResult> DfuUtilityService::waitForMatchingDevice(SharedPtr shared, ScannerFamily family,
                                                                            QSet<QString> excludingKeys,
                                                                            std::chrono::milliseconds timeout,
                                                                            QPointer<CancelToken> cancel)
{
    using namespace std::chrono;
    const Settings& settings = shared->settings;
    const milliseconds limit = std::clamp<milliseconds>(timeout, 1ms, hours(24 * 365));
    const nanoseconds deadline = now(settings) + limit;
    std::optional<DfuListingShortfall> incomplete;
    while (now(settings) <= deadline && !(cancel && cancel->isCancelled())) {
        const DfuListing listing = co_await listDevices(shared, cancel);
        // A cancel kills the listing in progress; what it printed before decides nothing.
        if (cancel && cancel->isCancelled()) co_return DfuTargetSearchResult::timedOut();
        incomplete = listing.shortfall;
        if (listing.isWhole()) {
            const DfuTargetSearchResult result = evaluateTargets(family, excludingKeys, listing.devices);
            if (result.kind == DfuTargetSearchResult::Kind::found ||
                result.kind == DfuTargetSearchResult::Kind::ambiguous)
                co_return result;
        }
        co_await cancellableSleep(settings.pollInterval, cancel);
    }
    co_return DfuTargetSearchResult::timedOut(incomplete);
}

}  // namespace quorvel
