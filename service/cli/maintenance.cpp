/*
 * Implements the add-user, backup, restore, migrate and copy subcommands. Each one parses its own
 * options from a list that begins with the program name, and fills what is missing from the
 * settings serving would read. Errors go through fail: exit code 2 for usage and configuration
 * problems, 1 for failures while working. Backup and restore work only on an SQLite file resolved
 * against the data folder. Add-user, migrate and copy open databases through the same location
 * parsing as serving, and close this thread's connection before reporting.
 */
#include "cli/datafolder.h"
#include "cli/subcommands.h"

#include "core/clock.h"
#include "domain/accounts.h"
#include "storage/backup.h"
#include "storage/copy.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTextStream>

#include <cstdio>
#include <memory>

namespace Cli {

namespace {

// The data directory of a maintenance command: --data, else as serving would choose it.
Result<QString> maintenanceDataDir(const QCommandLineParser &parser, const QCommandLineOption &dataOption)
{
    // An explicit --data is used without reading the serving settings at all, so a broken
    // environment setting does not block it.
    if (parser.isSet(dataOption))
        return parser.value(dataOption);
    const Result<Settings> settings = servingSettings();
    if (!settings)
        return Result<QString>::failure(settings.error());
    return settings->dataDir;
}

// The SQLite file a backup or restore works on: --database, else the setting as serving would
// read it (KORVEX_DATABASE, else korvex.db), relative to the data directory. A PostgreSQL
// database has pg_dump and pg_restore for that.
Result<QString> maintenanceDatabaseFile(const QCommandLineParser &parser, const QCommandLineOption &databaseOption,
                                        const QString &dataDir, const char *command)
{
    // When --database is not given, this value is empty and is replaced by the serving setting.
    QString url = parser.value(databaseOption);
    if (!parser.isSet(databaseOption)) {
        const Result<Settings> settings = servingSettings();
        if (!settings)
            return Result<QString>::failure(settings.error());
        url = settings->database;
    }
    const Result<Database::Location> location = Database::parseLocation(url, dataDir);
    if (!location)
        return Result<QString>::failure(location.error());
    // A PostgreSQL URL is refused with a message naming the command, e.g. "backup copies the
    // SQLite database; …".
    if (location->backend != Database::Backend::Sqlite)
        return Result<QString>::failure(
            QStringLiteral("%1 copies the SQLite database; on PostgreSQL use pg_dump and pg_restore")
                .arg(QLatin1String(command)));
    return location->file;
}

void printLine(const QString &text)
{
    // The text goes straight to standard output as UTF-8 with a newline added.
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stdout);
}

} // namespace

// add-user: the password comes on standard input, never on the command line.
int addUser(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption dataOption(QStringLiteral("data"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption emailOption(QStringLiteral("email"), QString(), QStringLiteral("E"));
    const QCommandLineOption nameOption(QStringLiteral("name"), QString(), QStringLiteral("N"));
    const QCommandLineOption orgOption(QStringLiteral("org"), QString(), QStringLiteral("ORG"));
    parser.addOptions({dataOption, emailOption, nameOption, orgOption});
    // Unknown options and options missing their values exit with 2.
    if (!parser.parse(arguments))
        return fail(parser.errorText(), 2);
    // --data, --email and --org are required. --name may be empty and is passed on as it is.
    for (const QCommandLineOption &option : {dataOption, emailOption, orgOption}) {
        if (parser.value(option).isEmpty())
            return fail(QStringLiteral("--%1 is required").arg(option.names().constFirst()), 2);
    }
    const Result<Settings> serving = servingSettings();
    if (!serving)
        return fail(serving.error(), 2);

    // Only the first line of standard input is read. Closed input or an empty first line is
    // refused before anything is created.
    QTextStream in(stdin);
    const QString password = in.readLine();
    if (password.isEmpty())
        return fail(QStringLiteral("give the password on standard input"), 2);

    // This runs before the data folder is made, so a failure here leaves nothing behind.
    if (!Secrets::init())
        return fail(QStringLiteral("libsodium cannot start"));
    Settings settings = *serving;
    // --data replaces the serving data folder, so a relative SQLite location resolves inside it.
    settings.dataDir = parser.value(dataOption);
    if (!prepareDataDir(settings.dataDir))
        return fail(QStringLiteral("cannot create the data directory %1").arg(settings.dataDir));
    const Result<Database::Location> location = databaseLocation(settings);
    if (!location)
        return fail(location.error(), 2);
    const Result<void> opened = Database::open(*location);
    // The open's error text is taken first. After a successful open it is replaced by addUser's
    // error if that call fails. An empty text below means success.
    QString problem = opened.error();
    if (opened) {
        const Result<void> added =
            ::addUser(parser.value(orgOption), parser.value(emailOption), parser.value(nameOption),
                      password.toUtf8(), settings.passwordCost, nowSeconds());
        if (!added)
            problem = added.error();
    }
    // The connection is closed on both paths before any error is reported.
    Database::closeThreadConnection();
    if (!problem.isEmpty())
        return fail(problem);
    return 0;
}

// backup --to FILE: a consistent copy of the database while the service keeps running.
int backup(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption dataOption(QStringLiteral("data"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption databaseOption(QStringLiteral("database"), QString(), QStringLiteral("URL"));
    const QCommandLineOption toOption(QStringLiteral("to"), QString(), QStringLiteral("FILE"));
    parser.addOptions({dataOption, databaseOption, toOption});
    if (!parser.parse(arguments))
        return fail(parser.errorText(), 2);
    // Only --to is required; --data and --database fall back to the serving settings.
    if (parser.value(toOption).isEmpty())
        return fail(QStringLiteral("--to FILE is required"), 2);
    const Result<QString> dataDir = maintenanceDataDir(parser, dataOption);
    if (!dataDir)
        return fail(dataDir.error(), 2);
    const Result<QString> file = maintenanceDatabaseFile(parser, databaseOption, *dataDir, "backup");
    if (!file)
        return fail(file.error(), 2);
    // The copy is made from the file in place. Unlike restore, no directory lock is taken.
    const Result<void> copied = Backup::backup(*file, parser.value(toOption));
    if (!copied)
        return fail(copied.error());
    return 0;
}

// restore --from FILE: only into a data directory no service is using.
int restore(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption dataOption(QStringLiteral("data"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption databaseOption(QStringLiteral("database"), QString(), QStringLiteral("URL"));
    const QCommandLineOption fromOption(QStringLiteral("from"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption replaceOption(QStringLiteral("replace"), QString());
    parser.addOptions({dataOption, databaseOption, fromOption, replaceOption});
    if (!parser.parse(arguments))
        return fail(parser.errorText(), 2);
    if (parser.value(fromOption).isEmpty())
        return fail(QStringLiteral("--from FILE is required"), 2);
    const Result<QString> maintained = maintenanceDataDir(parser, dataOption);
    if (!maintained)
        return fail(maintained.error(), 2);
    const QString dataDir = *maintained;
    const Result<QString> file = maintenanceDatabaseFile(parser, databaseOption, dataDir, "restore");
    if (!file)
        return fail(file.error(), 2);
    // The folder is created before locking so the lock has somewhere to live. A running service
    // holds the same lock, so acquire fails while it runs.
    if (!prepareDataDir(dataDir))
        return fail(QStringLiteral("cannot create the data directory %1").arg(dataDir));
    // The lock stays held until restore returns, because the Result owning it lives to the end of
    // the function.
    const Result<std::unique_ptr<Backup::DirectoryLock>> lock = Backup::DirectoryLock::acquire(dataDir);
    if (!lock)
        return fail(lock.error() + QStringLiteral("; stop it before restoring"));
    // --replace is passed on as a flag; what it permits is decided by Backup::restore.
    const Result<void> restored =
        Backup::restore(parser.value(fromOption), *file, parser.isSet(replaceOption));
    if (!restored)
        return fail(restored.error());
    return 0;
}

// migrate: applies pending migrations to the database the settings name, and exits.
int migrate(const QStringList &arguments)
{
    // migrate parses the serving options themselves, so given the same arguments it reaches the
    // same database that serve would.
    const Result<ParsedSettings> parsed =
        parseServeArguments(arguments, QProcessEnvironment::systemEnvironment());
    if (!parsed)
        return fail(parsed.error(), 2);
    const Result<Database::Location> location = databaseLocation(parsed->settings);
    if (!location)
        return fail(location.error(), 2);
    // Only SQLite needs the data folder; a PostgreSQL location is opened without creating it.
    if (location->backend == Database::Backend::Sqlite && !prepareDataDir(parsed->settings.dataDir))
        return fail(QStringLiteral("cannot create the data directory %1").arg(parsed->settings.dataDir));
    // Opening is the step that migrates. The connection is closed right after, whatever the
    // outcome.
    const Result<void> opened = Database::open(*location);
    Database::closeThreadConnection();
    if (!opened)
        return fail(opened.error());
    printLine(QStringLiteral("%1 is up to date").arg(location->display()));
    return 0;
}

// copy --from URL --to URL: moves a data set (an SQLite file, usually) into an empty database
// (PostgreSQL, usually), readings included, and checks the copy row by row. Passwords come as
// for serving (KORVEX_DATABASE_PASSWORD or its file), for whichever side is PostgreSQL.
int copy(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption fromOption(QStringLiteral("from"), QString(), QStringLiteral("URL"));
    const QCommandLineOption toOption(QStringLiteral("to"), QString(), QStringLiteral("URL"));
    const QCommandLineOption dataOption(QStringLiteral("data"), QString(), QStringLiteral("DIR"));
    parser.addOptions({fromOption, toOption, dataOption});
    if (!parser.parse(arguments))
        return fail(parser.errorText(), 2);
    if (parser.value(fromOption).isEmpty() || parser.value(toOption).isEmpty())
        return fail(QStringLiteral("--from URL and --to URL are required"), 2);
    const Result<Settings> serving = servingSettings();
    if (!serving)
        return fail(serving.error(), 2);
    Settings settings = *serving;
    // --data matters only for relative SQLite paths in either URL.
    if (parser.isSet(dataOption))
        settings.dataDir = parser.value(dataOption);
    // settings.database is set to each URL in turn, so databaseLocation resolves both with the
    // same data folder and the same PostgreSQL password settings.
    settings.database = parser.value(fromOption);
    const Result<Database::Location> from = databaseLocation(settings);
    settings.database = parser.value(toOption);
    const Result<Database::Location> to = databaseLocation(settings);
    // When both fail, the --from error is the one reported.
    if (!from || !to)
        return fail(!from ? from.error() : to.error(), 2);
    // A missing SQLite source is refused here; the destination is not checked.
    if (from->backend == Database::Backend::Sqlite && !QFileInfo::exists(from->file))
        return fail(QStringLiteral("there is no database at %1").arg(from->file));
    const Result<Copy::Report> copied = Copy::copy(*from, *to);
    Database::closeThreadConnection();
    if (!copied)
        return fail(copied.error());
    // One line per copied table with its row count and checksum, then a summary line.
    for (const Copy::TableReport &table : copied->tables)
        printLine(QStringLiteral("%1: %2 rows, checksum %3")
                      .arg(table.name)
                      .arg(table.rows)
                      .arg(QString::fromLatin1(table.checksum)));
    printLine(QStringLiteral("copied %1 to %2; counts and checksums match").arg(from->display(), to->display()));
    return 0;
}

} // namespace Cli
