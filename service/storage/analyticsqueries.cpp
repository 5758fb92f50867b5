#include "storage/analyticsqueries.h"

#include "storage/database.h"

#include <QVariant>

using Database::exec;
using Database::prepare;

namespace Store {

namespace {

std::optional<double> firstValue(QSqlQuery &q)
{
    exec(q);
    if (!q.next() || q.value(0).isNull())
        return std::nullopt;
    return q.value(0).toDouble();
}

// The first state-of-health reading from `from` to `to`, taken in `order`.
std::optional<double> sohBetween(qint64 siteId, double from, double to, const QString &order)
{
    QSqlQuery q = prepare(QStringLiteral("SELECT soh FROM readings WHERE site_id = ? AND soh IS NOT NULL "
                                         "AND ts >= ? AND ts <= ? ORDER BY ") +
                          order + QStringLiteral(" LIMIT 1"));
    q.addBindValue(siteId);
    q.addBindValue(from);
    q.addBindValue(to);
    return firstValue(q);
}

} // namespace

QHash<QString, int> unackedAlertCountsBySeverity(qint64 orgId)
{
    QSqlQuery q = prepare(QStringLiteral("SELECT a.severity, COUNT(*) FROM alerts a "
                                         "JOIN sites s ON s.id = a.site_id "
                                         "WHERE s.org_id = ? AND a.acked = 0 GROUP BY a.severity"));
    q.addBindValue(orgId);
    exec(q);
    QHash<QString, int> counts;
    while (q.next())
        counts.insert(q.value(0).toString(), q.value(1).toInt());
    return counts;
}

std::optional<double> latestSoh(qint64 siteId)
{
    QSqlQuery q = prepare(QStringLiteral("SELECT soh FROM readings WHERE site_id = ? AND soh IS NOT NULL "
                                         "ORDER BY ts DESC, id DESC LIMIT 1"));
    q.addBindValue(siteId);
    return firstValue(q);
}

std::optional<double> firstSohBetween(qint64 siteId, double from, double to)
{
    return sohBetween(siteId, from, to, QStringLiteral("ts, id"));
}

std::optional<double> lastSohBetween(qint64 siteId, double from, double to)
{
    return sohBetween(siteId, from, to, QStringLiteral("ts DESC, id DESC"));
}

} // namespace Store
