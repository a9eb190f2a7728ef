// The CSV delimiter preference: its key, its default and the one way it is read and
// written. The view model owns it over its preferences store and hands the same object to
// the settings window; the logging start reads it for every new log, so the window never
// shows a delimiter the next log would not use.
#pragma once

#include "acquisition/CSVDelimiterOption.h"

#include <functional>

class QSettings;

namespace quorvel {

inline constexpr const char* csvDelimiterPreferenceKey = "tech.vandrik.quorvel.csvDelimiter";

class CSVDelimiterPreference {
public:
    // `store` outlives this object. `stored` runs after every store the user makes, so the
    // owner of the store can tell when it no longer reaches its file.
    explicit CSVDelimiterPreference(QSettings& store, std::function<void()> stored = {});

    // Stores "," when the key holds nothing; a value already stored, of any kind, is kept.
    void storeDefaultIfMissing();

    // Read from the store at every call. A semicolon only for a stored text that is exactly
    // ";"; a comma for anything else (nothing stored, another text, or a value that is not
    // text at all, such as the bytes ";"), which stays stored as it is.
    CSVDelimiterOption value() const;
    // Stores the option's text at once and writes it through to the file.
    void setValue(CSVDelimiterOption option);

private:
    QSettings& m_store;
    std::function<void()> m_stored;
};

}  // namespace quorvel
