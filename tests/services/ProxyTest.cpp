// The update services behind an http proxy that the environment names, played by a CONNECT
// proxy on 127.0.0.1 in front of the HTTPS responder. The proxy carries a tunnel and nothing
// else; a proxy that ends the TLS itself is refused; a proxy that fails is named in the
// reason, and the credentials given for it are never shown.
#include "ServiceTestSupport.h"
#include "TestConnectProxy.h"

#include "services/AppVersionCheckService.h"
#include "services/FirmwareCatalogService.h"
#include "services/HttpsFetcher.h"

#include <QTcpServer>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

// The largest body each fetch in these tests accepts.
constexpr qint64 bodyCap = 64 * 1024;

class ProxyTest : public ::testing::Test {
protected:
    // The responder, reached the way the application reaches the real catalogue host.
    CatalogueEndpoint endpoint() const
    {
        CatalogueEndpoint endpoint = responder.endpoint();
        // With this flag set, the fetcher consults the proxy variables in the environment.
        endpoint.throughEnvironmentProxy = true;
        return endpoint;
    }
    QByteArray connectLine() const { return "CONNECT 127.0.0.1:" + QByteArray::number(responder.port()) + " HTTP/1.1"; }
    // A new fetcher is made for each call, and waitFor blocks the test thread until the coroutine
    // ends.
    HttpsFetcher::Response fetch(const QString& url, std::chrono::milliseconds timeout = 5000ms) const
    {
        HttpsFetcher fetcher(endpoint());
        return QCoro::waitFor(fetcher.get(QUrl(url), timeout, bodyCap, fetcher.sameEndpointRule()));
    }
    QString latestUrl() const { return responder.urlFor(QStringLiteral("/tm40/latest.json")); }
    void serveLatest()
    {
        // The entry's Url points back at the responder, so the catalogue names a host it can
        // accept.
        const QString entry =
            QStringLiteral(R"({"Version":"2.1","Url":"%1"})").arg(responder.urlFor(QStringLiteral("/tm40/fw-2.1.bin")));
        responder.setRoute(QStringLiteral("/tm40/latest.json"), Route::json(entry.toUtf8()));
    }

    TestHttpsResponder responder;
};

// Request heads' lines as one text, which a failure prints readably.
std::string joined(const QList<QByteArray>& lines)
{
    return lines.join(" | ").toStdString();
}

// A port on 127.0.0.1 where nothing listens.
quint16 closedPort()
{
    // Listens on port 0 to get a free port and returns its number. The server stops listening when
    // it is destroyed at return.
    QTcpServer server;
    server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    return server.serverPort();
}

}  // namespace

TEST_F(ProxyTest, CatalogueAndVersionAreReadThroughTheTunnel)
{
    TestConnectProxy proxy;
    // The variable stays set only while this object is in scope.
    const ProxyEnvironment environment({{"https_proxy", proxy.address()}});
    serveLatest();
    responder.setRoute(QStringLiteral("/quorvel/latest_mac.json"), Route::json(R"({"version":"3.2"})"));

    FirmwareCatalogService catalogue(endpoint());
    const auto latest = QCoro::waitFor(catalogue.latestFirmwareWithReason(ScannerFamily::tm40));
    ASSERT_TRUE(latest.value.has_value()) << latest.failureReason.toStdString();
    EXPECT_EQ(latest.value->version, QStringLiteral("2.1"));
    // One tunnel to the catalogue host and port, and the request inside it.
    EXPECT_EQ(joined(proxy.requestLines()), joined(QList<QByteArray>{connectLine()}));
    EXPECT_EQ(responder.requests(), QStringList{QStringLiteral("/tm40/latest.json")});

    AppVersionCheckService versions(endpoint());
    const auto version = QCoro::waitFor(versions.fetchLatestVersionWithReason());
    EXPECT_EQ(version.value, QStringLiteral("3.2")) << version.failureReason.toStdString();
    // The version check adds its own tunnel, so two identical CONNECT lines are expected.
    EXPECT_EQ(joined(proxy.requestLines()), joined(QList<QByteArray>(2, connectLine())));
}

TEST_F(ProxyTest, FailuresNameTheProxyAndNeverItsCredentials)
{
    // The credentials every case that gives any gives; neither part may show in a reason.
    const QByteArray credentials = "lab-agent:s3cret-word";
    struct Case {
        const char* name;
        std::optional<TestConnectProxy::Behaviour> behaviour;  // none: nothing listens
        bool asksForCredentials;
        // Builds the environment value from the port of the proxy, or from a closed port when no
        // proxy runs.
        std::function<QByteArray(quint16 port)> proxyValue;
        QStringList reasonParts;
        bool namesTheProxy;
        // The number of CONNECT lines the proxy must record. It is 2 for refused credentials: one
        // without credentials gets 407, then one retry carries the given ones.
        int connectsSeen;
        std::chrono::milliseconds timeout = 5000ms;
    };
    const auto plain = [](quint16 port) { return "http://127.0.0.1:" + QByteArray::number(port); };
    const auto withCredentials = [&](quint16 port) {
        return "http://" + credentials + "@127.0.0.1:" + QByteArray::number(port);
    };
    const Case cases[] = {
        {"a proxy that ends the TLS with a certificate of its own",
         TestConnectProxy::Behaviour::interceptTls,
         false,
         withCredentials,
         {QStringLiteral("certificate"), QStringLiteral("went through the proxy")},
         true,
         1},
        {"a proxy that refuses the tunnel",
         TestConnectProxy::Behaviour::refuse,
         false,
         withCredentials,
         {QStringLiteral("refused the connection to 127.0.0.1:"), QStringLiteral("(HTTP status 403)")},
         true,
         1},
        {"a proxy that asks for credentials it was not given",
         TestConnectProxy::Behaviour::tunnel,
         true,
         plain,
         {QStringLiteral("(HTTP status 407)"), QStringLiteral("asks for a user name and password")},
         true,
         1},
        {"a proxy that refuses the credentials it was given",
         TestConnectProxy::Behaviour::tunnel,
         true,
         withCredentials,
         {QStringLiteral("(HTTP status 407)"), QStringLiteral("did not accept the user name")},
         true,
         2},
        {"a proxy that never answers",
         TestConnectProxy::Behaviour::silent,
         false,
         plain,
         {QStringLiteral("did not open the connection to 127.0.0.1:"), QStringLiteral("within 300 ms")},
         true,
         1,
         300ms},
        {"a proxy that nothing serves",
         std::nullopt,
         false,
         withCredentials,
         {QStringLiteral("could not be reached")},
         true,
         0},
        {"a SOCKS proxy",
         TestConnectProxy::Behaviour::tunnel,
         false,
         [&](quint16 port) { return "socks5://" + credentials + "@127.0.0.1:" + QByteArray::number(port); },
         {QStringLiteral("socks5://"), QStringLiteral("only an http:// proxy")},
         false,
         0},
    };

    // Each case gets a new proxy, environment and catalogue route.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TestConnectProxy> proxy;
        if (c.behaviour) proxy.emplace(*c.behaviour);
        // The password the proxy demands differs from the one in the URL, so even the case that
        // gives credentials is refused.
        if (proxy && c.asksForCredentials) proxy->requireCredentials("lab-agent", "another-word");
        // With no proxy, a port where nothing listens gives the refused connection.
        const quint16 port = proxy ? proxy->port() : closedPort();
        const QByteArray value = c.proxyValue(port);
        const ProxyEnvironment environment({{"https_proxy", value}});
        serveLatest();

        const HttpsFetcher::Response response = fetch(latestUrl(), c.timeout);

        // Prints each case's reason to stdout so the wording can be read in the test output.
        std::printf("%-54s %s\n", c.name, qPrintable(response.errorText));
        EXPECT_FALSE(response.received);
        for (const QString& part : c.reasonParts)
            EXPECT_TRUE(response.errorText.contains(part)) << response.errorText.toStdString();
        if (c.namesTheProxy) {
            // The expected name carries no credentials, even when the value had them, and names
            // the variable it came from.
            EXPECT_TRUE(response.errorText.contains(QStringLiteral("http://127.0.0.1:%1 (from https_proxy)").arg(port)))
                << response.errorText.toStdString();
        }
        // The user and password parts are checked apart, so a leak of either one fails.
        EXPECT_FALSE(response.errorText.contains(QStringLiteral("lab-agent"))) << response.errorText.toStdString();
        EXPECT_FALSE(response.errorText.contains(QStringLiteral("s3cret"))) << response.errorText.toStdString();
        if (proxy) {
            // The proxy reads on this thread: a request sent just before the silent case's short
            // limit passed may be read only now.
            EXPECT_TRUE(spinUntil([&] { return proxy->requestLines().size() >= c.connectsSeen; }));
            EXPECT_EQ(joined(proxy->requestLines()), joined(QList<QByteArray>(c.connectsSeen, connectLine())));
            // The credentials go only to a proxy that asks for them.
            if (!c.asksForCredentials) {
                // A list of connectsSeen empty entries means no CONNECT carried an Authorization
                // value.
                EXPECT_EQ(joined(proxy->authorizations()), joined(QList<QByteArray>(c.connectsSeen)));
            }
            EXPECT_TRUE(proxy->intercepted().isEmpty()) << proxy->intercepted().toStdString();
            // For the SOCKS case, the value is rejected before any TCP connection is made.
            if (c.connectsSeen == 0) {
                EXPECT_EQ(proxy->connections(), 0);
            }
        }
        // No case may reach the responder.
        EXPECT_TRUE(responder.requests().isEmpty());
    }
}

TEST_F(ProxyTest, CredentialsAreDecodedAndSentOnlyWhenAsked)
{
    TestConnectProxy proxy;
    // The user has a backslash and the password has an @, a colon and a space, all characters a
    // URL must percent-encode.
    proxy.requireCredentials("lab\\agent", "p@ss:word w");
    // The same credentials, percent-encoded in the proxy URL, which the fetcher must decode.
    const ProxyEnvironment environment({{"HTTPS_PROXY", proxy.address("lab%5Cagent:p%40ss%3Aword%20w")}});
    serveLatest();

    const HttpsFetcher::Response response = fetch(latestUrl());

    ASSERT_TRUE(response.received) << response.errorText.toStdString();
    EXPECT_EQ(joined(proxy.requestLines()), joined(QList<QByteArray>(2, connectLine())));
    // The first CONNECT goes without Authorization. Only after the proxy asks does the second
    // carry Basic with the decoded "user:password".
    EXPECT_EQ(joined(proxy.authorizations()),
              joined((QList<QByteArray>{QByteArray(), "Basic " + QByteArray("lab\\agent:p@ss:word w").toBase64()})));
}

TEST_F(ProxyTest, OnlyAnHttpsTargetIsFetched)
{
    TestConnectProxy proxy;
    const ProxyEnvironment environment({{"https_proxy", proxy.address()}});
    // Points at the responder's port over plain http.
    const QString plainUrl = QStringLiteral("http://127.0.0.1:%1/tm40/latest.json").arg(responder.port());

    const HttpsFetcher::Response response = fetch(plainUrl);

    EXPECT_FALSE(response.received);
    // The http URL is refused before any connection to the proxy.
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_TRUE(responder.requests().isEmpty());
}

TEST_F(ProxyTest, HostsKeptFromTheProxyAreReachedDirectly)
{
    TestConnectProxy proxy;
    serveLatest();
    {
        SCOPED_TRACE("no_proxy names the host");
        const ProxyEnvironment environment({{"https_proxy", proxy.address()}, {"no_proxy", "localhost, 127.0.0.1"}});
        const HttpsFetcher::Response response = fetch(latestUrl());
        EXPECT_TRUE(response.received) << response.errorText.toStdString();
    }
    {
        SCOPED_TRACE("an endpoint that keeps off proxies, as the application's test mode does");
        const ProxyEnvironment environment({{"https_proxy", proxy.address()}});
        CatalogueEndpoint direct = endpoint();
        // Clearing the flag makes the fetcher ignore https_proxy.
        direct.throughEnvironmentProxy = false;
        HttpsFetcher fetcher(direct);
        const HttpsFetcher::Response response =
            QCoro::waitFor(fetcher.get(QUrl(latestUrl()), 5000ms, bodyCap, fetcher.sameEndpointRule()));
        EXPECT_TRUE(response.received) << response.errorText.toStdString();
    }
    EXPECT_EQ(proxy.connections(), 0);
    // Both fetches reached the responder directly, one each.
    EXPECT_EQ(responder.requests().size(), 2);
}
