#include "viewmodel/ConsolePrefix.h"

#include <gtest/gtest.h>

#include <optional>

namespace quorvel {
namespace {

// Every area, slot and route the view model writes a scanner's lines with, as the tests of
// those lines and a user searching a saved console expect them.
TEST(ConsolePrefixTest, EachAreaSlotAndRouteOpensTheLineTheSameWay)
{
    struct Case {
        const char16_t* tag;
        int slot;
        std::optional<CommandRoute> route;
        const char* expected;
    };
    const Case cases[] = {
        {u"TX", 0, std::nullopt, "[TX][S1] "},
        {u"TX", 0, CommandRoute::usb, "[TX][S1][USB] "},
        {u"TX", 7, CommandRoute::tcp, "[TX][S8][TCP] "},
        {u"RX", 1, CommandRoute::usb, "[RX][S2][USB] "},
        {u"RX", 2, CommandRoute::tcp, "[RX][S3][TCP] "},
        {u"Serial", 3, CommandRoute::usb, "[Serial][S4][USB] "},
        {u"TCP", 4, std::nullopt, "[TCP][S5] "},
        {u"Connect", 5, std::nullopt, "[Connect][S6] "},
        {u"Reconnect", 6, std::nullopt, "[Reconnect][S7] "},
        {u"Discovery", 0, std::nullopt, "[Discovery][S1] "},
        {u"Tare", 1, std::nullopt, "[Tare][S2] "},
        {u"UI", 2, std::nullopt, "[UI][S3] "},
        {u"Scanner", 3, std::nullopt, "[Scanner][S4] "},
        {u"FW", 7, std::nullopt, "[FW][S8] "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(consolePrefix(c.tag, c.slot, c.route), QString::fromLatin1(c.expected)) << c.expected;
}

TEST(ConsolePrefixTest, SlotsAreNamedFromOne)
{
    EXPECT_EQ(slotLabel(0), QStringLiteral("S1"));
    EXPECT_EQ(slotLabel(7), QStringLiteral("S8"));
}

}  // namespace
}  // namespace quorvel
