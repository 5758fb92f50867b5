/*
 * Implements the notify subcommand. It checks the action and --org, opens the key and database as
 * serving does, finds the organisation by name and runs one channel action through Notifications.
 * Then it prints the resulting JSON. A success goes to standard output with exit code 0. A failed
 * action, an unknown organisation or a thrown exception goes to standard error with exit code 1.
 * Usage and settings errors exit with 2 before the database is opened.
 */
#include "cli/datafolder.h"
#include "cli/subcommands.h"

#include "core/clock.h"
#include "domain/notifications.h"
#include "domain/servicecontext.h"
#include "storage/store.h"

#include <QCommandLineParser>
#include <QJsonDocument>

#include <cstdio>

namespace Cli {

namespace {

// `channel` is the channel to add; `id` the one to remove or test.
Notifications::Outcome runNotifyAction(const ServiceContext &context, qint64 orgId, const QString &action,
                                       qint64 id, const QJsonObject &channel)
{
    // The time is taken once, for the actions that need it.
    const double now = nowSeconds();
    if (action == QLatin1String("list"))
        return Notifications::listChannels(orgId);
    if (action == QLatin1String("remove"))
        return Notifications::removeChannel(orgId, id);
    if (action == QLatin1String("test"))
        return Notifications::sendTest(orgId, id, now);
    // Any other action is treated as add; notify lets only "add" reach this line.
    return Notifications::createChannel(context, orgId, channel, now);
}

} // namespace

// notify list|add|remove|test --org ORG: the organisation's alert notification channels, as the
// API manages them; the answer is printed as JSON.
int notify(const QStringList &arguments)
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
    // The action is the first positional argument; any further positional arguments are ignored.
    const QString action = parser.positionalArguments().value(0);
    static const QStringList actions = {QStringLiteral("list"), QStringLiteral("add"), QStringLiteral("remove"),
                                        QStringLiteral("test")};
    // For example, "notify add" without --org, or "notify show", prints the usage and exits with
    // 2.
    if (!actions.contains(action) || parser.value(orgOption).isEmpty())
        return fail(QStringLiteral("usage: korvex-service notify list|add|remove|test --org ORG [--data DIR] "
                                   "[--kind email|webhook --to ADDRESS|--url URL --min-severity S] [--id N]"),
                    2);
    const Result<Settings> serving = servingSettings();
    if (!serving)
        return fail(serving.error(), 2);
    Settings settings = *serving;
    if (parser.isSet(dataOption))
        settings.dataDir = parser.value(dataOption);
    std::optional<Secrets::Keys> keys;
    if (const std::optional<int> failed = openKeyAndDatabase(settings, &keys))
        return *failed;
    // Only the settings and the key are filled; the other members are value-initialised.
    const ServiceContext context{settings, *keys, {}, {}, {}, {}, {}};

    // Printed as the API would answer: the answer on standard output, an error on standard error.
    bool succeeded = false;
    // This starts as the unknown-organisation answer and is kept when the name lookup finds
    // nothing.
    QJsonObject answer{{QStringLiteral("error"), QStringLiteral("no such organisation")}};
    try {
        if (const std::optional<qint64> orgId = Store::organisationByName(parser.value(orgOption))) {
            // An --id that does not parse becomes 0 through toLongLong. The channel object is
            // built from every option, with empty strings for unset ones, whichever action runs.
            const Notifications::Outcome outcome = runNotifyAction(
                context, *orgId, action, parser.value(idOption).toLongLong(),
                QJsonObject{{QStringLiteral("kind"), parser.value(kindOption)},
                            {QStringLiteral("to"), parser.value(toOption)},
                            {QStringLiteral("url"), parser.value(urlOption)},
                            {QStringLiteral("min_severity"), parser.isSet(severityOption)
                                                                 ? parser.value(severityOption)
                                                                 : QStringLiteral("warning")}});
            succeeded = outcome.succeeded();
            answer = outcome.body;
        }
    } catch (const std::exception &error) {
        // Any std::exception from the store or the channel functions becomes an error answer, so
        // the connection is still closed and the JSON still printed.
        succeeded = false;
        answer = QJsonObject{{QStringLiteral("error"), QString::fromUtf8(error.what())}};
    }
    // The connection is closed before printing, on every path.
    Database::closeThreadConnection();
    std::fputs(QJsonDocument(answer).toJson(QJsonDocument::Compact).append('\n').constData(),
               succeeded ? stdout : stderr);
    return succeeded ? 0 : 1;
}

} // namespace Cli
