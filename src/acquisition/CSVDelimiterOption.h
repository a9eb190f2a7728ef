// The field delimiter of a CSV log. The preference, the settings window and the log writer
// pass this, never its text, so the stored text is checked in one place only.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quorvel {

enum class CSVDelimiterOption { comma, semicolon };

// In the order the settings window lists them.
inline constexpr std::array<CSVDelimiterOption, 2> allCSVDelimiterOptions{CSVDelimiterOption::comma,
                                                                          CSVDelimiterOption::semicolon};

// The character written between fields.
constexpr char delimiterCharacter(CSVDelimiterOption option)
{
    return option == CSVDelimiterOption::semicolon ? ';' : ',';
}
// The stored text: "," or ";".
std::string_view rawValue(CSVDelimiterOption option);
// "Comma (,)" or "Semicolon (;)".
std::string_view label(CSVDelimiterOption option);
// Only "," and ";" name an option.
std::optional<CSVDelimiterOption> csvDelimiterOptionFromRaw(std::string_view text);

}  // namespace quorvel
