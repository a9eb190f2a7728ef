#include "services/AppVersionCheckService.h"

#include "services/FirmwareCatalogService.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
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
    const HttpsFetcher::Response response =
        co_await m_fetcher.get(latestVersionURL(m_fetcher.endpoint()), m_timeouts.appVersionDocument,
                               maxDocumentBytes, m_fetcher.sameEndpointRule());
    // The status is not examined: an error page that still carries the document counts.
    if (!response.received)
        co_return std::nullopt;
    co_return versionFromDocument(response.body);
}

std::optional<QString> AppVersionCheckService::versionFromDocument(const QByteArray& body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;

    const std::optional<QJsonValue> version =
        FirmwareCatalogService::value({QStringLiteral("version")}, document.object());
    if (!version)
        return std::nullopt;

    QString text;
    if (version->isString()) {
        text = version->toString();
    } else if (version->isBool()) {
        text = version->toBool() ? QStringLiteral("1") : QStringLiteral("0");
    } else if (version->isDouble()) {
        const QVariant number = version->toVariant();
        if (number.typeId() == QMetaType::LongLong) {
            text = QString::number(number.toLongLong());
        } else {
            const double value = version->toDouble();
            text = QString::number(value, 'g', QLocale::FloatingPointShortest);
        }
    } else {
        return std::nullopt;
    }
    text = text.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

}  // namespace quorvel
