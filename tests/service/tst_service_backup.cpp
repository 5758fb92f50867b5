#include "serviceprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

namespace {

const QString email = QStringLiteral("backup@one.example");
const QString password = QStringLiteral("correct horse battery");

QStringList dataArgs(const QString &dir)
{
    return {QStringLiteral("--data"), dir};
}

bool copyKey(const QString &fromDir, const QString &toDir)
{
    const QString target = QDir(toDir).filePath(QStringLiteral("service.key"));
    QFile::remove(target);
    return QFile::copy(QDir(fromDir).filePath(QStringLiteral("service.key")), target);
}

// The stamps of every reading in the caller's export.
QSet<qint64> exportedStamps(const ApiClient &client)
{
    QSet<qint64> stamps;
    const QJsonObject document = QJsonDocument::fromJson(client.get(QStringLiteral("export")).body).object();
    for (const QJsonValue &reading : document.value(QStringLiteral("readings")).toArray())
        stamps.insert(qint64(reading.toObject().value(QStringLiteral("ts")).toDouble()));
    return stamps;
}

} // namespace

class ServiceBackupTest : public QObject
{
    Q_OBJECT

    ServiceProcess service;
    QTemporaryDir scratch;
    QByteArray token;
    QString goodBackup;

  private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        QVERIFY(service.addUser(email, QStringLiteral("Bea"), QStringLiteral("One"), password));
        QVERIFY(service.start());
        ApiClient client(service.origin());
        QCOMPARE(client.login(email, password), 200);
        const HttpReply site =
            client.post(QStringLiteral("sites"),
                        compactJson(QJsonObject{{QStringLiteral("name"), QStringLiteral("Backup site")},
                                           {QStringLiteral("location"), QStringLiteral("Testville")},
                                           {QStringLiteral("kind"), QStringLiteral("Solar + BESS")},
                                           {QStringLiteral("dc_kw"), 1000},
                                           {QStringLiteral("bess_kwh"), 500}}));
        token = site.json().value(QStringLiteral("token")).toString().toLatin1();
        QVERIFY(!token.isEmpty());
        QCOMPARE(postReadings(service.origin(), token,
                              compactJson(QJsonObject{{QStringLiteral("ts"), wallClockSeconds() - 7200},
                                                 {QStringLiteral("ac_kw"), 3}}))
                     .status,
                 200);
        goodBackup = scratch.filePath(QStringLiteral("good.db"));
        const RunResult backup =
            service.run(QStringList{QStringLiteral("backup")} + dataArgs(service.dataDir()) +
                        QStringList{QStringLiteral("--to"), goodBackup});
        QVERIFY2(backup.exitCode == 0, backup.err.constData());
    }

    // A backup taken while devices keep posting holds every reading acknowledged before it
    // began, and a fresh data directory restored from it (with the key file) serves them.
    void backupDuringIngestRestoresEveryAcknowledgedReading()
    {
        const qint64 base = qint64(wallClockSeconds()) - 3600;
        QList<qint64> acknowledged;
        qint64 next = base;
        const auto postOne = [&] {
            const QByteArray body = compactJson(QJsonObject{{QStringLiteral("ts"), double(next)},
                                                       {QStringLiteral("ac_kw"), double(next % 97)}});
            if (postReadings(service.origin(), token, body).status == 200)
                acknowledged.append(next);
            ++next;
        };
        for (int i = 0; i < 40; ++i)
            postOne();
        QCOMPARE(acknowledged.size(), 40);

        const QString file = scratch.filePath(QStringLiteral("during-ingest.db"));
        const qsizetype acknowledgedBefore = acknowledged.size();
        QProcess backup;
        backup.start(QStringLiteral(KORVEX_SERVICE_BINARY), QStringList{QStringLiteral("backup")} +
                                                                dataArgs(service.dataDir()) +
                                                                QStringList{QStringLiteral("--to"), file});
        QVERIFY(backup.waitForStarted(10000));
        // Ingest goes on while the copy runs, and a while after.
        int postedDuring = 0;
        QDeadlineTimer deadline(60000);
        while ((backup.state() != QProcess::NotRunning || postedDuring < 20) && !deadline.hasExpired()) {
            postOne();
            ++postedDuring;
            backup.waitForFinished(0);
        }
        QVERIFY(backup.state() == QProcess::NotRunning || backup.waitForFinished(60000));
        QVERIFY2(backup.exitCode() == 0, backup.readAllStandardError().constData());
        QCOMPARE(acknowledged.size(), 40 + postedDuring);              // ingest never stalled into a refusal
        QVERIFY(QFileInfo(file + QStringLiteral("-wal")).size() <= 0); // one self-contained file

        ServiceProcess restored;
        const RunResult restore =
            restored.run(QStringList{QStringLiteral("restore")} + dataArgs(restored.dataDir()) +
                         QStringList{QStringLiteral("--from"), file});
        QVERIFY2(restore.exitCode == 0, restore.err.constData());
        QVERIFY(copyKey(service.dataDir(), restored.dataDir()));
        QVERIFY(restored.start());

        ApiClient client(restored.origin());
        QCOMPARE(client.login(email, password), 200);
        const QSet<qint64> stamps = exportedStamps(client);
        for (qsizetype i = 0; i < acknowledgedBefore; ++i)
            QVERIFY2(stamps.contains(acknowledged.at(i)), qPrintable(QString::number(acknowledged.at(i))));
        // Nothing was invented: every restored reading of this run was one the original acknowledged.
        for (const qint64 stamp : stamps)
            QVERIFY(stamp < base || acknowledged.contains(stamp));
        // The key came along, so the devices' tokens still work.
        QCOMPARE(postReadings(restored.origin(), token, R"({"ac_kw":1})").status, 200);
    }

    void restoreRefuses_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("a running service uses the data directory") << "live" << QByteArray("in use");
        QTest::newRow("no such file") << "missing" << QByteArray("there is no file");
        QTest::newRow("not a database") << "text" << QByteArray("not a backup of this service");
        QTest::newRow("another program's database") << "foreign" << QByteArray("no schema_migrations table");
        QTest::newRow("a database newer than this build") << "newer" << QByteArray("is newer than");
        QTest::newRow("an existing database without --replace") << "existing" << QByteArray("--replace");
    }

    void restoreRefuses()
    {
        QFETCH(QString, situation);
        QFETCH(QByteArray, message);
        QTemporaryDir target;
        QString dataDir = target.path();
        QString from = goodBackup;
        if (situation == "live") {
            dataDir = service.dataDir();
        } else if (situation == "missing") {
            from = scratch.filePath("nothing-here.db");
        } else if (situation == "text") {
            from = scratch.filePath("notes.txt");
            QFile notes(from);
            QVERIFY(notes.open(QIODevice::WriteOnly));
            notes.write(QByteArray(4096, 'x'));
        } else if (situation == "foreign" || situation == "newer") {
            from = scratch.filePath(situation + ".db");
            QFile::remove(from);
            if (situation == "newer")
                QVERIFY(QFile::copy(goodBackup, from));
            {
                QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "make-" + situation);
                db.setDatabaseName(from);
                QVERIFY(db.open());
                QSqlQuery query(db);
                QVERIFY(situation == "foreign" ? query.exec("CREATE TABLE notes (text TEXT)")
                                               : query.exec("INSERT INTO schema_migrations VALUES (999, "
                                                            "'999_future.sql')"));
                db.close();
            }
            QSqlDatabase::removeDatabase("make-" + situation);
        } else if (situation == "existing") {
            const RunResult first = service.run(QStringList{QStringLiteral("restore")} + dataArgs(dataDir) +
                                                QStringList{QStringLiteral("--from"), goodBackup});
            QCOMPARE(first.exitCode, 0);
        }
        const qint64 sizeBefore = QFileInfo(QDir(dataDir).filePath("korvex.db")).size();

        const RunResult result = service.run(QStringList{QStringLiteral("restore")} + dataArgs(dataDir) +
                                             QStringList{QStringLiteral("--from"), from});
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(message), result.err.constData());
        // Nothing was written over: the live database keeps serving, a refused copy leaves no file.
        QCOMPARE(QFileInfo(QDir(dataDir).filePath("korvex.db")).size(), sizeBefore);
        QVERIFY(!QFileInfo::exists(QDir(dataDir).filePath("korvex.db.partial")));
        if (situation == "live") {
            ApiClient client(service.origin());
            QCOMPARE(client.login(email, password), 200);
        }
    }

    // With the service stopped and --replace, the restore replaces the database.
    void restoreReplacesAStoppedDatabase()
    {
        ServiceProcess other;
        QVERIFY(other.start());
        const int stopped = other.stop();
        QVERIFY2(stopped == 0, other.output().constData());
        const QStringList restore =
            QStringList{QStringLiteral("restore")} + dataArgs(other.dataDir()) +
            QStringList{QStringLiteral("--from"), goodBackup, QStringLiteral("--replace")};
        const RunResult result = other.run(restore);
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QVERIFY(copyKey(service.dataDir(), other.dataDir()));
        QVERIFY(other.start());
        ApiClient client(other.origin());
        QCOMPARE(client.login(email, password), 200);
        QVERIFY(!exportedStamps(client).isEmpty());
    }

    // Both commands work on the SQLite file the settings name, given as an option or in the
    // environment, not only on the data directory's korvex.db.
    void backupAndRestoreFollowTheDatabaseSetting_data()
    {
        QTest::addColumn<bool>("byOption");
        QTest::newRow("--database") << true;
        QTest::newRow("KORVEX_DATABASE") << false;
    }

    void backupAndRestoreFollowTheDatabaseSetting()
    {
        QFETCH(bool, byOption);
        ServiceProcess other;
        const QString url = QStringLiteral("sqlite:elsewhere.db");
        QStringList databaseArgs;
        if (byOption)
            databaseArgs = {QStringLiteral("--database"), url};
        else
            other.environment().insert(QStringLiteral("KORVEX_DATABASE"), url);

        const RunResult restored = other.run(QStringList{QStringLiteral("restore")} + dataArgs(other.dataDir()) +
                                             databaseArgs + QStringList{QStringLiteral("--from"), goodBackup});
        QVERIFY2(restored.exitCode == 0, restored.err.constData());
        const QDir data(other.dataDir());
        QVERIFY(QFileInfo(data.filePath(QStringLiteral("elsewhere.db"))).size() > 0);
        QVERIFY(!QFileInfo::exists(data.filePath(QStringLiteral("korvex.db"))));

        const QString copy = scratch.filePath(QStringLiteral("elsewhere-%1.db").arg(byOption));
        const RunResult backup = other.run(QStringList{QStringLiteral("backup")} + dataArgs(other.dataDir()) +
                                           databaseArgs + QStringList{QStringLiteral("--to"), copy});
        QVERIFY2(backup.exitCode == 0, backup.err.constData());
        QVERIFY(QFileInfo(copy).size() > 0);
    }

    void backupOfAMissingDatabaseFails()
    {
        QTemporaryDir empty;
        const RunResult result =
            service.run(QStringList{QStringLiteral("backup")} + dataArgs(empty.path()) +
                        QStringList{QStringLiteral("--to"), scratch.filePath(QStringLiteral("none.db"))});
        QCOMPARE(result.exitCode, 1);
        QVERIFY(result.err.contains("there is no database"));
        QVERIFY(!QFileInfo::exists(scratch.filePath(QStringLiteral("none.db"))));
    }

    // Without --data the data directory comes from the settings, which must then be valid.
    void backupWithBrokenSettingsSaysWhy()
    {
        ServiceProcess broken;
        broken.environment().insert(QStringLiteral("KORVEX_WORKERS"), QStringLiteral("0"));
        const RunResult result = broken.run({QStringLiteral("backup"), QStringLiteral("--to"),
                                             scratch.filePath(QStringLiteral("broken.db"))});
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains("KORVEX_WORKERS must be a whole number"), result.err.constData());
        QVERIFY(!QFileInfo::exists(scratch.filePath(QStringLiteral("broken.db"))));
    }

    // One service per data directory: a second one is refused before it touches anything.
    void secondServiceOnTheSameDataDirectoryIsRefused()
    {
        const RunResult result =
            service.run(QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")} +
                        dataArgs(service.dataDir()));
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains("in use by another korvex-service"), result.err.constData());
    }
};

QTEST_GUILESS_MAIN(ServiceBackupTest)
#include "tst_service_backup.moc"
