#include "storage/analyticsqueries.h"

#include "storage/database.h"
#include "storage/sqlitefast.h"
#include "storage/sqlrows.h"

#include <QSet>
#include <QVariant>

#include <cmath>

namespace Store {

namespace {

// The oldest reading with a state of health per site of the organisation; the caller adds the
// clause that picks the sites.
const QString firstSohOfOrgSql = QStringLiteral(
    "SELECT s.id, r.ts, r.soh FROM sites s JOIN readings r ON r.id = (SELECT r2.id FROM readings r2 "
    "WHERE r2.site_id = s.id AND r2.ts >= ? AND r2.ts <= ? AND r2.soh IS NOT NULL ORDER BY r2.ts LIMIT 1) "
    "WHERE s.org_id = ? ");

// Runs a bound statement of (site id, time, state of health) rows.
QHash<qint64, SohReading> sohBySite(QSqlQuery &q)
{
    Database::exec(q);
    QHash<qint64, SohReading> soh;
    while (q.next())
        soh.insert(q.value(0).toLongLong(), {q.value(1).toDouble(), q.value(2).toDouble()});
    q.finish();
    return soh;
}

} // namespace

QHash<qint64, SohReading> firstSohOfOrgBetween(qint64 orgId, double from, double to)
{
    // One index probe per site through readings_site_ts, in a single statement.
    QSqlQuery &q = Database::cached(firstSohOfOrgSql + QStringLiteral("AND s.bess_kwh > 0"));
    q.bindValue(0, from);
    q.bindValue(1, to);
    q.bindValue(2, orgId);
    return sohBySite(q);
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
    QSqlQuery &q = Database::cached(QString::fromLatin1(SqliteFast::sumWindowHourSql()));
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
        QSqlQuery &q = Database::cached(QString::fromLatin1(SqliteFast::addWindowPieceSql()));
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
    QSqlQuery &q = Database::cached(QString::fromLatin1(SqliteFast::replaceWindowPieceSql()));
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

namespace {

// Binds the organisation and the stretch of an "of the organisation" statement.
void bindOrgBetween(QSqlQuery &q, qint64 orgId, double from, double to)
{
    q.bindValue(0, orgId);
    q.bindValue(1, from);
    q.bindValue(2, to);
}

// "AND s.id IN (the ids)", the ids bound as one JSON array: one statement for any number of
// sites, driven by the organisation's sites in id order like the fleet's statements.
QByteArray amongSites()
{
    return Database::isPostgres() ? QByteArrayLiteral("AND s.id IN (SELECT CAST(value AS BIGINT) FROM "
                                                      "json_array_elements_text(CAST(? AS json))) ")
                                  : QByteArrayLiteral("AND s.id IN (SELECT value FROM json_each(?)) ");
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

void forEachReadingOfOrgBetween(qint64 orgId, double from, double to,
                                const std::function<void(qint64, const Reading &)> &visit)
{
    if (!Database::isPostgres())
        return SqliteFast::forEachReadingOfOrgBetween(orgId, from, to, visit);
    QSqlQuery &q = Database::cached(QString::fromLatin1(SqliteFast::readingsOfOrgBetweenSql()));
    bindOrgBetween(q, orgId, from, to);
    visitReadings(q, visit);
}

QHash<qint64, WindowPiece> windowPiecesOfOrg(qint64 orgId, double from, double to, bool hourly)
{
    if (!Database::isPostgres())
        return SqliteFast::windowPiecesOfOrg(orgId, from, to, hourly);
    QSqlQuery &q = Database::cached(QString::fromLatin1(SqliteFast::windowSumsSql(hourly)));
    bindOrgBetween(q, orgId, from, to);
    return piecesBySite(q, from);
}

void forEachReadingOfSitesBetween(qint64 orgId, const QSet<qint64> &sites, double from, double to,
                                  const std::function<void(qint64, const Reading &)> &visit)
{
    QSqlQuery &q = Database::cached(QString::fromLatin1(SqliteFast::readingsOfOrgBetweenSql(amongSites())));
    bindOrgBetween(q, orgId, from, to);
    q.bindValue(3, idsJson(sites));
    visitReadings(q, visit);
}

QHash<qint64, WindowPiece> windowPiecesOfSites(qint64 orgId, const QSet<qint64> &sites, double from,
                                               double to, bool hourly)
{
    QSqlQuery &q = Database::cached(QString::fromLatin1(SqliteFast::windowSumsSql(hourly, amongSites())));
    bindOrgBetween(q, orgId, from, to);
    q.bindValue(3, idsJson(sites));
    return piecesBySite(q, from);
}

QHash<qint64, SohReading> firstSohOfSitesBetween(qint64 orgId, const QSet<qint64> &sites, double from,
                                                 double to)
{
    QSqlQuery &q = Database::cached(firstSohOfOrgSql + QString::fromLatin1(amongSites()));
    q.bindValue(0, from);
    q.bindValue(1, to);
    q.bindValue(2, orgId);
    q.bindValue(3, idsJson(sites));
    return sohBySite(q);
}

} // namespace Store
