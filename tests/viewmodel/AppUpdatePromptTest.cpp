// The application update prompt: the version rules, and the whole check from start()
// against the loopback HTTPS responder of the services tests.
#include "ViewModelTestSupport.h"

#include "../services/ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace quorvel {
namespace {

using testing::spinUntil;
using testing::TestWorld;
using Access = QuorvelViewModelTestAccess;

// The parser trims outer whitespace and allows a sign on each part; an empty part, a letter, a
// non-ASCII digit or a part too large for qlonglong makes the whole text unparsable.
TEST(AppUpdatePromptTest, VersionsAreDottedIntegersComparedPartByPart)
{
    using Parts = std::vector<qlonglong>;
    EXPECT_EQ(Access::parseAppVersion(QStringLiteral(" 1.4.2\n")), Parts({1, 4, 2}));
    EXPECT_EQ(Access::parseAppVersion(QStringLiteral("+1.-2")), Parts({1, -2}));
    EXPECT_EQ(Access::parseAppVersion(QStringLiteral("7")), Parts({7}));
    for (const char* bad :
         {"", " ", "1..3", "1.3-beta", "v1.3", "1.", ".1", "1. 2", "1.+", "1.0x10", "99999999999999999999", "1,2"})
        EXPECT_FALSE(Access::parseAppVersion(QString::fromLatin1(bad))) << bad;
    EXPECT_FALSE(Access::parseAppVersion(QStringLiteral("1.\u0662")));  // not an ASCII digit

    struct Case {
        const char* running;
        const char* published;
        bool older;
    };
    // Parts are compared as numbers (9 against 10 in the second case) and missing parts count as
    // zero, so "1.2" equals "1.2.0"; a published text that cannot be parsed is never newer.
    const Case cases[] = {
        {"1.2", "1.2.0", false},    {"1.2.9", "1.10", true}, {"1.10", "1.2.9", false}, {"1", "1.0.1", true},
        {"1.3", "1.3-beta", false}, {"1.2", "1..3", false},  {"0.0.0", "0.0.1", true}, {"2.0", "2", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Access::isAppVersionOlderThan(QString::fromLatin1(c.running), QString::fromLatin1(c.published)),
                  c.older)
            << c.running << " / " << c.published;
}

// Records each alert shown and always answers with the button index it was made with.
class AnsweringAlerts : public AlertPresenter {
public:
    explicit AnsweringAlerts(int answer) : answer(answer) {}
    QCoro::Task<int> present(AlertRequest request) override
    {
        shown.push_back(request);
        co_return answer;
    }
    int answer;
    std::vector<AlertRequest> shown;
};

// Records each URL asked for and reports it opened.
class RecordingOpener : public UrlOpener {
public:
    bool open(const QUrl& url) override
    {
        opened.push_back(url);
        return true;
    }
    std::vector<QUrl> opened;
};

TEST(AppUpdatePromptTest, StartOffersANewerPublishedVersionOnce)
{
    struct Case {
        const char* running;
        const char* published;
        int button;  // 0 "Visit Download Page", 1 "Later"
        bool prompts;
    };
    // An empty running version still prompts for "0.0.1"; prefixed, suffixed or broken published
    // versions never prompt.
    const Case cases[] = {
        {"1.2.9", "1.10", 0, true}, {"1.2", "2.0", 1, true},    {"", "0.0.1", 0, true},
        {"1.2", "1.2.0", 0, false}, {"1.3", "1.2.9", 0, false}, {"1.2", "1.3-beta", 0, false},
        {"1.2", "v1.3", 0, false},  {"1.2", "1..3", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.running << " / " << c.published);
        // A fresh responder, world and model for each case, so the single request counted below
        // belongs to this case alone.
        test::TestHttpsResponder responder;
        responder.setRoute(QStringLiteral("/quorvel/latest_mac.json"),
                           test::Route::json(QByteArray(R"({"version":")") + c.published + QByteArray(R"("})")));
        TestWorld world;
        Dependencies deps = world.dependencies();
        deps.catalogueEndpoint = responder.endpoint();
        auto alerts = std::make_shared<AnsweringAlerts>(c.button);
        auto opener = std::make_shared<RecordingOpener>();
        deps.alerts = alerts;
        deps.urlOpener = opener;
        // The running version reaches the model through the application version; it is cleared
        // after the loop so later tests start without it.
        QCoreApplication::setApplicationVersion(QString::fromLatin1(c.running));
        QuorvelViewModel vm(deps);
        QSignalSpy offered(&vm, &QuorvelViewModel::appUpdateAvailable);
        vm.start();
        // Waits until the responder has seen the request and the check has ended; deliverPosted
        // then hands over the queued signal and the alert.
        ASSERT_TRUE(spinUntil([&] { return !responder.requests().isEmpty() && !Access::isVersionCheckRunning(vm); }));
        testing::deliverPosted();
        // A second start must send no second request, which the request count of 1 checks.
        vm.start();  // once per launch
        testing::deliverPosted();

        EXPECT_EQ(responder.requests().size(), 1);
        ASSERT_EQ(alerts->shown.size(), c.prompts ? 1u : 0u);
        EXPECT_EQ(offered.count(), c.prompts ? 1 : 0);
        if (c.prompts) {
            const AlertRequest& alert = alerts->shown.front();
            EXPECT_EQ(alert.style, AlertRequest::Style::informational);
            EXPECT_EQ(alert.title, QStringLiteral("Quorvel Update Available"));
            EXPECT_EQ(alert.text, QStringLiteral("There is a new version of Quorvel available (v") + c.published +
                                      QStringLiteral(").\n\nPlease visit:\n") +
                                      Access::appDownloadPageUrl().toString());
            EXPECT_EQ(alert.buttons, (QStringList{QStringLiteral("Visit Download Page"), QStringLiteral("Later")}));
        }
        // The download page is opened only when the alert was shown and its button 0 was chosen.
        const std::vector<QUrl> expectedOpened =
            c.prompts && c.button == 0 ? std::vector<QUrl>{Access::appDownloadPageUrl()} : std::vector<QUrl>{};
        EXPECT_EQ(opener->opened, expectedOpened);
        bool done = false;
        // vm and done are passed as parameters, not captured: the closure is a temporary that dies
        // at the end of this statement, while the coroutine frame keeps its parameters until
        // shutdown resumes it.
        [](QuorvelViewModel& vm, bool& done) -> QCoro::Task<> {
            co_await vm.shutdown();
            done = true;
        }(vm, done);
        // The model must have shut down before it is destroyed at the end of the iteration.
        ASSERT_TRUE(spinUntil([&] { return done; }));
    }
    QCoreApplication::setApplicationVersion(QString());
}

TEST(AppUpdatePromptTest, TheDownloadPageIsFixedAtBuildTime)
{
    const QUrl page = Access::appDownloadPageUrl();
    EXPECT_TRUE(page.isValid());
    EXPECT_EQ(page.scheme(), QStringLiteral("https"));
    EXPECT_FALSE(page.host().isEmpty());
    // Only the path is pinned; the host may be any non-empty one.
    EXPECT_EQ(page.path(), QStringLiteral("/docs/start/downloads/pressure-scanner/"));
}

}  // namespace
}  // namespace quorvel
