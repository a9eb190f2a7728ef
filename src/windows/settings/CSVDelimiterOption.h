// The two field delimiters a CSV log can use, in the order the settings window shows them.
#pragma once

#include <QString>

#include <array>
#include <optional>

namespace quorvel {

enum class CSVDelimiterOption { comma, semicolon };

inline constexpr std::array<CSVDelimiterOption, 2> allCSVDelimiterOptions{CSVDelimiterOption::comma,
                                                                          CSVDelimiterOption::semicolon};

// The stored text: "," or ";".
QString rawValue(CSVDelimiterOption option);
// "Comma (,)" or "Semicolon (;)".
QString label(CSVDelimiterOption option);
// Only "," and ";" name an option.
std::optional<CSVDelimiterOption> csvDelimiterOptionFromRaw(const QString& text);

}  // namespace quorvel
