// The settings window over a private preferences file: alone over the preference, and
// sharing the preference of a real view model.
#include "support/TestWorld.h"
#include "support/WidgetApplication.h"

#include "viewmodel/QuorvelViewModel.h"
#include "windows/settings/SettingsWindow.h"

#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using testing::TestWorld;

// The key under which the preference is kept in the private INI file; the tests read and write it
// directly to see what the window does to the store.
const QString delimiterKey = QStringLiteral("tech.vandrik.quorvel.csvDelimiter");

// Finds a radio button by its visible label, or null when no radio button carries exactly that
// text.
QRadioButton* button(SettingsWindow& window, const QString& text)
{
    for (auto* radio : window.findChildren<QRadioButton*>())
        if (radio->text() == text) return radio;
    return nullptr;
}

// Reads the key through a separate QSettings over the world's settings file; the QVariant is
// invalid when the key is absent.
QVariant storedInFile(const TestWorld& world)
{
    return QSettings(world.settingsFile(), QSettings::IniFormat).value(delimiterKey);
}

// Only the text ";" is a semicolon; anything else, of any type, shows as a comma and stays
// stored as it is until the user chooses.
TEST(SettingsWindow, ShowsTheStoredDelimiterAndAnyOtherValueAsComma)
{
    const QString comma = QStringLiteral("Comma (,)");
    const QString semicolon = QStringLiteral("Semicolon (;)");
    // Each case pairs a stored value with the label that must show as checked. QVariant() leaves
    // the key absent. Near misses such as "; " with a space, the bytes ";", the number 59 and a
    // one-item list all show as comma.
    const std::vector<std::pair<QVariant, QString>> cases{
        {QVariant(), comma},
        {QStringLiteral(";"), semicolon},
        {QStringLiteral(","), comma},
        {QStringLiteral("|"), comma},
        {QStringLiteral(""), comma},
        {QStringLiteral("; "), comma},
        {QByteArray(";"), comma},
        {QVariant(59), comma},
        {QStringList{QStringLiteral(";")}, comma},
    };
    for (const auto& [stored, shown] : cases) {
        // Names the failing case by its stored type; an invalid QVariant has no type name, so it
        // is called "nothing".
        SCOPED_TRACE(stored.typeName() ? stored.typeName() : "nothing");
        // A new world for each case, so each one starts from a settings file the earlier cases
        // never touched.
        TestWorld world;
        testing::widgetApplication();
        QSettings store(world.settingsFile(), QSettings::IniFormat);
        // Written only when the case has a value, and synced so the preference reads it from the
        // file.
        if (stored.isValid()) store.setValue(delimiterKey, stored);
        store.sync();
        CSVDelimiterPreference preference(store);
        SettingsWindow window(preference);
        window.show();
        ASSERT_TRUE(button(window, comma) && button(window, semicolon));
        EXPECT_TRUE(button(window, shown)->isChecked()) << shown.toStdString();
        // Exactly one of the two radio buttons is checked, whatever was stored.
        EXPECT_NE(button(window, comma)->isChecked(), button(window, semicolon)->isChecked());
        window.close();
        // Showing the window stores nothing.
        const QVariant after = storedInFile(world);
        // Compares presence and text form rather than the QVariants themselves, since a round trip
        // through the INI file need not keep a value's type.
        EXPECT_EQ(after.isValid(), stored.isValid());
        EXPECT_EQ(after.toString(), stored.toString());
    }
}

TEST(SettingsWindow, AChoiceIsStoredAtOnceAndTheViewModelUsesIt)
{
    TestWorld world;
    QuorvelViewModel vm(world.dependencies());
    EXPECT_EQ(storedInFile(world).toString(), QStringLiteral(","));  // the default stored at construction

    SettingsWindow window(vm.csvDelimiterPreference());
    window.show();
    // Clicks need an exposed window, so wait for that within the same limit as the other waits.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, static_cast<int>(testing::waitLimit.count())));
    EXPECT_TRUE(button(window, QStringLiteral("Comma (,)"))->isChecked());
    QTest::mouseClick(button(window, QStringLiteral("Semicolon (;)")), Qt::LeftButton);
    EXPECT_TRUE(button(window, QStringLiteral("Semicolon (;)"))->isChecked());
    EXPECT_EQ(vm.csvDelimiterPreference().value(), CSVDelimiterOption::semicolon);
    EXPECT_EQ(storedInFile(world), QVariant(QStringLiteral(";")));  // written through, no apply step

    QTest::mouseClick(button(window, QStringLiteral("Comma (,)")), Qt::LeftButton);
    EXPECT_EQ(vm.csvDelimiterPreference().value(), CSVDelimiterOption::comma);
    EXPECT_EQ(storedInFile(world), QVariant(QStringLiteral(",")));
}

// Each time the window is shown it shows the stored preference, not what it showed before.
TEST(SettingsWindow, ShowingAgainShowsTheStoredPreference)
{
    TestWorld world;
    QuorvelViewModel vm(world.dependencies());
    SettingsWindow window(vm.csvDelimiterPreference());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, static_cast<int>(testing::waitLimit.count())));
    // The Close button is found as a QPushButton and its text is checked, so a different button is
    // not clicked by mistake.
    auto* close = window.findChild<QPushButton*>();
    ASSERT_TRUE(close && close->text() == QStringLiteral("Close"));
    QTest::mouseClick(close, Qt::LeftButton);
    // Hiding may happen on a later turn of the event loop, so spin until the window is no longer
    // visible.
    ASSERT_TRUE(testing::spinUntil([&] { return !window.isVisible(); }));

    // Changed through the preference while the window is hidden; showing it again must pick up
    // this value.
    vm.csvDelimiterPreference().setValue(CSVDelimiterOption::semicolon);
    window.show();
    EXPECT_TRUE(button(window, QStringLiteral("Semicolon (;)"))->isChecked());
}

TEST(SettingsWindow, ReturnClosesTheWindow)
{
    TestWorld world;
    testing::widgetApplication();
    QSettings store(world.settingsFile(), QSettings::IniFormat);
    CSVDelimiterPreference preference(store);
    SettingsWindow window(preference);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, static_cast<int>(testing::waitLimit.count())));
    // Return goes to a radio button, not to Close, and must still close the window.
    QTest::keyClick(button(window, QStringLiteral("Comma (,)")), Qt::Key_Return);
    EXPECT_TRUE(testing::spinUntil([&] { return !window.isVisible(); }));
}

}  // namespace
}  // namespace quorvel
