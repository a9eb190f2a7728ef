// An HTTP proxy on 127.0.0.1 that serves CONNECT and nothing else, run on the test's event
// loop. It tunnels only to 127.0.0.1, records every request head it is sent, and can
// instead refuse, ask for credentials, or end the TLS itself with a certificate of its own
// as a machine in the middle would. Also: the proxy variables set for one test only.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QTcpServer;

namespace quorvel::test {

class TestConnectProxy : public QObject {
    Q_OBJECT
public:
    enum class Behaviour {
        tunnel,        // "200 Connection established", then bytes both ways
        refuse,        // "403 Forbidden", then close
        interceptTls,  // "200 Connection established", then a TLS server with an untrusted certificate
        silent,        // reads the request and never answers
    };

    explicit TestConnectProxy(Behaviour behaviour = Behaviour::tunnel);
    ~TestConnectProxy() override;

    // From now on a CONNECT without these Basic credentials is answered "407".
    void requireCredentials(const QByteArray& user, const QByteArray& password);

    quint16 port() const;
    // "http://127.0.0.1:<port>", or with "user:password@" before the host.
    QByteArray address(const QByteArray& userInfo = {}) const;

    // Connections accepted so far.
    int connections() const { return m_connections; }
    // The first line of every request head, in arrival order.
    const QList<QByteArray>& requestLines() const { return m_requestLines; }
    // The Proxy-Authorization value of every request head; empty where it had none.
    const QList<QByteArray>& authorizations() const { return m_authorizations; }
    // What the intercepting proxy could read inside the TLS it ended.
    const QByteArray& intercepted() const { return m_intercepted; }

private:
    friend class ProxyConnection;

    Behaviour m_behaviour;
    std::unique_ptr<QTcpServer> m_server;
    QByteArray m_requiredAuthorization;
    int m_connections = 0;
    QList<QByteArray> m_requestLines;
    QList<QByteArray> m_authorizations;
    QByteArray m_intercepted;
};

// Unsets every variable that names a proxy, sets the given ones, and puts back on
// destruction what was there before.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(std::initializer_list<std::pair<const char*, QByteArray>> values);
    ~ProxyEnvironment();
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> m_saved;
};

}  // namespace quorvel::test
