#include "services/EnvironmentProxy.h"

#include <QRegularExpression>
#include <QStringList>

#include <arpa/inet.h>

#include <initializer_list>
#include <utility>

namespace quorvel {

namespace {

// libcurl's port for a proxy address that names none.
constexpr int defaultProxyPort = 1080;

// The first of the variables whose value is not empty (an empty one counts as unset, as
// for libcurl), with its value.
std::pair<QString, QString> firstSet(const QProcessEnvironment& environment, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const QString variable = QString::fromLatin1(name);
        const QString value = environment.value(variable);
        if (!value.isEmpty()) return {variable, value};
    }
    return {};
}

// An IPv4 (4 bytes) or IPv6 (16 bytes) address in network order; empty when the text is
// neither.
QByteArray addressBytes(const QString& text)
{
    const QByteArray latin = text.toLatin1();
    unsigned char buffer[16];
    if (inet_pton(AF_INET, latin.constData(), buffer) == 1) return QByteArray(reinterpret_cast<char*>(buffer), 4);
    if (inet_pton(AF_INET6, latin.constData(), buffer) == 1) return QByteArray(reinterpret_cast<char*>(buffer), 16);
    return {};
}

bool samePrefix(const QByteArray& address, const QByteArray& network, int bits)
{
    for (qsizetype i = 0; bits > 0; ++i, bits -= 8) {
        const int mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
        if ((address.at(i) ^ network.at(i)) & mask) return false;
    }
    return true;
}

// A token of the list names an address or a network of addresses.
bool namesAddress(QString token, const QByteArray& address)
{
    const int addressBits = static_cast<int>(address.size()) * 8;
    int bits = addressBits;
    const qsizetype slash = token.indexOf(u'/');
    if (slash >= 0) {
        bool ok = false;
        bits = token.mid(slash + 1).toInt(&ok);
        if (!ok || bits < 0 || bits > addressBits) return false;
        token.truncate(slash);
    }
    const QByteArray network = addressBytes(token);
    return network.size() == address.size() && samePrefix(address, network, bits);
}

// A token of the list names the host or a domain above it; dots at either end of the
// token do not count.
bool namesHost(QString token, const QString& host)
{
    if (token.endsWith(u'.')) token.chop(1);
    if (token.startsWith(u'.')) token.remove(0, 1);
    if (token.isEmpty()) return false;
    return host.compare(token, Qt::CaseInsensitive) == 0 || host.endsWith(u'.' + token, Qt::CaseInsensitive);
}

}  // namespace

bool noProxyListNames(const QString& list, const QString& host)
{
    if (host.isEmpty()) return false;
    if (list == QLatin1String("*")) return true;
    const QByteArray address = addressBytes(host);
    QString name = host;
    if (address.isEmpty() && name.endsWith(u'.')) name.chop(1);
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    const QStringList tokens = list.split(separators, Qt::SkipEmptyParts);
    for (const QString& token : tokens) {
        if (address.isEmpty() ? namesHost(token, name) : namesAddress(token, address)) return true;
    }
    return false;
}

QString EnvironmentProxy::name() const
{
    return QStringLiteral("%1 (from %2)").arg(address.toString(), variable);
}

EnvironmentProxy EnvironmentProxy::forHttpsHost(const QString& host, const QProcessEnvironment& environment)
{
    EnvironmentProxy proxy;
    const auto [variable, value] = firstSet(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    if (variable.isEmpty()) return proxy;
    if (noProxyListNames(firstSet(environment, {"no_proxy", "NO_PROXY"}).second, host)) return proxy;
    proxy.variable = variable;

    // Without a scheme the value is an http proxy's host[:port], as libcurl takes it.
    QString text = value.trimmed();
    if (!text.contains(QLatin1String("://"))) text.prepend(QLatin1String("http://"));
    const QUrl url(text);
    if (!url.isValid() || url.host().isEmpty()) {
        proxy.problem =
            QStringLiteral("The proxy that %1 names is not an address of the form http://host:port.").arg(variable);
        return proxy;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http")) {
        proxy.problem = QStringLiteral("The proxy that %1 names is a %2:// proxy; only an http:// proxy can be used.")
                            .arg(variable, scheme);
        return proxy;
    }
    proxy.address.setScheme(QStringLiteral("http"));
    proxy.address.setHost(url.host(QUrl::FullyEncoded));
    proxy.address.setPort(url.port(defaultProxyPort));
    proxy.userName = url.userName(QUrl::FullyDecoded);
    proxy.password = url.password(QUrl::FullyDecoded);
    return proxy;
}

}  // namespace quorvel
