// The synchronous rules of the update services: firmware version grammar and ordering,
// the firmware URL check, catalogue entries, the version document, DFU listing parsing,
// target evaluation, the flash command line and the proxy the environment names.
#include "services/AppVersionCheckService.h"
#include "services/DfuUtilityService.h"
#include "services/EnvironmentProxy.h"
#include "services/FirmwareCatalogService.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

using namespace quorvel;

namespace {

using Catalogue = FirmwareCatalogService;

const char tm40Name[] = "@Internal Flash   /0x08000000/04*016Ka,01*064Ka,01*128Kg";
const char tm50Name[] = "@TM-050 Application /0x08020000/01*128Kg";

CatalogueEndpoint testEndpoint()
{
    CatalogueEndpoint endpoint;
    endpoint.host = QStringLiteral("fw.example.test");
    endpoint.port = 443;
    return endpoint;
}

QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

QByteArray fixture(const char* name)
{
    QFile file(QStringLiteral(QUORVEL_TEST_DATA_DIR "/services/") + QString::fromLatin1(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

TEST(FirmwareVersion, GrammarTable)
{
    struct Case {
        const char* text;
        std::optional<QList<qint64>> expected;
    };
    const Case cases[] = {
        {"1.2", QList<qint64>{1, 2}},
        {"  1.2 \n", QList<qint64>{1, 2}},
        {"+1.2", QList<qint64>{1, 2}},
        {"-0.3", QList<qint64>{0, 3}},
        {"1.2.3.4", QList<qint64>{1, 2, 3, 4}},
        {"01.002", QList<qint64>{1, 2}},
        {"9223372036854775807.0", QList<qint64>{9223372036854775807LL, 0}},
        {"9223372036854775808.0", std::nullopt},
        {"1", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..2", std::nullopt},
        {"1.", std::nullopt},
        {"a1.2", std::nullopt},
        {"1.2 beta", std::nullopt},
        {"1.-2", std::nullopt},
        {"1.+", std::nullopt},
        {"1.2\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1. 2", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Catalogue::parseFirmwareVersion(QString::fromUtf8(c.text)), c.expected) << c.text;
}

TEST(FirmwareVersion, NewerThanTable)
{
    struct Case {
        const char* candidate;
        const char* reference;
        bool newer;
    };
    const Case cases[] = {
        {"1.2.1", "1.2", true}, {"1.2", "1.2.1", false},  {"2.0.0", "2.0", false},   {"2.0", "2.0.0", false},
        {"1.10", "1.9", true},  {"1.9", "1.10", false},   {"1.2", "garbage", false}, {"garbage", "1.2", false},
        {"9.9", "1", false},    {"1.0.0.1", "1.0", true}, {" 1.3 ", "1.2", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Catalogue::isFirmwareVersion(QString::fromLatin1(c.candidate), QString::fromLatin1(c.reference)),
                  c.newer)
            << c.candidate << " vs " << c.reference;
    }
}

TEST(FirmwareVersion, NewestKeepsFirstOfEqualAndSkipsUnparsable)
{
    const auto info = [](const char* version, const char* file) {
        return Catalogue::FirmwareInfo{ScannerFamily::tm40, QString::fromLatin1(version),
                                       QStringLiteral("https://fw.example.test/tm40/") + QString::fromLatin1(file),
                                       std::nullopt};
    };
    EXPECT_EQ(Catalogue::newestFirmware({info("1.9", "a"), info("1.10", "b"), info("1.2", "c")})->version,
              QStringLiteral("1.10"));
    EXPECT_EQ(Catalogue::newestFirmware({info("2.0", "first"), info("2.0.0", "second")})->url,
              QStringLiteral("https://fw.example.test/tm40/first"));
    EXPECT_EQ(Catalogue::newestFirmware({info("beta", "x"), info("1.1", "y")})->version, QStringLiteral("1.1"));
    EXPECT_FALSE(Catalogue::newestFirmware({info("beta", "x")}).has_value());
    EXPECT_FALSE(Catalogue::newestFirmware({}).has_value());
}

TEST(FirmwareURL, AcceptanceTable)
{
    struct Case {
        const char* text;
        ScannerFamily family;
        bool accepted;
    };
    const ScannerFamily tm40 = ScannerFamily::tm40;
    const ScannerFamily tm50 = ScannerFamily::tm50;
    const Case cases[] = {
        {"https://fw.example.test/tm40/fw-1.4.bin", tm40, true},
        {"  https://fw.example.test/tm40/fw.bin \n", tm40, true},
        {"HTTPS://FW.Example.TEST/TM40/fw.bin", tm40, true},
        {"https://fw.example.test:443/tm40/fw.bin", tm40, true},
        {"https://fw.example.test/tm40/fw.bin?rev=2", tm40, true},
        {"https://fw.example.test/tm50/fw.bin", tm50, true},
        {"http://fw.example.test/tm40/fw.bin", tm40, false},
        {"https://fw.example.test/tm50/fw.bin", tm40, false},
        {"https://other.example.test/tm40/fw.bin", tm40, false},
        {"https://fw.example.test.evil.test/tm40/fw.bin", tm40, false},
        {"//fw.example.test/tm40/fw.bin", tm40, false},
        {"/tm40/fw.bin", tm40, false},
        {"https:///tm40/fw.bin", tm40, false},
        {"", tm40, false},
        {"not a url", tm40, false},
        // hardening: ports, user information, dot segments, encoded separators
        {"https://fw.example.test:8443/tm40/fw.bin", tm40, false},
        {"https://user@fw.example.test/tm40/fw.bin", tm40, false},
        {"https://user:pw@fw.example.test/tm40/fw.bin", tm40, false},
        {"https://@fw.example.test/tm40/fw.bin", tm40, false},
        {"https://fw.example.test/tm40/../tm50/fw.bin", tm40, false},
        {"https://fw.example.test/tm40/./fw.bin", tm40, false},
        {"https://fw.example.test/tm40/%2e%2e/secret", tm40, false},
        {"https://fw.example.test/tm40/%2E./secret", tm40, false},
        {"https://fw.example.test/tm40/.%2E", tm40, false},
        {"https://fw.example.test/tm40/%2e/fw.bin", tm40, false},
        {"https://fw.example.test/tm40/..%2f..%2fetc", tm40, false},
        {"https://fw.example.test/tm40/a%2Fb.bin", tm40, false},
        {"https://fw.example.test/tm40/a%5cb.bin", tm40, false},
        {"https://fw.example.test/tm40\\..\\tm50\\fw.bin", tm40, false},
        {"https://fw.example.test\\tm40/fw.bin", tm40, false},
        {"https://fw.example.test/tm40/..fw.bin", tm40, true},  // dots inside a name are fine
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Catalogue::isValidFirmwareURL(QString::fromLatin1(c.text), c.family, testEndpoint()), c.accepted)
            << c.text;
    }
}

TEST(FirmwareURL, PortMustBeTheCatalogues)
{
    CatalogueEndpoint endpoint = testEndpoint();
    endpoint.port = 8443;
    EXPECT_TRUE(Catalogue::isValidFirmwareURL(QStringLiteral("https://fw.example.test:8443/tm40/a.bin"),
                                              ScannerFamily::tm40, endpoint));
    EXPECT_FALSE(Catalogue::isValidFirmwareURL(QStringLiteral("https://fw.example.test/tm40/a.bin"),
                                               ScannerFamily::tm40, endpoint));
}

TEST(FirmwareURL, DownloadURLIsTheTrimmedCheckedOne)
{
    const auto url = Catalogue::firmwareDownloadURL(QStringLiteral("  https://FW.example.test/tm40/a%20b.bin  "),
                                                    ScannerFamily::tm40, testEndpoint());
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host(), QStringLiteral("fw.example.test"));
    EXPECT_EQ(url->path(QUrl::FullyEncoded), QStringLiteral("/tm40/a%20b.bin"));
}

TEST(FirmwareURL, ProductionHostIsTheBuildSetting)
{
    const CatalogueEndpoint production = CatalogueEndpoint::production();
    EXPECT_FALSE(production.host.isEmpty());
    EXPECT_EQ(production.port, 443);
    EXPECT_EQ(Catalogue::catalog(ScannerFamily::tm50, production).manifestURL.toString(),
              QStringLiteral("https://") + production.host + QStringLiteral("/tm50/manifest.json"));
    EXPECT_EQ(AppVersionCheckService::latestVersionURL().toString(),
              QStringLiteral("https://") + production.host + QStringLiteral("/quorvel/latest_mac.json"));
}

TEST(CatalogueEntry, EntryRuleTable)
{
    struct Case {
        const char* json;
        bool valid;
        const char* version;
        const char* url;
    };
    const Case cases[] = {
        {R"({"Version":" 1.4 ","Url":" https://fw.example.test/tm40/a.bin "})", true, "1.4",
         "https://fw.example.test/tm40/a.bin"},
        {R"({"VERSION":"1.4","URL":"https://fw.example.test/tm40/a.bin"})", true, "1.4",
         "https://fw.example.test/tm40/a.bin"},
        {R"({"version":"1.4","url":"https://fw.example.test/tm40/a.bin","extra":1})", true, "1.4",
         "https://fw.example.test/tm40/a.bin"},
        {R"({"Version":1.4,"Url":"https://fw.example.test/tm40/a.bin"})", false, "", ""},
        {R"({"Version":"","Url":"https://fw.example.test/tm40/a.bin"})", false, "", ""},
        {R"({"Version":"   ","Url":"https://fw.example.test/tm40/a.bin"})", false, "", ""},
        {R"({"Version":"1.4","Url":["https://fw.example.test/tm40/a.bin"]})", false, "", ""},
        {R"({"Version":"1.4","Url":"https://elsewhere.test/tm40/a.bin"})", false, "", ""},
        {R"({"Version":"1.4"})", false, "", ""},
        // A published checksum must be usable; a malformed one rejects the entry.
        {R"({"Version":"1.4","Url":"https://fw.example.test/tm40/a.bin","Sha256":"abc"})", false, "", ""},
        {R"({"Version":"1.4","Url":"https://fw.example.test/tm40/a.bin","Sha256":null})", true, "1.4",
         "https://fw.example.test/tm40/a.bin"},
    };
    for (const Case& c : cases) {
        const auto info = Catalogue::firmwareInfo(object(c.json), ScannerFamily::tm40, testEndpoint());
        ASSERT_EQ(info.has_value(), c.valid) << c.json;
        if (info) {
            EXPECT_EQ(info->family, ScannerFamily::tm40);
            EXPECT_EQ(info->version, QString::fromLatin1(c.version));
            EXPECT_EQ(info->url, QString::fromLatin1(c.url));
        }
    }
}

TEST(CatalogueEntry, IdentityAndChecksum)
{
    const auto info = Catalogue::firmwareInfo(
        object(R"({"Version":"1.4","Url":"https://fw.example.test/tm40/a.bin",)"
               R"("sha256":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"})"),
        ScannerFamily::tm40, testEndpoint());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->id(), QStringLiteral("tm40:1.4:https://fw.example.test/tm40/a.bin"));
    EXPECT_EQ(info->sha256, QStringLiteral("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"));
}

TEST(CatalogueEntry, RecordsWorkAsSetElements)
{
    const Catalogue::FirmwareInfo a{ScannerFamily::tm40, "1.4", "https://fw.example.test/tm40/a.bin", std::nullopt};
    Catalogue::FirmwareInfo sameWithChecksum = a;
    sameWithChecksum.sha256 = QString(64, u'A');
    const Catalogue::FirmwareInfo otherFamily{ScannerFamily::tm50, "1.4", a.url, std::nullopt};
    EXPECT_EQ((QSet<Catalogue::FirmwareInfo>{a, sameWithChecksum, otherFamily}).size(), 2);

    const auto device = DfuUtilityService::parseDeviceLine(
        QStringLiteral(R"(Found DFU: [0483:df11] path="1-1", alt=0, name="@TM-050 Application /0x08020000/01*128Kg")"));
    DfuDeviceObservation unknown = *device;
    unknown.family.reset();
    EXPECT_EQ((QSet<DfuDeviceObservation>{*device, *device, unknown}).size(), 2);
}

TEST(CatalogueEntry, KeysDifferingOnlyInCaseDoNotCrash)
{
    const QJsonObject both = object(R"({"Version":"1.0","version":"2.0"})");
    const auto value = Catalogue::value({QStringLiteral("Version"), QStringLiteral("version")}, both);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(value->toString() == QStringLiteral("1.0") || value->toString() == QStringLiteral("2.0"));
    EXPECT_FALSE(Catalogue::value({QStringLiteral("Url")}, both).has_value());
}

TEST(AppVersionDocument, VersionTextTable)
{
    struct Case {
        const char* body;
        std::optional<QString> version;
    };
    const Case cases[] = {
        {R"({"Version":"  1.2.3 "})", QStringLiteral("1.2.3")},
        {R"({"VERSION":"4.0"})", QStringLiteral("4.0")},
        {R"({"version":2})", QStringLiteral("2")},
        {R"({"version":1.5})", QStringLiteral("1.5")},
        {R"({"version":true})", QStringLiteral("1")},
        {R"({"version":""})", std::nullopt},
        {R"({"version":"   "})", std::nullopt},
        {R"({"version":null})", std::nullopt},
        {R"({"version":["1.0"]})", std::nullopt},
        {R"({"other":"1.0"})", std::nullopt},
        {R"(["1.0"])", std::nullopt},
        {"<html>Not Found</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppVersionCheckService::versionFromDocument(QByteArray(c.body)), c.version) << c.body;
    // Two spellings of the key: either value, and no crash.
    EXPECT_TRUE(AppVersionCheckService::versionFromDocument(R"({"Version":"1.0","version":"2.0"})").has_value());
}

TEST(DfuListing, RealisticListing)
{
    const QList<DfuDeviceObservation> devices =
        DfuUtilityService::parseDeviceList(QString::fromUtf8(fixture("listing-realistic.txt")));
    ASSERT_EQ(devices.size(), 3);  // the runtime device and the other vendor are not ours

    EXPECT_EQ(devices[0].alternateSetting, 1);
    EXPECT_FALSE(devices[0].hasKnownFamily());
    EXPECT_EQ(devices[0].targetName, QStringLiteral("@Option Bytes  /0x1FFFF800/01*016 e"));

    EXPECT_EQ(devices[1].family, ScannerFamily::tm40);
    EXPECT_EQ(devices[1].vendorID, QStringLiteral("0483"));
    EXPECT_EQ(devices[1].productID, QStringLiteral("DF11"));
    EXPECT_EQ(devices[1].alternateSetting, 0);
    EXPECT_EQ(devices[1].serialNumber, QStringLiteral("3574364C3034"));
    EXPECT_EQ(devices[1].devicePath, QStringLiteral("3-2"));
    EXPECT_EQ(devices[1].identityKey(),
              QStringLiteral("0483:DF11|3574364C3034|3-2|0|@Internal Flash   /0x08000000/04*016Ka,01*064Ka,01*128Kg"));
    // Two alternate settings of one device are two interfaces.
    EXPECT_NE(devices[0].identityKey(), devices[1].identityKey());

    EXPECT_EQ(devices[2].family, ScannerFamily::tm50);
    EXPECT_EQ(devices[2].serialNumber, QString());
    EXPECT_EQ(devices[2].devicePath, QStringLiteral("3-3"));
}

TEST(DfuListing, EveryKindOfLineBreakReadsTheSame)
{
    const QString text = QString::fromUtf8(fixture("listing-realistic.txt"));
    const QList<DfuDeviceObservation> expected = DfuUtilityService::parseDeviceList(text);
    ASSERT_EQ(expected.size(), 3);
    for (const QString& lineBreak :
         {QStringLiteral("\r\n"), QStringLiteral("\r"), QStringLiteral("\v"), QStringLiteral("\f"),
          QString(QChar(0x85)), QString(QChar(0x2028)), QString(QChar(0x2029)), QStringLiteral("\n\n\r\n")}) {
        QString variant = text;
        variant.replace(u'\n', lineBreak);
        EXPECT_EQ(DfuUtilityService::parseDeviceList(variant), expected) << lineBreak.toUtf8().toHex().constData();
    }
}

TEST(DfuListing, LineTable)
{
    struct Case {
        const char* line;
        bool device;
        qint64 alt;
        std::optional<ScannerFamily> family;
        const char* serial;
    };
    const Case cases[] = {
        {R"(Found DFU: [0483:df11] ver=2200, devnum=1, cfg=1, intf=0, path="1-1", alt=0, name="@TM-050 Application /0x08020000/01*128Kg", serial="AB")",
         true, 0, ScannerFamily::tm50, "AB"},
        {R"(Found DFU:[0483:DF11] path="1-1", name="@TM-050 Application /0x08020000/01*128Kg")", true, -1,
         ScannerFamily::tm50, ""},
        // one space after "Flash" is not the TM-40 boot loader
        {R"(Found DFU: [0483:df11] alt=0, name="@Internal Flash /0x08000000/04*016Ka,01*064Ka,01*128Kg", serial="X")",
         true, 0, std::nullopt, "X"},
        // "name" must not be read out of a longer key, "alt" not out of "xalt"
        {R"(Found DFU: [0483:df11] xalt=3, devname="@TM-050 Application /0x08020000/01*128Kg", serial="Y")", true, -1,
         std::nullopt, "Y"},
        {R"(Found DFU: [0483:df11] alt=99999999999999999999 serial="Z")", true, -1, std::nullopt, "Z"},
        {R"(Found DFU: [0483:df12] alt=0, name="@TM-050 Application /0x08020000/01*128Kg")", false, 0, std::nullopt,
         ""},
        {R"(Found Runtime: [0483:df11] alt=0, name="@TM-050 Application /0x08020000/01*128Kg")", false, 0, std::nullopt,
         ""},
        {R"(Found DFU: [483:df11] alt=0)", false, 0, std::nullopt, ""},
        {"Cannot open DFU device 0483:df11", false, 0, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const auto device = DfuUtilityService::parseDeviceLine(QString::fromLatin1(c.line));
        ASSERT_EQ(device.has_value(), c.device) << c.line;
        if (!device) continue;
        EXPECT_EQ(device->alternateSetting, c.alt) << c.line;
        EXPECT_EQ(device->family, c.family) << c.line;
        EXPECT_EQ(device->serialNumber, QString::fromLatin1(c.serial)) << c.line;
    }
    const auto noAlt = DfuUtilityService::parseDeviceLine(QStringLiteral(R"(Found DFU: [0483:df11] serial="S")"));
    ASSERT_TRUE(noAlt.has_value());
    EXPECT_EQ(noAlt->identityKey(), QStringLiteral("0483:DF11|S||-1|"));
}

namespace {

// The listing rules written as regular expressions and applied line by line, the plain way:
// the reader must give exactly what they give, for any text.
namespace patterns {

QStringList lines(const QString& text)
{
    QStringList lines;
    QString current;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' || c == 0x85 || c == 0x2028 || c == 0x2029) {
            if (!current.isEmpty()) lines << current;
            current.clear();
            if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') ++i;
        } else {
            current += text.at(i);
        }
    }
    if (!current.isEmpty()) lines << current;
    return lines;
}

QString quoted(const QString& key, const QString& line)
{
    const QStringList captures = DfuUtilityService::firstMatchCaptures(
        QStringLiteral("(?:^|[,\\s])") + QRegularExpression::escape(key) + QStringLiteral("=\"([^\"]*)\""), line);
    return captures.isEmpty() ? QString() : captures.first();
}

std::optional<qint64> integer(const QString& key, const QString& line)
{
    const QStringList captures = DfuUtilityService::firstMatchCaptures(
        QStringLiteral("(?:^|[,\\s])") + QRegularExpression::escape(key) + QStringLiteral("=(\\d+)"), line);
    bool ok = false;
    const qint64 value = captures.isEmpty() ? 0 : captures.first().toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

std::optional<DfuDeviceObservation> device(const QString& line)
{
    const QStringList ids = DfuUtilityService::firstMatchCaptures(
        QStringLiteral("Found DFU:\\s*\\[([0-9A-Fa-f]{4}):([0-9A-Fa-f]{4})\\]"), line);
    if (ids.size() != 2 || ids.at(0).toUpper() != QLatin1String("0483") || ids.at(1).toUpper() != QLatin1String("DF11"))
        return std::nullopt;
    DfuDeviceObservation o;
    o.vendorID = ids.at(0).toUpper();
    o.productID = ids.at(1).toUpper();
    o.targetName = quoted(QStringLiteral("name"), line);
    o.family = scannerFamilyForDfuTarget(o.targetName);
    o.alternateSetting = integer(QStringLiteral("alt"), line).value_or(-1);
    o.serialNumber = quoted(QStringLiteral("serial"), line);
    o.devicePath = quoted(QStringLiteral("path"), line);
    return o;
}

}  // namespace patterns

// Text built from the pieces a listing is made of, their near misses, every line break,
// white space the items do not count, and broken UTF-16.
QString randomListingText(QRandomGenerator& random)
{
    static const QStringList pieces = {
        QStringLiteral("Found DFU:"),
        QStringLiteral("Found DFU: "),
        QStringLiteral("[0483:df11]"),
        QStringLiteral("[0483:DF11]"),
        QStringLiteral("[0483:dF11]"),
        QStringLiteral("[1234:df11]"),
        QStringLiteral("[0483:df1"),
        QStringLiteral("["),
        QStringLiteral("]"),
        QStringLiteral(" "),
        QStringLiteral("\t"),
        QStringLiteral(","),
        QStringLiteral("="),
        QStringLiteral("\""),
        QStringLiteral("name=\""),
        QStringLiteral("name="),
        QStringLiteral("xname=\""),
        QStringLiteral("serial=\""),
        QStringLiteral("path=\""),
        QStringLiteral("alt="),
        QStringLiteral("alt=7"),
        QStringLiteral("alt=007"),
        QStringLiteral("alt=99999999999999999999"),
        QStringLiteral("alt=-1"),
        QStringLiteral("altx=3"),
        QStringLiteral("n.me=\""),
        QStringLiteral("=\""),
        QStringLiteral("12"),
        QStringLiteral("a"),
        QString::fromLatin1(tm40Name),
        QString::fromLatin1(tm50Name),
        QStringLiteral("\n"),
        QStringLiteral("\r\n"),
        QStringLiteral("\r"),
        QStringLiteral("\v"),
        QStringLiteral("\f"),
        QString(QChar(0x85)),
        QString(QChar(0x2028)),
        QString(QChar(0x2029)),
        QString(QChar(0xA0)),
        QString(QChar(0x2003)),
        QString(QChar(0x0661)),
        QString(QChar(0xD800)),
        QString(QChar(0xDC00)),
        QStringLiteral("\U0001F600"),
    };
    QString text;
    const int count = random.bounded(1, 40);
    for (int i = 0; i < count; ++i)
        text += pieces.at(random.bounded(static_cast<int>(pieces.size())));
    return text;
}

}  // namespace

TEST(DfuListing, ReaderGivesWhatThePatternsGiveForAnyText)
{
    const QStringList keys = {QStringLiteral("name"), QStringLiteral("serial"), QStringLiteral("path"),
                              QStringLiteral("alt"),  QStringLiteral("n.me"),   QString()};
    QRandomGenerator random(20240611);
    for (int round = 0; round < 2000; ++round) {
        const QString text = randomListingText(random);
        QList<DfuDeviceObservation> expected;
        for (const QString& line : patterns::lines(text)) {
            const std::optional<DfuDeviceObservation> device = patterns::device(line);
            ASSERT_EQ(DfuUtilityService::parseDeviceLine(line), device) << line.toStdString();
            if (device) expected << *device;
            for (const QString& key : keys) {
                ASSERT_EQ(DfuUtilityService::quotedValue(key, line), patterns::quoted(key, line))
                    << key.toStdString() << " in " << line.toStdString();
                ASSERT_EQ(DfuUtilityService::integerValue(key, line), patterns::integer(key, line))
                    << key.toStdString() << " in " << line.toStdString();
            }
        }
        ASSERT_EQ(DfuUtilityService::parseDeviceList(text), expected) << text.toStdString();
    }
}

TEST(DfuListing, ListingAsLargeAsTheOutputCapReadsInLinearTime)
{
    // 4 MiB: two million empty-ish lines, then lines that are each a device. Read line by
    // line with patterns made per line this took minutes; the view model lists every second.
    QString text;
    text.reserve(4 << 20);
    while (text.size() < (2 << 20))
        text += QStringLiteral("x\n");
    const QString deviceLine = QStringLiteral("Found DFU: [0483:df11] alt=1, name=\"") + QString::fromLatin1(tm50Name) +
                               QStringLiteral("\", serial=\"S\n");  // the serial never closes
    qsizetype lines = 0;
    for (; text.size() < (4 << 20); ++lines)
        text += deviceLine;
    // The processor time this thread spent, which other processes on a busy machine do not
    // stretch as they do the time on the wall.
    const auto threadTime = [] {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    const auto started = threadTime();
    const QList<DfuDeviceObservation> devices = DfuUtilityService::parseDeviceList(text);
    EXPECT_LT(threadTime() - started, std::chrono::seconds(2));
    ASSERT_EQ(devices.size(), lines);
    EXPECT_EQ(devices.last().family, ScannerFamily::tm50);
    EXPECT_EQ(devices.last().serialNumber, QString());
}

TEST(DfuTargets, EvaluationTable)
{
    const auto device = [](std::optional<ScannerFamily> family, const char* serial, qint64 alt) {
        DfuDeviceObservation d;
        d.family = family;
        d.vendorID = QStringLiteral("0483");
        d.productID = QStringLiteral("DF11");
        d.alternateSetting = alt;
        d.serialNumber = QString::fromLatin1(serial);
        d.devicePath = QStringLiteral("1-1");
        return d;
    };
    const auto a = device(ScannerFamily::tm40, "A", 0);
    const auto aAlt1 = device(ScannerFamily::tm40, "A", 1);
    const auto b = device(ScannerFamily::tm50, "B", 0);
    const auto unknown = device(std::nullopt, "C", 0);
    using Kind = DfuTargetSearchResult::Kind;

    EXPECT_EQ(DfuUtilityService::evaluateTargets(ScannerFamily::tm40, {}, {unknown, a, b}),
              DfuTargetSearchResult::found(a));
    EXPECT_EQ(DfuUtilityService::evaluateTargets(ScannerFamily::tm40, {}, {a, aAlt1}).kind, Kind::ambiguous);
    EXPECT_EQ(DfuUtilityService::evaluateTargets(ScannerFamily::tm40, {a.identityKey()}, {a, aAlt1}),
              DfuTargetSearchResult::found(aAlt1));
    EXPECT_EQ(DfuUtilityService::evaluateTargets(ScannerFamily::tm40, {a.identityKey()}, {a}).kind, Kind::notFoundYet);
    EXPECT_EQ(DfuUtilityService::evaluateTargets(ScannerFamily::tm50, {}, {a, unknown}).kind, Kind::notFoundYet);
    EXPECT_EQ(DfuUtilityService::evaluateTargets(ScannerFamily::tm50, {}, {}).kind, Kind::notFoundYet);
}

TEST(FlashRequest, ValidationTable)
{
    DfuDeviceObservation target;
    target.family = ScannerFamily::tm40;
    target.vendorID = QStringLiteral("0483");
    target.productID = QStringLiteral("DF11");
    target.alternateSetting = 0;
    target.serialNumber = QStringLiteral("SN1");
    target.devicePath = QStringLiteral("1-1");
    const QString url = QStringLiteral("https://fw.example.test/tm40/a.bin");
    using E = FirmwareUpdateValidationError;

    struct Case {
        const char* name;
        std::function<void(DfuDeviceObservation&)> change;
        ScannerFamily family;
        QString url;
        std::optional<E> expected;
    };
    const Case cases[] = {
        {"good", [](auto&) {}, ScannerFamily::tm40, url, std::nullopt},
        {"other family", [](auto&) {}, ScannerFamily::tm50, QStringLiteral("https://fw.example.test/tm50/a.bin"),
         E::familyMismatch},
        {"unknown family", [](auto& t) { t.family.reset(); }, ScannerFamily::tm40, url, E::familyMismatch},
        {"bad url", [](auto&) {}, ScannerFamily::tm40, QStringLiteral("https://fw.example.test/tm50/a.bin"),
         E::invalidFirmwareURL},
        {"alt 1", [](auto& t) { t.alternateSetting = 1; }, ScannerFamily::tm40, url, E::ambiguousTarget},
        {"blank serial, path", [](auto& t) { t.serialNumber = QStringLiteral(" \n"); }, ScannerFamily::tm40, url,
         std::nullopt},
        {"nothing to address",
         [](auto& t) {
             t.serialNumber = QStringLiteral(" ");
             t.devicePath = QString();
         },
         ScannerFamily::tm40, url, E::ambiguousTarget},
    };
    for (const Case& c : cases) {
        DfuDeviceObservation t = target;
        c.change(t);
        EXPECT_EQ(DfuUtilityService::validate(c.family, c.url, t, testEndpoint()), c.expected) << c.name;
    }
    EXPECT_EQ(errorDescription(E::targetDisconnected),
              QStringLiteral("The expected DFU device is no longer connected."));
}

// The board is named by each of its serial number and its path that is not blank, as the
// listing gave it: two boards may share a serial number.
TEST(FlashRequest, ArgumentsNameTheSerialAndThePath)
{
    const QString image = QStringLiteral("/tmp/a folder/Quorvel-X.bin");
    struct Case {
        const char* serial;
        const char* path;
        QStringList naming;
    };
    const Case cases[] = {
        {"SN 1", "1-1", {"-S", "SN 1", "-p", "1-1"}},
        {"  ", " 1-1 ", {"-p", " 1-1 "}},
        {"SN 1", " ", {"-S", "SN 1"}},
    };
    for (const Case& c : cases) {
        DfuDeviceObservation target;
        target.serialNumber = QString::fromLatin1(c.serial);
        target.devicePath = QString::fromLatin1(c.path);
        const QStringList expected =
            QStringList{"-d", "0483:df11"} + c.naming + QStringList{"-a", "0", "-s", "0x08020000:leave", "-D", image};
        EXPECT_EQ(DfuUtilityService::flashArguments(target, image), expected) << c.serial << "|" << c.path;
    }
}

TEST(EnvironmentProxy, ChosenFromTheVariablesAsLibcurlChoosesIt)
{
    const QString host = QStringLiteral("firmware.example.com");
    const char proxyValue[] = "http://proxy.lab:3128";
    struct Case {
        const char* name;
        QList<std::pair<const char*, const char*>> environment;
        const char* variable;  // empty: straight to the host
        const char* address;
        const char* userName = "";
        const char* password = "";
        const char* problem = "";  // a piece of it
    };
    const Case cases[] = {
        {"nothing set", {}, "", ""},
        {"https_proxy", {{"https_proxy", proxyValue}}, "https_proxy", proxyValue},
        {"HTTPS_PROXY when https_proxy is empty",
         {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper.lab:8080"}},
         "HTTPS_PROXY",
         "http://upper.lab:8080"},
        {"https_proxy before HTTPS_PROXY and all_proxy",
         {{"ALL_PROXY", "http://all.lab:1"},
          {"HTTPS_PROXY", "http://upper.lab:2"},
          {"https_proxy", "http://lower.lab:3"}},
         "https_proxy",
         "http://lower.lab:3"},
        {"all_proxy alone", {{"all_proxy", proxyValue}}, "all_proxy", proxyValue},
        {"http_proxy, which is for plain http", {{"http_proxy", proxyValue}}, "", ""},
        {"host and port without a scheme", {{"https_proxy", "proxy.lab:3128"}}, "https_proxy", proxyValue},
        {"no port: libcurl's 1080", {{"https_proxy", "http://proxy.lab/"}}, "https_proxy", "http://proxy.lab:1080"},
        {"credentials, percent-encoded",
         {{"https_proxy", "http://lab%5Cagent:p%40ss%3Aword%20w@proxy.lab:3128"}},
         "https_proxy",
         proxyValue,
         "lab\\agent",
         "p@ss:word w"},
        {"a SOCKS proxy",
         {{"https_proxy", "socks5h://agent:s3cret@proxy.lab:1080"}},
         "https_proxy",
         "",
         "",
         "",
         "socks5h://"},
        {"an https proxy",
         {{"https_proxy", "https://agent:s3cret@proxy.lab:443"}},
         "https_proxy",
         "",
         "",
         "",
         "https://"},
        {"not an address",
         {{"https_proxy", "http://agent:s3cret@[proxy.lab:3128"}},
         "https_proxy",
         "",
         "",
         "",
         "not an address"},
        {"no_proxy names the domain", {{"https_proxy", proxyValue}, {"no_proxy", ".example.com"}}, "", ""},
        {"NO_PROXY when no_proxy is empty",
         {{"https_proxy", proxyValue}, {"no_proxy", ""}, {"NO_PROXY", "firmware.example.com"}},
         "",
         ""},
        {"no_proxy names other hosts",
         {{"https_proxy", proxyValue}, {"no_proxy", "localhost,example.org"}},
         "https_proxy",
         proxyValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment environment;
        for (const auto& [name, value] : c.environment)
            environment.insert(QString::fromLatin1(name), QString::fromLatin1(value));

        const EnvironmentProxy proxy = EnvironmentProxy::forHttpsHost(host, environment);

        EXPECT_EQ(proxy.variable, QString::fromLatin1(c.variable));
        EXPECT_EQ(proxy.address.toString(), QString::fromLatin1(c.address));
        EXPECT_EQ(proxy.userName, QString::fromLatin1(c.userName));
        EXPECT_EQ(proxy.password, QString::fromLatin1(c.password));
        EXPECT_EQ(proxy.problem.isEmpty(), *c.problem == '\0') << proxy.problem.toStdString();
        EXPECT_TRUE(proxy.problem.contains(QString::fromLatin1(c.problem))) << proxy.problem.toStdString();
        // The problem says what is wrong without repeating the value.
        EXPECT_FALSE(proxy.problem.contains(QStringLiteral("s3cret"))) << proxy.problem.toStdString();
    }
}

TEST(EnvironmentProxy, NoProxyListMatchesNamesDomainsAndNetworks)
{
    const struct {
        const char* list;
        const char* host;
        bool names;
    } cases[] = {
        {"*", "firmware.example.com", true},
        {"firmware.example.com", "firmware.example.com", true},
        {"FIRMWARE.Example.COM.", "firmware.example.com", true},
        {"example.com", "firmware.example.com", true},
        {".example.com", "firmware.example.com", true},
        {"ple.com", "firmware.example.com", false},
        {"firmware.example.com", "example.com", false},
        {"localhost 127.0.0.1,\t, other.lab", "other.lab", true},
        {"127.0.0.0/8", "127.0.0.1", true},
        {"127.0.0.2", "127.0.0.1", false},
        {"10.0.0.0/8", "127.0.0.1", false},
        {"127.0.0.1/33", "127.0.0.1", false},
        {"127.0.0.1", "localhost", false},
        {"::1", "::1", true},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/16", "fd12:3456::1", false},
        {"", "firmware.example.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(noProxyListNames(QString::fromLatin1(c.list), QString::fromLatin1(c.host)), c.names)
            << c.list << " / " << c.host;
    }
}
