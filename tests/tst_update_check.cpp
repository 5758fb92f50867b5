// The update check against a fake download host: when nothing is offered, the question, and the
// hand-over of an accepted or rejected release.
#include "updatefixture.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

using namespace UpdateFixture;

// checkForUpdate is driven against a FakeService that serves the manifest and the release.
// ModalDriver answers each box the check opens, and f.launched records what would be started. Each
// test then checks which routes were requested, which boxes opened, what was launched, and what
// was left in the temporary folder.
class UpdateCheckTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { QVERIFY(sodium_init() >= 0); }

    // The defaults take the manifest from the build's service origin plus
    // "/downloads/linux-qt.json". The key and the self-update switch come from BuildConfig, the
    // folder is the system temporary location, and the program is the running executable.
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
        // Each situation blocks replacement in a different way. The build switch is the only one
        // that leaves the file itself replaceable.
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
        // root may write whatever the mode bits say, so the two read-only rows can only be tested
        // for other users.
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
            // Owner read and execute without write makes the file, or in the next branch the
            // folder, read-only to its owner.
            QVERIFY(QFile::setPermissions(f.environment.appPath, QFile::ReadOwner | QFile::ExeOwner));
        } else {
            if (!modeBitsBindUs)
                QSKIP("root may write any folder whatever its mode");
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        }
        // canReplaceProgram looks only at the path, so the "build" row still reports true. The
        // build switch is checked separately by checkForUpdate.
        QCOMPARE(canReplaceProgram(f.environment.appPath), situation == "build");

        // The driver would press Yes if asked, so an empty opened() proves that no question was
        // shown.
        ModalDriver boxes({}, ModalDriver::press(QMessageBox::Yes));
        const UpdateResult result = checkForUpdate(f.environment);
        // Write access is given back before any QCOMPARE, because a failing compare returns early
        // and the temporary folder must stay removable.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(result, UpdateResult::NoUpdate);
        QVERIFY(f.service.routes().isEmpty());
        QVERIFY(boxes.opened().isEmpty());
        QVERIFY(f.launched.isEmpty());
        QVERIFY(entriesOf(f.temp.path()).isEmpty());
    }

    // An empty public key ends the check before any request, just as an unreplaceable program
    // does.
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

    // Every row is something the check must not offer: an error status, a body that is not a JSON
    // object, a missing or empty url, a version that is not newer than 1.1.0, or no version at
    // all. The url is never fetched.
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
        // Exactly one request, the manifest, shows that the check stopped after reading it.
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

    // The expected text is "<name> <new> is available (you have <old>).", a blank line, the notes,
    // a blank line, and then the question. Without notes, four newlines follow one another. "%1",
    // "%2" and markup are neither filled in nor rendered.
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
        // An Undefined value marks the row without notes. The key is removed rather than stored.
        if (notes.isUndefined())
            manifest.remove(QStringLiteral("notes"));
        else
            manifest.insert(QStringLiteral("notes"), notes);
        f.serveManifest(manifest);
        // Pressing No declines, and the check still ends as NoUpdate.
        ModalDriver boxes({}, ModalDriver::press(QMessageBox::No));

        QCOMPARE(checkForUpdate(f.environment), UpdateResult::NoUpdate);

        QCOMPARE(boxes.openedCount(), 1);
        const ModalDriver::Opened box = boxes.opened().first();
        QVERIFY(box.is(QMessageBox::staticMetaObject));
        QCOMPARE(box.title, QStringLiteral("Update available"));
        QCOMPARE(box.text, expectedText);
        // The box has Yes and No with no default button, a question icon, plain text so markup
        // shows literally, and no parent window.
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
        // Accepting makes exactly two requests, the manifest and then the release, in that order.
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
        // No group or other permission may be set on the new folder, so only the owner can reach
        // the download and the script.
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                          QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        QCOMPARE(QFileInfo(folder).permissions() & others, QFile::Permissions());
        // The download is named after the manifest's version. That is why unsafe version names are
        // refused before any file is written.
        QCOMPARE(entriesOf(folder), (QStringList{"KorvexTessaryQt-1.2.0", "korvex-qt-update.sh"}));

        const QString downloadPath = QDir(folder).filePath("KorvexTessaryQt-1.2.0");
        const QString scriptPath = QDir(folder).filePath("korvex-qt-update.sh");
        QCOMPARE(readAll(downloadPath), f.release);
        // The script on disk equals posixUpdateScript built for this test's own process id, so it
        // waits for the process that ran the check.
        QCOMPARE(QString::fromUtf8(readAll(scriptPath)),
                 posixUpdateScript(downloadPath, f.environment.appPath, QCoreApplication::applicationPid()));
        // The script path is exactly the one entry in f.launched.
        QCOMPARE(f.launched, QStringList{scriptPath});
    }

    // "asked" splits the rows into two groups. Rows marked false must be refused from the manifest
    // alone, before any question. Rows marked true fail only after Yes, during the download, the
    // digest check or writing to the temporary folder.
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
            // Flipping the lowest bit of the first byte keeps the base64 valid and the length the
            // same, but the signature no longer matches.
            raw[0] = char(raw[0] ^ 0x01);
            manifest.insert("signature", QString::fromLatin1(raw.toBase64()));
        } else if (change == "other key") {
            // The text signed here is correct, but the key is one the environment does not trust.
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
            // The appended bytes change the download's SHA-256, so it no longer matches the signed
            // digest.
            f.service.reply(releaseRoute, 200, f.release + "# appended\n");
        } else if (change == "download 404") {
            f.service.reply(releaseRoute, 404, "{}");
        } else if (change == "no temp folder") {
            // The temporary folder is nested inside one that does not exist, so the download
            // cannot be written.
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
        // Whatever step failed, nothing is left behind in the temporary folder, not even an empty
        // private folder.
        QCOMPARE(entriesOf(f.temp.path()), QStringList());
    }
};

QTEST_MAIN(UpdateCheckTest)
#include "tst_update_check.moc"
