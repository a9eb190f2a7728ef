#include "scanner/protocol/PrintfNumberText.h"

#include <charconv>
#include <cmath>

namespace quorvel {

namespace {

// std::to_chars with a precision converts as printf does in the "C" locale, without
// reading the process locale.
void appendPrintf(std::string& out, double value, std::chars_format format, int precision)
{
    if (std::isnan(value)) {
        out += printfNanText;
        return;
    }
    // A double in fixed notation needs at most 309 integer digits.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
    out.append(buffer, result.ptr);
}

}  // namespace

void appendPrintfFixed(std::string& out, double value, int precision)
{
    appendPrintf(out, value, std::chars_format::fixed, precision);
}

std::string printfFixed(double value, int precision)
{
    std::string out;
    appendPrintfFixed(out, value, precision);
    return out;
}

std::string printfGeneral(double value, int precision)
{
    std::string out;
    appendPrintf(out, value, std::chars_format::general, precision);
    return out;
}

}  // namespace quorvel
