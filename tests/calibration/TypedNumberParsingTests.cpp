/*
 * Checks parseLocalizedDouble, which reads trimmed text first with the given or default QLocale
 * and then with a pass independent of any locale, plus parseFlowThresholds built on it and the
 * JSON form of a port mapping. Empty, non-finite, overflowing and partly numeric text yields
 * nullopt rather than a value.
 */
#include "calibration/CalibrationPortMappingJson.h"
#include "calibration/TypedNumberParsing.h"

#include "CalibrationTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <optional>

namespace quorvel {
namespace {

// Fixed locales keep the results independent of the machine's settings.
const QLocale english(QLocale::English, QLocale::UnitedStates);
const QLocale german(QLocale::German, QLocale::Germany);

TEST(TypedNumberParsing, LocalizedDouble)
{
    struct Case {
        const char* text;
        QLocale locale;
        std::optional<double> expected;
    };
    // "1,225" is refused in English because the locale pass refuses grouping and the C pass stops
    // at the comma, and "1.000,5" fails in German the same way; the C pass also reads hexadecimal
    // notation, 0x1p-2 being 2^-2 = 0.25.
    const std::vector<Case> cases{
        {"2.5", english, 2.5},
        {"1e3", english, 1000.0},
        {"  3.25\n", english, 3.25},
        {"\t-0.5 ", english, -0.5},
        {"", english, std::nullopt},
        {" \n \t", english, std::nullopt},
        {"inf", english, std::nullopt},
        {"nan", english, std::nullopt},
        {"1e999", english, std::nullopt},
        {"abc", english, std::nullopt},
        {"2.5x", english, std::nullopt},
        {"2,5", german, 2.5},
        {" 1,225 ", german, 1.225},
        // The locale pass refuses grouping, so a decimal point is read by the C pass.
        {"1.225", german, 1.225},
        {"2.5", german, 2.5},
        {"1.000,5", german, std::nullopt},
        {"1,225", english, std::nullopt},
        {"0x1p-2", english, 0.25},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseLocalizedDouble(QString::fromUtf8(c.text), c.locale), c.expected)
            << c.text << " in " << c.locale.name().toStdString();
}

TEST(TypedNumberParsing, DefaultLocaleAndProcessLocale)
{
    // A default-constructed QLocale captures the current default so it can be restored afterwards.
    const QLocale previous;
    QLocale::setDefault(german);
    // Without a locale argument the parser uses QLocale's default, here German.
    EXPECT_EQ(parseLocalizedDouble("2,5"), 2.5);
    EXPECT_EQ(parseLocalizedDouble("1.225"), 1.225);
    QLocale::setDefault(previous);

    // The C pass does not follow the C library's locale either.
    testing::GermanLocaleScope scope;
    QUORVEL_REQUIRE_GERMAN_LOCALE(scope);
    // Even with the C library switched to comma decimals, the C pass still reads a point.
    EXPECT_EQ(parseLocalizedDouble("1.225", english), 1.225);
    EXPECT_EQ(parseLocalizedDouble("1.225", german), 1.225);
}

TEST(TypedNumberParsing, FlowThresholds)
{
    struct Case {
        const char* on;
        const char* off;
        std::optional<FlowThresholds> expected;
    };
    // Both values must parse, off must be at least zero and on strictly greater than off: 3/3,
    // 0/0, 3/-1 and -1/-2 all fail.
    const std::vector<Case> cases{
        {"3", "2", FlowThresholds{3, 2}}, {"2", "0", FlowThresholds{2, 0}}, {"3", "3", std::nullopt},
        {"0", "0", std::nullopt},         {"3", "-1", std::nullopt},        {"x", "2", std::nullopt},
        {"3", "", std::nullopt},          {"-1", "-2", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseFlowThresholds(c.on, c.off, english), c.expected) << c.on << " / " << c.off;
    // Both thresholds are read with the same locale.
    EXPECT_EQ(parseFlowThresholds("3,5", "2,25", german), (FlowThresholds{3.5, 2.25}));
}

TEST(CalibrationPortMappingJson, StoredFormRoundTripsWithoutRangeChecks)
{
    const CalibrationPortMapping mapping{4, 3, 2, 1, 0};
    const QJsonObject object = toJsonObject(mapping);
    // QJsonDocument writes keys alphabetically, and the stored values are the zero-based channels.
    EXPECT_EQ(QJsonDocument(object).toJson(QJsonDocument::Compact),
              R"({"bottom":2,"central":4,"left":1,"right":0,"top":3})");
    EXPECT_EQ(portMappingFromJsonObject(object), mapping);

    const auto parse = [](const char* json) {
        return portMappingFromJsonObject(QJsonDocument::fromJson(json).object());
    };
    // Reading checks only shape: channel 9 is accepted, but a missing key, a fraction or a string
    // gives nullopt.
    EXPECT_EQ(parse(R"({"central":9,"top":1,"bottom":2,"left":3,"right":4})"), (CalibrationPortMapping{9, 1, 2, 3, 4}));
    EXPECT_EQ(parse(R"({"central":0,"top":1,"bottom":2,"left":3})"), std::nullopt);
    EXPECT_EQ(parse(R"({"central":0.5,"top":1,"bottom":2,"left":3,"right":4})"), std::nullopt);
    EXPECT_EQ(parse(R"({"central":"0","top":1,"bottom":2,"left":3,"right":4})"), std::nullopt);
}

}  // namespace
}  // namespace quorvel
