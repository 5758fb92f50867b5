#include "storage/analyticsqueries.h"

#include "storage/query.h"
#include "storage/rows.h"
#include "storage/sqltext.h"

#include <QSet>

#include <cmath>

namespace Store {

namespace {

// The oldest reading with a state of health per site of the organisation; the caller adds the
// clause that picks the sites. The reading is found again by its key (site, time) through
// readings_site_ts: PostgreSQL has no index on readings.id, and joining on it hashed every
// stored reading, so the statement grew with the history kept.
const QByteArray firstSohOfOrgSql =
    "SELECT s.id, r.ts, r.soh FROM sites s JOIN readings r ON r.site_id = s.id AND r.ts = (SELECT r2.ts "
    "FROM readings r2 WHERE r2.site_id = s.id AND r2.ts >= ? AND r2.ts <= ? AND r2.soh IS NOT NULL "
    "ORDER BY r2.ts LIMIT 1) WHERE s.org_id = ? ";

// "AND s.id IN (the ids)", the ids bound as one JSON array: one statement for any number of
// sites, driven by the organisation's sites in id order like the fleet's statements.
const QByteArray amongSitesSqlite = "AND s.id IN (SELECT value FROM json_each(?)) ";
const QByteArray amongSitesPostgres =
    "AND s.id IN (SELECT CAST(value AS BIGINT) FROM json_array_elements_text(CAST(? AS json))) ";

// A statement that narrows to some sites, written for each database.
Sql::Text amongSites(const std::function<QByteArray(const QByteArray &)> &sql)
{
    return Sql::Text(sql(amongSitesSqlite), sql(amongSitesPostgres));
}

QString idsJson(const QSet<qint64> &sites)
{
    QStringList ids;
    ids.reserve(sites.size());
    for (qint64 id : sites)
        ids.append(QString::number(id));
    return QLatin1Char('[') + ids.join(QLatin1Char(',')) + QLatin1Char(']');
}

// Runs a bound statement of (site id, time, state of health) rows.
QHash<qint64, SohReading> sohBySite(Sql::Query &q)
{
    q->execute();
    QHash<qint64, SohReading> soh;
    while (q->next())
        soh.insert(q->integer(0), {q->real(1), q->real(2)});
    return soh;
}

// Runs a bound statement of (site id, summed piece) rows.
QHash<qint64, WindowPiece> piecesBySite(Sql::Query &q, double from)
{
    q->execute();
    QHash<qint64, WindowPiece> pieces;
    while (q->next())
        pieces.insert(q->integer(0), pieceFrom(*q, from));
    return pieces;
}

// Runs a bound statement of (site id, piece columns, bucket) rows, oldest first per site.
QHash<qint64, QVector<WindowPiece>> bucketsBySite(Sql::Query &q)
{
    q->executeStreamed();
    QHash<qint64, QVector<WindowPiece>> pieces;
    qint64 siteId = 0;
    QVector<WindowPiece> *ofSite = nullptr;
    while (q->next()) {
        const qint64 id = q->integer(0);
        if (!ofSite || id != siteId) {
            siteId = id;
            ofSite = &pieces[id];
        }
        ofSite->append(pieceFrom(*q, q->real(11)));
    }
    return pieces;
}

// Runs a bound statement of (site id, reading columns) rows.
void visitReadings(Sql::Query &q, const std::function<void(qint64, const Reading &)> &visit)
{
    q->executeStreamed();
    while (q->next())
        visit(q->integer(0), readingFrom(*q, 1));
}

// Binds the organisation and the stretch of an "of the organisation" statement.
void bindOrgBetween(Sql::Statement &q, qint64 orgId, double from, double to)
{
    q.bind(0, orgId);
    q.bind(1, from);
    q.bind(2, to);
}

// Binds the stretch and the organisation of a first-SoH statement.
void bindSohBetween(Sql::Statement &q, qint64 orgId, double from, double to)
{
    q.bind(0, from);
    q.bind(1, to);
    q.bind(2, orgId);
}

} // namespace

QHash<qint64, SohReading> firstSohOfOrgBetween(qint64 orgId, double from, double to)
{
    // One index probe per site through readings_site_ts, in a single statement.
    static const Sql::Text sql(firstSohOfOrgSql + "AND s.bess_kwh > 0");
    Sql::Query q = Sql::cached(sql);
    bindSohBetween(*q, orgId, from, to);
    return sohBySite(q);
}

void forEachReadingOfOrgBetween(qint64 orgId, double from, double to,
                                const std::function<void(qint64, const Reading &)> &visit)
{
    static const Sql::Text sql(SqlText::readingsOfOrgBetweenSql());
    Sql::Query q = Sql::cached(sql);
    bindOrgBetween(*q, orgId, from, to);
    visitReadings(q, visit);
}

QHash<qint64, WindowPiece> windowPiecesOfOrg(qint64 orgId, double from, double to, bool hourly)
{
    static const Sql::Text hourlySql(SqlText::windowSumsSql(true));
    static const Sql::Text fiveMinuteSql(SqlText::windowSumsSql(false));
    Sql::Query q = Sql::cached(hourly ? hourlySql : fiveMinuteSql);
    bindOrgBetween(*q, orgId, from, to);
    return piecesBySite(q, from);
}

QHash<qint64, QVector<WindowPiece>> fiveMinutePiecesOfOrg(qint64 orgId, double from, double to)
{
    static const Sql::Text sql(SqlText::fiveMinutePiecesSql());
    Sql::Query q = Sql::cached(sql);
    bindOrgBetween(*q, orgId, from, to);
    return bucketsBySite(q);
}

void forEachReadingOfSitesBetween(qint64 orgId, const QSet<qint64> &sites, double from, double to,
                                  const std::function<void(qint64, const Reading &)> &visit)
{
    static const Sql::Text sql = amongSites(&SqlText::readingsOfOrgBetweenSql);
    Sql::Query q = Sql::cached(sql);
    bindOrgBetween(*q, orgId, from, to);
    q->bind(3, idsJson(sites));
    visitReadings(q, visit);
}

QHash<qint64, WindowPiece> windowPiecesOfSites(qint64 orgId, const QSet<qint64> &sites, double from,
                                               double to, bool hourly)
{
    static const Sql::Text hourlySql =
        amongSites([](const QByteArray &among) { return SqlText::windowSumsSql(true, among); });
    static const Sql::Text fiveMinuteSql =
        amongSites([](const QByteArray &among) { return SqlText::windowSumsSql(false, among); });
    Sql::Query q = Sql::cached(hourly ? hourlySql : fiveMinuteSql);
    bindOrgBetween(*q, orgId, from, to);
    q->bind(3, idsJson(sites));
    return piecesBySite(q, from);
}

QHash<qint64, SohReading> firstSohOfSitesBetween(qint64 orgId, const QSet<qint64> &sites, double from,
                                                 double to)
{
    static const Sql::Text sql = amongSites([](const QByteArray &among) { return firstSohOfOrgSql + among; });
    Sql::Query q = Sql::cached(sql);
    bindSohBetween(*q, orgId, from, to);
    q->bind(3, idsJson(sites));
    return sohBySite(q);
}

QHash<qint64, QVector<WindowPiece>> fiveMinutePiecesOfSites(qint64 orgId, const QSet<qint64> &sites, double from,
                                                            double to)
{
    static const Sql::Text sql = amongSites(&SqlText::fiveMinutePiecesSql);
    Sql::Query q = Sql::cached(sql);
    bindOrgBetween(*q, orgId, from, to);
    q->bind(3, idsJson(sites));
    return bucketsBySite(q);
}

} // namespace Store
