// Numbers as C's printf writes them, whatever the process locale: the log file and the
// screen share these.
#include "scanner/protocol/PrintfNumberText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

namespace quorvel {
namespace {

TEST(PrintfNumberText, RoundsAsPrintfWithAPointWhateverTheLocale)
{
    struct Case {
        double value;
        int precision;
        bool general;
        const char* text;
    };
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {12.345f, 2, false, "12.35"},  // the float's own value, 12.3450002670288..., rounds up
        {-3.1, 2, false, "-3.10"},
        {-0.004, 2, false, "-0.00"},
        {-0.04, 1, false, "-0.0"},
        {1.225, 6, false, "1.225000"},
        {1234567.0, 3, false, "1234567.000"},
        // Exact ties go to the even digit, as printf does (a rounding of its own would give
        // 200.3, 0.13, -0.3 and 1.13).
        {200.25, 1, false, "200.2"},
        {200.75, 1, false, "200.8"},
        {0.125, 2, false, "0.12"},
        {-0.25, 1, false, "-0.2"},
        {2.5, 0, false, "2"},
        {1.125, 3, true, "1.12"},
        {1.225, 3, true, "1.23"},  // no tie: the double lies above 1.225
        {3.0, 3, true, "3"},
        {0.000123456, 3, true, "0.000123"},
        {123456.0, 3, true, "1.23e+05"},
        {inf, 2, false, "inf"},
        {-inf, 3, false, "-inf"},
        {nan, 2, false, "nan"},
        {-nan, 3, false, "nan"},
        {-nan, 3, true, "nan"},
    };
    const char* german = std::setlocale(LC_ALL, "de_DE.UTF-8");
    for (const Case& c : cases) {
        const std::string text = c.general ? printfGeneral(c.value, c.precision) : printfFixed(c.value, c.precision);
        EXPECT_EQ(text, c.text) << c.value << (c.general ? " %g" : " %f") << " precision " << c.precision;
    }
    std::string appended = "x";
    appendPrintfFixed(appended, 200.25, 1);
    EXPECT_EQ(appended, "x200.2");
    std::setlocale(LC_ALL, "C");
    if (!german) GTEST_SKIP() << "de_DE.UTF-8 locale not installed; checked in the C locale only";
}

}  // namespace
}  // namespace quorvel
