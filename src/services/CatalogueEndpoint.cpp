/*
 * Builds HTTPS URLs for the catalogue host, with the production host lower-cased.
 */
#include "services/CatalogueEndpoint.h"

namespace quorvel {

CatalogueEndpoint CatalogueEndpoint::production()
{
    CatalogueEndpoint endpoint;
    endpoint.host = QStringLiteral(QUORVEL_CATALOGUE_HOST).toLower();
    return endpoint;
}

QUrl CatalogueEndpoint::urlForPath(const QString& path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    if (port != 443) url.setPort(port);
    url.setPath(path);
    return url;
}

}  // namespace quorvel
