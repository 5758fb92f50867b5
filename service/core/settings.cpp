#include "core/settings.h"

#include "servicedefaults.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cmath>

namespace {

struct EnvReader
{
    const QProcessEnvironment &environment;
    QString error;

    // Integer is int or qint64; the bounds keep the value within it.
    template <typename Integer>
    void integer(const char *name, qint64 minimum, qint64 maximum, Integer *target)
    {
        const QString key = QLatin1String(name);
        if (!environment.contains(key) || !error.isEmpty())
            return;
        bool ok = false;
        const qint64 value = environment.value(key).trimmed().toLongLong(&ok);
        if (!ok || value < minimum || value > maximum) {
            error =
                QStringLiteral("%1 must be a whole number from %2 to %3").arg(key).arg(minimum).arg(maximum);
            return;
        }
        *target = Integer(value);
    }

    void decimal(const char *name, double minimum, double maximum, double *target)
    {
        const QString key = QLatin1String(name);
        if (!environment.contains(key) || !error.isEmpty())
            return;
        bool ok = false;
        const double value = environment.value(key).trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(value) || value < minimum || value > maximum) {
            error = QStringLiteral("%1 must be a number from %2 to %3").arg(key).arg(minimum).arg(maximum);
            return;
        }
        *target = value;
    }

    void text(const char *name, QString *target)
    {
        const QString key = QLatin1String(name);
        if (environment.contains(key))
            *target = environment.value(key);
    }

    void flag(const char *name, bool *target)
    {
        const QString key = QLatin1String(name);
        if (!environment.contains(key))
            return;
        const QString value = environment.value(key).trimmed().toLower();
        *target =
            value == QLatin1String("1") || value == QLatin1String("true") || value == QLatin1String("yes");
    }
};

QString defaultDataDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/korvex-service");
}

bool isOrigin(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^https?://(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9.-]+)(:[0-9]{1,5})?$"));
    return pattern.match(text).hasMatch();
}

} // namespace

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    static const QRegularExpression ipv4Loopback(QStringLiteral(
        "^127\\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])){2}$"));
    static const QRegularExpression ipv6Loopback(QStringLiteral("^\\[?(0{0,4}:){2,7}0{0,3}1\\]?$"));
    return ipv4Loopback.match(host).hasMatch() || ipv6Loopback.match(host).hasMatch();
}

std::optional<ListenAddress> parseListenAddress(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9.-]+):([0-9]{1,5})$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const int port = match.captured(2).toInt();
    if (port > 65535)
        return std::nullopt;
    return ListenAddress{match.captured(1), port};
}

QString serveUsage()
{
    return QStringLiteral(
        "Usage: korvex-service [--listen HOST:PORT] [--data DIR] [--demo]\n"
        "                      [--tls-cert FILE --tls-key FILE] [--public-origin URL]\n"
        "                      [--allow-insecure-http]\n"
        "       korvex-service add-user --data DIR --email E --name N --org ORG  (password on stdin)\n"
        "       korvex-service keygen --out KEYFILE\n"
        "       korvex-service release --data DIR --platform linux|windows --version V --file F\n"
        "                      --signing-key KEYFILE [--notes TEXT] [--origin URL]\n"
        "\n"
        "Serves the Korvex Tessary JSON API under /api/tessary and release files under /downloads.\n"
        "\n"
        "  --listen HOST:PORT     address to listen on (KORVEX_LISTEN; default 127.0.0.1:8787, port 0: any)\n"
        "  --data DIR             data directory: database, key file, releases/ (KORVEX_DATA)\n"
        "  --demo                 on an empty database, create the demo account and fleet, and keep\n"
        "                         the demo sites posting readings (KORVEX_DEMO=1)\n"
        "  --tls-cert FILE        serve https with this certificate (KORVEX_TLS_CERT)\n"
        "  --tls-key FILE         and this private key (KORVEX_TLS_KEY)\n"
        "  --public-origin URL    origin devices and downloads are told to use (KORVEX_PUBLIC_ORIGIN;\n"
        "                         default: the listen address)\n"
        "  --allow-insecure-http  allow plain http on an address that is not loopback\n"
        "                         (KORVEX_ALLOW_INSECURE_HTTP=1)\n"
        "\n"
        "Environment only: KORVEX_DEMO_EMAIL, KORVEX_DEMO_PASSWORD, KORVEX_WORKERS, KORVEX_MAX_BODY_BYTES,\n"
        "KORVEX_IO_TIMEOUT_S, KORVEX_SESSION_IDLE_S, KORVEX_SESSION_MAX_S, KORVEX_OFFLINE_S,\n"
        "KORVEX_GRID_T_PER_MWH, KORVEX_ARGON2_MEMORY_MIB, KORVEX_ARGON2_PASSES, KORVEX_ALERT_INTERVAL_S,\n"
        "KORVEX_DEMO_INTERVAL_S, KORVEX_ANALYSIS_MAX_AGE_S, KORVEX_RETENTION_DAYS, KORVEX_CLOCK_OFFSET_S.\n");
}

ParsedSettings parseServeArguments(const QStringList &arguments, const QProcessEnvironment &environment)
{
    ParsedSettings parsed;
    Settings &s = parsed.settings;
    s.demoEmail = QString::fromUtf8(ServiceDefaults::demoEmail);
    s.demoPassword = QString::fromUtf8(ServiceDefaults::demoPassword);
    s.dataDir = defaultDataDir();

    QString listen = QStringLiteral("127.0.0.1:8787");
    EnvReader env{environment, {}};
    env.text("KORVEX_LISTEN", &listen);
    env.text("KORVEX_DATA", &s.dataDir);
    env.flag("KORVEX_DEMO", &s.demo);
    env.text("KORVEX_TLS_CERT", &s.tlsCert);
    env.text("KORVEX_TLS_KEY", &s.tlsKey);
    env.text("KORVEX_PUBLIC_ORIGIN", &s.publicOrigin);
    env.flag("KORVEX_ALLOW_INSECURE_HTTP", &s.allowInsecureHttp);
    env.text("KORVEX_DEMO_EMAIL", &s.demoEmail);
    env.text("KORVEX_DEMO_PASSWORD", &s.demoPassword);
    env.integer("KORVEX_WORKERS", 1, 256, &s.workers);
    env.integer("KORVEX_MAX_BODY_BYTES", 1024, qint64(1) << 30, &s.maxBodyBytes);
    env.integer("KORVEX_IO_TIMEOUT_S", 1, 3600, &s.ioTimeoutSeconds);
    env.integer("KORVEX_SESSION_IDLE_S", 1, 365 * 86400, &s.sessionIdleSeconds);
    env.integer("KORVEX_SESSION_MAX_S", 1, 365 * 86400, &s.sessionMaxSeconds);
    env.integer("KORVEX_OFFLINE_S", 1, 30 * 86400, &s.offlineSeconds);
    env.decimal("KORVEX_GRID_T_PER_MWH", 0.0, 10.0, &s.gridTonnesPerMwh);
    env.integer("KORVEX_ARGON2_MEMORY_MIB", Secrets::minimumMemoryMiB, 4096, &s.passwordCost.memoryMiB);
    env.integer("KORVEX_ARGON2_PASSES", Secrets::minimumPasses, 100, &s.passwordCost.passes);
    env.integer("KORVEX_ALERT_INTERVAL_S", 1, 86400, &s.alertIntervalSeconds);
    env.integer("KORVEX_DEMO_INTERVAL_S", 1, 3600, &s.demoIntervalSeconds);
    env.decimal("KORVEX_ANALYSIS_MAX_AGE_S", 0.0, 3600.0, &s.analysisMaxAgeSeconds);
    env.integer("KORVEX_RETENTION_DAYS", 8, 100 * 365, &s.retentionDays);
    env.decimal("KORVEX_CLOCK_OFFSET_S", -20 * 365 * 86400.0, 20 * 365 * 86400.0, &s.clockOffsetSeconds);
    if (!env.error.isEmpty()) {
        parsed.error = env.error;
        return parsed;
    }

    QCommandLineParser parser;
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption listenOption(QStringLiteral("listen"), QString(), QStringLiteral("HOST:PORT"));
    const QCommandLineOption dataOption(QStringLiteral("data"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption demoOption(QStringLiteral("demo"), QString());
    const QCommandLineOption certOption(QStringLiteral("tls-cert"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption keyOption(QStringLiteral("tls-key"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption originOption(QStringLiteral("public-origin"), QString(), QStringLiteral("URL"));
    const QCommandLineOption insecureOption(QStringLiteral("allow-insecure-http"), QString());
    parser.addOptions({helpOption, listenOption, dataOption, demoOption, certOption, keyOption, originOption,
                       insecureOption});
    if (!parser.parse(arguments)) {
        parsed.error = parser.errorText();
        return parsed;
    }
    if (!parser.positionalArguments().isEmpty()) {
        parsed.error =
            QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().constFirst());
        return parsed;
    }
    if (parser.isSet(helpOption)) {
        parsed.help = true;
        return parsed;
    }
    if (parser.isSet(listenOption))
        listen = parser.value(listenOption);
    if (parser.isSet(dataOption))
        s.dataDir = parser.value(dataOption);
    if (parser.isSet(demoOption))
        s.demo = true;
    if (parser.isSet(certOption))
        s.tlsCert = parser.value(certOption);
    if (parser.isSet(keyOption))
        s.tlsKey = parser.value(keyOption);
    if (parser.isSet(originOption))
        s.publicOrigin = parser.value(originOption);
    if (parser.isSet(insecureOption))
        s.allowInsecureHttp = true;

    const std::optional<ListenAddress> address = parseListenAddress(listen);
    if (!address) {
        parsed.error = QStringLiteral("--listen wants HOST:PORT, not \"%1\"").arg(listen);
        return parsed;
    }
    s.listenHost = address->host;
    s.listenPort = address->port;

    if (s.dataDir.isEmpty()) {
        parsed.error = QStringLiteral("no data directory: pass --data DIR");
        return parsed;
    }
    if (s.tlsCert.isEmpty() != s.tlsKey.isEmpty()) {
        parsed.error = QStringLiteral("--tls-cert and --tls-key go together");
        return parsed;
    }
    // Passwords and session cookies must not cross a network in the clear.
    if (!s.tls() && !isLoopbackHost(s.listenHost) && !s.allowInsecureHttp) {
        parsed.error = QStringLiteral("refusing to serve plain http on %1, which is not a loopback address: "
                                      "pass --tls-cert and --tls-key, or --allow-insecure-http")
                           .arg(s.listenHost);
        return parsed;
    }
    while (s.publicOrigin.endsWith(QLatin1Char('/')))
        s.publicOrigin.chop(1);
    if (!s.publicOrigin.isEmpty() && !isOrigin(s.publicOrigin)) {
        parsed.error = QStringLiteral("the public origin must look like https://host[:port], not \"%1\"")
                           .arg(s.publicOrigin);
        return parsed;
    }
    if (s.demo && (s.demoEmail.trimmed().isEmpty() || s.demoPassword.isEmpty())) {
        parsed.error = QStringLiteral("--demo needs KORVEX_DEMO_EMAIL and KORVEX_DEMO_PASSWORD");
        return parsed;
    }
    return parsed;
}
