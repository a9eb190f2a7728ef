// A TLS server on 127.0.0.1, written straight on OpenSSL, for what a well-behaved responder
// cannot do: headers that never end, a body trickled byte by byte, a TCP close without the
// TLS close_notify, a burst on a connection that is then held open. Each connection runs a
// script on a thread of its own, with blocking calls, so the server goes on whatever the
// client's event loop does. It uses the shared test certificate.
#pragma once

#include "ServiceTestSupport.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <openssl/types.h>

namespace quorvel::test {

class HostileTlsServer {
public:
    // One accepted connection, as the script sees it.
    class Peer {
    public:
        // The request head; empty when the client left first. Its path is recorded.
        QByteArray readRequest();
        // The request line's path, once read.
        const QByteArray& path() const { return m_path; }
        // Sends everything; false once the client is gone or the server stops.
        bool send(const QByteArray& bytes);
        // Waits; false when the server stops first.
        bool pause(std::chrono::milliseconds duration);
        // Ends the TLS session with close_notify, then the connection.
        void closeCleanly();
        // A bare TCP FIN: the TLS session is never closed.
        void finWithoutCloseNotify();
        // Keeps the connection open until the client closes it or the server stops.
        void holdUntilClientLeaves();

    private:
        friend class HostileTlsServer;
        Peer(HostileTlsServer& server, int socket, SSL* ssl) : m_server(server), m_socket(socket), m_ssl(ssl) {}
        void waitForClientToLeave();

        HostileTlsServer& m_server;
        int m_socket;
        SSL* m_ssl;
        QByteArray m_path;
    };
    using Script = std::function<void(Peer&)>;

    explicit HostileTlsServer(Script script);
    ~HostileTlsServer();
    HostileTlsServer(const HostileTlsServer&) = delete;
    HostileTlsServer& operator=(const HostileTlsServer&) = delete;

    quint16 port() const { return m_port; }
    CatalogueEndpoint endpoint() const { return loopbackEndpoint(m_port); }
    QString urlFor(const QString& path) const;

    // Request paths in arrival order.
    QStringList requests() const;
    // Connections whose client has closed its side.
    int clientsGone() const { return m_clientsGone.load(); }

private:
    void acceptLoop();
    void serve(int socket);
    bool stopping() const { return m_stopping.load(); }

    Script m_script;
    SSL_CTX* m_context = nullptr;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_clientsGone{0};

    mutable std::mutex m_mutex;
    std::condition_variable m_stopped;
    std::set<int> m_sockets;
    QStringList m_requests;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

}  // namespace quorvel::test
