// A file-system failure of the calibration reader or library folder. It keeps the
// operating system's error code and reads as one full sentence naming the file, so
// callers can show it unchanged like a CalibrationError.
#pragma once

#include <string>
#include <system_error>

namespace quorvel {

class CalibrationFileSystemError : public std::system_error {
public:
    // `action` is a short phrase such as "Could not read \"Probe.csv\"".
    CalibrationFileSystemError(int errnoValue, const std::string& action)
        : std::system_error(errnoValue, std::generic_category()), m_message(action + ": " + code().message() + ".")
    {
    }

    const char* what() const noexcept override { return m_message.c_str(); }
    std::string errorDescription() const { return m_message; }

private:
    std::string m_message;
};

}  // namespace quorvel
