/*
 * Builds the view model's dependencies from the environment: with the test root variable unset or
 * empty they come back default-constructed; otherwise discovery, serial lines, the catalogue and
 * dfu-util are pointed under that root, made absolute first.
 */
#include "app/TestEnvironment.h"

#include <QDir>

#include <filesystem>

namespace quorvel {

Dependencies dependenciesFromEnvironment(const QProcessEnvironment& environment)
{
    Dependencies deps;
    const QString root = environment.value(QString::fromLatin1(testUsbRootVariable));
    if (root.isEmpty()) return deps;
    const std::filesystem::path base = QDir(root).absolutePath().toStdString();
    deps.discovery = std::make_shared<SerialDeviceDiscoveryService>(base / "sys", (base / "dev").string());
    auto serial = std::make_shared<SerialClientFactory>();
    serial->options.controlsDTR = false;
    deps.serialClients = serial;
    deps.catalogueEndpoint.host = QStringLiteral("127.0.0.1");
    deps.catalogueEndpoint.port = 9;
    deps.catalogueEndpoint.throughEnvironmentProxy = false;
    // The update service uses the same loopback endpoint as the catalogue.
    deps.dfuSettings.endpoint = deps.catalogueEndpoint;
    deps.dfuSettings.executableCandidates = {QString::fromStdString((base / "dfu-util").string())};
    return deps;
}

}  // namespace quorvel
