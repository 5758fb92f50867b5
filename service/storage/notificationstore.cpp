#include "storage/database.h"
#include "storage/sqlrows.h"
#include "storage/store.h"

#include <QVariant>

using Database::exec;
using Database::prepare;

namespace Store {

namespace {

const QString channelColumns =
    QStringLiteral("id, org_id, kind, target, min_rank, event_mask, secret_sealed, created_at "
                   "FROM notification_channels ");

NotificationChannel channelFrom(const QSqlQuery &q)
{
    NotificationChannel c;
    c.id = q.value(0).toLongLong();
    c.orgId = q.value(1).toLongLong();
    c.kind = q.value(2).toString();
    c.target = q.value(3).toString();
    c.minRank = q.value(4).toInt();
    c.eventMask = q.value(5).toInt();
    c.secretSealed = q.value(6).toString().toLatin1();
    c.createdAt = q.value(7).toDouble();
    return c;
}

std::optional<NotificationChannel> oneChannel(QSqlQuery &q)
{
    exec(q);
    if (!q.next())
        return std::nullopt;
    return channelFrom(q);
}

QVariant nullableId(const std::optional<qint64> &id)
{
    return id ? QVariant(*id) : QVariant(QMetaType::fromType<qint64>());
}

const QString eventColumns = QStringLiteral(
    "e.id, e.uid, e.org_id, e.kind, e.alert_id, e.site_id, e.site_name, e.rule, e.severity, e.message, "
    "e.actor, e.ts ");

NotificationEvent eventFrom(const QSqlQuery &q)
{
    NotificationEvent e;
    e.id = q.value(0).toLongLong();
    e.uid = q.value(1).toString();
    e.orgId = q.value(2).toLongLong();
    e.kind = q.value(3).toString();
    if (!q.value(4).isNull())
        e.alertId = q.value(4).toLongLong();
    if (!q.value(5).isNull())
        e.siteId = q.value(5).toLongLong();
    e.siteName = q.value(6).toString();
    e.rule = q.value(7).toString();
    e.severity = q.value(8).toString();
    e.message = q.value(9).toString();
    e.actor = q.value(10).toString();
    e.ts = q.value(11).toDouble();
    return e;
}

// The first delivery of the batch the channel tried before and has not finished, with its next try.
std::optional<std::pair<qint64, double>> unfinishedBatch(qint64 channelId)
{
    QSqlQuery q = prepare(QStringLiteral(
        "SELECT batch_id, next_try FROM notification_deliveries "
        "WHERE channel_id = ? AND state = 0 AND batch_id IS NOT NULL ORDER BY batch_id LIMIT 1"));
    q.addBindValue(channelId);
    exec(q);
    if (!q.next())
        return std::nullopt;
    return std::make_pair(q.value(0).toLongLong(), q.value(1).toDouble());
}

// Makes the channel's deliveries due by `now` (up to `limit`) one batch; its id, if any.
std::optional<qint64> newBatch(qint64 channelId, double now, int limit)
{
    QSqlQuery first = prepare(QStringLiteral(
        "SELECT MIN(id) FROM notification_deliveries "
        "WHERE channel_id = ? AND state = 0 AND batch_id IS NULL AND next_try <= ?"));
    first.addBindValue(channelId);
    first.addBindValue(now);
    exec(first);
    if (!first.next() || first.value(0).isNull())
        return std::nullopt;
    const qint64 batchId = first.value(0).toLongLong();
    QSqlQuery mark = prepare(QStringLiteral(
        "UPDATE notification_deliveries SET batch_id = ? WHERE id IN ("
        "SELECT id FROM notification_deliveries "
        "WHERE channel_id = ? AND state = 0 AND batch_id IS NULL AND next_try <= ? ORDER BY id LIMIT ?)"));
    mark.addBindValue(batchId);
    mark.addBindValue(channelId);
    mark.addBindValue(now);
    mark.addBindValue(limit);
    exec(mark);
    return batchId;
}

} // namespace

qint64 createChannel(const NotificationChannel &channel)
{
    QSqlQuery q = prepare(QStringLiteral(
        "INSERT INTO notification_channels (org_id, kind, target, min_rank, event_mask, secret_sealed, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(channel.orgId);
    q.addBindValue(channel.kind);
    q.addBindValue(channel.target);
    q.addBindValue(channel.minRank);
    q.addBindValue(channel.eventMask);
    q.addBindValue(channel.secretSealed.isEmpty() ? QStringLiteral("") : QString::fromLatin1(channel.secretSealed));
    q.addBindValue(channel.createdAt);
    exec(q);
    return q.lastInsertId().toLongLong();
}

QVector<NotificationChannel> channelsOfOrg(qint64 orgId)
{
    QSqlQuery q = prepare(QStringLiteral("SELECT ") + channelColumns + QStringLiteral("WHERE org_id = ? ORDER BY id"));
    q.addBindValue(orgId);
    exec(q);
    QVector<NotificationChannel> channels;
    while (q.next())
        channels.append(channelFrom(q));
    return channels;
}

std::optional<NotificationChannel> channelOfOrg(qint64 orgId, qint64 channelId)
{
    QSqlQuery q =
        prepare(QStringLiteral("SELECT ") + channelColumns + QStringLiteral("WHERE org_id = ? AND id = ?"));
    q.addBindValue(orgId);
    q.addBindValue(channelId);
    return oneChannel(q);
}

std::optional<NotificationChannel> channelById(qint64 channelId)
{
    QSqlQuery q = prepare(QStringLiteral("SELECT ") + channelColumns + QStringLiteral("WHERE id = ?"));
    q.addBindValue(channelId);
    return oneChannel(q);
}

bool deleteChannel(qint64 orgId, qint64 channelId)
{
    QSqlQuery q = prepare(QStringLiteral("DELETE FROM notification_channels WHERE org_id = ? AND id = ?"));
    q.addBindValue(orgId);
    q.addBindValue(channelId);
    exec(q);
    return q.numRowsAffected() > 0;
}

QVector<NotificationChannel> channelsWanting(qint64 orgId, int rank, int eventBit)
{
    QSqlQuery &q = Database::cached(QStringLiteral(
        "SELECT id, kind FROM notification_channels WHERE org_id = ? AND min_rank <= ? AND (event_mask & ?) <> 0"));
    q.bindValue(0, orgId);
    q.bindValue(1, rank);
    q.bindValue(2, eventBit);
    exec(q);
    QVector<NotificationChannel> channels;
    while (q.next()) {
        NotificationChannel channel;
        channel.id = q.value(0).toLongLong();
        channel.kind = q.value(1).toString();
        channels.append(channel);
    }
    q.finish();
    return channels;
}

qint64 insertEvent(const NotificationEvent &event)
{
    QSqlQuery q = prepare(QStringLiteral(
        "INSERT INTO notification_events (uid, org_id, kind, alert_id, site_id, site_name, rule, severity, "
        "message, actor, ts) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(event.uid);
    q.addBindValue(event.orgId);
    q.addBindValue(event.kind);
    q.addBindValue(nullableId(event.alertId));
    q.addBindValue(nullableId(event.siteId));
    q.addBindValue(event.siteName.isNull() ? QStringLiteral("") : event.siteName);
    q.addBindValue(event.rule.isNull() ? QStringLiteral("") : event.rule);
    q.addBindValue(event.severity);
    q.addBindValue(event.message.isNull() ? QStringLiteral("") : event.message);
    q.addBindValue(event.actor.isNull() ? QStringLiteral("") : event.actor);
    q.addBindValue(event.ts);
    exec(q);
    return q.lastInsertId().toLongLong();
}

void insertDeliveries(const QVector<NotificationChannel> &channels, qint64 eventId, double now)
{
    QSqlQuery q = prepare(QStringLiteral(
        "INSERT INTO notification_deliveries (channel_id, event_id, next_try, created_at) VALUES (?, ?, ?, ?)"));
    for (const NotificationChannel &channel : channels) {
        q.bindValue(0, channel.id);
        q.bindValue(1, eventId);
        q.bindValue(2, now);
        q.bindValue(3, now);
        exec(q);
    }
}

QVector<Delivery> deliveriesOfChannel(qint64 channelId, int limit)
{
    QSqlQuery q = prepare(QStringLiteral(
        "SELECT d.id, e.uid, e.kind, d.state, d.attempts, d.last_status, d.next_try, d.created_at "
        "FROM notification_deliveries d JOIN notification_events e ON e.id = d.event_id "
        "WHERE d.channel_id = ? ORDER BY d.id DESC LIMIT ?"));
    q.addBindValue(channelId);
    q.addBindValue(limit);
    exec(q);
    QVector<Delivery> deliveries;
    while (q.next()) {
        Delivery d;
        d.id = q.value(0).toLongLong();
        d.eventUid = q.value(1).toString();
        d.eventKind = q.value(2).toString();
        d.state = q.value(3).toInt();
        d.attempts = q.value(4).toInt();
        d.lastStatus = q.value(5).toString();
        d.nextTry = q.value(6).toDouble();
        d.createdAt = q.value(7).toDouble();
        deliveries.append(d);
    }
    return deliveries;
}

QVector<qint64> channelsDue(double now, double lastAttemptBefore)
{
    QSqlQuery q = prepare(QStringLiteral(
        "SELECT c.id FROM notification_channels c WHERE c.last_attempt_at <= ? AND EXISTS ("
        "SELECT 1 FROM notification_deliveries d WHERE d.channel_id = c.id AND d.state = 0 AND d.next_try <= ?) "
        "ORDER BY c.id"));
    q.addBindValue(lastAttemptBefore);
    q.addBindValue(now);
    exec(q);
    QVector<qint64> ids;
    while (q.next())
        ids.append(q.value(0).toLongLong());
    return ids;
}

std::optional<Batch> claimBatch(qint64 channelId, double now, int limit)
{
    std::optional<qint64> batchId;
    if (const auto unfinished = unfinishedBatch(channelId)) {
        if (unfinished->second > now)
            return std::nullopt; // the receiver failed: nothing newer goes before the retry
        batchId = unfinished->first;
    } else {
        batchId = newBatch(channelId, now, limit);
    }
    if (!batchId)
        return std::nullopt;

    QSqlQuery touch = prepare(QStringLiteral("UPDATE notification_channels SET last_attempt_at = ? WHERE id = ?"));
    touch.addBindValue(now);
    touch.addBindValue(channelId);
    exec(touch);

    QSqlQuery q = prepare(QStringLiteral("SELECT ") + eventColumns +
                          QStringLiteral(", d.attempts, d.created_at FROM notification_deliveries d "
                                         "JOIN notification_events e ON e.id = d.event_id "
                                         "WHERE d.batch_id = ? AND d.state = 0 ORDER BY e.id"));
    q.addBindValue(*batchId);
    exec(q);
    Batch batch;
    batch.id = *batchId;
    batch.channelId = channelId;
    batch.firstQueuedAt = now;
    while (q.next()) {
        batch.events.append(eventFrom(q));
        batch.attempts = std::max(batch.attempts, q.value(12).toInt());
        batch.firstQueuedAt = std::min(batch.firstQueuedAt, q.value(13).toDouble());
    }
    return batch;
}

void recordAttempt(qint64 batchId, int state, const QString &status, double nextTry)
{
    QSqlQuery q = prepare(QStringLiteral(
        "UPDATE notification_deliveries SET state = ?, attempts = attempts + 1, last_status = ?, next_try = ? "
        "WHERE batch_id = ? AND state = 0"));
    q.addBindValue(state);
    q.addBindValue(status);
    q.addBindValue(nextTry);
    q.addBindValue(batchId);
    exec(q);
}

std::optional<double> oldestWaitingDelivery()
{
    QSqlQuery q = prepare(QStringLiteral("SELECT MIN(created_at) FROM notification_deliveries WHERE state = 0"));
    exec(q);
    if (!q.next())
        return std::nullopt;
    return optionalDouble(q.value(0));
}

} // namespace Store
