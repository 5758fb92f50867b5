/*
 * Holds the setup that serving and the maintenance commands share. servingSettings gives the
 * defaults, prepareDataDir and keyFile place files in the data folder, and databaseLocation
 * resolves the database and its password. openKeyAndDatabase runs these steps in a fixed order:
 * library start, key, location, then database open. It stops at the first failure and returns its
 * exit code. checkServiceKey then ties the database to the key through a stored fingerprint.
 */
#include "cli/datafolder.h"

#include "core/log.h"
#include "storage/store.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

namespace Cli {

int fail(const QString &text, int code)
{
    Log::printError(text);
    return code;
}

Result<Settings> servingSettings()
{
    // Only a bare program name is parsed, so the result comes from the environment and the
    // defaults alone.
    const Result<ParsedSettings> parsed =
        parseServeArguments({QStringLiteral("korvex-service")}, QProcessEnvironment::systemEnvironment());
    if (!parsed)
        return Result<Settings>::failure(parsed.error());
    return parsed->settings;
}

bool prepareDataDir(const QString &path)
{
    QDir dir(path);
    // An existing folder is left as it is, permissions included; only a folder this call creates
    // is set to owner read, write and execute.
    if (dir.exists())
        return true;
    return QDir().mkpath(path) &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString keyFile(const Settings &settings)
{
    // An empty keyFile setting means service.key inside the data folder.
    return settings.keyFile.isEmpty() ? QDir(settings.dataDir).filePath(QStringLiteral("service.key"))
                                      : settings.keyFile;
}

Result<Database::Location> databaseLocation(const Settings &settings)
{
    Result<Database::Location> location = Database::parseLocation(settings.database, settings.dataDir);
    // A failed parse or an SQLite location is returned unchanged; only a PostgreSQL location gets
    // a password.
    if (!location || location->backend == Database::Backend::Sqlite)
        return location;
    Database::Location postgres = *location;
    postgres.password = settings.databasePassword;
    // When a password file is named, it replaces the password in the settings. Only its first line
    // counts, and CR and LF are stripped from it, so files with either line ending work.
    if (!settings.databasePasswordFile.isEmpty()) {
        QFile file(settings.databasePasswordFile);
        if (!file.open(QIODevice::ReadOnly))
            return Result<Database::Location>::failure(
                QStringLiteral("cannot read the database password file %1")
                    .arg(settings.databasePasswordFile));
        postgres.password =
            QString::fromUtf8(file.readLine()).remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    }
    return postgres;
}

std::optional<int> openKeyAndDatabase(const Settings &settings, std::optional<Secrets::Keys> *keys)
{
    if (!Secrets::init())
        return fail(QStringLiteral("libsodium cannot start"));
    const Result<Secrets::Keys> loaded = Secrets::Keys::loadOrCreate(keyFile(settings));
    if (!loaded)
        return fail(loaded.error());
    const Result<Database::Location> location = databaseLocation(settings);
    // A database setting that cannot be parsed exits with 2, like the other configuration errors.
    // The failures around it exit with 1.
    if (!location)
        return fail(location.error(), 2);
    if (const Result<void> opened = Database::open(*location); !opened)
        return fail(opened.error());
    *keys = *loaded;
    return std::nullopt;
}

Result<void> checkServiceKey(const Secrets::Keys &keys)
{
    const QString fingerprint = QString::fromLatin1(keys.fingerprint());
    try {
        // The fingerprint is read and, if missing, stored in one write transaction. commit is
        // reached only when the stored value matches or was just written.
        Database::WriteTransaction transaction;
        const std::optional<QString> stored = Store::meta(QStringLiteral("key_fingerprint"));
        if (stored && *stored != fingerprint)
            return Result<void>::failure(
                QStringLiteral("the database was sealed with another service key: give every instance the "
                               "same key file (--key-file)"));
        // The first instance to start records its key's fingerprint, and every later start must
        // match it.
        if (!stored)
            Store::setMeta(QStringLiteral("key_fingerprint"), fingerprint);
        transaction.commit();
    } catch (const Database::StorageError &error) {
        return Result<void>::failure(QString::fromUtf8(error.what()));
    }
    return {};
}

} // namespace Cli
