// Environment variables set for the life of the object; what was there before comes back.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QString>

namespace quorvel::testing {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    // Only the first set of a name saves what it held; later sets of the same name keep that first
    // value, so the destructor brings back the state from before the object touched it. A variable
    // that was unset is saved as a null array.
    void set(const char* name, const QString& value)
    {
        if (!m_saved.contains(name))
            m_saved.insert(name, qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray());
        qputenv(name, QFile::encodeName(value));
    }
    ~ScopedEnvironment()
    {
        for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
            // A null saved value marks a variable that was unset before: it is removed again
            // rather than set.
            if (it.value().isNull())
                qunsetenv(it.key().constData());
            else
                qputenv(it.key().constData(), it.value());
        }
    }

private:
    QMap<QByteArray, QByteArray> m_saved;
};

}  // namespace quorvel::testing
