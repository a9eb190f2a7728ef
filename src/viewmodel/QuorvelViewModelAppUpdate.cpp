// The application update prompt: the running version, the version comparison and the
// alert that offers the download page once per launch.
#include "viewmodel/QuorvelViewModel.h"

#include <QCoreApplication>

#include <limits>

namespace quorvel {

// Reads the running version, compares dotted versions and offers the download page.
// parseAppVersion splits on dots into signed 64-bit parts and fails as a whole on any bad part.
// isAppVersionOlderThan compares two parsed lists from the left. showAppUpdateAlert builds its
// address with appDownloadPageUrl and opens it only on the first button. An unset application
// version reads as "0.0.0".
QString QuorvelViewModel::currentAppVersion()
{
    const QString version = QCoreApplication::applicationVersion().trimmed();
    return version.isEmpty() ? QStringLiteral("0.0.0") : version;
}

// Each part is an optional sign and base-10 digits that fit a 64-bit integer.
std::optional<std::vector<qlonglong>> QuorvelViewModel::parseAppVersion(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    std::vector<qlonglong> parts;
    for (const QString& piece : trimmed.split(QLatin1Char('.'))) {
        qsizetype start = 0;
        bool negative = false;
        if (!piece.isEmpty() && (piece[0] == QLatin1Char('+') || piece[0] == QLatin1Char('-'))) {
            negative = piece[0] == QLatin1Char('-');
            start = 1;
        }
        // Rejects an empty piece, as in "1..2" or "1.", and a lone sign, and either fails the
        // whole version.
        if (start >= piece.size()) return std::nullopt;
        qulonglong magnitude = 0;
        for (qsizetype i = start; i < piece.size(); ++i) {
            const char16_t c = piece[i].unicode();
            if (c < u'0' || c > u'9') return std::nullopt;
            magnitude = magnitude * 10 + (c - u'0');
            // A negative part may reach one past the largest qlonglong, so "-9223372036854775808"
            // parses while "9223372036854775808" does not.
            if (magnitude > static_cast<qulonglong>(std::numeric_limits<qlonglong>::max()) + (negative ? 1 : 0))
                return std::nullopt;
        }
        parts.push_back(negative ? static_cast<qlonglong>(0 - magnitude) : static_cast<qlonglong>(magnitude));
    }
    return parts;
}

bool QuorvelViewModel::isAppVersionOlderThan(const QString& current, const QString& latest)
{
    const auto a = parseAppVersion(current);
    const auto b = parseAppVersion(latest);
    // Unparsable text on either side never counts as older.
    if (!a || !b) return false;
    // Missing parts count as zero: "1.2" equals "1.2.0" and is older than "1.2.1". Parts compare
    // as numbers, so "1.9" is older than "1.10".
    for (std::size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
        const qlonglong x = i < a->size() ? (*a)[i] : 0;
        const qlonglong y = i < b->size() ? (*b)[i] : 0;
        if (x != y) return x < y;
    }
    return false;
}

QUrl QuorvelViewModel::appDownloadPageUrl()
{
    return QUrl(QStringLiteral("https://") + QStringLiteral(QUORVEL_DOWNLOAD_PAGE_HOST).toLower() +
                QStringLiteral("/docs/start/downloads/pressure-scanner/"));
}

QCoro::Task<> QuorvelViewModel::showAppUpdateAlert(QString latestVersion)
{
    const QUrl page = appDownloadPageUrl();
    AlertRequest alert;
    alert.style = AlertRequest::Style::informational;
    alert.title = QStringLiteral("Quorvel Update Available");
    alert.text = QStringLiteral("There is a new version of Quorvel available (v") + latestVersion +
                 QStringLiteral(").\n\nPlease visit:\n") + page.toString();
    alert.buttons = {QStringLiteral("Visit Download Page"), QStringLiteral("Later")};
    // The presenter and the opener are held here: the model may go while the alert is open.
    const auto alerts = m_deps.alerts;
    const auto opener = m_deps.urlOpener;
    // Button 0 is "Visit Download Page"; any other answer, or an invalid address, opens nothing.
    const int chosen = co_await alerts->present(alert);
    if (chosen == 0 && page.isValid()) opener->open(page);
}

}  // namespace quorvel
