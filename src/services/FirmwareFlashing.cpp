#include "services/DfuUtilityService.h"

#include "services/FirmwareCatalogService.h"
#include "services/HttpsFetcher.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUuid>

namespace quorvel {

namespace {

const QString timeoutLine = QStringLiteral("dfu-util timed out and was terminated.");
const QString successMarker = QStringLiteral("File downloaded successfully");

DfuUtilityService::FlashResult failed(const QString& log)
{
    return DfuUtilityService::FlashResult{false, log};
}

DfuUtilityService::FlashResult exception(const QString& description)
{
    return failed(QStringLiteral("Exception: ") + description);
}

}  // namespace

std::optional<FirmwareUpdateValidationError> DfuUtilityService::validate(ScannerFamily family,
                                                                         const QString& firmwareURL,
                                                                         const DfuDeviceObservation& target,
                                                                         const CatalogueEndpoint& endpoint)
{
    if (target.family != family)
        return FirmwareUpdateValidationError::familyMismatch;
    if (!FirmwareCatalogService::isValidFirmwareURL(firmwareURL, family, endpoint))
        return FirmwareUpdateValidationError::invalidFirmwareURL;
    if (target.alternateSetting != 0)
        return FirmwareUpdateValidationError::ambiguousTarget;
    if (!target.serialNumber.trimmed().isEmpty() || !target.devicePath.trimmed().isEmpty())
        return std::nullopt;
    return FirmwareUpdateValidationError::ambiguousTarget;
}

std::optional<FirmwareUpdateValidationError> DfuUtilityService::validate(ScannerFamily family,
                                                                         const QString& firmwareURL,
                                                                         const DfuDeviceObservation& target) const
{
    return validate(family, firmwareURL, target, m_shared->settings.endpoint);
}

QStringList DfuUtilityService::flashArguments(const DfuDeviceObservation& target, const QString& imagePath)
{
    QStringList arguments{QStringLiteral("-d"), QStringLiteral("0483:df11")};
    if (!target.serialNumber.trimmed().isEmpty())
        arguments << QStringLiteral("-S") << target.serialNumber;
    else
        arguments << QStringLiteral("-p") << target.devicePath;
    arguments << QStringLiteral("-a") << QStringLiteral("0") << QStringLiteral("-s")
              << QStringLiteral("0x08020000:leave") << QStringLiteral("-D") << imagePath;
    return arguments;
}

QCoro::Task<DfuUtilityService::FlashResult> DfuUtilityService::flashFirmware(ScannerFamily family, QString firmwareURL,
                                                                             DfuDeviceObservation target,
                                                                             ProgressCallback progress,
                                                                             std::optional<QString> expectedSha256)
{
    return flashFirmware(m_shared, family, std::move(firmwareURL), std::move(target), std::move(progress),
                         std::move(expectedSha256));
}

QCoro::Task<DfuUtilityService::FlashResult> DfuUtilityService::flashFirmware(SharedPtr shared, ScannerFamily family,
                                                                             QString firmwareURL,
                                                                             DfuDeviceObservation target,
                                                                             ProgressCallback progress,
                                                                             std::optional<QString> expectedSha256)
{
    const Settings& settings = shared->settings;
    if (const std::optional<FirmwareUpdateValidationError> error =
            validate(family, firmwareURL, target, settings.endpoint))
        co_return failed(errorDescription(*error));

    const std::optional<QString> executable = locateExecutable(settings);
    if (!executable)
        co_return failed(QStringLiteral("Error: dfu-util not found."));

    // No cancel token anywhere in a flash: once started it finishes or runs into its time
    // limit. (Named, not a braced temporary: GCC 12 mishandles those inside co_await.)
    const QPointer<CancelToken> uncancellable;

    // The device may have gone, or come back under another path, since it was chosen.
    std::optional<DfuDeviceObservation> refound;
    const QList<DfuDeviceObservation> listing = co_await listDevices(shared, uncancellable);
    for (const DfuDeviceObservation& observation : listing) {
        if (observation.identityKey() == target.identityKey() && observation.family == family) {
            refound = observation;
            break;
        }
    }
    if (!refound)
        co_return failed(errorDescription(FirmwareUpdateValidationError::targetDisconnected));

    // A private folder (owner-only) that takes the image with it on every way out.
    const QString root = settings.temporaryRoot.isEmpty() ? QDir::tempPath() : settings.temporaryRoot;
    QTemporaryDir folder(QDir(root).filePath(QStringLiteral("Quorvel-XXXXXX")));
    if (!folder.isValid())
        co_return exception(QStringLiteral("Cannot create a temporary folder for the firmware image: %1.")
                                .arg(folder.errorString()));
    const QString imagePath = folder.filePath(
        QStringLiteral("Quorvel-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".bin"));

    // The address that was validated is the address that is downloaded.
    const std::optional<QUrl> url =
        FirmwareCatalogService::firmwareDownloadURL(firmwareURL, family, settings.endpoint);
    if (!url)
        co_return exception(errorDescription(FirmwareUpdateValidationError::invalidFirmwareURL));

    if (progress)
        co_await progress(QStringLiteral("Downloading firmware..."));

    // Every redirect hop must itself be a firmware URL of this family. (A named rule: GCC 12
    // destroys a temporary with non-trivial captures twice inside a co_await expression.)
    HttpsFetcher::RedirectRule hopRule = [endpoint = settings.endpoint, family](const QUrl& hop) {
        return FirmwareCatalogService::isValidFirmwareURL(hop.toString(QUrl::FullyEncoded), family, endpoint);
    };
    const HttpsFetcher::Response response = co_await shared->fetcher.get(
        *url, settings.networkTimeouts.firmwareImage, maxFirmwareImageBytes, std::move(hopRule));
    if (!response.received) {
        if (response.tooLarge)
            co_return exception(QStringLiteral("The firmware image is larger than the %1 KiB application region.")
                                    .arg(maxFirmwareImageBytes / 1024));
        co_return exception(response.errorText);
    }
    if (response.httpStatus != 0 && (response.httpStatus < 200 || response.httpStatus > 299))
        co_return exception(QStringLiteral("The firmware server answered with HTTP status %1.").arg(response.httpStatus));
    if (response.body.isEmpty())
        co_return exception(QStringLiteral("The downloaded firmware image is empty."));
    if (expectedSha256) {
        const QByteArray actual = QCryptographicHash::hash(response.body, QCryptographicHash::Sha256).toHex();
        if (QString::fromLatin1(actual).compare(expectedSha256->trimmed(), Qt::CaseInsensitive) != 0)
            co_return exception(QStringLiteral("The downloaded firmware image does not match its published SHA-256 checksum."));
    }

    QSaveFile file(imagePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(response.body) != response.body.size() || !file.commit())
        co_return exception(QStringLiteral("Cannot write the firmware image: %1.").arg(file.errorString()));

    if (progress)
        co_await progress(QStringLiteral("Updating Firmware... Please do NOT disconnect."));

    const ProcessResult run =
        co_await runProcess(settings.outputCapBytes, *executable, flashArguments(*refound, imagePath),
                            settings.flashTimeLimitSeconds, uncancellable);
    if (run.launchError)
        co_return exception(*run.launchError);
    if (run.timedOut) {
        QString log = run.output;
        if (!log.isEmpty())
            log += u'\n';
        co_return failed(log + timeoutLine);
    }
    co_return FlashResult{run.output.contains(successMarker), run.output};
}

}  // namespace quorvel
