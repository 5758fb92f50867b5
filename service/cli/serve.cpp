/*
 * Runs the service. It parses the settings, answers --help and --check-config, then takes the
 * data-folder lock and opens the key and database. It then checks the key fingerprint, builds site
 * state, binds HTTP, and starts MQTT, the demo fleet, signal handling, housekeeping and the outbox
 * sender. The Qt event loop runs on this thread while HTTP runs on its own thread. The loop ends
 * on SIGINT or SIGTERM, or when the HTTP run returns. HTTP is then stopped and joined, the other
 * parts stopped, and the connection closed.
 */
#include "cli/datafolder.h"
#include "cli/subcommands.h"

#include "core/clock.h"
#include "core/log.h"
#include "domain/accounts.h"
#include "domain/housekeeping.h"
#include "domain/readings.h"
#include "domain/servicecontext.h"
#include "http/httpservice.h"
#include "mqtt/mqttingest.h"
#include "notify/outboxsender.h"
#include "sim/demofleet.h"
#include "storage/backup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace Cli {

namespace {

// Index 0 is the read end the notifier watches, and index 1 the end the handler writes. Both stay
// -1 until the pipe is made.
int signalPipe[2] = {-1, -1};

void onStopSignal(int)
{
    // write is one of the few calls allowed in a signal handler. The pipe is non-blocking, so a
    // full pipe drops the byte instead of stalling the handler.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop, through a pipe since a handler may do little else.
bool quitOnStopSignals(std::unique_ptr<QSocketNotifier> *notifier)
{
    // O_CLOEXEC keeps the descriptors out of child processes; O_NONBLOCK serves the handler.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // With SIGPIPE ignored, writing to a closed socket returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    *notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    // The notifier fires on this thread's event loop, and quit ends exec in runUntilStopped.
    QObject::connect(notifier->get(), &QSocketNotifier::activated, qApp, [] { QCoreApplication::quit(); });
    return true;
}

// The nearest folder of `path` that exists: where a missing data directory would be made.
QString existingAncestor(const QString &path)
{
    // Walks up through parents. For /srv/a/b where only /srv exists: /srv/a/b, then /srv/a, then
    // /srv. The root stops the walk even if it is missing.
    QFileInfo info(QDir::cleanPath(QDir(path).absolutePath()));
    while (!info.exists() && !info.isRoot())
        info = QFileInfo(info.absolutePath());
    return info.absoluteFilePath();
}

QString readableProblem(const QString &what, const QString &file)
{
    QFile handle(file);
    // Only whether the file opens is tested; its contents are not parsed. An empty string means no
    // problem.
    if (!handle.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the %1 %2").arg(what, file);
    return {};
}

// --check-config: everything serving would need, without binding or writing anything.
int checkConfiguration(const Settings &settings)
{
    QStringList problems;
    const QFileInfo data(settings.dataDir);
    // An existing path must be a writable folder; a missing one needs a writable nearest ancestor.
    if (data.exists() && (!data.isDir() || !data.isWritable()))
        problems.append(
            QStringLiteral("the data directory %1 is not a writable folder").arg(settings.dataDir));
    if (!data.exists() && !QFileInfo(existingAncestor(settings.dataDir)).isWritable())
        problems.append(QStringLiteral("the data directory %1 cannot be created").arg(settings.dataDir));
    // A missing key file is not a problem, since openKeyAndDatabase creates one through
    // loadOrCreate.
    if (QFileInfo::exists(keyFile(settings)))
        problems.append(readableProblem(QStringLiteral("key file"), keyFile(settings)));
    const Result<Database::Location> location = databaseLocation(settings);
    if (!location)
        problems.append(location.error());
    if (settings.tls()) {
        problems.append(readableProblem(QStringLiteral("certificate"), settings.tlsCert));
        problems.append(readableProblem(QStringLiteral("private key"), settings.tlsKey));
    }
    // Checks that passed gave empty strings; removing them leaves only real problems to print and
    // count.
    problems.removeAll(QString());
    for (const QString &problem : problems)
        fail(problem);
    if (!problems.isEmpty())
        return 2;

    const QString scheme = settings.tls() ? QStringLiteral("https") : QStringLiteral("http");
    const QString metrics = settings.metrics()
                                ? QStringLiteral("%1:%2").arg(settings.metricsHost).arg(settings.metricsPort)
                                : QStringLiteral("off");
    // location is dereferenced only here, after a failed location has already returned 2.
    const QString summary =
        QStringLiteral("configuration ok\nlisten %1://%2:%3\ndata %4\ndatabase %5\ndemo %6\nmetrics %7\n")
            .arg(scheme, settings.listenHost)
            .arg(settings.listenPort)
            .arg(settings.dataDir, location->display(),
                 settings.demo ? QStringLiteral("on") : QStringLiteral("off"), metrics);
    std::fputs(summary.toUtf8().constData(), stdout);
    return 0;
}

// Serves until a stop signal or the front ends: the HTTP front on threads of its own, the
// timers and the signals on this one.
int runUntilStopped(HttpService &http, const ServiceContext &context)
{
    Log::line(QStringLiteral("korvex-service listening on %1").arg(context.publicOrigin));
    if (context.settings.metrics())
        Log::line(QStringLiteral("metrics on http://%1:%2/metrics")
                      .arg(context.settings.metricsHost)
                      .arg(http.metricsPort()));
    // http.run blocks on its own thread. If it returns by itself, quit is queued to this thread's
    // loop so exec ends there.
    std::thread server([&http] {
        http.run();
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    const int code = QCoreApplication::exec();
    // HTTP is stopped before the join, which covers a loop that ended by signal while run is still
    // going.
    http.stop();
    server.join();
    return code;
}

} // namespace

int serve(const QStringList &arguments)
{
    const Result<ParsedSettings> parsed =
        parseServeArguments(arguments, QProcessEnvironment::systemEnvironment());
    if (!parsed)
        return fail(parsed.error(), 2);
    // Help is printed before any folder, lock or database is touched.
    if (parsed->help) {
        std::fputs(serveUsage().toUtf8().constData(), stdout);
        return 0;
    }
    const Settings &settings = parsed->settings;
    // --check-config returns before the data folder is created.
    if (parsed->checkConfig)
        return checkConfiguration(settings);

    if (!prepareDataDir(settings.dataDir))
        return fail(QStringLiteral("cannot create the data directory %1").arg(settings.dataDir));
    // One service per data directory; a restore waits for it to stop.
    const Result<std::unique_ptr<Backup::DirectoryLock>> lock =
        Backup::DirectoryLock::acquire(settings.dataDir);
    if (!lock)
        return fail(lock.error());
    std::optional<Secrets::Keys> keys;
    if (const std::optional<int> failed = openKeyAndDatabase(settings, &keys))
        return *failed;
    if (const Result<void> checked = checkServiceKey(*keys); !checked)
        return fail(checked.error());

    // The clock offset is set before any component below reads the time.
    Clock::offsetSeconds = settings.clockOffsetSeconds;
    ServiceContext context{settings, *keys, {}, QDir(settings.dataDir).filePath(QStringLiteral("releases")),
                           {},       {},    {}};
    // The releases folder inside the data folder is created here; the result of mkpath is not
    // checked.
    QDir().mkpath(context.releasesDir);
    // The throttle is given the keys to share through only when the database is shared by
    // instances.
    if (Database::sharedByInstances())
        context.throttle.shareThrough(&context.keys);
    // Site state is built before HTTP binds.
    if (const Result<void> built = Readings::buildMissingStates(context); !built)
        return fail(QStringLiteral("cannot build the sites' running state: %1").arg(built.error()));
    prepareUnknownUserHash(settings.passwordCost);
    Log::line(QStringLiteral("failed sign-ins are answered after %1 ms at the least")
                  .arg(qint64(loginAnswerFloorSeconds() * 1000)));

    HttpService http(context);
    // A failed bind returns before MQTT, the demo fleet or the timers start.
    if (const Result<void> bound = http.bind(); !bound)
        return fail(bound.error());

    // Device readings through the MQTT broker, when one is configured.
    MqttIngest mqtt(context);
    // The MQTT object exists either way, which is why mqtt.stop runs unconditionally at shutdown.
    if (!settings.mqttUrl.isEmpty()) {
        if (const Result<void> started = mqtt.start(); !started)
            return fail(QStringLiteral("cannot use the MQTT broker: %1").arg(started.error()));
    }

    DemoFleet demo(context);
    // Instances sharing a database: only the one that runs the timers makes the demo fleet; the
    // others pick it up when they take over.
    const bool demoRunsHere = settings.demo && Database::leads();
    // Database::leads is read once at start; a later takeover goes through
    // housekeeping.takeOverDemo instead.
    if (demoRunsHere) {
        if (const Result<void> started = demo.start(nowSeconds()); !started)
            return fail(QStringLiteral("cannot set up the demo fleet: %1").arg(started.error()));
    }
    std::unique_ptr<QSocketNotifier> stopNotifier;
    // Stop signals are handled only from here on. A failure up to this point returns without
    // entering the event loop.
    if (!quitOnStopSignals(&stopNotifier))
        return fail(QStringLiteral("cannot set up signal handling"));

    // The leader also sends the alert notifications.
    OutboxSender sender(context);
    Housekeeping housekeeping(context);
    // sender and demo are declared before housekeeping, so they are destroyed after it, and the
    // references these callbacks capture stay valid. The callbacks are set before start.
    housekeeping.onLeadership = [&sender](bool leading) { sender.setLeading(leading); };
    housekeeping.takeOverDemo = [&demo] { demo.takeOver(); };
    housekeeping.tickDemo = [&demo] { demo.tick(nowSeconds()); };
    housekeeping.start(demoRunsHere);
    sender.start();

    const int code = runUntilStopped(http, context);
    // Shutdown follows the event loop and the joined HTTP thread: MQTT and the sender stop, then
    // this thread's connection is closed.
    mqtt.stop();
    sender.stop();
    Database::closeThreadConnection();
    Log::line(QStringLiteral("korvex-service stopped"));
    return code;
}

} // namespace Cli
