// What a chooser leaves on the display once its run is over, when a thread of it is held by
// a share that does not answer (a FUSE folder the test serves, whose server lets no held
// request be interrupted: the kernel keeps the chooser's process until the share answers).
// The chooser is the stand-in (the chooser mode with a scripted user); the keys are pressed
// on the display's keyboard (XTEST) and reach the chooser as a user's do; and the test
// looks as another program on the display would: whether the chooser's windows are still
// shown and whether it could take the keyboard and the pointer. However the run ends,
// nothing of the chooser stays, while its process may.
#include "DisplayClient.h"
#include "support/ChildProcesses.h"
#include "support/ScopedEnvironment.h"
#include "support/TestWorld.h"
#include "support/UnansweringShare.h"
#include "ViewModelTestSupport.h"

#include "app/ProcessFilePicker.h"
#include "viewmodel/QuorvelViewModel.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QWidget>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::spinUntil;

constexpr std::uint32_t returnKey = 0xff0d;
constexpr std::uint32_t escapeKey = 0xff1b;

const QString standIn = QStringLiteral(QUORVEL_CHOOSER_STAND_IN);

// The chooser's process, once its dialog shows, among the choosers of `parent` (this
// process by default) that are not in `others`.
pid_t shownChooser(const testing::DisplayClient& display, const std::vector<pid_t>& others = {},
                   pid_t parent = ::getpid())
{
    pid_t shown = 0;
    spinUntil([&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const pid_t pid = std::atoi(entry.path().filename().c_str());
            const auto stat = pid > 0 ? testing::processStat(pid) : std::nullopt;
            if (!stat || stat->name != "chooser_standin" || stat->parent != parent) continue;
            if (std::find(others.begin(), others.end(), pid) != others.end()) continue;
            if (display.windowOf(pid)) shown = pid;
        }
        return shown != 0;
    });
    return shown;
}

// Leaves the screen's picture as <build>/screenshots/<name>.png, for a look by eye.
void saveScreenshot(const testing::DisplayClient& display, const char* name)
{
    const fs::path folder = fs::path(QUORVEL_BINARY_DIR) / "screenshots";
    fs::create_directories(folder);
    display.screenshot().save(QString::fromStdString((folder / name).string()) + QStringLiteral(".png"));
}

// Whether the main thread of `chooser` waits on the share (in the share's request, or
// behind another thread's look-up of the same name): it no longer answers.
bool waitsOnTheShare(pid_t chooser)
{
    const std::string waitsIn = testing::waitChannel(chooser, chooser);
    for (const char* onTheShare : {"fuse", "request_wait_answer", "d_alloc_parallel"})
        if (waitsIn.find(onTheShare) != std::string::npos) return true;
    return false;
}

// A process of which a thread is left (held in the kernel by the share, say), though its
// main thread may have ended.
bool stillThere(pid_t pid)
{
    std::error_code error;
    const auto threads = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error);
    if (error) return false;
    return std::distance(fs::begin(threads), fs::end(threads)) > 1;
}

class ChooserOnTheDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X11 display";
        share = std::make_unique<testing::UnansweringShare>(
            world.dir.path() / "net", testing::UnansweringShare::Interrupts::ignored, 3 * testing::waitLimit);
        if (!share->isMounted()) GTEST_SKIP() << share->skipReason().toStdString();
        fs::create_directories(world.dir.path() / "home" / "runs");
        environment.set("HOME", homePath());
        environment.set("XDG_CONFIG_HOME", homePath() + QStringLiteral("/.config"));  // Documents: the home
        environment.set("QUORVEL_CHOOSER_READY", readyFile());
        window.resize(400, 300);
        window.show();
    }
    void TearDown() override
    {
        vm.reset();
        picker.reset();
        if (share) share->release();
        EXPECT_TRUE(spinUntil([] { return testing::liveChildren("chooser_standin").empty(); }));
        share.reset();
    }

    QString homePath() const { return QString::fromStdString((world.dir.path() / "home").string()); }
    QString local() const { return homePath() + QStringLiteral("/runs"); }
    QString readyFile() const { return world.dir.filePath(QStringLiteral("chooser-ready")); }
    QString hungStoredFolder() const { return share->hungPath(QStringLiteral("logs")); }

    QuorvelViewModel& makeModel(std::chrono::milliseconds frontLimit = testing::waitLimit,
                                std::chrono::milliseconds silenceLimit = testing::waitLimit)
    {
        ProcessFilePicker::Options options;
        options.program = standIn;
        options.asking = [this](ChooserRequest::Kind) { return &window; };
        options.frontLimit = frontLimit;
        options.silenceLimit = silenceLimit;
        picker = std::make_shared<ProcessFilePicker>(options);
        Dependencies deps = world.dependencies();
        deps.filePicker = picker;
        vm = std::make_unique<QuorvelViewModel>(deps);
        return *vm;
    }
    // "..." with the user's script; the task's end.
    std::shared_ptr<bool> pressChooseFolder(const QString& script)
    {
        environment.set("QUORVEL_CHOOSER_SCRIPT", script);
        auto done = std::make_shared<bool>(false);
        [](QuorvelViewModel& vm, std::shared_ptr<bool> done) -> QCoro::Task<> {
            co_await vm.chooseLogFolder();
            *done = true;
        }(*vm, done);
        return done;
    }
    // Types a folder's path into the chooser's focused name field until the completer's
    // list shows under it, which takes the keyboard and the pointer. The grab is looked at
    // only once the list shows; still, a look takes the grab for a moment, and one taken
    // just as the list grabs makes the list's own grab fail (Qt does not try again). On a
    // busy machine that happens now and then: the run then shows only that the chooser's
    // windows go and nothing holds the keyboard, which it says.
    void typeUntilTheCompleterGrabs(pid_t chooser, const QString& path)
    {
        ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(readyFile()); })) << "the name field never took the focus";
        fs::remove(readyFile().toStdString());
        display.type(path);
        ASSERT_TRUE(spinUntil([&] { return display.windowsOf(chooser).size() >= 2; }))
            << "the completer's list never showed";
        if (!spinUntil([&] { return !display.keyboardAndPointerAreFree(); }, 5000))
            std::cerr << "note: the completer's list showed without its grab (a look from here took it first)\n";
    }
    // Nothing of the chooser is left on the display: none of its windows and no grab.
    void expectNothingLeft(pid_t chooser)
    {
        EXPECT_TRUE(spinUntil([&] {
            return display.windowsOf(chooser).empty() && display.keyboardAndPointerAreFree();
        })) << display.windowsOf(chooser).size() << " windows of the chooser shown, keyboard and pointer "
            << (display.keyboardAndPointerAreFree() ? "free" : "held");
    }

    testing::TestWorld world;
    testing::ScopedEnvironment environment;
    std::unique_ptr<testing::UnansweringShare> share;
    QWidget window;
    const testing::DisplayClient display;
    std::shared_ptr<ProcessFilePicker> picker;
    std::unique_ptr<QuorvelViewModel> vm;
};

// The stored folder hangs, so the chooser opens in Documents while its look-up of the
// stored one stays held. The user types a folder's path, the completer's list shows (and
// takes the keyboard and the pointer), and Return chooses it: the folder applies, and
// nothing of the chooser stays, though its process cannot end yet.
TEST_F(ChooserOnTheDisplay, TheAnswerTakesTheChooserAndItsGrabOffTheDisplay)
{
    QuorvelViewModel& model = makeModel();
    model.setLogFolderPath(hungStoredFolder());
    const auto done = pressChooseFolder(QStringLiteral("focus"));
    const pid_t chooser = shownChooser(display);
    ASSERT_NE(chooser, 0) << "no chooser showed";
    typeUntilTheCompleterGrabs(chooser, local());
    spinUntil([] { return false; }, 300);  // for the picture only: the list painted
    saveScreenshot(display, "chooser-completer-shown");
    display.press(returnKey);
    ASSERT_TRUE(spinUntil([&] { return *done; }));
    EXPECT_EQ(model.logFolderPath(), local());
    expectNothingLeft(chooser);
    EXPECT_TRUE(stillThere(chooser)) << "held by its look-up of the stored folder, it cannot have ended";
    EXPECT_GT(share->heldNow(), 0);
    saveScreenshot(display, "chooser-answered-nothing-left");
}

// However else the run ends (the user cancels, the window closes, the application quits,
// the window's process is killed), with the completer's list showing and the look-up held:
// nothing of the chooser stays.
TEST_F(ChooserOnTheDisplay, EveryOtherEndTakesTheChooserOffTheDisplay)
{
    enum class End { cancelled, windowClosed, modelGone, windowKilled };
    const std::pair<const char*, End> ends[] = {
        {"the user cancels", End::cancelled},
        {"its window closes", End::windowClosed},
        {"the application quits", End::modelGone},
        {"the window's process is killed", End::windowKilled},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        window.show();
        QProcess asker;  // the window's own process, for a kill
        pid_t chooser = 0;
        std::shared_ptr<bool> done;
        environment.set("QUORVEL_CHOOSER_SCRIPT", QStringLiteral("focus"));
        if (end == End::windowKilled) {
            asker.setProcessChannelMode(QProcess::ForwardedChannels);
            asker.start(QStringLiteral(QUORVEL_CHOOSER_ASKER), {standIn, hungStoredFolder()});
            ASSERT_TRUE(asker.waitForStarted(static_cast<int>(testing::waitLimit.count())));
            chooser = shownChooser(display, {}, static_cast<pid_t>(asker.processId()));
        } else {
            const std::vector<pid_t> before = testing::liveChildren("chooser_standin");
            makeModel().setLogFolderPath(hungStoredFolder());
            done = pressChooseFolder(QStringLiteral("focus"));
            chooser = shownChooser(display, before);
        }
        ASSERT_NE(chooser, 0) << "no chooser showed";
        typeUntilTheCompleterGrabs(chooser, local());
        switch (end) {
        case End::cancelled:
            // The first takes the completer's list away, and the dialog lets the next pass
            // too (as the list's); the user presses until the dialog goes.
            ASSERT_TRUE(spinUntil([&] {
                display.press(escapeKey);
                return *done;
            })) << "Escape never cancelled the chooser";
            break;
        case End::windowClosed: window.close(); break;
        case End::modelGone: vm.reset(); break;
        case End::windowKilled:
            ::kill(static_cast<pid_t>(asker.processId()), SIGKILL);
            ASSERT_TRUE(asker.waitForFinished(static_cast<int>(testing::waitLimit.count())));
            break;
        }
        if (done) {
            EXPECT_TRUE(spinUntil([&] { return *done; }));
        }
        expectNothingLeft(chooser);
        EXPECT_TRUE(stillThere(chooser)) << "held by its look-up of the stored folder, it cannot have ended";
        vm.reset();
    }
}

// A chooser frozen by a path typed into the share leaves nothing behind once it is given
// up: replaced by the next "..." (the new one shows alone), or by itself once it has not
// answered for its silence limit, so that it never stays over the button that would
// replace it; the line says which.
TEST_F(ChooserOnTheDisplay, AFrozenChooserGivenUpLeavesNothingBehind)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds frontLimit;
        std::chrono::milliseconds silenceLimit;
        QString line;
    };
    const Case cases[] = {
        {"replaced by a press", 300ms, testing::waitLimit,
         QStringLiteral("[Logging] The log folder chooser did not answer, so it was closed and a new one opened.")},
        {"given up by itself", testing::waitLimit, 5s,
         QStringLiteral("[Logging] Cannot choose the log folder: the chooser stopped answering, so it was closed.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuorvelViewModel& model = makeModel(c.frontLimit, c.silenceLimit);
        model.setLogFolderPath(local());
        const std::vector<pid_t> before = testing::liveChildren("chooser_standin");
        const auto frozen = pressChooseFolder(QStringLiteral("type:") + share->hungPath(QStringLiteral("new")));
        const pid_t chooser = shownChooser(display, before);
        ASSERT_NE(chooser, 0) << "no chooser showed";
        ASSERT_TRUE(spinUntil([&] { return waitsOnTheShare(chooser); })) << "the share never froze it";
        if (c.silenceLimit < testing::waitLimit) {
            ASSERT_TRUE(spinUntil([&] { return *frozen; }));
        } else {
            const std::vector<pid_t> open = testing::liveChildren("chooser_standin");
            const auto replacing = pressChooseFolder(QStringLiteral("focus"));
            const pid_t next = shownChooser(display, open);
            ASSERT_TRUE(spinUntil([&] { return *frozen; }));
            EXPECT_NE(next, 0) << "no new chooser showed";
            expectNothingLeft(chooser);
            EXPECT_TRUE(display.windowOf(next)) << "the new chooser is not shown";
            spinUntil([] { return false; }, 300);  // for the picture only: the new one painted
            saveScreenshot(display, "chooser-frozen-replaced");
        }
        EXPECT_TRUE(spinUntil([&] { return world.console->contains(c.line); }))
            << model.latestConsoleWarning().toStdString();
        expectNothingLeft(chooser);
        EXPECT_TRUE(stillThere(chooser)) << "frozen by the share, it cannot have ended";
        vm.reset();
    }
}

}  // namespace
}  // namespace quorvel
