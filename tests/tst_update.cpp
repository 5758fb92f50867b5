#include "fakeservice.h"
#include "modal.h"
#include "testhelpers.h"

#include "common/releaseformat.h"
#include "update/releasesignature.h"
#include "update/updatecheck.h"
#include "update/updatescript.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sodium.h>
#include <unistd.h>

namespace {

// The signed text for a digest given as text, as the manifests carry it.
QByteArray signedTextOf(const QString &platform, const QString &version, const QString &sha256)
{
    return ReleaseFormat::signedText(platform, version, sha256.toUtf8());
}

const QString manifestRoute = QStringLiteral("GET /downloads/linux-qt.json");
const QString releaseRoute = QStringLiteral("GET /releases/KorvexTessaryQt-1.2.0");

struct KeyPair
{
    QByteArray publicKey; // base64, as a build is configured with it
    QByteArray secretKey; // raw
};

KeyPair makeKeyPair()
{
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    return {QByteArray(reinterpret_cast<const char *>(pk), sizeof pk).toBase64(),
            QByteArray(reinterpret_cast<const char *>(sk), sizeof sk)};
}

// Base64 detached signature of `message`, made the way a release is signed.
QString sign(const QByteArray &secretKey, const QByteArray &message)
{
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(message.constData()),
                         message.size(), reinterpret_cast<const unsigned char *>(secretKey.constData()));
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(signature), sizeof signature).toBase64());
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                  QDir::Name);
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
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

} // namespace

class UpdateTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { QVERIFY(sodium_init() >= 0); }

    void versionComparison_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<bool>("newer");
        QTest::newRow("patch") << "1.1.1" << true;
        QTest::newRow("minor, two parts") << "1.2" << true;
        QTest::newRow("suffix counts as 0") << "1.2.0-beta" << true;
        QTest::newRow("fourth part") << "1.1.0.1" << true;
        QTest::newRow("major only") << "2" << true;
        QTest::newRow("numbers, not text") << "1.10.0" << true;
        QTest::newRow("same") << "1.1.0" << false;
        QTest::newRow("same, two parts") << "1.1" << false;
        QTest::newRow("trailing zero part") << "1.1.0.0" << false;
        QTest::newRow("older") << "1.0.9" << false;
        QTest::newRow("not a number") << "release-2" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("empty middle part is 0") << "1..2" << false;
    }

    void versionComparison()
    {
        QFETCH(QString, remote);
        QFETCH(bool, newer);
        QCOMPARE(ReleaseFormat::isNewerVersion(remote, QStringLiteral("1.1.0")), newer);
    }

    void olderLocalVersionSeesNewer()
    {
        QVERIFY(ReleaseFormat::isNewerVersion(QStringLiteral("1.1.0"), QStringLiteral("1.0.9")));
        QVERIFY(!ReleaseFormat::isNewerVersion(QStringLiteral("1.0.9"), QStringLiteral("1.1.0")));
    }

    void safeVersionName_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "1.2.0" << true;
        QTest::newRow("suffix") << "1.2.0-beta_3" << true;
        QTest::newRow("letters") << "v2RC" << true;
        QTest::newRow("slash") << "1.2/../../bin" << false;
        QTest::newRow("backslash") << "1.2\\x" << false;
        QTest::newRow("single quote") << "1.2'x" << false;
        QTest::newRow("double quote") << "1.2\"x" << false;
        QTest::newRow("dollar") << "1.2$(id)" << false;
        QTest::newRow("space") << "1.2 0" << false;
        QTest::newRow("leading dot") << ".2.0" << false;
        QTest::newRow("leading dash, read as an option") << "-rf" << false;
        QTest::newRow("underscore first") << "_nightly" << true;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("non-ASCII letter") << QString::fromUtf8("1.2\xC3\xA9") << false;
        QTest::newRow("empty") << "" << false;
    }

    void safeVersionName()
    {
        QFETCH(QString, version);
        QFETCH(bool, safe);
        QCOMPARE(ReleaseFormat::isValidVersion(version), safe);
    }

    void signedText()
    {
        QCOMPARE(signedTextOf(QStringLiteral("linux"), QStringLiteral("1.2.0"), QStringLiteral("ab12")),
                 QByteArray("korvex-tessary-update\nlinux\n1.2.0\nab12"));
    }

    void signatureVerification_data()
    {
        QTest::addColumn<QString>("signedPlatform");
        QTest::addColumn<QString>("signedVersion");
        QTest::addColumn<QString>("signedDigest");
        QTest::addColumn<bool>("otherKey");
        QTest::addColumn<bool>("verified");
        const QString digest = sha256Hex("release");
        QTest::newRow("matching") << "linux"
                                  << "1.2.0" << digest << false << true;
        QTest::newRow("another key") << "linux"
                                     << "1.2.0" << digest << true << false;
        QTest::newRow("other platform") << "windows"
                                        << "1.2.0" << digest << false << false;
        QTest::newRow("other version") << "linux"
                                       << "1.2.1" << digest << false << false;
        QTest::newRow("other digest") << "linux"
                                      << "1.2.0" << sha256Hex("other") << false << false;
    }

    void signatureVerification()
    {
        QFETCH(QString, signedPlatform);
        QFETCH(QString, signedVersion);
        QFETCH(QString, signedDigest);
        QFETCH(bool, otherKey);
        QFETCH(bool, verified);
        const KeyPair trusted = makeKeyPair();
        const KeyPair signer = otherKey ? makeKeyPair() : trusted;
        const QString signature =
            sign(signer.secretKey, signedTextOf(signedPlatform, signedVersion, signedDigest));
        QCOMPARE(verifyReleaseSignature(trusted.publicKey, QStringLiteral("linux"), QStringLiteral("1.2.0"),
                                        sha256Hex("release"), signature),
                 verified);
    }

    void malformedKeyOrSignature_data()
    {
        QTest::addColumn<QByteArray>("publicKey");
        QTest::addColumn<QString>("signature");
        QTest::addColumn<bool>("verified");
        const KeyPair keys = makeKeyPair();
        const QString good = sign(keys.secretKey, signedTextOf("linux", "1.2.0", "ab"));
        QTest::newRow("no key") << QByteArray() << good << false;
        QTest::newRow("short key") << keys.publicKey.left(20) << good << false;
        QTest::newRow("key not base64") << QByteArray("!!" + keys.publicKey.mid(2)) << good << false;
        QTest::newRow("no signature") << keys.publicKey << QString() << false;
        QTest::newRow("short signature") << keys.publicKey << good.left(40) << false;
        QTest::newRow("signature not base64") << keys.publicKey << QString(good).replace(0, 2, "**") << false;
        // Control row: the same inputs, intact, verify.
        QTest::newRow("intact") << keys.publicKey << good << true;
    }

    void malformedKeyOrSignature()
    {
        QFETCH(QByteArray, publicKey);
        QFETCH(QString, signature);
        QFETCH(bool, verified);
        QCOMPARE(verifyReleaseSignature(publicKey, "linux", "1.2.0", "ab", signature), verified);
    }

    void defaultEnvironment()
    {
        QCOMPARE(QString::fromLatin1(currentVersion), QStringLiteral("1.1.0"));
        const UpdateEnvironment environment = defaultUpdateEnvironment();
        QCOMPARE(environment.manifestUrl, QString::fromLatin1(BuildConfig::serviceOrigin) +
                                              QStringLiteral("/downloads/linux-qt.json"));
        QCOMPARE(environment.publicKey, QByteArray(BuildConfig::updatePublicKey));
        QCOMPARE(environment.tempFolder, QStandardPaths::writableLocation(QStandardPaths::TempLocation));
        QCOMPARE(environment.appPath, QCoreApplication::applicationFilePath());
        QVERIFY(environment.launch);
        QCOMPARE(environment.selfUpdate, BuildConfig::selfUpdate);
    }

    // A packaged console, or one the user cannot replace, never asks: no request, no question.
    void noOfferWhenTheProgramCannotBeReplaced_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("switched off at build time") << "build";
        QTest::newRow("program file missing") << "no file";
        QTest::newRow("program folder missing") << "no folder";
        QTest::newRow("program file read-only") << "read-only file";
        QTest::newRow("program folder read-only") << "read-only folder";
    }

    void noOfferWhenTheProgramCannotBeReplaced()
    {
        QFETCH(QString, situation);
        Fixture f;
        f.serveManifest(f.signedManifest());
        const QString folder = QFileInfo(f.environment.appPath).absolutePath();
        const bool modeBitsBindUs = ::geteuid() != 0;
        if (situation == "build") {
            f.environment.selfUpdate = false;
        } else if (situation == "no file") {
            QVERIFY(QFile::remove(f.environment.appPath));
        } else if (situation == "no folder") {
            f.environment.appPath = f.programFolder.filePath("missing/korvex-tessary");
        } else if (situation == "read-only file") {
            if (!modeBitsBindUs)
                QSKIP("root may write any file whatever its mode");
            QVERIFY(QFile::setPermissions(f.environment.appPath, QFile::ReadOwner | QFile::ExeOwner));
        } else {
            if (!modeBitsBindUs)
                QSKIP("root may write any folder whatever its mode");
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        }
        QCOMPARE(canReplaceProgram(f.environment.appPath), situation == "build");

        ModalDriver boxes({}, ModalDriver::press(QMessageBox::Yes));
        const UpdateResult result = checkForUpdate(f.environment);
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(result, UpdateResult::NoUpdate);
        QVERIFY(f.service.routes().isEmpty());
        QVERIFY(boxes.opened().isEmpty());
        QVERIFY(f.launched.isEmpty());
        QVERIFY(entriesOf(f.temp.path()).isEmpty());
    }

    void buildWithoutKeyAsksNothing()
    {
        Fixture f;
        f.serveManifest(f.signedManifest());
        f.environment.publicKey.clear();
        ModalDriver boxes({}, ModalDriver::press(QMessageBox::Yes));
        QCOMPARE(checkForUpdate(f.environment), UpdateResult::NoUpdate);
        QVERIFY(f.service.routes().isEmpty());
        QVERIFY(boxes.opened().isEmpty());
        QVERIFY(f.launched.isEmpty());
        QVERIFY(entriesOf(f.temp.path()).isEmpty());
    }

    void nothingToOffer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        const QByteArray url = "\"url\":\"http://127.0.0.1:9/releases/x\"";
        QTest::newRow("404") << 404 << QByteArray("{\"version\":\"2.0.0\"," + url + "}");
        QTest::newRow("500") << 500 << QByteArray("{\"version\":\"2.0.0\"," + url + "}");
        QTest::newRow("not JSON") << 200 << QByteArray("<html>version 2.0.0</html>");
        QTest::newRow("JSON array") << 200 << QByteArray("[{\"version\":\"2.0.0\"," + url + "}]");
        QTest::newRow("no url") << 200 << QByteArray("{\"version\":\"2.0.0\",\"notes\":\"x\"}");
        QTest::newRow("empty url") << 200 << QByteArray("{\"version\":\"2.0.0\",\"url\":\"\"}");
        QTest::newRow("same version") << 200 << QByteArray("{\"version\":\"1.1.0\"," + url + "}");
        QTest::newRow("older version") << 200 << QByteArray("{\"version\":\"1.0.9\"," + url + "}");
        QTest::newRow("no version") << 200 << QByteArray("{" + url + "}");
    }

    void nothingToOffer()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        Fixture f;
        f.service.reply(manifestRoute, status, body);
        ModalDriver boxes({}, ModalDriver::press(QMessageBox::Yes));
        QCOMPARE(checkForUpdate(f.environment), UpdateResult::NoUpdate);
        QCOMPARE(f.service.routes(), QStringList{manifestRoute});
        QVERIFY(boxes.opened().isEmpty());
        QVERIFY(f.launched.isEmpty());
        QVERIFY(entriesOf(f.temp.path()).isEmpty());
    }

    void unreachableHost()
    {
        Fixture f;
        f.environment.manifestUrl = FakeService::closedOrigin() + QStringLiteral("/downloads/linux-qt.json");
        ModalDriver boxes({}, ModalDriver::press(QMessageBox::Yes));
        QCOMPARE(checkForUpdate(f.environment), UpdateResult::NoUpdate);
        QVERIFY(boxes.opened().isEmpty());
        QVERIFY(f.launched.isEmpty());
        QVERIFY(entriesOf(f.temp.path()).isEmpty());
    }

    void question_data()
    {
        QTest::addColumn<QJsonValue>("notes");
        QTest::addColumn<QString>("expectedText");
        QTest::newRow("with notes") << QJsonValue("Faster charts.")
                                    << "Korvex Tessary 1.2.0 is available (you have 1.1.0).\n\nFaster "
                                       "charts.\n\nDownload and install now?";
        QTest::newRow("notes missing")
            << QJsonValue(QJsonValue::Undefined)
            << "Korvex Tessary 1.2.0 is available (you have 1.1.0).\n\n\n\nDownload and install now?";
        QTest::newRow("markers and markup stay as they are")
            << QJsonValue("<b>%1 & %2</b>")
            << "Korvex Tessary 1.2.0 is available (you have 1.1.0).\n\n<b>%1 & %2</b>\n\nDownload and "
               "install now?";
    }

    void question()
    {
        QFETCH(QJsonValue, notes);
        QFETCH(QString, expectedText);
        Fixture f;
        QJsonObject manifest = f.signedManifest();
        if (notes.isUndefined())
            manifest.remove(QStringLiteral("notes"));
        else
            manifest.insert(QStringLiteral("notes"), notes);
        f.serveManifest(manifest);
        ModalDriver boxes({}, ModalDriver::press(QMessageBox::No));

        QCOMPARE(checkForUpdate(f.environment), UpdateResult::NoUpdate);

        QCOMPARE(boxes.openedCount(), 1);
        const ModalDriver::Opened box = boxes.opened().first();
        QVERIFY(box.is(QMessageBox::staticMetaObject));
        QCOMPARE(box.title, QStringLiteral("Update available"));
        QCOMPARE(box.text, expectedText);
        QCOMPARE(box.buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(box.defaultButton, QMessageBox::NoButton);
        QCOMPARE(box.icon, QMessageBox::Question);
        QCOMPARE(box.textFormat, Qt::PlainText);
        QVERIFY(!box.parent);
        // Declined: nothing downloaded, nothing written, nothing started.
        QCOMPARE(f.service.routes(), QStringList{manifestRoute});
        QVERIFY(f.launched.isEmpty());
        QVERIFY(entriesOf(f.temp.path()).isEmpty());
    }

    void closingTheQuestionDeclines()
    {
        Fixture f;
        f.serveManifest(f.signedManifest());
        // The window's close button, not one of the box's own.
        ModalDriver boxes({}, [](QWidget *box) { box->close(); });
        QCOMPARE(checkForUpdate(f.environment), UpdateResult::NoUpdate);
        QCOMPARE(boxes.openedCount(), 1);
        QCOMPARE(f.service.routes(), QStringList{manifestRoute});
        QVERIFY(f.launched.isEmpty());
        QVERIFY(entriesOf(f.temp.path()).isEmpty());
    }

    void acceptedUpdateHandsOver()
    {
        Fixture f;
        f.serveManifest(f.signedManifest());
        ModalDriver boxes({}, ModalDriver::press(QMessageBox::Yes));

        QCOMPARE(checkForUpdate(f.environment), UpdateResult::HandedOver);

        QCOMPARE(boxes.openedCount(), 1);
        QCOMPARE(f.service.routes(), (QStringList{manifestRoute, releaseRoute}));
        // The update check is not the service client: no client identity, no cookies.
        for (const FakeRequest &request : f.service.requests()) {
            QVERIFY(!request.header("user-agent").startsWith("KorvexTessary"));
            QVERIFY(request.header("cookie").isEmpty());
        }

        // One new private folder holding the download and the script.
        const QStringList folders = entriesOf(f.temp.path());
        QCOMPARE(folders.size(), 1);
        const QString folder = QDir(f.temp.path()).filePath(folders.first());
        QVERIFY(QFileInfo(folder).isDir());
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                          QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        QCOMPARE(QFileInfo(folder).permissions() & others, QFile::Permissions());
        QCOMPARE(entriesOf(folder), (QStringList{"KorvexTessaryQt-1.2.0", "korvex-qt-update.sh"}));

        const QString downloadPath = QDir(folder).filePath("KorvexTessaryQt-1.2.0");
        const QString scriptPath = QDir(folder).filePath("korvex-qt-update.sh");
        QCOMPARE(readAll(downloadPath), f.release);
        QCOMPARE(QString::fromUtf8(readAll(scriptPath)),
                 posixUpdateScript(downloadPath, f.environment.appPath, QCoreApplication::applicationPid()));
        QCOMPARE(f.launched, QStringList{scriptPath});
    }

    void rejectedRelease_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("asked");
        QTest::newRow("bad signature") << "bad signature" << false;
        QTest::newRow("signature by another key") << "other key" << false;
        QTest::newRow("signature missing") << "no signature" << false;
        QTest::newRow("digest missing") << "no digest" << false;
        QTest::newRow("version with slash") << "version 1.2/../../x" << false;
        QTest::newRow("version with quote") << "version 1.2'x" << false;
        QTest::newRow("version starting with dot") << "version .2" << false;
        QTest::newRow("download does not match digest") << "tampered download" << true;
        QTest::newRow("download fails") << "download 404" << true;
        QTest::newRow("temporary folder unusable") << "no temp folder" << true;
    }

    void rejectedRelease()
    {
        QFETCH(QString, change);
        QFETCH(bool, asked);
        Fixture f;
        QJsonObject manifest = f.signedManifest();
        if (change == "bad signature") {
            QByteArray raw = QByteArray::fromBase64(manifest.value("signature").toString().toLatin1());
            raw[0] = char(raw[0] ^ 0x01);
            manifest.insert("signature", QString::fromLatin1(raw.toBase64()));
        } else if (change == "other key") {
            manifest.insert("signature", sign(makeKeyPair().secretKey,
                                              signedTextOf("linux", "1.2.0", sha256Hex(f.release))));
        } else if (change == "no signature") {
            manifest.remove("signature");
        } else if (change == "no digest") {
            manifest.remove("sha256");
        } else if (change.startsWith("version ")) {
            // Correctly signed, so only the name itself can stop it.
            manifest = f.signedManifest(change.mid(8));
        } else if (change == "tampered download") {
            f.service.reply(releaseRoute, 200, f.release + "# appended\n");
        } else if (change == "download 404") {
            f.service.reply(releaseRoute, 404, "{}");
        } else if (change == "no temp folder") {
            f.environment.tempFolder = f.temp.filePath("missing/deeper");
        }
        f.serveManifest(manifest);
        ModalDriver boxes({}, ModalDriver::press(QMessageBox::Yes));

        QCOMPARE(checkForUpdate(f.environment), UpdateResult::NoUpdate);

        QCOMPARE(boxes.openedCount(), asked ? 1 : 0);
        const QStringList expectedRoutes =
            asked ? QStringList{manifestRoute, releaseRoute} : QStringList{manifestRoute};
        QCOMPARE(f.service.routes(), expectedRoutes);
        QVERIFY(f.launched.isEmpty());
        QCOMPARE(entriesOf(f.temp.path()), QStringList());
    }

    void windowsScript_data()
    {
        QTest::addColumn<QString>("downloadPath");
        QTest::addColumn<QString>("appPath");
        QTest::addColumn<QString>("expected");
        QTest::newRow("forward slashes become backslashes")
            << "C:/Temp/KorvexTessaryQt-1.2.0.exe"
            << "C:/Apps/Console/app.exe"
            << "@echo off\r\n"
               "ping 127.0.0.1 -n 3 >nul\r\n"
               "copy /y \"C:\\Temp\\KorvexTessaryQt-1.2.0.exe\" \"C:\\Apps\\Console\\app.exe\" >nul\r\n"
               "start \"\" \"C:\\Apps\\Console\\app.exe\"\r\n"
               "del \"C:\\Temp\\KorvexTessaryQt-1.2.0.exe\" >nul 2>&1\r\n";
        // cmd.exe expands "%...%" even between quotes: every '%' is doubled, and a marker such as
        // "%2" inside a path is not filled in again either.
        QTest::newRow("markers inside a path are not filled again")
            << "C:/Users/a%2b/K.exe"
            << "D:\\Program Files\\Korvex %1\\k.exe"
            << "@echo off\r\n"
               "ping 127.0.0.1 -n 3 >nul\r\n"
               "copy /y \"C:\\Users\\a%%2b\\K.exe\" \"D:\\Program Files\\Korvex %%1\\k.exe\" >nul\r\n"
               "start \"\" \"D:\\Program Files\\Korvex %%1\\k.exe\"\r\n"
               "del \"C:\\Users\\a%%2b\\K.exe\" >nul 2>&1\r\n";
        QTest::newRow("variables in temporary and program paths are not expanded")
            << "C:/Users/%USERNAME%/AppData/Local/Temp/K.exe"
            << "C:/Apps/100%/%PATH%/k.exe"
            << "@echo off\r\n"
               "ping 127.0.0.1 -n 3 >nul\r\n"
               "copy /y \"C:\\Users\\%%USERNAME%%\\AppData\\Local\\Temp\\K.exe\" "
               "\"C:\\Apps\\100%%\\%%PATH%%\\k.exe\" >nul\r\n"
               "start \"\" \"C:\\Apps\\100%%\\%%PATH%%\\k.exe\"\r\n"
               "del \"C:\\Users\\%%USERNAME%%\\AppData\\Local\\Temp\\K.exe\" >nul 2>&1\r\n";
    }

    void windowsScript()
    {
        QFETCH(QString, downloadPath);
        QFETCH(QString, appPath);
        QFETCH(QString, expected);
        const QString script = windowsUpdateScript(downloadPath, appPath);
        QCOMPARE(script, expected);
        // Five lines, every one ending in CR LF; 96 characters around the four filled-in paths,
        // each as long as given plus one for every doubled '%'.
        QCOMPARE(script.count(QStringLiteral("\r\n")), 5);
        QCOMPARE(script.count(QLatin1Char('\n')), 5);
        QVERIFY(script.endsWith(QStringLiteral("\r\n")));
        const auto written = [](const QString &path) { return path.size() + path.count(QLatin1Char('%')); };
        QCOMPARE(script.size(), 96 - 8 + 2 * written(downloadPath) + 2 * written(appPath));
    }

    void shellQuoting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("plain") << "/tmp/a"
                               << "'/tmp/a'";
        QTest::newRow("empty") << ""
                               << "''";
        QTest::newRow("single quote") << "it's"
                                      << "'it'\\''s'";
        QTest::newRow("dollar and backquote") << "$HOME/`id`"
                                              << "'$HOME/`id`'";
    }

    void shellQuoting()
    {
        QFETCH(QString, text);
        QFETCH(QString, quoted);
        QCOMPARE(shellQuoted(text), quoted);
    }

    void posixScriptText_data()
    {
        QTest::addColumn<QString>("downloadPath");
        QTest::addColumn<QString>("appPath");
        QTest::newRow("plain") << "/tmp/korvex-update-Ab12/KorvexTessaryQt-1.2.0"
                               << "/opt/korvex/korvex-tessary";
        QTest::newRow("awkward") << "/tmp/it's a \"test\"/$HOME/KorvexTessaryQt-1.2.0"
                                 << "/home/o'neil/My Apps/$(touch pwned)/`id` \\ tessary;rm -rf x";
    }

    // The shell itself reads back exactly the paths it was given: nothing is expanded.
    void posixScriptText()
    {
        QFETCH(QString, downloadPath);
        QFETCH(QString, appPath);
        const QString script = posixUpdateScript(downloadPath, appPath, 4242);
        QVERIFY(script.startsWith(QStringLiteral("#!/bin/sh\n")));
        QVERIFY(script.contains(QStringLiteral("\nnew=") + shellQuoted(downloadPath) + QLatin1Char('\n')));
        QVERIFY(script.contains(QStringLiteral("\napp=") + shellQuoted(appPath) + QLatin1Char('\n')));

        QTemporaryDir workDir;
        QVERIFY(workDir.isValid());
        const QStringList lines = script.split(QLatin1Char('\n'));
        QStringList assignments;
        for (const QString &line : lines) {
            if (line.startsWith("pid=") || line.startsWith("new=") || line.startsWith("app=") ||
                line.startsWith("staged="))
                assignments.append(line);
        }
        QCOMPARE(assignments.size(), 4);
        QProcess shell;
        shell.setWorkingDirectory(workDir.path());
        shell.start("/bin/sh", {"-c", assignments.join('\n') +
                                          "\nprintf '%s\\n' \"$pid\" \"$new\" \"$app\" \"$staged\""});
        QVERIFY(shell.waitForFinished(10000));
        QCOMPARE(shell.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()),
                 "4242\n" + downloadPath + '\n' + appPath + '\n' + appPath + ".update\n");
        QVERIFY(entriesOf(workDir.path()).isEmpty()); // nothing in a path was run

        // The whole script parses.
        QProcess syntax;
        syntax.start("/bin/sh", {"-n", "-c", script});
        QVERIFY(syntax.waitForFinished(10000));
        QCOMPARE(syntax.exitCode(), 0);
    }

    // Runs the hand-over for real on a dummy program: it must wait for the given process, then
    // replace the program, start the new one and remove the download.
    void posixScriptReplacesProgram()
    {
        HandOverScene scene;
        QVERIFY(scene.prepare());
        QProcess script;
        QVERIFY(scene.startScript(script, 30));

        // While the console runs, nothing is touched.
        QVERIFY(!script.waitForFinished(1500));
        QCOMPARE(readAll(scene.appPath), scene.oldProgram);
        QVERIFY(QFile::exists(scene.downloadPath));
        QVERIFY(!QFile::exists(scene.marker));

        scene.console.kill();
        QVERIFY(scene.console.waitForFinished(5000));

        QVERIFY(script.waitForFinished(10000));
        QCOMPARE(script.exitStatus(), QProcess::NormalExit);
        QCOMPARE(script.exitCode(), 0);
        QCOMPARE(readAll(scene.appPath), scene.newProgram);
        QVERIFY(QFileInfo(scene.appPath).isExecutable());
        QVERIFY(!QFile::exists(scene.appPath + ".update"));
        QVERIFY(!QFile::exists(scene.downloadPath));
        QVERIFY(waitUntil([&] { return readAll(scene.marker) == "new\n"; }, 10000));
    }

    // A console that does not end within the wait is left alone, and so is its file.
    void posixScriptGivesUpOnRunningProgram()
    {
        HandOverScene scene;
        QVERIFY(scene.prepare());
        QProcess script;
        QVERIFY(scene.startScript(script, 1));

        QVERIFY(script.waitForFinished(10000));
        QCOMPARE(script.exitCode(), 1);
        QCOMPARE(scene.console.state(), QProcess::Running);
        QCOMPARE(readAll(scene.appPath), scene.oldProgram);
        QVERIFY(!QFile::exists(scene.appPath + ".update"));
        QVERIFY(!QFile::exists(scene.downloadPath));
        QVERIFY(!QFile::exists(scene.marker));
    }
};

QTEST_MAIN(UpdateTest)
#include "tst_update.moc"
