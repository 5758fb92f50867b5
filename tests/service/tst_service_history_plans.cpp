// The statements of the analysis and the alert list over a stored history, on the embedded SQLite
// file or (KORVEX_TEST_POSTGRES) a database of the test cluster: their cost must follow what they
// return, not the readings and alerts kept before it. On PostgreSQL each runs with the generic
// plan the service's prepared statements switch to, and the rows its plan read are counted.
#include "figuresfixture.h"
#include "inprocessdatabase.h"
#include "serviceprocess.h"

#include "core/secrets.h"
#include "domain/analytics.h"
#include "storage/analyticsqueries.h"
#include "storage/database.h"
#include "storage/pgwire.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

namespace {

constexpr int historyDays = 7;
constexpr int sites = 6;
constexpr int alertTimes = 200;

// Rows the plan node `node` and those under it read from tables whose name matches `table`
// with a sequential scan, or took from any scan of them, by its EXPLAIN ANALYZE (JSON).
struct RowsRead
{
    double bySeqScan = 0;
    double inAll = 0;
};

void addRowsRead(const QJsonObject &node, const QRegularExpression &table, RowsRead *read)
{
    if (table.match(node.value(QStringLiteral("Relation Name")).toString()).hasMatch()) {
        const double rows = node.value(QStringLiteral("Actual Rows")).toDouble() *
                                node.value(QStringLiteral("Actual Loops")).toDouble() +
                            node.value(QStringLiteral("Rows Removed by Filter")).toDouble();
        read->inAll += rows;
        if (node.value(QStringLiteral("Node Type")).toString() == QLatin1String("Seq Scan"))
            read->bySeqScan += rows;
    }
    for (const QJsonValue &child : node.value(QStringLiteral("Plans")).toArray())
        addRowsRead(child.toObject(), table, read);
}

} // namespace

class HistoryPlansTest : public QObject, private FiguresFixture
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void cleanupTestCase();

    void statementsReadNoHistory_data();
    void statementsReadNoHistory();

  private:
    bool postgres() const { return m_database.isPostgres(); }
    void openPostgres();
    // The kept statement of this thread whose text contains `marker`.
    QString keptStatement(const QString &marker) const;
    // The rows its generic plan reads from `table` when it runs with `arguments` (PostgreSQL).
    RowsRead rowsReadByGenericPlan(const QString &sql, const QStringList &arguments,
                                   const QRegularExpression &table) const;

    TestDatabase m_database;
    qint64 m_orgId = 0;
    double m_weekStart = 0;
    double m_alertsFrom = 0;
};

void HistoryPlansTest::initTestCase()
{
    if (postgres())
        openPostgres();
    else
        openDatabase();
    m_orgId = newOrg();
    // A week of five-minute readings with a state of health, and alerts that several sites
    // raised and cleared at the same seconds, as a fleet on one clock does.
    const double end = day + historyDays * 86400.0;
    m_weekStart = end - Analytics::weekSeconds;
    QList<Store::Site> fleet;
    for (int i = 0; i < sites; ++i)
        fleet.append(newSite(m_orgId, 50));
    for (const Store::Site &site : std::as_const(fleet)) {
        for (double from = m_weekStart; from < end; from += 86400) {
            QVector<Store::Reading> batch;
            for (double ts = from; ts < from + 86400; ts += 300) {
                Store::Reading r = reading(ts, 5);
                r.soh = 99 - (ts - m_weekStart) / 1e6;
                batch.append(r);
            }
            Readings::store(*m_context, site, batch, end);
        }
    }
    // After the readings, so that no alert of the rules is newer.
    m_alertsFrom = end + 3600;
    Database::WriteTransaction transaction;
    for (int t = 0; t < alertTimes; ++t) {
        const double ts = m_alertsFrom + t * 600.0;
        for (const Store::Site &site : std::as_const(fleet)) {
            Store::raiseAlert(site.id, QStringLiteral("test_rule"), QStringLiteral("info"), QStringLiteral("x"), ts);
            Store::clearOpenAlert(site.id, QStringLiteral("test_rule"), ts);
        }
    }
    transaction.commit();
    if (postgres())
        QVERIFY(m_database.execute(QStringLiteral("ANALYZE")));
    else
        Database::execText(QStringLiteral("ANALYZE"));
}

void HistoryPlansTest::cleanupTestCase()
{
    Database::closeThreadConnection();
}

void HistoryPlansTest::openPostgres()
{
    QVERIFY(Secrets::init());
    const Result<Secrets::Keys> keys = Secrets::Keys::loadOrCreate(m_dir.filePath(QStringLiteral("service.key")));
    QVERIFY2(keys, qPrintable(keys.error()));
    const Result<void> opened = openInProcess(m_database, m_dir.path());
    QVERIFY2(opened, qPrintable(opened.error()));
    m_context.reset(
        new ServiceContext{Settings(), *keys, QStringLiteral("http://127.0.0.1:1"), m_dir.path(), {}, {}, {}});
}

QString HistoryPlansTest::keptStatement(const QString &marker) const
{
    for (const QString &sql : Database::cachedStatements()) {
        if (sql.contains(marker))
            return sql;
    }
    return {};
}

RowsRead HistoryPlansTest::rowsReadByGenericPlan(const QString &sql, const QStringList &arguments,
                                                 const QRegularExpression &table) const
{
    // On the store's own session: the statement prepared, its generic plan forced, then run.
    QSqlQuery q(Database::connection());
    int count = 0;
    const QString numbered = QString::fromUtf8(PgWire::numberedPlaceholders(sql.toUtf8(), &count));
    RowsRead read;
    if (!q.exec(QStringLiteral("PREPARE history_plan AS ") + numbered) ||
        !q.exec(QStringLiteral("SET plan_cache_mode = force_generic_plan")) ||
        !q.exec(QStringLiteral("EXPLAIN (ANALYZE, FORMAT JSON) EXECUTE history_plan(%1)")
                    .arg(arguments.join(QLatin1Char(',')))) ||
        !q.next()) {
        qWarning("%s", qPrintable(q.lastError().text()));
        read.bySeqScan = -1;
        return read;
    }
    const QJsonArray plans = QJsonDocument::fromJson(q.value(0).toString().toUtf8()).array();
    addRowsRead(plans.at(0).toObject().value(QStringLiteral("Plan")).toObject(), table, &read);
    q.exec(QStringLiteral("DEALLOCATE history_plan"));
    q.exec(QStringLiteral("RESET plan_cache_mode"));
    return read;
}

void HistoryPlansTest::statementsReadNoHistory_data()
{
    QTest::addColumn<QString>("marker");
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("rowsAtMost");
    // The first reading with a state of health of each site on the week's first day: one
    // index probe a site (the subquery's, then the row by its key), never a pass over readings.
    QTest::newRow("first SoH of the week") << "r2.soh IS NOT NULL" << "^readings(_p[0-9_]+)?$" << 4 * sites;
    // The newest ten alerts: ten rows of the index, though six share each time stamp.
    QTest::newRow("newest alerts") << "FROM alerts a" << "^alerts$" << 10;
}

void HistoryPlansTest::statementsReadNoHistory()
{
    QFETCH(QString, marker);
    QFETCH(QString, table);
    QFETCH(int, rowsAtMost);
    // Run through the store, so that the very statements it keeps are checked.
    const QHash<qint64, Store::SohReading> first =
        Store::firstSohOfOrgBetween(m_orgId, m_weekStart, m_weekStart + Analytics::daySeconds + 300);
    QCOMPARE(first.size(), sites);
    for (const Store::SohReading &soh : first) {
        QCOMPARE(soh.ts, m_weekStart);
        QCOMPARE(soh.soh, 99.0);
    }
    const QVector<Store::Alert> newest = Store::alertsOfOrg(m_orgId, 10);
    QCOMPARE(newest.size(), 10);
    QCOMPARE(newest.first().ts, m_alertsFrom + (alertTimes - 1) * 600.0);
    QVERIFY(newest.first().id > newest.last().id);

    const QString sql = keptStatement(marker);
    QVERIFY2(!sql.isEmpty(), qPrintable(marker));
    if (!postgres()) {
        const QString plan = Database::queryPlan(sql);
        // The alert list walks alerts_ts backwards (a SCAN of the index, no sorting).
        QVERIFY2(!plan.contains(QLatin1String("TEMP B-TREE")) && !plan.contains(QLatin1String("SCAN r")) &&
                     !plan.contains(QLatin1String("SCAN alerts")),
                 qPrintable(sql + QLatin1Char('\n') + plan));
        return;
    }
    const bool soh = marker.contains(QLatin1String("soh"));
    const QStringList arguments =
        soh ? QStringList{QString::number(m_weekStart, 'f', 0),
                          QString::number(m_weekStart + Analytics::daySeconds + 300, 'f', 0), QString::number(m_orgId)}
            : QStringList{QString::number(m_orgId), QStringLiteral("10")};
    const RowsRead read = rowsReadByGenericPlan(sql, arguments, QRegularExpression(table));
    QCOMPARE(read.bySeqScan, 0.0);
    QVERIFY2(read.inAll > 0 && read.inAll <= rowsAtMost, qPrintable(QString::number(read.inAll)));
}

QTEST_GUILESS_MAIN(HistoryPlansTest)
#include "tst_service_history_plans.moc"
