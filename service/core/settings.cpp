#include "core/settings.h"

#include "servicedefaults.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cmath>

namespace {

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

namespace {

template <typename T> SettingInfo::AnyField field(SettingInfo::Field<T> accessor)
{
    return accessor;
}

constexpr double noLimit = 0;

} // namespace

const std::vector<SettingInfo> &settingTable()
{
    // clang-format off
    static const std::vector<SettingInfo> table = {
        {"listen", "KORVEX_LISTEN", "HOST:PORT", noLimit, noLimit, nullptr,
         "address to listen on; port 0: any free port",
         field<QString>([](Settings &s) -> QString & { return s.listen; })},
        {"data", "KORVEX_DATA", "DIR", noLimit, noLimit, "~/.local/share/korvex-service",
         "data directory: database, key file, releases/",
         field<QString>([](Settings &s) -> QString & { return s.dataDir; })},
        {"database", "KORVEX_DATABASE", "URL", noLimit, noLimit, "sqlite:korvex.db",
         "sqlite:PATH (relative to the data directory) or postgresql://USER@HOST[:PORT]/DATABASE",
         field<QString>([](Settings &s) -> QString & { return s.database; })},
        {"database-password-file", "KORVEX_DATABASE_PASSWORD_FILE", "FILE", noLimit, noLimit, nullptr,
         "PostgreSQL password: the first line of this file (else libpq's ~/.pgpass)",
         field<QString>([](Settings &s) -> QString & { return s.databasePasswordFile; })},
        {nullptr, "KORVEX_DATABASE_PASSWORD", "PASSWORD", noLimit, noLimit, nullptr,
         "or the PostgreSQL password itself",
         field<QString>([](Settings &s) -> QString & { return s.databasePassword; })},
        {"key-file", "KORVEX_KEY_FILE", "FILE", noLimit, noLimit, "DIR/service.key",
         "the service key; instances sharing one database must all read the same one",
         field<QString>([](Settings &s) -> QString & { return s.keyFile; })},
        {"demo", "KORVEX_DEMO", nullptr, noLimit, noLimit, nullptr,
         "create the demo account and fleet on an empty database; keep the demo sites posting readings",
         field<bool>([](Settings &s) -> bool & { return s.demo; })},
        {"tls-cert", "KORVEX_TLS_CERT", "FILE", noLimit, noLimit, nullptr,
         "serve https with this certificate (PEM)",
         field<QString>([](Settings &s) -> QString & { return s.tlsCert; })},
        {"tls-key", "KORVEX_TLS_KEY", "FILE", noLimit, noLimit, nullptr,
         "and this private key (PEM)",
         field<QString>([](Settings &s) -> QString & { return s.tlsKey; })},
        {"public-origin", "KORVEX_PUBLIC_ORIGIN", "URL", noLimit, noLimit, "the listen address",
         "origin devices and downloads are told to use (put into ingest_url)",
         field<QString>([](Settings &s) -> QString & { return s.publicOrigin; })},
        {"trusted-proxies", "KORVEX_TRUSTED_PROXIES", "ADDRESSES", noLimit, noLimit, nullptr,
         "comma-separated proxy addresses whose X-Forwarded-For names the client (sign-in back-off)",
         field<QString>([](Settings &s) -> QString & { return s.trustedProxies; })},
        {"allowed-hosts", "KORVEX_ALLOWED_HOSTS", "NAMES", noLimit, noLimit, nullptr,
         "comma-separated names a request's Host may give besides the listen address and public origin",
         field<QString>([](Settings &s) -> QString & { return s.allowedHosts; })},
        {"allow-insecure-http", "KORVEX_ALLOW_INSECURE_HTTP", nullptr, noLimit, noLimit, nullptr,
         "allow plain http on an address that is not loopback",
         field<bool>([](Settings &s) -> bool & { return s.allowInsecureHttp; })},
        // Passwords never go on a command line, where other users can read them.
        {nullptr, "KORVEX_DEMO_EMAIL", "EMAIL", noLimit, noLimit, nullptr,
         "account that --demo creates",
         field<QString>([](Settings &s) -> QString & { return s.demoEmail; })},
        {nullptr, "KORVEX_DEMO_PASSWORD", "PASSWORD", noLimit, noLimit, "the console's demo password",
         "its password",
         field<QString>([](Settings &s) -> QString & { return s.demoPassword; })},
        {"workers", "KORVEX_WORKERS", "N", 1, 256, nullptr,
         "HTTP worker threads, one database connection each",
         field<int>([](Settings &s) -> int & { return s.workers; })},
        {"max-body-bytes", "KORVEX_MAX_BODY_BYTES", "BYTES", 1024, double(qint64(1) << 30), nullptr,
         "larger request bodies get 413",
         field<qint64>([](Settings &s) -> qint64 & { return s.maxBodyBytes; })},
        {"max-header-bytes", "KORVEX_MAX_HEADER_BYTES", "BYTES", 1024, maxHeaderBytesCeiling, nullptr,
         "request line and headers together; more gets 431",
         field<int>([](Settings &s) -> int & { return s.maxHeaderBytes; })},
        {"max-headers", "KORVEX_MAX_HEADERS", "N", 8, 1000, nullptr,
         "headers per request; more gets 431",
         field<int>([](Settings &s) -> int & { return s.maxHeaderCount; })},
        {"request-timeout", "KORVEX_REQUEST_TIMEOUT_S", "SECONDS", 1, 3600, nullptr,
         "a whole request, headers and body, must arrive within this; else 408",
         field<int>([](Settings &s) -> int & { return s.requestTimeoutSeconds; })},
        {"io-timeout", "KORVEX_IO_TIMEOUT_S", "SECONDS", 1, 3600, nullptr,
         "writing a reply (each piece of a streamed one) must finish within this",
         field<int>([](Settings &s) -> int & { return s.ioTimeoutSeconds; })},
        {"keepalive", "KORVEX_KEEPALIVE_S", "SECONDS", 1, 3600, nullptr,
         "an idle kept-alive connection is closed after this",
         field<int>([](Settings &s) -> int & { return s.keepAliveSeconds; })},
        {"keepalive-requests", "KORVEX_KEEPALIVE_REQUESTS", "N", 1, 1000000, nullptr,
         "requests on one connection before it is closed",
         field<int>([](Settings &s) -> int & { return s.keepAliveRequests; })},
        {"max-connections", "KORVEX_MAX_CONNECTIONS", "N", 16, 100000, nullptr,
         "open connections; when full, one that has sent nothing yet gives way, else 503",
         field<int>([](Settings &s) -> int & { return s.maxConnections; })},
        {"max-connections-per-address", "KORVEX_MAX_CONNECTIONS_PER_ADDRESS", "N", 1, 100000, nullptr,
         "open connections from one address (trusted proxies excepted); more get 503",
         field<int>([](Settings &s) -> int & { return s.maxConnectionsPerAddress; })},
        {"exports-per-org", "KORVEX_EXPORTS_PER_ORG", "N", 1, 64, nullptr,
         "exports one organisation streams at once; more get 429",
         field<int>([](Settings &s) -> int & { return s.exportsPerOrganisation; })},
        {"login-backoff-max", "KORVEX_LOGIN_BACKOFF_MAX_S", "SECONDS", 1, 3600, nullptr,
         "the longest sign-in back-off after failed attempts",
         field<int>([](Settings &s) -> int & { return s.loginBackoffMaxSeconds; })},
        {"login-checks", "KORVEX_LOGIN_CHECKS", "N", 1, 256, nullptr,
         "password checks running at once; more attempts get 429",
         field<int>([](Settings &s) -> int & { return s.loginChecksAtOnce; })},
        {"session-idle", "KORVEX_SESSION_IDLE_S", "SECONDS", 1, 365 * 86400, nullptr,
         "a session unused this long ends",
         field<int>([](Settings &s) -> int & { return s.sessionIdleSeconds; })},
        {"session-max", "KORVEX_SESSION_MAX_S", "SECONDS", 1, 365 * 86400, nullptr,
         "a session ends this long after sign-in, used or not",
         field<int>([](Settings &s) -> int & { return s.sessionMaxSeconds; })},
        {"offline", "KORVEX_OFFLINE_S", "SECONDS", 1, 30 * 86400, nullptr,
         "a site without readings this long is offline (and alerted)",
         field<int>([](Settings &s) -> int & { return s.offlineSeconds; })},
        {"grid-t-per-mwh", "KORVEX_GRID_T_PER_MWH", "TONNES", 0, 10, nullptr,
         "CO2 avoided per MWh generated",
         field<double>([](Settings &s) -> double & { return s.gridTonnesPerMwh; })},
        {"argon2-memory", "KORVEX_ARGON2_MEMORY_MIB", "MIB", Secrets::minimumMemoryMiB, 4096, nullptr,
         "password hashing memory (Argon2id)",
         field<int>([](Settings &s) -> int & { return s.passwordCost.memoryMiB; })},
        {"argon2-passes", "KORVEX_ARGON2_PASSES", "N", Secrets::minimumPasses, 100, nullptr,
         "password hashing passes (Argon2id)",
         field<int>([](Settings &s) -> int & { return s.passwordCost.passes; })},
        {"alert-interval", "KORVEX_ALERT_INTERVAL_S", "SECONDS", 1, 86400, nullptr,
         "timer for the offline rule and session clean-up",
         field<int>([](Settings &s) -> int & { return s.alertIntervalSeconds; })},
        {"analysis-max-age", "KORVEX_ANALYSIS_MAX_AGE_S", "SECONDS", 0, 3600, nullptr,
         "an organisation's analysis (analytics, insights, answers) is shared for at most this long",
         field<double>([](Settings &s) -> double & { return s.analysisMaxAgeSeconds; })},
        {"retention-days", "KORVEX_RETENTION_DAYS", "DAYS", 8, 100 * 365, nullptr,
         "raw readings older than this are removed in small steps; five-minute sums stay",
         field<int>([](Settings &s) -> int & { return s.retentionDays; })},
        // Never set in production: it moves every "now" of the service.
        {nullptr, "KORVEX_CLOCK_OFFSET_S", "SECONDS", -20 * 365 * 86400.0, 20 * 365 * 86400.0, nullptr,
         "tests and benchmarks only: the service's clock runs this far ahead (negative: behind)",
         field<double>([](Settings &s) -> double & { return s.clockOffsetSeconds; })},
        {"metrics-listen", "KORVEX_METRICS_LISTEN", "HOST:PORT", noLimit, noLimit, "off",
         "serve monitoring figures (/metrics) on this separate plain-http address",
         field<QString>([](Settings &s) -> QString & { return s.metricsListen; })},
        {"smtp-url", "KORVEX_SMTP_URL", "URL", noLimit, noLimit, "off",
         "SMTP relay for alert e-mail: smtp://HOST:PORT (STARTTLS required unless loopback) or smtps://HOST:PORT",
         field<QString>([](Settings &s) -> QString & { return s.smtpUrl; })},
        {"smtp-from", "KORVEX_SMTP_FROM", "ADDRESS", noLimit, noLimit, nullptr,
         "sender address of alert e-mail",
         field<QString>([](Settings &s) -> QString & { return s.smtpFrom; })},
        {"smtp-password-file", "KORVEX_SMTP_PASSWORD_FILE", "FILE", noLimit, noLimit, nullptr,
         "SMTP user (first line) and password (second line); never on the command line",
         field<QString>([](Settings &s) -> QString & { return s.smtpPasswordFile; })},
        {"notify-ca-file", "KORVEX_NOTIFY_CA_FILE", "FILE", noLimit, noLimit, "the system's",
         "CA certificates (PEM) trusted for the SMTP relay and webhook receivers",
         field<QString>([](Settings &s) -> QString & { return s.notifyCaFile; })},
        {"mqtt-url", "KORVEX_MQTT_URL", "URL", noLimit, noLimit, "off",
         "MQTT broker devices publish readings to: mqtt://HOST:PORT or mqtts://HOST:PORT (see docs/mqtt.md)",
         field<QString>([](Settings &s) -> QString & { return s.mqttUrl; })},
        {"mqtt-credentials-file", "KORVEX_MQTT_CREDENTIALS_FILE", "FILE", noLimit, noLimit, nullptr,
         "the service's broker user (first line) and password (second line)",
         field<QString>([](Settings &s) -> QString & { return s.mqttCredentialsFile; })},
        {"mqtt-ca-file", "KORVEX_MQTT_CA_FILE", "FILE", noLimit, noLimit, "the system's", "CA (PEM) for mqtts://",
         field<QString>([](Settings &s) -> QString & { return s.mqttCaFile; })},
        {"allow-private-webhooks", "KORVEX_ALLOW_PRIVATE_WEBHOOKS", nullptr, noLimit, noLimit, nullptr,
         "allow webhooks to loopback, private and link-local addresses",
         field<bool>([](Settings &s) -> bool & { return s.allowPrivateWebhooks; })},
        {"allow-insecure-webhooks", "KORVEX_ALLOW_INSECURE_WEBHOOKS", nullptr, noLimit, noLimit, nullptr,
         "allow http:// webhooks (else https only; loopback http with --allow-private-webhooks)",
         field<bool>([](Settings &s) -> bool & { return s.allowInsecureWebhooks; })},
        {"notify-window", "KORVEX_NOTIFY_WINDOW_S", "SECONDS", 0, 3600, nullptr,
         "alert events within this window go out as one message per channel",
         field<double>([](Settings &s) -> double & { return s.notifyWindowSeconds; })},
        {"notify-retry", "KORVEX_NOTIFY_RETRY_S", "SECONDS", 0.1, 3600, nullptr,
         "first retry of a failed notification; doubled (with jitter) each time",
         field<double>([](Settings &s) -> double & { return s.notifyRetrySeconds; })},
        {"notify-retry-max", "KORVEX_NOTIFY_RETRY_MAX_S", "SECONDS", 0.1, 86400, nullptr,
         "the longest wait between retries",
         field<double>([](Settings &s) -> double & { return s.notifyRetryMaxSeconds; })},
        {"notify-give-up", "KORVEX_NOTIFY_GIVE_UP_S", "SECONDS", 1, 30 * 86400, nullptr,
         "a notification not delivered this long after it was queued is marked failed",
         field<double>([](Settings &s) -> double & { return s.notifyGiveUpSeconds; })},
        {"notify-timeout", "KORVEX_NOTIFY_TIMEOUT_S", "SECONDS", 0.5, 300, nullptr,
         "one delivery attempt (connecting, sending, the reply) must finish within this",
         field<double>([](Settings &s) -> double & { return s.notifyTimeoutSeconds; })},
        {"demo-interval", "KORVEX_DEMO_INTERVAL_S", "SECONDS", 1, 3600, nullptr,
         "demo simulator tick",
         field<int>([](Settings &s) -> int & { return s.demoIntervalSeconds; })},
    };
    // clang-format on
    return table;
}

namespace {

Settings defaultSettings()
{
    Settings settings;
    settings.dataDir = defaultDataDir();
    settings.demoEmail = QString::fromUtf8(ServiceDefaults::demoEmail);
    settings.demoPassword = QString::fromUtf8(ServiceDefaults::demoPassword);
    return settings;
}

QString optionName(const SettingInfo &info)
{
    return QStringLiteral("--") + QLatin1String(info.option);
}

// The value a setting holds, as the help and the operating guide show it.
QString valueText(const SettingInfo &info, Settings &settings)
{
    return std::visit(
        [&settings](auto accessor) -> QString {
            const auto &value = accessor(settings);
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, QString>)
                return value;
            else if constexpr (std::is_same_v<T, bool>)
                return value ? QStringLiteral("on") : QStringLiteral("off");
            else
                return QString::number(value);
        },
        info.field);
}

QString defaultOf(const SettingInfo &info)
{
    if (info.defaultText)
        return QString::fromUtf8(info.defaultText);
    Settings defaults = defaultSettings();
    return valueText(info, defaults);
}

QString rangeOf(const SettingInfo &info)
{
    if (info.isFlag())
        return QStringLiteral("1, true or yes: on");
    if (info.minimum == noLimit && info.maximum == noLimit)
        return QString();
    // Whole numbers in full ("-630720000", never "-6.3072e+08"), fractions as they are ("0.1").
    const auto number = [](double value) { return QString::number(value, 'g', 15); };
    return QStringLiteral("%1 to %2").arg(number(info.minimum), number(info.maximum));
}

// Stores `text` into the setting, checking numbers against its range. `source` names where the
// text came from in an error ("KORVEX_WORKERS" or "--workers").
QString assign(const SettingInfo &info, const QString &text, const QString &source, Settings &settings)
{
    return std::visit(
        [&](auto accessor) -> QString {
            auto &target = accessor(settings);
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, QString>) {
                target = text;
            } else if constexpr (std::is_same_v<T, bool>) {
                const QString value = text.trimmed().toLower();
                target = value == QLatin1String("1") || value == QLatin1String("true") ||
                         value == QLatin1String("yes");
            } else if constexpr (std::is_same_v<T, double>) {
                bool ok = false;
                const double value = text.trimmed().toDouble(&ok);
                if (!ok || !std::isfinite(value) || value < info.minimum || value > info.maximum)
                    return QStringLiteral("%1 must be a number from %2 to %3")
                        .arg(source)
                        .arg(info.minimum)
                        .arg(info.maximum);
                target = value;
            } else {
                bool ok = false;
                const qint64 value = text.trimmed().toLongLong(&ok);
                if (!ok || value < qint64(info.minimum) || value > qint64(info.maximum))
                    return QStringLiteral("%1 must be a whole number from %2 to %3")
                        .arg(source)
                        .arg(qint64(info.minimum))
                        .arg(qint64(info.maximum));
                target = T(value);
            }
            return QString();
        },
        info.field);
}

QCommandLineOption commandLineOption(const SettingInfo &info)
{
    if (info.isFlag())
        return QCommandLineOption(QLatin1String(info.option), QString::fromUtf8(info.help));
    return QCommandLineOption(QLatin1String(info.option), QString::fromUtf8(info.help),
                              QLatin1String(info.valueName));
}

bool sameHost(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The metrics listener is off unless an address is given; it must not be the API's own.
QString applyMetricsListen(Settings &s)
{
    if (s.metricsListen.trimmed().isEmpty())
        return {};
    const std::optional<ListenAddress> address = parseListenAddress(s.metricsListen);
    if (!address || address->port == 0)
        return QStringLiteral("--metrics-listen wants HOST:PORT with a port from 1 to 65535, not \"%1\"")
            .arg(s.metricsListen);
    if (address->port == s.listenPort && sameHost(address->host, s.listenHost))
        return QStringLiteral("--metrics-listen must differ from --listen");
    s.metricsHost = address->host;
    s.metricsPort = address->port;
    return {};
}

// The checks that look at several settings together.
QString validate(Settings &s)
{
    const std::optional<ListenAddress> address = parseListenAddress(s.listen);
    if (!address)
        return QStringLiteral("--listen wants HOST:PORT, not \"%1\"").arg(s.listen);
    s.listenHost = address->host;
    s.listenPort = address->port;
    if (const QString problem = applyMetricsListen(s); !problem.isEmpty())
        return problem;

    if (s.dataDir.isEmpty())
        return QStringLiteral("no data directory: pass --data DIR");
    if (s.tlsCert.isEmpty() != s.tlsKey.isEmpty())
        return QStringLiteral("--tls-cert and --tls-key go together");
    // Passwords and session cookies must not cross a network in the clear.
    if (!s.tls() && !isLoopbackHost(s.listenHost) && !s.allowInsecureHttp)
        return QStringLiteral("refusing to serve plain http on %1, which is not a loopback address: "
                              "pass --tls-cert and --tls-key, or --allow-insecure-http")
            .arg(s.listenHost);
    while (s.publicOrigin.endsWith(QLatin1Char('/')))
        s.publicOrigin.chop(1);
    if (!s.publicOrigin.isEmpty() && !isOrigin(s.publicOrigin))
        return QStringLiteral("the public origin must look like https://host[:port], not \"%1\"")
            .arg(s.publicOrigin);
    if (!s.smtpUrl.isEmpty() && !s.smtpUrl.startsWith(QLatin1String("smtp://")) &&
        !s.smtpUrl.startsWith(QLatin1String("smtps://")))
        return QStringLiteral("--smtp-url wants smtp://HOST:PORT or smtps://HOST:PORT, not \"%1\"").arg(s.smtpUrl);
    static const QRegularExpression credentialsInUrl(QStringLiteral("^smtps?://[^/@]*@"));
    if (credentialsInUrl.match(s.smtpUrl).hasMatch())
        return QStringLiteral("give the SMTP user and password in --smtp-password-file, never in the URL");
    if (!s.smtpUrl.isEmpty() && s.smtpFrom.trimmed().isEmpty())
        return QStringLiteral("--smtp-url needs --smtp-from");
    if (s.demo && (s.demoEmail.trimmed().isEmpty() || s.demoPassword.isEmpty()))
        return QStringLiteral("--demo needs KORVEX_DEMO_EMAIL and KORVEX_DEMO_PASSWORD");
    return QString();
}

} // namespace

QString serveUsage()
{
    QString usage = QStringLiteral(
        "Usage: korvex-service [OPTIONS]\n"
        "       korvex-service add-user --data DIR --email E --name N --org ORG  (password on stdin)\n"
        "       korvex-service keygen --out KEYFILE\n"
        "       korvex-service backup [--data DIR] --to FILE\n"
        "       korvex-service restore [--data DIR] --from FILE [--replace]\n"
        "       korvex-service migrate [--data DIR] [--database URL]\n"
        "       korvex-service copy --from URL --to URL [--data DIR]\n"
        "       korvex-service notify list|add|remove|test --org ORG [--data DIR] [--kind email|webhook\n"
        "                      --to ADDRESS|--url URL --min-severity critical|warning|info] [--id N]\n"
        "       korvex-service release --data DIR --platform linux|windows --version V --file F\n"
        "                      --signing-key KEYFILE [--notes TEXT] [--origin URL]\n"
        "\n"
        "Serves the Korvex Tessary JSON API under /api/tessary and release files under /downloads.\n"
        "Each setting comes from its option, else from its environment variable, else its default.\n"
        "\n"
        "Options:\n");
    QString environmentOnly;
    for (const SettingInfo &info : settingTable()) {
        QString name = info.option ? optionName(info) : QLatin1String(info.environment);
        if (info.option && info.valueName)
            name += QLatin1Char(' ') + QLatin1String(info.valueName);
        QString details = info.option ? QLatin1String(info.environment) : QString();
        const QString defaultValue = defaultOf(info);
        if (!defaultValue.isEmpty() && !info.isFlag())
            details += (details.isEmpty() ? QString() : QStringLiteral("; ")) + QStringLiteral("default ") +
                       defaultValue;
        const QString range = info.isFlag() ? QString() : rangeOf(info);
        if (!range.isEmpty())
            details += QStringLiteral("; ") + range;
        // The help on the option's line, where it comes from and what it takes on the next.
        QString line = QStringLiteral("  %1  %2\n").arg(name, -28).arg(QString::fromUtf8(info.help));
        if (!details.isEmpty())
            line += QString(32, QLatin1Char(' ')) + details + QLatin1Char('\n');
        (info.option ? usage : environmentOnly) += line;
    }
    usage +=
        QStringLiteral("  %1  %2\n").arg(QStringLiteral("-h, --help"), -28).arg(QStringLiteral("this text"));
    if (!environmentOnly.isEmpty())
        usage += QStringLiteral("\nEnvironment only:\n") + environmentOnly;
    usage += QStringLiteral(
        "\nbackup copies the database while the service runs; restore refuses a data directory a\n"
        "running service uses. Keep service.key with the backup: it seals the ingest tokens.\n"
        "Logs go to standard error, one line per request; under systemd without timestamps.\n");
    return usage;
}

QStringList settingsMarkdownRows()
{
    QStringList rows;
    for (const SettingInfo &info : settingTable()) {
        const QString option = info.option ? QStringLiteral("`%1`").arg(optionName(info)) : QString();
        rows << QStringLiteral("| `%1` | %2 | %3 | %4 | %5 |")
                    .arg(QLatin1String(info.environment), option, defaultOf(info), rangeOf(info),
                         QString::fromUtf8(info.help));
    }
    return rows;
}

Result<ParsedSettings> parseServeArguments(const QStringList &arguments,
                                           const QProcessEnvironment &environment)
{
    ParsedSettings parsed;
    Settings &settings = parsed.settings;
    settings = defaultSettings();
    const auto refused = [](const QString &why) { return Result<ParsedSettings>::failure(why); };

    for (const SettingInfo &info : settingTable()) {
        const QString name = QLatin1String(info.environment);
        if (!environment.contains(name))
            continue;
        if (const QString problem = assign(info, environment.value(name), name, settings); !problem.isEmpty())
            return refused(problem);
    }

    QCommandLineParser parser;
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("this text"));
    const QCommandLineOption checkOption(QStringLiteral("check-config"));
    parser.addOptions({helpOption, checkOption});
    for (const SettingInfo &info : settingTable()) {
        if (info.option)
            parser.addOption(commandLineOption(info));
    }
    if (!parser.parse(arguments))
        return refused(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return refused(
            QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().constFirst()));
    if (parser.isSet(helpOption)) {
        parsed.help = true;
        return parsed;
    }
    parsed.checkConfig = parser.isSet(checkOption);
    for (const SettingInfo &info : settingTable()) {
        if (!info.option || !parser.isSet(QLatin1String(info.option)))
            continue;
        const QString value = info.isFlag() ? QStringLiteral("1") : parser.value(QLatin1String(info.option));
        if (const QString problem = assign(info, value, optionName(info), settings); !problem.isEmpty())
            return refused(problem);
    }
    if (const QString problem = validate(settings); !problem.isEmpty())
        return refused(problem);
    return parsed;
}
