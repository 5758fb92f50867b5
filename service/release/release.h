#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Release tooling for the console's signed self-update: an Ed25519 key pair, and publishing a
// build into the data directory's releases/ folder with a signed manifest beside it.
namespace Release {

// "1.2.0", "2024_10-rc.1": a letter, digit or underscore first, then also dots and dashes.
bool isValidVersion(const QString &version);
bool isValidPlatform(const QString &platform); // "linux" or "windows"

QString fileName(const QString &platform, const QString &version); // KorvexTessaryQt-V[.exe]
QString manifestName(const QString &platform);                     // linux-qt.json, windows-qt.json

// The exact bytes the signature covers.
QByteArray signedText(const QString &platform, const QString &version, const QByteArray &sha256Hex);

// Lowercase hex SHA-256 of a file; empty when it cannot be read.
QByteArray sha256OfFile(const QString &path);

// The subcommands; `arguments` start with the program name, without the subcommand. They
// print to standard output and standard error and return the process exit code.
int keygen(const QStringList &arguments);
int release(const QStringList &arguments);

} // namespace Release
