#include "services/DfuUtilityService.h"

#include "services/FirmwareCatalogService.h"
#include "services/HttpsFetcher.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What the user can do when the target was not among the devices a listing could show.
QString unlistedTargetAdvice(DfuListingShortfall::Cause cause)
{
    switch (cause) {
    case DfuListingShortfall::Cause::unopenedDevice:
        return QStringLiteral(
            " Listing again does not help while dfu-util cannot open that device: give this user access to it "
            "and close any program that holds it, or disconnect it if it is not the scanner.");
    case DfuListingShortfall::Cause::toolUnavailable: return QStringLiteral(" Install dfu-util.");
    case DfuListingShortfall::Cause::other: return QString();
    }
    return QString();
}

DfuUtilityService::FlashResult cancelledBeforeFlashing()
{
    return exception(QStringLiteral("The firmware update was cancelled before dfu-util started."));
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Whether the bytes match a published SHA-256, given as hex in either letter case.
bool matchesSha256(const QByteArray& bytes, const QString& expectedHex)
{
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(digest).compare(expectedHex.trimmed(), Qt::CaseInsensitive) == 0;
}

// The user's runtime folder is theirs alone; a shared temporary root may be open to others.
QString temporaryRootFor(const DfuUtilityService::Settings& settings)
{
    if (!settings.temporaryRoot.isEmpty()) return settings.temporaryRoot;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (!runtime.isEmpty() && ::stat(runtime.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid() && (info.st_mode & 077) == 0)
        return QFile::decodeName(runtime);
    return QDir::tempPath();
}

// A folder only the user can enter, holding one image. Everything in it is done through
// the folder's descriptor, not its name: under a shared temporary root another user may
// rename the folder and put something else (a folder of theirs, a link) in its place, and
// that must neither receive the image nor be what gets removed.
class PrivateImageFolder {
public:
    explicit PrivateImageFolder(const QString& root)
    {
        QByteArray path = QFile::encodeName(QDir(root).filePath(QStringLiteral("Quorvel-XXXXXX")));
        if (!::mkdtemp(path.data())) {
            m_error = systemError(errno);
            return;
        }
        m_path = QFile::decodeName(path);
        m_fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        if (m_fd < 0 || ::fstat(m_fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
            m_error = QStringLiteral("%1 is not a private folder of this user").arg(m_path);
            if (m_fd >= 0) {
                ::close(m_fd);
                m_fd = -1;
            }
            ::rmdir(path.constData());  // only ever an empty folder, never through a link
            return;
        }
        m_device = info.st_dev;
        m_inode = info.st_ino;
        m_imageName = QStringLiteral("Quorvel-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                      QStringLiteral(".bin");
    }
    ~PrivateImageFolder() { remove(); }
    PrivateImageFolder(const PrivateImageFolder&) = delete;
    PrivateImageFolder& operator=(const PrivateImageFolder&) = delete;

    bool isValid() const { return m_fd >= 0; }
    QString errorString() const { return m_error; }
    QString imagePath() const { return m_path + u'/' + m_imageName; }

    // Written under a temporary name and then renamed, so the image name only ever holds
    // the whole image.
    bool write(const QByteArray& bytes)
    {
        const QByteArray partial = QFile::encodeName(m_imageName + QStringLiteral(".part"));
        const int fd = ::openat(m_fd, partial.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            m_error = systemError(errno);
            return false;
        }
        qsizetype written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                m_error = systemError(n < 0 ? errno : EIO);
                break;
            }
            written += n;
        }
        bool ok = written == bytes.size();
        struct stat info {};
        if (ok && ::fstat(fd, &info) != 0) {
            m_error = systemError(errno);
            ok = false;
        }
        ::close(fd);
        if (ok && ::renameat(m_fd, partial.constData(), m_fd, QFile::encodeName(m_imageName).constData()) != 0) {
            m_error = systemError(errno);
            ok = false;
        }
        if (!ok) {
            ::unlinkat(m_fd, partial.constData(), 0);
            return false;
        }
        m_imageInode = info.st_ino;
        return true;
    }

    // Why the file that imagePath() names is not the image as written (this folder, the
    // file written, its size, its bytes and, when given, its SHA-256), or nothing when it is.
    std::optional<QString> imageProblem(const QByteArray& written, const std::optional<QString>& sha256) const
    {
        struct stat folder {};
        if (::lstat(QFile::encodeName(m_path).constData(), &folder) != 0 || folder.st_dev != m_device ||
            folder.st_ino != m_inode)
            return QStringLiteral("its folder was replaced");
        const int fd = ::open(QFile::encodeName(imagePath()).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return QStringLiteral("it cannot be opened: %1").arg(systemError(errno));
        QFile file;
        file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != m_device || info.st_ino != m_imageInode)
            return QStringLiteral("it is not the file that was written");
        if (info.st_size != written.size())
            return QStringLiteral("its size changed from %1 to %2 bytes").arg(written.size()).arg(info.st_size);
        const QByteArray onDisk = file.read(written.size() + 1);
        if (sha256 && !matchesSha256(onDisk, *sha256))
            return QStringLiteral("it does not match its published SHA-256 checksum");
        if (onDisk != written) return QStringLiteral("its bytes changed");
        return std::nullopt;
    }

    // Idempotent. Whatever else came into the folder while it existed (dfu-util's own
    // files, a link someone planted) goes too, as entries of this folder: a link is removed
    // as a link, never followed. The folder itself goes only while its name still leads to it.
    void remove()
    {
        if (m_fd < 0) return;
        removeEntries(m_fd);
        struct stat folder {};
        const QByteArray path = QFile::encodeName(m_path);
        if (::lstat(path.constData(), &folder) == 0 && folder.st_dev == m_device && folder.st_ino == m_inode)
            ::rmdir(path.constData());
        ::close(m_fd);
        m_fd = -1;
    }

private:
    using FileIdentity = std::pair<dev_t, ino_t>;

    // A folder entered on the way down, by its name in the folder above.
    struct Entered {
        QByteArray name;
        FileIdentity identity;
    };

    static std::optional<FileIdentity> identityOf(int fd)
    {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return std::nullopt;
        return FileIdentity{info.st_dev, info.st_ino};
    }

    // Removes every entry of the open folder `dirFd` that is not a folder (a link goes as a
    // link) and returns the first folder in it that is not in `skip`.
    static std::optional<Entered> removeAllButFolders(int dirFd, const std::set<FileIdentity>& skip)
    {
        const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listFd < 0) return std::nullopt;
        DIR* listing = ::fdopendir(listFd);
        if (!listing) {
            ::close(listFd);
            return std::nullopt;
        }
        QList<QByteArray> names;
        while (const dirent* entry = ::readdir(listing)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..") names << name;
        }
        ::closedir(listing);
        for (const QByteArray& name : std::as_const(names)) {
            if (::unlinkat(dirFd, name.constData(), 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
            struct stat info {};
            if (::fstatat(dirFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) continue;
            const FileIdentity identity{info.st_dev, info.st_ino};
            if (!skip.contains(identity)) return Entered{name, identity};
        }
        return std::nullopt;
    }

    // Removes every entry of the open folder `rootFd`, however deep the tree in it goes.
    // Sub-folders are entered through descriptors opened without following links, so
    // nothing outside is ever reached. Only the folder being emptied is held open and the
    // walk keeps no call stack, so no depth runs out of descriptors or stack: the way back
    // up is "..", taken only while it still is the folder that was entered from.
    static void removeEntries(int rootFd)
    {
        const std::optional<FileIdentity> root = identityOf(rootFd);
        if (!root) return;
        QList<Entered> below;                    // the folders entered, outermost first
        std::set<FileIdentity> cannotBeEmptied;  // never entered again, so the walk ends
        int current = rootFd;
        for (;;) {
            if (const std::optional<Entered> next = removeAllButFolders(current, cannotBeEmptied)) {
                const int fd =
                    ::openat(current, next->name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0 && identityOf(fd) == next->identity) {
                    // The way back up is "..", checked against what was entered, so the
                    // folder above need not stay open meanwhile.
                    if (current != rootFd) ::close(current);
                    below << *next;
                    current = fd;
                    continue;
                }
                if (fd >= 0) ::close(fd);
                // Not enterable (no permission, or replaced meanwhile): it goes only when empty.
                if (::unlinkat(current, next->name.constData(), AT_REMOVEDIR) != 0)
                    cannotBeEmptied.insert(next->identity);
                continue;
            }
            if (below.isEmpty()) return;
            const Entered done = below.takeLast();
            const int parent = below.isEmpty() ? rootFd : ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(current);
            if (parent < 0) return;
            if (identityOf(parent) != (below.isEmpty() ? *root : below.last().identity)) {
                // Moved while it was emptied: the folder it is in now is not ours.
                if (parent != rootFd) ::close(parent);
                return;
            }
            current = parent;
            if (::unlinkat(current, done.name.constData(), AT_REMOVEDIR) != 0) cannotBeEmptied.insert(done.identity);
        }
    }

    int m_fd = -1;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    ino_t m_imageInode = 0;
    QString m_path;
    QString m_imageName;
    QString m_error;
};

}  // namespace

std::optional<FirmwareUpdateValidationError> DfuUtilityService::validate(ScannerFamily family,
                                                                         const QString& firmwareURL,
                                                                         const DfuDeviceObservation& target,
                                                                         const CatalogueEndpoint& endpoint)
{
    if (target.family != family) return FirmwareUpdateValidationError::familyMismatch;
    if (!FirmwareCatalogService::isValidFirmwareURL(firmwareURL, family, endpoint))
        return FirmwareUpdateValidationError::invalidFirmwareURL;
    if (target.alternateSetting != 0) return FirmwareUpdateValidationError::ambiguousTarget;
    if (!target.serialNumber.trimmed().isEmpty() || !target.devicePath.trimmed().isEmpty()) return std::nullopt;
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
    // The path as well as the serial number, where both are known: boards may share a serial
    // number, and dfu-util refuses one that names two of them.
    if (!target.serialNumber.trimmed().isEmpty()) arguments << QStringLiteral("-S") << target.serialNumber;
    if (!target.devicePath.trimmed().isEmpty()) arguments << QStringLiteral("-p") << target.devicePath;
    arguments << QStringLiteral("-a") << QStringLiteral("0") << QStringLiteral("-s")
              << QStringLiteral("0x08020000:leave") << QStringLiteral("-D") << imagePath;
    return arguments;
}

QCoro::Task<DfuUtilityService::FlashResult> DfuUtilityService::flashFirmware(ScannerFamily family, QString firmwareURL,
                                                                             DfuDeviceObservation target,
                                                                             ProgressCallback progress,
                                                                             std::optional<QString> expectedSha256,
                                                                             QPointer<CancelToken> cancel)
{
    return flashFirmware(m_shared, family, std::move(firmwareURL), std::move(target), std::move(progress),
                         std::move(expectedSha256), std::move(cancel));
}

QCoro::Task<DfuUtilityService::FlashResult> DfuUtilityService::flashFirmware(
    SharedPtr shared, ScannerFamily family, QString firmwareURL, DfuDeviceObservation target, ProgressCallback progress,
    std::optional<QString> expectedSha256, QPointer<CancelToken> cancel)
{
    const Settings& settings = shared->settings;
    if (const std::optional<FirmwareUpdateValidationError> error =
            validate(family, firmwareURL, target, settings.endpoint))
        co_return failed(errorDescription(*error));

    const std::optional<QString> executable = locateExecutable(settings);
    if (!executable) co_return failed(QStringLiteral("Error: dfu-util not found."));

    // One token for the caller's cancel and the service's shutdown.
    CancelToken stop;
    if (cancel) {
        QObject::connect(cancel.data(), &CancelToken::cancelled, &stop, &CancelToken::cancel);
        if (cancel->isCancelled()) stop.cancel();
    }
    QObject::connect(shared->shutdown.get(), &CancelToken::cancelled, &stop, &CancelToken::cancel);
    // (Named, not a braced temporary: GCC 12 mishandles those inside co_await.)
    const QPointer<CancelToken> stopping(&stop);

    // The device may have gone, or come back under another path, since it was chosen. Only
    // a whole listing shows that it has gone; one that may have left it out is taken again.
    const QString targetKey = target.identityKey();
    const auto findTarget = [&targetKey, family](const QList<DfuDeviceObservation>& listed) {
        const auto found = std::find_if(listed.begin(), listed.end(), [&](const DfuDeviceObservation& observation) {
            return observation.identityKey() == targetKey && observation.family == family;
        });
        return found == listed.end() ? std::nullopt : std::optional<DfuDeviceObservation>(*found);
    };
    // (Named: GCC 12 mishandles a temporary with captures inside a co_await expression.)
    ListingCheck targetListed = [findTarget](const QList<DfuDeviceObservation>& listed) {
        return findTarget(listed).has_value();
    };
    const DfuListing listing = co_await listDevicesCompletely(shared, stopping, std::move(targetListed));
    if (stop.isCancelled()) co_return cancelledBeforeFlashing();
    const std::optional<DfuDeviceObservation> refound = findTarget(listing.devices);
    if (!refound && listing.shortfall)
        co_return failed(QStringLiteral("The expected DFU device could not be found: the DFU devices could not be "
                                        "listed completely. ") +
                         listing.shortfall->reason + unlistedTargetAdvice(listing.shortfall->cause));
    if (!refound) co_return failed(errorDescription(FirmwareUpdateValidationError::targetDisconnected));

    // A private folder (owner-only) that takes the image with it on every way out; at
    // shutdown at once, since the application may be quitting and never come back here.
    PrivateImageFolder folder(temporaryRootFor(settings));
    if (!folder.isValid())
        co_return exception(
            QStringLiteral("Cannot create a temporary folder for the firmware image: %1.").arg(folder.errorString()));
    QObject::connect(shared->shutdown.get(), &CancelToken::cancelled, &stop, [&folder] { folder.remove(); });
    const QString imagePath = folder.imagePath();

    // The address that was validated is the address that is downloaded.
    const std::optional<QUrl> url = FirmwareCatalogService::firmwareDownloadURL(firmwareURL, family, settings.endpoint);
    if (!url) co_return exception(errorDescription(FirmwareUpdateValidationError::invalidFirmwareURL));

    if (progress) co_await progress(QStringLiteral("Downloading firmware..."));
    if (stop.isCancelled()) co_return cancelledBeforeFlashing();

    // Every redirect hop must itself be a firmware URL of this family. (A named rule: GCC 12
    // destroys a temporary with non-trivial captures twice inside a co_await expression.)
    HttpsFetcher::RedirectRule hopRule = [endpoint = settings.endpoint, family](const QUrl& hop) {
        return FirmwareCatalogService::isValidFirmwareURL(hop.toString(QUrl::FullyEncoded), family, endpoint);
    };
    const HttpsFetcher::Response response = co_await shared->fetcher.get(*url, settings.networkTimeouts.firmwareImage,
                                                                         maxFirmwareImageBytes, std::move(hopRule));
    if (stop.isCancelled()) co_return cancelledBeforeFlashing();
    if (!response.received) {
        if (response.tooLarge)
            co_return exception(QStringLiteral("The firmware image is larger than the %1 KiB application region.")
                                    .arg(maxFirmwareImageBytes / 1024));
        co_return exception(fetchFailure(response));
    }
    // Only a plain 200 is a whole image: 206 is a piece of one, 226 a delta, and the rest
    // of the 2xx range has no business carrying a firmware image.
    if (response.httpStatus != 200)
        co_return exception(
            QStringLiteral("The firmware server answered with HTTP status %1.").arg(response.httpStatus));
    if (response.body.isEmpty()) co_return exception(QStringLiteral("The downloaded firmware image is empty."));
    if (expectedSha256 && !matchesSha256(response.body, *expectedSha256))
        co_return exception(
            QStringLiteral("The downloaded firmware image does not match its published SHA-256 checksum."));

    if (!folder.write(response.body))
        co_return exception(QStringLiteral("Cannot write the firmware image: %1.").arg(folder.errorString()));
    if (settings.imageWritten) settings.imageWritten(imagePath);

    if (progress) co_await progress(QStringLiteral("Updating Firmware... Please do NOT disconnect."));
    if (stop.isCancelled()) co_return cancelledBeforeFlashing();

    // Checked again on disk just before dfu-util reads it: the bytes checked in memory are
    // only worth something if they are the bytes dfu-util gets.
    if (const std::optional<QString> problem = folder.imageProblem(response.body, expectedSha256))
        co_return exception(
            QStringLiteral("The firmware image on disk is not the one downloaded (%1); it was not flashed.")
                .arg(*problem));

    const ProcessResult run =
        co_await runProcess(settings.outputCapBytes, *executable, flashArguments(*refound, imagePath),
                            settings.flashTimeLimit, stopping, Containment::everything);
    if (run.launchError) co_return exception(*run.launchError);
    if (run.timedOut) {
        QString log = run.output;
        if (!log.isEmpty()) log += u'\n';
        co_return failed(log + timeoutLine);
    }
    co_return FlashResult{run.output.contains(successMarker), run.output};
}

}  // namespace quorvel
