/*
 * Store functions for alerts. raiseAlert and clearOpenAlert are the rules' write path and use
 * statements cached across calls, while the list, lookup and acknowledge functions serve
 * operators. Every read goes through one shared SELECT that joins the site for its name and
 * filters on the site's organisation. alertFrom reads the columns by position in that SELECT's
 * order.
 */
#include "storage/query.h"
#include "storage/rows.h"
#include "storage/store.h"

// Alerts: raised and cleared by the rules, listed and acknowledged by operators.
namespace Store {

namespace {

// CROSS JOIN keeps alerts the outer loop, so that the newest-first list walks alerts_ts
// instead of sorting the organisation's alerts.
const QByteArray alertSelect =
    "SELECT a.id, a.site_id, s.name, a.rule, a.severity, a.message, a.ts, a.acked, a.cleared_ts, "
    "a.acked_by, (SELECT u.name FROM users u WHERE u.id = a.acked_by), a.acked_at "
    "FROM alerts a CROSS JOIN sites s WHERE s.id = a.site_id AND ";

// acked_by, cleared_ts and acked_at may be NULL; ackedBy is set only when the column holds a user
// id.
Alert alertFrom(const Sql::Statement &row)
{
    Alert a;
    a.id = row.integer(0);
    a.siteId = row.integer(1);
    a.siteName = row.text(2);
    a.rule = row.text(3);
    a.severity = row.text(4);
    a.message = row.text(5);
    a.ts = row.real(6);
    a.acked = row.integer(7) != 0;
    a.clearedTs = row.optionalReal(8);
    if (!row.isNull(9))
        a.ackedBy = row.integer(9);
    a.ackedByName = row.text(10);
    a.ackedAt = row.optionalReal(11);
    return a;
}

} // namespace

// A new alert starts unacknowledged and open, with cleared_ts left NULL.
qint64 raiseAlert(qint64 siteId, const QString &rule, const QString &severity, const QString &message,
                  double now)
{
    static const Sql::Text sql(
        "INSERT INTO alerts (site_id, rule, severity, message, ts, acked) VALUES (?, ?, ?, ?, ?, 0)");
    Sql::Query q = Sql::cached(sql);
    q->bind(0, siteId);
    q->bind(1, rule);
    q->bind(2, severity);
    q->bind(3, message);
    q->bind(4, now);
    q->execute();
    return q->lastInsertId();
}

// Finds an open alert for the site and rule and stamps its clear time; returns nullopt when none
// is open. If several are open, only the first row returned is cleared.
std::optional<qint64> clearOpenAlert(qint64 siteId, const QString &rule, double now)
{
    static const Sql::Text openSql(
        "SELECT id FROM alerts WHERE site_id = ? AND rule = ? AND cleared_ts IS NULL");
    static const Sql::Text clearSql("UPDATE alerts SET cleared_ts = ? WHERE id = ?");
    std::optional<qint64> id;
    {
        // Scoped so the cached SELECT is finished with before the UPDATE runs.
        Sql::Query open = Sql::cached(openSql);
        open->bind(0, siteId);
        open->bind(1, rule);
        open->execute();
        if (open->next())
            id = open->integer(0);
    }
    if (!id)
        return std::nullopt;
    Sql::Query q = Sql::cached(clearSql);
    q->bind(0, now);
    q->bind(1, *id);
    q->execute();
    return id;
}

// Newest first, with ties broken by id so the order is stable; at most limit rows.
QVector<Alert> alertsOfOrg(qint64 orgId, int limit)
{
    static const Sql::Text sql(alertSelect + "s.org_id = ? ORDER BY a.ts DESC, a.id DESC LIMIT ?");
    Sql::Query q = Sql::cached(sql);
    q->bind(0, orgId);
    q->bind(1, limit);
    q->execute();
    QVector<Alert> alerts;
    while (q->next())
        alerts.append(alertFrom(*q));
    return alerts;
}

void forEachAlertOfOrg(qint64 orgId, const std::function<bool(const Alert &)> &visit)
{
    // Walks alerts_ts backwards, so the newest come first without sorting them all.
    static const Sql::Text sql(alertSelect + "s.org_id = ? ORDER BY a.ts DESC, a.id DESC");
    Sql::Query q = Sql::cached(sql);
    q->bind(0, orgId);
    // Streamed, so the visitor sees alerts as rows are read, and returning false stops the walk
    // early.
    q->executeStreamed();
    while (q->next()) {
        if (!visit(alertFrom(*q)))
            break;
    }
}

std::optional<Alert> alertOfOrg(qint64 orgId, qint64 alertId)
{
    Sql::Query q = Sql::once(alertSelect + "s.org_id = ? AND a.id = ?");
    q->bind(0, orgId);
    q->bind(1, alertId);
    q->execute();
    if (!q->next())
        return std::nullopt;
    return alertFrom(*q);
}

// A userId of 0 or less records the acknowledgement with no user. The update matches by id alone;
// alertOfOrg is the function that scopes an alert to its organisation.
void ackAlert(qint64 alertId, qint64 userId, double now)
{
    Sql::Query q = Sql::once("UPDATE alerts SET acked = 1, acked_by = ?, acked_at = ? WHERE id = ?");
    if (userId > 0)
        q->bind(0, userId);
    else
        q->bindNull(0);
    q->bind(1, now);
    q->bind(2, alertId);
    q->execute();
}

} // namespace Store
