#include "storage/store.h"

#include "storage/database.h"
#include "storage/partitions.h"
#include "storage/sqlitefast.h"
#include "storage/sqlrows.h"

#include <QVariant>

using Database::exec;
using Database::prepare;

namespace Store {

namespace {

// A null QString would be stored as NULL; an absent text is stored as the empty text.
QString text(const QString &value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

const QString userColumns =
    QStringLiteral("u.id, u.org_id, u.email, u.name, o.name, u.password_hash FROM users u "
                   "JOIN organisations o ON o.id = u.org_id ");

User userFrom(const QSqlQuery &q)
{
    User user;
    user.id = q.value(0).toLongLong();
    user.orgId = q.value(1).toLongLong();
    user.email = q.value(2).toString();
    user.name = q.value(3).toString();
    user.orgName = q.value(4).toString();
    user.passwordHash = q.value(5).toString().toUtf8();
    return user;
}

// The user picked by `where`, a clause with one placeholder that `value` fills.
std::optional<User> userWhere(const QString &where, const QVariant &value)
{
    QSqlQuery q = prepare(QStringLiteral("SELECT ") + userColumns + where);
    q.addBindValue(value);
    exec(q);
    if (!q.next())
        return std::nullopt;
    return userFrom(q);
}

const QString siteColumns =
    QStringLiteral("id, org_id, name, location, kind, dc_kw, bess_kwh, token_sealed, created_at FROM sites ");

Site siteFrom(const QSqlQuery &q)
{
    Site site;
    site.id = q.value(0).toLongLong();
    site.orgId = q.value(1).toLongLong();
    site.name = q.value(2).toString();
    site.location = q.value(3).toString();
    site.kind = q.value(4).toString();
    site.dcKw = q.value(5).toDouble();
    site.bessKwh = q.value(6).toDouble();
    site.tokenSealed = q.value(7).toString().toUtf8();
    site.createdAt = q.value(8).toDouble();
    return site;
}

QVector<Site> sitesFrom(QSqlQuery &q)
{
    exec(q);
    QVector<Site> sites;
    while (q.next())
        sites.append(siteFrom(q));
    return sites;
}

std::optional<Site> firstSiteFrom(QSqlQuery &q)
{
    const QVector<Site> sites = sitesFrom(q);
    if (sites.isEmpty())
        return std::nullopt;
    return sites.constFirst();
}

} // namespace

std::optional<qint64> organisationByName(const QString &name)
{
    QSqlQuery q = prepare(QStringLiteral("SELECT id FROM organisations WHERE name = ?"));
    q.addBindValue(name);
    exec(q);
    if (!q.next())
        return std::nullopt;
    return q.value(0).toLongLong();
}

qint64 createOrganisation(const QString &name, double now)
{
    QSqlQuery q = prepare(QStringLiteral("INSERT INTO organisations (name, created_at) VALUES (?, ?)"));
    q.addBindValue(name);
    q.addBindValue(now);
    exec(q);
    return q.lastInsertId().toLongLong();
}

qint64 createUser(qint64 orgId, const QString &email, const QString &name, const QByteArray &passwordHash,
                  double now)
{
    QSqlQuery q = prepare(QStringLiteral(
        "INSERT INTO users (org_id, email, name, password_hash, created_at) VALUES (?, ?, ?, ?, ?)"));
    q.addBindValue(orgId);
    q.addBindValue(text(email));
    q.addBindValue(text(name));
    q.addBindValue(QString::fromUtf8(passwordHash));
    q.addBindValue(now);
    exec(q);
    return q.lastInsertId().toLongLong();
}

std::optional<User> userByEmail(const QString &email)
{
    return userWhere(QStringLiteral("WHERE u.email = ?"), email);
}

std::optional<User> userById(qint64 id)
{
    return userWhere(QStringLiteral("WHERE u.id = ?"), id);
}

void setPasswordHash(qint64 userId, const QByteArray &passwordHash)
{
    QSqlQuery q = prepare(QStringLiteral("UPDATE users SET password_hash = ? WHERE id = ?"));
    q.addBindValue(QString::fromUtf8(passwordHash));
    q.addBindValue(userId);
    exec(q);
}

bool hasAnyUser()
{
    QSqlQuery q = prepare(QStringLiteral("SELECT COUNT(*) FROM users"));
    exec(q);
    return q.next() && q.value(0).toLongLong() > 0;
}

void createSession(const QByteArray &idHash, qint64 userId, double now)
{
    QSqlQuery q = prepare(
        QStringLiteral("INSERT INTO sessions (id_hash, user_id, created_at, last_seen) VALUES (?, ?, ?, ?)"));
    q.addBindValue(QString::fromLatin1(idHash));
    q.addBindValue(userId);
    q.addBindValue(now);
    q.addBindValue(now);
    exec(q);
}

std::optional<Session> sessionByHash(const QByteArray &idHash)
{
    QSqlQuery q = prepare(QStringLiteral("SELECT s.user_id, u.org_id, s.created_at, s.last_seen "
                                         "FROM sessions s JOIN users u ON u.id = s.user_id "
                                         "WHERE s.id_hash = ?"));
    q.addBindValue(QString::fromLatin1(idHash));
    exec(q);
    if (!q.next())
        return std::nullopt;
    return Session{q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toDouble(),
                   q.value(3).toDouble()};
}

void touchSession(const QByteArray &idHash, double now)
{
    QSqlQuery q = prepare(QStringLiteral("UPDATE sessions SET last_seen = ? WHERE id_hash = ?"));
    q.addBindValue(now);
    q.addBindValue(QString::fromLatin1(idHash));
    exec(q);
}

void deleteSession(const QByteArray &idHash)
{
    QSqlQuery q = prepare(QStringLiteral("DELETE FROM sessions WHERE id_hash = ?"));
    q.addBindValue(QString::fromLatin1(idHash));
    exec(q);
}

void deleteSessionsBefore(double lastSeenBefore, double createdBefore)
{
    QSqlQuery q = prepare(QStringLiteral("DELETE FROM sessions WHERE last_seen < ? OR created_at < ?"));
    q.addBindValue(lastSeenBefore);
    q.addBindValue(createdBefore);
    exec(q);
}

qint64 liveSessionCount(double lastSeenAfter, double createdAfter)
{
    QSqlQuery q =
        prepare(QStringLiteral("SELECT COUNT(*) FROM sessions WHERE last_seen >= ? AND created_at >= ?"));
    q.addBindValue(lastSeenAfter);
    q.addBindValue(createdAfter);
    exec(q);
    return q.next() ? q.value(0).toLongLong() : 0;
}

std::optional<LoginFailures> loginFailures(const QByteArray &keyHash)
{
    QSqlQuery q =
        prepare(QStringLiteral("SELECT failures, last_failure FROM login_failures WHERE key_hash = ?"));
    q.addBindValue(QString::fromLatin1(keyHash));
    exec(q);
    if (!q.next())
        return std::nullopt;
    return LoginFailures{q.value(0).toInt(), q.value(1).toDouble()};
}

void addLoginFailure(const QByteArray &keyHash, double now, double forgetBefore)
{
    QSqlQuery q = prepare(QStringLiteral(
        "INSERT INTO login_failures (key_hash, failures, last_failure) VALUES (?, 1, ?) "
        "ON CONFLICT (key_hash) DO UPDATE SET failures = CASE WHEN login_failures.last_failure < ? "
        "THEN 1 ELSE login_failures.failures + 1 END, last_failure = excluded.last_failure"));
    q.addBindValue(QString::fromLatin1(keyHash));
    q.addBindValue(now);
    q.addBindValue(forgetBefore);
    exec(q);
}

void clearLoginFailures(const QByteArray &keyHash)
{
    QSqlQuery q = prepare(QStringLiteral("DELETE FROM login_failures WHERE key_hash = ?"));
    q.addBindValue(QString::fromLatin1(keyHash));
    exec(q);
}

void deleteLoginFailuresBefore(double before)
{
    QSqlQuery q = prepare(QStringLiteral("DELETE FROM login_failures WHERE last_failure < ?"));
    q.addBindValue(before);
    exec(q);
}

AlertCounts unackedAlertCounts()
{
    QSqlQuery q = prepare(
        QStringLiteral("SELECT COALESCE(SUM(unacked_critical), 0), COALESCE(SUM(unacked_warning), 0), "
                       "COALESCE(SUM(unacked_info), 0) FROM site_state"));
    exec(q);
    AlertCounts counts;
    if (q.next()) {
        counts.critical = q.value(0).toLongLong();
        counts.warning = q.value(1).toLongLong();
        counts.info = q.value(2).toLongLong();
    }
    return counts;
}

qint64 databaseBytes()
{
    if (Database::isPostgres()) {
        QSqlQuery q = prepare(QStringLiteral("SELECT pg_database_size(current_database())"));
        exec(q);
        return q.next() ? q.value(0).toLongLong() : 0;
    }
    QSqlQuery pages = prepare(QStringLiteral("PRAGMA page_count"));
    exec(pages);
    QSqlQuery size = prepare(QStringLiteral("PRAGMA page_size"));
    exec(size);
    return pages.next() && size.next() ? pages.value(0).toLongLong() * size.value(0).toLongLong() : 0;
}

qint64 createSite(const Site &site, const QByteArray &tokenHash)
{
    QSqlQuery q = prepare(QStringLiteral(
        "INSERT INTO sites (org_id, name, location, kind, dc_kw, bess_kwh, token_hash, token_sealed, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(site.orgId);
    q.addBindValue(text(site.name));
    q.addBindValue(text(site.location));
    q.addBindValue(text(site.kind));
    q.addBindValue(site.dcKw);
    q.addBindValue(site.bessKwh);
    q.addBindValue(QString::fromLatin1(tokenHash));
    q.addBindValue(QString::fromLatin1(site.tokenSealed));
    q.addBindValue(site.createdAt);
    exec(q);
    const qint64 id = q.lastInsertId().toLongLong();
    QSqlQuery state = prepare(QStringLiteral("INSERT INTO site_state (site_id, built) VALUES (?, 1)"));
    state.addBindValue(id);
    exec(state);
    return id;
}

QVector<Site> sitesOfOrg(qint64 orgId)
{
    QSqlQuery q =
        prepare(QStringLiteral("SELECT ") + siteColumns + QStringLiteral("WHERE org_id = ? ORDER BY id"));
    q.addBindValue(orgId);
    return sitesFrom(q);
}

std::optional<Site> siteOfOrg(qint64 orgId, qint64 siteId)
{
    QSqlQuery q =
        prepare(QStringLiteral("SELECT ") + siteColumns + QStringLiteral("WHERE org_id = ? AND id = ?"));
    q.addBindValue(orgId);
    q.addBindValue(siteId);
    return firstSiteFrom(q);
}

std::optional<Site> siteByTokenHash(const QByteArray &tokenHash)
{
    QSqlQuery &q =
        Database::cached(QStringLiteral("SELECT ") + siteColumns + QStringLiteral("WHERE token_hash = ?"));
    q.bindValue(0, QString::fromLatin1(tokenHash));
    const std::optional<Site> site = firstSiteFrom(q);
    q.finish();
    return site;
}

QVector<Site> allSites()
{
    QSqlQuery q = prepare(QStringLiteral("SELECT ") + siteColumns + QStringLiteral("ORDER BY id"));
    return sitesFrom(q);
}

namespace {

const QString siteStateSelect = QString::fromLatin1(SqliteFast::siteStateSelectSql);

SiteState stateFrom(const QSqlQuery &q, int first)
{
    SiteState state;
    if (!q.value(first).isNull())
        state.latest = readingFrom(q, first);
    state.soh = optionalDouble(q.value(first + 8));
    state.sohTs = optionalDouble(q.value(first + 9));
    state.dayStart = optionalDouble(q.value(first + 10));
    state.dayEnergyKwh = q.value(first + 11).toDouble();
    state.openRules = q.value(first + 12).toInt();
    state.unackedCritical = q.value(first + 13).toInt();
    state.unackedWarning = q.value(first + 14).toInt();
    state.unackedInfo = q.value(first + 15).toInt();
    return state;
}

QVector<SiteWithState> sitesWithStateFrom(QSqlQuery &q)
{
    exec(q);
    QVector<SiteWithState> sites;
    while (q.next())
        sites.append({siteFrom(q), stateFrom(q, 9)});
    q.finish();
    return sites;
}

} // namespace

QVector<SiteWithState> sitesWithStateOfOrg(qint64 orgId)
{
    if (!Database::isPostgres())
        return SqliteFast::sitesWithStateOfOrg(orgId);
    QSqlQuery &q = Database::cached(QString::fromLatin1(SqliteFast::sitesOfOrgSql()));
    q.bindValue(0, orgId);
    return sitesWithStateFrom(q);
}

std::optional<SiteWithState> siteWithStateOfOrg(qint64 orgId, qint64 siteId)
{
    QSqlQuery &q = Database::cached(siteStateSelect +
                                    QStringLiteral("WHERE s.org_id = ? AND s.id = ?"));
    q.bindValue(0, orgId);
    q.bindValue(1, siteId);
    const QVector<SiteWithState> sites = sitesWithStateFrom(q);
    if (sites.isEmpty())
        return std::nullopt;
    return sites.constFirst();
}

QVector<SiteWithState> allSitesWithState()
{
    QSqlQuery q = prepare(siteStateSelect + QStringLiteral("ORDER BY s.id"));
    return sitesWithStateFrom(q);
}

QVector<qint64> sitesWithoutState()
{
    QSqlQuery q =
        prepare(QStringLiteral("SELECT s.id FROM sites s LEFT JOIN site_state st ON st.site_id = s.id "
                               "WHERE st.built IS NULL OR st.built = 0 ORDER BY s.id"));
    exec(q);
    QVector<qint64> ids;
    while (q.next())
        ids.append(q.value(0).toLongLong());
    return ids;
}

SiteState siteState(qint64 siteId)
{
    if (!Database::isPostgres())
        return SqliteFast::siteState(siteId);
    QSqlQuery &q = Database::cached(QString::fromLatin1(SqliteFast::siteStateOfSiteSql()));
    q.bindValue(0, siteId);
    const QVector<SiteWithState> sites = sitesWithStateFrom(q);
    return sites.isEmpty() ? SiteState() : sites.constFirst().state;
}

void saveSiteState(qint64 siteId, const SiteState &state)
{
    if (!Database::isPostgres())
        return SqliteFast::saveSiteState(siteId, state);
    QSqlQuery &q = Database::cached(QString::fromLatin1(SqliteFast::saveSiteStateSql));
    const std::optional<Reading> &r = state.latest;
    const QVariant none;
    q.bindValue(0, siteId);
    q.bindValue(1, r ? QVariant(r->ts) : none);
    q.bindValue(2, r ? QVariant(r->acKw) : none);
    q.bindValue(3, r ? nullable(r->loadKw) : none);
    q.bindValue(4, r ? nullable(r->soc) : none);
    q.bindValue(5, r ? nullable(r->battTemp) : none);
    q.bindValue(6, r ? nullable(r->soh) : none);
    q.bindValue(7, r ? nullable(r->poaWm2) : none);
    q.bindValue(8, r ? nullable(r->pr) : none);
    q.bindValue(9, nullable(state.soh));
    q.bindValue(10, nullable(state.sohTs));
    q.bindValue(11, nullable(state.dayStart));
    q.bindValue(12, state.dayEnergyKwh);
    q.bindValue(13, state.openRules);
    q.bindValue(14, state.unackedCritical);
    q.bindValue(15, state.unackedWarning);
    q.bindValue(16, state.unackedInfo);
    exec(q);
    q.finish();
}

void addUnacked(qint64 siteId, const QString &severity, int delta)
{
    QSqlQuery &q = Database::cached(QStringLiteral(
        "UPDATE site_state SET "
        "unacked_critical = unacked_critical + CASE WHEN ? = 'critical' THEN ? ELSE 0 END, "
        "unacked_warning = unacked_warning + CASE WHEN ? = 'warning' THEN ? ELSE 0 END, "
        "unacked_info = unacked_info + CASE WHEN ? = 'info' THEN ? ELSE 0 END WHERE site_id = ?"));
    for (int i = 0; i < 3; ++i) {
        q.bindValue(2 * i, severity);
        q.bindValue(2 * i + 1, delta);
    }
    q.bindValue(6, siteId);
    exec(q);
    q.finish();
}

void countAlerts(qint64 siteId, const std::function<int(const QString &rule)> &ruleBit, SiteState *state)
{
    QSqlQuery q = prepare(QStringLiteral("SELECT rule, severity, acked, cleared_ts FROM alerts "
                                         "WHERE site_id = ? AND (acked = 0 OR cleared_ts IS NULL)"));
    q.addBindValue(siteId);
    exec(q);
    state->openRules = 0;
    state->unackedCritical = state->unackedWarning = state->unackedInfo = 0;
    while (q.next()) {
        if (q.value(3).isNull())
            state->openRules |= ruleBit(q.value(0).toString());
        if (q.value(2).toInt() != 0)
            continue;
        const QString severity = q.value(1).toString();
        if (severity == QLatin1String("critical"))
            ++state->unackedCritical;
        else if (severity == QLatin1String("warning"))
            ++state->unackedWarning;
        else if (severity == QLatin1String("info"))
            ++state->unackedInfo;
    }
}

QVector<Reading> insertNewReadings(qint64 siteId, const QVector<Reading> &readings)
{
    if (!Database::isPostgres())
        return SqliteFast::insertNewReadings(siteId, readings);
    Partitions::ensureFor(readings);
    QSqlQuery &q = Database::cached(QString::fromLatin1(SqliteFast::insertReadingSql));
    QVector<Reading> inserted;
    for (const Reading &r : readings) {
        q.bindValue(0, siteId);
        q.bindValue(1, r.ts);
        q.bindValue(2, r.acKw);
        q.bindValue(3, nullable(r.loadKw));
        q.bindValue(4, nullable(r.soc));
        q.bindValue(5, nullable(r.battTemp));
        q.bindValue(6, nullable(r.soh));
        q.bindValue(7, nullable(r.poaWm2));
        q.bindValue(8, nullable(r.pr));
        exec(q);
        if (q.numRowsAffected() > 0)
            inserted.append(r);
        q.finish();
    }
    return inserted;
}

void insertReadings(qint64 siteId, const QVector<Reading> &readings)
{
    insertNewReadings(siteId, readings);
}

void addToRollups(qint64 siteId, const QVector<Rollup> &rollups)
{
    if (!Database::isPostgres()) {
        SqliteFast::addToRollups(siteId, rollups);
        return;
    }
    QSqlQuery &q = Database::cached(QString::fromLatin1(SqliteFast::addRollupSql));
    for (const Rollup &r : rollups) {
        q.bindValue(0, siteId);
        q.bindValue(1, r.bucket);
        q.bindValue(2, r.n);
        q.bindValue(3, r.acKwSum);
        q.bindValue(4, r.loadKwN);
        q.bindValue(5, r.loadKwSum);
        q.bindValue(6, r.socN);
        q.bindValue(7, r.socSum);
        exec(q);
        q.finish();
    }
}

QVector<Rollup> rollups(qint64 siteId, double from, double to)
{
    QSqlQuery &q = Database::cached(
        QStringLiteral("SELECT bucket, n, ac_kw_sum, load_kw_n, load_kw_sum, soc_n, soc_sum FROM readings_5m "
                       "WHERE site_id = ? AND bucket >= ? AND bucket < ? ORDER BY bucket"));
    q.bindValue(0, siteId);
    q.bindValue(1, from);
    q.bindValue(2, to);
    exec(q);
    QVector<Rollup> result;
    while (q.next()) {
        result.append({q.value(0).toDouble(), q.value(1).toLongLong(), q.value(2).toDouble(),
                       q.value(3).toLongLong(), q.value(4).toDouble(), q.value(5).toLongLong(),
                       q.value(6).toDouble()});
    }
    q.finish();
    return result;
}

int deleteReadingsBefore(double before, int limit)
{
    if (Database::isPostgres()) {
        // Whole months go with their partition; the rest row by row, by the unique key.
        Partitions::dropBefore(before);
        QSqlQuery q = prepare(QStringLiteral("DELETE FROM readings WHERE (site_id, ts) IN "
                                             "(SELECT site_id, ts FROM readings WHERE ts < ? LIMIT ?)"));
        q.addBindValue(before);
        q.addBindValue(limit);
        exec(q);
        return q.numRowsAffected();
    }
    // Through readings_site_ts, site by site, so no index on the time alone is needed.
    QSqlQuery q = prepare(QStringLiteral(
        "DELETE FROM readings WHERE id IN (SELECT r.id FROM sites s JOIN readings r ON r.site_id = s.id "
        "WHERE r.ts < ? LIMIT ?)"));
    q.addBindValue(before);
    q.addBindValue(limit);
    exec(q);
    return q.numRowsAffected();
}

std::optional<Reading> latestReading(qint64 siteId)
{
    QSqlQuery q = prepare(QStringLiteral("SELECT ") + readingColumns +
                          QStringLiteral(" FROM readings WHERE site_id = ? ORDER BY ts DESC LIMIT 1"));
    q.addBindValue(siteId);
    exec(q);
    if (!q.next())
        return std::nullopt;
    return readingFrom(q, 0);
}

std::optional<Reading> latestReadingWithSoh(qint64 siteId)
{
    QSqlQuery q = prepare(QStringLiteral("SELECT ") + readingColumns +
                          QStringLiteral(" FROM readings WHERE site_id = ? AND soh IS NOT NULL "
                                         "ORDER BY ts DESC LIMIT 1"));
    q.addBindValue(siteId);
    exec(q);
    if (!q.next())
        return std::nullopt;
    return readingFrom(q, 0);
}

QVector<Reading> readings(qint64 siteId, double from, double to)
{
    QSqlQuery &q = Database::cached(QStringLiteral("SELECT ") + readingColumns +
                                    QStringLiteral(" FROM readings WHERE site_id = ? AND ts >= ? AND ts <= ? "
                                                   "ORDER BY ts"));
    q.bindValue(0, siteId);
    q.bindValue(1, from);
    q.bindValue(2, to);
    exec(q);
    QVector<Reading> result;
    while (q.next())
        result.append(readingFrom(q, 0));
    q.finish();
    return result;
}

void forEachReadingOfOrg(qint64 orgId, double from, const std::function<bool(qint64, const Reading &)> &visit)
{
    QSqlQuery &q = Database::cached(
        QStringLiteral("SELECT r.site_id, r.ts, r.ac_kw, r.load_kw, r.soc, r.batt_temp, r.soh, "
                       "r.poa_w_m2, r.pr FROM readings r JOIN sites s ON s.id = r.site_id "
                       "WHERE s.org_id = ? AND r.ts >= ? ORDER BY s.id, r.ts"));
    q.bindValue(0, orgId);
    q.bindValue(1, from);
    exec(q);
    while (q.next()) {
        if (!visit(q.value(0).toLongLong(), readingFrom(q, 1)))
            break;
    }
    q.finish();
}

QVector<SeriesPoint> bucketedSeries(qint64 siteId, double from, double to, int bucketSeconds)
{
    QSqlQuery q = prepare(QStringLiteral("SELECT FLOOR(ts / ?) AS bucket, AVG(ac_kw), AVG(load_kw), AVG(soc) "
                                         "FROM readings WHERE site_id = ? AND ts >= ? AND ts <= ? "
                                         "GROUP BY bucket ORDER BY bucket"));
    q.setForwardOnly(true);
    q.addBindValue(double(bucketSeconds));
    q.addBindValue(siteId);
    q.addBindValue(from);
    q.addBindValue(to);
    exec(q);
    QVector<SeriesPoint> points;
    while (q.next()) {
        SeriesPoint p;
        p.ts = q.value(0).toDouble() * bucketSeconds;
        p.acKw = q.value(1).toDouble();
        p.loadKw = optionalDouble(q.value(2));
        p.soc = optionalDouble(q.value(3));
        points.append(p);
    }
    return points;
}

qint64 raiseAlert(qint64 siteId, const QString &rule, const QString &severity, const QString &message,
                  double now)
{
    QSqlQuery &q = Database::cached(QStringLiteral(
        "INSERT INTO alerts (site_id, rule, severity, message, ts, acked) VALUES (?, ?, ?, ?, ?, 0)"));
    q.bindValue(0, siteId);
    q.bindValue(1, rule);
    q.bindValue(2, severity);
    q.bindValue(3, message);
    q.bindValue(4, now);
    exec(q);
    const qint64 id = q.lastInsertId().toLongLong();
    q.finish();
    return id;
}

std::optional<qint64> clearOpenAlert(qint64 siteId, const QString &rule, double now)
{
    QSqlQuery &open = Database::cached(
        QStringLiteral("SELECT id FROM alerts WHERE site_id = ? AND rule = ? AND cleared_ts IS NULL"));
    open.bindValue(0, siteId);
    open.bindValue(1, rule);
    exec(open);
    const std::optional<qint64> id = open.next() ? std::optional<qint64>(open.value(0).toLongLong()) : std::nullopt;
    open.finish();
    if (!id)
        return std::nullopt;
    QSqlQuery &q = Database::cached(QStringLiteral("UPDATE alerts SET cleared_ts = ? WHERE id = ?"));
    q.bindValue(0, now);
    q.bindValue(1, *id);
    exec(q);
    q.finish();
    return id;
}

namespace {

// CROSS JOIN keeps alerts the outer loop, so that the newest-first list walks alerts_ts
// instead of sorting the organisation's alerts.
const QString alertColumns =
    QStringLiteral("a.id, a.site_id, s.name, a.rule, a.severity, a.message, a.ts, a.acked, a.cleared_ts, "
                   "a.acked_by, (SELECT u.name FROM users u WHERE u.id = a.acked_by), a.acked_at "
                   "FROM alerts a CROSS JOIN sites s WHERE s.id = a.site_id AND ");

Alert alertFrom(const QSqlQuery &q)
{
    Alert a;
    a.id = q.value(0).toLongLong();
    a.siteId = q.value(1).toLongLong();
    a.siteName = q.value(2).toString();
    a.rule = q.value(3).toString();
    a.severity = q.value(4).toString();
    a.message = q.value(5).toString();
    a.ts = q.value(6).toDouble();
    a.acked = q.value(7).toInt() != 0;
    a.clearedTs = optionalDouble(q.value(8));
    if (!q.value(9).isNull())
        a.ackedBy = q.value(9).toLongLong();
    a.ackedByName = q.value(10).toString();
    a.ackedAt = optionalDouble(q.value(11));
    return a;
}

} // namespace

QVector<Alert> alertsOfOrg(qint64 orgId, int limit)
{
    QVector<Alert> alerts;
    forEachAlertOfOrg(orgId, [&alerts, limit](const Alert &alert) {
        if (alerts.size() < limit)
            alerts.append(alert);
        return alerts.size() < limit;
    });
    return alerts;
}

void forEachAlertOfOrg(qint64 orgId, const std::function<bool(const Alert &)> &visit)
{
    // Walks alerts_ts backwards, so the newest come first without sorting them all.
    QSqlQuery &q = Database::cached(QStringLiteral("SELECT ") + alertColumns +
                                    QStringLiteral("s.org_id = ? ORDER BY a.ts DESC, a.id DESC"));
    q.bindValue(0, orgId);
    exec(q);
    while (q.next()) {
        if (!visit(alertFrom(q)))
            break;
    }
    q.finish();
}

std::optional<Alert> alertOfOrg(qint64 orgId, qint64 alertId)
{
    QSqlQuery q =
        prepare(QStringLiteral("SELECT ") + alertColumns + QStringLiteral("s.org_id = ? AND a.id = ?"));
    q.addBindValue(orgId);
    q.addBindValue(alertId);
    exec(q);
    if (!q.next())
        return std::nullopt;
    return alertFrom(q);
}

void ackAlert(qint64 alertId, qint64 userId, double now)
{
    QSqlQuery q = prepare(QStringLiteral("UPDATE alerts SET acked = 1, acked_by = ?, acked_at = ? WHERE id = ?"));
    q.addBindValue(userId > 0 ? QVariant(userId) : QVariant(QMetaType::fromType<qint64>()));
    q.addBindValue(now);
    q.addBindValue(alertId);
    exec(q);
}

std::optional<QString> meta(const QString &key)
{
    QSqlQuery q = prepare(QStringLiteral("SELECT value FROM meta WHERE key = ?"));
    q.addBindValue(key);
    exec(q);
    if (!q.next())
        return std::nullopt;
    return q.value(0).toString();
}

void setMeta(const QString &key, const QString &value)
{
    QSqlQuery q = prepare(QStringLiteral("INSERT INTO meta (key, value) VALUES (?, ?) "
                                         "ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
    q.addBindValue(key);
    q.addBindValue(value);
    exec(q);
}

} // namespace Store
