#include "ServiceTestSupport.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

namespace quorvel::test {

namespace {

// Every test binary of the services needs an event loop for sockets and processes.
class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "services_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) m_app = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QCoreApplication> m_app;
};

[[maybe_unused]] const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace

QByteArray encoded(const QByteArray& bytes, Coding coding)
{
    const int windowBits = coding == Coding::gzip ? 16 + MAX_WBITS : coding == Coding::zlib ? MAX_WBITS : -MAX_WBITS;
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(bytes.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);
    return out;
}

namespace {

// A new self-signed certificate and key for 127.0.0.1.
TestCertificate makeCertificate()
{
    QTemporaryDir dir;
    const QString certPath = dir.filePath(QStringLiteral("cert.pem"));
    const QString keyPath = dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certPath, QStringLiteral("-days"),
                   QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
    openssl.waitForFinished(30000);
    QFile certFile(certPath);
    QFile keyFile(keyPath);
    TestCertificate result;
    if (certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly)) {
        result.certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
        result.key = QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
    }
    return result;
}

}  // namespace

const TestCertificate& TestCertificate::shared()
{
    static const TestCertificate made = makeCertificate();
    return made;
}

const TestCertificate& TestCertificate::untrusted()
{
    static const TestCertificate made = makeCertificate();
    return made;
}

QSslConfiguration TestCertificate::serverConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

TestHttpsResponder::TestHttpsResponder() : m_server(std::make_unique<QSslServer>())
{
    m_server->setSslConfiguration(TestCertificate::shared().serverConfiguration());
    m_server->setHandshakeTimeout(5000);
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* socket = m_server->nextPendingConnection())
            serve(static_cast<QSslSocket*>(socket));
    });
    m_server->listen(QHostAddress(QHostAddress::LocalHost), 0);
}

TestHttpsResponder::~TestHttpsResponder()
{
    for (const QPointer<QSslSocket>& socket : std::as_const(m_held)) {
        if (socket) socket->abort();
    }
}

quint16 TestHttpsResponder::port() const
{
    return m_server->serverPort();
}

CatalogueEndpoint loopbackEndpoint(quint16 port)
{
    CatalogueEndpoint endpoint;
    endpoint.host = QStringLiteral("127.0.0.1");
    endpoint.port = port;
    endpoint.trustedAuthoritiesPem = TestCertificate::shared().certificate.toPem();
    // Whatever proxy the machine running the tests names, the test servers are right here.
    endpoint.throughEnvironmentProxy = false;
    return endpoint;
}

CatalogueEndpoint TestHttpsResponder::endpoint() const
{
    return loopbackEndpoint(port());
}

QString TestHttpsResponder::urlFor(const QString& path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(path);
}

int TestHttpsResponder::silentConnectionsOpen() const
{
    return static_cast<int>(std::count_if(m_held.begin(), m_held.end(), [](const QPointer<QSslSocket>& socket) {
        return socket && socket->state() == QAbstractSocket::ConnectedState;
    }));
}

void TestHttpsResponder::serve(QSslSocket* socket)
{
    socket->setParent(this);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        if (!buffer->contains("\r\n\r\n")) return;
        const QList<QByteArray> requestLine = buffer->left(buffer->indexOf("\r\n")).split(' ');
        buffer->clear();
        const QString path = requestLine.size() >= 2 ? QString::fromLatin1(requestLine.at(1)) : QString();
        m_requests.append(path);

        const Route route = m_routes.value(path, Route::json("not found", 404));
        if (route.behaviour == Route::Behaviour::silent) {
            m_held.append(socket);
            return;
        }
        QByteArray answer = "HTTP/1.1 " + QByteArray::number(route.status) + " Scripted\r\n";
        const qsizetype announced =
            route.behaviour == Route::Behaviour::truncated ? route.body.size() + 100 : route.body.size();
        answer += "Content-Length: " + QByteArray::number(announced) + "\r\n";
        answer += "Content-Type: application/json\r\nConnection: close\r\n";
        for (const auto& [name, value] : route.headers)
            answer += name + ": " + value + "\r\n";
        answer += "\r\n" + route.body;
        socket->write(answer);
        socket->disconnectFromHost();
    });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
}

FakeDfuTool::FakeDfuTool() : m_dir(QDir::tempPath() + QStringLiteral("/quorvel fake dfu-XXXXXX"))
{
    QFile::copy(QStringLiteral(QUORVEL_TEST_DATA_DIR "/services/fake-dfu-util"), executable());
    QFile::setPermissions(executable(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString FakeDfuTool::executable() const
{
    return m_dir.filePath(QStringLiteral("dfu-util"));
}

// Written under another name and renamed into place: a run that reads the file meanwhile
// sees the old content or the new, never an emptied file.
void FakeDfuTool::write(const QString& name, const QByteArray& content) const
{
    QSaveFile file(m_dir.filePath(name));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(content);
        file.commit();
    }
}

void FakeDfuTool::setListings(const QByteArray& listing, const std::map<int, QByteArray>& numbered) const
{
    for (const QString& file : QDir(dir()).entryList({QStringLiteral("listing.*"), QStringLiteral("calls.log")}))
        QFile::remove(m_dir.filePath(file));
    for (const auto& [n, printed] : numbered)
        write(QStringLiteral("listing.%1").arg(n), printed);
    write("listing", listing);
}

QByteArray FakeDfuTool::read(const QString& name) const
{
    QFile file(m_dir.filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QStringList> FakeDfuTool::calls() const
{
    QList<QStringList> calls;
    QList<QByteArray> lines = read(QStringLiteral("calls.log")).split('\n');
    lines.removeLast();  // what follows the last record's end
    for (const QByteArray& line : lines) {
        QStringList call = QString::fromUtf8(line).split(QChar(0x1f));
        call.removeLast();  // each argument ends with the separator
        calls.append(call);
    }
    return calls;
}

long FakeDfuTool::listingRuns() const
{
    const QList<QStringList> runs = calls();
    return static_cast<long>(std::count(runs.begin(), runs.end(), QStringList{QStringLiteral("-l")}));
}

QList<qint64> FakeDfuTool::pids() const
{
    QList<qint64> pids;
    const QList<QByteArray> lines = read(QStringLiteral("pids")).split('\n');
    for (const QByteArray& line : lines) {
        if (!line.trimmed().isEmpty()) pids.append(line.trimmed().toLongLong());
    }
    return pids;
}

QList<qint64> FakeDfuTool::heldListings() const
{
    QList<qint64> held;
    for (const QString& name : QDir(dir()).entryList({QStringLiteral("held.*")}, QDir::System)) {
        bool number = false;
        const qint64 pid = name.mid(5).toLongLong(&number);
        if (number) held.append(pid);
    }
    return held;
}

// The run waits at the other end of the pipe; opening it for writing and closing it again
// ends that wait. The pipe shows up just before the run opens it, and a run that is gone
// never opens it, so the open does not block: it is tried again until the run is there.
bool FakeDfuTool::releaseListing(qint64 pid) const
{
    const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("held.%1").arg(pid)));
    const QDeadlineTimer limit(std::chrono::seconds(30));
    while (!limit.hasExpired()) {
        const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno != ENXIO) return false;  // no such pipe: nothing holds that run
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

QByteArray readFixture(const QString& relativePath)
{
    QFile file(QStringLiteral(QUORVEL_TEST_DATA_DIR "/") + relativePath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool processIsGone(qint64 pid)
{
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    // A zombie waiting for its new parent to reap it has ended all the same.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray content = stat.readAll();
    // A process that ended and was reaped after the open leaves nothing to read.
    if (content.isEmpty()) return true;
    const qsizetype close = content.lastIndexOf(')');
    return close >= 0 && content.size() > close + 2 && content.at(close + 2) == 'Z';
}

}  // namespace quorvel::test
