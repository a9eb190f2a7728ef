// The settings window against a private preferences file shared with a real view model.
#include "../WindowTestSupport.h"

#include "viewmodel/QuorvelViewModel.h"
#include "windows/settings/SettingsWindow.h"

#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using testing::WindowTestWorld;

QRadioButton* button(SettingsWindow& window, const QString& text)
{
    for (auto* radio : window.findChildren<QRadioButton*>())
        if (radio->text() == text) return radio;
    return nullptr;
}

TEST(SettingsWindow, ShowsTheStoredDelimiterAndAnyOtherTextAsComma)
{
    const std::vector<std::pair<std::optional<QString>, QString>> cases{
        {std::nullopt, QStringLiteral("Comma (,)")},        {QStringLiteral(";"), QStringLiteral("Semicolon (;)")},
        {QStringLiteral(","), QStringLiteral("Comma (,)")}, {QStringLiteral("|"), QStringLiteral("Comma (,)")},
        {QStringLiteral(""), QStringLiteral("Comma (,)")},
    };
    for (const auto& [stored, shown] : cases) {
        WindowTestWorld world;
        testing::widgetApplication();
        if (stored)
            QSettings(world.settingsFile(), QSettings::IniFormat).setValue(SettingsWindow::delimiterKey, *stored);
        SettingsWindow window(world.settingsFile());
        window.show();
        ASSERT_NE(button(window, shown), nullptr);
        EXPECT_TRUE(button(window, shown)->isChecked()) << shown.toStdString();
        window.close();
        // Showing the window stores nothing.
        const QVariant after =
            QSettings(world.settingsFile(), QSettings::IniFormat).value(SettingsWindow::delimiterKey);
        EXPECT_EQ(after.isValid() ? std::optional<QString>(after.toString()) : std::nullopt, stored);
    }
}

TEST(SettingsWindow, AChoiceIsStoredAtOnceAndTheNextLogUsesIt)
{
    WindowTestWorld world;
    QuorvelViewModel vm(world.dependencies());
    EXPECT_EQ(vm.csvDelimiterPreference(), ",");

    SettingsWindow window(world.settingsFile());
    window.show();
    button(window, QStringLiteral("Semicolon (;)"))->click();
    EXPECT_EQ(vm.csvDelimiterPreference(), ";");
    EXPECT_EQ(QSettings(world.settingsFile(), QSettings::IniFormat).value(SettingsWindow::delimiterKey).toString(),
              ";");

    button(window, QStringLiteral("Comma (,)"))->click();
    EXPECT_EQ(vm.csvDelimiterPreference(), ",");
}

// The window and the log read the stored value the same way, whatever its type: a value
// that is not the text ";" (the bytes ";" among them) is a comma for both.
TEST(SettingsWindow, TheWindowShowsTheDelimiterTheNextLogUses)
{
    const std::vector<QVariant> stored{QStringLiteral(";"), QByteArray(";"), QStringLiteral("; "),
                                       QStringLiteral(","), QVariant(59),    QStringList{QStringLiteral(";")}};
    for (const QVariant& value : stored) {
        WindowTestWorld world;
        QSettings(world.settingsFile(), QSettings::IniFormat).setValue(SettingsWindow::delimiterKey, value);
        QuorvelViewModel vm(world.dependencies());
        SettingsWindow window(world.settingsFile());
        window.show();
        const QRadioButton* comma = button(window, QStringLiteral("Comma (,)"));
        const QRadioButton* semicolon = button(window, QStringLiteral("Semicolon (;)"));
        ASSERT_TRUE(comma && semicolon);
        const QString shown = semicolon->isChecked() ? QStringLiteral(";") : QStringLiteral(",");
        EXPECT_EQ(comma->isChecked(), !semicolon->isChecked());
        EXPECT_EQ(shown, vm.csvDelimiterPreference()) << value.typeName();
        EXPECT_EQ(shown, value.typeId() == QMetaType::QString && value.toString() == ";" ? ";" : ",")
            << value.typeName();
        window.close();
    }
}

TEST(SettingsWindow, ReturnClosesTheWindow)
{
    WindowTestWorld world;
    testing::widgetApplication();
    SettingsWindow window(world.settingsFile());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::keyClick(button(window, QStringLiteral("Comma (,)")), Qt::Key_Return);
    EXPECT_TRUE(testing::spinUntil([&] { return !window.isVisible(); }, 2000));
}

}  // namespace
}  // namespace quorvel
