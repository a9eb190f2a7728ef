// The version number of the newest published release of the application, read from one
// small JSON document on the catalogue host. Comparing and offering the update is the
// view model's business.
#pragma once

#include "services/CatalogueEndpoint.h"
#include "services/FailureReason.h"
#include "services/HttpsFetcher.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvel {

// Lives on the main thread. A check in flight keeps its own handle on the fetcher, so
// the service may be destroyed while one still runs.
class AppVersionCheckService {
public:
    static constexpr qint64 maxDocumentBytes = 256 * 1024;

    explicit AppVersionCheckService(CatalogueEndpoint endpoint = CatalogueEndpoint::production(),
                                    CatalogueTimeouts timeouts = {});

    // "https://<catalogue host>/quorvel/latest_mac.json"
    static QUrl latestVersionURL(const CatalogueEndpoint& endpoint = CatalogueEndpoint::production());

    // The published version text, trimmed; nothing on any failure.
    QCoro::Task<std::optional<QString>> fetchLatestVersion();
    // The same answer, with why it is absent.
    QCoro::Task<WithReason<std::optional<QString>>> fetchLatestVersionWithReason();

    // The document rule on its own: the "version" member (any letter case) as text.
    static std::optional<QString> versionFromDocument(const QByteArray& body);

private:
    static QCoro::Task<WithReason<std::optional<QString>>> fetch(HttpsFetcher fetcher, CatalogueTimeouts timeouts);
    static WithReason<std::optional<QString>> readDocument(const QByteArray& body);

    HttpsFetcher m_fetcher;
    CatalogueTimeouts m_timeouts;
};

}  // namespace quorvel
