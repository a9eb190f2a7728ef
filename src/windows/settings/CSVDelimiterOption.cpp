/*
 * Maps each delimiter option to its stored text and its label, and parses stored text by comparing
 * it with every option's text.
 */
#include "windows/settings/CSVDelimiterOption.h"

namespace quorvel {

QString rawValue(CSVDelimiterOption option)
{
    return option == CSVDelimiterOption::semicolon ? QStringLiteral(";") : QStringLiteral(",");
}

QString label(CSVDelimiterOption option)
{
    return option == CSVDelimiterOption::semicolon ? QStringLiteral("Semicolon (;)") : QStringLiteral("Comma (,)");
}

std::optional<CSVDelimiterOption> csvDelimiterOptionFromRaw(const QString& text)
{
    // Only an exact match counts, so empty or padded text gives nullopt.
    for (const CSVDelimiterOption option : allCSVDelimiterOptions)
        if (rawValue(option) == text) return option;
    return std::nullopt;
}

}  // namespace quorvel
