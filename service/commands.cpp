/*
 * Turns the process's command line into one of several commands and runs it, falling back to
 * serving when the first argument names no command. Serving parses the settings and checks the
 * data directory, its lock, the key file and the database in that order, then starts HTTP,
 * optional MQTT ingest, the demo fleet and the timers. It then runs the Qt event loop on the main
 * thread while HTTP runs on a thread of its own. The maintenance commands parse their own options
 * and take everything else from the settings serving would read from the environment. A self-pipe
 * shared between the signal handler and a socket notifier turns SIGINT and SIGTERM into a quit of
 * the event loop; exit code 2 mostly marks unusable arguments or settings, and 1 a failure while
 * doing the work.
 */
#include "commands.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "domain/accounts.h"
#include "domain/alerts.h"
#include "domain/notifications.h"
#include "domain/readings.h"
#include "domain/servicecontext.h"
#include "http/httpservice.h"
#include "mqtt/mqttingest.h"
#include "notify/outboxsender.h"
#include "release/publishing.h"
#include "sim/demofleet.h"
#include "storage/backup.h"
#include "storage/copy.h"
#include "storage/database.h"
#include "storage/store.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// Self-pipe for stop signals: the handler writes into the second end and a socket notifier on the
// first end wakes the event loop. Both stay -1 until serve creates the pipe with pipe2.
int signalPipe[2] = {-1, -1};

// Runs in signal context, so it only calls write, which may be used there; the actual quit happens
// later in the event loop that reads the other end.
void onStopSignal(int)
{
    const char byte = 1;
    // The pipe is non-blocking, so a full pipe makes this write fail instead of stalling the
    // handler; a byte already waiting wakes the loop anyway, so the result can be ignored.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// Prints the text as an error and hands back the exit code, so a caller can write `return
// fail(...)`. The default 1 marks a runtime failure; callers pass 2 for arguments or settings that
// cannot be used.
int fail(const QString &text, int code = 1)
{
    Log::printError(text);
    return code;
}

// The data directory, owner-only when this run creates it.
bool prepareDataDir(const QString &path)
{
    QDir dir(path);
    // An existing directory is accepted as it is, with its permissions left alone.
    if (dir.exists())
        return true;
    // mkpath makes any missing parents too, but only the final directory gets owner-only
    // permissions. The result is false if either step fails.
    return QDir().mkpath(path) &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The database the settings name, with the PostgreSQL password read from its file or the
// environment.
Result<Database::Location> databaseLocation(const Settings &settings)
{
    // SQLite locations and parse failures go back unchanged, since only PostgreSQL takes a
    // password.
    Result<Database::Location> location = Database::parseLocation(settings.database, settings.dataDir);
    if (!location || location->backend == Database::Backend::Sqlite)
        return location;
    Database::Location postgres = *location;
    // The password from the settings is the default; a password file, when named, replaces it.
    postgres.password = settings.databasePassword;
    if (!settings.databasePasswordFile.isEmpty()) {
        QFile file(settings.databasePasswordFile);
        if (!file.open(QIODevice::ReadOnly))
            return Result<Database::Location>::failure(
                QStringLiteral("cannot read the database password file %1")
                    .arg(settings.databasePasswordFile));
        // Only the first line is used, with its CR and LF removed, so a file holding "s3cret\r\n"
        // gives "s3cret". An empty file gives an empty password.
        postgres.password =
            QString::fromUtf8(file.readLine()).remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    }
    return postgres;
}

QString keyFile(const Settings &settings)
{
    // Without --key-file the key lives in the data directory: a data directory of /var/lib/k gives
    // /var/lib/k/service.key.
    return settings.keyFile.isEmpty() ? QDir(settings.dataDir).filePath(QStringLiteral("service.key"))
                                      : settings.keyFile;
}

// The tokens in a database are sealed with one key: an instance given another would hand out
// tokens the others cannot open, so it refuses to start instead.
Result<void> checkServiceKey(const Secrets::Keys &keys)
{
    // The first start on a database records its key's fingerprint under key_fingerprint; every
    // later start must present a key with the same fingerprint.
    const QString fingerprint = QString::fromLatin1(keys.fingerprint());
    try {
        // The read of the stored fingerprint and the first write of it happen in one write
        // transaction, committed only after a match or a fresh store.
        Database::WriteTransaction transaction;
        const std::optional<QString> stored = Store::meta(QStringLiteral("key_fingerprint"));
        if (stored && *stored != fingerprint)
            return Result<void>::failure(
                QStringLiteral("the database was sealed with another service key: give every instance the "
                               "same key file (--key-file)"));
        if (!stored)
            Store::setMeta(QStringLiteral("key_fingerprint"), fingerprint);
        transaction.commit();
    } catch (const Database::StorageError &error) {
        // A storage error becomes an ordinary failure, so serve prints it and exits with 1 instead
        // of throwing.
        return Result<void>::failure(QString::fromUtf8(error.what()));
    }
    return {};
}

// Runs `work`, logging a storage failure instead of letting it end the process.
template <typename Work> void guarded(const char *what, Work work)
{
    try {
        // Catches any std::exception, not only storage errors, so one failing timer task neither
        // stops the tasks after it nor ends the event loop.
        work();
    } catch (const std::exception &error) {
        Log::line(QStringLiteral("%1 failed: %2").arg(QLatin1String(what), QString::fromUtf8(error.what())));
    }
}

// The nearest folder of `path` that exists: where a missing data directory would be made.
QString existingAncestor(const QString &path)
{
    // The path is made absolute and cleaned first, so a relative or dotted path climbs through
    // real folders.
    QFileInfo info(QDir::cleanPath(QDir(path).absolutePath()));
    // Steps up one parent at a time: for /srv/a/b with only /srv present this returns /srv. If
    // nothing above exists, the root is returned.
    while (!info.exists() && !info.isRoot())
        info = QFileInfo(info.absolutePath());
    return info.absoluteFilePath();
}

// An empty string means the file opened for reading; checkConfiguration collects these results and
// drops the empty ones.
QString readableProblem(const QString &what, const QString &file)
{
    QFile handle(file);
    if (!handle.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the %1 %2").arg(what, file);
    return {};
}

// --check-config: everything serving would need, without binding or writing anything.
int checkConfiguration(const Settings &settings)
{
    // Problems are gathered before any is printed, so a single run lists all of them.
    QStringList problems;
    const QFileInfo data(settings.dataDir);
    if (data.exists() && (!data.isDir() || !data.isWritable()))
        problems.append(
            QStringLiteral("the data directory %1 is not a writable folder").arg(settings.dataDir));
    // A missing data directory is judged by its nearest existing folder, since that is where
    // mkpath would begin creating it.
    if (!data.exists() && !QFileInfo(existingAncestor(settings.dataDir)).isWritable())
        problems.append(QStringLiteral("the data directory %1 cannot be created").arg(settings.dataDir));
    // A key file is checked only when it exists; a missing one is left to loadOrCreate when
    // serving.
    if (QFileInfo::exists(keyFile(settings)))
        problems.append(readableProblem(QStringLiteral("key file"), keyFile(settings)));
    // This also reads the password file, so an unreadable one shows up as a problem here.
    const Result<Database::Location> location = databaseLocation(settings);
    if (!location)
        problems.append(location.error());
    if (settings.tls()) {
        problems.append(readableProblem(QStringLiteral("certificate"), settings.tlsCert));
        problems.append(readableProblem(QStringLiteral("private key"), settings.tlsKey));
    }
    // Drops the empty answers that readableProblem gives for readable files.
    problems.removeAll(QString());
    for (const QString &problem : problems)
        fail(problem);
    // Returns 2, as for unusable arguments, after every problem has been printed.
    if (!problems.isEmpty())
        return 2;

    // Reaching here means every check passed, including the database location, so location holds a
    // value.
    const QString scheme = settings.tls() ? QStringLiteral("https") : QStringLiteral("http");
    const QString metrics = settings.metrics()
                                ? QStringLiteral("%1:%2").arg(settings.metricsHost).arg(settings.metricsPort)
                                : QStringLiteral("off");
    // The arg calls fill the placeholders in order: scheme and host fill %1 and %2, the port %3,
    // and the last call %4 to %7.
    const QString summary =
        QStringLiteral("configuration ok\nlisten %1://%2:%3\ndata %4\ndatabase %5\ndemo %6\nmetrics %7\n")
            .arg(scheme, settings.listenHost)
            .arg(settings.listenPort)
            .arg(settings.dataDir, location->display(),
                 settings.demo ? QStringLiteral("on") : QStringLiteral("off"), metrics);
    std::fputs(summary.toUtf8().constData(), stdout);
    return 0;
}

int serve(const QStringList &arguments)
{
    // --help and --check-config are answered before anything touches libsodium, the disk or the
    // database.
    const Result<ParsedSettings> parsed =
        parseServeArguments(arguments, QProcessEnvironment::systemEnvironment());
    if (!parsed)
        return fail(parsed.error(), 2);
    if (parsed->help) {
        std::fputs(serveUsage().toUtf8().constData(), stdout);
        return 0;
    }
    const Settings &settings = parsed->settings;
    if (parsed->checkConfig)
        return checkConfiguration(settings);

    if (!Secrets::init())
        return fail(QStringLiteral("libsodium cannot start"));
    // The directory must exist before it can be locked; the lock is held until serve returns,
    // since the Result owns it.
    if (!prepareDataDir(settings.dataDir))
        return fail(QStringLiteral("cannot create the data directory %1").arg(settings.dataDir));
    // One service per data directory; a restore waits for it to stop.
    const Result<std::unique_ptr<Backup::DirectoryLock>> lock =
        Backup::DirectoryLock::acquire(settings.dataDir);
    if (!lock)
        return fail(lock.error());
    // The key is loaded before the database opens, because checkServiceKey needs both the key and
    // an open database.
    const Result<Secrets::Keys> keys = Secrets::Keys::loadOrCreate(keyFile(settings));
    if (!keys)
        return fail(keys.error());
    const Result<Database::Location> location = databaseLocation(settings);
    if (!location)
        return fail(location.error(), 2);
    if (const Result<void> opened = Database::open(*location); !opened)
        return fail(opened.error());
    if (const Result<void> checked = checkServiceKey(*keys); !checked)
        return fail(checked.error());

    // Set before any service below is started.
    Clock::offsetSeconds = settings.clockOffsetSeconds;

    // Only the settings, the keys and the releases folder under the data directory are given here;
    // the other fields keep their defaults.
    ServiceContext context{settings, *keys, {}, QDir(settings.dataDir).filePath(QStringLiteral("releases")),
                           {},       {},    {}};
    // The result of mkpath is not checked here.
    QDir().mkpath(context.releasesDir);
    // The throttle is shared through the keys only when the database is PostgreSQL, where several
    // instances may serve one database.
    if (Database::isPostgres())
        context.throttle.shareThrough(&context.keys);
    // Built before HTTP and MQTT start, so no request or reading arrives before the running state
    // exists.
    if (const Result<void> built = Readings::buildMissingStates(context); !built)
        return fail(QStringLiteral("cannot build the sites' running state: %1").arg(built.error()));
    prepareUnknownUserHash(settings.passwordCost);
    // Reports the floor in whole milliseconds: a floor of 0.25 seconds is logged as 250 ms, and
    // any fraction of a millisecond is truncated.
    Log::line(QStringLiteral("failed sign-ins are answered after %1 ms at the least")
                  .arg(qint64(loginAnswerFloorSeconds() * 1000)));

    HttpService http(context);
    // Binding happens before MQTT and the demo start, so a taken port fails the start before
    // either of them runs.
    if (const Result<void> bound = http.bind(); !bound)
        return fail(bound.error());

    // Device readings through the MQTT broker, when one is configured.
    MqttIngest mqtt(context);
    if (!settings.mqttUrl.isEmpty()) {
        if (const Result<void> started = mqtt.start(); !started)
            return fail(QStringLiteral("cannot use the MQTT broker: %1").arg(started.error()));
    }

    DemoFleet demo(context);
    // Instances sharing a database: only the one that runs the timers makes the demo fleet; the
    // others pick it up when they take over.
    bool demoRunsHere = settings.demo && Database::leads();
    if (demoRunsHere) {
        if (const Result<void> started = demo.start(nowSeconds()); !started)
            return fail(QStringLiteral("cannot set up the demo fleet: %1").arg(started.error()));
    }

    // O_NONBLOCK keeps the signal handler from blocking and O_CLOEXEC keeps the pipe out of child
    // processes. Until the handlers below are installed, SIGINT and SIGTERM keep their default
    // actions.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(QStringLiteral("cannot set up signal handling"));
    // A write to a closed socket then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    // The quit makes exec return, after which serve runs its shutdown steps in order.
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, qApp, [] { QCoreApplication::quit(); });

    // With several instances on one database, one of them runs the fleet-wide work, and sends
    // the alert notifications.
    OutboxSender sender(context);
    bool wasLeading = false;
    // Asks the database on every call whether this instance leads, passes the answer to the sender
    // and logs only the change from following to leading, and only on PostgreSQL. Both timers call
    // it, so wasLeading tracks whichever called last.
    const auto leads = [&wasLeading, &sender] {
        const bool leading = Database::leads();
        if (leading && !wasLeading && Database::isPostgres())
            Log::line(QStringLiteral("this instance now runs the fleet-wide timers"));
        wasLeading = leading;
        sender.setLeading(leading);
        return leading;
    };
    const auto checkRules = [&context, &leads] {
        // Followers do none of the fleet-wide work.
        if (!leads())
            return;
        // Each task is guarded on its own, so a failed alert check still lets session clean-up and
        // retention run.
        guarded("alert check", [&context] { Alerts::evaluateOffline(context, nowSeconds()); });
        guarded("session clean-up", [&context] { purgeExpiredSessions(context, nowSeconds()); });
        guarded("retention", [&context] { Readings::removeExpired(context, nowSeconds()); });
    };
    // Runs once at start, so the first check does not wait a whole interval.
    checkRules();
    sender.start();
    QTimer ruleTimer;
    // Seconds to milliseconds: an interval of 60 becomes 60000.
    ruleTimer.setInterval(settings.alertIntervalSeconds * 1000);
    QObject::connect(&ruleTimer, &QTimer::timeout, qApp, checkRules);
    ruleTimer.start();

    QTimer demoTimer;
    demoTimer.setInterval(settings.demoIntervalSeconds * 1000);
    // An instance that starts leading while the demo was not running here first takes the fleet
    // over, then ticks it. A leader that loses the lead clears demoRunsHere, so it takes over
    // again if it regains the lead; ticks happen only while leading.
    QObject::connect(&demoTimer, &QTimer::timeout, qApp, [&demo, &leads, &demoRunsHere] {
        const bool leading = leads();
        if (leading && !demoRunsHere)
            guarded("simulator", [&demo] { demo.takeOver(); });
        demoRunsHere = leading;
        if (leading)
            guarded("simulator", [&demo] { demo.tick(nowSeconds()); });
    });
    // Started whenever the demo is on, even on an instance that does not lead yet, so it can take
    // the fleet over later.
    if (settings.demo)
        demoTimer.start();

    Log::line(QStringLiteral("korvex-service listening on %1").arg(context.publicOrigin));
    if (settings.metrics())
        Log::line(QStringLiteral("metrics on http://%1:%2/metrics")
                      .arg(settings.metricsHost)
                      .arg(http.metricsPort()));
    // http.run blocks on this thread; when it returns for any reason, it queues a quit onto the
    // main loop so the process does not keep running without its server.
    std::thread server([&http] {
        http.run();
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    // Shutdown order: the HTTP server is stopped and its thread joined, then MQTT and the sender
    // stop, and the main thread's database connection is closed last.
    const int code = QCoreApplication::exec();
    http.stop();
    server.join();
    mqtt.stop();
    sender.stop();
    Database::closeThreadConnection();
    Log::line(QStringLiteral("korvex-service stopped"));
    return code;
}

// add-user: the password comes on standard input, never on the command line.
int addUserCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption dataOption(QStringLiteral("data"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption emailOption(QStringLiteral("email"), QString(), QStringLiteral("E"));
    const QCommandLineOption nameOption(QStringLiteral("name"), QString(), QStringLiteral("N"));
    const QCommandLineOption orgOption(QStringLiteral("org"), QString(), QStringLiteral("ORG"));
    parser.addOptions({dataOption, emailOption, nameOption, orgOption});
    if (!parser.parse(arguments))
        return fail(parser.errorText(), 2);
    // --name is not in this list, so it may be left out.
    for (const QCommandLineOption &option : {dataOption, emailOption, orgOption}) {
        if (parser.value(option).isEmpty())
            return fail(QStringLiteral("--%1 is required").arg(option.names().constFirst()), 2);
    }
    // Only the program name is passed, so the settings come from the environment and defaults
    // alone; --data then replaces the data directory.
    const Result<ParsedSettings> parsed =
        parseServeArguments({QStringLiteral("korvex-service")}, QProcessEnvironment::systemEnvironment());
    if (!parsed)
        return fail(parsed.error(), 2);

    QTextStream in(stdin);
    // One line is read, without its newline; an empty line or end of input is refused.
    const QString password = in.readLine();
    if (password.isEmpty())
        return fail(QStringLiteral("give the password on standard input"), 2);

    // libsodium is started only after the arguments and password have been accepted.
    if (!Secrets::init())
        return fail(QStringLiteral("libsodium cannot start"));
    Settings settings = parsed->settings;
    settings.dataDir = parser.value(dataOption);
    if (!prepareDataDir(settings.dataDir))
        return fail(QStringLiteral("cannot create the data directory %1").arg(settings.dataDir));
    const Result<Database::Location> location = databaseLocation(settings);
    if (!location)
        return fail(location.error(), 2);
    const Result<void> opened = Database::open(*location);
    // The connection is closed before any problem, from opening or from adding, is reported.
    QString problem = opened.error();
    if (opened) {
        const Result<void> added =
            addUser(parser.value(orgOption), parser.value(emailOption), parser.value(nameOption),
                    password.toUtf8(), parsed->settings.passwordCost, nowSeconds());
        if (!added)
            problem = added.error();
    }
    Database::closeThreadConnection();
    if (!problem.isEmpty())
        return fail(problem);
    return 0;
}

// The data directory of a maintenance command: --data, else as serving would choose it.
Result<QString> maintenanceDataDir(const QCommandLineParser &parser, const QCommandLineOption &dataOption)
{
    // --data wins over the settings whenever it is given.
    if (parser.isSet(dataOption))
        return parser.value(dataOption);
    const Result<ParsedSettings> parsed =
        parseServeArguments({QStringLiteral("korvex-service")}, QProcessEnvironment::systemEnvironment());
    if (!parsed)
        return Result<QString>::failure(parsed.error());
    return parsed->settings.dataDir;
}

// The SQLite file a backup or restore works on: --database, else the setting as serving would
// read it (KORVEX_DATABASE, else korvex.db), relative to the data directory. A PostgreSQL
// database has pg_dump and pg_restore for that.
Result<QString> maintenanceDatabaseFile(const QCommandLineParser &parser, const QCommandLineOption &databaseOption,
                                        const QString &dataDir, const char *command)
{
    // --database, when set, wins; otherwise the setting is read as serving would, and
    // parseLocation resolves a relative file against the data directory.
    QString url = parser.value(databaseOption);
    if (!parser.isSet(databaseOption)) {
        const Result<ParsedSettings> parsed =
            parseServeArguments({QStringLiteral("korvex-service")}, QProcessEnvironment::systemEnvironment());
        if (!parsed)
            return Result<QString>::failure(parsed.error());
        url = parsed->settings.database;
    }
    const Result<Database::Location> location = Database::parseLocation(url, dataDir);
    if (!location)
        return Result<QString>::failure(location.error());
    // Any other backend is refused, with the command's name in the message: "backup copies the
    // SQLite database; ...".
    if (location->backend != Database::Backend::Sqlite)
        return Result<QString>::failure(
            QStringLiteral("%1 copies the SQLite database; on PostgreSQL use pg_dump and pg_restore")
                .arg(QLatin1String(command)));
    return location->file;
}

// backup --to FILE: a consistent copy of the database while the service keeps running.
int backupCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption dataOption(QStringLiteral("data"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption databaseOption(QStringLiteral("database"), QString(), QStringLiteral("URL"));
    const QCommandLineOption toOption(QStringLiteral("to"), QString(), QStringLiteral("FILE"));
    parser.addOptions({dataOption, databaseOption, toOption});
    if (!parser.parse(arguments))
        return fail(parser.errorText(), 2);
    // --to is checked before the data directory or database is resolved. Unlike restore, backup
    // takes no lock, so it runs beside a live service.
    if (parser.value(toOption).isEmpty())
        return fail(QStringLiteral("--to FILE is required"), 2);
    const Result<QString> dataDir = maintenanceDataDir(parser, dataOption);
    if (!dataDir)
        return fail(dataDir.error(), 2);
    const Result<QString> file = maintenanceDatabaseFile(parser, databaseOption, *dataDir, "backup");
    if (!file)
        return fail(file.error(), 2);
    const Result<void> copied = Backup::backup(*file, parser.value(toOption));
    if (!copied)
        return fail(copied.error());
    return 0;
}

// restore --from FILE: only into a data directory no service is using.
int restoreCommand(const QStringList &arguments)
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
    // The directory must exist before it can be locked.
    if (!prepareDataDir(dataDir))
        return fail(QStringLiteral("cannot create the data directory %1").arg(dataDir));
    // The lock stays held until this function returns, so no service can start on the directory
    // during the restore.
    const Result<std::unique_ptr<Backup::DirectoryLock>> lock = Backup::DirectoryLock::acquire(dataDir);
    if (!lock)
        return fail(lock.error() + QStringLiteral("; stop it before restoring"));
    const Result<void> restored =
        Backup::restore(parser.value(fromOption), *file, parser.isSet(replaceOption));
    if (!restored)
        return fail(restored.error());
    return 0;
}

// migrate: applies pending migrations to the database the settings name, and exits.
int migrateCommand(const QStringList &arguments)
{
    // Takes the same arguments as serving, so the same flags and environment pick the database.
    const Result<ParsedSettings> parsed =
        parseServeArguments(arguments, QProcessEnvironment::systemEnvironment());
    if (!parsed)
        return fail(parsed.error(), 2);
    const Result<Database::Location> location = databaseLocation(parsed->settings);
    if (!location)
        return fail(location.error(), 2);
    // Only SQLite needs the data directory; a PostgreSQL database does not live in it.
    if (location->backend == Database::Backend::Sqlite && !prepareDataDir(parsed->settings.dataDir))
        return fail(QStringLiteral("cannot create the data directory %1").arg(parsed->settings.dataDir));
    const Result<void> opened = Database::open(*location);
    // The connection is closed straight away, since opening it is the whole work; its error is
    // reported afterwards.
    Database::closeThreadConnection();
    if (!opened)
        return fail(opened.error());
    std::fputs(QStringLiteral("%1 is up to date\n").arg(location->display()).toUtf8().constData(), stdout);
    return 0;
}

// copy --from URL --to URL: moves a data set (an SQLite file, usually) into an empty database
// (PostgreSQL, usually), readings included, and checks the copy row by row. Passwords come as
// for serving (KORVEX_DATABASE_PASSWORD or its file), for whichever side is PostgreSQL.
int copyCommand(const QStringList &arguments)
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
    const Result<ParsedSettings> parsed =
        parseServeArguments({QStringLiteral("korvex-service")}, QProcessEnvironment::systemEnvironment());
    if (!parsed)
        return fail(parsed.error(), 2);
    Settings settings = parsed->settings;
    if (parser.isSet(dataOption))
        settings.dataDir = parser.value(dataOption);
    // Both sides go through databaseLocation in turn, so whichever is PostgreSQL picks up the
    // password as serving would. With --from korvex.db and a PostgreSQL --to, the first resolves
    // to a file in the data directory and the second gets the password.
    settings.database = parser.value(fromOption);
    const Result<Database::Location> from = databaseLocation(settings);
    settings.database = parser.value(toOption);
    const Result<Database::Location> to = databaseLocation(settings);
    if (!from || !to)
        return fail(!from ? from.error() : to.error(), 2);
    // A missing SQLite source fails here with a plain message before any copying starts.
    if (from->backend == Database::Backend::Sqlite && !QFileInfo::exists(from->file))
        return fail(QStringLiteral("there is no database at %1").arg(from->file));
    const Result<Copy::Report> copied = Copy::copy(*from, *to);
    Database::closeThreadConnection();
    if (!copied)
        return fail(copied.error());
    // One line per table with its row count and checksum, then a closing summary.
    for (const Copy::TableReport &table : copied->tables)
        std::fputs(QStringLiteral("%1: %2 rows, checksum %3\n")
                       .arg(table.name)
                       .arg(table.rows)
                       .arg(QString::fromLatin1(table.checksum))
                       .toUtf8()
                       .constData(),
                   stdout);
    std::fputs(QStringLiteral("copied %1 to %2; counts and checksums match\n")
                   .arg(from->display(), to->display())
                   .toUtf8()
                   .constData(),
               stdout);
    return 0;
}

// notify list|add|remove|test --org ORG: the organisation's alert notification channels, as the
// API manages them; the answer is printed as JSON.
int notifyCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption dataOption(QStringLiteral("data"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption orgOption(QStringLiteral("org"), QString(), QStringLiteral("ORG"));
    const QCommandLineOption kindOption(QStringLiteral("kind"), QString(), QStringLiteral("email|webhook"));
    const QCommandLineOption toOption(QStringLiteral("to"), QString(), QStringLiteral("ADDRESS"));
    const QCommandLineOption urlOption(QStringLiteral("url"), QString(), QStringLiteral("URL"));
    const QCommandLineOption severityOption(QStringLiteral("min-severity"), QString(), QStringLiteral("S"));
    const QCommandLineOption idOption(QStringLiteral("id"), QString(), QStringLiteral("N"));
    parser.addOptions({dataOption, orgOption, kindOption, toOption, urlOption, severityOption, idOption});
    if (!parser.parse(arguments))
        return fail(parser.errorText(), 2);
    // The action is the first positional argument; with none, value(0) gives an empty string,
    // which the check below refuses.
    const QString action = parser.positionalArguments().value(0);
    static const QStringList actions = {QStringLiteral("list"), QStringLiteral("add"), QStringLiteral("remove"),
                                        QStringLiteral("test")};
    if (!actions.contains(action) || parser.value(orgOption).isEmpty())
        return fail(QStringLiteral("usage: korvex-service notify list|add|remove|test --org ORG [--data DIR] "
                                   "[--kind email|webhook --to ADDRESS|--url URL --min-severity S] [--id N]"),
                    2);
    const Result<ParsedSettings> parsed =
        parseServeArguments({QStringLiteral("korvex-service")}, QProcessEnvironment::systemEnvironment());
    if (!parsed)
        return fail(parsed.error(), 2);
    Settings settings = parsed->settings;
    if (parser.isSet(dataOption))
        settings.dataDir = parser.value(dataOption);
    // libsodium and the key are needed because channel creation gets a context that carries the
    // keys.
    if (!Secrets::init())
        return fail(QStringLiteral("libsodium cannot start"));
    const Result<Secrets::Keys> keys = Secrets::Keys::loadOrCreate(keyFile(settings));
    if (!keys)
        return fail(keys.error());
    const Result<Database::Location> location = databaseLocation(settings);
    if (!location)
        return fail(location.error(), 2);
    if (const Result<void> opened = Database::open(*location); !opened)
        return fail(opened.error());
    const ServiceContext context{settings, *keys, {}, {}, {}, {}, {}};

    // Starts as 404, so an unknown organisation falls through to this answer without any branch
    // running.
    Notifications::Outcome outcome{404, QJsonObject{{QStringLiteral("error"), QStringLiteral("no such organisation")}}};
    try {
        const std::optional<qint64> orgId = Store::organisationByName(parser.value(orgOption));
        // A missing or non-numeric --id becomes 0.
        const qint64 id = parser.value(idOption).toLongLong();
        const double now = nowSeconds();
        if (!orgId)
            ;
        else if (action == QLatin1String("list"))
            outcome = Notifications::listChannels(*orgId);
        else if (action == QLatin1String("remove"))
            outcome = Notifications::removeChannel(*orgId, id);
        else if (action == QLatin1String("test"))
            outcome = Notifications::sendTest(*orgId, id, now);
        else
            outcome = Notifications::createChannel(
                context, *orgId,
                QJsonObject{{QStringLiteral("kind"), parser.value(kindOption)},
                            {QStringLiteral("to"), parser.value(toOption)},
                            {QStringLiteral("url"), parser.value(urlOption)},
                            {QStringLiteral("min_severity"),
                             parser.isSet(severityOption) ? parser.value(severityOption) : QStringLiteral("warning")}},
                now);
    } catch (const std::exception &error) {
        // Any exception becomes a 500 answer, printed like the others instead of ending the
        // process.
        outcome = {500, QJsonObject{{QStringLiteral("error"), QString::fromUtf8(error.what())}}};
    }
    Database::closeThreadConnection();
    // Compact JSON on one line: to standard output for statuses below 300 with exit code 0,
    // otherwise to standard error with exit code 1.
    std::fputs(QJsonDocument(outcome.body).toJson(QJsonDocument::Compact).append('\n').constData(),
               outcome.status < 300 ? stdout : stderr);
    return outcome.status < 300 ? 0 : 1;
}

} // namespace

int runCommandLine(const QStringList &arguments)
{
    // The first element is the program name; the command is the second, or empty when there is
    // none.
    const QString command = arguments.value(1);
    QStringList rest = arguments;
    // The command word is removed but the program name is kept, since QCommandLineParser::parse
    // skips the first element.
    if (rest.size() > 1)
        rest.removeAt(1);
    if (command == QLatin1String("keygen"))
        return Release::keygen(rest);
    if (command == QLatin1String("release"))
        return Release::release(rest);
    if (command == QLatin1String("add-user"))
        return addUserCommand(rest);
    if (command == QLatin1String("backup"))
        return backupCommand(rest);
    if (command == QLatin1String("restore"))
        return restoreCommand(rest);
    if (command == QLatin1String("migrate"))
        return migrateCommand(rest);
    if (command == QLatin1String("copy"))
        return copyCommand(rest);
    if (command == QLatin1String("notify"))
        return notifyCommand(rest);
    // Any other first word, or none, goes to serving with the arguments unchanged.
    return serve(arguments);
}
