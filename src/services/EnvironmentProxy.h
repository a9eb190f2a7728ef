// The proxy an HTTPS request goes through, read from the environment the way libcurl reads
// it by default: the first of https_proxy, HTTPS_PROXY, all_proxy and ALL_PROXY that is not
// empty names it, and the first of no_proxy and NO_PROXY that is not empty lists the hosts
// reached directly ("*" for every host; a name covers its subdomains too; an address may
// carry a prefix length, 10.0.0.0/8).
//
// Only an http:// proxy (or a bare host:port) is taken: it carries the request as a CONNECT
// tunnel and sees nothing but encrypted bytes, while the catalogue host's certificate is
// checked through it exactly as on a direct connection. A user name and password in the
// value are kept apart from the proxy's address, so a message that names the proxy never
// shows them.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

namespace quorvel {

struct EnvironmentProxy {
    // The variable that named the proxy; empty when the request goes straight to its host.
    QString variable;
    // "http://host:port", never with user information; empty when `problem` is set.
    QUrl address;
    // From the value's user information, percent-decoded.
    QString userName;
    QString password;
    // Why the variable's value cannot be used; the request then fails with it. It never
    // repeats the value, which may hold a password.
    QString problem;

    bool isSet() const { return !variable.isEmpty(); }
    // "http://host:port (from https_proxy)", for messages.
    QString name() const;

    // The proxy for an HTTPS request to `host` (as a URL writes it, IPv6 without brackets).
    static EnvironmentProxy forHttpsHost(const QString& host, const QProcessEnvironment& environment);
};

// Whether a no_proxy list names the host, so that it is reached without the proxy.
bool noProxyListNames(const QString& list, const QString& host);

}  // namespace quorvel
