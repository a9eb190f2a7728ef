/*
 * Text helpers for the calibration reader: an incremental UTF-8 validator, Unicode white-space
 * trimming on UTF-8 text, and number parsing that follows the C locale whatever the process locale
 * is. Utf8Validator keeps its state between feed() calls, so a sequence split across two pieces is
 * still checked as a whole; isValidUtf8() feeds everything at once.
 */
#include "calibration/CalibrationText.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace quorvel::calibration_text {

bool isValidUtf8(std::string_view bytes)
{
    Utf8Validator validator;
    validator.feed(bytes);
    return validator.complete();
}

bool Utf8Validator::feed(std::string_view bytes)
{
    // Once a feed fails, every later feed returns false.
    if (m_failed) return false;
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = s[i];
        // m_pending counts the continuation bytes still owed, and m_lowest and m_highest bound
        // only the next one; after that byte both return to 0x80 and 0xBF. Example: after E0 the
        // next byte must be A0 to BF, so E0 9F fails.
        if (m_pending > 0) {
            if (c < m_lowest || c > m_highest) return !(m_failed = true);
            m_lowest = 0x80;
            m_highest = 0xBF;
            --m_pending;
            continue;
        }
        if (c < 0x80) continue;
        if (c >= 0xC2 && c <= 0xDF) {
            m_pending = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            m_pending = 2;
            if (c == 0xE0)
                m_lowest = 0xA0;  // overlong
            else if (c == 0xED)
                m_highest = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            m_pending = 3;
            if (c == 0xF0)
                m_lowest = 0x90;  // overlong
            else if (c == 0xF4)
                m_highest = 0x8F;  // above U+10FFFF
        } else {
            // C0, C1, F5 to FF and a stray continuation byte cannot start a sequence.
            return !(m_failed = true);
        }
    }
    return true;
}

namespace {

bool isWhiteSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the scalar that starts at `i`; sets `length` (at least 1).
char32_t decodeAt(std::string_view text, std::size_t i, std::size_t& length)
{
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        length = 1;
        return c;
    }
    // Clamped, so that bytes that are not UTF-8 never lead past the end of the text.
    length = std::min<std::size_t>(c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2, text.size() - i);
    // 0x7F >> length keeps the lead byte's payload bits: 5 for a two-byte lead, 4 for three bytes,
    // 3 for four.
    char32_t value = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return value;
}

// Start of the scalar that ends just before `end`.
std::size_t scalarStartBefore(std::string_view text, std::size_t end)
{
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, stopping at 0, so it never
    // reads before the text; end must be at least 1.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
        --i;
    return i;
}

locale_t cLocale()
{
    // Created once on first use and kept for the life of the process. With it, strtod_l reads '.'
    // as the decimal point under any user locale.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!isWhiteSpace(decodeAt(text, begin, length))) break;
        begin += length;
    }
    std::size_t end = text.size();
    // The back scan stops at begin, so text that is all white space gives an empty view into the
    // same buffer.
    while (end > begin) {
        const std::size_t start = scalarStartBefore(text, end);
        std::size_t length = 0;
        if (!isWhiteSpace(decodeAt(text, start, length))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::optional<double> parseCNumber(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    // strtod would silently skip leading white space, so a field that starts with it is refused
    // here.
    switch (text.front()) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case '\0': return std::nullopt;
    default: break;
    }
    // strtod needs a terminated string; a NUL inside the field stops it early and the
    // length check below refuses the rest.
    char small[64];
    std::string large;
    const char* begin;
    // Fields shorter than 64 bytes are copied to the stack, so common numbers need no allocation.
    if (text.size() < sizeof small) {
        std::copy(text.begin(), text.end(), small);
        small[text.size()] = '\0';
        begin = small;
    } else {
        large.assign(text);
        begin = large.c_str();
    }
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(begin, &end, cLocale());
    const int error = errno;
    // The whole field must be consumed: "1.5x" and "1.5 " both fail.
    if (end != begin + text.size()) return std::nullopt;
    // ERANGE with 0 or infinity means underflow to zero or overflow, and both are refused; an
    // ERANGE result that is neither is kept.
    if (error == ERANGE && (value == 0 || std::isinf(value))) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseCInteger(std::string_view text)
{
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // An empty text or a lone sign is refused.
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number: its range includes INT64_MIN.
    std::int64_t value = 0;
    constexpr std::int64_t minimum = INT64_MIN;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Checks before each step that value * 10 - digit stays at or above INT64_MIN; division
        // truncating toward zero gives the rounding this needs. Example: "-9223372036854775808"
        // ends exactly at INT64_MIN, while "-9223372036854775809" fails.
        if (value < (minimum + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // INT64_MIN has no positive counterpart, so "9223372036854775808" fails here.
        if (value == minimum) return std::nullopt;
        value = -value;
    }
    return value;
}

}  // namespace quorvel::calibration_text
