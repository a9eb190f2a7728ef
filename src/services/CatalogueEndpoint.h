// Where the update services fetch from. The application always uses production(): the
// host is a build setting and cannot be redirected at run time. Tests build their own
// endpoint (a loopback responder with a test certificate authority).
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>

namespace quorvel {

struct CatalogueEndpoint {
    QString host;  // lower-case host name or address
    int port = 443;
    // The only certificate authorities trusted, in PEM; empty means the system's trust
    // store. Certificate and host-name errors are never ignored either way.
    QByteArray trustedAuthoritiesPem;
    // Requests go through the proxy the environment names (https_proxy, no_proxy; see
    // EnvironmentProxy.h). Off only where nothing may leave the machine.
    bool throughEnvironmentProxy = true;

    // The catalogue host fixed at build time, port 443, the system's trust store.
    static CatalogueEndpoint production();

    // "https://<host>[:<port>]<path>"
    QUrl urlForPath(const QString& path) const;
};

// Request time limits: each bounds a whole fetch, redirects included, however steadily data
// arrives.
struct CatalogueTimeouts {
    std::chrono::milliseconds latestDocument{3000};
    std::chrono::milliseconds manifestDocument{5000};
    std::chrono::milliseconds appVersionDocument{5000};
    std::chrono::milliseconds firmwareImage{60000};
};

}  // namespace quorvel
