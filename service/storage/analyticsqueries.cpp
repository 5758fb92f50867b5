#include "storage/analyticsqueries.h"

#include "storage/database.h"
#include "storage/sqlitefast.h"
#include "storage/sqlrows.h"

#include <QSet>
#include <QVariant>

#include <cmath>

namespace Store {

QHash<qint64, SohReading> firstSohOfOrgBetween(qint64 orgId, double from, double to)
{
    // One index probe per site through readings_site_ts, in a single statement.
    QSqlQuery &q = Database::cached(QStringLiteral(
        "SELECT s.id, r.ts, r.soh FROM sites s JOIN readings r ON r.id = (SELECT r2.id FROM readings r2 "
        "WHERE r2.site_id = s.id AND r2.ts >= ? AND r2.ts <= ? AND r2.soh IS NOT NULL ORDER BY r2.ts LIMIT "
        "1) "
        "WHERE s.org_id = ? AND s.bess_kwh > 0"));
    q.bindValue(0, from);
    q.bindValue(1, to);
    q.bindValue(2, orgId);
    Database::exec(q);
    QHash<qint64, SohReading> soh;
    while (q.next())
        soh.insert(q.value(0).toLongLong(), {q.value(1).toDouble(), q.value(2).toDouble()});
    q.finish();
    return soh;
}

namespace {

void bindPiece(QSqlQuery &q, qint64 siteId, const WindowPiece &p)
{
    q.bindValue(0, siteId);
    q.bindValue(1, p.bucket);
    q.bindValue(2, p.energyKwh);
    q.bindValue(3, p.prEnergyKwh);
    q.bindValue(4, p.irradiationKwhM2);
    q.bindValue(5, nullable(p.maxTempC));
    q.bindValue(6, p.hoursHot);
    q.bindValue(7, p.surplusKwh);
    q.bindValue(8, nullable(p.maxSoc));
    q.bindValue(9, nullable(p.firstSocTs));
    q.bindValue(10, nullable(p.lastSocTs));
    q.bindValue(11, p.hoursEmptyInDark);
}

const QString insertPieceSql = QStringLiteral(
    "INSERT INTO window_5m (site_id, bucket, energy_kwh, pr_energy_kwh, irradiation_kwh_m2, max_batt_temp, "
    "hours_hot, surplus_kwh, max_soc, first_soc_ts, last_soc_ts, hours_empty_dark) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ");

// The upsert tail that makes an insert replace the row it meets.
const QString replaceAllColumns = QStringLiteral(
    "ON CONFLICT (site_id, bucket) DO UPDATE SET energy_kwh = excluded.energy_kwh, "
    "pr_energy_kwh = excluded.pr_energy_kwh, irradiation_kwh_m2 = excluded.irradiation_kwh_m2, "
    "max_batt_temp = excluded.max_batt_temp, hours_hot = excluded.hours_hot, "
    "surplus_kwh = excluded.surplus_kwh, max_soc = excluded.max_soc, first_soc_ts = excluded.first_soc_ts, "
    "last_soc_ts = excluded.last_soc_ts, hours_empty_dark = excluded.hours_empty_dark");

// The column list of an added-up piece, over the rows of table `w`.
const QString sumColumns = QStringLiteral(
    "SUM(w.energy_kwh), SUM(w.pr_energy_kwh), SUM(w.irradiation_kwh_m2), MAX(w.max_batt_temp), "
    "SUM(w.hours_hot), SUM(w.surplus_kwh), MAX(w.max_soc), MIN(w.first_soc_ts), MAX(w.last_soc_ts), "
    "SUM(w.hours_empty_dark) ");

QSet<double> hoursOf(const QVector<WindowPiece> &pieces)
{
    QSet<double> hours;
    for (const WindowPiece &p : pieces)
        hours.insert(std::floor(p.bucket / windowHourSeconds) * windowHourSeconds);
    return hours;
}

void sumHoursAgain(qint64 siteId, const QVector<WindowPiece> &pieces)
{
    const QSet<double> hours = hoursOf(pieces);
    if (!Database::isPostgres())
        return SqliteFast::sumHoursAgain(siteId, hours);
    QSqlQuery &q = Database::cached(QString::fromLatin1(SqliteFast::sumWindowHourSql));
    for (double hour : hours) {
        q.bindValue(0, siteId);
        q.bindValue(1, hour);
        q.bindValue(2, siteId);
        q.bindValue(3, hour);
        q.bindValue(4, hour + windowHourSeconds);
        Database::exec(q);
        q.finish();
    }
}

} // namespace

void addWindowPieces(qint64 siteId, const QVector<WindowPiece> &pieces)
{
    if (!Database::isPostgres()) {
        SqliteFast::addWindowPieces(siteId, pieces);
    } else {
        QSqlQuery &q = Database::cached(QString::fromLatin1(SqliteFast::addWindowPieceSql));
        for (const WindowPiece &p : pieces) {
            bindPiece(q, siteId, p);
            Database::exec(q);
            q.finish();
        }
    }
    sumHoursAgain(siteId, pieces);
}

void replaceWindowPieces(qint64 siteId, const QVector<WindowPiece> &pieces)
{
    QSqlQuery &q = Database::cached(insertPieceSql + replaceAllColumns);
    for (const WindowPiece &p : pieces) {
        bindPiece(q, siteId, p);
        Database::exec(q);
        q.finish();
    }
    sumHoursAgain(siteId, pieces);
}

namespace {

WindowPiece pieceFrom(const QSqlQuery &q, double bucket)
{
    WindowPiece p;
    p.bucket = bucket;
    p.energyKwh = q.value(1).toDouble();
    p.prEnergyKwh = q.value(2).toDouble();
    p.irradiationKwhM2 = q.value(3).toDouble();
    p.maxTempC = optionalDouble(q.value(4));
    p.hoursHot = q.value(5).toDouble();
    p.surplusKwh = q.value(6).toDouble();
    p.maxSoc = optionalDouble(q.value(7));
    p.firstSocTs = optionalDouble(q.value(8));
    p.lastSocTs = optionalDouble(q.value(9));
    p.hoursEmptyInDark = q.value(10).toDouble();
    return p;
}

// Runs a bound statement of (site id, summed piece) rows.
QHash<qint64, WindowPiece> piecesBySite(QSqlQuery &q, double from)
{
    Database::exec(q);
    QHash<qint64, WindowPiece> pieces;
    while (q.next())
        pieces.insert(q.value(0).toLongLong(), pieceFrom(q, from));
    q.finish();
    return pieces;
}

// Runs a bound statement of (site id, reading columns) rows.
void visitReadings(QSqlQuery &q, const std::function<void(qint64, const Reading &)> &visit)
{
    Database::exec(q);
    while (q.next())
        visit(q.value(0).toLongLong(), readingFrom(q, 1));
    q.finish();
}

} // namespace

void forEachReadingOfOrgBetween(qint64 orgId, double from, double to,
                                const std::function<void(qint64, const Reading &)> &visit)
{
    if (!Database::isPostgres())
        return SqliteFast::forEachReadingOfOrgBetween(orgId, from, to, visit);
    QSqlQuery &q = Database::cached(QString::fromLatin1(SqliteFast::readingsOfOrgBetweenSql));
    q.bindValue(0, orgId);
    q.bindValue(1, from);
    q.bindValue(2, to);
    visitReadings(q, visit);
}

QHash<qint64, WindowPiece> windowPiecesOfOrg(qint64 orgId, double from, double to, bool hourly)
{
    if (!Database::isPostgres())
        return SqliteFast::windowPiecesOfOrg(orgId, from, to, hourly);
    QSqlQuery &q = Database::cached(
        QString::fromLatin1(hourly ? SqliteFast::hourlySumsSql : SqliteFast::fiveMinuteSumsSql));
    q.bindValue(0, orgId);
    q.bindValue(1, from);
    q.bindValue(2, to);
    return piecesBySite(q, from);
}

namespace {

// "AND s.id IN (the ids)", the ids bound as one JSON array: one statement for any number of
// sites, driven by the organisation's sites in id order like the fleet's statements.
QString amongSites()
{
    return Database::isPostgres()
               ? QStringLiteral("AND s.id IN (SELECT CAST(value AS BIGINT) FROM "
                                "json_array_elements_text(CAST(? AS json))) ")
               : QStringLiteral("AND s.id IN (SELECT value FROM json_each(?)) ");
}

QString idsJson(const QSet<qint64> &sites)
{
    QStringList ids;
    ids.reserve(sites.size());
    for (qint64 id : sites)
        ids.append(QString::number(id));
    return QLatin1Char('[') + ids.join(QLatin1Char(',')) + QLatin1Char(']');
}

} // namespace

void forEachReadingOfSitesBetween(qint64 orgId, const QSet<qint64> &sites, double from, double to,
                                  const std::function<void(qint64, const Reading &)> &visit)
{
    QSqlQuery &q = Database::cached(
        QStringLiteral("SELECT r.site_id, r.ts, r.ac_kw, r.load_kw, r.soc, r.batt_temp, r.soh, r.poa_w_m2, r.pr "
                       "FROM sites s JOIN readings r ON r.site_id = s.id "
                       "WHERE s.org_id = ? AND r.ts >= ? AND r.ts < ? ") +
        amongSites() + QStringLiteral("ORDER BY s.id, r.ts"));
    q.bindValue(0, orgId);
    q.bindValue(1, from);
    q.bindValue(2, to);
    q.bindValue(3, idsJson(sites));
    visitReadings(q, visit);
}

QHash<qint64, WindowPiece> windowPiecesOfSites(qint64 orgId, const QSet<qint64> &sites, double from, double to,
                                               bool hourly)
{
    const QString table = hourly ? QStringLiteral("window_1h") : QStringLiteral("window_5m");
    QSqlQuery &q = Database::cached(QStringLiteral("SELECT s.id, ") + sumColumns + QStringLiteral("FROM sites s JOIN ") +
                                    table +
                                    QStringLiteral(" w ON w.site_id = s.id "
                                                   "WHERE s.org_id = ? AND w.bucket >= ? AND w.bucket < ? ") +
                                    amongSites() + QStringLiteral("GROUP BY s.id"));
    q.bindValue(0, orgId);
    q.bindValue(1, from);
    q.bindValue(2, to);
    q.bindValue(3, idsJson(sites));
    return piecesBySite(q, from);
}

QHash<qint64, SohReading> firstSohOfSitesBetween(qint64 orgId, const QSet<qint64> &sites, double from, double to)
{
    QSqlQuery &q = Database::cached(
        QStringLiteral("SELECT s.id, r.ts, r.soh FROM sites s JOIN readings r ON r.id = (SELECT r2.id FROM "
                       "readings r2 WHERE r2.site_id = s.id AND r2.ts >= ? AND r2.ts <= ? AND r2.soh IS NOT NULL "
                       "ORDER BY r2.ts LIMIT 1) WHERE s.org_id = ? ") +
        amongSites());
    q.bindValue(0, from);
    q.bindValue(1, to);
    q.bindValue(2, orgId);
    q.bindValue(3, idsJson(sites));
    Database::exec(q);
    QHash<qint64, SohReading> soh;
    while (q.next())
        soh.insert(q.value(0).toLongLong(), {q.value(1).toDouble(), q.value(2).toDouble()});
    q.finish();
    return soh;
}

} // namespace Store
