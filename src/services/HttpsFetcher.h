// One GET over HTTPS to the catalogue host, with a time limit for the whole request, a cap
// on the body and a rule that every redirect hop must pass. Used by the catalogue, the
// version check and the firmware download; each service owns its own fetcher.
//
// The transfer runs on libcurl, driven by the calling thread's event loop: no thread of its
// own ever blocks, so nothing holds up shutdown. What a hostile server can send is bounded:
// libcurl refuses response headers past 100 KiB a line or 300 KiB in all; the body is
// refused as soon as it passes the cap; the time limit ends the request however slowly
// bytes keep arriving. A body counts only when it is whole: it matched its Content-Length,
// ended its chunked encoding, or ended with the server's TLS close_notify (a bare TCP close
// may be an attacker cutting it short). Only HTTP/1.1 is spoken, so these bounds are the
// ones that apply. Redirects are followed here, one hop at a time, at most five, each
// checked by the rule before it is requested.
//
// The request offers the content codings gzip and deflate; a body in one of them is
// decoded as it arrives, and the cap holds both for the bytes as sent and for the decoded
// bytes, so a small compressed body that inflates past the cap is refused. Any other
// coding (or more than one layer, or a transfer coding other than chunked) is refused, as
// is a compressed stream that ends before its own end: encoded bytes are never the body.
//
// Unless the endpoint says otherwise, a request goes through the http proxy that the
// environment names (EnvironmentProxy.h) as a CONNECT tunnel: the proxy learns the host and
// port and nothing else, and the server's certificate and name are checked as on a direct
// connection. A failure the proxy caused says so and names the proxy, never its credentials.
//
// A fetcher is a handle: copies share the endpoint, and a request in flight keeps what it
// needs. So a service may go away while one of its tasks waits for the network; the task
// still ends normally, at the latest when its time limit runs out.
#pragma once

#include "services/CancelToken.h"
#include "services/CatalogueEndpoint.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>

namespace quorvel {

class HttpsFetcher {
public:
    struct Response {
        // A whole final HTTP response arrived; body and status are set. Any status counts
        // (the caller judges it) except 206: part of a body is never taken as the body.
        bool received = false;
        int httpStatus = 0;
        QByteArray body;
        // When nothing usable arrived: why, as a sentence for a log.
        QString errorText;
        // The body, as sent or decoded, was longer than the cap (then received is false).
        bool tooLarge = false;
    };

    // Decides whether one redirect hop may be followed; a refused hop ends the fetch.
    using RedirectRule = std::function<bool(const QUrl& target)>;

    explicit HttpsFetcher(CatalogueEndpoint endpoint);

    const CatalogueEndpoint& endpoint() const { return m_endpoint; }

    // A copy whose requests end, with received == false, as soon as the token is (or
    // already was) cancelled: the connection is closed at once, not left to its time limit.
    HttpsFetcher cancelledBy(QPointer<CancelToken> token) const;

    // Never throws. timeout limits the whole request, redirects included. Running out of
    // time, a body longer than maxBodyBytes, a TLS error, a refused redirect, a body cut
    // short and an answer that never gets past an interim (1xx) status all end with
    // received == false.
    QCoro::Task<Response> get(QUrl url, std::chrono::milliseconds timeout, qint64 maxBodyBytes,
                              RedirectRule redirectRule) const;

    // The rule for the catalogue's own documents: https, the catalogue host and port, no
    // user information.
    RedirectRule sameEndpointRule() const;

    // Redirect hops one request follows at most.
    static constexpr int maxRedirects = 5;

private:
    static QCoro::Task<Response> fetch(CatalogueEndpoint endpoint, QUrl url, std::chrono::milliseconds timeout,
                                       qint64 maxBodyBytes, RedirectRule redirectRule, QPointer<CancelToken> cancel);

    CatalogueEndpoint m_endpoint;
    QPointer<CancelToken> m_cancel;
};

}  // namespace quorvel
