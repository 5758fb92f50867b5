// Release file names, files and signed text.
#include "common/releaseformat.h"

#include <QtTest>

class ReleaseFormatTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Valid names are nonempty, start with a digit, letter or underscore rather than a dot or
    // dash, and contain no slash, backslash, space or newline.
    void releaseNames_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << QStringLiteral("1.2.0") << true;
        QTest::newRow("suffix") << QStringLiteral("1.2.0-rc.1") << true;
        QTest::newRow("underscore first") << QStringLiteral("_nightly") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("leading dot") << QStringLiteral(".1") << false;
        QTest::newRow("leading dash") << QStringLiteral("-1") << false;
        QTest::newRow("slash") << QStringLiteral("1/2") << false;
        QTest::newRow("backslash") << QStringLiteral("1\\2") << false;
        QTest::newRow("space") << QStringLiteral("1 2") << false;
        QTest::newRow("newline") << QStringLiteral("1\n2") << false;
    }

    void releaseNames()
    {
        QFETCH(QString, version);
        QFETCH(bool, valid);
        QCOMPARE(ReleaseFormat::isValidVersion(version), valid);
    }

    // Only the windows file gets .exe. The signed text joins a fixed tag, the platform, the
    // version and the given digest with newlines and no trailing newline.
    void releaseFilesAndSignedText()
    {
        QCOMPARE(ReleaseFormat::fileName(QStringLiteral("linux"), QStringLiteral("1.2.0")),
                 QStringLiteral("KorvexTessaryQt-1.2.0"));
        QCOMPARE(ReleaseFormat::fileName(QStringLiteral("windows"), QStringLiteral("1.2.0")),
                 QStringLiteral("KorvexTessaryQt-1.2.0.exe"));
        QCOMPARE(ReleaseFormat::manifestName(QStringLiteral("windows")), QStringLiteral("windows-qt.json"));
        QCOMPARE(ReleaseFormat::signedText(QStringLiteral("linux"), QStringLiteral("1.2.0"), "ab12"),
                 QByteArray("korvex-tessary-update\nlinux\n1.2.0\nab12"));
        QVERIFY(ReleaseFormat::isValidPlatform(QStringLiteral("windows")));
        // Platform names are case-sensitive, so a capitalised name is rejected.
        QVERIFY(!ReleaseFormat::isValidPlatform(QStringLiteral("Windows")));
    }
};

// The macro supplies main without a GUI application, and the moc include compiles the Q_OBJECT
// code for a class declared in this .cpp file.
QTEST_GUILESS_MAIN(ReleaseFormatTest)
#include "tst_release_format.moc"
