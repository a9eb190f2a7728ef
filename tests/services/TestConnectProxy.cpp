#include "TestConnectProxy.h"

#include "ServiceTestSupport.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>

namespace quorvel::test {

namespace {

// Hands out every accepted connection as a QSslSocket, still plain: the intercepting
// proxy starts TLS on it only after its answer to CONNECT.
class PlainFirstServer : public QTcpServer {
protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        addPendingConnection(socket);
    }
};

QByteArray header(const QByteArray& head, const QByteArray& name)
{
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.first(colon).trimmed().toLower() == name) return line.mid(colon + 1).trimmed();
    }
    return {};
}

}  // namespace

// One client connection: request heads until a tunnel opens, then bytes both ways.
class ProxyConnection : public QObject {
public:
    ProxyConnection(TestConnectProxy& proxy, QSslSocket* client) : QObject(&proxy), m_proxy(proxy), m_client(client)
    {
        client->setParent(this);
        connect(client, &QSslSocket::readyRead, this, &ProxyConnection::onClientData);
        connect(client, &QSslSocket::disconnected, this, [this] {
            if (m_upstream) m_upstream->disconnectFromHost();
            deleteLater();
        });
    }

private:
    enum class State { head, connecting, tunnelled, intercepting };

    void onClientData()
    {
        const QByteArray data = m_client->readAll();
        if (m_state == State::tunnelled) {
            m_upstream->write(data);
            return;
        }
        if (m_state == State::intercepting) {
            m_proxy.m_intercepted += data;
            return;
        }
        m_buffer += data;
        while (m_state == State::head && m_buffer.contains("\r\n\r\n")) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n") + 4;
            const QByteArray head = m_buffer.first(end);
            m_buffer.remove(0, end);
            onHead(head);
        }
    }

    void onHead(const QByteArray& head)
    {
        const QByteArray requestLine = head.first(head.indexOf("\r\n"));
        const QByteArray authorization = header(head, "proxy-authorization");
        m_proxy.m_requestLines.append(requestLine);
        m_proxy.m_authorizations.append(authorization);

        const QList<QByteArray> parts = requestLine.split(' ');
        if (parts.size() != 3 || parts.at(0) != "CONNECT") return answerAndClose("405 Method Not Allowed");
        if (!m_proxy.m_requiredAuthorization.isEmpty() && authorization != m_proxy.m_requiredAuthorization) {
            // Kept open: the client may ask again on this connection.
            m_client->write(
                "HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        switch (m_proxy.m_behaviour) {
        case TestConnectProxy::Behaviour::refuse: return answerAndClose("403 Forbidden");
        case TestConnectProxy::Behaviour::interceptTls: return intercept();
        case TestConnectProxy::Behaviour::tunnel: return openTunnel(parts.at(1));
        case TestConnectProxy::Behaviour::silent: return;
        }
    }

    void answerAndClose(const QByteArray& status)
    {
        m_client->write("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        m_client->disconnectFromHost();
    }

    void intercept()
    {
        m_state = State::intercepting;
        m_client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        m_client->setSslConfiguration(TestCertificate::untrusted().serverConfiguration());
        m_client->startServerEncryption();
    }

    // Only to 127.0.0.1: the tests never reach past the loopback interface.
    void openTunnel(const QByteArray& target)
    {
        const qsizetype colon = target.lastIndexOf(':');
        bool portOk = false;
        const quint16 port = target.mid(colon + 1).toUShort(&portOk);
        if (colon < 0 || target.first(colon) != "127.0.0.1" || !portOk) return answerAndClose("403 Forbidden");
        m_state = State::connecting;
        m_upstream = new QTcpSocket(this);
        connect(m_upstream, &QTcpSocket::connected, this, [this] {
            m_state = State::tunnelled;
            m_client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            if (!m_buffer.isEmpty()) m_upstream->write(std::exchange(m_buffer, {}));
        });
        connect(m_upstream, &QTcpSocket::readyRead, this, [this] { m_client->write(m_upstream->readAll()); });
        connect(m_upstream, &QTcpSocket::disconnected, m_client, &QSslSocket::disconnectFromHost);
        connect(m_upstream, &QTcpSocket::errorOccurred, this, [this] {
            if (m_state == State::connecting) answerAndClose("502 Bad Gateway");
        });
        m_upstream->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    }

    TestConnectProxy& m_proxy;
    QSslSocket* m_client;
    QTcpSocket* m_upstream = nullptr;
    QByteArray m_buffer;
    State m_state = State::head;
};

TestConnectProxy::TestConnectProxy(Behaviour behaviour)
    : m_behaviour(behaviour), m_server(std::make_unique<PlainFirstServer>())
{
    connect(m_server.get(), &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            ++m_connections;
            new ProxyConnection(*this, static_cast<QSslSocket*>(socket));
        }
    });
    m_server->listen(QHostAddress(QHostAddress::LocalHost), 0);
}

TestConnectProxy::~TestConnectProxy() = default;

void TestConnectProxy::requireCredentials(const QByteArray& user, const QByteArray& password)
{
    m_requiredAuthorization = "Basic " + (user + ':' + password).toBase64();
}

quint16 TestConnectProxy::port() const
{
    return m_server->serverPort();
}

QByteArray TestConnectProxy::address(const QByteArray& userInfo) const
{
    return "http://" + (userInfo.isEmpty() ? QByteArray() : userInfo + '@') + "127.0.0.1:" + QByteArray::number(port());
}

ProxyEnvironment::ProxyEnvironment(std::initializer_list<std::pair<const char*, QByteArray>> values)
{
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        m_saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        qunsetenv(name);
    }
    for (const auto& [name, value] : values)
        qputenv(name, value);
}

ProxyEnvironment::~ProxyEnvironment()
{
    for (const auto& [name, value] : m_saved) {
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
}

}  // namespace quorvel::test
