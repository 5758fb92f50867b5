/*
 * Chooses a handler from the first argument after the program name; an unknown or missing name
 * falls back to serving.
 */
#include "cli/commands.h"

#include "cli/subcommands.h"
#include "release/publishing.h"

#include <functional>
#include <utility>

int runCommandLine(const QStringList &arguments)
{
    using Command = std::function<int(const QStringList &)>;
    // The table maps subcommand names to their handlers.
    static const std::pair<const char *, Command> commands[] = {
        {"keygen", Release::keygen},    {"release", Release::release}, {"add-user", Cli::addUser},
        {"backup", Cli::backup},        {"restore", Cli::restore},     {"migrate", Cli::migrate},
        {"copy", Cli::copy},            {"notify", Cli::notify},
    };
    const QString name = arguments.value(1);
    // The subcommand name is removed so each handler's parser sees the program name and then its
    // own options.
    QStringList rest = arguments;
    if (rest.size() > 1)
        rest.removeAt(1);
    for (const auto &[commandName, command] : commands) {
        if (name == QLatin1String(commandName))
            return command(rest);
    }
    // Serving gets the full list, with any unmatched word still in it.
    return Cli::serve(arguments);
}
