#pragma once

#include <QByteArray>
#include <QString>

// What the service's release tool writes and the console's update check reads: file names, the
// version rule and the exact bytes a release signature covers. Both sides build from this one
// copy, so a signed release always verifies.
namespace ReleaseFormat {

// "1.2.0", "2024_10-rc.1": an ASCII letter, digit or underscore first, then also '.' and '-'.
// The version becomes part of a file name and of a shell or cmd script, so nothing else is let in.
bool isValidVersion(const QString &version);

bool isValidPlatform(const QString &platform); // "linux" or "windows"

QString fileName(const QString &platform, const QString &version); // KorvexTessaryQt-V[.exe]
QString manifestName(const QString &platform);                     // linux-qt.json, windows-qt.json

// The exact bytes the signature covers; `sha256Hex` is the release file's digest in lowercase hex.
QByteArray signedText(const QString &platform, const QString &version, const QByteArray &sha256Hex);

// True when `remote` is a later version than `local`. Both are split at every '.' and compared
// part by part as numbers; a part that is not a number (a suffix, an empty part) counts as 0.
bool isNewerVersion(const QString &remote, const QString &local);

} // namespace ReleaseFormat
