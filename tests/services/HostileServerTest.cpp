// The HTTPS fetcher against servers on 127.0.0.1 that misbehave on purpose. Every case
// must end within its time limit and without growing the process, as a failure with a
// reason, or (the redirect chain, and the clean close that shows what a whole body is)
// with the document.
#include "HostileTlsServer.h"
#include "ServiceTestSupport.h"

#include "services/HttpsFetcher.h"

#include <QElapsedTimer>
#include <QFile>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;
using Peer = HostileTlsServer::Peer;

namespace {

constexpr qint64 bodyCap = 64 * 1024;
constexpr long memoryLimitKiB = 64 * 1024;

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long statusKiB(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':')) return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// The process's peak resident memory from here on. The kernel's high-water mark is reset
// to the current size; where that is not allowed, growth past the earlier peak still shows.
class PeakMemory {
public:
    PeakMemory()
    {
        std::ofstream("/proc/self/clear_refs") << "5";
        m_startKiB = statusKiB("VmHWM");
    }
    long growthKiB() const { return statusKiB("VmHWM") - m_startKiB; }
    static long peakKiB() { return statusKiB("VmHWM"); }

private:
    long m_startKiB = 0;
};

QByteArray filler(qsizetype size)
{
    return QByteArray(size, 'x');
}

// Serves a request and then runs the given answer; a client that left first gets nothing.
HostileTlsServer::Script answer(std::function<void(Peer&)> then)
{
    return [then = std::move(then)](Peer& peer) {
        if (!peer.readRequest().isEmpty()) then(peer);
    };
}

// Answers each path with a redirect to the location the function names, or with the
// document when it names none. Kept alive, one connection carries every request of the
// chain; otherwise each answer closes its connection.
HostileTlsServer::Script redirectsFrom(std::function<QByteArray(const QByteArray& path)> locationFor, bool keepAlive)
{
    return [locationFor = std::move(locationFor), keepAlive](Peer& peer) {
        const QByteArray connection = keepAlive ? "" : "Connection: close\r\n";
        while (!peer.readRequest().isEmpty()) {
            const QByteArray location = locationFor(peer.path());
            const QByteArray answer =
                location.isEmpty()
                    ? "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n" + connection + "\r\nchain end"
                    : "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n" + connection + "\r\n";
            if (!peer.send(answer) || !keepAlive) break;
        }
        peer.closeCleanly();
    };
}

QByteArray twoHops(const QByteArray& path)
{
    return path == "/start" ? "middle" : path == "/middle" ? "/end" : "";
}

struct Case {
    const char* name;
    HostileTlsServer::Script script;
    std::chrono::milliseconds timeLimit;  // given to the fetcher
    bool received;
    QByteArray expected;  // the body when received, else a piece of the error text
    bool tooLarge = false;
    QStringList paths = {};  // requests the server saw, when it matters
};

}  // namespace

TEST(HostileServerTest, EveryCaseEndsInTimeWithinBoundedMemory)
{
    // Cases whose answer is plainly wrong are refused for what they sent, with a limit far
    // beyond what any of them needs: their reason, not the clock, shows that the limit did
    // not end them, however busy the machine. The case that keeps the request going gets a
    // short limit, which its reason names.
    const auto farOff = quorvel::testing::waitLimit;
    const Case cases[] = {
        {"endless response headers", answer([](Peer& p) {
             const QByteArray line = "X-Filler: " + filler(1000) + "\r\n";
             if (p.send("HTTP/1.1 200 OK\r\n"))
                 while (p.send(line)) {
                 }
         }),
         farOff, false, "header"},
        {"one endless header line", answer([](Peer& p) {
             if (p.send("HTTP/1.1 200 OK\r\nX-Filler: "))
                 while (p.send(filler(4096))) {
                 }
         }),
         farOff, false, "header"},
        {"body trickled a byte at a time", answer([](Peer& p) {
             if (p.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"))
                 while (p.send("x") && p.pause(100ms)) {
                 }
         }),
         600ms, false, "within 600 ms"},
        {"bare TCP close, no Content-Length", answer([](Peer& p) {
             p.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + filler(2000));
             p.finWithoutCloseNotify();
         }),
         farOff, false, "TLS close"},
        {"clean TLS close, no Content-Length", answer([](Peer& p) {
             p.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + filler(4096));
             p.closeCleanly();
         }),
         farOff, true, filler(4096)},
        {"shorter than its Content-Length", answer([](Peer& p) {
             p.send("HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + filler(2000));
             p.closeCleanly();
         }),
         farOff, false, "ended before the whole answer"},
        {"206 Partial Content", answer([](Peer& p) {
             p.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1999/4096\r\nContent-Length: 2000\r\n\r\n" +
                    filler(2000));
             p.closeCleanly();
         }),
         farOff, false, "206"},
        {"101 as the final status", answer([](Peer& p) {
             p.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: nothing\r\n\r\nhello");
             p.closeCleanly();
         }),
         farOff, false, "interim status 101"},
        {"103 and then the end", answer([](Peer& p) {
             p.send("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n");
             p.closeCleanly();
         }),
         farOff, false, "reply"},
        {"two redirects on one kept-alive connection",
         redirectsFrom(twoHops, true),
         farOff,
         true,
         "chain end",
         false,
         {"/start", "/middle", "/end"}},
        {"two redirects, a connection each",
         redirectsFrom(twoHops, false),
         farOff,
         true,
         "chain end",
         false,
         {"/start", "/middle", "/end"}},
        {"second redirect off the host",
         redirectsFrom([](const QByteArray& path)
                           -> QByteArray { return path == "/start" ? "/middle" : "https://127.0.0.2/end"; },
                       true),
         farOff,
         false,
         "not allowed",
         false,
         {"/start", "/middle"}},
        // The first connection is closed cleanly after the redirect, so the next request on it
        // meets that close and is sent again on a new connection, whose body ends bare.
        {"clean close of the redirect's connection, bare close of the body's",
         [](Peer& p) {
             if (p.readRequest().isEmpty()) return;
             if (p.path() == "/start") {
                 p.send("HTTP/1.1 302 Found\r\nLocation: /end\r\nContent-Length: 0\r\n\r\n");
                 p.closeCleanly();
             } else {
                 p.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + filler(2000));
                 p.finWithoutCloseNotify();
             }
         },
         farOff,
         false,
         "TLS close",
         false,
         {"/start", "/end"}},
        {"endless redirects", redirectsFrom([](const QByteArray&) -> QByteArray { return "/start"; }, true), farOff,
         false, "more than 5 times", false, QStringList(HttpsFetcher::maxRedirects + 1, QStringLiteral("/start"))},
        {"burst over the cap on a held connection", answer([](Peer& p) {
             if (p.send("HTTP/1.1 200 OK\r\n\r\n" + filler(1024 * 1024))) p.holdUntilClientLeaves();
         }),
         farOff, false, "more than 65536 bytes", true},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileTlsServer server(c.script);
        HttpsFetcher fetcher(server.endpoint());
        PeakMemory memory;
        QElapsedTimer clock;
        clock.start();

        const HttpsFetcher::Response response = QCoro::waitFor(fetcher.get(
            QUrl(server.urlFor(QStringLiteral("/start"))), c.timeLimit, bodyCap, fetcher.sameEndpointRule()));

        const qint64 elapsed = clock.elapsed();
        const long growthKiB = memory.growthKiB();
        std::printf("%-42s ended after %5lld ms (limit %5lld ms), peak memory +%6ld KiB (%ld KiB in all): %s\n", c.name,
                    static_cast<long long>(elapsed), static_cast<long long>(c.timeLimit.count()), growthKiB,
                    PeakMemory::peakKiB(), response.received ? "received" : qPrintable(response.errorText));
        EXPECT_LT(growthKiB, memoryLimitKiB);
        EXPECT_EQ(response.received, c.received) << response.errorText.toStdString();
        if (c.received) {
            EXPECT_EQ(response.body, c.expected);
            EXPECT_EQ(response.httpStatus, 200);
        } else {
            EXPECT_TRUE(response.errorText.contains(QString::fromLatin1(c.expected)))
                << response.errorText.toStdString();
            EXPECT_TRUE(response.body.isEmpty());
        }
        EXPECT_EQ(response.tooLarge, c.tooLarge);
        if (!c.paths.isEmpty()) {
            EXPECT_EQ(server.requests(), c.paths);
        }
    }
}

TEST(HostileServerTest, RequestWhoseCallerLetGoStillEndsAtItsLimit)
{
    // Nobody awaits the answer and the fetcher is gone: the request still ends at its limit
    // and closes its connection, instead of waiting on the server for as long as it likes.
    HostileTlsServer server(answer([](Peer& p) {
        if (p.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nx")) p.holdUntilClientLeaves();
    }));
    QElapsedTimer clock;
    clock.start();
    {
        HttpsFetcher fetcher(server.endpoint());
        auto request =
            fetcher.get(QUrl(server.urlFor(QStringLiteral("/start"))), 500ms, bodyCap, fetcher.sameEndpointRule());
    }
    // Nothing else would end it: the server holds the connection until the client leaves.
    ASSERT_TRUE(spinUntil([&] { return server.clientsGone() == 1; }));
    EXPECT_GE(clock.elapsed(), 450);
}

namespace {

// A whole answer with these headers and this body, sent with its length, then a clean close.
HostileTlsServer::Script sends(const QByteArray& headers, const QByteArray& body)
{
    return answer([headers, body](Peer& p) {
        p.send("HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
               body);
        p.closeCleanly();
    });
}

QByteArray chunked(const QByteArray& body)
{
    return QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n0\r\n\r\n";
}

}  // namespace

TEST(HostileServerTest, ContentCodingsAreUndoneOrRefused)
{
    // A document with some repetition, like the catalogue's and the images' own.
    QByteArray document;
    for (int i = 0; i < 2000; ++i)
        document += "entry " + QByteArray::number(i * 7919 % 10007) + ";";
    ASSERT_LT(document.size(), bodyCap);
    // Just over the decoder's 16 KiB output buffer from 32 bytes: every byte given is read
    // before the buffer is full, and the rest of the output waits inside the decompressor.
    const QByteArray longRun(16480, '\0');
    const QByteArray gzip = encoded(document, Coding::gzip);
    const QByteArray bomb = encoded(QByteArray(16 * bodyCap, '\0'), Coding::gzip);
    ASSERT_LT(bomb.size(), bodyCap / 16);

    struct CodingCase {
        const char* name;
        HostileTlsServer::Script script;
        bool received;
        QByteArray expected;  // the body when received, else a piece of the error text
        bool tooLarge = false;
    };
    const CodingCase cases[] = {
        {"gzip", sends("Content-Encoding: gzip\r\n", gzip), true, document},
        {"x-gzip, upper case", sends("Content-Encoding: X-GZIP\r\n", gzip), true, document},
        {"two gzip members", sends("Content-Encoding: gzip\r\n", gzip + encoded("tail", Coding::gzip)), true,
         document + "tail"},
        {"deflate, chunked", answer([&](Peer& p) {
             p.send("HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    chunked(encoded(document, Coding::zlib)));
             p.closeCleanly();
         }),
         true, document},
        {"deflate without its zlib wrapper",
         sends("Content-Encoding: deflate\r\n", encoded(document, Coding::rawDeflate)), true, document},
        {"deflate without its wrapper, more output than one decoding buffer",
         sends("Content-Encoding: deflate\r\n", encoded(longRun, Coding::rawDeflate)), true, longRun},
        {"identity", sends("Content-Encoding: identity\r\n", document), true, document},
        {"gzip that inflates past the cap", sends("Content-Encoding: gzip\r\n", bomb), false, "more than 65536 bytes",
         true},
        {"gzip cut short", sends("Content-Encoding: gzip\r\n", gzip.first(gzip.size() - 12)), false, "ended before"},
        {"bytes after the deflate stream",
         sends("Content-Encoding: deflate\r\n", encoded(document, Coding::zlib) + "junk"), false,
         "data follows the end"},
        {"plain bytes labelled gzip", sends("Content-Encoding: gzip\r\n", document), false, "not valid"},
        {"a coding that was not offered", sends("Content-Encoding: br\r\n", document), false, "content coding \"br\""},
        {"two layers", sends("Content-Encoding: gzip, gzip\r\n", encoded(gzip, Coding::gzip)), false,
         "content coding \"gzip, gzip\""},
        {"gzip as the transfer coding", answer([&](Peer& p) {
             p.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked(gzip));
             p.closeCleanly();
         }),
         false, "transfer coding \"gzip, chunked\""},
    };

    for (const CodingCase& c : cases) {
        SCOPED_TRACE(c.name);
        HostileTlsServer server(c.script);
        HttpsFetcher fetcher(server.endpoint());

        const HttpsFetcher::Response response = QCoro::waitFor(
            fetcher.get(QUrl(server.urlFor(QStringLiteral("/start"))), 5000ms, bodyCap, fetcher.sameEndpointRule()));

        EXPECT_EQ(response.received, c.received) << response.errorText.toStdString();
        if (c.received) {
            EXPECT_EQ(response.body, c.expected);
        } else {
            EXPECT_TRUE(response.errorText.contains(QString::fromLatin1(c.expected)))
                << response.errorText.toStdString();
            EXPECT_TRUE(response.body.isEmpty());
        }
        EXPECT_EQ(response.tooLarge, c.tooLarge);
    }
}

TEST(HostileServerTest, RequestOffersTheCodingsItUndoes)
{
    QByteArray head;
    std::mutex mutex;
    HostileTlsServer server([&](Peer& p) {
        const QByteArray request = p.readRequest();
        {
            const std::lock_guard lock(mutex);
            head = request;
        }
        p.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        p.closeCleanly();
    });
    HttpsFetcher fetcher(server.endpoint());
    const auto response = QCoro::waitFor(
        fetcher.get(QUrl(server.urlFor(QStringLiteral("/start"))), 5000ms, bodyCap, fetcher.sameEndpointRule()));
    ASSERT_TRUE(response.received) << response.errorText.toStdString();
    const std::lock_guard lock(mutex);
    EXPECT_TRUE(head.toLower().contains("\r\naccept-encoding: gzip, deflate\r\n")) << head.toStdString();
}
