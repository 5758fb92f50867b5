#include "storage/location.h"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <utility>

namespace Database {

namespace {

// libpq keywords a URL may carry; anything else is refused rather than passed on.
bool allowedOption(const QString &key, const QString &value)
{
    static const QStringList keys = {QStringLiteral("sslmode"),
                                     QStringLiteral("sslrootcert"),
                                     QStringLiteral("connect_timeout"),
                                     QStringLiteral("application_name"),
                                     QStringLiteral("keepalives_idle"),
                                     QStringLiteral("keepalives_interval"),
                                     QStringLiteral("keepalives_count"),
                                     QStringLiteral("tcp_user_timeout")};
    // Values are limited to letters, digits and _ . / -, so a value can hold no ';' or '=' that
    // would read as a second option once the options are joined with ';' and split again by
    // connectOptions().
    static const QRegularExpression safeValue(QStringLiteral("^[A-Za-z0-9_./-]+$"));
    return keys.contains(key) && safeValue.match(value).hasMatch();
}

Result<Location> parsePostgresUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    const auto bad = [&](const QString &why) {
        return Result<Location>::failure(QStringLiteral("database URL: %1").arg(why));
    };
    if (!url.isValid() || url.host().isEmpty())
        return bad(QStringLiteral("expected postgresql://USER@HOST[:PORT]/DATABASE"));
    if (!url.password().isEmpty())
        return bad(QStringLiteral("give the password in KORVEX_DATABASE_PASSWORD or "
                                  "--database-password-file, never in the URL"));
    Location location;
    location.backend = Backend::Postgres;
    location.host = url.host();
    // A URL without a port gets 5432.
    location.port = url.port(5432);
    location.user = url.userName();
    // The path minus its leading '/': "/fleet" gives "fleet"; an empty path, or one like "/a/b",
    // fails the check below.
    location.name = url.path().mid(1);
    if (location.user.isEmpty() || location.name.isEmpty() || location.name.contains(QLatin1Char('/')))
        return bad(QStringLiteral("expected postgresql://USER@HOST[:PORT]/DATABASE"));
    QStringList options;
    // Items are percent-decoded before the check, and the first refused key fails the whole URL,
    // so no partial option list is ever kept.
    for (const auto &[key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (!allowedOption(key, value))
            return bad(QStringLiteral("unsupported option %1").arg(key));
        options.append(key + QLatin1Char('=') + value);
    }
    location.options = options.join(QLatin1Char(';'));
    return location;
}

// Well under the front's request timeout (10 s by default): a server that does not answer
// costs a request a few seconds and a 503, not a hang. connect_timeout is in seconds,
// tcp_user_timeout in milliseconds.
const std::pair<const char *, const char *> connectionBounds[] = {
    {"connect_timeout", "5"},     {"keepalives", "1"},       {"keepalives_idle", "10"},
    {"keepalives_interval", "3"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "10000"},
};

} // namespace

QString connectOptions(const Location &location)
{
    // With options "sslmode=require;connect_timeout=20", the keys are sslmode and connect_timeout,
    // so the other five bounds are appended and the URL's 20 stands.
    QStringList options = location.options.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    QStringList keys;
    for (const QString &option : options)
        keys.append(option.section(QLatin1Char('='), 0, 0));
    for (const auto &[key, value] : connectionBounds) {
        if (!keys.contains(QLatin1String(key)))
            options.append(QLatin1String(key) + QLatin1Char('=') + QLatin1String(value));
    }
    return options.join(QLatin1Char(';'));
}

QString Location::display() const
{
    if (backend == Backend::Sqlite)
        return QStringLiteral("sqlite:") + file;
    // The password field is never part of this text.
    return QStringLiteral("postgresql://%1@%2:%3/%4").arg(user, host).arg(port).arg(name);
}

Result<Location> parseLocation(const QString &url, const QString &dataDir)
{
    if (url.isEmpty() || url.startsWith(QLatin1String("sqlite:"))) {
        // An empty URL also lands here: mid() past its end gives an empty path. "sqlite:data/x.db"
        // with dataDir "/srv" gives "/srv/data/x.db"; an absolute path is kept as given.
        QString path = url.mid(int(qstrlen("sqlite:")));
        if (path.isEmpty())
            path = QStringLiteral("korvex.db");
        Location location;
        location.file = QDir(dataDir).absoluteFilePath(path);
        return location;
    }
    if (url.startsWith(QLatin1String("postgresql://")) || url.startsWith(QLatin1String("postgres://")))
        return parsePostgresUrl(url);
    return Result<Location>::failure(
        QStringLiteral("database URL: expected sqlite:PATH or postgresql://USER@HOST[:PORT]/DATABASE"));
}

} // namespace Database
