/*
 * Runs the service's keygen and release commands through ServiceProcess and checks what they
 * produce. keygen writes a secret key file and prints the base64 public key, which initTestCase
 * keeps in publicKey for later checks. release copies a build into the data directory's releases
 * folder with a JSON manifest, whose signature must verify against a newline-joined text of a
 * fixed prefix, platform, version and hex SHA-256. Qt Test runs the slots in declaration order,
 * and later tests rely on that: they use keyFile from initTestCase, and the download test serves
 * the files both manifest rows published into the shared service's data directory.
 */
#include "serviceprocess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <sodium.h>
#include <sys/stat.h>

namespace {

// Yields an empty array when the file cannot be opened, so a missing file never matches non-empty
// expected content.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only if the open worked and every byte was written; a short write counts as failure.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The size checks run first, so a wrongly sized decoded signature or key returns false instead of
// being passed to libsodium; crypto_sign_verify_detached returns 0 only for a valid signature.
bool verifies(const QByteArray &signature, const QByteArray &text, const QByteArray &publicKey)
{
    return signature.size() == crypto_sign_BYTES && publicKey.size() == crypto_sign_PUBLICKEYBYTES &&
           crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                       reinterpret_cast<const unsigned char *>(text.constData()),
                                       quint64(text.size()),
                                       reinterpret_cast<const unsigned char *>(publicKey.constData())) == 0;
}

} // namespace

class ServiceReleaseTest : public QObject
{
    Q_OBJECT

  private:
    ServiceProcess service; // its data directory receives the releases
    // Holds the key file and the source builds for the whole run; the directory is removed with
    // the test object.
    QTemporaryDir work;
    QString keyFile;
    QByteArray publicKey;

  private Q_SLOTS:
    void initTestCase()
    {
        // sodium_init returns 1 when already initialised and -1 on failure, so any non-negative
        // value is success.
        QVERIFY(sodium_init() >= 0);
        QVERIFY(work.isValid());
        keyFile = work.filePath(QStringLiteral("signing.key"));
        const RunResult result = service.run({QStringLiteral("keygen"), QStringLiteral("--out"), keyFile});
        QCOMPARE(result.exitCode, 0);
        // stdout must be exactly one line, the base64 public key and its newline.
        QVERIFY(result.out.endsWith('\n'));
        QCOMPARE(result.out.count('\n'), 1);
        // With AbortOnBase64DecodingErrors any bad character gives an empty array, which the size
        // check then rejects instead of a partly decoded key.
        publicKey = QByteArray::fromBase64(result.out.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
        QCOMPARE(publicKey.size(), crypto_sign_PUBLICKEYBYTES);
    }

    void keyFileHoldsTheMatchingSecretKeyPrivately()
    {
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(keyFile).constData(), &info), 0);
        // Masking to the permission bits and comparing with 0600 demands owner read and write and
        // nothing for group or others.
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        const QByteArray text = readFile(keyFile);
        QCOMPARE(text.count('\n'), 1);
        const QByteArray secret =
            QByteArray::fromBase64(text.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
        QCOMPARE(secret.size(), crypto_sign_SECRETKEYBYTES);
        unsigned char derived[crypto_sign_PUBLICKEYBYTES];
        // Derives the public half from the stored secret key; equality with the printed key shows
        // the file and the output belong to one key pair.
        crypto_sign_ed25519_sk_to_pk(derived, reinterpret_cast<const unsigned char *>(secret.constData()));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(derived), sizeof derived), publicKey);
    }

    // Runs after initTestCase has created keyFile; a second keygen onto it must fail, print
    // nothing and leave the bytes as they were.
    void keygenNeverOverwritesAKey()
    {
        const QByteArray before = readFile(keyFile);
        const RunResult result = service.run({QStringLiteral("keygen"), QStringLiteral("--out"), keyFile});
        QVERIFY(result.exitCode != 0);
        QVERIFY(result.out.isEmpty());
        QCOMPARE(readFile(keyFile), before);
    }

    void releasePublishesASignedManifest_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("notes");
        // No --origin is passed, so the url must use the default origin, and absent notes must
        // read back as an empty string.
        QTest::newRow("linux, default origin") << QStringLiteral("linux") << QStringLiteral("1.2.0")
                                               << QStringList() << QStringLiteral("http://127.0.0.1:8787")
                                               << QStringLiteral("KorvexTessaryQt-1.2.0") << QString();
        // The given origin ends in a slash, but the expected url origin does not, so the slash
        // must be dropped. The notes carry a newline, quotes, an ampersand and a percent sign,
        // which must survive the JSON unchanged, and the windows file name gains .exe.
        QTest::newRow("windows, own origin and notes")
            << QStringLiteral("windows") << QStringLiteral("2.0.0-rc_1")
            << QStringList{QStringLiteral("--origin"), QStringLiteral("https://fleet.example.com/"),
                           QStringLiteral("--notes"),
                           QStringLiteral("Faster charts.\n\"Quoted\" & 100% tested")}
            << QStringLiteral("https://fleet.example.com") << QStringLiteral("KorvexTessaryQt-2.0.0-rc_1.exe")
            << QStringLiteral("Faster charts.\n\"Quoted\" & 100% tested");
    }

    void releasePublishesASignedManifest()
    {
        QFETCH(QString, platform);
        QFETCH(QString, version);
        QFETCH(QStringList, extra);
        QFETCH(QString, origin);
        QFETCH(QString, fileName);
        QFETCH(QString, notes);

        // The literal is split because E is a hex digit: written as one string, the escape would
        // run on into the following letters.
        QByteArray binary = "\x7f"
                            "ELF build " +
                            version.toUtf8();
        binary += QByteArray(3 * 1024 * 1024, '\xA5'); // more than one read chunk
        const QString source = work.filePath(QStringLiteral("build-") + platform);
        QVERIFY(writeFile(source, binary));

        const RunResult result = service.run(
            QStringList{QStringLiteral("release"), QStringLiteral("--data"), service.dataDir(),
                        QStringLiteral("--platform"), platform, QStringLiteral("--version"), version,
                        QStringLiteral("--file"), source, QStringLiteral("--signing-key"), keyFile} +
            extra);
        // On failure the service's stderr is shown as the message.
        QVERIFY2(result.exitCode == 0, result.err.constData());

        const QDir releases(service.dataDir() + QStringLiteral("/releases"));
        // The published copy must be byte-identical to the source build.
        QCOMPARE(readFile(releases.filePath(fileName)), binary);
        const QJsonObject manifest =
            QJsonDocument::fromJson(readFile(releases.filePath(platform + QStringLiteral("-qt.json"))))
                .object();
        QCOMPARE(manifest.value(QStringLiteral("version")).toString(), version);
        QCOMPARE(manifest.value(QStringLiteral("url")).toString(),
                 origin + QStringLiteral("/downloads/") + fileName);
        QCOMPARE(manifest.value(QStringLiteral("notes")).toString(), notes);
        const QByteArray sha256 = QCryptographicHash::hash(binary, QCryptographicHash::Sha256).toHex();
        // toHex gives lowercase hex, so the manifest must store the hash in lowercase.
        QCOMPARE(manifest.value(QStringLiteral("sha256")).toString().toLatin1(), sha256);

        const QByteArray signature =
            QByteArray::fromBase64(manifest.value(QStringLiteral("signature")).toString().toLatin1());
        // For the first row the signed text is the prefix line, then "linux", then "1.2.0", then
        // the 64 hex characters, with no trailing newline.
        const QByteArray text =
            "korvex-tessary-update\n" + platform.toUtf8() + "\n" + version.toUtf8() + "\n" + sha256;
        QVERIFY(verifies(signature, text, publicKey));
        // The signature binds every part: another platform, version or hash fails.
        QVERIFY(!verifies(signature, text + "\n", publicKey));
        QVERIFY(!verifies(signature, "korvex-tessary-update\nmacos\n" + version.toUtf8() + "\n" + sha256,
                          publicKey));
        QVERIFY(!verifies(signature, "korvex-tessary-update\n" + platform.toUtf8() + "\n9.9.9\n" + sha256,
                          publicKey));
        QByteArray otherHash = sha256;
        // Swaps the first character for another valid hex digit, so the hash keeps its length and
        // form but differs.
        otherHash[0] = otherHash[0] == 'a' ? 'b' : 'a';
        QVERIFY(!verifies(signature,
                          "korvex-tessary-update\n" + platform.toUtf8() + "\n" + version.toUtf8() + "\n" +
                              otherHash,
                          publicKey));
    }

    // Needs the files published by both rows of releasePublishesASignedManifest; start launches
    // the HTTP server on the same data directory.
    void releasesAreServedUnderDownloads()
    {
        QVERIFY2(service.start(), service.output().constData());
        const QDir releases(service.dataDir() + QStringLiteral("/releases"));
        for (const QString &name :
             {QStringLiteral("linux-qt.json"), QStringLiteral("windows-qt.json"),
              QStringLiteral("KorvexTessaryQt-1.2.0"), QStringLiteral("KorvexTessaryQt-2.0.0-rc_1.exe")}) {
            const HttpReply reply = httpRequest(service.origin(), "GET", "/downloads/" + name.toUtf8());
            QCOMPARE(reply.status, 200);
            // Each download must be served byte for byte as it lies on disk.
            QCOMPARE(reply.body, readFile(releases.filePath(name)));
        }
        // No session is needed, and the JSON API's cookie is not involved.
        QVERIFY(httpRequest(service.origin(), "GET", "/downloads/linux-qt.json")
                    .headerValues("Set-Cookie")
                    .isEmpty());
        // Stopping the server leaves later tests to run commands alone.
        service.stop();
    }

    // Rows cover versions with path separators, a leading dot or dash, a space or no text at all,
    // and a platform other than linux or windows.
    void releaseRefusesBadInput_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("version");
        QTest::newRow("path in version") << QStringLiteral("linux") << QStringLiteral("../../etc/x");
        QTest::newRow("slash in version") << QStringLiteral("linux") << QStringLiteral("1.0/2");
        QTest::newRow("leading dot") << QStringLiteral("linux") << QStringLiteral(".1");
        QTest::newRow("leading dash") << QStringLiteral("windows") << QStringLiteral("-1");
        QTest::newRow("space") << QStringLiteral("linux") << QStringLiteral("1 0");
        QTest::newRow("empty version") << QStringLiteral("linux") << QString();
        QTest::newRow("unknown platform") << QStringLiteral("macos") << QStringLiteral("1.0.0");
    }

    void releaseRefusesBadInput()
    {
        QFETCH(QString, platform);
        QFETCH(QString, version);
        // A fresh data directory per row, so any file the refused command wrote would show up.
        QTemporaryDir data;
        const QString source = work.filePath(QStringLiteral("refused-build"));
        QVERIFY(writeFile(source, "binary"));
        const RunResult result =
            service.run({QStringLiteral("release"), QStringLiteral("--data"), data.path(),
                         QStringLiteral("--platform"), platform, QStringLiteral("--version"), version,
                         QStringLiteral("--file"), source, QStringLiteral("--signing-key"), keyFile});
        QVERIFY(result.exitCode != 0);
        QVERIFY(!result.err.isEmpty());
        // Refusal must leave the releases folder without any entry.
        QVERIFY(QDir(data.path() + QStringLiteral("/releases")).isEmpty());
    }

    void releaseNeedsARealSigningKey()
    {
        QTemporaryDir data;
        const QString source = work.filePath(QStringLiteral("unsigned-build"));
        QVERIFY(writeFile(source, "binary"));
        const QString badKey = work.filePath(QStringLiteral("public-only.key"));
        // Has the same one-line base64 form as a real key file, but holds the public key, whose
        // length differs from a secret key.
        QVERIFY(writeFile(badKey, publicKey.toBase64() + '\n'));
        const RunResult result = service.run(
            {QStringLiteral("release"), QStringLiteral("--data"), data.path(), QStringLiteral("--platform"),
             QStringLiteral("linux"), QStringLiteral("--version"), QStringLiteral("1.0.0"),
             QStringLiteral("--file"), source, QStringLiteral("--signing-key"), badKey});
        QVERIFY(result.exitCode != 0);
        // A failed signing must not leave a manifest behind.
        QVERIFY(!QFile::exists(data.path() + QStringLiteral("/releases/linux-qt.json")));
    }
};

// Tests need no GUI, so a non-GUI application object is enough.
QTEST_GUILESS_MAIN(ServiceReleaseTest)
#include "tst_service_release.moc"
