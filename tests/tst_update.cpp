// Updates without a host: version order, names, signatures and the scripts that replace the program.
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

class UpdateTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // libsodium's sodium_init returns 0 on first setup and 1 if already set up, and -1 on failure,
    // so ">= 0" accepts both; key pairs, signing and verification below need it first.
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

    // The argument order is (remote, local), so each row asks whether the remote version beats
    // 1.1.0.
    void versionComparison()
    {
        QFETCH(QString, remote);
        QFETCH(bool, newer);
        QCOMPARE(ReleaseFormat::isNewerVersion(remote, QStringLiteral("1.1.0")), newer);
    }

    // With the roles swapped, the local argument is parsed too. It is not a fixed 1.1.0.
    void olderLocalVersionSeesNewer()
    {
        QVERIFY(ReleaseFormat::isNewerVersion(QStringLiteral("1.1.0"), QStringLiteral("1.0.9")));
        QVERIFY(!ReleaseFormat::isNewerVersion(QStringLiteral("1.0.9"), QStringLiteral("1.1.0")));
    }

    // The rows accept only ASCII letters, digits, '.', '-' and '_', and the name must not begin
    // with '.' or '-'. The version becomes part of the download's file name and of the hand-over
    // script, so slashes, quotes, '$' and spaces are refused. The "é" row shows that a letter
    // outside ASCII is refused as well.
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

    // The signed text is a fixed first line, then platform, version and digest, each on its own
    // line, with no final newline. One signature therefore binds all three fields in this order.
    void signedText()
    {
        QCOMPARE(signedTextOf(QStringLiteral("linux"), QStringLiteral("1.2.0"), QStringLiteral("ab12")),
                 QByteArray("korvex-tessary-update\nlinux\n1.2.0\nab12"));
    }

    // Verification always checks linux, 1.2.0 and the digest of "release" against the trusted key.
    // Each row changes one signed field, or the signing key. Only the row that signs exactly those
    // three fields with the trusted key passes.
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
        // A fresh pair gives a well-formed signature from a key the verifier does not hold.
        const KeyPair signer = otherKey ? makeKeyPair() : trusted;
        const QString signature =
            sign(signer.secretKey, signedTextOf(signedPlatform, signedVersion, signedDigest));
        QCOMPARE(verifyReleaseSignature(trusted.publicKey, QStringLiteral("linux"), QStringLiteral("1.2.0"),
                                        sha256Hex("release"), signature),
                 verified);
    }

    // The public key and the signature are base64 text. Each row breaks one of them by emptying
    // it, cutting it short, or putting characters outside the alphabet at its start. The result
    // must be false, not an error.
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
        // The copy is needed because replace() edits in place and good is const.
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

    // The expected script pauses with three pings to the local host. It then copies the download
    // over the program, starts the program, and deletes the download. Forward slashes become
    // backslashes, and every line ends in CR LF.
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
        // Doubling turns "%USERNAME%" into "%%USERNAME%%", which cmd.exe reads back as the literal
        // text rather than the variable's value.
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
        // Five '\n' in total, equal to the five CR LF pairs, means no line ends in a bare LF.
        QCOMPARE(script.count(QLatin1Char('\n')), 5);
        QVERIFY(script.endsWith(QStringLiteral("\r\n")));
        // Turning '/' into '\' keeps the length, and each doubled '%' adds one. For example,
        // "C:/Users/a%2b/K.exe" is 19 characters with one '%', so it is written as 20.
        const auto written = [](const QString &path) { return path.size() + path.count(QLatin1Char('%')); };
        // 96 - 8 is the 88 fixed characters of the five lines: 11 + 26 + 20 + 13 + 18. Each path
        // appears twice: the download in copy and del, the program in copy and start.
        QCOMPARE(script.size(), 96 - 8 + 2 * written(downloadPath) + 2 * written(appPath));
    }

    // The text is wrapped in single quotes, inside which sh expands nothing. An embedded quote
    // becomes '\'' (close, escaped quote, reopen), so "it's" gives 'it'\''s'.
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
        // The second row holds quotes, spaces, "$HOME", "$(...)", backquotes, a backslash and ';'.
        // A shell would act on each of these if the paths were not quoted.
        QTest::newRow("awkward") << "/tmp/it's a \"test\"/$HOME/KorvexTessaryQt-1.2.0"
                                 << "/home/o'neil/My Apps/$(touch pwned)/`id` \\ tessary;rm -rf x";
    }

    // The shell itself reads back exactly the paths it was given: nothing is expanded.
    void posixScriptText()
    {
        QFETCH(QString, downloadPath);
        QFETCH(QString, appPath);
        // 4242 stands in for the process id that the script's "pid=" line receives.
        const QString script = posixUpdateScript(downloadPath, appPath, 4242);
        QVERIFY(script.startsWith(QStringLiteral("#!/bin/sh\n")));
        QVERIFY(script.contains(QStringLiteral("\nnew=") + shellQuoted(downloadPath) + QLatin1Char('\n')));
        QVERIFY(script.contains(QStringLiteral("\napp=") + shellQuoted(appPath) + QLatin1Char('\n')));

        QTemporaryDir workDir;
        QVERIFY(workDir.isValid());
        // Only the four assignment lines are picked out. The shell can then evaluate them without
        // running the hand-over itself, and exactly four must be found.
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
        // printf prints each variable on its own line. "staged" is expected to be the program path
        // with ".update" appended.
        shell.start("/bin/sh", {"-c", assignments.join('\n') +
                                          "\nprintf '%s\\n' \"$pid\" \"$new\" \"$app\" \"$staged\""});
        QVERIFY(shell.waitForFinished(10000));
        QCOMPARE(shell.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()),
                 "4242\n" + downloadPath + '\n' + appPath + '\n' + appPath + ".update\n");
        // The shell ran in this empty folder. Had "$(touch pwned)" been expanded, a file named
        // "pwned" would now exist there.
        QVERIFY(entriesOf(workDir.path()).isEmpty()); // nothing in a path was run

        // The whole script parses.
        QProcess syntax;
        // With "-n", sh reads the whole script for syntax errors without running any of it.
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
        // The last argument is the wait given to the script. 30 leaves time for the kill below,
        // while the next test passes 1 so the wait runs out.
        QVERIFY(scene.startScript(script, 30));

        // While the console runs, nothing is touched.
        QVERIFY(!script.waitForFinished(1500));
        QCOMPARE(readAll(scene.appPath), scene.oldProgram);
        QVERIFY(QFile::exists(scene.downloadPath));
        QVERIFY(!QFile::exists(scene.marker));

        // Killing the console ends the process the script waits for, so the hand-over can go on.
        scene.console.kill();
        QVERIFY(scene.console.waitForFinished(5000));

        QVERIFY(script.waitForFinished(10000));
        QCOMPARE(script.exitStatus(), QProcess::NormalExit);
        QCOMPARE(script.exitCode(), 0);
        QCOMPARE(readAll(scene.appPath), scene.newProgram);
        QVERIFY(QFileInfo(scene.appPath).isExecutable());
        // After success, neither the staged copy beside the program nor the download remains.
        QVERIFY(!QFile::exists(scene.appPath + ".update"));
        QVERIFY(!QFile::exists(scene.downloadPath));
        // The marker is written with "new\n" once the new program has started. That happens after
        // the script exits, so it is polled rather than read once.
        QVERIFY(waitUntil([&] { return readAll(scene.marker) == "new\n"; }, 10000));
    }

    // A console that does not end within the wait is left alone, and so is its file.
    void posixScriptGivesUpOnRunningProgram()
    {
        HandOverScene scene;
        QVERIFY(scene.prepare());
        QProcess script;
        QVERIFY(scene.startScript(script, 1));

        // The script exits with 1 after giving up. The console keeps running, and the program file
        // is unchanged. The download and any staged copy are still removed.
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
