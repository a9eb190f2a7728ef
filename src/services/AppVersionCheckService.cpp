/*
 * Fetches the application's release document from the catalogue host and reduces it to trimmed
 * version text, or to nothing with a reason. Both public fetch methods run the same static
 * coroutine, and fetchLatestVersion only drops the reason. Parsing is separate from fetching, so
 * versionFromDocument applies the same rule to bytes already in hand. The JSON object lookup and
 * member search come from FirmwareCatalogService.
 */
#include "services/AppVersionCheckService.h"

#include "services/FirmwareCatalogService.h"

#include <QJsonObject>
#include <QLocale>
#include <QVariant>

namespace quorvel {

AppVersionCheckService::AppVersionCheckService(CatalogueEndpoint endpoint, CatalogueTimeouts timeouts)
    : m_fetcher(std::move(endpoint)), m_timeouts(timeouts)
{
}

QUrl AppVersionCheckService::latestVersionURL(const CatalogueEndpoint& endpoint)
{
    return endpoint.urlForPath(QStringLiteral("/quorvel/latest_mac.json"));
}

QCoro::Task<std::optional<QString>> AppVersionCheckService::fetchLatestVersion()
{
    return valueOf(fetch(m_fetcher, m_timeouts));
}

QCoro::Task<WithReason<std::optional<QString>>> AppVersionCheckService::fetchLatestVersionWithReason()
{
    return fetch(m_fetcher, m_timeouts);
}

// Static with by-value parameters: the coroutine frame holds its own fetcher and timeouts, so
// nothing here reads the service after a suspension.
QCoro::Task<WithReason<std::optional<QString>>> AppVersionCheckService::fetch(HttpsFetcher fetcher,
                                                                              CatalogueTimeouts timeouts)
{
    const QUrl url = latestVersionURL(fetcher.endpoint());
    const HttpsFetcher::Response response =
        co_await fetcher.get(url, timeouts.appVersionDocument, maxDocumentBytes, fetcher.sameEndpointRule());
    // The status is not examined: an error page that still carries the document counts.
    WithReason<std::optional<QString>> answer =
        response.received ? readDocument(response.body)
                          : WithReason<std::optional<QString>>{std::nullopt, fetchFailure(response)};
    if (!answer.value) {
        // The status is what explains an error page that is not the document.
        const QString status = response.received && (response.httpStatus < 200 || response.httpStatus > 299)
                                   ? httpStatusFailure(response.httpStatus) + u' '
                                   : QString();
        // The URL always leads the reason; for a non-2xx page that fails to parse, the HTTP status
        // text comes before the parse failure.
        answer.failureReason = url.toString() + QStringLiteral(": ") + status + answer.failureReason;
    }
    co_return answer;
}

std::optional<QString> AppVersionCheckService::versionFromDocument(const QByteArray& body)
{
    return readDocument(body).value;
}

WithReason<std::optional<QString>> AppVersionCheckService::readDocument(const QByteArray& body)
{
    const auto failed = [](const QString& why) { return WithReason<std::optional<QString>>{std::nullopt, why}; };
    const WithReason<std::optional<QJsonObject>> object = FirmwareCatalogService::documentObject(body);
    if (!object.value) return failed(object.failureReason);

    const std::optional<QJsonValue> version = FirmwareCatalogService::value({QStringLiteral("version")}, *object.value);
    if (!version) return failed(QStringLiteral("The document has no \"version\"."));

    QString text;
    // Strings, booleans and numbers are all accepted as version text; arrays, objects and null
    // fail.
    if (version->isString()) {
        text = version->toString();
    } else if (version->isBool()) {
        // A boolean becomes "1" or "0".
        text = version->toBool() ? QStringLiteral("1") : QStringLiteral("0");
    } else if (version->isDouble()) {
        const QVariant number = version->toVariant();
        // A number held as an integer prints exactly, so 3 gives "3"; otherwise the shortest
        // round-tripping form, so 2.5 gives "2.5".
        if (number.typeId() == QMetaType::LongLong) {
            text = QString::number(number.toLongLong());
        } else {
            const double value = version->toDouble();
            text = QString::number(value, 'g', QLocale::FloatingPointShortest);
        }
    } else {
        return failed(QStringLiteral("The document's \"version\" is neither text nor a number."));
    }
    // Whitespace around the value is dropped, so " 2.4 " gives "2.4", and text of only spaces
    // fails as empty.
    text = text.trimmed();
    if (text.isEmpty()) return failed(QStringLiteral("The document's \"version\" is empty."));
    return WithReason<std::optional<QString>>{text, QString()};
}

}  // namespace quorvel
