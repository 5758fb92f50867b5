#pragma once

// Signed releases, a fake download host and the hand-over scene the update suites share.
#include "fakeservice.h"
#include "modal.h"
#include "testhelpers.h"

#include "common/releaseformat.h"
#include "update/releasesignature.h"
#include "update/updatecheck.h"
#include "update/updatescript.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <sodium.h>

namespace UpdateFixture {

// The signed text for a digest given as text, as the manifests carry it.
inline QByteArray signedTextOf(const QString &platform, const QString &version, const QString &sha256)
{
    return ReleaseFormat::signedText(platform, version, sha256.toUtf8());
}

inline const QString manifestRoute = QStringLiteral("GET /downloads/linux-qt.json");
inline const QString releaseRoute = QStringLiteral("GET /releases/KorvexTessaryQt-1.2.0");

struct KeyPair
{
    QByteArray publicKey; // base64, as a build is configured with it
    QByteArray secretKey; // raw
};

inline KeyPair makeKeyPair()
{
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    return {QByteArray(reinterpret_cast<const char *>(pk), sizeof pk).toBase64(),
            QByteArray(reinterpret_cast<const char *>(sk), sizeof sk)};
}

// Base64 detached signature of `message`, made the way a release is signed.
inline QString sign(const QByteArray &secretKey, const QByteArray &message)
{
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(message.constData()),
                         message.size(), reinterpret_cast<const unsigned char *>(secretKey.constData()));
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(signature), sizeof signature).toBase64());
}

inline QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

inline QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                  QDir::Name);
}

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// One check's surroundings: a fake download host serving a signed 1.2.0 release, an empty
// temporary folder and a launcher that only records what it was asked to start.
struct Fixture
{
    Fixture()
        : keys(makeKeyPair())
    {
        environment.manifestUrl = service.origin() + QStringLiteral("/downloads/linux-qt.json");
        environment.publicKey = keys.publicKey;
        environment.tempFolder = temp.path();
        // An installed program this user may replace, as in a build run from the user's own folder.
        QDir(programFolder.path()).mkpath(QStringLiteral("korvex tessary"));
        environment.appPath = programFolder.filePath(QStringLiteral("korvex tessary/korvex-tessary"));
        writeFile(environment.appPath, "#!/bin/sh\n");
        environment.launch = [this](const QString &scriptPath) { launched.append(scriptPath); };
        service.reply(releaseRoute, 200, release);
    }

    QJsonObject signedManifest(const QString &version = QStringLiteral("1.2.0")) const
    {
        const QString digest = sha256Hex(release);
        return {{QStringLiteral("version"), version},
                {QStringLiteral("url"), service.origin() + QStringLiteral("/releases/KorvexTessaryQt-1.2.0")},
                {QStringLiteral("notes"), QStringLiteral("Faster charts.")},
                {QStringLiteral("sha256"), digest},
                {QStringLiteral("signature"),
                 sign(keys.secretKey, signedTextOf(QStringLiteral("linux"), version, digest))}};
    }

    void serveManifest(const QJsonObject &manifest)
    {
        service.reply(manifestRoute, 200, compactJson(manifest));
    }

    FakeService service;
    QTemporaryDir temp;
    QTemporaryDir programFolder;
    KeyPair keys;
    QByteArray release = QByteArrayLiteral("#!/bin/sh\necho new build\n");
    UpdateEnvironment environment;
    QStringList launched;
};

// A dummy installed program, a downloaded replacement and a process standing in for the console,
// all in a temporary folder with awkward names. Either program, when started, writes which one
// it is into the marker file.
struct HandOverScene
{
    ~HandOverScene()
    {
        console.kill();
        console.waitForFinished();
    }

    bool prepare()
    {
        if (!temp.isValid() || !QDir(temp.path()).mkpath("it's $HOME/app dir") ||
            !QDir(temp.path()).mkpath("download"))
            return false;
        appPath = temp.filePath("it's $HOME/app dir/korvex tessary");
        downloadPath = temp.filePath("download/KorvexTessaryQt-1.2.0");
        marker = temp.filePath("started \"marker\"");
        oldProgram = "#!/bin/sh\necho old > " + shellQuoted(marker).toUtf8() + "\n";
        newProgram = "#!/bin/sh\necho new > " + shellQuoted(marker).toUtf8() + "\n";
        // The download is not executable yet, as the update check leaves it.
        if (!writeFile(appPath, oldProgram) ||
            !QFile::setPermissions(appPath, QFile::permissions(appPath) | QFile::ExeOwner) ||
            !writeFile(downloadPath, newProgram))
            return false;
        console.start("sleep", {"60"});
        return console.waitForStarted();
    }

    bool startScript(QProcess &script, int waitSeconds)
    {
        const QString scriptPath = temp.filePath("korvex-qt-update.sh");
        if (!writeFile(scriptPath,
                       posixUpdateScript(downloadPath, appPath, console.processId(), waitSeconds).toUtf8()))
            return false;
        script.start("/bin/sh", {scriptPath});
        return script.waitForStarted();
    }

    QTemporaryDir temp;
    QString appPath;
    QString downloadPath;
    QString marker;
    QByteArray oldProgram;
    QByteArray newProgram;
    QProcess console;
};

} // namespace UpdateFixture
