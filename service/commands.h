#pragma once

#include <QStringList>

// The command line of korvex-service: serving (the default), add-user, keygen and release.
// Needs a QCoreApplication; returns the process exit code.
int runCommandLine(const QStringList &arguments);
