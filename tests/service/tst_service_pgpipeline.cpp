// Statements sent without waiting (libpq's pipeline mode) on PostgreSQL: a write transaction
// whose deferred statements fail part way stores none of them and leaves the connection
// usable; readings sent as newer than any stored still meet the unique key. Against a database
// of the test's own in the cluster of KORVEX_TEST_POSTGRES (skipped without one).

#include "inprocessdatabase.h"
#include "serviceprocess.h"

#include "storage/database.h"
#include "storage/errors.h"
#include "storage/query.h"
#include "storage/store.h"

#include <QFile>
#include <QTest>

#include <cmath>
#include <memory>

namespace {

const Sql::Text insertProbe("INSERT INTO pipeline_probe (t) VALUES (?)");
const Sql::Text countProbe("SELECT COUNT(*) FROM pipeline_probe WHERE t LIKE ?");

void sendProbe(const QString &t)
{
    Sql::Query q = Sql::cached(insertProbe);
    q->bind(0, t);
    q->executeDeferred();
}

qint64 probesLike(const QString &pattern)
{
    Sql::Query q = Sql::cached(countProbe);
    q->bind(0, pattern);
    q->execute();
    return q->next() ? q->integer(0) : -1;
}

QVector<Store::Rollup> sumsOf(const QVector<Store::Reading> &readings)
{
    QVector<Store::Rollup> sums;
    for (const Store::Reading &r : readings) {
        const double bucket = std::floor(r.ts / Store::rollupSeconds) * Store::rollupSeconds;
        if (sums.isEmpty() || sums.constLast().bucket != bucket)
            sums.append(Store::Rollup{bucket, 0, 0, 0, 0, 0, 0});
        sums.last().add(r);
    }
    return sums;
}

// The site's five-minute sums as (bucket, count, sum of ac_kw) triples.
QVector<QVector<double>> storedSums(qint64 siteId)
{
    QVector<QVector<double>> sums;
    for (const Store::Rollup &r : Store::rollups(siteId, -1e300, 1e300))
        sums.append({r.bucket, double(r.n), r.acKwSum});
    return sums;
}

} // namespace

class PgPipelineTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void failurePartWayStoresNothing_data();
    void failurePartWayStoresNothing();
    void deferredOutsideTransactionRunsAtOnce();
    void newerReadingsMeetTheUniqueKey();
    void newerReadingsAddTheirSumsWithThem();

  private:
    std::unique_ptr<TestDatabase> m_database;
};

void PgPipelineTest::initTestCase()
{
    if (!TestDatabase::postgresRequested())
        QSKIP("PostgreSQL only: set KORVEX_TEST_POSTGRES to a cluster (scripts/pg-cluster.sh)");
    m_database = std::make_unique<TestDatabase>();
    const Result<void> opened = openInProcess(*m_database, QDir::tempPath());
    QVERIFY2(opened.ok(), qPrintable(opened.error()));
    QVERIFY(Database::isPostgres());
    Database::execText(QStringLiteral("CREATE TABLE pipeline_probe (t TEXT PRIMARY KEY)"));
    Database::execText(QStringLiteral("INSERT INTO pipeline_probe (t) VALUES ('taken')"));
}

void PgPipelineTest::cleanupTestCase()
{
    Database::closeThreadConnection();
    m_database.reset();
}

// Three deferred inserts, one of them repeating a stored key (or none), then either the commit
// or a statement that waits: the first failure is thrown there (with its SQLSTATE), nothing of
// the transaction is stored, and the same connection runs the next transaction.
void PgPipelineTest::failurePartWayStoresNothing_data()
{
    QTest::addColumn<int>("failing");
    QTest::addColumn<bool>("readBeforeCommit");
    QTest::newRow("none fails") << -1 << false;
    QTest::newRow("none fails, a read in between") << -1 << true;
    QTest::newRow("first fails") << 0 << false;
    QTest::newRow("middle fails") << 1 << false;
    QTest::newRow("last fails") << 2 << false;
    QTest::newRow("middle fails, seen at a read") << 1 << true;
}

void PgPipelineTest::failurePartWayStoresNothing()
{
    QFETCH(int, failing);
    QFETCH(bool, readBeforeCommit);
    static int run = 0;
    const QString prefix = QStringLiteral("run%1-").arg(++run);
    const int connection = Database::connectionId();
    QString error;
    try {
        Database::WriteTransaction transaction(Database::siteWrite(run));
        for (int i = 0; i < 3; ++i)
            sendProbe(i == failing ? QStringLiteral("taken") : prefix + QString::number(i));
        if (readBeforeCommit)
            QCOMPARE(probesLike(prefix + QLatin1Char('%')), 3);
        transaction.commit();
    } catch (const Database::StorageError &e) {
        error = QString::fromUtf8(e.what());
    }
    QCOMPARE(error.isEmpty(), failing < 0);
    if (failing >= 0)
        QVERIFY2(error.contains(QLatin1String("23505")), qPrintable(error));
    QCOMPARE(probesLike(prefix + QLatin1Char('%')), failing < 0 ? 3 : 0);
    QCOMPARE(Database::connectionId(), connection);

    Database::WriteTransaction next(Database::siteWrite(run));
    sendProbe(prefix + QStringLiteral("after"));
    next.commit();
    QCOMPARE(probesLike(prefix + QStringLiteral("after")), 1);
}

// With no transaction open nothing would read or commit a deferred statement: it runs at once.
void PgPipelineTest::deferredOutsideTransactionRunsAtOnce()
{
    sendProbe(QStringLiteral("alone"));
    QVERIFY_THROWS_EXCEPTION(Database::StorageError, sendProbe(QStringLiteral("alone")));
    QCOMPARE(probesLike(QStringLiteral("alone")), 1);
}

// Readings sent as newer than every stored one carry no repeat check of their own: a repeat
// among them fails the whole transaction on the unique key rather than being stored twice or
// dropped silently; a batch that is truly new is stored whole.
void PgPipelineTest::newerReadingsMeetTheUniqueKey()
{
    const qint64 org = Store::createOrganisation(QStringLiteral("Org"), 1);
    Store::Site site;
    site.orgId = org;
    site.name = QStringLiteral("Site");
    site.kind = QStringLiteral("pv");
    site.dcKw = 10;
    const qint64 siteId = Store::createSite(site, "token-pipeline");
    const double t = 1711929600; // 2024-04-01T00:00:00Z
    QVector<Store::Reading> batch;
    for (int i = 0; i < 5; ++i) {
        Store::Reading r;
        r.ts = t + 60 * i;
        r.acKw = 1;
        batch.append(r);
    }
    {
        Database::WriteTransaction transaction(Database::siteWrite(siteId));
        QCOMPARE(Store::insertReadingsNewerThanStored(siteId, batch.first(3)).size(), 3);
        transaction.commit();
    }
    try {
        Database::WriteTransaction transaction(Database::siteWrite(siteId));
        Store::insertReadingsNewerThanStored(siteId, batch.mid(2)); // t + 120 is stored
        transaction.commit();
        QFAIL("a repeated reading was taken as new");
    } catch (const Database::StorageError &e) {
        QVERIFY2(QByteArray(e.what()).contains("23505"), e.what());
    }
    QCOMPARE(Store::readings(siteId, -1e300, 1e300).size(), 3);
    {
        Database::WriteTransaction transaction(Database::siteWrite(siteId));
        Store::insertReadingsNewerThanStored(siteId, batch.mid(3));
        transaction.commit();
    }
    QCOMPARE(Store::readings(siteId, -1e300, 1e300).size(), 5);
}

// Readings newer than every stored one go with their five-minute sums in one statement: the
// sums are added, and a repeat among the readings fails the statement, sums and all.
void PgPipelineTest::newerReadingsAddTheirSumsWithThem()
{
    Store::Site site;
    site.orgId = Store::createOrganisation(QStringLiteral("Sums Org"), 1);
    site.name = QStringLiteral("Sums");
    site.kind = QStringLiteral("pv");
    site.dcKw = 10;
    const qint64 siteId = Store::createSite(site, "token-sums");
    const double t = 1711929600; // 2024-04-01T00:00:00Z, a bucket's start
    QVector<Store::Reading> batch;
    for (int i = 0; i < 5; ++i) { // three in the first bucket, two in the next
        Store::Reading r;
        r.ts = t + 120 * i;
        r.acKw = i + 1;
        batch.append(r);
    }
    const auto store = [siteId](const QVector<Store::Reading> &readings) {
        Database::WriteTransaction transaction(Database::siteWrite(siteId));
        Store::insertReadingsNewerThanStored(siteId, readings, sumsOf(readings));
        transaction.commit();
    };
    store(batch.first(3));
    QCOMPARE(storedSums(siteId), (QVector<QVector<double>>{{t, 3, 6}}));
    QVERIFY_THROWS_EXCEPTION(Database::StorageError, store(batch.mid(2))); // t + 240 is stored
    QCOMPARE(storedSums(siteId), (QVector<QVector<double>>{{t, 3, 6}}));
    QCOMPARE(Store::readings(siteId, -1e300, 1e300).size(), 3);
    store(batch.mid(3));
    QCOMPARE(storedSums(siteId), (QVector<QVector<double>>{{t, 3, 6}, {t + 300, 2, 9}}));
    QCOMPARE(Store::readings(siteId, -1e300, 1e300).size(), 5);
}

QTEST_GUILESS_MAIN(PgPipelineTest)
#include "tst_service_pgpipeline.moc"
