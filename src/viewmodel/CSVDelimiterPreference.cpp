/*
 * Keeps the CSV delimiter choice in a QSettings store under one key, as the option's raw Latin-1
 * text. A missing, non-string or unrecognised value reads as comma, and each write is synced
 * before the optional callback runs.
 */
#include "viewmodel/CSVDelimiterPreference.h"

#include <QSettings>
#include <QString>
#include <QVariant>

namespace quorvel {

namespace {

QString key()
{
    return QLatin1String(csvDelimiterPreferenceKey);
}

}  // namespace

CSVDelimiterPreference::CSVDelimiterPreference(QSettings& store, std::function<void()> stored)
    : m_store(store), m_stored(std::move(stored))
{
}

void CSVDelimiterPreference::storeDefaultIfMissing()
{
    if (!m_store.contains(key())) m_store.setValue(key(), QString::fromLatin1(rawValue(CSVDelimiterOption::comma)));
}

CSVDelimiterOption CSVDelimiterPreference::value() const
{
    const QVariant stored = m_store.value(key());
    // Only a string is parsed; a value of any other stored type reads as comma.
    if (stored.typeId() != QMetaType::QString) return CSVDelimiterOption::comma;
    return csvDelimiterOptionFromRaw(stored.toString().toStdString()).value_or(CSVDelimiterOption::comma);
}

void CSVDelimiterPreference::setValue(CSVDelimiterOption option)
{
    m_store.setValue(key(), QString::fromLatin1(rawValue(option)));
    // Synced first, so anything the callback triggers finds the new value already written.
    m_store.sync();
    if (m_stored) m_stored();
}

}  // namespace quorvel
