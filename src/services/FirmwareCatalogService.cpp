/*
 * Reads a scanner family's firmware catalogue over HTTPS and turns its JSON into FirmwareInfo
 * entries. The public operations copy the fetcher and time-outs into static coroutines, so no task
 * touches the service after it is created. latestFirmwareWith tries "latest.json" first. If that
 * fails, it takes the newest entry of "manifest.json" and joins both failure reasons. fetchObject
 * does each GET with the size cap and the same-endpoint rule, and documentObject parses the body.
 * An entry survives only when firmwareInfo finds a version, a URL that firmwareDownloadURL
 * accepts, and a readable checksum if one is given.
 */
#include "services/FirmwareCatalogService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <limits>

namespace quorvel {

namespace {

QString familyRaw(ScannerFamily family)
{
    // The raw value is copied with its explicit size, so the text does not depend on a terminating
    // zero.
    return QString::fromLatin1(rawValue(family).data(), static_cast<qsizetype>(rawValue(family).size()));
}

// A piece of a version: optional sign, ASCII digits, fits a signed 64-bit integer, not
// negative ("-0" is 0).
std::optional<qint64> parseVersionPiece(QStringView piece)
{
    bool negative = false;
    // A sign is stripped before the digits, so "+7" gives 7; a lone "+" or "-" leaves nothing and
    // is refused below.
    if (!piece.isEmpty() && (piece.front() == u'+' || piece.front() == u'-')) {
        negative = piece.front() == u'-';
        piece = piece.mid(1);
    }
    if (piece.isEmpty()) return std::nullopt;
    qint64 value = 0;
    for (QChar c : piece) {
        if (c < u'0' || c > u'9') return std::nullopt;
        const int digit = c.unicode() - u'0';
        // This checks before multiplying, so the value never passes the qint64 maximum
        // 9223372036854775807. For example, at value 922337203685477580 the digit 7 is accepted,
        // since (max−7)/10 is 922337203685477580. The digit 8 is refused, since (max−8)/10 is
        // 922337203685477579.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // "-0" passes as 0, but "-3" is refused, so every accepted piece is non-negative.
    if (negative && value != 0) return std::nullopt;
    return value;
}

// Accepts only a JSON string that holds exactly 64 hex digits once trimmed. It is returned in
// upper case, so two spellings of the same digest are the same text.
std::optional<QString> parseSha256(const QJsonValue& value)
{
    if (!value.isString()) return std::nullopt;
    const QString text = value.toString().trimmed();
    if (text.size() != 64) return std::nullopt;
    for (QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return std::nullopt;
    }
    return text.toUpper();
}

// "<url>: <why>"
QString documentFailure(const QUrl& url, const QString& why)
{
    return url.toString() + QStringLiteral(": ") + why;
}

// The reason given when no object of a document passes firmwareInfo for this family.
QString noValidEntry(ScannerFamily family)
{
    return QStringLiteral("The document names no firmware with a version and a %1 firmware URL of the catalogue.")
        .arg(familyRaw(family));
}

// A dot segment, also when its dots are percent-encoded ("%2e%2E").
bool isDotSegment(QString segment)
{
    // The path is checked in its fully encoded form, so "%2e%2E" would slip past the "." and ".."
    // comparison unless the encoded dots are turned back into dots first.
    segment.replace(QLatin1String("%2e"), QLatin1String("."), Qt::CaseInsensitive);
    return segment == QLatin1String(".") || segment == QLatin1String("..");
}

}  // namespace

QString FirmwareCatalogService::FirmwareInfo::id() const
{
    return familyRaw(family) + u':' + version + u':' + url;
}

size_t qHash(const FirmwareCatalogService::FirmwareInfo& info, size_t seed)
{
    return qHashMulti(seed, familyRaw(info.family), info.version, info.url);
}

FirmwareCatalogService::FirmwareCatalogService(CatalogueEndpoint endpoint, CatalogueTimeouts timeouts)
    : m_fetcher(std::move(endpoint)), m_timeouts(timeouts)
{
}

// For a family whose raw value is "tm40", the folder is "/tm40/", the documents are
// "/tm40/latest.json" and "/tm40/manifest.json", and "/tm40/" also becomes the prefix every
// download URL must carry.
FirmwareCatalogService::Catalog FirmwareCatalogService::catalog(ScannerFamily family, const CatalogueEndpoint& endpoint)
{
    const QString folder = u'/' + familyRaw(family) + u'/';
    return Catalog{endpoint.urlForPath(folder + QLatin1String("latest.json")),
                   endpoint.urlForPath(folder + QLatin1String("manifest.json")), folder};
}

// The fetcher is taken by value, so the coroutine owns its copy across the wait.
QCoro::Task<WithReason<std::optional<QJsonObject>>> FirmwareCatalogService::fetchObject(
    HttpsFetcher fetcher, QUrl url, std::chrono::milliseconds timeout)
{
    const HttpsFetcher::Response response =
        co_await fetcher.get(url, timeout, maxDocumentBytes, fetcher.sameEndpointRule());
    const auto failed = [&url](const QString& why) {
        return WithReason<std::optional<QJsonObject>>{std::nullopt, documentFailure(url, why)};
    };
    if (!response.received) co_return failed(fetchFailure(response));
    // Only a 2xx status counts; a redirect or error status ends here with its number.
    if (response.httpStatus < 200 || response.httpStatus > 299)
        co_return failed(httpStatusFailure(response.httpStatus));
    // documentObject's reason has no URL, so a failure here is passed through failed to get the
    // "<url>: " prefix.
    WithReason<std::optional<QJsonObject>> object = documentObject(response.body);
    if (!object.value) co_return failed(object.failureReason);
    co_return object;
}

WithReason<std::optional<QJsonObject>> FirmwareCatalogService::documentObject(const QByteArray& body)
{
    using Answer = WithReason<std::optional<QJsonObject>>;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return Answer{std::nullopt, QStringLiteral("The document is not valid JSON (%1 at offset %2).")
                                        .arg(error.errorString())
                                        .arg(error.offset)};
    // Valid JSON that is an array or a scalar is refused as well, because every caller reads keys.
    if (!document.isObject()) return Answer{std::nullopt, QStringLiteral("The document is not a JSON object.")};
    return Answer{document.object(), QString()};
}

// The public operations hand their work to these, which take copies of what they need
// instead of the service itself.
QCoro::Task<std::optional<FirmwareCatalogService::FirmwareInfo>> FirmwareCatalogService::fetchLatestEntry(
    ScannerFamily family, Catalog catalog)
{
    // This uses the catalogue the caller passed, not one computed from the endpoint, and drops the
    // reason.
    return valueOf(fetchLatestEntryWith(m_fetcher, m_timeouts, family, std::move(catalog)));
}

QCoro::Task<QList<FirmwareCatalogService::FirmwareInfo>> FirmwareCatalogService::firmwareList(ScannerFamily family)
{
    return valueOf(firmwareListWith(m_fetcher, m_timeouts, family));
}

QCoro::Task<std::optional<FirmwareCatalogService::FirmwareInfo>> FirmwareCatalogService::latestFirmware(
    ScannerFamily family)
{
    return valueOf(latestFirmwareWith(m_fetcher, m_timeouts, family));
}

QCoro::Task<WithReason<QList<FirmwareCatalogService::FirmwareInfo>>> FirmwareCatalogService::firmwareListWithReason(
    ScannerFamily family)
{
    return firmwareListWith(m_fetcher, m_timeouts, family);
}

QCoro::Task<WithReason<std::optional<FirmwareCatalogService::FirmwareInfo>>>
FirmwareCatalogService::latestFirmwareWithReason(ScannerFamily family, QPointer<CancelToken> cancel)
{
    // Only this operation takes a cancel token; it goes on the fetcher handed to the task.
    return latestFirmwareWith(m_fetcher.cancelledBy(std::move(cancel)), m_timeouts, family);
}

QCoro::Task<WithReason<std::optional<FirmwareCatalogService::FirmwareInfo>>>
FirmwareCatalogService::fetchLatestEntryWith(HttpsFetcher fetcher, CatalogueTimeouts timeouts, ScannerFamily family,
                                             Catalog catalog)
{
    const WithReason<std::optional<QJsonObject>> object =
        co_await fetchObject(fetcher, catalog.latestURL, timeouts.latestDocument);
    // The failure reason already starts with the document's URL, so it is passed on unchanged.
    if (!object.value) co_return WithReason<std::optional<FirmwareInfo>>{std::nullopt, object.failureReason};
    // Entries are checked against the same endpoint the document came from.
    std::optional<FirmwareInfo> entry = firmwareInfo(*object.value, family, fetcher.endpoint());
    if (!entry)
        co_return WithReason<std::optional<FirmwareInfo>>{std::nullopt,
                                                          documentFailure(catalog.latestURL, noValidEntry(family))};
    co_return WithReason<std::optional<FirmwareInfo>>{std::move(entry), QString()};
}

QCoro::Task<WithReason<QList<FirmwareCatalogService::FirmwareInfo>>> FirmwareCatalogService::firmwareListWith(
    HttpsFetcher fetcher, CatalogueTimeouts timeouts, ScannerFamily family)
{
    const Catalog row = catalog(family, fetcher.endpoint());
    const WithReason<std::optional<QJsonObject>> object =
        co_await fetchObject(fetcher, row.manifestURL, timeouts.manifestDocument);
    const auto failed = [&row](const QString& why) {
        return WithReason<QList<FirmwareInfo>>{{}, documentFailure(row.manifestURL, why)};
    };
    if (!object.value) co_return WithReason<QList<FirmwareInfo>>{{}, object.failureReason};
    const std::optional<QJsonValue> firmwares =
        value({QStringLiteral("Firmwares"), QStringLiteral("firmwares")}, *object.value);
    // Because value() ignores letter case, "FIRMWARES" is found as well.
    if (!firmwares || !firmwares->isArray())
        co_return failed(QStringLiteral("The document has no \"Firmwares\" list."));
    const QJsonArray array = firmwares->toArray();
    // A single non-object element fails the whole manifest before any entry is read. A well-formed
    // object that is not a valid entry is only skipped below.
    for (const QJsonValue& element : array) {
        if (!element.isObject())
            co_return failed(QStringLiteral("The \"Firmwares\" list holds an element that is not an object."));
    }
    QList<FirmwareInfo> list;
    for (const QJsonValue& element : array) {
        if (std::optional<FirmwareInfo> info = firmwareInfo(element.toObject(), family, fetcher.endpoint()))
            list.append(std::move(*info));
    }
    // A manifest whose every entry is refused counts as a failure, so an empty list always comes
    // with a reason.
    if (list.isEmpty()) co_return failed(noValidEntry(family));
    co_return WithReason<QList<FirmwareInfo>>{std::move(list), QString()};
}

QCoro::Task<WithReason<std::optional<FirmwareCatalogService::FirmwareInfo>>> FirmwareCatalogService::latestFirmwareWith(
    HttpsFetcher fetcher, CatalogueTimeouts timeouts, ScannerFamily family)
{
    WithReason<std::optional<FirmwareInfo>> latest =
        co_await fetchLatestEntryWith(fetcher, timeouts, family, catalog(family, fetcher.endpoint()));
    // A valid "latest.json" entry is returned as it is, and the manifest is not fetched.
    if (latest.value) co_return latest;
    const WithReason<QList<FirmwareInfo>> list = co_await firmwareListWith(fetcher, timeouts, family);
    // newestFirmware skips entries whose version does not parse, so a non-empty list can still
    // give nothing.
    std::optional<FirmwareInfo> newest = newestFirmware(list.value);
    if (newest) co_return WithReason<std::optional<FirmwareInfo>>{std::move(newest), QString()};
    // An empty list keeps the manifest's own reason. A non-empty list with no parsable version
    // gets a new reason. Either is then joined after the "latest.json" reason.
    const QString manifestReason =
        list.value.isEmpty() ? list.failureReason
                             : documentFailure(catalog(family, fetcher.endpoint()).manifestURL,
                                               QStringLiteral("No listed version can be read as a version number."));
    co_return WithReason<std::optional<FirmwareInfo>>{std::nullopt,
                                                      joinReasons({latest.failureReason, manifestReason})};
}

std::optional<QJsonValue> FirmwareCatalogService::value(const QStringList& forAnyKey, const QJsonObject& in)
{
    // Keys come in sorted order, so when two keys differ only in letter case the one
    // sorting last wins, the same way every time.
    QJsonObject lowered;
    // Keys are inserted lower-cased, so a later key that differs only in case overwrites an
    // earlier one.
    for (auto it = in.begin(); it != in.end(); ++it)
        lowered.insert(it.key().toLower(), it.value());
    for (const QString& key : forAnyKey) {
        const auto found = lowered.constFind(key.toLower());
        if (found != lowered.constEnd()) return *found;
    }
    return std::nullopt;
}

std::optional<FirmwareCatalogService::FirmwareInfo> FirmwareCatalogService::firmwareInfo(
    const QJsonObject& from, ScannerFamily family, const CatalogueEndpoint& endpoint)
{
    const std::optional<QJsonValue> version = value({QStringLiteral("Version"), QStringLiteral("version")}, from);
    const std::optional<QJsonValue> url = value({QStringLiteral("Url"), QStringLiteral("url")}, from);
    const QString versionText = version && version->isString() ? version->toString().trimmed() : QString();
    const QString urlText = url && url->isString() ? url->toString().trimmed() : QString();
    // An entry needs both a non-empty version string and an accepted URL. A number given as the
    // version, for instance, reads as empty and is refused.
    if (versionText.isEmpty() || !isValidFirmwareURL(urlText, family, endpoint)) return std::nullopt;

    FirmwareInfo info{family, versionText, urlText, std::nullopt};
    const std::optional<QJsonValue> sha = value({QStringLiteral("Sha256"), QStringLiteral("sha256")}, from);
    // A JSON null counts as no checksum. Any other value that is not a 64-digit hex string refuses
    // the whole entry.
    if (sha && !sha->isNull()) {
        // A checksum that cannot be checked must not let the image through unchecked.
        info.sha256 = parseSha256(*sha);
        if (!info.sha256) return std::nullopt;
    }
    return info;
}

bool FirmwareCatalogService::isValidFirmwareURL(const QString& text, ScannerFamily family,
                                                const CatalogueEndpoint& endpoint)
{
    return firmwareDownloadURL(text, family, endpoint).has_value();
}

std::optional<QUrl> FirmwareCatalogService::firmwareDownloadURL(const QString& text, ScannerFamily family,
                                                                const CatalogueEndpoint& endpoint)
{
    const QString trimmed = text.trimmed();
    // Backslashes are refused before parsing, so the check never depends on how they would be read
    // as slashes.
    if (trimmed.isEmpty() || trimmed.contains(u'\\')) return std::nullopt;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return std::nullopt;
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) return std::nullopt;
    if (url.host().isEmpty() || url.host().compare(endpoint.host, Qt::CaseInsensitive) != 0) return std::nullopt;
    // A URL with no port is compared as 443, so it matches an endpoint only when the endpoint's
    // port is 443.
    if (url.port(443) != endpoint.port) return std::nullopt;
    // "https://user@host/", and also an empty "https://@host/".
    const qsizetype authorityStart = trimmed.indexOf(QLatin1String("://")) + 3;
    qsizetype authorityEnd = trimmed.size();
    for (QChar stop : {u'/', u'?', u'#'}) {
        const qsizetype at = trimmed.indexOf(stop, authorityStart);
        if (at >= 0 && at < authorityEnd) authorityEnd = at;
    }
    if (!url.userInfo().isEmpty() || trimmed.mid(authorityStart, authorityEnd - authorityStart).contains(u'@'))
        return std::nullopt;

    const QString path = url.path(QUrl::FullyEncoded);
    const QString prefix = catalog(family, endpoint).requiredPathPrefix;
    // The prefix is compared without regard to case, so "/TM40/a.bin" is accepted for the folder
    // "/tm40/".
    if (!path.toLower().startsWith(prefix.toLower())) return std::nullopt;
    // Encoded slashes and backslashes are refused, so splitting on "/" below yields the segments
    // the path really has.
    if (path.contains(QLatin1String("%2f"), Qt::CaseInsensitive) ||
        path.contains(QLatin1String("%5c"), Qt::CaseInsensitive))
        return std::nullopt;
    const QStringList segments = path.split(u'/');
    for (const QString& segment : segments) {
        if (isDotSegment(segment)) return std::nullopt;
    }
    return url;
}

std::optional<QList<qint64>> FirmwareCatalogService::parseFirmwareVersion(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    // Empty parts are kept, so "1..2" or "1.2." has an empty piece that parseVersionPiece refuses.
    const QStringList pieces = trimmed.split(u'.', Qt::KeepEmptyParts);
    if (pieces.size() < 2 || pieces.size() > 4) return std::nullopt;
    QList<qint64> values;
    for (const QString& piece : pieces) {
        const std::optional<qint64> value = parseVersionPiece(piece);
        if (!value) return std::nullopt;
        values.append(*value);
    }
    return values;
}

bool FirmwareCatalogService::isFirmwareVersion(const QString& candidate, const QString& newerThan)
{
    const std::optional<QList<qint64>> a = parseFirmwareVersion(candidate);
    const std::optional<QList<qint64>> b = parseFirmwareVersion(newerThan);
    if (!a || !b) return false;
    // The shorter list is padded with zeros. "1.2" against "1.2.0" is therefore equal and gives
    // false, while "1.10" against "1.9" gives true, since 10 > 9.
    const qsizetype length = std::max(a->size(), b->size());
    for (qsizetype i = 0; i < length; ++i) {
        const qint64 x = i < a->size() ? a->at(i) : 0;
        const qint64 y = i < b->size() ? b->at(i) : 0;
        if (x != y) return x > y;
    }
    return false;
}

std::optional<FirmwareCatalogService::FirmwareInfo> FirmwareCatalogService::newestFirmware(
    const QList<FirmwareInfo>& in)
{
    std::optional<FirmwareInfo> newest;
    for (const FirmwareInfo& info : in) {
        if (!parseFirmwareVersion(info.version)) continue;
        // Only a strictly greater version replaces the current one, so among equal versions the
        // first entry stays.
        if (!newest || isFirmwareVersion(info.version, newest->version)) newest = info;
    }
    return newest;
}

FirmwareAvailabilityService::FirmwareAvailabilityService(CatalogueEndpoint endpoint, CatalogueTimeouts timeouts)
    : m_catalog(std::move(endpoint), timeouts)
{
}

QCoro::Task<FirmwareAvailabilityService::UpdateCheck> FirmwareAvailabilityService::checkForUpdate(
    ScannerFamily family, QString currentVersion, QPointer<CancelToken> cancel)
{
    // Nothing of this object is touched after the wait: the catalogue's task carries its
    // own fetcher, so the service may be gone by the time the answer arrives.
    const WithReason<std::optional<FirmwareCatalogService::FirmwareInfo>> latest =
        co_await m_catalog.latestFirmwareWithReason(family, std::move(cancel));
    // On failure isNewer stays false and the reason is passed on.
    if (!latest.value) co_return UpdateCheck{std::nullopt, false, latest.failureReason};
    // A current version that does not parse makes isNewer false, even though the latest version is
    // reported.
    co_return UpdateCheck{latest.value->version,
                          FirmwareCatalogService::isFirmwareVersion(latest.value->version, currentVersion), QString()};
}

}  // namespace quorvel
