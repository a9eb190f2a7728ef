// One GET over HTTPS to the catalogue host, with a receive time-out, a cap on the body
// and a rule that every redirect hop must pass. Used by the catalogue, the version check
// and the firmware download; each service owns its own fetcher.
//
// A fetcher is a handle: copies share one connection manager, and a request in flight
// keeps that manager alive. So a service may go away while one of its tasks waits for
// the network; the task still ends normally instead of waiting forever on a reply that
// was deleted under it.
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

    const CatalogueEndpoint& endpoint() const { return m_state->endpoint; }

    // Never throws. A body longer than maxBodyBytes, a time-out, a TLS error, a refused
    // redirect or a cut-off body all end with received == false.
    QCoro::Task<Response> get(QUrl url, std::chrono::milliseconds timeout, qint64 maxBodyBytes,
                              RedirectRule redirectRule) const;

    // The rule for the catalogue's own documents: https, the catalogue host and port, no
    // user information.
    RedirectRule sameEndpointRule() const;

private:
    // The last owner may let go from inside a reply's own signal, so the manager (which
    // deletes its replies) is deleted from the event loop instead.
    struct LaterDeleter {
        void operator()(QNetworkAccessManager* manager) const;
    };
    struct State {
        CatalogueEndpoint endpoint;
        std::unique_ptr<QNetworkAccessManager, LaterDeleter> manager;  // made on first use, on the caller's thread
    };

    static QCoro::Task<Response> fetch(std::shared_ptr<State> state, QUrl url, std::chrono::milliseconds timeout,
                                       qint64 maxBodyBytes, RedirectRule redirectRule);

    std::shared_ptr<State> m_state;
};

}  // namespace quorvel
