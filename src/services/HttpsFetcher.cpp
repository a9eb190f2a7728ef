#include "services/HttpsFetcher.h"

#include "services/EnvironmentProxy.h"

#include <QMetaObject>
#include <QObject>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <coroutine>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace quorvel {

namespace {

using std::chrono::milliseconds;

void initialiseCurlOnce()
{
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
}

bool isRedirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Statuses whose answer never has a body, however the connection ends.
bool hasNoBody(long status)
{
    return status == 204 || status == 304;
}

// The codings the request offers; the answer may use one of them, once.
constexpr char acceptEncodingHeader[] = "Accept-Encoding: gzip, deflate";

// Undoes a body's content coding as its bytes arrive, so that the cap holds for what the
// body really is: a few hundred compressed bytes may inflate to gigabytes. The stream must
// end where the body ends; one cut short is refused like a body cut short.
class ContentDecoder {
public:
    enum class Coding { gzip, deflate };

    explicit ContentDecoder(Coding coding) : m_coding(coding) {}
    ~ContentDecoder()
    {
        if (m_initialised) inflateEnd(&m_stream);
    }
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    // Appends what the bytes decode to. False with error() set when they are not a valid
    // stream of the coding; false with error() empty when the output would pass `cap`.
    bool feed(const char* data, size_t length, QByteArray& output, qint64 cap)
    {
        if (m_initialised) return inflateInto(data, length, output, cap);
        m_pending.append(data, static_cast<qsizetype>(length));
        if (m_coding == Coding::deflate && m_pending.size() < 2) return true;
        if (!initialise()) return false;
        const QByteArray pending = std::exchange(m_pending, {});
        return inflateInto(pending.constData(), static_cast<size_t>(pending.size()), output, cap);
    }

    // The stream reached its end; an empty body has no stream to end.
    bool ended() const { return m_ended || (!m_initialised && m_pending.isEmpty()); }
    const QString& error() const { return m_error; }

private:
    // "deflate" is sent both as the zlib format it names and as bare deflate data; the
    // first two bytes tell which.
    bool initialise()
    {
        int windowBits = 16 + MAX_WBITS;  // gzip
        if (m_coding == Coding::deflate) {
            const auto first = static_cast<unsigned char>(m_pending.at(0));
            const auto second = static_cast<unsigned char>(m_pending.at(1));
            const bool zlibHeader = (first & 0x0F) == Z_DEFLATED && (first * 256 + second) % 31 == 0;
            windowBits = zlibHeader ? MAX_WBITS : -MAX_WBITS;
        }
        if (inflateInit2(&m_stream, windowBits) != Z_OK)
            return fail(QStringLiteral("the decompressor could not be set up"));
        m_initialised = true;
        return true;
    }

    bool inflateInto(const char* data, size_t length, QByteArray& output, qint64 cap)
    {
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        m_stream.avail_in = static_cast<uInt>(length);
        char buffer[16384];
        bool more = m_stream.avail_in > 0;
        while (more) {
            if (m_ended) {
                if (m_stream.avail_in == 0) break;
                // Another gzip member may follow; nothing may follow a deflate stream.
                if (m_coding != Coding::gzip || inflateReset(&m_stream) != Z_OK)
                    return fail(QStringLiteral("data follows the end of the compressed stream"));
                m_ended = false;
            }
            m_stream.next_out = reinterpret_cast<Bytef*>(buffer);
            m_stream.avail_out = sizeof buffer;
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            const auto produced = static_cast<qsizetype>(sizeof buffer - m_stream.avail_out);
            if (output.size() + produced > cap) return false;
            output.append(buffer, produced);
            if (result == Z_STREAM_END)
                m_ended = true;
            else if (result == Z_BUF_ERROR && m_stream.avail_in == 0)
                break;  // everything given is decoded; the rest needs more bytes
            else if (result != Z_OK)
                return fail(QString::fromLatin1(m_stream.msg ? m_stream.msg : "invalid compressed data"));
            // A full buffer may leave output (or the end of the stream) inside the
            // decompressor although every byte given has been read: ask again.
            more = m_stream.avail_in > 0 || (m_stream.avail_out == 0 && !m_ended);
        }
        return true;
    }

    bool fail(const QString& error)
    {
        m_error = error;
        return false;
    }

    Coding m_coding;
    z_stream m_stream{};
    bool m_initialised = false;
    bool m_ended = false;
    QByteArray m_pending;  // held until the coding's header can be read
    QString m_error;
};

// One request: a curl multi handle with one easy handle, driven by the event loop of the
// thread that made it. Hops run one after another on the same handles, so a kept-alive
// connection is reused. Destroying the transfer ends it at once.
class Transfer {
public:
    Transfer(const CatalogueEndpoint& endpoint, qint64 maxBodyBytes);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // What one hop ended with.
    struct Outcome {
        CURLcode code = CURLE_OK;
        QString curlError;
        long status = 0;
        std::optional<QByteArray> location;  // resolved redirect target, when the answer named one
        QByteArray body;
        bool tooLarge = false;
        bool headersEnded = false;
        bool whole = false;       // the body's end was proven, not just a closed connection
        QString codingError;      // the body's coding is not accepted or its stream is broken
        long connectCode = 0;     // the proxy's answer to CONNECT; 0 when none arrived
        long newConnections = 0;  // 0 when the hop went over a connection already open
    };

    // Starts one hop, through the proxy when it names one; co_await ended() for its outcome.
    void start(const QUrl& url, milliseconds limit, const EnvironmentProxy& proxy);
    // Ends the hop in progress at once, closing its connection.
    void abort();

    auto ended()
    {
        struct Awaiter {
            Transfer* transfer;
            bool await_ready() const noexcept { return transfer->m_done; }
            void await_suspend(std::coroutine_handle<> waiter) noexcept { transfer->m_waiter = waiter; }
            Outcome await_resume() const { return transfer->takeOutcome(); }
        };
        return Awaiter{this};
    }

private:
    struct Watch {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
    };

    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static CURLcode onTlsContext(CURL* easy, void* sslContext, void* self);
    static void onTlsMessage(int written, int version, int contentType, const void* buffer, size_t length, SSL* ssl,
                             void* self);

    void watch(curl_socket_t socket, int what);
    QSocketNotifier* notifier(QSocketNotifier* existing, curl_socket_t socket, QSocketNotifier::Type type, bool wanted);
    void act(curl_socket_t socket, int events);
    void finish(CURLcode code);
    Outcome takeOutcome();
    bool chooseDecoder();

    // Parent of the notifiers and the timer, and context of the deferred wake-up: all of
    // them go away with the transfer.
    QObject m_context;
    QTimer m_timer;
    std::map<curl_socket_t, Watch> m_watches;

    CURLM* m_multi = nullptr;
    CURL* m_easy = nullptr;
    curl_slist* m_requestHeaders = nullptr;
    bool m_ready = false;
    bool m_inMulti = false;
    qint64 m_maxBodyBytes;
    char m_errorBuffer[CURL_ERROR_SIZE] = {};

    // State of the hop in progress.
    QByteArray m_body;
    bool m_tooLarge = false;
    bool m_chunked = false;
    bool m_headersEnded = false;
    bool m_closeNotifyReceived = false;
    QStringList m_contentCodings;
    QString m_transferCodings;  // anything but plain chunked
    bool m_decoderChosen = false;
    std::unique_ptr<ContentDecoder> m_decoder;
    qint64 m_receivedBytes = 0;  // as sent, before decoding
    QString m_codingError;
    bool m_done = false;
    CURLcode m_code = CURLE_OK;
    std::coroutine_handle<> m_waiter;
};

Transfer::Transfer(const CatalogueEndpoint& endpoint, qint64 maxBodyBytes) : m_maxBodyBytes(maxBodyBytes)
{
    initialiseCurlOnce();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, &m_context, [this] { act(CURL_SOCKET_TIMEOUT, 0); });

    m_multi = curl_multi_init();
    m_easy = curl_easy_init();
    if (!m_multi || !m_easy) return;

    bool ok = curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &Transfer::onSocket) == CURLM_OK &&
              curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this) == CURLM_OK &&
              curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &Transfer::onTimer) == CURLM_OK &&
              curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this) == CURLM_OK;

    const auto set = [this, &ok](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(m_easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_ERRORBUFFER, m_errorBuffer);
    set(CURLOPT_NOSIGNAL, 1L);
    // Cancelling during a name lookup must not wait for the resolver thread.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The proxy is chosen for each hop (start()), and libcurl does not choose again from the
    // environment. It only carries a tunnel: it sees the CONNECT line and encrypted bytes, and
    // the certificate checks below hold for the host at the tunnel's far end.
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    set(CURLOPT_HTTPPROXYTUNNEL, 1L);
    // The proxy's answer to CONNECT is not the server's answer.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The proxy's user name and password go only to a proxy that asks for them, in the
    // strongest scheme it offers.
    set(CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // The endpoint's own certificate authorities, when it names any, are the only ones trusted.
    if (!endpoint.trustedAuthoritiesPem.isEmpty()) {
        QByteArray pem = endpoint.trustedAuthoritiesPem;
        curl_blob blob{pem.data(), static_cast<size_t>(pem.size()), CURL_BLOB_COPY};
        set(CURLOPT_CAINFO_BLOB, &blob);
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    set(CURLOPT_HEADERDATA, this);
    // The codings are offered and undone here, not by libcurl: its decoder takes a
    // compressed stream cut short for a whole one.
    m_requestHeaders = curl_slist_append(nullptr, acceptEncodingHeader);
    ok = ok && m_requestHeaders;
    set(CURLOPT_HTTPHEADER, m_requestHeaders);
    // An announced length over the cap is refused before any of the body is read.
    if (maxBodyBytes > 0) set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBodyBytes));
    m_ready = ok;

    // Without this observer no close_notify is ever seen, and every body that ends with the
    // connection is refused: the safe side.
    curl_easy_setopt(m_easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onTlsContext);
    curl_easy_setopt(m_easy, CURLOPT_SSL_CTX_DATA, this);
}

Transfer::~Transfer()
{
    // Closing the connections calls back into this object, so it must still be whole.
    if (m_inMulti) curl_multi_remove_handle(m_multi, m_easy);
    if (m_easy) curl_easy_cleanup(m_easy);
    if (m_multi) curl_multi_cleanup(m_multi);
    curl_slist_free_all(m_requestHeaders);
}

void Transfer::start(const QUrl& url, milliseconds limit, const EnvironmentProxy& proxy)
{
    m_body.clear();
    m_tooLarge = false;
    m_chunked = false;
    m_headersEnded = false;
    m_closeNotifyReceived = false;
    m_contentCodings.clear();
    m_transferCodings.clear();
    m_decoderChosen = false;
    m_decoder.reset();
    m_receivedBytes = 0;
    m_codingError.clear();
    m_done = false;
    m_errorBuffer[0] = '\0';
    if (!m_ready) {
        finish(CURLE_FAILED_INIT);
        return;
    }
    const QByteArray address = url.toString(QUrl::FullyEncoded).toUtf8();
    // An empty proxy address is a direct connection. The credentials are given apart from
    // the address, which libcurl may quote in an error.
    const QByteArray proxyAddress = proxy.address.toString(QUrl::FullyEncoded).toUtf8();
    const bool proxyCredentials = !proxy.userName.isEmpty() || !proxy.password.isEmpty();
    const QByteArray proxyUser = proxy.userName.toUtf8();
    const QByteArray proxyPassword = proxy.password.toUtf8();
    if (curl_easy_setopt(m_easy, CURLOPT_URL, address.constData()) != CURLE_OK ||
        curl_easy_setopt(m_easy, CURLOPT_PROXY, proxyAddress.constData()) != CURLE_OK ||
        curl_easy_setopt(m_easy, CURLOPT_PROXYUSERNAME, proxyCredentials ? proxyUser.constData() : nullptr) !=
            CURLE_OK ||
        curl_easy_setopt(m_easy, CURLOPT_PROXYPASSWORD, proxyCredentials ? proxyPassword.constData() : nullptr) !=
            CURLE_OK ||
        curl_easy_setopt(m_easy, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::max<milliseconds::rep>(1, limit.count()))) != CURLE_OK) {
        finish(CURLE_URL_MALFORMAT);
        return;
    }
    if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK) {
        finish(CURLE_FAILED_INIT);
        return;
    }
    m_inMulti = true;
}

void Transfer::abort()
{
    if (!m_inMulti) return;
    curl_multi_remove_handle(m_multi, m_easy);
    m_inMulti = false;
    finish(CURLE_ABORTED_BY_CALLBACK);
}

int Transfer::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*)
{
    static_cast<Transfer*>(self)->watch(socket, what);
    return 0;
}

void Transfer::watch(curl_socket_t socket, int what)
{
    if (what == CURL_POLL_REMOVE) {
        const auto found = m_watches.find(socket);
        if (found == m_watches.end()) return;
        // Possibly called from inside one of these notifiers' own signal.
        for (QSocketNotifier* n : {found->second.read, found->second.write}) {
            if (n) {
                n->setEnabled(false);
                n->deleteLater();
            }
        }
        m_watches.erase(found);
        return;
    }
    Watch& entry = m_watches[socket];
    entry.read = notifier(entry.read, socket, QSocketNotifier::Read, what & CURL_POLL_IN);
    entry.write = notifier(entry.write, socket, QSocketNotifier::Write, what & CURL_POLL_OUT);
}

QSocketNotifier* Transfer::notifier(QSocketNotifier* existing, curl_socket_t socket, QSocketNotifier::Type type,
                                    bool wanted)
{
    if (!existing && !wanted) return nullptr;
    if (!existing) {
        existing = new QSocketNotifier(socket, type, &m_context);
        const int events = type == QSocketNotifier::Read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
        QObject::connect(existing, &QSocketNotifier::activated, &m_context,
                         [this, socket, events] { act(socket, events); });
    }
    existing->setEnabled(wanted);
    return existing;
}

int Transfer::onTimer(CURLM*, long timeoutMs, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    if (timeoutMs < 0)
        transfer->m_timer.stop();
    else
        transfer->m_timer.start(static_cast<int>(std::min<long>(timeoutMs, 24L * 3600 * 1000)));
    return 0;
}

void Transfer::act(curl_socket_t socket, int events)
{
    if (!m_inMulti) return;
    int running = 0;
    curl_multi_socket_action(m_multi, socket, events, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == m_easy) {
            const CURLcode code = message->data.result;
            curl_multi_remove_handle(m_multi, m_easy);
            m_inMulti = false;
            finish(code);
            return;
        }
    }
}

void Transfer::finish(CURLcode code)
{
    m_code = code;
    m_done = true;
    m_timer.stop();
    // A hop that ends before it was awaited is picked up by the awaiter itself.
    if (!m_waiter) return;
    // Resumed from the event loop, not from inside a notifier or the timer: the resumed
    // coroutine may destroy this transfer.
    QMetaObject::invokeMethod(
        &m_context,
        [this] {
            if (m_waiter) std::exchange(m_waiter, {}).resume();
        },
        Qt::QueuedConnection);
}

Transfer::Outcome Transfer::takeOutcome()
{
    Outcome outcome;
    outcome.code = m_code;
    outcome.curlError = QString::fromUtf8(m_errorBuffer[0] ? m_errorBuffer : curl_easy_strerror(m_code));
    outcome.tooLarge = m_tooLarge || m_code == CURLE_FILESIZE_EXCEEDED;
    outcome.headersEnded = m_headersEnded;
    outcome.codingError = m_codingError;
    if (outcome.codingError.isEmpty() && !m_transferCodings.isEmpty())
        outcome.codingError =
            QStringLiteral("The server sent the answer in the transfer coding \"%1\", which is not accepted.")
                .arg(m_transferCodings);
    curl_easy_getinfo(m_easy, CURLINFO_HTTP_CONNECTCODE, &outcome.connectCode);
    curl_easy_getinfo(m_easy, CURLINFO_NUM_CONNECTS, &outcome.newConnections);
    if (m_code != CURLE_OK) return outcome;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &outcome.status);
    char* location = nullptr;
    if (curl_easy_getinfo(m_easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        outcome.location = QByteArray(location);
    curl_off_t contentLength = -1;
    curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &contentLength);
    outcome.whole = contentLength >= 0 || m_chunked || m_closeNotifyReceived || hasNoBody(outcome.status);
    if (m_decoder && !m_decoder->ended() && outcome.codingError.isEmpty())
        outcome.codingError = QStringLiteral("The server's compressed answer ended before its compressed stream did.");
    outcome.body = std::exchange(m_body, {});
    return outcome;
}

// Anything but `length` returned from here aborts the transfer.
size_t Transfer::onBody(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    const size_t length = size * count;
    if (!transfer->m_decoderChosen && !transfer->chooseDecoder()) return 0;
    // The bytes as sent count too: some streams decode to next to nothing.
    transfer->m_receivedBytes += static_cast<qint64>(length);
    if (transfer->m_receivedBytes > transfer->m_maxBodyBytes) {
        transfer->m_tooLarge = true;
        return 0;
    }
    if (!transfer->m_decoder) {
        transfer->m_body.append(data, static_cast<qsizetype>(length));
        return length;
    }
    if (!transfer->m_decoder->feed(data, length, transfer->m_body, transfer->m_maxBodyBytes)) {
        if (transfer->m_decoder->error().isEmpty())
            transfer->m_tooLarge = true;
        else
            transfer->m_codingError =
                QStringLiteral("The server's compressed answer is not valid: %1.").arg(transfer->m_decoder->error());
        return 0;
    }
    return length;
}

// One layer of a coding the request offered, or none; any other is refused, since its
// bytes are not the document.
bool Transfer::chooseDecoder()
{
    m_decoderChosen = true;
    QStringList codings = m_contentCodings;
    codings.removeAll(QStringLiteral("identity"));
    if (codings.isEmpty()) return true;
    if (codings.size() == 1 &&
        (codings.front() == QLatin1String("gzip") || codings.front() == QLatin1String("x-gzip"))) {
        m_decoder = std::make_unique<ContentDecoder>(ContentDecoder::Coding::gzip);
        return true;
    }
    if (codings.size() == 1 && codings.front() == QLatin1String("deflate")) {
        m_decoder = std::make_unique<ContentDecoder>(ContentDecoder::Coding::deflate);
        return true;
    }
    m_codingError = QStringLiteral("The server sent the answer in the content coding \"%1\", which is not accepted.")
                        .arg(m_contentCodings.join(QStringLiteral(", ")));
    return false;
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    const size_t length = size * count;
    const QByteArray line = QByteArray(data, static_cast<qsizetype>(length)).trimmed();
    static constexpr char transferEncoding[] = "transfer-encoding:";
    static constexpr char contentEncoding[] = "content-encoding:";
    const auto named = [&line](const char* name, qsizetype length) {
        return line.size() >= length && line.first(length).toLower() == name;
    };
    if (line.startsWith("HTTP/")) {
        // A new answer (after an interim one): nothing of the previous one holds. Nor does a
        // close_notify seen before it: that ended a kept-alive connection the server had
        // closed, which libcurl then replaced with a new one for this answer.
        transfer->m_chunked = false;
        transfer->m_headersEnded = false;
        transfer->m_closeNotifyReceived = false;
        transfer->m_contentCodings.clear();
        transfer->m_transferCodings.clear();
    } else if (line.isEmpty()) {
        transfer->m_headersEnded = true;
    } else if (named(transferEncoding, sizeof transferEncoding - 1)) {
        // Only the plain form is taken: that is the one libcurl certainly decodes and
        // checks for its final chunk. Any other leaves the body coded, or undone by a
        // decoder that does not check its end.
        const QByteArray value = line.mid(sizeof transferEncoding - 1).trimmed().toLower();
        transfer->m_chunked = value == "chunked";
        if (!transfer->m_chunked) transfer->m_transferCodings = QString::fromLatin1(value);
    } else if (named(contentEncoding, sizeof contentEncoding - 1)) {
        for (const QByteArray& coding : line.mid(sizeof contentEncoding - 1).split(',')) {
            const QByteArray name = coding.trimmed().toLower();
            if (!name.isEmpty()) transfer->m_contentCodings << QString::fromLatin1(name);
        }
    }
    return length;
}

CURLcode Transfer::onTlsContext(CURL*, void* sslContext, void* self)
{
    auto* context = static_cast<SSL_CTX*>(sslContext);
    SSL_CTX_set_msg_callback(context, &Transfer::onTlsMessage);
    SSL_CTX_set_msg_callback_arg(context, self);
    return CURLE_OK;
}

void Transfer::onTlsMessage(int written, int, int contentType, const void* buffer, size_t length, SSL*, void* self)
{
    // An alert is two bytes: level, then description.
    if (written == 0 && contentType == SSL3_RT_ALERT && length >= 2 &&
        static_cast<const unsigned char*>(buffer)[1] == SSL_AD_CLOSE_NOTIFY)
        static_cast<Transfer*>(self)->m_closeNotifyReceived = true;
}

QString timedOut(milliseconds timeout)
{
    return QStringLiteral("The server did not send its whole answer within %1 ms.").arg(timeout.count());
}

QString failed(const Transfer::Outcome& hop, milliseconds timeout)
{
    switch (hop.code) {
    case CURLE_OPERATION_TIMEDOUT: return timedOut(timeout);
    case CURLE_OUT_OF_MEMORY:
        // libcurl's answer to a header line past its 100 KiB limit.
        if (!hop.headersEnded) return QStringLiteral("The server sent a response header line that is too long.");
        return QStringLiteral("The request failed: %1.").arg(hop.curlError);
    case CURLE_PARTIAL_FILE:
        return QStringLiteral("The connection ended before the whole answer arrived (%1).").arg(hop.curlError);
    case CURLE_FAILED_INIT: return QStringLiteral("The HTTPS client could not be set up.");
    default: return QStringLiteral("The request failed: %1.").arg(hop.curlError);
    }
}

// A failed hop that went to the proxy: what the proxy did, when that is what failed.
QString failedThroughProxy(const Transfer::Outcome& hop, milliseconds timeout, const EnvironmentProxy& proxy,
                           const QUrl& url)
{
    const QString target = QStringLiteral("%1:%2").arg(url.host()).arg(url.port(443));
    if (hop.connectCode != 0 && (hop.connectCode < 200 || hop.connectCode > 299)) {
        QString text = QStringLiteral("The proxy %1 refused the connection to %2 (HTTP status %3).")
                           .arg(proxy.name(), target)
                           .arg(hop.connectCode);
        if (hop.connectCode == 407 && proxy.userName.isEmpty())
            text += QStringLiteral(
                        " It asks for a user name and password; give them in %1 as "
                        "http://user:password@host:port.")
                        .arg(proxy.variable);
        else if (hop.connectCode == 407)
            text += QStringLiteral(" It did not accept the user name and password that %1 gives.").arg(proxy.variable);
        return text;
    }
    // A hop over a kept-alive connection had its tunnel opened by an earlier one.
    const bool tunnelOpen = hop.connectCode != 0 || hop.newConnections == 0;
    switch (hop.code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QStringLiteral("The proxy %1 could not be found (%2).").arg(proxy.name(), hop.curlError);
    case CURLE_COULDNT_CONNECT:
        return QStringLiteral("The proxy %1 could not be reached (%2).").arg(proxy.name(), hop.curlError);
    case CURLE_OPERATION_TIMEDOUT:
        if (!tunnelOpen)
            return QStringLiteral("The proxy %1 did not open the connection to %2 within %3 ms.")
                .arg(proxy.name(), target)
                .arg(timeout.count());
        break;
    default: break;
    }
    return failed(hop, timeout) + QStringLiteral(" The request went through the proxy %1.").arg(proxy.name());
}

}  // namespace

HttpsFetcher::HttpsFetcher(CatalogueEndpoint endpoint) : m_endpoint(std::move(endpoint)) {}

HttpsFetcher::RedirectRule HttpsFetcher::sameEndpointRule() const
{
    return [endpoint = m_endpoint](const QUrl& target) {
        return target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
               target.host().compare(endpoint.host, Qt::CaseInsensitive) == 0 && target.port(443) == endpoint.port &&
               target.userInfo().isEmpty();
    };
}

HttpsFetcher HttpsFetcher::cancelledBy(QPointer<CancelToken> token) const
{
    HttpsFetcher copy = *this;
    copy.m_cancel = std::move(token);
    return copy;
}

QCoro::Task<HttpsFetcher::Response> HttpsFetcher::get(QUrl url, std::chrono::milliseconds timeout, qint64 maxBodyBytes,
                                                      RedirectRule redirectRule) const
{
    return fetch(m_endpoint, std::move(url), timeout, maxBodyBytes, std::move(redirectRule), m_cancel);
}

QCoro::Task<HttpsFetcher::Response> HttpsFetcher::fetch(CatalogueEndpoint endpoint, QUrl url,
                                                        std::chrono::milliseconds timeout, qint64 maxBodyBytes,
                                                        RedirectRule redirectRule, QPointer<CancelToken> cancel)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Transfer transfer(endpoint, maxBodyBytes);
    Response response;
    const auto isCancelled = [&cancel] { return cancel && cancel->isCancelled(); };
    // Gone with this frame, and with it the connection to the token.
    QObject cancelContext;
    if (cancel)
        QObject::connect(cancel.data(), &CancelToken::cancelled, &cancelContext, [&transfer] { transfer.abort(); });
    for (int redirects = 0;; ++redirects) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (isCancelled()) {
            response.errorText = QStringLiteral("The request was cancelled.");
            co_return response;
        }
        if (left <= milliseconds(0)) {
            response.errorText = timedOut(timeout);
            co_return response;
        }
        const EnvironmentProxy proxy =
            endpoint.throughEnvironmentProxy
                ? EnvironmentProxy::forHttpsHost(url.host(QUrl::FullyEncoded), QProcessEnvironment::systemEnvironment())
                : EnvironmentProxy();
        if (!proxy.problem.isEmpty()) {
            response.errorText = proxy.problem;
            co_return response;
        }
        transfer.start(url, left, proxy);
        Transfer::Outcome hop = co_await transfer.ended();
        if (isCancelled()) {
            response.errorText = QStringLiteral("The request was cancelled.");
            co_return response;
        }

        if (hop.tooLarge) {
            response.tooLarge = true;
            response.errorText = QStringLiteral("The server sent more than %1 bytes.").arg(maxBodyBytes);
            co_return response;
        }
        if (!hop.codingError.isEmpty()) {
            response.errorText = hop.codingError;
            co_return response;
        }
        if (hop.code != CURLE_OK) {
            response.errorText = proxy.isSet() ? failedThroughProxy(hop, timeout, proxy, url) : failed(hop, timeout);
            co_return response;
        }
        if (isRedirect(hop.status) && hop.location) {
            if (redirects == maxRedirects) {
                response.errorText =
                    QStringLiteral("The server redirected the request more than %1 times.").arg(maxRedirects);
                co_return response;
            }
            const QUrl target(QString::fromUtf8(*hop.location), QUrl::StrictMode);
            if (!target.isValid() || !redirectRule || !redirectRule(target)) {
                response.errorText =
                    QStringLiteral("The server redirected the request to an address that is not allowed.");
                co_return response;
            }
            // The address that was checked is the address that is requested next.
            url = target;
            continue;
        }
        if (hop.status < 200) {
            response.errorText =
                QStringLiteral("The server answered with the interim status %1 and nothing after it.").arg(hop.status);
            co_return response;
        }
        if (hop.status == 206) {
            response.errorText = QStringLiteral("The server sent only part of the document (HTTP status 206).");
            co_return response;
        }
        if (!hop.whole) {
            response.errorText = QStringLiteral(
                "The connection ended without the server's TLS close, so the answer may have been cut short.");
            co_return response;
        }
        response.received = true;
        response.httpStatus = static_cast<int>(hop.status);
        response.body = std::move(hop.body);
        co_return response;
    }
}

}  // namespace quorvel
