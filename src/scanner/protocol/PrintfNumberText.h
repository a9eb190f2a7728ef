// Numbers as C's printf writes them in the "C" locale, whatever the process locale (a Qt
// application switches LC_NUMERIC to the user's): the exact binary value rounded to the
// precision with ties to even ("%.1f" of 200.25 is "200.2"), and "." as the decimal point.
// The log file and every number on screen go through here, so a value reads the same in
// both. Any NaN prints "nan" (without a sign), the infinities "inf" and "-inf".
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The text printed for every NaN, whatever its sign bit.
inline constexpr std::string_view printfNanText = "nan";

// "%.<precision>f", appended.
void appendPrintfFixed(std::string& out, double value, int precision);
// "%.<precision>f".
std::string printfFixed(double value, int precision);
// "%.<precision>g".
std::string printfGeneral(double value, int precision);

}  // namespace quorvel
