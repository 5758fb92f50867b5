#include "serviceprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <sys/stat.h>

// How the service runs as a system service: the --check-config dry run and log lines fit for
// the journal.
class ServiceConfigTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void checkConfig_data()
    {
        QTest::addColumn<QStringList>("arguments"); // "<tmp>" stands for a fresh temporary folder
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("expected"); // lines of stdout (exit 0) or parts of stderr
        QTest::newRow("defaults, data directory still to be made")
            << QStringList{"--data", "<tmp>/new/data"} << 0 << QStringList{"configuration ok",
                                                                           "listen http://127.0.0.1:8787",
                                                                           "data <tmp>/new/data",
                                                                           "database <database>",
                                                                           "demo off",
                                                                           "metrics off"};
        QTest::newRow("metrics and demo")
            << QStringList{"--data", "<tmp>",    "--metrics-listen", "127.0.0.1:9787",
                           "--demo", "--listen", "[::1]:8080"}
            << 0 << QStringList{"configuration ok", "listen http://[::1]:8080",
                                "data <tmp>",       "database <database>",
                                "demo on",          "metrics 127.0.0.1:9787"};
        QTest::newRow("data directory is a file")
            << QStringList{"--data", "<tmp>/file"} << 2 << QStringList{"is not a writable folder"};
        QTest::newRow("certificate missing")
            << QStringList{"--data", "<tmp>", "--tls-cert", "<tmp>/none.pem", "--tls-key", "<tmp>/none.key"}
            << 2 << QStringList{"cannot read the certificate <tmp>/none.pem", "cannot read the private key"};
        QTest::newRow("database password in the URL")
            << QStringList{"--data", "<tmp>", "--database", "postgresql://ops:secret@127.0.0.1/fleet"} << 2
            << QStringList{"never in the URL"};
        QTest::newRow("database of an unknown kind")
            << QStringList{"--data", "<tmp>", "--database", "mysql://ops@127.0.0.1/fleet"} << 2
            << QStringList{"expected sqlite:PATH or postgresql://"};
        QTest::newRow("settings refused before any file is looked at")
            << QStringList{"--data", "<tmp>", "--metrics-listen", "127.0.0.1"} << 2
            << QStringList{"--metrics-listen wants HOST:PORT"};
        // The HTTP parser holds fields of up to 64 KiB: a larger head limit would let one
        // header end the process.
        QTest::newRow("head limit beyond what the parser holds")
            << QStringList{"--data", "<tmp>", "--max-header-bytes", "100000"} << 2
            << QStringList{"--max-header-bytes must be a whole number from 1024 to 49152"};
    }

    void checkConfig()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QStringList, expected);
        QTemporaryDir tmp;
        QFile file(tmp.filePath("file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        arguments.replaceInStrings("<tmp>", tmp.path());
        expected.replaceInStrings("<tmp>", tmp.path());

        ServiceProcess service;
        const QString dataDir = arguments.value(arguments.indexOf(QStringLiteral("--data")) + 1);
        expected.replaceInStrings("<database>",
                                  service.database().isPostgres()
                                      ? service.database().url()
                                      : QStringLiteral("sqlite:") + dataDir + QStringLiteral("/korvex.db"));
        const RunResult result = service.run(QStringList{"--check-config"} + arguments);
        QCOMPARE(result.exitCode, exitCode);
        if (exitCode == 0) {
            QCOMPARE(QString::fromUtf8(result.out).split('\n', Qt::SkipEmptyParts), expected);
        } else {
            for (const QString &part : expected)
                QVERIFY2(result.err.contains(part.toUtf8()), result.err.constData());
        }
        // A dry run makes nothing.
        QVERIFY(!QFileInfo::exists(tmp.filePath("new")));
        QVERIFY(!QFileInfo::exists(tmp.filePath("korvex.db")));
    }

    void journalLines_data()
    {
        QTest::addColumn<QString>("journalStream"); // "match": the stream's own device:inode
        QTest::addColumn<bool>("stamped");
        QTest::newRow("standard error is the journal") << "match" << false;
        QTest::newRow("variable inherited, stream redirected") << "1:2" << true;
        QTest::newRow("no journal") << "" << true;
    }

    void journalLines()
    {
        QFETCH(QString, journalStream);
        QFETCH(bool, stamped);
        QTemporaryDir tmp;
        const QString log = tmp.filePath("stderr.log");
        QFile(log).open(QIODevice::WriteOnly);
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(log).constData(), &info), 0);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("JOURNAL_STREAM");
        if (journalStream == "match")
            environment.insert("JOURNAL_STREAM", QStringLiteral("%1:%2").arg(info.st_dev).arg(info.st_ino));
        else if (!journalStream.isEmpty())
            environment.insert("JOURNAL_STREAM", journalStream);
        environment.insert("KORVEX_ARGON2_MEMORY_MIB", "19");
        environment.insert("KORVEX_ARGON2_PASSES", "2");
        QProcess service;
        service.setProcessEnvironment(environment);
        service.setStandardErrorFile(log, QIODevice::Append);
        service.start(KORVEX_SERVICE_BINARY, {"--listen", "127.0.0.1:0", "--data", tmp.filePath("data")});
        QVERIFY(service.waitForStarted(10000));

        static const QRegularExpression listening("listening on (\\S+)");
        QString origin;
        QDeadlineTimer deadline(60000);
        while (origin.isEmpty() && !deadline.hasExpired() && !service.waitForFinished(50)) {
            QFile file(log);
            if (file.open(QIODevice::ReadOnly))
                origin = listening.match(QString::fromUtf8(file.readAll())).captured(1);
        }
        QVERIFY(!origin.isEmpty());
        QCOMPARE(httpRequest(origin, "GET", "/api/tessary/me").status, 401);
        service.terminate();
        QVERIFY(service.waitForFinished(20000));

        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        static const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ");
        int requestLines = 0;
        for (const QByteArray &line : lines) {
            if (line.isEmpty())
                continue;
            QVERIFY2(stamp.match(QString::fromUtf8(line)).hasMatch() == stamped, line.constData());
            if (line.contains("/api/tessary/me"))
                ++requestLines;
        }
        QCOMPARE(requestLines, 1); // one line per request either way
        if (!stamped)
            QVERIFY(lines.contains("korvex-service stopped")); // the bare text, nothing before it
    }
};

QTEST_GUILESS_MAIN(ServiceConfigTest)
#include "tst_service_config.moc"
