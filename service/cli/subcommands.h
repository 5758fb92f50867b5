#pragma once

#include <QStringList>

// Each command takes the arguments without the subcommand's name and returns the exit code.
namespace Cli {

// Serving: the default command (serve.cpp).
int serve(const QStringList &arguments);

// The maintenance commands (maintenance.cpp, notifycommand.cpp).
int addUser(const QStringList &arguments);
int backup(const QStringList &arguments);
int restore(const QStringList &arguments);
int migrate(const QStringList &arguments);
int copy(const QStringList &arguments);
int notify(const QStringList &arguments);

} // namespace Cli
