/*
 * Builds the release file and manifest names, checks versions and platforms, and produces the
 * exact bytes a release signature covers. isValidVersion and isValidPlatform filter the inputs
 * that fileName, manifestName and signedText then put into names and signed text. isNewerVersion
 * compares a release's version with the running one.
 */
#include "common/releaseformat.h"

#include <QRegularExpression>
#include <QStringList>

namespace ReleaseFormat {

bool isValidVersion(const QString &version)
{
    // The pattern is compiled once and reused on every call. The ^ and $ anchors make it apply to
    // the whole string, so an empty string fails, and so does "1.2 " with a trailing space.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]*$"));
    return pattern.match(version).hasMatch();
}

bool isValidPlatform(const QString &platform)
{
    return platform == QLatin1String("linux") || platform == QLatin1String("windows");
}

QString fileName(const QString &platform, const QString &version)
{
    const QString name = QStringLiteral("KorvexTessaryQt-") + version;
    // Only "windows" gets the ".exe" suffix; any other platform string gets the bare name.
    return platform == QLatin1String("windows") ? name + QStringLiteral(".exe") : name;
}

QString manifestName(const QString &platform)
{
    return platform + QStringLiteral("-qt.json");
}

QByteArray signedText(const QString &platform, const QString &version, const QByteArray &sha256Hex)
{
    // The fields are joined by '\n' with no newline after the digest; any change to their order or
    // separators changes the bytes and so every signature.
    return QByteArrayLiteral("korvex-tessary-update\n") + platform.toUtf8() + '\n' + version.toUtf8() + '\n' +
           sha256Hex;
}

bool isNewerVersion(const QString &remote, const QString &local)
{
    const QStringList remoteParts = remote.split(QLatin1Char('.'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    const QStringList localParts = local.split(QLatin1Char('.'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    // Looping to the longer list treats missing parts as 0, so "1.2" and "1.2.0" compare equal and
    // "1.2.1" is newer than "1.2".
    const qsizetype count = qMax(remoteParts.size(), localParts.size());
    for (qsizetype i = 0; i < count; ++i) {
        // toInt gives 0 for a part that does not convert, which is what the comparison wants.
        const int remoteNumber = i < remoteParts.size() ? remoteParts.at(i).toInt(nullptr, 10) : 0;
        const int localNumber = i < localParts.size() ? localParts.at(i).toInt(nullptr, 10) : 0;
        // The first part that differs decides. For remote "1.10" and local "1.9": 1 equals 1, then
        // 10 > 9, so the remote is newer.
        if (remoteNumber != localNumber)
            return remoteNumber > localNumber;
    }
    // Reached when every part is equal, counting non-numeric parts as 0.
    return false;
}

} // namespace ReleaseFormat
