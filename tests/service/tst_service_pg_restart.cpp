// The service on a PostgreSQL cluster of this test's own, which it stops at once (as a crash
// would) and starts again while requests keep coming and no one calls /readyz: every request is
// answered, 200 or, while the database is away, 503 with Retry-After; the same service serves
// again after the restart; every reading it acknowledged is stored.
#include "serviceprocess.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QProcess>
#include <QtTest>

namespace {

const QString email = QStringLiteral("ops@restart.example");
const QString password = QStringLiteral("restart password");
constexpr int readingsPerBatch = 20;

// Runs scripts/pg-cluster.sh ACTION DIR; its exit code.
int cluster(const QString &action, const QString &dir)
{
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedChannels);
    script.start(QStringLiteral("sh"), {QStringLiteral(KORVEX_SOURCE_DIR "/scripts/pg-cluster.sh"), action, dir});
    if (!script.waitForFinished(120000) || script.exitStatus() != QProcess::NormalExit)
        return -1;
    return script.exitCode();
}

// Batch `n` of readings a second apart, in the last day, apart from every other batch.
QByteArray batch(double base, int n)
{
    QJsonArray readings;
    for (int i = 0; i < readingsPerBatch; ++i) {
        readings.append(QJsonObject{{QStringLiteral("ts"), base + n * readingsPerBatch + i},
                                    {QStringLiteral("ac_kw"), 5 + i % 3}});
    }
    return compactJson(readings);
}

} // namespace

class PgRestartTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_cluster = m_dir.filePath(QStringLiteral("cluster"));
        QCOMPARE(cluster(QStringLiteral("start"), m_cluster), 0);
        m_started = true;
        // The service's database goes on this cluster, not on the one other suites share.
        qputenv("KORVEX_TEST_POSTGRES", m_cluster.toLocal8Bit());
        m_service = std::make_unique<ServiceProcess>();
        QVERIFY(m_service->database().isPostgres());
        // The fleet-wide timers run every second, so that they live through the outage too.
        m_service->environment().insert(QStringLiteral("KORVEX_ALERT_INTERVAL_S"), QStringLiteral("1"));
        m_service->environment().insert(QStringLiteral("KORVEX_WORKERS"), QStringLiteral("4"));
        QVERIFY(m_service->addUser(email, QStringLiteral("Ops"), QStringLiteral("Restart Org"), password));
        QVERIFY(m_service->start());
    }

    void cleanupTestCase()
    {
        if (m_service)
            m_service->kill();
        m_service.reset(); // drops its database while the cluster still runs
        if (m_started)
            cluster(QStringLiteral("stop"), m_cluster);
    }

    void servesAgainAfterTheDatabaseRestarts()
    {
        ApiClient client(m_service->origin());
        QCOMPARE(client.login(email, password), 200);
        const CreatedSite site = client.createSite(
            {{QStringLiteral("name"), QStringLiteral("Restart site")}, {QStringLiteral("dc_kw"), 50}});
        QVERIFY(site.id > 0);
        const double base = wallClockSeconds() - 6 * 3600;
        QVERIFY(waitForLeaderLock());

        int sent = 0;
        const auto postNext = [&] {
            const int n = sent++;
            const HttpReply reply = postReadings(m_service->origin(), site.token, batch(base, n));
            if (reply.status == 200)
                m_acknowledged.append(n);
            else
                m_refused.append(n);
            return reply;
        };
        const auto getSites = [&] { return client.get(QStringLiteral("sites")); };

        QCOMPARE(postNext().status, 200);
        QCOMPARE(getSites().status, 200);

        QCOMPARE(cluster(QStringLiteral("halt"), m_cluster), 0);
        int unavailable = 0;
        for (int i = 0; i < 12; ++i) {
            const HttpReply reply = i % 2 ? getSites() : postNext();
            QVERIFY2(answered(reply), qPrintable(describe(reply)));
            unavailable += reply.status == 503;
        }
        // The database was away for these: the service said so rather than pretending.
        QVERIFY(unavailable > 0);

        QCOMPARE(cluster(QStringLiteral("resume"), m_cluster), 0);
        // Back without a restart of the service and without a /readyz: poll, bounded, until both
        // a read and a write succeed; every answer on the way is 200 or 503 with Retry-After.
        bool read = false;
        bool written = false;
        QDeadlineTimer deadline(60000);
        for (int i = 0; i < 600 && !(read && written) && !deadline.hasExpired(); ++i) {
            const HttpReply reply = i % 2 ? getSites() : postNext();
            QVERIFY2(answered(reply), qPrintable(describe(reply)));
            (i % 2 ? read : written) |= reply.status == 200;
            if (reply.status != 200)
                QTest::qWait(100);
        }
        QVERIFY2(read && written, "the service did not serve again within a minute of the restart");

        // Every worker's connection was replaced: no request after recovery meets a dead one.
        for (int i = 0; i < 16; ++i) {
            const HttpReply reply = i % 2 ? getSites() : postNext();
            QVERIFY2(reply.status == 200, qPrintable(describe(reply)));
        }
        // The refused batches, sent again, are taken now.
        for (const int n : std::as_const(m_refused)) {
            const HttpReply reply = postReadings(m_service->origin(), site.token, batch(base, n));
            QVERIFY2(reply.status == 200, qPrintable(describe(reply)));
        }

        // Every acknowledged batch is stored, whole, once.
        for (const int n : std::as_const(m_acknowledged) + m_refused) {
            const double from = base + n * readingsPerBatch;
            const QVariant stored = m_service->database().value(
                QStringLiteral("SELECT count(*) FROM readings WHERE site_id = %1 AND ts >= %2 AND ts < %3")
                    .arg(site.id)
                    .arg(from, 0, 'f', 3)
                    .arg(from + readingsPerBatch, 0, 'f', 3));
            QVERIFY2(stored.toInt() == readingsPerBatch,
                     qPrintable(QStringLiteral("batch %1: %2 stored").arg(n).arg(stored.toInt())));
        }

        // The fleet-wide timers lost the leader's lock with their connection, and hold it again.
        QVERIFY(waitForLeaderLock());
        QVERIFY(m_service->isRunning());
    }

  private:
    static bool answered(const HttpReply &reply)
    {
        return reply.status == 200 || (reply.status == 503 && !reply.header("Retry-After").isEmpty());
    }

    static QString describe(const HttpReply &reply)
    {
        return QStringLiteral("HTTP %1 (Retry-After %2): %3")
            .arg(reply.status)
            .arg(QString::fromUtf8(reply.header("Retry-After")), QString::fromUtf8(reply.body.left(200)));
    }

    // Whether a connection of the service holds the session lock of the instance that runs the
    // fleet-wide timers (storage/database.cpp's leader key, as pg_locks splits a bigint key);
    // polled, bounded.
    bool waitForLeaderLock() const
    {
        const QString held = QStringLiteral(
            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted "
            "AND classid = x'4b6f7276'::int::oid AND objid = x'65780003'::int::oid AND objsubid = 1");
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            if (m_service->database().value(held).toInt() == 1)
                return true;
            QTest::qWait(200);
        }
        return false;
    }

    QTemporaryDir m_dir;
    QString m_cluster;
    bool m_started = false;
    std::unique_ptr<ServiceProcess> m_service;
    QList<int> m_acknowledged;
    QList<int> m_refused;
};

QTEST_GUILESS_MAIN(PgRestartTest)
#include "tst_service_pg_restart.moc"
