// The published scanner firmware: "latest.json" and "manifest.json" of each family's
// folder on the catalogue host, and the rules every part of the application uses for
// firmware versions and firmware download URLs.
#pragma once

#include "scanner/protocol/ScannerModel.h"
#include "services/CatalogueEndpoint.h"
#include "services/FailureReason.h"
#include "services/HttpsFetcher.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvel {

// Lives on the main thread. Its tasks keep what they need (the fetcher and the
// time-outs), so the service may be destroyed while one of them still runs.
class FirmwareCatalogService {
public:
    struct FirmwareInfo {
        ScannerFamily family = ScannerFamily::tm40;  // the catalogue that listed it
        QString version;                             // trimmed, never empty
        QString url;                                 // trimmed, accepted for family
        // Upper-case hex SHA-256 of the image when the catalogue publishes one; the flash
        // refuses an image that does not match it.
        std::optional<QString> sha256;

        // "<family raw>:<version>:<url>"
        QString id() const;
        // Identity goes by family, version and URL.
        bool operator==(const FirmwareInfo& other) const
        {
            return family == other.family && version == other.version && url == other.url;
        }
    };

    struct Catalog {
        QUrl latestURL;
        QUrl manifestURL;
        QString requiredPathPrefix;  // "/tm40/"
    };

    // Largest catalogue document accepted; anything bigger is not a catalogue.
    static constexpr qint64 maxDocumentBytes = 256 * 1024;

    explicit FirmwareCatalogService(CatalogueEndpoint endpoint = CatalogueEndpoint::production(),
                                    CatalogueTimeouts timeouts = {});

    // The recommended image of the family, else the newest manifest entry, else nothing.
    QCoro::Task<std::optional<FirmwareInfo>> latestFirmware(ScannerFamily family);
    // Every valid manifest entry, in document order; empty on any failure.
    QCoro::Task<QList<FirmwareInfo>> firmwareList(ScannerFamily family);
    // The same answers, with why they are absent or empty.
    // A cancelled token ends the requests at once; the answer is then absent.
    QCoro::Task<WithReason<std::optional<FirmwareInfo>>> latestFirmwareWithReason(ScannerFamily family,
                                                                                  QPointer<CancelToken> cancel = {});
    QCoro::Task<WithReason<QList<FirmwareInfo>>> firmwareListWithReason(ScannerFamily family);
    // The entry of the family's "latest.json", if it is valid.
    QCoro::Task<std::optional<FirmwareInfo>> fetchLatestEntry(ScannerFamily family, Catalog catalog);

    const CatalogueEndpoint& endpoint() const { return m_fetcher.endpoint(); }

    static Catalog catalog(ScannerFamily family, const CatalogueEndpoint& endpoint);

    // A document's body as its JSON object, or why it is not one.
    static WithReason<std::optional<QJsonObject>> documentObject(const QByteArray& body);
    // Case-insensitive key lookup: the value of the first candidate key present.
    static std::optional<QJsonValue> value(const QStringList& forAnyKey, const QJsonObject& in);
    // One "latest.json" object or manifest element as a FirmwareInfo, or nothing.
    static std::optional<FirmwareInfo> firmwareInfo(const QJsonObject& from, ScannerFamily family,
                                                    const CatalogueEndpoint& endpoint);

    // Whether the text names an image of the family on the catalogue host.
    static bool isValidFirmwareURL(const QString& text, ScannerFamily family,
                                   const CatalogueEndpoint& endpoint = CatalogueEndpoint::production());
    // The URL that is downloaded for an accepted text (trimmed and parsed once, so the
    // address that was checked is the address that is fetched); nothing when refused.
    static std::optional<QUrl> firmwareDownloadURL(const QString& text, ScannerFamily family,
                                                   const CatalogueEndpoint& endpoint);

    // Two to four dot-separated non-negative integers, or nothing.
    static std::optional<QList<qint64>> parseFirmwareVersion(const QString& text);
    // True only when both parse and the candidate is greater, missing parts counting as 0.
    static bool isFirmwareVersion(const QString& candidate, const QString& newerThan);
    // The first entry with the greatest parsable version.
    static std::optional<FirmwareInfo> newestFirmware(const QList<FirmwareInfo>& in);

private:
    static QCoro::Task<WithReason<std::optional<QJsonObject>>> fetchObject(HttpsFetcher fetcher, QUrl url,
                                                                           std::chrono::milliseconds timeout);
    static QCoro::Task<WithReason<std::optional<FirmwareInfo>>> fetchLatestEntryWith(HttpsFetcher fetcher,
                                                                                     CatalogueTimeouts timeouts,
                                                                                     ScannerFamily family,
                                                                                     Catalog catalog);
    static QCoro::Task<WithReason<QList<FirmwareInfo>>> firmwareListWith(HttpsFetcher fetcher,
                                                                         CatalogueTimeouts timeouts,
                                                                         ScannerFamily family);
    static QCoro::Task<WithReason<std::optional<FirmwareInfo>>> latestFirmwareWith(HttpsFetcher fetcher,
                                                                                   CatalogueTimeouts timeouts,
                                                                                   ScannerFamily family);

    HttpsFetcher m_fetcher;
    CatalogueTimeouts m_timeouts;
};

// Hashes what equality compares: family, version and URL.
size_t qHash(const FirmwareCatalogService::FirmwareInfo& info, size_t seed = 0);

// Serves the view model's per-scanner firmware check.
class FirmwareAvailabilityService {
public:
    struct UpdateCheck {
        std::optional<QString> latestVersion;
        bool isNewer = false;
        // Why latestVersion is absent, when the catalogue could not tell.
        QString failureReason;
    };

    explicit FirmwareAvailabilityService(CatalogueEndpoint endpoint = CatalogueEndpoint::production(),
                                         CatalogueTimeouts timeouts = {});

    FirmwareCatalogService& catalog() { return m_catalog; }

    // A cancelled token ends the check's requests at once (no latest version then).
    QCoro::Task<UpdateCheck> checkForUpdate(ScannerFamily family, QString currentVersion,
                                            QPointer<CancelToken> cancel = {});

private:
    FirmwareCatalogService m_catalog;
};

}  // namespace quorvel
