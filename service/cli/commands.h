#pragma once

#include <QStringList>

// The command line of korvex-service: serving (the default, with --help and --check-config),
// and the subcommands add-user, keygen, release, backup, restore, migrate, copy and notify.
// Needs a QCoreApplication; returns the process exit code.
int runCommandLine(const QStringList &arguments);
