/*
 * Stores notification channels, the events raised for an organisation and the deliveries that
 * carry each event to each channel. An event is written once with insertEvent, and
 * insertDeliveries queues one delivery row for each channel that channelsWanting picked. A sender
 * lists channels with channelsDue, takes a batch with claimBatch and reports its outcome with
 * recordAttempt. Deliveries of one batch share a batch_id equal to the smallest delivery id in it.
 * A channel's batch with deliveries still in state 0 is sent again before any newer deliveries are
 * grouped.
 */
#include "storage/query.h"
#include "storage/store.h"

namespace Store {

namespace {

// The column order must match the indexes channelFrom reads, 0 to 7. The text ends with FROM, so
// callers append their WHERE clause right after "SELECT " + channelColumns.
const QByteArray channelColumns = "id, org_id, kind, target, min_rank, event_mask, secret_sealed, created_at "
                                  "FROM notification_channels ";

NotificationChannel channelFrom(const Sql::Statement &q)
{
    NotificationChannel c;
    c.id = q.integer(0);
    c.orgId = q.integer(1);
    c.kind = q.text(2);
    c.target = q.text(3);
    c.minRank = int(q.integer(4));
    c.eventMask = int(q.integer(5));
    // The sealed secret is kept as text and turned back into bytes with toLatin1, the reverse of
    // the fromLatin1 in createChannel.
    c.secretSealed = q.text(6).toLatin1();
    c.createdAt = q.real(7);
    return c;
}

// Runs the already bound query and keeps its first row only; no row gives nullopt.
std::optional<NotificationChannel> oneChannel(Sql::Query &q)
{
    q->execute();
    if (!q->next())
        return std::nullopt;
    return channelFrom(*q);
}

// An absent id is stored as SQL NULL, which eventFrom's isNull checks read back as an unset
// optional.
void bindId(Sql::Statement &statement, int index, const std::optional<qint64> &id)
{
    if (id)
        statement.bind(index, *id);
    else
        statement.bindNull(index);
}

// These 12 columns take indexes 0 to 11. claimBatch appends d.attempts and d.created_at after
// them, which land at 12 and 13.
const QByteArray eventColumns =
    "e.id, e.uid, e.org_id, e.kind, e.alert_id, e.site_id, e.site_name, e.rule, e.severity, e.message, "
    "e.actor, e.ts ";

NotificationEvent eventFrom(const Sql::Statement &q)
{
    NotificationEvent e;
    e.id = q.integer(0);
    e.uid = q.text(1);
    e.orgId = q.integer(2);
    e.kind = q.text(3);
    // alertId and siteId stay unset when their column is NULL.
    if (!q.isNull(4))
        e.alertId = q.integer(4);
    if (!q.isNull(5))
        e.siteId = q.integer(5);
    e.siteName = q.text(6);
    e.rule = q.text(7);
    e.severity = q.text(8);
    e.message = q.text(9);
    e.actor = q.text(10);
    e.ts = q.real(11);
    return e;
}

// The first delivery of the batch the channel tried before and has not finished, with its next try.
std::optional<std::pair<qint64, double>> unfinishedBatch(qint64 channelId)
{
    // State 0 marks a delivery still waiting. Because a batch id is the smallest delivery id in
    // the batch, ORDER BY batch_id picks the batch formed first.
    Sql::Query q =
        Sql::once("SELECT batch_id, next_try FROM notification_deliveries "
                  "WHERE channel_id = ? AND state = 0 AND batch_id IS NOT NULL ORDER BY batch_id LIMIT 1");
    q->bind(0, channelId);
    q->execute();
    if (!q->next())
        return std::nullopt;
    return std::make_pair(q->integer(0), q->real(1));
}

// Makes the channel's deliveries due by `now` (up to `limit`) one batch; its id, if any.
std::optional<qint64> newBatch(qint64 channelId, double now, int limit)
{
    // MIN over no matching rows still returns one row holding NULL, so the empty case is caught by
    // the isNull test below rather than by next().
    Sql::Query first = Sql::once("SELECT MIN(id) FROM notification_deliveries "
                                 "WHERE channel_id = ? AND state = 0 AND batch_id IS NULL AND next_try <= ?");
    first->bind(0, channelId);
    first->bind(1, now);
    first->execute();
    if (!first->next() || first->isNull(0))
        return std::nullopt;
    const qint64 batchId = first->integer(0);
    // Uses the same filter as the MIN query, ordered by id, so the delivery whose id names the
    // batch is the first one marked. Example: due ids 7, 9 and 12 with limit 2 give batch 7
    // holding 7 and 9, and 12 waits for a later batch.
    Sql::Query mark = Sql::once(
        "UPDATE notification_deliveries SET batch_id = ? WHERE id IN ("
        "SELECT id FROM notification_deliveries "
        "WHERE channel_id = ? AND state = 0 AND batch_id IS NULL AND next_try <= ? ORDER BY id LIMIT ?)");
    mark->bind(0, batchId);
    mark->bind(1, channelId);
    mark->bind(2, now);
    mark->bind(3, limit);
    mark->execute();
    return batchId;
}

} // namespace

qint64 createChannel(const NotificationChannel &channel)
{
    Sql::Query q = Sql::once(
        "INSERT INTO notification_channels (org_id, kind, target, min_rank, event_mask, secret_sealed, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    q->bind(0, channel.orgId);
    q->bind(1, channel.kind);
    q->bind(2, channel.target);
    q->bind(3, channel.minRank);
    q->bind(4, channel.eventMask);
    // An empty secret is bound as an explicit empty string.
    q->bind(5,
            channel.secretSealed.isEmpty() ? QStringLiteral("") : QString::fromLatin1(channel.secretSealed));
    q->bind(6, channel.createdAt);
    q->execute();
    return q->lastInsertId();
}

QVector<NotificationChannel> channelsOfOrg(qint64 orgId)
{
    // Channels come back in creation order of their ids.
    Sql::Query q = Sql::once("SELECT " + channelColumns + "WHERE org_id = ? ORDER BY id");
    q->bind(0, orgId);
    q->execute();
    QVector<NotificationChannel> channels;
    while (q->next())
        channels.append(channelFrom(*q));
    return channels;
}

// Matching on org_id as well means a channel id of another organisation gives nullopt, as an
// unknown id does.
std::optional<NotificationChannel> channelOfOrg(qint64 orgId, qint64 channelId)
{
    Sql::Query q = Sql::once("SELECT " + channelColumns + "WHERE org_id = ? AND id = ?");
    q->bind(0, orgId);
    q->bind(1, channelId);
    return oneChannel(q);
}

std::optional<NotificationChannel> channelById(qint64 channelId)
{
    Sql::Query q = Sql::once("SELECT " + channelColumns + "WHERE id = ?");
    q->bind(0, channelId);
    return oneChannel(q);
}

bool deleteChannel(qint64 orgId, qint64 channelId)
{
    Sql::Query q = Sql::once("DELETE FROM notification_channels WHERE org_id = ? AND id = ?");
    q->bind(0, orgId);
    q->bind(1, channelId);
    q->execute();
    // True only when a row was removed; an unknown id or another organisation's channel gives
    // false.
    return q->changes() > 0;
}

// A channel is wanted when its min_rank is at most `rank` and its mask shares a bit with
// `eventBit`. Example: mask 5 with bit 4 gives 4, so it is wanted; with bit 2 it gives 0, so it is
// not. Only id and kind are filled in.
QVector<NotificationChannel> channelsWanting(qint64 orgId, int rank, int eventBit)
{
    static const Sql::Text sql("SELECT id, kind FROM notification_channels WHERE org_id = ? AND min_rank <= "
                               "? AND (event_mask & ?) <> 0");
    Sql::Query q = Sql::cached(sql);
    q->bind(0, orgId);
    q->bind(1, rank);
    q->bind(2, eventBit);
    q->execute();
    QVector<NotificationChannel> channels;
    while (q->next()) {
        NotificationChannel channel;
        channel.id = q->integer(0);
        channel.kind = q->text(1);
        channels.append(channel);
    }
    return channels;
}

qint64 insertEvent(const NotificationEvent &event)
{
    Sql::Query q = Sql::once(
        "INSERT INTO notification_events (uid, org_id, kind, alert_id, site_id, site_name, rule, severity, "
        "message, actor, ts) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q->bind(0, event.uid);
    q->bind(1, event.orgId);
    q->bind(2, event.kind);
    bindId(*q, 3, event.alertId);
    bindId(*q, 4, event.siteId);
    // Null optional texts are stored as empty strings; severity is bound as it is.
    q->bind(5, event.siteName.isNull() ? QStringLiteral("") : event.siteName);
    q->bind(6, event.rule.isNull() ? QStringLiteral("") : event.rule);
    q->bind(7, event.severity);
    q->bind(8, event.message.isNull() ? QStringLiteral("") : event.message);
    q->bind(9, event.actor.isNull() ? QStringLiteral("") : event.actor);
    q->bind(10, event.ts);
    q->execute();
    return q->lastInsertId();
}

void insertDeliveries(const QVector<NotificationChannel> &channels, qint64 eventId, double now)
{
    // One statement is reused for every channel, with all four parameters bound again each time.
    // next_try = now makes each delivery due at once. An empty channel list inserts nothing.
    Sql::Query q = Sql::once("INSERT INTO notification_deliveries (channel_id, event_id, next_try, "
                             "created_at) VALUES (?, ?, ?, ?)");
    for (const NotificationChannel &channel : channels) {
        q->bind(0, channel.id);
        q->bind(1, eventId);
        q->bind(2, now);
        q->bind(3, now);
        q->execute();
    }
}

QVector<Delivery> deliveriesOfChannel(qint64 channelId, int limit)
{
    // The newest deliveries come first, at most `limit` of them, each with the uid and kind of its
    // event.
    Sql::Query q =
        Sql::once("SELECT d.id, e.uid, e.kind, d.state, d.attempts, d.last_status, d.next_try, d.created_at "
                  "FROM notification_deliveries d JOIN notification_events e ON e.id = d.event_id "
                  "WHERE d.channel_id = ? ORDER BY d.id DESC LIMIT ?");
    q->bind(0, channelId);
    q->bind(1, limit);
    q->execute();
    QVector<Delivery> deliveries;
    while (q->next()) {
        Delivery d;
        d.id = q->integer(0);
        d.eventUid = q->text(1);
        d.eventKind = q->text(2);
        d.state = int(q->integer(3));
        d.attempts = int(q->integer(4));
        d.lastStatus = q->text(5);
        d.nextTry = q->real(6);
        d.createdAt = q->real(7);
        deliveries.append(d);
    }
    return deliveries;
}

QVector<qint64> channelsDue(double now, double lastAttemptBefore)
{
    // A channel is due when its last attempt is at or before `lastAttemptBefore` and at least one
    // waiting delivery has reached its next try.
    Sql::Query q =
        Sql::once("SELECT c.id FROM notification_channels c WHERE c.last_attempt_at <= ? AND EXISTS ("
                  "SELECT 1 FROM notification_deliveries d WHERE d.channel_id = c.id AND d.state = 0 AND "
                  "d.next_try <= ?) "
                  "ORDER BY c.id");
    q->bind(0, lastAttemptBefore);
    q->bind(1, now);
    q->execute();
    QVector<qint64> ids;
    while (q->next())
        ids.append(q->integer(0));
    return ids;
}

// An unfinished batch always comes before new deliveries. If its retry time has not come, nothing
// is claimed; otherwise it is resumed as it stands, and `limit` applies only when a new batch is
// formed.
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

    // last_attempt_at changes only when a batch is actually claimed, and channelsDue compares
    // against it.
    Sql::Query touch = Sql::once("UPDATE notification_channels SET last_attempt_at = ? WHERE id = ?");
    touch->bind(0, now);
    touch->bind(1, channelId);
    touch->execute();

    // The state = 0 filter means a resumed batch carries only its deliveries that are still
    // waiting, in event order.
    Sql::Query q = Sql::once("SELECT " + eventColumns +
                             ", d.attempts, d.created_at FROM notification_deliveries d "
                             "JOIN notification_events e ON e.id = d.event_id "
                             "WHERE d.batch_id = ? AND d.state = 0 ORDER BY e.id");
    q->bind(0, *batchId);
    q->execute();
    Batch batch;
    batch.id = *batchId;
    batch.channelId = channelId;
    // firstQueuedAt starts at now and drops to the earliest created_at of the batch's deliveries.
    // attempts becomes the largest count among them.
    batch.firstQueuedAt = now;
    while (q->next()) {
        batch.events.append(eventFrom(*q));
        batch.attempts = std::max(batch.attempts, int(q->integer(12)));
        batch.firstQueuedAt = std::min(batch.firstQueuedAt, q->real(13));
    }
    return batch;
}

// Updates every waiting delivery of the batch at once. A nonzero state takes them out of waiting.
// State 0 with a later nextTry leaves the batch unfinished, so claimBatch holds the channel until
// that time.
void recordAttempt(qint64 batchId, int state, const QString &status, double nextTry)
{
    Sql::Query q = Sql::once("UPDATE notification_deliveries SET state = ?, attempts = attempts + 1, "
                             "last_status = ?, next_try = ? "
                             "WHERE batch_id = ? AND state = 0");
    q->bind(0, state);
    q->bind(1, status);
    q->bind(2, nextTry);
    q->bind(3, batchId);
    q->execute();
}

std::optional<double> oldestWaitingDelivery()
{
    // An aggregate over no waiting deliveries still yields a row, so the empty case comes through
    // the column's value read below.
    Sql::Query q = Sql::once("SELECT MIN(created_at) FROM notification_deliveries WHERE state = 0");
    q->execute();
    if (!q->next())
        return std::nullopt;
    return q->optionalReal(0);
}

} // namespace Store
