#include "domain/changefeed.h"
#include "inprocessdatabase.h"
#include "serviceprocess.h"
#include "storage/database.h"
#include "storage/store.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <algorithm>
#include <future>
#include <thread>

// The change feed on a PostgreSQL database that other writers share: transactions take their
// ids in one order and commit in another, and the feed must tell of each change once, after it
// commits, whatever the order.
namespace {

using Told = QList<QPair<qint64, qint64>>; // organisation, site

// What one look tells, in site order.
Told catchUp(ChangeFeed &feed)
{
    Told told;
    feed.catchUp([&told](qint64 orgId, qint64 siteId) { told.append({orgId, siteId}); });
    std::sort(told.begin(), told.end());
    return told;
}

// Writes the site's state row in a transaction of its own, as every write of a site does.
void touch(qint64 siteId)
{
    Database::execText(
        QStringLiteral("UPDATE site_state SET day_energy_kwh = day_energy_kwh + 1 WHERE site_id = %1")
            .arg(siteId));
}

} // namespace

class ChangeFeedTest : public QObject
{
    Q_OBJECT

  private:
    TestDatabase database;
    qint64 orgId = 0;
    qint64 early = 0; // the site of the transaction that takes its id first and commits last
    qint64 later = 0;

    qint64 createSite(const QString &name)
    {
        Store::Site site;
        site.orgId = orgId;
        site.name = name;
        site.createdAt = 1;
        site.tokenSealed = "sealed";
        Database::WriteTransaction transaction;
        const qint64 id = Store::createSite(site, name.toLatin1());
        transaction.commit();
        return id;
    }

  private Q_SLOTS:
    void initTestCase()
    {
        if (!database.isPostgres())
            QSKIP("needs the PostgreSQL test cluster (KORVEX_TEST_POSTGRES)");
        const Result<void> opened = openInProcess(database, QDir::tempPath());
        QVERIFY2(opened, qPrintable(opened ? QString() : opened.error()));
        Database::WriteTransaction transaction;
        orgId = Store::createOrganisation(QStringLiteral("Feed"), 1);
        transaction.commit();
    }

    void aNewSiteIsToldOfOnce()
    {
        ChangeFeed feed;
        QCOMPARE(catchUp(feed), Told()); // the first look only learns where it stands
        early = createSite(QStringLiteral("early"));
        later = createSite(QStringLiteral("later"));
        QCOMPARE(catchUp(feed), Told({{orgId, early}, {orgId, later}}));
        QCOMPARE(catchUp(feed), Told());
    }

    void aTransactionThatCommitsAfterALaterOneIsNotMissed()
    {
        ChangeFeed feed;
        catchUp(feed);

        // The early transaction takes its id (by writing) and stays open on a thread of its own.
        std::promise<void> written;
        std::promise<void> commit;
        std::thread writer([&written, go = commit.get_future(), this]() mutable {
            Database::execText(QStringLiteral("BEGIN"));
            touch(early);
            written.set_value();
            go.wait();
            Database::execText(QStringLiteral("COMMIT"));
            Database::closeThreadConnection();
        });
        written.get_future().wait();

        // A later transaction commits first: told of at once, the open one not yet.
        Database::execText(QStringLiteral("BEGIN"));
        touch(later);
        Database::execText(QStringLiteral("COMMIT"));
        const Told whileOpen = catchUp(feed);

        commit.set_value();
        writer.join();
        const Told afterCommit = catchUp(feed);
        const Told again = catchUp(feed);
        QCOMPARE(whileOpen, Told({{orgId, later}}));
        QCOMPARE(afterCommit, Told({{orgId, early}}));
        QCOMPARE(again, Told());
    }

    void aSiteWrittenAgainIsToldAgain()
    {
        ChangeFeed feed;
        catchUp(feed);
        for (int round = 0; round < 3; ++round) {
            touch(later);
            QCOMPARE(catchUp(feed), Told({{orgId, later}}));
        }
        QCOMPARE(catchUp(feed), Told());
    }

    void cleanupTestCase() { Database::closeThreadConnection(); }
};

QTEST_GUILESS_MAIN(ChangeFeedTest)
#include "tst_service_change_feed.moc"
