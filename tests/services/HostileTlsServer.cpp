/*
 * Runs a loopback TLS server on OpenSSL: one acceptor thread polls the listening socket and a wake
 * pipe, and gives each accepted socket a thread of its own. That thread does the TLS handshake and
 * runs the test's script on a Peer, whose methods read the request head, write, wait and end the
 * connection in chosen ways. One mutex guards the set of open sockets, the recorded paths and the
 * thread list. The destructor sets the stop flag, shuts down each open socket, wakes the acceptor
 * through the pipe and joins the threads, and only then closes descriptors and frees the context.
 */
#include "HostileTlsServer.h"

#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <csignal>

namespace quorvel::test {

namespace {

// Writing to a socket the client has closed raises SIGPIPE in the writing thread; blocked
// there, the write just fails with EPIPE and the rest of the test process is untouched.
void blockSigpipeOnThisThread()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Parses the shared certificate and key from their PEM text held in memory. On any failure it
// records a test failure and returns null, which the constructor treats as a server that cannot
// start.
SSL_CTX* makeContext()
{
    const TestCertificate& tls = TestCertificate::shared();
    const QByteArray certificatePem = tls.certificate.toPem();
    const QByteArray keyPem = tls.key.toPem();
    BIO* certificateBio = BIO_new_mem_buf(certificatePem.constData(), static_cast<int>(certificatePem.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem.constData(), static_cast<int>(keyPem.size()));
    X509* certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    // The && chain short-circuits, so the certificate and key are installed only when the context
    // and both parsed objects exist.
    const bool ok = context && certificate && key && SSL_CTX_use_certificate(context, certificate) == 1 &&
                    SSL_CTX_use_PrivateKey(context, key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    BIO_free(certificateBio);
    BIO_free(keyBio);
    if (!ok) {
        ADD_FAILURE() << "cannot set up the hostile TLS server's certificate";
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

}  // namespace

// Each SSL_read result is appended until the blank line that ends the head appears. Bytes after
// that line in the same record stay in the returned head. The size check runs before the append,
// so a head can grow to about 64 KiB plus one 4096-byte buffer before it is dropped as empty.
QByteArray HostileTlsServer::Peer::readRequest()
{
    QByteArray head;
    char buffer[4096];
    while (!head.contains("\r\n\r\n")) {
        const int read = SSL_read(m_ssl, buffer, sizeof buffer);
        if (read <= 0 || head.size() > 64 * 1024) return {};
        head.append(buffer, read);
    }
    // The path is the second space-separated token: "GET /a HTTP/1.1" gives "/a". A line with
    // fewer than two tokens records an empty path.
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    m_path = requestLine.size() >= 2 ? requestLine.at(1) : QByteArray();
    // The lock is needed because each connection thread appends here while the test thread may be
    // reading the list through requests().
    std::lock_guard lock(m_server.m_mutex);
    m_server.m_requests.append(QString::fromLatin1(m_path));
    return head;
}

// Chunks are capped at INT_MAX because SSL_write takes an int length. The stop flag is checked
// before each chunk, so a long send ends soon after the destructor starts.
bool HostileTlsServer::Peer::send(const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        if (m_server.stopping()) return false;
        const int chunk = static_cast<int>(std::min<qsizetype>(bytes.size() - sent, INT_MAX));
        const int written = SSL_write(m_ssl, bytes.constData() + sent, chunk);
        if (written <= 0) {
            // Clears this thread's OpenSSL error queue so the failed write leaves nothing behind
            // for later calls.
            ERR_clear_error();
            return false;
        }
        sent += written;
    }
    return true;
}

// The destructor sets the flag under this mutex before notifying, so the predicate also catches a
// stop that came before the wait began. Returns true only when the whole duration passes.
bool HostileTlsServer::Peer::pause(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_server.m_mutex);
    return !m_server.m_stopped.wait_for(lock, duration, [this] { return m_server.stopping(); });
}

void HostileTlsServer::Peer::closeCleanly()
{
    // Sends close_notify, then half-closes TCP so the client also sees the stream end.
    SSL_shutdown(m_ssl);
    ::shutdown(m_socket, SHUT_WR);
    waitForClientToLeave();
}

void HostileTlsServer::Peer::finWithoutCloseNotify()
{
    ::shutdown(m_socket, SHUT_WR);
    waitForClientToLeave();
}

void HostileTlsServer::Peer::holdUntilClientLeaves()
{
    waitForClientToLeave();
}

// recv returns 0 at the client's FIN, or at the shutdown done by a stop. It is negative on error.
// Each of these ends the loop, so the counter also rises for connections ended by the server
// stopping.
void HostileTlsServer::Peer::waitForClientToLeave()
{
    // Raw reads: whatever the client still sends (a close_notify) is of no interest, only
    // its end. Stopping the server shuts the socket down, which ends this wait too.
    char buffer[4096];
    while (::recv(m_socket, buffer, sizeof buffer, 0) > 0) {
    }
    m_server.m_clientsGone.fetch_add(1);
}

// Binds to port 0 on loopback so the kernel picks a free port, and reads the chosen port back with
// getsockname.
HostileTlsServer::HostileTlsServer(Script script) : m_script(std::move(script)), m_context(makeContext())
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool listening = m_listener >= 0 &&
                           ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(m_listener, 16) == 0 &&
                           ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                           ::pipe2(m_wake, O_CLOEXEC) == 0;
    // On failure no acceptor starts and the port stays 0. The destructor then closes only the
    // descriptors that were opened.
    if (!listening || !m_context) {
        ADD_FAILURE() << "cannot start the hostile TLS server";
        return;
    }
    m_port = ntohs(address.sin_port);
    // The acceptor starts last, once the port, the pipe and the context are ready.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

HostileTlsServer::~HostileTlsServer()
{
    {
        // The flag is set under the mutex. An acceptor that takes the lock afterwards sees it and
        // closes its new socket, so no socket can join the set after this sweep.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // Shutting down unblocks the reads and writes in the serve threads. Each socket is closed
        // by its own thread.
        for (int socket : m_sockets)
            ::shutdown(socket, SHUT_RDWR);
    }
    // Wakes the scripts blocked in pause().
    m_stopped.notify_all();
    if (m_acceptor.joinable()) {
        const char wake = 'x';
        // The byte wakes the poll, which would otherwise wait without limit.
        [[maybe_unused]] const ssize_t written = ::write(m_wake[1], &wake, 1);
        m_acceptor.join();
    }
    // The acceptor has ended, so the list of threads no longer changes.
    for (std::thread& thread : m_threads)
        thread.join();
    for (int fd : {m_listener, m_wake[0], m_wake[1]}) {
        if (fd >= 0) ::close(fd);
    }
    SSL_CTX_free(m_context);
}

QString HostileTlsServer::urlFor(const QString& path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(m_port).arg(path);
}

QStringList HostileTlsServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void HostileTlsServer::acceptLoop()
{
    blockSigpipeOnThisThread();
    while (!stopping()) {
        pollfd watched[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // A poll error such as an interrupt loops back to poll again.
        if (::poll(watched, 2, -1) < 0) continue;  // interrupted
        // The wake pipe is checked before a pending connection, so stopping takes precedence.
        if (watched[1].revents != 0) return;
        const int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        std::lock_guard lock(m_mutex);
        // Checked again under the lock, because the stop may have begun while accept4 ran.
        if (stopping()) {
            ::close(socket);
            return;
        }
        // Small answers go out at once rather than waiting for the client's delayed ACK.
        const int noDelay = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        m_sockets.insert(socket);
        // The thread list only grows here and under the mutex.
        m_threads.emplace_back([this, socket] { serve(socket); });
    }
}

void HostileTlsServer::serve(int socket)
{
    blockSigpipeOnThisThread();
    SSL* ssl = SSL_new(m_context);
    // If the handshake fails, the script is not run and the connection is simply released.
    if (ssl && SSL_set_fd(ssl, socket) == 1 && SSL_accept(ssl) == 1) {
        Peer peer(*this, socket, ssl);
        m_script(peer);
    }
    // Freed without SSL_shutdown: a script that wants a close_notify sends it itself.
    SSL_free(ssl);
    ERR_clear_error();
    // The socket is removed from the set before it is closed, under the lock, so the destructor
    // cannot shut down a descriptor number that has been reused elsewhere.
    std::lock_guard lock(m_mutex);
    m_sockets.erase(socket);
    ::close(socket);
}

}  // namespace quorvel::test
