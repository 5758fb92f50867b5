// Writes of different sites side by side, and the offline rule judged under the site's lock, on
// the embedded SQLite file or (KORVEX_TEST_POSTGRES) a database of the test cluster. A second
// writer is a thread of this program with a connection of its own, as another instance is.
#include "figuresfixture.h"
#include "inprocessdatabase.h"
#include "serviceprocess.h"

#include "core/secrets.h"
#include "domain/alerts.h"
#include "storage/database.h"
#include "storage/query.h"

#include <QFile>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

// One batch stored by a thread of its own; joined when it goes, so a test that stops early
// still waits for it (declare it before the transaction it waits on, which then goes first).
class BatchWriter
{
  public:
    ~BatchWriter()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    void start(const ServiceContext &context, const Store::Site &site, const QVector<Store::Reading> &batch,
               double now)
    {
        m_thread = std::thread([this, &context, site, batch, now] {
            try {
                Readings::store(context, site, batch, now);
                m_stored = true;
            } catch (const std::exception &error) {
                qWarning("the batch failed: %s", error.what());
            }
            Database::closeThreadConnection();
        });
    }

    bool stored() const { return m_stored; }

  private:
    std::thread m_thread;
    std::atomic<bool> m_stored{false};
};

enum class Held { WholeFleet, SiteX };

// A thread joined when it goes, so a test that stops early still waits for it.
struct JoinedThread
{
    ~JoinedThread()
    {
        if (thread.joinable())
            thread.join();
    }
    std::thread thread;
};

} // namespace

class SiteWritesTest : public QObject, private FiguresFixture
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void cleanupTestCase();

    void batchWhileAnotherWriteIsOpen_data();
    void batchWhileAnotherWriteIsOpen();
    void offlineRuleJudgesTheStateUnderTheLock_data();
    void offlineRuleJudgesTheStateUnderTheLock();
    void writesThatWaitCommitTogether_data();
    void writesThatWaitCommitTogether();
    void writeThatMayBeLostBesideAFleetWrite();

  private:
    bool postgres() const { return m_database.isPostgres(); }
    // Whether a writer waits for the one holding the lock: on PostgreSQL the server says so
    // (an advisory lock not granted), on SQLite the process's queue of writers.
    bool writerWaits() const;
    // How many writers wait: SQLite's writes queued for the next group, PostgreSQL's advisory
    // locks not granted.
    int writersQueued() const;
    QVector<Store::Reading> nextBatch(int size);

    TestDatabase m_database;
    qint64 m_orgId = 0;
    Store::Site m_x;
    Store::Site m_y;
    double m_nextTs = day;
};

void SiteWritesTest::initTestCase()
{
    if (!postgres()) {
        openDatabase();
    } else {
        QVERIFY(Secrets::init());
        const Result<Secrets::Keys> keys =
            Secrets::Keys::loadOrCreate(m_dir.filePath(QStringLiteral("service.key")));
        QVERIFY2(keys, qPrintable(keys.error()));
        const Result<void> opened = openInProcess(m_database, m_dir.path());
        QVERIFY2(opened, qPrintable(opened.error()));
        m_context.reset(new ServiceContext{
            Settings(), *keys, QStringLiteral("http://127.0.0.1:1"), m_dir.path(), {}, {}, {}});
    }
    m_orgId = newOrg();
    m_x = newSite(m_orgId, 50);
    m_y = newSite(m_orgId, 50);
}

void SiteWritesTest::cleanupTestCase()
{
    Database::closeThreadConnection();
}

bool SiteWritesTest::writerWaits() const
{
    if (!postgres())
        return Database::writersWaiting() > 0;
    return m_database
               .value(QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                                     "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"))
               .toInt() > 0;
}

int SiteWritesTest::writersQueued() const
{
    if (!postgres())
        return Database::writesQueued();
    return m_database
        .value(QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                              "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"))
        .toInt();
}

QVector<Store::Reading> SiteWritesTest::nextBatch(int size)
{
    QVector<Store::Reading> batch;
    for (int i = 0; i < size; ++i, m_nextTs += 60)
        batch.append(reading(m_nextTs, 10 + i));
    return batch;
}

void SiteWritesTest::batchWhileAnotherWriteIsOpen_data()
{
    QTest::addColumn<Held>("held");
    QTest::addColumn<bool>("forSiteY");
    QTest::addColumn<bool>("goesOnOnPostgres"); // SQLite keeps one writer: there every batch waits

    QTest::newRow("site X held, batch for Y") << Held::SiteX << true << true;
    QTest::newRow("site X held, batch for X") << Held::SiteX << false << false;
    QTest::newRow("whole fleet held, batch for Y") << Held::WholeFleet << true << false;
}

// While one transaction holds a site's lock (or the whole fleet's), a batch either commits
// beside it or waits until it ends, and then commits.
void SiteWritesTest::batchWhileAnotherWriteIsOpen()
{
    QFETCH(Held, held);
    QFETCH(bool, forSiteY);
    QFETCH(bool, goesOnOnPostgres);
    const bool goesOn = goesOnOnPostgres && postgres();
    const Store::Site site = forSiteY ? m_y : m_x;
    const QVector<Store::Reading> batch = nextBatch(5);
    const double now = m_nextTs;

    BatchWriter writer;
    {
        Database::WriteTransaction holder(held == Held::SiteX ? Database::siteWrite(m_x.id)
                                                              : Database::WriteScope{});
        // The holder writes X's state, as a batch of its own would.
        Store::saveSiteState(m_x.id, Store::siteState(m_x.id));
        writer.start(*m_context, site, batch, now);
        if (goesOn) {
            QTRY_VERIFY_WITH_TIMEOUT(writer.stored(), 60000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(writerWaits(), 60000);
            QVERIFY(!writer.stored());
        }
        holder.commit();
    }
    QTRY_VERIFY_WITH_TIMEOUT(writer.stored(), 60000);
    const std::optional<Store::Reading> newest = stateOf(site).latest;
    QVERIFY(newest);
    QCOMPARE(newest->ts, batch.constLast().ts);
    QVERIFY(!writerWaits());
}

void SiteWritesTest::offlineRuleJudgesTheStateUnderTheLock_data()
{
    QTest::addColumn<bool>("readingInBetween");
    QTest::addColumn<bool>("alertRaised");

    QTest::newRow("a reading stored between the pass and the write") << true << false;
    QTest::newRow("nothing in between") << false << true;
}

// The pass over all sites finds a silent site; a batch arrives before its write: the write
// judges the site on the new state and raises nothing.
void SiteWritesTest::offlineRuleJudgesTheStateUnderTheLock()
{
    QFETCH(bool, readingInBetween);
    QFETCH(bool, alertRaised);
    const qint64 orgId = newOrg();
    const Store::Site site = newSite(orgId, 50); // made a month before, no readings since
    const double now = day + 86400;

    const QVector<Store::Site> candidates = Alerts::offlineCandidates(*m_context, now);
    const auto found = std::find_if(candidates.cbegin(), candidates.cend(),
                                    [&site](const Store::Site &s) { return s.id == site.id; });
    QVERIFY(found != candidates.cend());
    if (readingInBetween)
        Readings::store(*m_context, site, {reading(now - 60, 5)}, now);
    Alerts::settleOffline(*m_context, *found, now);

    const int offlineBit = Alerts::ruleBit(QStringLiteral("offline"));
    QCOMPARE((stateOf(site).openRules & offlineBit) != 0, alertRaised);
    int offlineAlerts = 0;
    for (const Store::Alert &alert : Store::alertsOfOrg(orgId, Alerts::listLimit))
        offlineAlerts += alert.rule == QLatin1String("offline") ? 1 : 0;
    QCOMPARE(offlineAlerts, alertRaised ? 1 : 0);
}

void SiteWritesTest::writesThatWaitCommitTogether_data()
{
    QTest::addColumn<int>("failing"); // the write that throws, or -1

    QTest::newRow("all stored") << -1;
    QTest::newRow("the first fails") << 0;
    QTest::newRow("one in the middle fails") << 2;
}

// Writes of several sites that wait while the fleet's writer is held each return once
// committed, with what they stored; one that throws is undone alone and throws to its own
// caller. On SQLite they commit as one group, all run by one thread.
void SiteWritesTest::writesThatWaitCommitTogether()
{
    QFETCH(int, failing);
    constexpr int writes = 4;
    std::vector<Store::Site> sites;
    for (int i = 0; i < writes; ++i)
        sites.push_back(newSite(m_orgId, 50));
    const QVector<Store::Reading> batch = nextBatch(3);

    std::mutex seenLock;
    std::set<std::thread::id> ranOn;
    std::atomic<int> returned{0};
    std::vector<int> outcome(writes, 0); // 1 returned, -1 threw
    std::vector<std::thread> threads;
    {
        Database::WriteTransaction holder;
        Store::siteState(m_x.id); // the holder's lock is taken once it has waited for an answer
        for (int i = 0; i < writes; ++i) {
            threads.emplace_back([&, i] {
                try {
                    Database::writeTogether(Database::siteWrite(sites[size_t(i)].id), [&] {
                        {
                            const std::lock_guard<std::mutex> seen(seenLock);
                            ranOn.insert(std::this_thread::get_id());
                        }
                        Store::insertReadings(sites[size_t(i)].id, batch);
                        if (i == failing)
                            throw Database::StorageError("this write is refused");
                    });
                    outcome[size_t(i)] = 1;
                } catch (const Database::StorageError &) {
                    outcome[size_t(i)] = -1;
                }
                ++returned;
                Database::closeThreadConnection();
            });
        }
        QTRY_COMPARE_WITH_TIMEOUT(writersQueued(), writes, 60000);
        QCOMPARE(returned.load(), 0);
        holder.commit();
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int i = 0; i < writes; ++i) {
        QCOMPARE(outcome[size_t(i)], i == failing ? -1 : 1);
        const std::optional<Store::Reading> stored = Store::latestReading(sites[size_t(i)].id);
        QCOMPARE(stored.has_value(), i != failing);
        if (stored)
            QCOMPARE(stored->ts, batch.constLast().ts);
    }
    if (!postgres())
        QCOMPARE(int(ranOn.size()), 1);
    QCOMPARE(writersQueued(), 0);
}

// A write that may be lost (a session's touch) commits beside an open fleet-wide write on
// PostgreSQL and waits for it on SQLite's one writer; after it, the connection's commits wait for
// the disk again.
void SiteWritesTest::writeThatMayBeLostBesideAFleetWrite()
{
    const QByteArray session = "session-touched-beside-a-fleet-write";
    const double now = day + 3600;
    {
        Database::WriteTransaction transaction;
        Store::createSession(session, Store::createUser(m_orgId, QStringLiteral("touch@example.org"),
                                                        QStringLiteral("Touch"), "x", now),
                             now);
        transaction.commit();
    }
    std::atomic<bool> touched{false};
    std::atomic<int> synchronousAfter{-1};
    JoinedThread toucher;
    {
        Database::WriteTransaction holder;
        Store::saveSiteState(m_x.id, Store::siteState(m_x.id));
        toucher.thread = std::thread([&] {
            try {
                Database::WriteTransaction touch(Database::writeThatMayBeLost());
                Store::touchSession(session, now + 5);
                touch.commit();
                if (!postgres()) {
                    Sql::Query setting = Sql::once("PRAGMA synchronous");
                    setting->execute();
                    synchronousAfter = setting->next() ? int(setting->integer(0)) : -1;
                }
                touched = true;
            } catch (const std::exception &error) {
                qWarning("the touch failed: %s", error.what());
            }
            Database::closeThreadConnection();
        });
        if (postgres()) {
            QTRY_VERIFY_WITH_TIMEOUT(touched, 60000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(writerWaits(), 60000);
            QVERIFY(!touched);
        }
        holder.commit();
    }
    QTRY_VERIFY_WITH_TIMEOUT(touched, 60000);
    const std::optional<Store::Session> stored = Store::sessionByHash(session);
    QVERIFY(stored);
    QCOMPARE(stored->lastSeen, now + 5);
    if (!postgres())
        QCOMPARE(synchronousAfter.load(), 2); // FULL
}

QTEST_GUILESS_MAIN(SiteWritesTest)
#include "tst_service_site_writes.moc"
