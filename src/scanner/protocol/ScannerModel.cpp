/*
 * Converts families to text and back, and builds and compares scanner identity keys. All of this
 * uses ASCII-only trimming and upper-casing, so the results do not depend on locale.
 * static_asserts tie each rate table's rows to its identifiers, and that is what lets
 * sampleRateFor index by identifier. Control commands map to their wire codes and their console
 * labels.
 */
#include "scanner/protocol/ScannerModel.h"

#include <algorithm>

namespace quorvel {

std::string_view rawValue(ScannerFamily family)
{
    return family == ScannerFamily::tm40 ? "tm40" : "tm50";
}

std::string_view displayName(ScannerFamily family)
{
    return family == ScannerFamily::tm40 ? "TM-40" : "TM-50";
}

std::optional<ScannerFamily> scannerFamilyFromRaw(std::string_view raw)
{
    if (raw == "tm40") return ScannerFamily::tm40;
    if (raw == "tm50") return ScannerFamily::tm50;
    return std::nullopt;
}

namespace {

// ASCII only and independent of the process locale: the Qt application sets the user's
// locale, and in a single-byte one (Turkish, say) toupper('i') is not 'I'; a scanner's
// key must not change with the user's language settings.
char asciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), asciiUpper);
    return s;
}

// Trims white space and line breaks, then upper-cases.
std::string normalised(const std::string& s)
{
    auto begin = std::find_if_not(s.begin(), s.end(), isAsciiSpace);
    // The reverse scan stops at begin, so an all-space string comes out empty. "  ab\r\n" becomes
    // "AB".
    auto end = std::find_if_not(s.rbegin(), std::string::const_reverse_iterator(begin), isAsciiSpace).base();
    return upper(std::string(begin, end));
}

bool endsWith(const std::string& s, const std::string& suffix)
{
    // Checking the size first keeps the offset passed to compare from underflowing.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::optional<std::string> ScannerIdentity::stableKey() const
{
    // The canonical ID takes precedence, and an empty one counts as absent. It is upper-cased but
    // not trimmed, so tm50 with "abc" gives "tm50:uid:ABC".
    if (canonicalID && !canonicalID->empty()) return std::string(rawValue(family)) + ":uid:" + upper(*canonicalID);
    return usbKey();
}

std::optional<std::string> ScannerIdentity::usbKey() const
{
    if (usbSerialNumber && !usbSerialNumber->empty())
        return std::string(rawValue(family)) + ":usb:" + upper(*usbSerialNumber);
    return std::nullopt;
}

bool ScannerIdentity::matches(const std::optional<std::string>& serialNumber) const
{
    if (!serialNumber) return false;
    const std::string arg = normalised(*serialNumber);
    if (arg.empty()) return false;
    if (canonicalID) {
        const std::string id = normalised(*canonicalID);
        if (!id.empty()) {
            // For a 24-digit ID ending "01234567", last8 is "01234567". A shorter ID is used
            // whole.
            const std::string last8 = id.size() > 8 ? id.substr(id.size() - 8) : id;
            // There are three ways to match. The text equals the ID, the ID ends with the text
            // ("01234567" matches), or the text ends with the ID's last eight digits ("SN01234567"
            // matches).
            if (id == arg || endsWith(id, arg) || endsWith(arg, last8)) return true;
        }
    }
    if (usbSerialNumber) {
        const std::string usb = normalised(*usbSerialNumber);
        // When a non-empty USB serial number is known, only an exact match against it counts,
        // after trimming and upper-casing.
        if (!usb.empty()) return usb == arg;
    }
    return false;
}

std::string SerialScannerDevice::displayName() const
{
    std::string text = std::string(quorvel::displayName(family)) + " " + calloutPath;
    // The serial suffix appears only when the serial number is non-empty.
    if (usbSerialNumber && !usbSerialNumber->empty()) text += " (SN: " + *usbSerialNumber + ")";
    return text;
}

namespace {

// Pickers and decoders index these tables by identifier.
template <std::size_t N>
constexpr bool identifiersAreRows(const std::array<ScannerRate, N>& rates)
{
    // This must hold for every row, or the indexing in sampleRateFor would return the wrong rate.
    for (std::size_t row = 0; row < N; ++row)
        if (rates[row].identifier != row) return false;
    return true;
}
static_assert(identifiersAreRows(tm40SampleRates));
static_assert(identifiersAreRows(tm50SampleRates));
static_assert(identifiersAreRows(tm50CanPressureRates));

}  // namespace

std::optional<ScannerRate> sampleRateFor(ScannerFamily family, std::uint8_t identifier)
{
    const auto& rates = family == ScannerFamily::tm40 ? tm40SampleRates : tm50SampleRates;
    // Identifiers past the last row, 5 or more here, give nothing instead of reading out of
    // bounds.
    if (identifier >= rates.size()) return std::nullopt;
    return rates[identifier];
}

std::uint16_t code(ScannerControlCommand command)
{
    switch (command) {
    // Starting a stream uses a different code for each route. The other commands have one code
    // each.
    case ScannerControlCommand::startStreamUSB: return 0x0011;
    case ScannerControlCommand::startStreamTCP: return 0x0001;
    case ScannerControlCommand::stopStream: return 0x0002;
    case ScannerControlCommand::requestDeviceInfo: return 0x0004;
    case ScannerControlCommand::requestDeviceStatus: return 0x0005;
    }
    return 0;
}

std::string_view label(ScannerControlCommand command)
{
    switch (command) {
    case ScannerControlCommand::startStreamUSB: return "START_STREAM_USB";
    case ScannerControlCommand::startStreamTCP: return "START_STREAM_TCP";
    case ScannerControlCommand::stopStream: return "STOP_STREAM";
    case ScannerControlCommand::requestDeviceInfo: return "REQ_DEV_INFO";
    case ScannerControlCommand::requestDeviceStatus: return "REQ_DEV_STATUS";
    }
    return {};
}

}  // namespace quorvel
