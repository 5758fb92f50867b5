// The libpq statement back end and the one-statement batch writes on PostgreSQL, against a
// database of the test's own in the cluster of KORVEX_TEST_POSTGRES (skipped without one).

#include "inprocessdatabase.h"
#include "serviceprocess.h"

#include "storage/analyticsqueries.h"
#include "storage/database.h"
#include "storage/partitions.h"
#include "storage/query.h"
#include "storage/store.h"

#include <QFile>
#include <QTest>

#include <cmath>
#include <limits>
#include <memory>

namespace {

// The two constants are one day apart, so the span from march31 to april1 falls in March and
// april1 opens April; batchSpanningTwoMonths names one partition from each.
constexpr double march31 = 1711843200;   // 2024-03-31T00:00:00Z
constexpr double april1 = march31 + 86400; // 2024-04-01T00:00:00Z

// Only ts and acKw come from the arguments; soc is fixed at 50 and every other field keeps
// Store::Reading's default.
Store::Reading reading(double ts, double acKw)
{
    Store::Reading r;
    r.ts = ts;
    r.acKw = acKw;
    r.soc = 50;
    return r;
}

// Builds count readings, step seconds apart from `from`, all with the same acKw; every(30, t - 30,
// 21), for example, gives t - 30, t, t + 30 … up to t + 570.
QVector<Store::Reading> every(double step, double from, int count, double acKw = 1)
{
    QVector<Store::Reading> readings;
    for (int i = 0; i < count; ++i)
        readings.append(reading(from + step * i, acKw));
    return readings;
}

// The one-minute case of every(): everyMinute(t, 10) covers t through t + 540.
QVector<Store::Reading> everyMinute(double from, int count, double acKw = 1)
{
    return every(60, from, count, acKw);
}

// Keeps the input order, so a QCOMPARE against it also checks the order in which insertNewReadings
// hands back the readings it took as new.
QVector<double> timeStampsOf(const QVector<Store::Reading> &readings)
{
    QVector<double> ts;
    for (const Store::Reading &r : readings)
        ts.append(r.ts);
    return ts;
}

} // namespace

// Every slot shares one in-process database, the probe table and one organisation; rows left in
// probe by one slot are still there in the next unless a slot deletes them.
class PgStatementTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void valuesRoundTrip_data();
    void valuesRoundTrip();
    void columnsReadAsText();
    void placeholdersInsideQuotes();
    void runsInsideQtSqlTransaction();
    void errorsCarrySqlState();
    void lostConnectionIs08006();
    void streamedRows_data();
    void streamedRows();
    void streamedRowsKeepOthersOut();
    void batchKeepsRepeatsOut_data();
    void batchKeepsRepeatsOut();
    void batchSpanningTwoMonths();
    void sumsAndPiecesAddUp();

  private:
    // Creates a fresh site in m_orgId on each call, so each data row of a test sees none of
    // another row's readings; the static counter keeps both the name and the token distinct across
    // calls.
    qint64 newSite();

    std::unique_ptr<TestDatabase> m_database;
    // Set once in initTestCase; every site from newSite belongs to it, and sumsAndPiecesAddUp
    // reads window pieces by this organisation.
    qint64 m_orgId = 0;
};

void PgStatementTest::initTestCase()
{
    if (!TestDatabase::postgresRequested())
        QSKIP("PostgreSQL only: set KORVEX_TEST_POSTGRES to a cluster (scripts/pg-cluster.sh)");
    m_database = std::make_unique<TestDatabase>();
    const Result<void> opened = openInProcess(*m_database, QDir::tempPath());
    QVERIFY2(opened.ok(), qPrintable(opened.error()));
    QVERIFY(Database::isPostgres());
    // t is UNIQUE, which is what makes a repeated text raise 23505 in errorsCarrySqlState; id is
    // SERIAL so lastInsertId has a value to return.
    Database::execText(QStringLiteral("CREATE TABLE probe (id SERIAL PRIMARY KEY, i BIGINT, n INTEGER, "
                                      "r DOUBLE PRECISION, t TEXT UNIQUE, b BOOLEAN)"));
    m_orgId = Store::createOrganisation(QStringLiteral("Org"), 1);
}

void PgStatementTest::cleanupTestCase()
{
    // This thread's connection is closed before the TestDatabase it belongs to is destroyed.
    Database::closeThreadConnection();
    m_database.reset();
}

qint64 PgStatementTest::newSite()
{
    static int counter = 0;
    Store::Site site;
    site.orgId = m_orgId;
    site.name = QStringLiteral("Site %1").arg(++counter);
    site.kind = QStringLiteral("pv");
    site.dcKw = 10;
    return Store::createSite(site, QByteArray("token-") + QByteArray::number(counter));
}

void PgStatementTest::valuesRoundTrip_data()
{
    QTest::addColumn<bool>("kept");
    QTest::addColumn<QVariant>("integer");
    QTest::addColumn<QVariant>("real");
    QTest::addColumn<QString>("text");
    const QVariant null;
    // One third has no short decimal form, so the text path passes only if it writes enough digits
    // to give back the same double.
    const double third = 1.0 / 3.0;
    // Each value set is added twice, once per path, so that row names read like "kept: plain" and
    // "once: plain".
    for (bool kept : {true, false}) {
        const char *how = kept ? "kept" : "once";
        QTest::addRow("%s: plain", how) << kept << QVariant(qint64(42)) << QVariant(2.5) << QStringLiteral("abc");
        QTest::addRow("%s: extremes", how)
            << kept << QVariant(std::numeric_limits<qint64>::min() + 1) << QVariant(third)
            << QStringLiteral("Zoë — 東京 ☀ \"quoted\" 'single' \\ back");
        QTest::addRow("%s: tiny and negative", how)
            << kept << QVariant(qint64(-9007199254740993)) << QVariant(-4.9e-324) << QString();
        QTest::addRow("%s: infinity", how)
            << kept << QVariant(qint64(0)) << QVariant(std::numeric_limits<double>::infinity()) << QStringLiteral("");
        QTest::addRow("%s: NULLs", how) << kept << null << null << QString();
    }
}

// What goes in comes back the same, bit for bit, through a table of each type, whether the
// statement is kept (binary both ways) or run once (text both ways).
void PgStatementTest::valuesRoundTrip()
{
    QFETCH(bool, kept);
    QFETCH(QVariant, integer);
    QFETCH(QVariant, real);
    QFETCH(QString, text);
    static const Sql::Text insertSql("INSERT INTO probe (i, n, r, t, b) VALUES (?, ?, ?, ?, ?)");
    static const Sql::Text selectSql("SELECT i, n, r, t, b FROM probe WHERE id = ?");
    const QByteArray insertText = insertSql.sql();
    Database::execText(QStringLiteral("DELETE FROM probe"));
    qint64 id = 0;
    {
        Sql::Query insert = kept ? Sql::cached(insertSql) : Sql::once(insertText);
        // n is derived as integer % 1000, and C++ keeps the dividend's sign: 42 gives 42, while
        // min + 1 gives -807.
        integer.isNull() ? insert->bindNull(0) : insert->bind(0, integer.toLongLong());
        integer.isNull() ? insert->bindNull(1) : insert->bind(1, qint64(integer.toLongLong() % 1000));
        // Binding through std::optional sends a null real down the same call as a set one.
        insert->bind(2, real.isNull() ? std::optional<double>() : std::optional<double>(real.toDouble()));
        text.isNull() ? insert->bindNull(3) : insert->bind(3, text);
        integer.isNull() ? insert->bindNull(4) : insert->bind(4, qint64(1));
        insert->execute();
        QCOMPARE(insert->changes(), 1);
        id = insert->lastInsertId();
        QVERIFY(id > 0);
    }
    Sql::Query select = kept ? Sql::cached(selectSql) : Sql::once(selectSql.sql());
    select->bind(0, id);
    select->execute();
    QVERIFY(select->next());
    QCOMPARE(select->isNull(0), integer.isNull());
    QCOMPARE(select->isNull(2), real.isNull());
    QCOMPARE(select->isNull(3), text.isNull());
    if (!integer.isNull()) {
        QCOMPARE(select->integer(0), integer.toLongLong());
        QCOMPARE(select->integer(1), integer.toLongLong() % 1000);
        // Reads the integer column n as a real too, so the conversion from an integer column is
        // checked on both paths.
        QCOMPARE(select->real(1), double(integer.toLongLong() % 1000));
        QCOMPARE(select->integer(4), 1);
    }
    if (real.isNull()) {
        QVERIFY(!select->optionalReal(2));
    } else {
        const double back = select->real(2);
        QVERIFY2(back == real.toDouble(), qPrintable(QString::number(back, 'g', 17)));
        // The sign check makes sure -4.9e-324 does not come back with its sign lost.
        QCOMPARE(std::signbit(back), std::signbit(real.toDouble()));
    }
    QCOMPARE(select->text(3), text);
    QVERIFY(!select->next());
}

// Columns whose binary form is not read here (numeric) come as text, still as numbers.
void PgStatementTest::columnsReadAsText()
{
    static const Sql::Text sql(
        "SELECT CAST(? AS NUMERIC) / 4, COUNT(*), SUM(CAST(? AS BIGINT)), CAST(? AS TEXT) FROM probe");
    // The same statement runs through both the kept and the once path.
    for (bool kept : {true, false}) {
        Sql::Query q = kept ? Sql::cached(sql) : Sql::once(sql.sql());
        q->bind(0, qint64(10));
        q->bind(1, qint64(7));
        q->bind(2, QStringLiteral("ü"));
        q->execute();
        QVERIFY(q->next());
        QCOMPARE(q->real(0), 2.5);
        QCOMPARE(q->integer(0), 3); // rounded, as a double is
        QCOMPARE(q->text(3), QStringLiteral("ü"));
    }
}

void PgStatementTest::placeholdersInsideQuotes()
{
    // Only one ? is a parameter: the others sit in the '?' and 'x?' literals, the "?" identifier
    // and the -- comment, so the result is '?' || '!' || 'x?' = "?!x?".
    Sql::Query q = Sql::once("SELECT '?' || CAST(? AS TEXT) || \"t\" FROM (SELECT 'x?' AS t) AS \"?\" -- ?\n");
    q->bind(0, QStringLiteral("!"));
    q->execute();
    QVERIFY(q->next());
    QCOMPARE(q->text(0), QStringLiteral("?!x?"));
}

// The statements run on the connection QtSql opened: its transaction covers them.
void PgStatementTest::runsInsideQtSqlTransaction()
{
    static const Sql::Text insert("INSERT INTO probe (t) VALUES (?)");
    static const Sql::Text count("SELECT COUNT(*) FROM probe WHERE t = ?");
    // BEGIN and ROLLBACK go through execText; a count of 0 afterwards shows the cached insert ran
    // on that same connection, inside its transaction.
    Database::execText(QStringLiteral("BEGIN"));
    Sql::Query add = Sql::cached(insert);
    add->bind(0, QStringLiteral("rolled back"));
    add->execute();
    Database::execText(QStringLiteral("ROLLBACK"));
    Sql::Query q = Sql::cached(count);
    q->bind(0, QStringLiteral("rolled back"));
    q->execute();
    QVERIFY(q->next());
    QCOMPARE(q->integer(0), 0);
}

// The SQLSTATE reaches Database::throwStorageError: a read-only transaction (25006) is storage
// that takes no writes; a repeated unique value an ordinary error that names its state.
void PgStatementTest::errorsCarrySqlState()
{
    static const Sql::Text insert("INSERT INTO probe (t) VALUES (?)");
    // Clears rows left by earlier slots so that the first insert of "once" cannot already clash.
    Database::execText(QStringLiteral("DELETE FROM probe"));
    Sql::Query add = Sql::cached(insert);
    add->bind(0, QStringLiteral("once"));
    add->execute();
    // StorageUnwritable is caught before StorageError, so a unique violation classed as unwritable
    // fails the test instead of passing as a plain StorageError.
    try {
        add->execute();
        QFAIL("a repeated unique value was stored");
    } catch (const Database::StorageUnwritable &) {
        QFAIL("a unique violation taken for unwritable storage");
    } catch (const Database::StorageError &error) {
        QVERIFY2(QByteArray(error.what()).contains("23505"), error.what());
    }
    // A read-only transaction turns the same insert, rebound to a new value, into a write the
    // server refuses; the ROLLBACK ends that transaction before the next statement.
    Database::execText(QStringLiteral("BEGIN READ ONLY"));
    add->bind(0, QStringLiteral("read only"));
    QVERIFY_THROWS_EXCEPTION(Database::StorageUnwritable, add->execute());
    Database::execText(QStringLiteral("ROLLBACK"));
    QVERIFY_THROWS_EXCEPTION(Database::StorageError, Sql::once("SELECT no_such_column FROM probe")->execute());
}

// A connection the server ended is a lost one (08006 whatever libpq's own words, or the
// server's 57P01 when it says so first), seen once; the thread's next statement runs on a new
// connection.
void PgStatementTest::lostConnectionIs08006()
{
    // The first statement ends its own backend; the loss may surface on it or on the following
    // SELECT 1, but it must be counted exactly once across the two.
    int losses = 0;
    for (const char *sql : {"SELECT pg_terminate_backend(pg_backend_pid())", "SELECT 1"}) {
        try {
            Sql::once(sql)->execute();
        } catch (const Database::StorageUnavailable &error) {
            ++losses;
            const QByteArray what(error.what());
            QVERIFY2(what.contains("08006") || what.contains("57P01"), error.what());
        }
    }
    QCOMPARE(losses, 1);
    Sql::Query q = Sql::once("SELECT 1");
    q->execute();
    QVERIFY(q->next());
}

// Rows read one at a time from the server come as a whole result would, whether all are read
// or the reader stops early, and the connection takes the next statement afterwards.
void PgStatementTest::streamedRows_data()
{
    QTest::addColumn<bool>("kept");
    QTest::addColumn<int>("readOnly"); // rows to read before finish(); -1: all
    QTest::newRow("kept, all rows") << true << -1;
    QTest::newRow("once, all rows") << false << -1;
    QTest::newRow("kept, stopped early") << true << 10;
    QTest::newRow("once, stopped early") << false << 10;
}

void PgStatementTest::streamedRows()
{
    QFETCH(bool, kept);
    QFETCH(int, readOnly);
    // Five thousand rows, so a stop after ten leaves most of the result still unread on the
    // connection.
    static const Sql::Text keptSeries("SELECT g, g * 0.5, 'row ' || g FROM generate_series(1, ?) AS g ORDER BY g");
    Sql::Query q = kept ? Sql::cached(keptSeries) : Sql::once(keptSeries.sql());
    q->bind(0, 5000);
    q->executeStreamed();
    int rows = 0;
    // readOnly is tested before next(), so stopping early does not pull one extra row.
    while ((readOnly < 0 || rows < readOnly) && q->next()) {
        ++rows;
        QCOMPARE(q->integer(0), qint64(rows));
        QCOMPARE(q->real(1), rows * 0.5);
        QCOMPARE(q->text(2), QStringLiteral("row %1").arg(rows));
    }
    QCOMPARE(rows, readOnly < 0 ? 5000 : readOnly);
    // After finish() the connection has to take a new statement, whether the rows were all read or
    // the reader stopped at ten.
    q->finish();
    Sql::Query after = Sql::once("SELECT 42");
    after->execute();
    QVERIFY(after->next());
    QCOMPARE(after->integer(0), qint64(42));
}

// While one statement's rows are still coming, another statement on the connection is refused
// rather than left to swallow them.
void PgStatementTest::streamedRowsKeepOthersOut()
{
    Sql::Query streamed = Sql::once("SELECT g FROM generate_series(1, 100) AS g");
    streamed->executeStreamed();
    QVERIFY(streamed->next());
    QVERIFY_THROWS_EXCEPTION(Database::StorageError, Sql::once("SELECT 1")->execute());
    int rest = 0;
    while (streamed->next())
        ++rest;
    QCOMPARE(rest, 99);
    // Once every row has been read, the next statement runs without a call to finish().
    Sql::Query after = Sql::once("SELECT 1");
    after->execute();
    QVERIFY(after->next());
}

void PgStatementTest::batchKeepsRepeatsOut_data()
{
    QTest::addColumn<QVector<Store::Reading>>("stored");
    QTest::addColumn<QVector<Store::Reading>>("batch");
    QTest::addColumn<QVector<double>>("expectedNew");
    // An hour into April 1, so every batch below stays inside one month.
    const double t = april1 + 3600;
    const QVector<Store::Reading> first = everyMinute(t, 10);
    QTest::newRow("nothing stored") << QVector<Store::Reading>{} << first << timeStampsOf(first);
    QTest::newRow("all repeats") << first << first << QVector<double>{};
    // Every half minute across the stored minutes: those on the minute are repeats.
    QTest::newRow("repeats inside the stored range")
        << everyMinute(t, 10, 5) << every(30, t - 30, 21) << timeStampsOf(everyMinute(t - 30, 11));
    // Holds t + 540, t + 600 and t + 660: the first is already stored, the other two are new.
    QVector<Store::Reading> mixed = everyMinute(t + 540, 3); // the last stored, then two new
    QTest::newRow("repeat then new") << first << mixed << QVector<double>{t + 600, t + 660};
}

// One statement stores the batch; repeats of stored readings are answered as not new and
// leave the stored values as they were.
void PgStatementTest::batchKeepsRepeatsOut()
{
    QFETCH(QVector<Store::Reading>, stored);
    QFETCH(QVector<Store::Reading>, batch);
    QFETCH(QVector<double>, expectedNew);
    const qint64 site = newSite();
    {
        // The stored readings go in through their own committed transaction; in the "nothing
        // stored" row this inserts an empty batch.
        Database::WriteTransaction before;
        Store::insertNewReadings(site, stored);
        before.commit();
    }
    QVector<Store::Reading> added;
    {
        Database::WriteTransaction transaction;
        added = Store::insertNewReadings(site, batch);
        transaction.commit();
    }
    QCOMPARE(timeStampsOf(added), expectedNew);
    const QVector<Store::Reading> all = Store::readings(site, -1e300, 1e300);
    // The total equals stored plus new only if no repeat was written a second time.
    QCOMPARE(all.size(), stored.size() + expectedNew.size());
    for (const Store::Reading &r : stored) {
        // Stored readings are found by ts; in the half-minute row they carry acKw 5 against the
        // batch's 1, so an overwrite would show here.
        const auto kept = std::find_if(all.cbegin(), all.cend(), [&](const Store::Reading &s) { return s.ts == r.ts; });
        QVERIFY(kept != all.cend());
        QCOMPARE(kept->acKw, r.acKw);
    }
}

// A batch across a month's end lands in both months' partitions, made first.
void PgStatementTest::batchSpanningTwoMonths()
{
    const qint64 site = newSite();
    // Starting 300 s before April, ten minutes give five readings in March (april1 - 300 to april1
    // - 60) and five in April (april1 to april1 + 240).
    const QVector<Store::Reading> batch = everyMinute(april1 - 300, 10);
    Database::WriteTransaction transaction;
    QCOMPARE(Store::insertNewReadings(site, batch).size(), 10);
    transaction.commit();
    for (const double month : {march31, april1}) {
        const QString partition = Partitions::partitionName(Partitions::monthStart(month));
        // The partition name is spliced into the text because a table name cannot be bound.
        Sql::Query q = Sql::once("SELECT COUNT(*) FROM " + partition.toLatin1() + " WHERE site_id = ?");
        q->bind(0, site);
        q->execute();
        QVERIFY(q->next());
        QCOMPARE(q->integer(0), 5);
    }
}

// The five-minute sums and the window pieces, each one statement for the batch, add to what
// is stored; the hours are summed again from the pieces.
void PgStatementTest::sumsAndPiecesAddUp()
{
    const qint64 site = newSite();
    const double bucket = april1;
    const QVector<Store::Rollup> sums{{bucket, 2, 3.0, 1, 0.5, 2, 100}, {bucket + 300, 1, 1.0, 0, 0, 1, 40}};
    Store::WindowPiece first;
    first.bucket = bucket;
    first.energyKwh = 1.5;
    first.maxTempC = 30;
    Store::WindowPiece second = first;
    second.bucket = bucket + 300;
    second.energyKwh = 0.25;
    second.maxTempC.reset();
    // The second piece has no maxTempC and is the only one with a lastSocTs, so the hour takes 30
    // from the first piece and bucket + 360 from the second.
    second.lastSocTs = bucket + 360;
    Database::WriteTransaction transaction;
    Store::addToRollups(site, sums);
    Store::addToRollups(site, {sums.constFirst()});
    Store::addWindowPieces(site, {first, second});
    // The first piece is added a second time, so the hour's energy comes to 1.5 + 1.5 + 0.25.
    Store::addWindowPieces(site, {first});
    transaction.commit();
    const QVector<Store::Rollup> stored = Store::rollups(site, bucket, bucket + 3600);
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.at(0).n, 4);
    QCOMPARE(stored.at(0).acKwSum, 6.0);
    QCOMPARE(stored.at(0).socSum, 200.0);
    QCOMPARE(stored.at(1).n, 1);
    QCOMPARE(stored.at(1).loadKwN, 0);
    // Results are keyed by site id; sites made in earlier slots belong to the same organisation,
    // so only this site's entry is checked.
    const QHash<qint64, Store::WindowPiece> hours = Store::windowPiecesOfOrg(m_orgId, bucket, bucket + 3600, true);
    QVERIFY(hours.contains(site));
    QCOMPARE(hours.value(site).energyKwh, 1.5 + 1.5 + 0.25);
    QCOMPARE(hours.value(site).maxTempC, std::optional<double>(30));
    QCOMPARE(hours.value(site).lastSocTs, std::optional<double>(bucket + 360));
}

QTEST_GUILESS_MAIN(PgStatementTest)
#include "tst_service_pgstatement.moc"
