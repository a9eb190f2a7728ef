// Text rules shared by the calibration reader, the library folder and the typed-number
// parsing. Number text is always read with the C rules, whatever locale the process runs
// under, so a calibration file means the same on every machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::calibration_text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncation.
bool isValidUtf8(std::string_view bytes);

// The same check over bytes that arrive in pieces (a file read as a stream): a sequence
// may be split between two pieces.
class Utf8Validator {
public:
    // False once the bytes so far cannot be the start of UTF-8 text; it stays false.
    bool feed(std::string_view bytes);
    // The bytes fed so far are UTF-8 text, with no sequence left open.
    bool complete() const { return !m_failed && m_pending == 0; }
    bool failed() const { return m_failed; }

private:
    int m_pending = 0;              // continuation bytes still due
    unsigned char m_lowest = 0x80;  // bounds of the next continuation byte
    unsigned char m_highest = 0xBF;
    bool m_failed = false;
};

// Removes Unicode white space and line breaks (the White_Space property) from both ends
// of UTF-8 text; bytes that are not UTF-8 are kept and never read past the end.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// One C-locale strtod number filling the whole text: no leading white space or NUL,
// nothing after it; overflow and underflow to zero are refused. inf and nan are accepted
// here and left for the caller to refuse where a finite value is needed.
std::optional<double> parseCNumber(std::string_view text);

// A decimal integer with an optional sign, digits only, within the signed 64-bit range.
std::optional<std::int64_t> parseCInteger(std::string_view text);

}  // namespace quorvel::calibration_text
