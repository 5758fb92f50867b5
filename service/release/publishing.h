#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Release tooling for the console's signed self-update: an Ed25519 key pair, and publishing a
// build into the data directory's releases/ folder with a signed manifest beside it.
namespace Release {

// Lowercase hex SHA-256 of a file; empty when it cannot be read.
QByteArray sha256OfFile(const QString &path);

// The subcommands; `arguments` start with the program name, without the subcommand. They
// print to standard output and standard error and return the process exit code.
int keygen(const QStringList &arguments);
int release(const QStringList &arguments);

} // namespace Release
