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
#include "release/release.h"
#include "sim/demofleet.h"
#include "storage/database.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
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
    const QByteArray line = "korvex-service: " + text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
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

    if (!Secrets::init())
        return fail(QStringLiteral("libsodium cannot start"));
    if (!prepareDataDir(settings.dataDir))
        return fail(QStringLiteral("cannot create the data directory %1").arg(settings.dataDir));
    QString problem;
    const std::optional<Secrets::Keys> keys =
        Secrets::Keys::loadOrCreate(QDir(settings.dataDir).filePath(QStringLiteral("service.key")), &problem);
    if (!keys)
        return fail(problem);
    problem = Database::open(databaseFile(settings.dataDir));
    if (!problem.isEmpty())
        return fail(problem);

    Clock::offsetSeconds = settings.clockOffsetSeconds;

    ServiceContext context{settings, *keys, {}, QDir(settings.dataDir).filePath(QStringLiteral("releases")),
                           {},       {}};
    QDir().mkpath(context.releasesDir);
    try {
        Readings::buildMissingStates(context);
    } catch (const std::exception &error) {
        return fail(
            QStringLiteral("cannot build the sites' running state: %1").arg(QString::fromUtf8(error.what())));
    }
    prepareUnknownUserHash(settings.passwordCost);

    HttpService http(context);
    problem = http.bind();
    if (!problem.isEmpty())
        return fail(problem);

    DemoFleet demo(context);
    if (settings.demo) {
        try {
            problem = demo.start(nowSeconds());
        } catch (const std::exception &error) {
            problem = QString::fromUtf8(error.what());
        }
        if (!problem.isEmpty())
            return fail(QStringLiteral("cannot set up the demo fleet: %1").arg(problem));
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
        try {
            problem = addUser(parser.value(orgOption), parser.value(emailOption), parser.value(nameOption),
                              password.toUtf8(), parsed.settings.passwordCost, nowSeconds());
        } catch (const std::exception &error) {
            problem = QString::fromUtf8(error.what());
        }
    }
    Database::closeThreadConnection();
    if (!problem.isEmpty())
        return fail(problem);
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
    return serve(arguments);
}
