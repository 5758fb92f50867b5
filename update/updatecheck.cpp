#include "update/updatecheck.h"

#include "base/jsonread.h"
#include "common/releaseformat.h"
#include "update/releasesignature.h"
#include "update/updatescript.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_WIN
const QLatin1String platformName("windows");
const QLatin1String scriptName("korvex-qt-update.cmd");
#else
const QLatin1String platformName("linux");
const QLatin1String scriptName("korvex-qt-update.sh");
#endif

// Separate from the service client's manager: no User-Agent, no service cookies.
QNetworkAccessManager &updateNetwork()
{
    static QNetworkAccessManager manager;
    return manager;
}

// GETs `url` and waits for it in a nested event loop; false on a network or HTTP error.
bool fetch(const QString &url, QByteArray *body)
{
    QNetworkReply *reply = updateNetwork().get(QNetworkRequest(QUrl(url, QUrl::TolerantMode)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::AllEvents);
    const bool ok = reply->error() == QNetworkReply::NoError;
    if (ok)
        *body = reply->readAll();
    reply->deleteLater();
    return ok;
}

bool operatorAccepts(const QString &version, const QString &notes)
{
    const QString text = QStringLiteral("Korvex Tessary %1 is available (you have %2).\n\n%3\n\n"
                                        "Download and install now?")
                             .arg(version, QLatin1String(currentVersion), notes);
    // The notes come from the download host: shown as plain text, never as markup.
    QMessageBox box(QMessageBox::Question, QStringLiteral("Update available"), text,
                    QMessageBox::Yes | QMessageBox::No);
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Yes;
}

// Creates `path` (it must not exist yet) holding exactly `bytes`.
bool writeNewFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    // A short write would hand over a truncated program.
    return file.write(bytes) == bytes.size() && file.flush();
}

QString updateScript(const QString &downloadPath, const QString &appPath)
{
#ifdef Q_OS_WIN
    return windowsUpdateScript(downloadPath, appPath);
#else
    return posixUpdateScript(downloadPath, appPath, QCoreApplication::applicationPid());
#endif
}

void startScript(const QString &scriptPath)
{
#ifdef Q_OS_WIN
    QProcess::startDetached(QStringLiteral("cmd.exe"), {QStringLiteral("/c"), scriptPath});
#else
    QProcess::startDetached(QStringLiteral("/bin/sh"), {scriptPath});
#endif
}

} // namespace

UpdateEnvironment defaultUpdateEnvironment()
{
    UpdateEnvironment environment;
    environment.manifestUrl = QLatin1String(BuildConfig::serviceOrigin) + QStringLiteral("/downloads/") +
                              ReleaseFormat::manifestName(platformName);
    environment.publicKey = QByteArray(BuildConfig::updatePublicKey);
    environment.tempFolder = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    environment.appPath = QCoreApplication::applicationFilePath();
    environment.launch = startScript;
    environment.selfUpdate = BuildConfig::selfUpdate;
    return environment;
}

namespace {

bool isWritableByUser(const QString &path)
{
#ifdef Q_OS_WIN
    return QFileInfo(path).isWritable();
#else
    // The kernel's own answer for this user, without guessing from mode bits.
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
#endif
}

} // namespace

bool canReplaceProgram(const QString &appPath)
{
    const QFileInfo program(appPath);
    return program.isFile() && isWritableByUser(program.absoluteFilePath()) &&
           isWritableByUser(program.absolutePath());
}

UpdateResult checkForUpdate()
{
    return checkForUpdate(defaultUpdateEnvironment());
}

UpdateResult checkForUpdate(const UpdateEnvironment &environment)
{
    // A build that trusts no key could not tell a release from anything else.
    if (environment.publicKey.isEmpty())
        return UpdateResult::NoUpdate;
    // An installed package is updated by the package manager: never offer what cannot be done.
    if (!environment.selfUpdate || !canReplaceProgram(environment.appPath))
        return UpdateResult::NoUpdate;

    QByteArray manifestBody;
    if (!fetch(environment.manifestUrl, &manifestBody))
        return UpdateResult::NoUpdate;
    const QJsonObject manifest = QJsonDocument::fromJson(manifestBody).object();
    const QString version = jsonText(manifest, "version");
    const QString url = jsonText(manifest, "url");
    if (url.isEmpty())
        return UpdateResult::NoUpdate;
    // The version becomes part of a file name and a script.
    if (!ReleaseFormat::isValidVersion(version))
        return UpdateResult::NoUpdate;
    if (!ReleaseFormat::isNewerVersion(version, QLatin1String(currentVersion)))
        return UpdateResult::NoUpdate;
    const QString sha256 = jsonText(manifest, "sha256");
    if (!verifyReleaseSignature(environment.publicKey, platformName, version, sha256,
                                jsonText(manifest, "signature")))
        return UpdateResult::NoUpdate;

    if (!operatorAccepts(version, jsonText(manifest, "notes")))
        return UpdateResult::NoUpdate;

    QByteArray release;
    if (!fetch(url, &release))
        return UpdateResult::NoUpdate;
    if (QCryptographicHash::hash(release, QCryptographicHash::Sha256).toHex() != sha256.toLatin1())
        return UpdateResult::NoUpdate;

    // A fresh folder only this user can enter: nobody can have planted a link under our names.
    // It removes itself, with whatever is in it, unless the hand-over is reached.
    QTemporaryDir folder(QDir(environment.tempFolder).filePath(QStringLiteral("korvex-update-XXXXXX")));
    if (!folder.isValid())
        return UpdateResult::NoUpdate;
    const QString downloadPath = folder.filePath(ReleaseFormat::fileName(platformName, version));
    const QString scriptPath = folder.filePath(scriptName);
    if (!writeNewFile(downloadPath, release) ||
        !writeNewFile(scriptPath, updateScript(downloadPath, environment.appPath).toUtf8()))
        return UpdateResult::NoUpdate;

    // The script runs from this folder after the program has ended.
    folder.setAutoRemove(false);
    environment.launch(scriptPath);
    return UpdateResult::HandedOver;
}
