// The catalogue, availability and version services against an HTTPS responder on
// 127.0.0.1 that trusts nothing but a certificate made for the test.
#include "ServiceTestSupport.h"

#include "services/AppVersionCheckService.h"
#include "services/FirmwareCatalogService.h"
#include "services/HttpsFetcher.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

// Builds one catalogue entry as JSON whose Url points at `server` under /family/file. For example,
// "1.9" and "a.bin" give {"Version":"1.9","Url":"<server>/tm40/a.bin"}. The version is copied
// unchanged, so " 2.1 " keeps its spaces. It is a free function so that the case tables can build
// entries on their own per-case server, without the fixture.
QByteArray entryOn(const TestHttpsResponder& server, const char* version, const char* file, const char* family = "tm40")
{
    // The values are substituted with arg() and not escaped for JSON, so a version or file name
    // holding a quote or a backslash would break the document.
    return QStringLiteral(R"({"Version":"%1","Url":"%2"})")
        .arg(QString::fromLatin1(version),
             server.urlFor(QStringLiteral("/%1/%2").arg(QString::fromLatin1(family), QString::fromLatin1(file))))
        .toUtf8();
}

// Wraps entries in a "Firmwares" array, in the given order; an empty list gives {"Firmwares":[]}.
QByteArray manifestOf(const QList<QByteArray>& entries)
{
    return "{\"Firmwares\":[" + entries.join(',') + "]}";
}

// Each test gets a fresh responder and sets its routes before it constructs a service, so every
// request the service makes reaches a route that is already there.
class CatalogueServicesTest : public ::testing::Test {
protected:
    QByteArray entry(const char* version, const char* file, const char* family = "tm40") const
    {
        return entryOn(responder, version, file, family);
    }
    QByteArray manifest(const QList<QByteArray>& entries) const { return manifestOf(entries); }
    // The versions 1.9, 1.10 and 1.2 are served in that order so that comparing them as text would
    // pick 1.9 while comparing them as numbers picks 1.10. The fallback tests expect 1.10 and
    // b.bin, so the pick must be numeric and not the last entry or the first.
    void serveStandardManifest()
    {
        responder.setRoute(
            QStringLiteral("/tm40/manifest.json"),
            Route::json(manifest({entry("1.9", "a.bin"), entry("1.10", "b.bin"), entry("1.2", "c.bin")})));
    }

    // Only for routes that never answer; everything else keeps the real time-outs, so a
    // slow handshake on a busy machine is not mistaken for a silent server.
    CatalogueTimeouts shortTimeouts() const
    {
        // Starts from the default limits and shortens only the three document limits. The 300 ms
        // is the figure the failure reasons in the time-out tests look for.
        CatalogueTimeouts timeouts;
        timeouts.latestDocument = 300ms;
        timeouts.manifestDocument = 300ms;
        timeouts.appVersionDocument = 300ms;
        return timeouts;
    }

    // Outlives every service a test creates, so their requests can still be counted after they
    // finish.
    TestHttpsResponder responder;
};

// Compared as an ordered list: a fallback must ask for latest.json first and then manifest.json,
// each exactly once.
const QStringList bothDocuments{QStringLiteral("/tm40/latest.json"), QStringLiteral("/tm40/manifest.json")};

}  // namespace

// A version written with spaces round it comes back trimmed, and a good latest.json is enough: the
// requests list shows that the manifest is never asked for.
TEST_F(CatalogueServicesTest, GoodLatestDocumentIsOneRequest)
{
    responder.setRoute(QStringLiteral("/tm40/latest.json"), Route::json(entry(" 2.1 ", "fw-2.1.bin")));
    serveStandardManifest();
    FirmwareCatalogService catalogue(responder.endpoint());

    const auto latest = QCoro::waitFor(catalogue.latestFirmware(ScannerFamily::tm40));

    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->version, QStringLiteral("2.1"));
    EXPECT_EQ(latest->url, responder.urlFor(QStringLiteral("/tm40/fw-2.1.bin")));
    EXPECT_EQ(responder.requests(), QStringList{QStringLiteral("/tm40/latest.json")});
}

// A gzip body sent with Content-Encoding: gzip must be decoded before it is parsed, and it still
// counts as a good latest document, with no fallback request.
TEST_F(CatalogueServicesTest, CompressedDocumentsAreRead)
{
    responder.setRoute(QStringLiteral("/tm40/latest.json"), Route{200,
                                                                  encoded(entry("2.1", "fw-2.1.bin"), Coding::gzip),
                                                                  {{"Content-Encoding", "gzip"}},
                                                                  Route::Behaviour::answer});
    FirmwareCatalogService catalogue(responder.endpoint());

    const auto latest = QCoro::waitFor(catalogue.latestFirmware(ScannerFamily::tm40));

    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->version, QStringLiteral("2.1"));
    EXPECT_EQ(responder.requests(), QStringList{QStringLiteral("/tm40/latest.json")});
}

// Each row makes latest.json unusable in a different way. In every row the answer must be the
// manifest's numerically newest entry, 1.10 with b.bin, after exactly the two requests.
TEST_F(CatalogueServicesTest, UnusableLatestDocumentFallsBackToNewestManifestEntry)
{
    using Make = std::function<Route(const TestHttpsResponder&)>;
    struct Case {
        const char* name;
        Make latest;
    };
    const Case cases[] = {
        {"status 404", [](auto& r) { return Route::json(entryOn(r, "2.1", "fw.bin"), 404); }},
        {"malformed JSON", [](auto&) { return Route::json(R"({"Version": "2.1", )"); }},
        {"array at top level", [](auto& r) { return Route::json("[" + entryOn(r, "2.1", "fw.bin") + "]"); }},
        {"empty version", [](auto& r) { return Route::json(entryOn(r, "", "fw.bin")); }},
        {"version as a number", [](auto&) { return Route::json(R"({"Version":2.1,"Url":"x"})"); }},
        {"URL on another host",
         [](auto&) { return Route::json(R"({"Version":"2.1","Url":"https://127.0.0.2/tm40/fw.bin"})"); }},
        {"URL of the other family", [](auto& r) { return Route::json(entryOn(r, "2.1", "fw.bin", "tm50")); }},
        {"body cut short",
         [](auto& r) {
             // The truncated behaviour sends a body shorter than it announces. A partial document
             // must be treated as a failure, even though the part that arrived might parse.
             return Route{200, entryOn(r, "2.1", "fw.bin"), {}, Route::Behaviour::truncated};
         }},
        {"redirect off the host", [](auto&) { return Route::redirect("https://127.0.0.2/tm40/latest.json"); }},
        {"redirect to plain HTTP", [](auto&) { return Route::redirect("http://127.0.0.1/tm40/latest.json"); }},
    };
    // A new server per row means requests() holds only that row's requests, and no route is left
    // over from the row before.
    for (const Case& c : cases) {
        TestHttpsResponder server;
        server.setRoute(QStringLiteral("/tm40/latest.json"), c.latest(server));
        server.setRoute(QStringLiteral("/tm40/manifest.json"),
                        Route::json(manifestOf({entryOn(server, "1.9", "a.bin"), entryOn(server, "1.10", "b.bin"),
                                                entryOn(server, "1.2", "c.bin")})));
        FirmwareCatalogService catalogue(server.endpoint());

        const auto latest = QCoro::waitFor(catalogue.latestFirmware(ScannerFamily::tm40));

        ASSERT_TRUE(latest.has_value()) << c.name;
        EXPECT_EQ(latest->version, QStringLiteral("1.10")) << c.name;
        EXPECT_EQ(latest->url, server.urlFor(QStringLiteral("/tm40/b.bin"))) << c.name;
        EXPECT_EQ(server.requests(), bothDocuments) << c.name;
    }
}

// A redirect to another path on the same host and family is followed. The requests list shows both
// hops in order, and the answer is the target's 3.0.
TEST_F(CatalogueServicesTest, RedirectWithinTheCatalogueIsFollowed)
{
    responder.setRoute(QStringLiteral("/tm40/latest.json"),
                       Route::redirect(responder.urlFor(QStringLiteral("/tm40/current.json")).toUtf8()));
    responder.setRoute(QStringLiteral("/tm40/current.json"), Route::json(entry("3.0", "fw-3.0.bin")));
    FirmwareCatalogService catalogue(responder.endpoint());

    const auto latest = QCoro::waitFor(catalogue.latestFirmware(ScannerFamily::tm40));

    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->version, QStringLiteral("3.0"));
    EXPECT_EQ(responder.requests(),
              (QStringList{QStringLiteral("/tm40/latest.json"), QStringLiteral("/tm40/current.json")}));
}

// Checks how firmwareList reads a manifest, row by row, by the versions it returns in order.
TEST_F(CatalogueServicesTest, ManifestRules)
{
    struct Case {
        const char* name;
        QByteArray body;
        QStringList versions;
    };
    const QByteArray good = entry("1.0", "a.bin");
    // Rows to compare: one string entry empties the whole list, while bad objects (plain-HTTP URL,
    // other family, numeric version) are dropped one by one. The key is matched regardless of
    // case. A manifest over 256 KiB gives nothing, even though it holds a good entry.
    const Case cases[] = {
        {"entries in document order, duplicates kept",
         manifest({entry("1.2", "x.bin"), entry("1.0", "a.bin"), entry("1.0", "a.bin")}),
         {"1.2", "1.0", "1.0"}},
        {"key in capitals", "{\"FIRMWARES\":[" + good + "]}", {"1.0"}},
        {"a string among the objects empties the list", "{\"Firmwares\":[" + good + ",\"1.1\"]}", {}},
        {"not an array", "{\"Firmwares\":" + good + "}", {}},
        {"invalid entries dropped",
         manifest({good, R"({"Version":"1.1","Url":"http://127.0.0.1/tm40/b.bin"})", entry("1.2", "c.bin", "tm50"),
                   R"({"Version":1.3,"Url":"x"})"}),
         {"1.0"}},
        {"bigger than 256 KiB", manifest({good, "{\"pad\":\"" + QByteArray(300 * 1024, 'x') + "\"}"}), {}},
    };
    // The fixture's responder is reused and its manifest route is replaced in each row. Only one
    // path is served, so a stale route cannot leak between rows, and a new service is built each
    // time.
    for (const Case& c : cases) {
        responder.setRoute(QStringLiteral("/tm40/manifest.json"), Route::json(c.body));
        FirmwareCatalogService catalogue(responder.endpoint());
        const auto list = QCoro::waitFor(catalogue.firmwareList(ScannerFamily::tm40));
        QStringList versions;
        // Duplicates stay in the list: the first row expects "1.0" twice, so the service must not
        // remove repeated entries.
        for (const auto& info : list)
            versions << info.version;
        EXPECT_EQ(versions, c.versions) << c.name;
    }
}

// Both documents stay silent, so the fallback also fails. The reason must name each path with its
// own 300 ms limit.
TEST_F(CatalogueServicesTest, SilentServerTimesOutQuickly)
{
    responder.setRoute(QStringLiteral("/tm40/latest.json"), Route{200, {}, {}, Route::Behaviour::silent});
    responder.setRoute(QStringLiteral("/tm40/manifest.json"), Route{200, {}, {}, Route::Behaviour::silent});
    // Short limits are used only here, for routes that never answer, so the test ends quickly.
    FirmwareCatalogService catalogue(responder.endpoint(), shortTimeouts());

    const auto latest = QCoro::waitFor(catalogue.latestFirmwareWithReason(ScannerFamily::tm40));

    EXPECT_FALSE(latest.value.has_value());
    // Even though latest.json timed out, the manifest was still asked for, which shows that a
    // time-out leads to the fallback like any other failure.
    EXPECT_EQ(responder.requests(), bothDocuments);
    // Each request ended at its own short limit, not a longer one: the reasons say which.
    for (const QString& document : bothDocuments)
        EXPECT_TRUE(latest.failureReason.contains(
            document + QStringLiteral(": The server did not send its whole answer within 300 ms.")))
            << latest.failureReason.toStdString();
}

// Covers a time-out before TLS: the client must give up within the document limit even when the
// handshake never starts.
TEST_F(CatalogueServicesTest, ServerThatNeverStartsTlsTimesOut)
{
    // Accepts the connection and then says nothing, not even the TLS handshake.
    QTcpServer mute;
    // Port 0 lets the system pick a free port, which is read back later with serverPort().
    ASSERT_TRUE(mute.listen(QHostAddress(QHostAddress::LocalHost), 0));
    // Accepted sockets are kept and never closed, so the client sees an open but silent connection
    // rather than a reset. Sockets from nextPendingConnection are children of the server and go
    // when it is destroyed.
    QList<QTcpSocket*> held;
    QObject::connect(&mute, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = mute.nextPendingConnection())
            held << socket;
    });
    // Keeps the responder's host and trusted certificate but points the port at the mute server.
    CatalogueEndpoint endpoint = responder.endpoint();
    endpoint.port = mute.serverPort();
    AppVersionCheckService service(endpoint, shortTimeouts());

    const auto version = QCoro::waitFor(service.fetchLatestVersionWithReason());
    EXPECT_FALSE(version.value.has_value());
    // Shows that the client did connect, so the failure came from the wait for TLS and not from a
    // refused connection.
    EXPECT_FALSE(held.isEmpty());
    // Ended at its own short limit, not a longer one.
    EXPECT_TRUE(version.failureReason.contains(QStringLiteral("within 300 ms.")))
        << version.failureReason.toStdString();
}

// Checks that a failed certificate check ends the request before any HTTP request is sent:
// requests() stays empty both times.
TEST_F(CatalogueServicesTest, UntrustedCertificateIsNeverAccepted)
{
    responder.setRoute(QStringLiteral("/tm40/latest.json"), Route::json(entry("2.1", "fw.bin")));
    serveStandardManifest();
    CatalogueEndpoint endpoint = responder.endpoint();
    // With the test authority removed, only system trust is left, which cannot verify the test
    // certificate.
    endpoint.trustedAuthoritiesPem.clear();  // system trust only
    FirmwareCatalogService catalogue(endpoint);

    EXPECT_FALSE(QCoro::waitFor(catalogue.latestFirmware(ScannerFamily::tm40)).has_value());
    EXPECT_TRUE(responder.requests().isEmpty());

    // A trusted certificate made out to another name: the test certificate names only
    // 127.0.0.1, not localhost.
    CatalogueEndpoint otherName = responder.endpoint();
    otherName.host = QStringLiteral("localhost");
    FirmwareCatalogService misnamed(otherName);
    EXPECT_FALSE(QCoro::waitFor(misnamed.latestFirmware(ScannerFamily::tm40)).has_value());
    EXPECT_TRUE(responder.requests().isEmpty());
}

// Availability reads latest.json and compares it with the version passed in.
TEST_F(CatalogueServicesTest, AvailabilityComparesWithTheCurrentVersion)
{
    responder.setRoute(QStringLiteral("/tm40/latest.json"), Route::json(entry("1.4", "fw.bin")));
    FirmwareAvailabilityService availability(responder.endpoint());

    const auto newer = QCoro::waitFor(availability.checkForUpdate(ScannerFamily::tm40, QStringLiteral("1.3")));
    EXPECT_EQ(newer.latestVersion, QStringLiteral("1.4"));
    EXPECT_TRUE(newer.isNewer);

    // "1.4.0" equals "1.4", so trailing zero parts must not count as newer.
    const auto same = QCoro::waitFor(availability.checkForUpdate(ScannerFamily::tm40, QStringLiteral("1.4.0")));
    EXPECT_EQ(same.latestVersion, QStringLiteral("1.4"));
    EXPECT_FALSE(same.isNewer);

    // No tm50 route exists, so there is no latest version, and isNewer stays false rather than
    // being guessed.
    const auto unknown = QCoro::waitFor(availability.checkForUpdate(ScannerFamily::tm50, QStringLiteral("1.0")));
    EXPECT_FALSE(unknown.latestVersion.has_value());
    EXPECT_FALSE(unknown.isNewer);
}

// The app version document takes a string or a number under "Version" or "version". Unlike the
// firmware documents, a 500 answer whose body is a valid document is still accepted.
TEST_F(CatalogueServicesTest, AppVersionDocument)
{
    struct Case {
        const char* name;
        Route route;
        std::optional<QString> version;
    };
    const Case cases[] = {
        {"string with spaces", Route::json(R"({"Version":"  1.2.3 "})"), QStringLiteral("1.2.3")},
        {"number", Route::json(R"({"version":2})"), QStringLiteral("2")},
        {"empty string", Route::json(R"({"version":""})"), std::nullopt},
        {"404 page that is not JSON", Route::json("<html>Not Found</html>", 404), std::nullopt},
        {"500 page that carries the document", Route::json(R"({"version":"1.9"})", 500), QStringLiteral("1.9")},
        {"no answer", Route{200, {}, {}, Route::Behaviour::silent}, std::nullopt},
        {"body cut short", Route{200, R"({"version":"1.9"})", {}, Route::Behaviour::truncated}, std::nullopt},
        {"redirect off the host", Route::redirect("https://127.0.0.2/quorvel/latest_mac.json"), std::nullopt},
    };
    for (const Case& c : cases) {
        TestHttpsResponder server;
        server.setRoute(QStringLiteral("/quorvel/latest_mac.json"), c.route);
        // Only the silent row gets short limits; the others keep the defaults so that a slow
        // handshake is not taken for silence.
        const bool silent = c.route.behaviour == Route::Behaviour::silent;
        AppVersionCheckService service(server.endpoint(), silent ? shortTimeouts() : CatalogueTimeouts{});
        EXPECT_EQ(QCoro::waitFor(service.fetchLatestVersion()), c.version) << c.name;
        // Exactly one request in every row, even a failing one: there is no retry and no fallback
        // document.
        EXPECT_EQ(server.requests(), QStringList{QStringLiteral("/quorvel/latest_mac.json")}) << c.name;
    }
}

TEST_F(CatalogueServicesTest, FailuresKeepTheirReason)
{
    // What the fetcher itself says of a server that takes the request and never answers.
    responder.setRoute(QStringLiteral("/silent"), Route{200, {}, {}, Route::Behaviour::silent});
    // Asks the fetcher directly how it describes a silent server, so the silent row below can
    // expect the services to pass that text on unchanged, after the document path.
    const HttpsFetcher fetcher(responder.endpoint());
    const HttpsFetcher::Response silentFetch = QCoro::waitFor(
        fetcher.get(QUrl(responder.urlFor(QStringLiteral("/silent"))), 300ms, 1024, fetcher.sameEndpointRule()));
    ASSERT_FALSE(silentFetch.received);
    ASSERT_FALSE(silentFetch.errorText.isEmpty());
    // The same silent route serves both documents in the last row.
    const Route silent{200, {}, {}, Route::Behaviour::silent};

    struct Case {
        const char* name;
        Route latest;
        Route manifest;
        QString latestReason;    // held by the reason of latestFirmware
        QString manifestReason;  // held by the reasons of latestFirmware and firmwareList
    };
    const Case cases[] = {
        {"error status", Route::json("gone", 404), Route::json("gone", 503),
         "/tm40/latest.json: The server answered with HTTP status 404.",
         "/tm40/manifest.json: The server answered with HTTP status 503."},
        {"not JSON, not an object", Route::json(R"({"Version":)"), Route::json("[]"),
         "/tm40/latest.json: The document is not valid JSON",
         "/tm40/manifest.json: The document is not a JSON object."},
        {"no usable entry", Route::json(R"({"Version":"1.0","Url":"http://127.0.0.1/tm40/a.bin"})"),
         Route::json(R"({"Firmwares":[{"Version":"1.0"}]})"), "/tm40/latest.json: The document names no firmware",
         "/tm40/manifest.json: The document names no firmware"},
        {"no list", Route::json(R"({"Version":2})"), Route::json(R"({"Files":[]})"),
         "/tm40/latest.json: The document names no firmware",
         "/tm40/manifest.json: The document has no \"Firmwares\" list."},
        {"silent server", silent, silent, "/tm40/latest.json: " + silentFetch.errorText,
         "/tm40/manifest.json: " + silentFetch.errorText},
    };
    for (const Case& c : cases) {
        TestHttpsResponder server;
        server.setRoute(QStringLiteral("/tm40/latest.json"), c.latest);
        server.setRoute(QStringLiteral("/tm40/manifest.json"), c.manifest);
        // Short limits only for the silent row, for the same reason as in AppVersionDocument.
        const bool silentRow = c.latest.behaviour == Route::Behaviour::silent;
        FirmwareCatalogService catalogue(server.endpoint(), silentRow ? shortTimeouts() : CatalogueTimeouts{});

        // latestFirmware tries both documents, so its reason must hold both the latest.json part
        // and the manifest part.
        const auto latest = QCoro::waitFor(catalogue.latestFirmwareWithReason(ScannerFamily::tm40));
        EXPECT_FALSE(latest.value.has_value()) << c.name;
        EXPECT_TRUE(latest.failureReason.contains(c.latestReason))
            << c.name << ": " << latest.failureReason.toStdString();
        EXPECT_TRUE(latest.failureReason.contains(c.manifestReason))
            << c.name << ": " << latest.failureReason.toStdString();

        // firmwareList reads only the manifest, so only the manifest reason is checked.
        const auto list = QCoro::waitFor(catalogue.firmwareListWithReason(ScannerFamily::tm40));
        EXPECT_TRUE(list.value.isEmpty()) << c.name;
        EXPECT_TRUE(list.failureReason.contains(c.manifestReason))
            << c.name << ": " << list.failureReason.toStdString();
    }

    // The availability check carries the catalogue's reason; answers that are there have none.
    responder.setRoute(QStringLiteral("/tm40/latest.json"), Route::json("gone", 404));
    // The manifest is not yet served here, so both documents fail; the check must still carry the
    // 404 text from latest.json.
    FirmwareAvailabilityService availability(responder.endpoint());
    const auto check = QCoro::waitFor(availability.checkForUpdate(ScannerFamily::tm40, QStringLiteral("1.0")));
    EXPECT_FALSE(check.latestVersion.has_value());
    EXPECT_TRUE(check.failureReason.contains(QStringLiteral("HTTP status 404"))) << check.failureReason.toStdString();
    // With the manifest added and latest.json still 404, the fallback now succeeds. A successful
    // answer reports no reason even though its first document failed.
    serveStandardManifest();
    FirmwareCatalogService catalogue(responder.endpoint());
    const auto fallback = QCoro::waitFor(catalogue.latestFirmwareWithReason(ScannerFamily::tm40));
    ASSERT_TRUE(fallback.value.has_value());
    EXPECT_EQ(fallback.value->version, QStringLiteral("1.10"));
    EXPECT_TRUE(fallback.failureReason.isEmpty());
    EXPECT_TRUE(QCoro::waitFor(catalogue.firmwareListWithReason(ScannerFamily::tm40)).failureReason.isEmpty());
}

// An empty reasonHolds marks a row that must succeed with no reason. Otherwise the row must fail,
// with a reason holding every listed part.
TEST_F(CatalogueServicesTest, VersionCheckFailuresKeepTheirReason)
{
    struct Case {
        const char* name;
        Route route;
        QStringList reasonHolds;
    };
    const Case cases[] = {
        {"error page that is not JSON",
         Route::json("<html>Not Found</html>", 404),
         {"/quorvel/latest_mac.json: The server answered with HTTP status 404. The document is not valid JSON"}},
        {"empty version",
         Route::json(R"({"version":" "})"),
         {"/quorvel/latest_mac.json: The document's \"version\" is empty."}},
        {"no version", Route::json(R"({"release":"1.0"})"), {"The document has no \"version\"."}},
        {"version is a list", Route::json(R"({"version":[1]})"), {"neither text nor a number"}},
        {"good", Route::json(R"({"version":"1.9"})"), {}},
    };
    for (const Case& c : cases) {
        TestHttpsResponder server;
        server.setRoute(QStringLiteral("/quorvel/latest_mac.json"), c.route);
        AppVersionCheckService service(server.endpoint());
        const auto answer = QCoro::waitFor(service.fetchLatestVersionWithReason());
        // A value and a reason must never come together: success has an empty reason, and failure
        // has a reason with no value.
        EXPECT_EQ(answer.value.has_value(), c.reasonHolds.isEmpty()) << c.name;
        EXPECT_EQ(answer.failureReason.isEmpty(), c.reasonHolds.isEmpty()) << c.name;
        for (const QString& part : c.reasonHolds)
            EXPECT_TRUE(answer.failureReason.contains(part)) << c.name << ": " << answer.failureReason.toStdString();
    }
}

// Each service is destroyed while its task is still waiting. The tasks must still finish with
// correct answers, so they cannot depend on the service object staying alive.
TEST_F(CatalogueServicesTest, ServicesMayGoAwayWhileTheirTasksWait)
{
    // latest.json fails, so the catalogue needs a second request after the service is gone.
    responder.setRoute(QStringLiteral("/tm40/latest.json"), Route::json("not found", 404));
    serveStandardManifest();
    responder.setRoute(QStringLiteral("/quorvel/latest_mac.json"), Route::json(R"({"version":"3.2"})"));

    auto catalogue = std::make_unique<FirmwareCatalogService>(responder.endpoint());
    auto availability = std::make_unique<FirmwareAvailabilityService>(responder.endpoint());
    auto appVersion = std::make_unique<AppVersionCheckService>(responder.endpoint());
    // Held in shared_ptr so the results outlive the services. The outer optional is filled when
    // the task has delivered, and the inner one is the answer itself.
    auto latest = std::make_shared<std::optional<std::optional<FirmwareCatalogService::FirmwareInfo>>>();
    auto check = std::make_shared<std::optional<FirmwareAvailabilityService::UpdateCheck>>();
    auto version = std::make_shared<std::optional<std::optional<QString>>>();
    // The task handles are kept until the end of the test, while the services that started them
    // are reset just below.
    auto waitingForLatest = keepAnswer(catalogue->latestFirmware(ScannerFamily::tm40), latest);
    auto waitingForCheck = keepAnswer(availability->checkForUpdate(ScannerFamily::tm40, QStringLiteral("1.9")), check);
    auto waitingForVersion = keepAnswer(appVersion->fetchLatestVersion(), version);
    // The resets come before any answer can arrive, because the catalogue still has its manifest
    // request ahead of it after the 404.
    catalogue.reset();
    availability.reset();
    appVersion.reset();

    // Runs events until all three results are in; spinUntil returns false if that does not happen
    // in time.
    ASSERT_TRUE(spinUntil([&] { return latest->has_value() && check->has_value() && version->has_value(); }));
    ASSERT_TRUE(latest->value().has_value());
    EXPECT_EQ(latest->value()->version, QStringLiteral("1.10"));
    // Availability falls back to the manifest as well. Its 1.10 is newer than the current 1.9 only
    // if the comparison is numeric.
    EXPECT_EQ((*check)->latestVersion, QStringLiteral("1.10"));
    EXPECT_TRUE((*check)->isNewer);
    EXPECT_EQ(version->value(), QStringLiteral("3.2"));
}
