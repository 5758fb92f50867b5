#include "commands.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "domain/accounts.h"
#include "domain/alerts.h"
#include "domain/readings.h"
#include "domain/servicecontext.h"
#include "http/httpservice.h"
#include "release/publishing.h"
#include "sim/demofleet.h"
#include "storage/backup.h"
#include "storage/database.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

int fail(const QString &text, int code = 1)
{
    Log::printError(text);
    return code;
}

// The data directory, owner-only when this run creates it.
bool prepareDataDir(const QString &path)
{
    QDir dir(path);
    if (dir.exists())
        return true;
    return QDir().mkpath(path) &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString databaseFile(const QString &dataDir)
{
    return QDir(dataDir).filePath(QStringLiteral("korvex.db"));
}

// Runs `work`, logging a storage failure instead of letting it end the process.
template <typename Work> void guarded(const char *what, Work work)
{
    try {
        work();
    } catch (const std::exception &error) {
        Log::line(QStringLiteral("%1 failed: %2").arg(QLatin1String(what), QString::fromUtf8(error.what())));
    }
}

// The nearest folder of `path` that exists: where a missing data directory would be made.
QString existingAncestor(const QString &path)
{
    QFileInfo info(QDir::cleanPath(QDir(path).absolutePath()));
    while (!info.exists() && !info.isRoot())
        info = QFileInfo(info.absolutePath());
    return info.absoluteFilePath();
}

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
    QStringList problems;
    const QFileInfo data(settings.dataDir);
    if (data.exists() && (!data.isDir() || !data.isWritable()))
        problems.append(
            QStringLiteral("the data directory %1 is not a writable folder").arg(settings.dataDir));
    if (!data.exists() && !QFileInfo(existingAncestor(settings.dataDir)).isWritable())
        problems.append(QStringLiteral("the data directory %1 cannot be created").arg(settings.dataDir));
    const QString keyFile = QDir(settings.dataDir).filePath(QStringLiteral("service.key"));
    if (QFileInfo::exists(keyFile))
        problems.append(readableProblem(QStringLiteral("key file"), keyFile));
    if (settings.tls()) {
        problems.append(readableProblem(QStringLiteral("certificate"), settings.tlsCert));
        problems.append(readableProblem(QStringLiteral("private key"), settings.tlsKey));
    }
    problems.removeAll(QString());
    for (const QString &problem : problems)
        fail(problem);
    if (!problems.isEmpty())
        return 2;

    const QString scheme = settings.tls() ? QStringLiteral("https") : QStringLiteral("http");
    const QString metrics = settings.metrics()
                                ? QStringLiteral("%1:%2").arg(settings.metricsHost).arg(settings.metricsPort)
                                : QStringLiteral("off");
    const QString summary =
        QStringLiteral("configuration ok\nlisten %1://%2:%3\ndata %4\ndemo %5\nmetrics %6\n")
            .arg(scheme, settings.listenHost)
            .arg(settings.listenPort)
            .arg(settings.dataDir, settings.demo ? QStringLiteral("on") : QStringLiteral("off"), metrics);
    std::fputs(summary.toUtf8().constData(), stdout);
    return 0;
}

int serve(const QStringList &arguments)
{
    const ParsedSettings parsed = parseServeArguments(arguments, QProcessEnvironment::systemEnvironment());
    if (parsed.help) {
        std::fputs(serveUsage().toUtf8().constData(), stdout);
        return 0;
    }
    if (!parsed.error.isEmpty())
        return fail(parsed.error, 2);
    const Settings &settings = parsed.settings;
    if (parsed.checkConfig)
        return checkConfiguration(settings);

    if (!Secrets::init())
        return fail(QStringLiteral("libsodium cannot start"));
    if (!prepareDataDir(settings.dataDir))
        return fail(QStringLiteral("cannot create the data directory %1").arg(settings.dataDir));
    QString problem;
    // One service per data directory; a restore waits for it to stop.
    const Result<std::unique_ptr<Backup::DirectoryLock>> lock =
        Backup::DirectoryLock::acquire(settings.dataDir);
    if (!lock)
        return fail(lock.error());
    const Result<Secrets::Keys> keys =
        Secrets::Keys::loadOrCreate(QDir(settings.dataDir).filePath(QStringLiteral("service.key")));
    if (!keys)
        return fail(keys.error());
    problem = Database::open(databaseFile(settings.dataDir));
    if (!problem.isEmpty())
        return fail(problem);

    Clock::offsetSeconds = settings.clockOffsetSeconds;

    ServiceContext context{settings, *keys, {}, QDir(settings.dataDir).filePath(QStringLiteral("releases")),
                           {},       {}};
    QDir().mkpath(context.releasesDir);
    if (const Result<void> built = Readings::buildMissingStates(context); !built)
        return fail(QStringLiteral("cannot build the sites' running state: %1").arg(built.error()));
    prepareUnknownUserHash(settings.passwordCost);

    HttpService http(context);
    if (const Result<void> bound = http.bind(); !bound)
        return fail(bound.error());

    DemoFleet demo(context);
    if (settings.demo) {
        if (const Result<void> started = demo.start(nowSeconds()); !started)
            return fail(QStringLiteral("cannot set up the demo fleet: %1").arg(started.error()));
    }

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(QStringLiteral("cannot set up signal handling"));
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, qApp, [] { QCoreApplication::quit(); });

    const auto checkRules = [&context] {
        guarded("alert check", [&context] { Alerts::evaluateOffline(context, nowSeconds()); });
        guarded("session clean-up", [&context] { purgeExpiredSessions(context, nowSeconds()); });
        guarded("retention", [&context] { Readings::removeExpired(context, nowSeconds()); });
    };
    checkRules();
    QTimer ruleTimer;
    ruleTimer.setInterval(settings.alertIntervalSeconds * 1000);
    QObject::connect(&ruleTimer, &QTimer::timeout, qApp, checkRules);
    ruleTimer.start();

    QTimer demoTimer;
    demoTimer.setInterval(settings.demoIntervalSeconds * 1000);
    QObject::connect(&demoTimer, &QTimer::timeout, qApp,
                     [&demo] { guarded("simulator", [&demo] { demo.tick(nowSeconds()); }); });
    if (settings.demo)
        demoTimer.start();

    Log::line(QStringLiteral("korvex-service listening on %1").arg(context.publicOrigin));
    if (settings.metrics())
        Log::line(QStringLiteral("metrics on http://%1:%2/metrics")
                      .arg(settings.metricsHost)
                      .arg(http.metricsPort()));
    std::thread server([&http] {
        http.run();
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    const int code = QCoreApplication::exec();
    http.stop();
    server.join();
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
    for (const QCommandLineOption &option : {dataOption, emailOption, orgOption}) {
        if (parser.value(option).isEmpty())
            return fail(QStringLiteral("--%1 is required").arg(option.names().constFirst()), 2);
    }
    const ParsedSettings parsed =
        parseServeArguments({QStringLiteral("korvex-service")}, QProcessEnvironment::systemEnvironment());
    if (!parsed.error.isEmpty())
        return fail(parsed.error, 2);

    QTextStream in(stdin);
    const QString password = in.readLine();
    if (password.isEmpty())
        return fail(QStringLiteral("give the password on standard input"), 2);

    if (!Secrets::init())
        return fail(QStringLiteral("libsodium cannot start"));
    const QString dataDir = parser.value(dataOption);
    if (!prepareDataDir(dataDir))
        return fail(QStringLiteral("cannot create the data directory %1").arg(dataDir));
    QString problem = Database::open(databaseFile(dataDir));
    if (problem.isEmpty()) {
        const Result<void> added =
            addUser(parser.value(orgOption), parser.value(emailOption), parser.value(nameOption),
                    password.toUtf8(), parsed.settings.passwordCost, nowSeconds());
        if (!added)
            problem = added.error();
    }
    Database::closeThreadConnection();
    if (!problem.isEmpty())
        return fail(problem);
    return 0;
}

// The data directory of a maintenance command: --data, else as serving would choose it.
QString maintenanceDataDir(const QCommandLineParser &parser, const QCommandLineOption &dataOption)
{
    if (parser.isSet(dataOption))
        return parser.value(dataOption);
    return parseServeArguments({QStringLiteral("korvex-service")}, QProcessEnvironment::systemEnvironment())
        .settings.dataDir;
}

// backup --to FILE: a consistent copy of the database while the service keeps running.
int backupCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption dataOption(QStringLiteral("data"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption toOption(QStringLiteral("to"), QString(), QStringLiteral("FILE"));
    parser.addOptions({dataOption, toOption});
    if (!parser.parse(arguments))
        return fail(parser.errorText(), 2);
    if (parser.value(toOption).isEmpty())
        return fail(QStringLiteral("--to FILE is required"), 2);
    const Result<void> copied =
        Backup::backup(databaseFile(maintenanceDataDir(parser, dataOption)), parser.value(toOption));
    if (!copied)
        return fail(copied.error());
    return 0;
}

// restore --from FILE: only into a data directory no service is using.
int restoreCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption dataOption(QStringLiteral("data"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption fromOption(QStringLiteral("from"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption replaceOption(QStringLiteral("replace"), QString());
    parser.addOptions({dataOption, fromOption, replaceOption});
    if (!parser.parse(arguments))
        return fail(parser.errorText(), 2);
    if (parser.value(fromOption).isEmpty())
        return fail(QStringLiteral("--from FILE is required"), 2);
    const QString dataDir = maintenanceDataDir(parser, dataOption);
    if (!prepareDataDir(dataDir))
        return fail(QStringLiteral("cannot create the data directory %1").arg(dataDir));
    const Result<std::unique_ptr<Backup::DirectoryLock>> lock = Backup::DirectoryLock::acquire(dataDir);
    if (!lock)
        return fail(lock.error() + QStringLiteral("; stop it before restoring"));
    const Result<void> restored =
        Backup::restore(parser.value(fromOption), databaseFile(dataDir), parser.isSet(replaceOption));
    if (!restored)
        return fail(restored.error());
    return 0;
}

} // namespace

int runCommandLine(const QStringList &arguments)
{
    const QString command = arguments.value(1);
    QStringList rest = arguments;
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
    return serve(arguments);
}
