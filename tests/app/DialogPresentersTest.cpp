// The dialogs the view model awaits, as the application shows them: Qt's own message box and
// (non-native) file dialog, found as the active modal widget and answered with key and mouse
// events. Every kind, every button: the answer reaches the awaiting task, and the dialog is
// freed once it has been read.
#include "../windows/main/MainWindowTestSupport.h"

#include "app/DialogPresenters.h"
#include "support/ScopedEnvironment.h"
#include "viewmodel/QuorvelViewModel.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <QScopeGuard>
#include <QSettings>
#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <variant>

namespace quorvel {
namespace {

using testing::spinUntil;

// What the test does to the open dialog.
enum class Act {
    clickButton,   // the alert button labelled `button`
    escape,        // Escape key
    acceptPath,    // type the path into the file name field, then click Open/Choose
    cancelButton,  // the file dialog's Cancel button
    closeParent,   // the window the dialog is modal to goes away
};

enum class Kind { alert, file, folder };

struct Case {
    const char* name;
    Kind kind;
    QStringList buttons;  // alerts: the requested buttons (empty: the default OK)
    Act act;
    QString button;  // for clickButton
    std::variant<int, std::optional<QString>> expected;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

QPushButton* buttonLabelled(const QWidget& dialog, const QString& label)
{
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
        if (button->text().remove(u'&') == label) return button;
    }
    return nullptr;
}

class DialogPresentersTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // Qt's own widget dialog, the same on every desktop and drivable by events.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        parent = new QWidget;
        parent->resize(400, 300);
        parent->show();
        const std::filesystem::path folder = dir.path() / "logs";
        std::filesystem::create_directories(folder);
        std::ofstream(dir.path() / "probe.csv") << "x\n";
    }
    void TearDown() override { delete parent.data(); }

    QString filePath() const { return QString::fromStdString((dir.path() / "probe.csv").string()); }
    QString folderPath() const { return QString::fromStdString((dir.path() / "logs").string()); }

    testing::TempDir dir;
    QPointer<QWidget> parent;
};

TEST_P(DialogPresentersTest, TheAnswerArrivesAndTheDialogIsFreed)
{
    const Case& c = GetParam();
    const DialogParent dialogParent = [this]() -> QWidget* { return parent; };
    DialogAlertPresenter alerts(dialogParent);
    DialogFilePicker picker(dialogParent);

    std::optional<int> alertAnswer;
    std::optional<std::optional<QString>> fileAnswer;
    switch (c.kind) {
    case Kind::alert: {
        AlertRequest request;
        request.style = AlertRequest::Style::warning;
        request.title = QStringLiteral("Title");
        request.text = QStringLiteral("Text");
        request.buttons = c.buttons;
        [](QCoro::Task<int> task, std::optional<int>& answer) -> QCoro::Task<> { answer = co_await std::move(task); }(
                                                                  alerts.present(request), alertAnswer);
        break;
    }
    case Kind::file:
    case Kind::folder: {
        auto task =
            c.kind == Kind::file
                ? picker.chooseFile(QStringLiteral("Import Calibration CSV"), {QStringLiteral("CSV files (*.csv)")}, {})
                : picker.chooseFolder(QStringLiteral("Select Log Folder"), QString::fromStdString(dir.path().string()));
        [](QCoro::Task<std::optional<QString>> task, std::optional<std::optional<QString>>& answer) -> QCoro::Task<> {
            answer = co_await std::move(task);
        }(std::move(task), fileAnswer);
        break;
    }
    }

    ASSERT_TRUE(spinUntil([] { return QApplication::activeModalWidget() != nullptr; }));
    QPointer<QWidget> dialog = QApplication::activeModalWidget();
    ASSERT_EQ(c.kind == Kind::alert, qobject_cast<QMessageBox*>(dialog.data()) != nullptr);
    EXPECT_EQ(dialog->parentWidget(), parent.data());

    switch (c.act) {
    case Act::clickButton: {
        QPushButton* button = buttonLabelled(*dialog, c.button);
        ASSERT_TRUE(button) << c.button.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        break;
    }
    case Act::escape: QTest::keyClick(dialog, Qt::Key_Escape); break;
    case Act::acceptPath: {
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_TRUE(field);
        // Typed as a user types: into the focused field of the active dialog (the dialog
        // rewrites an unfocused field from its file list).
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog, static_cast<int>(testing::waitLimit.count())));
        field->setFocus();
        ASSERT_TRUE(spinUntil([&] { return field->hasFocus(); }));
        field->clear();
        QTest::keyClicks(field, c.kind == Kind::file ? filePath() : folderPath());
        // The name completer may have opened its list over the field; close it first.
        if (QWidget* popup = QApplication::activePopupWidget()) QTest::keyClick(popup, Qt::Key_Escape);
        auto* box = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        ASSERT_TRUE(box);
        QPushButton* accept = box->button(QDialogButtonBox::Open);
        ASSERT_TRUE(accept);
        ASSERT_TRUE(spinUntil([&] { return accept->isEnabled(); }));
        QTest::mouseClick(accept, Qt::LeftButton);
        break;
    }
    case Act::cancelButton: {
        auto* box = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        ASSERT_TRUE(box);
        QTest::mouseClick(box->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        break;
    }
    case Act::closeParent: delete parent.data(); break;
    }

    ASSERT_TRUE(spinUntil([&] { return alertAnswer.has_value() || fileAnswer.has_value(); }))
        << "the answer never reached the awaiting task";
    if (const int* expected = std::get_if<int>(&c.expected)) {
        ASSERT_TRUE(alertAnswer);
        EXPECT_EQ(*alertAnswer, *expected);
    } else {
        const auto& expectedPath = std::get<std::optional<QString>>(c.expected);
        ASSERT_TRUE(fileAnswer);
        const std::optional<QString> wanted =
            expectedPath ? std::optional<QString>(*expectedPath == QLatin1String("file") ? filePath() : folderPath())
                         : std::nullopt;
        EXPECT_EQ(*fileAnswer, wanted);
    }
    EXPECT_TRUE(spinUntil([&] { return dialog.isNull(); })) << "the dialog was not freed";
}

const QStringList two{QStringLiteral("Open Firmware Updater"), QStringLiteral("Not Now")};
const QStringList three{QStringLiteral("Save"), QStringLiteral("Discard"), QStringLiteral("Cancel")};
const std::optional<QString> none;

INSTANTIATE_TEST_SUITE_P(
    EveryAwaitedDialog, DialogPresentersTest,
    ::testing::Values(
        Case{"alertOk", Kind::alert, {}, Act::clickButton, QStringLiteral("OK"), 0},
        Case{"alertOkEscape", Kind::alert, {}, Act::escape, {}, 0},
        Case{"alertTwoFirst", Kind::alert, two, Act::clickButton, two[0], 0},
        Case{"alertTwoSecond", Kind::alert, two, Act::clickButton, two[1], 1},
        Case{"alertTwoEscape", Kind::alert, two, Act::escape, {}, 1},
        Case{"alertThreeFirst", Kind::alert, three, Act::clickButton, three[0], 0},
        Case{"alertThreeSecond", Kind::alert, three, Act::clickButton, three[1], 1},
        Case{"alertThreeThird", Kind::alert, three, Act::clickButton, three[2], 2},
        Case{"alertThreeEscape", Kind::alert, three, Act::escape, {}, 2},
        Case{"alertParentGone", Kind::alert, two, Act::closeParent, {}, 1},
        Case{"fileAccept", Kind::file, {}, Act::acceptPath, {}, std::optional<QString>(QStringLiteral("file"))},
        Case{"fileCancel", Kind::file, {}, Act::cancelButton, {}, none},
        Case{"fileEscape", Kind::file, {}, Act::escape, {}, none},
        Case{"folderAccept", Kind::folder, {}, Act::acceptPath, {}, std::optional<QString>(QStringLiteral("folder"))},
        Case{"folderCancel", Kind::folder, {}, Act::cancelButton, {}, none},
        Case{"folderParentGone", Kind::folder, {}, Act::closeParent, {}, none}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

using testing::ScopedEnvironment;

// The first "Select Log Folder" of a user whose home has no Documents folder, or whose
// stored log folder has since been removed: the chooser opens in a folder that exists, with
// nothing typed in, so "Choose" takes that folder at once.
TEST(LogFolderChooser, OpensInAFolderThatExistsWithNothingTyped)
{
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    struct Case {
        const char* name;
        QString storedFolder;  // relative to the home; null: none stored yet
        QString opensIn;       // relative to the home
    };
    const Case cases[] = {
        {"no Documents folder", QString(), QString()},
        {"stored folder removed", QStringLiteral("runs/2024/tunnel"), QStringLiteral("runs")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir home;
        std::filesystem::create_directories(home.path() / "runs");
        const QString homePath = QString::fromStdString(home.path().string());
        ScopedEnvironment environment;
        environment.set("HOME", homePath);
        environment.set("XDG_CONFIG_HOME", homePath + QStringLiteral("/.config"));  // no user-dirs.dirs

        QWidget parent;
        parent.resize(400, 300);
        parent.show();
        testing::TestWorld world;
        Dependencies deps = world.dependencies();
        deps.filePicker = std::make_shared<DialogFilePicker>([&parent]() -> QWidget* { return &parent; });
        QuorvelViewModel vm(deps);
        if (!c.storedFolder.isNull()) vm.setLogFolderPath(homePath + u'/' + c.storedFolder);
        bool done = false;
        [](QuorvelViewModel& vm, bool& done) -> QCoro::Task<> {
            co_await vm.chooseLogFolder();
            done = true;
        }(vm, done);

        ASSERT_TRUE(spinUntil([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); }));
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        const QString expected = c.opensIn.isEmpty() ? homePath : homePath + u'/' + c.opensIn;
        EXPECT_EQ(dialog->directory().absolutePath().toStdString(), expected.toStdString());
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_TRUE(field);
        EXPECT_EQ(field->text().toStdString(), "");
        QPushButton* choose =
            dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Open);
        ASSERT_TRUE(choose);
        ASSERT_TRUE(spinUntil([&] { return choose->isEnabled(); })) << "Choose stays disabled";
        QTest::mouseClick(choose, Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return done; }));
        EXPECT_EQ(vm.logFolderPath(), expected);
        EXPECT_TRUE(testing::await(vm.shutdown()));
    }
}

// A stored log folder that no longer answers (a share that hangs) never holds the window:
// the chooser looks the folder up off the window's thread, the window answers its events
// meanwhile, and once the folder has not answered in time the chooser opens in the
// Documents folder (here the home, which has none), where "Choose" takes it. A second
// "Select Log Folder" while the first is opening opens no second chooser.
TEST(LogFolderChooser, AStoredFolderThatDoesNotAnswerNeverHoldsTheWindow)
{
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    testing::TempDir home;
    const QString homePath = QString::fromStdString(home.path().string());
    ScopedEnvironment environment;
    environment.set("HOME", homePath);
    environment.set("XDG_CONFIG_HOME", homePath + QStringLiteral("/.config"));
    const QString held = homePath + QStringLiteral("/share/logs");

    // Holds every lookup of the share until let go (or, so that a window held by it fails
    // instead of hanging, a long while has passed).
    struct Share {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int waiting = 0;
        void release()
        {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
        bool isHolding()
        {
            std::lock_guard lock(mutex);
            return waiting > 0 && !released;
        }
    };
    auto share = std::make_shared<Share>();
    const auto releaseShare = qScopeGuard([&] { share->release(); });
    const FolderLookup lookup = [share, held](const QString& path) {
        if (path.startsWith(held)) {
            std::unique_lock lock(share->mutex);
            ++share->waiting;
            share->changed.wait_for(lock, 3 * testing::waitLimit, [&] { return share->released; });
            --share->waiting;
        }
        return existingFolderAtOrAbove(path);
    };

    QWidget parent;
    parent.resize(400, 300);
    parent.show();
    testing::TestWorld world;
    Dependencies deps = world.dependencies();
    // Long enough for a folder that answers to answer on a loaded machine: a held one is
    // given up after it, one that answers within it is opened.
    deps.filePicker = std::make_shared<DialogFilePicker>([&parent]() -> QWidget* { return &parent; }, lookup,
                                                         std::chrono::milliseconds(3000));
    QuorvelViewModel vm(deps);
    vm.setLogFolderPath(held);
    int done = 0;
    const auto choose = [](QuorvelViewModel& vm, int& done) -> QCoro::Task<> {
        co_await vm.chooseLogFolder();
        ++done;
    };
    choose(vm, done);
    ASSERT_TRUE(spinUntil([&] { return share->isHolding(); }));
    auto answered = std::make_shared<std::optional<bool>>();
    QTimer::singleShot(0, &parent, [answered, share] { *answered = share->isHolding(); });
    ASSERT_TRUE(spinUntil([&] { return answered->has_value(); }));
    EXPECT_TRUE(**answered) << "the window waited for the folder";
    choose(vm, done);  // "..." again while the first chooser is opening
    EXPECT_TRUE(spinUntil([&] { return done == 1; }));

    ASSERT_TRUE(spinUntil([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); }));
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    EXPECT_TRUE(share->isHolding());
    EXPECT_EQ(dialog->directory().absolutePath().toStdString(), homePath.toStdString());
    QPushButton* chooseButton =
        dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Open);
    ASSERT_TRUE(chooseButton);
    ASSERT_TRUE(spinUntil([&] { return chooseButton->isEnabled(); }));
    QTest::mouseClick(chooseButton, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return done == 2; }));
    EXPECT_EQ(vm.logFolderPath(), homePath);
    EXPECT_TRUE(spinUntil([&] { return parent.findChildren<QFileDialog*>().isEmpty(); })) << "a second chooser opened";
    EXPECT_TRUE(testing::await(vm.shutdown()));
}

// The import chooser of a new run opens in the folder its file was chosen from in an earlier
// run, kept in the settings; once that folder has been removed, in the nearest folder above
// it that is still there.
TEST(ImportChooser, OpensWhereAnEarlierRunChoseItsFile)
{
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    struct Case {
        const char* name;
        QString storedFolder;  // relative to the home
        QString opensIn;       // relative to the home
    };
    const Case cases[] = {
        {"stored folder there", QStringLiteral("runs/probes"), QStringLiteral("runs/probes")},
        {"stored folder removed", QStringLiteral("runs/probes/2024"), QStringLiteral("runs/probes")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir home;
        std::filesystem::create_directories(home.path() / "runs" / "probes");
        const QString homePath = QString::fromStdString(home.path().string());
        ScopedEnvironment environment;
        environment.set("HOME", homePath);
        environment.set("XDG_CONFIG_HOME", homePath + QStringLiteral("/.config"));

        QWidget parent;
        parent.resize(400, 300);
        parent.show();
        testing::TestWorld world;
        QSettings(world.settingsFile(), QSettings::IniFormat)
            .setValue(QStringLiteral("tech.vandrik.quorvel.calibration.lastImportFolder"),
                      homePath + u'/' + c.storedFolder);
        Dependencies deps = world.dependencies();
        deps.filePicker = std::make_shared<DialogFilePicker>([&parent]() -> QWidget* { return &parent; });
        QuorvelViewModel vm(deps);
        bool done = false;
        [](QuorvelViewModel& vm, bool& done) -> QCoro::Task<> {
            co_await vm.importCalibrationCSV();
            done = true;
        }(vm, done);

        ASSERT_TRUE(spinUntil([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); }));
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Import Calibration CSV"));
        EXPECT_EQ(dialog->directory().absolutePath().toStdString(), (homePath + u'/' + c.opensIn).toStdString());
        QTest::keyClick(dialog, Qt::Key_Escape);
        ASSERT_TRUE(spinUntil([&] { return done; }));
        EXPECT_TRUE(testing::await(vm.shutdown()));
    }
}

}  // namespace
}  // namespace quorvel
