/*
 * Maps each delimiter option to its stored text and its label, and parses stored text back by
 * comparing it with every option's raw value, returning nothing when none matches.
 */
#include "acquisition/CSVDelimiterOption.h"

namespace quorvel {

std::string_view rawValue(CSVDelimiterOption option)
{
    return option == CSVDelimiterOption::semicolon ? ";" : ",";
}

std::string_view label(CSVDelimiterOption option)
{
    return option == CSVDelimiterOption::semicolon ? "Semicolon (;)" : "Comma (,)";
}

std::optional<CSVDelimiterOption> csvDelimiterOptionFromRaw(std::string_view text)
{
    for (const CSVDelimiterOption option : allCSVDelimiterOptions)
        if (rawValue(option) == text) return option;
    return std::nullopt;
}

}  // namespace quorvel
