// Preferences: loaded once at construction, each written back the moment its property
// changes. QSettings keeps numbers and Booleans as text in its file, so a value read back
// is a string and is converted here, strictly: a text that is not a number is skipped.
#include "viewmodel/QuorvelViewModel.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <cmath>
#include <set>

namespace quorvel {

namespace {

// A stored number, typed (written in this run) or as the text QSettings reads back.
std::optional<double> storedNumber(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return value.toDouble();
    case QMetaType::QString: {
        bool ok = false;
        const double number = QLocale::c().toDouble(value.toString(), &ok);
        if (ok) return number;
        return std::nullopt;
    }
    default: return std::nullopt;
    }
}

// A stored Boolean as the platform reads any value as one: numbers are true unless 0; a
// text is true when it starts with y, Y, t, T or a non-zero number.
bool storedBool(const QVariant& value)
{
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    if (const auto number = storedNumber(value)) return *number != 0;
    const QString text = value.toString().trimmed();
    if (text.isEmpty()) return false;
    const QChar first = text.front().toLower();
    return first == QLatin1Char('y') || first == QLatin1Char('t');
}

bool isFinitePositive(double value)
{
    return std::isfinite(value) && value > 0;
}

}  // namespace

QString QuorvelViewModel::preferenceKey(const char* name) const
{
    return QLatin1String(preferencePrefix) + QLatin1String(name);
}

void QuorvelViewModel::loadPreferences()
{
    QSettings& settings = *m_settings;
    setLogFolderPath(settings.value(preferenceKey("lastLogFolder")).toString());

    // Taken as it is, never looked up here: the folder may lie on a share that does not
    // answer. The chooser looks it up off the window's thread when it opens.
    if (const QVariant importFolder = settings.value(preferenceKey("calibration.lastImportFolder"));
        importFolder.typeId() == QMetaType::QString && QDir::isAbsolutePath(importFolder.toString())) {
        m_lastImportFolder = importFolder.toString();
    }

    if (const auto density = storedNumber(settings.value(preferenceKey("calibration.airDensity")));
        density && isFinitePositive(*density)) {
        setCalibrationAirDensityKgPerM3(*density);
    }

    const auto flowOn = storedNumber(settings.value(preferenceKey("calibration.flowOnX")));
    const auto flowOff = storedNumber(settings.value(preferenceKey("calibration.flowOffX")));
    if (flowOn && flowOff && isFinitePositive(*flowOn) && std::isfinite(*flowOff) && *flowOff >= 0 &&
        *flowOn > *flowOff) {
        setCalibrationFlowOnXPa(*flowOn);
        setCalibrationFlowOffXPa(*flowOff);
    }

    const QVariant autoScale = settings.value(preferenceKey("calibration.chart.autoScale"));
    if (autoScale.isValid()) setCalibrationChartAutoScale(storedBool(autoScale));

    const auto angleMin = storedNumber(settings.value(preferenceKey("calibration.chart.angleMin")));
    const auto angleMax = storedNumber(settings.value(preferenceKey("calibration.chart.angleMax")));
    const auto velocityMin = storedNumber(settings.value(preferenceKey("calibration.chart.velocityMin")));
    const auto velocityMax = storedNumber(settings.value(preferenceKey("calibration.chart.velocityMax")));
    if (angleMin && angleMax && velocityMin && velocityMax && std::isfinite(*angleMin) && std::isfinite(*angleMax) &&
        std::isfinite(*velocityMin) && std::isfinite(*velocityMax) && *angleMin < *angleMax &&
        *velocityMin < *velocityMax) {
        setCalibrationChartAngleMin(*angleMin);
        setCalibrationChartAngleMax(*angleMax);
        setCalibrationChartVelocityMin(*velocityMin);
        setCalibrationChartVelocityMax(*velocityMax);
    }

    loadPortMappings();
}

void QuorvelViewModel::loadPortMappings()
{
    const QVariant stored = m_settings->value(preferenceKey("calibration.portMappings"));
    if (!stored.isValid()) return;
    const QByteArray data =
        stored.typeId() == QMetaType::QByteArray ? stored.toByteArray() : stored.toString().toUtf8();
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isObject()) return;

    // The data must be an object of arrays of integers as a whole; only then are the
    // members checked one by one.
    const QJsonObject object = document.object();
    std::map<std::string, std::vector<double>> decoded;
    for (auto member = object.begin(); member != object.end(); ++member) {
        if (!member.value().isArray()) return;
        std::vector<double> channels;
        for (const QJsonValue& channel : member.value().toArray()) {
            if (!channel.isDouble() || std::trunc(channel.toDouble()) != channel.toDouble()) return;
            channels.push_back(channel.toDouble());
        }
        decoded.emplace(member.key().toStdString(), std::move(channels));
    }

    PortMappings mappings;
    for (const auto& [hash, channels] : decoded) {
        if (channels.size() != 5) continue;
        std::set<double> distinct(channels.begin(), channels.end());
        const bool inRange = std::all_of(channels.begin(), channels.end(), [](double c) { return c >= 0 && c <= 7; });
        if (!inRange || distinct.size() != 5) continue;
        CalibrationPortMapping mapping;
        mapping.central = static_cast<int>(channels[0]);
        mapping.top = static_cast<int>(channels[1]);
        mapping.bottom = static_cast<int>(channels[2]);
        mapping.left = static_cast<int>(channels[3]);
        mapping.right = static_cast<int>(channels[4]);
        mappings.emplace(hash, mapping);
    }
    m_calibrationPortMappingsByHash = std::move(mappings);
}

void QuorvelViewModel::saveCalibrationPortMappings()
{
    QJsonObject object;
    for (const auto& [hash, mapping] : m_calibrationPortMappingsByHash) {
        object.insert(QString::fromStdString(hash),
                      QJsonArray{mapping.central, mapping.top, mapping.bottom, mapping.left, mapping.right});
    }
    storePreference("calibration.portMappings", QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void QuorvelViewModel::logFolderPathDidChange()
{
    if (!m_logFolderPath.trimmed().isEmpty()) {
        storePreference("lastLogFolder", m_logFolderPath);
        return;
    }
    m_settings->remove(preferenceKey("lastLogFolder"));
    savePreferences();
}

void QuorvelViewModel::setLastImportFolder(const QString& folder)
{
    m_lastImportFolder = folder;
    storePreference("calibration.lastImportFolder", folder);
}

void QuorvelViewModel::airDensityDidChange()
{
    if (!isFinitePositive(m_calibrationAirDensityKgPerM3)) return;
    storePreference("calibration.airDensity", m_calibrationAirDensityKgPerM3);
    pushCalibrationSettingsToAll(true, false);
}

void QuorvelViewModel::flowOnDidChange()
{
    storePreference("calibration.flowOnX", m_calibrationFlowOnXPa);
    pushCalibrationSettingsToAll(true, true);
}

void QuorvelViewModel::flowOffDidChange()
{
    storePreference("calibration.flowOffX", m_calibrationFlowOffXPa);
    pushCalibrationSettingsToAll(true, true);
}

void QuorvelViewModel::chartAutoScaleDidChange()
{
    storePreference("calibration.chart.autoScale", m_calibrationChartAutoScale);
}

void QuorvelViewModel::chartAngleMinDidChange()
{
    storePreference("calibration.chart.angleMin", m_calibrationChartAngleMin);
}

void QuorvelViewModel::chartAngleMaxDidChange()
{
    storePreference("calibration.chart.angleMax", m_calibrationChartAngleMax);
}

void QuorvelViewModel::chartVelocityMinDidChange()
{
    storePreference("calibration.chart.velocityMin", m_calibrationChartVelocityMin);
}

void QuorvelViewModel::chartVelocityMaxDidChange()
{
    storePreference("calibration.chart.velocityMax", m_calibrationChartVelocityMax);
}

// A preferences file that cannot be written (a read-only folder, a file that is a folder)
// loses every change at the quit without a word from QSettings. The user is told once, on
// the console and in the main window's status line: at start-up, or at the first change
// that could not be saved when the folder went away later.
void QuorvelViewModel::warnIfPreferencesCannotBeSaved()
{
    if (m_hasWarnedPreferencesUnsaved) return;
    if (m_settings->isWritable() && m_settings->status() != QSettings::AccessError) return;
    m_hasWarnedPreferencesUnsaved = true;
    consoleWarning(QStringLiteral("[Settings] Settings cannot be saved to ") + m_settings->fileName() +
                   QStringLiteral(": changes made now are lost when Quorvel quits."));
}

void QuorvelViewModel::savePreferences()
{
    m_settings->sync();
    warnIfPreferencesCannotBeSaved();
}

void QuorvelViewModel::storePreference(const char* name, const QVariant& value)
{
    m_settings->setValue(preferenceKey(name), value);
    savePreferences();
}

}  // namespace quorvel
