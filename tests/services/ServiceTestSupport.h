// Test doubles for the update services: a Qt application for the event loop, a
// certificate made at test start, an HTTPS responder on 127.0.0.1 with scripted routes,
// and a scratch copy of the fake dfu-util.
#pragma once

#include "services/CatalogueEndpoint.h"

#include "support/Wait.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

class QSslServer;
class QSslSocket;

namespace quorvel::test {

using testing::spinUntil;

// A self-signed certificate for 127.0.0.1, made with openssl once per test binary.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
    static const TestCertificate& shared();
    // Another one for the same address, which no test endpoint trusts.
    static const TestCertificate& untrusted();
    // A server's TLS configuration presenting this certificate, asking no client for one.
    QSslConfiguration serverConfiguration() const;
};

// 127.0.0.1 on the given port, trusting only the test certificate, reached without a proxy.
CatalogueEndpoint loopbackEndpoint(quint16 port);

struct Route {
    enum class Behaviour {
        answer,     // status, headers and body, then close
        silent,     // accept the request and never answer
        truncated,  // announce more bytes than are sent, then close
    };
    int status = 200;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
    Behaviour behaviour = Behaviour::answer;

    static Route json(const QByteArray& body, int status = 200) { return Route{status, body, {}, Behaviour::answer}; }
    static Route redirect(const QByteArray& location)
    {
        return Route{302, QByteArray(), {{"Location", location}}, Behaviour::answer};
    }
};

class TestHttpsResponder : public QObject {
    Q_OBJECT
public:
    TestHttpsResponder();
    ~TestHttpsResponder() override;

    quint16 port() const;
    // 127.0.0.1 on the responder's port, trusting only the test certificate.
    CatalogueEndpoint endpoint() const;
    QString urlFor(const QString& path) const;

    void setRoute(const QString& path, Route route) { m_routes.insert(path, std::move(route)); }
    // Request paths in arrival order; unknown paths are answered with 404.
    const QStringList& requests() const { return m_requests; }
    // Connections of silent routes that the client has not closed yet.
    int silentConnectionsOpen() const;

private:
    void serve(QSslSocket* socket);

    std::unique_ptr<QSslServer> m_server;
    QHash<QString, Route> m_routes;
    QStringList m_requests;
    QList<QPointer<QSslSocket>> m_held;
};

// A scratch folder holding a copy of the fake dfu-util; the folder name has a space in
// it so that paths handed to the tool are never split.
class FakeDfuTool {
public:
    FakeDfuTool();

    QString executable() const;
    QString dir() const { return m_dir.path(); }
    void write(const QString& name, const QByteArray& content) const;
    // What every listing prints from now on, but the N-th of `numbered`; the runs recorded
    // so far are forgotten, so the next listing is the first.
    void setListings(const QByteArray& listing, const std::map<int, QByteArray>& numbered = {}) const;
    QByteArray read(const QString& name) const;
    // The argument lists of every run so far.
    QList<QStringList> calls() const;
    // How many runs so far were listings ("-l"); a run counts as soon as it starts.
    long listingRuns() const;
    QList<qint64> pids() const;
    // Listings that wait for their release (listing-hold), by process id.
    QList<qint64> heldListings() const;
    // False when no such listing waits.
    bool releaseListing(qint64 pid) const;

private:
    QTemporaryDir m_dir;
};

// Awaits a task the way a caller's own coroutine would and keeps its answer, so a test
// can let go of the service (or anything else) while the task is suspended.
template <typename T>
QCoro::Task<> keepAnswer(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> answer)
{
    *answer = co_await std::move(task);
}

// The bytes in a content coding, as a server sends them: gzip, deflate in its zlib form,
// deflate without a wrapper.
enum class Coding { gzip, zlib, rawDeflate };
QByteArray encoded(const QByteArray& bytes, Coding coding);

QByteArray readFixture(const QString& relativePath);
bool processIsGone(qint64 pid);

}  // namespace quorvel::test
