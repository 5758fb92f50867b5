/*
 * Turns environment variables and command-line options into one checked Settings value, and
 * renders the same setting descriptions as help text and Markdown rows. Each step walks
 * settingTable(). Each SettingInfo carries a variant accessor that reaches its field in Settings,
 * so assign() and valueText() handle any field type through one std::visit. parseServeArguments
 * starts from defaultSettings(), applies environment variables and then options, so an option
 * overrides its variable. validate() runs last because it checks settings against each other and
 * fills the derived fields listenHost, listenPort, metricsHost and metricsPort from the raw text.
 */
#include "core/settings.h"

#include "servicedefaults.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cmath>

namespace {

// The default data directory is a fixed subdirectory of the per-user generic data location, so it
// can only be known at run time.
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

// Works on the host text alone, with no name resolution. It accepts "localhost" in any case, any
// 127.x.y.z with each part from 0 to 255, and ::1 written with zeros or empty groups, with or
// without brackets ("::1", "[0:0:0:0:0:0:0:1]").
bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    static const QRegularExpression ipv4Loopback(QStringLiteral(
        "^127\\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])){2}$"));
    static const QRegularExpression ipv6Loopback(QStringLiteral("^\\[?(0{0,4}:){2,7}0{0,3}1\\]?$"));
    return ipv4Loopback.match(host).hasMatch() || ipv6Loopback.match(host).hasMatch();
}

// Trims the text and splits it at the last colon that the pattern allows, so "[::1]:8787" gives
// host "[::1]" with its brackets kept and port 8787. The pattern takes up to five digits, so
// "70000" is refused only by the explicit check below. Port 0 passes.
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

// Member defaults come from Settings itself. Only the values that cannot be written in the struct
// are filled here: the run-time data directory and the demo credentials from ServiceDefaults.
Settings defaultSettings()
{
    Settings settings;
    settings.dataDir = defaultDataDir();
    settings.demoEmail = QString::fromUtf8(ServiceDefaults::demoEmail);
    settings.demoPassword = QString::fromUtf8(ServiceDefaults::demoPassword);
    return settings;
}

// Only meaningful for settings with an option; "listen" becomes "--listen".
QString optionName(const SettingInfo &info)
{
    return QStringLiteral("--") + QLatin1String(info.option);
}

// The value a setting holds, as the help and the operating guide show it.
QString valueText(const SettingInfo &info, Settings &settings)
{
    // The accessor's return type picks the formatting: strings as they are, booleans as on/off,
    // and ints, qint64 and doubles through QString::number.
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

// A defaultText overrides the computed value. Otherwise a fresh defaultSettings() is rendered, so
// workers shows "8" and a boolean shows "off".
QString defaultOf(const SettingInfo &info)
{
    if (info.defaultText)
        return QString::fromUtf8(info.defaultText);
    Settings defaults = defaultSettings();
    return valueText(info, defaults);
}

// Flags list the words assign() treats as on. Numbers with both limits at noLimit show nothing,
// and others show, for example, "1 to 65535".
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
    // Returns an empty string on success, or an error naming `source`. On an error the target is
    // left unchanged.
    return std::visit(
        [&](auto accessor) -> QString {
            auto &target = accessor(settings);
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, QString>) {
                // Strings are stored untrimmed and unchecked; checks across settings happen in
                // validate().
                target = text;
            } else if constexpr (std::is_same_v<T, bool>) {
                const QString value = text.trimmed().toLower();
                // Anything other than 1, true or yes (trimmed, any case) sets false without an
                // error, so "on" or "enabled" turns a flag off.
                target = value == QLatin1String("1") || value == QLatin1String("true") ||
                         value == QLatin1String("yes");
            } else if constexpr (std::is_same_v<T, double>) {
                bool ok = false;
                const double value = text.trimmed().toDouble(&ok);
                // Rejects text that is not a number, infinities and NaN, and values outside
                // [minimum, maximum], bounds included.
                if (!ok || !std::isfinite(value) || value < info.minimum || value > info.maximum)
                    return QStringLiteral("%1 must be a number from %2 to %3")
                        .arg(source)
                        .arg(info.minimum)
                        .arg(info.maximum);
                target = value;
            } else {
                bool ok = false;
                const qint64 value = text.trimmed().toLongLong(&ok);
                // The range check runs in qint64, before the value is narrowed to the field's own
                // type (int or qint64).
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
    // Flags take no value on the command line; other options require one, named in the help by
    // valueName.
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
    // Must run after listenHost and listenPort are set, because the clash check reads them.
    if (s.metricsListen.trimmed().isEmpty())
        return {};
    const std::optional<ListenAddress> address = parseListenAddress(s.metricsListen);
    // Port 0 is refused here, although the API listener takes it as "any free port".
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
    // The order is fixed: the listen address is parsed first, because the metrics and loopback
    // checks below read listenHost and listenPort. Only the first problem found is returned.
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
    // The e-mail is trimmed before its emptiness check, but the password is not, so a password of
    // spaces passes.
    if (s.demo && (s.demoEmail.trimmed().isEmpty() || s.demoPassword.isEmpty()))
        return QStringLiteral("--demo needs KORVEX_DEMO_EMAIL and KORVEX_DEMO_PASSWORD");
    return QString();
}

} // namespace

QString serveUsage()
{
    // Builds the help from the table. Settings with an option go under "Options:", with their
    // variable, default and range on an indented second line. Environment-only settings are
    // gathered apart and appended after the -h line.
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
        // Environment-only settings are listed under their variable name, since they have no
        // option.
        QString name = info.option ? optionName(info) : QLatin1String(info.environment);
        if (info.option && info.valueName)
            name += QLatin1Char(' ') + QLatin1String(info.valueName);
        QString details = info.option ? QLatin1String(info.environment) : QString();
        const QString defaultValue = defaultOf(info);
        // Flags get no default or range line; they are described by their help alone.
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
    // Emits one row per setting, environment-only ones included, with an empty option cell for
    // them. The columns are variable, option, default, range and help. Defaults and ranges come
    // from the same helpers as the help text, so the two agree.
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
    // The order is defaults, then environment, then command line, then validate(). A bad
    // environment variable refuses the start even when an option would override it.
    ParsedSettings parsed;
    Settings &settings = parsed.settings;
    settings = defaultSettings();
    const auto refused = [](const QString &why) { return Result<ParsedSettings>::failure(why); };

    for (const SettingInfo &info : settingTable()) {
        const QString name = QLatin1String(info.environment);
        // Only variables that are present are applied. A variable that is present but empty is
        // applied too: an empty number fails assign(), and an empty string setting becomes empty.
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
    // QCommandLineParser treats the first argument as the program name, so `arguments` must
    // include it. Unknown options fail here, even alongside --help.
    if (!parser.parse(arguments))
        return refused(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return refused(
            QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().constFirst()));
    // Help returns before the option values and validate(), so the settings come back with only
    // the environment applied.
    if (parser.isSet(helpOption)) {
        parsed.help = true;
        return parsed;
    }
    parsed.checkConfig = parser.isSet(checkOption);
    for (const SettingInfo &info : settingTable()) {
        if (!info.option || !parser.isSet(QLatin1String(info.option)))
            continue;
        // A flag always passes "1" through assign(). The command line can therefore turn a flag on
        // but never off, even when its variable set it.
        const QString value = info.isFlag() ? QStringLiteral("1") : parser.value(QLatin1String(info.option));
        if (const QString problem = assign(info, value, optionName(info), settings); !problem.isEmpty())
            return refused(problem);
    }
    if (const QString problem = validate(settings); !problem.isEmpty())
        return refused(problem);
    return parsed;
}
