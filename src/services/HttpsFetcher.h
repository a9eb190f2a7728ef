// One GET over HTTPS to the catalogue host, with a receive time-out, a cap on the body
// and a rule that every redirect hop must pass. Used by the catalogue, the version check
// and the firmware download; each service owns its own fetcher.
#pragma once

#include "services/CatalogueEndpoint.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace quorvel {

class HttpsFetcher {
public:
    struct Response {
        // A complete HTTP response arrived (whatever its status); body and status are set.
        bool received = false;
        int httpStatus = 0;
        QByteArray body;
        // When nothing usable arrived: why, as a sentence for a log.
        QString errorText;
        // The body was longer than the cap (then received is false).
        bool tooLarge = false;
    };

    // Decides whether one redirect hop may be followed; a refused hop ends the fetch.
    using RedirectRule = std::function<bool(const QUrl& target)>;

    explicit HttpsFetcher(CatalogueEndpoint endpoint);
    ~HttpsFetcher();
    HttpsFetcher(const HttpsFetcher&) = delete;
    HttpsFetcher& operator=(const HttpsFetcher&) = delete;

    const CatalogueEndpoint& endpoint() const { return m_endpoint; }

    // Never throws. A body longer than maxBodyBytes, a time-out, a TLS error, a refused
    // redirect or a cut-off body all end with received == false.
    QCoro::Task<Response> get(QUrl url, std::chrono::milliseconds timeout, qint64 maxBodyBytes,
                              RedirectRule redirectRule);

    // The rule for the catalogue's own documents: https, the catalogue host and port, no
    // user information.
    RedirectRule sameEndpointRule() const;

private:
    QNetworkAccessManager& manager();

    CatalogueEndpoint m_endpoint;
    std::unique_ptr<QNetworkAccessManager> m_manager;  // made on first use, on the caller's thread
};

}  // namespace quorvel
