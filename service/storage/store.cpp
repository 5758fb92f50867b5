#include "storage/store.h"

#include "storage/database.h"

#include <QVariant>

using Database::exec;
using Database::prepare;

namespace Store {

namespace {

QVariant nullable(const std::optional<double> &value)
{
    return value ? QVariant(*value) : QVariant();
}

// A null QString would be stored as NULL; an absent text is stored as the empty text.
QString text(const QString &value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

std::optional<double> optionalDouble(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    return value.toDouble();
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

const QString readingColumns = QStringLiteral("ts, ac_kw, load_kw, soc, batt_temp, soh, poa_w_m2, pr");

// Reads the reading columns starting at `first`.
Reading readingFrom(const QSqlQuery &q, int first)
{
    Reading r;
    r.ts = q.value(first).toDouble();
    r.acKw = q.value(first + 1).toDouble();
    r.loadKw = optionalDouble(q.value(first + 2));
    r.soc = optionalDouble(q.value(first + 3));
    r.battTemp = optionalDouble(q.value(first + 4));
    r.soh = optionalDouble(q.value(first + 5));
    r.poaWm2 = optionalDouble(q.value(first + 6));
    r.pr = optionalDouble(q.value(first + 7));
    return r;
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
    return q.lastInsertId().toLongLong();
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
    QSqlQuery q = prepare(QStringLiteral("SELECT ") + siteColumns + QStringLiteral("WHERE token_hash = ?"));
    q.addBindValue(QString::fromLatin1(tokenHash));
    return firstSiteFrom(q);
}

QVector<Site> allSites()
{
    QSqlQuery q = prepare(QStringLiteral("SELECT ") + siteColumns + QStringLiteral("ORDER BY id"));
    return sitesFrom(q);
}

void insertReadings(qint64 siteId, const QVector<Reading> &readings)
{
    QSqlQuery q = prepare(QStringLiteral("INSERT INTO readings (site_id, ") + readingColumns +
                          QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (const Reading &r : readings) {
        q.addBindValue(siteId);
        q.addBindValue(r.ts);
        q.addBindValue(r.acKw);
        q.addBindValue(nullable(r.loadKw));
        q.addBindValue(nullable(r.soc));
        q.addBindValue(nullable(r.battTemp));
        q.addBindValue(nullable(r.soh));
        q.addBindValue(nullable(r.poaWm2));
        q.addBindValue(nullable(r.pr));
        exec(q);
    }
}

std::optional<Reading> latestReading(qint64 siteId)
{
    QSqlQuery q =
        prepare(QStringLiteral("SELECT ") + readingColumns +
                QStringLiteral(" FROM readings WHERE site_id = ? ORDER BY ts DESC, id DESC LIMIT 1"));
    q.addBindValue(siteId);
    exec(q);
    if (!q.next())
        return std::nullopt;
    return readingFrom(q, 0);
}

QVector<Reading> readings(qint64 siteId, double from, double to)
{
    QSqlQuery q = prepare(QStringLiteral("SELECT ") + readingColumns +
                          QStringLiteral(" FROM readings WHERE site_id = ? AND ts >= ? AND ts <= ? "
                                         "ORDER BY ts, id"));
    q.setForwardOnly(true);
    q.addBindValue(siteId);
    q.addBindValue(from);
    q.addBindValue(to);
    exec(q);
    QVector<Reading> result;
    while (q.next())
        result.append(readingFrom(q, 0));
    return result;
}

void forEachReadingOfOrg(qint64 orgId, double from, const std::function<void(qint64, const Reading &)> &visit)
{
    QSqlQuery q =
        prepare(QStringLiteral("SELECT r.site_id, r.ts, r.ac_kw, r.load_kw, r.soc, r.batt_temp, r.soh, "
                               "r.poa_w_m2, r.pr FROM readings r JOIN sites s ON s.id = r.site_id "
                               "WHERE s.org_id = ? AND r.ts >= ? ORDER BY r.site_id, r.ts, r.id"));
    q.setForwardOnly(true);
    q.addBindValue(orgId);
    q.addBindValue(from);
    exec(q);
    while (q.next())
        visit(q.value(0).toLongLong(), readingFrom(q, 1));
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

QHash<qint64, double> energyKwhBySite(qint64 orgId, double from, double to, double maxGapSeconds)
{
    QSqlQuery q = prepare(QStringLiteral(
        "SELECT site_id, SUM(CASE WHEN ts - prev_ts <= ? THEN (ts - prev_ts) * (ac_kw + prev_ac) / 2 ELSE 0 "
        "END) "
        "FROM (SELECT r.site_id, r.ts, r.ac_kw, LAG(r.ts) OVER w AS prev_ts, LAG(r.ac_kw) OVER w AS prev_ac "
        "      FROM readings r JOIN sites s ON s.id = r.site_id "
        "      WHERE s.org_id = ? AND r.ts >= ? AND r.ts <= ? "
        "      WINDOW w AS (PARTITION BY r.site_id ORDER BY r.ts, r.id)) AS pairs "
        "WHERE prev_ts IS NOT NULL GROUP BY site_id"));
    q.addBindValue(maxGapSeconds);
    q.addBindValue(orgId);
    q.addBindValue(from);
    q.addBindValue(to);
    exec(q);
    QHash<qint64, double> energy;
    while (q.next())
        energy.insert(q.value(0).toLongLong(), q.value(1).toDouble() / 3600.0);
    return energy;
}

std::optional<Alert> openAlert(qint64 siteId, const QString &rule)
{
    QSqlQuery q = prepare(QStringLiteral("SELECT id, severity, message, ts, acked FROM alerts "
                                         "WHERE site_id = ? AND rule = ? AND cleared_ts IS NULL"));
    q.addBindValue(siteId);
    q.addBindValue(rule);
    exec(q);
    if (!q.next())
        return std::nullopt;
    Alert alert;
    alert.id = q.value(0).toLongLong();
    alert.siteId = siteId;
    alert.rule = rule;
    alert.severity = q.value(1).toString();
    alert.message = q.value(2).toString();
    alert.ts = q.value(3).toDouble();
    alert.acked = q.value(4).toInt() != 0;
    return alert;
}

qint64 raiseAlert(qint64 siteId, const QString &rule, const QString &severity, const QString &message,
                  double now)
{
    QSqlQuery q = prepare(QStringLiteral(
        "INSERT INTO alerts (site_id, rule, severity, message, ts, acked) VALUES (?, ?, ?, ?, ?, 0)"));
    q.addBindValue(siteId);
    q.addBindValue(rule);
    q.addBindValue(severity);
    q.addBindValue(message);
    q.addBindValue(now);
    exec(q);
    return q.lastInsertId().toLongLong();
}

void clearAlert(qint64 alertId, double now)
{
    QSqlQuery q = prepare(QStringLiteral("UPDATE alerts SET cleared_ts = ? WHERE id = ?"));
    q.addBindValue(now);
    q.addBindValue(alertId);
    exec(q);
}

QVector<Alert> alertsOfOrg(qint64 orgId, int limit)
{
    QSqlQuery q = prepare(QStringLiteral(
        "SELECT a.id, a.site_id, s.name, a.rule, a.severity, a.message, a.ts, a.acked, a.cleared_ts "
        "FROM alerts a JOIN sites s ON s.id = a.site_id WHERE s.org_id = ? "
        "ORDER BY a.ts DESC, a.id DESC LIMIT ?"));
    q.addBindValue(orgId);
    q.addBindValue(limit);
    exec(q);
    QVector<Alert> alerts;
    while (q.next()) {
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
        alerts.append(a);
    }
    return alerts;
}

bool ackAlert(qint64 orgId, qint64 alertId)
{
    QSqlQuery q = prepare(QStringLiteral(
        "UPDATE alerts SET acked = 1 WHERE id = ? AND site_id IN (SELECT id FROM sites WHERE org_id = ?)"));
    q.addBindValue(alertId);
    q.addBindValue(orgId);
    exec(q);
    return q.numRowsAffected() > 0;
}

int unackedAlertCount(qint64 orgId)
{
    QSqlQuery q = prepare(QStringLiteral("SELECT COUNT(*) FROM alerts a JOIN sites s ON s.id = a.site_id "
                                         "WHERE s.org_id = ? AND a.acked = 0"));
    q.addBindValue(orgId);
    exec(q);
    return q.next() ? q.value(0).toInt() : 0;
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
