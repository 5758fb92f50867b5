/*
 * Validates and stores an organisation's notification channels, turns alert changes into outbox
 * events with one delivery row per interested channel, and formats the e-mail and webhook messages
 * built from a batch of those events. Management calls return an Outcome whose body is the JSON
 * answer, so routes and the command line share one result. Channel lookups, deletion and listing
 * are scoped by organisation, so another organisation's channel looks missing. Writes here run
 * under a Database::WriteTransaction, except queue, which runs in its caller's. Severities travel
 * as ranks 1 to 3 and event kinds as bits, converted both ways by severityRank/severityOfRank and
 * eventBit/eventNames.
 */
#include "domain/notifications.h"

#include "core/secrets.h"
#include "domain/monitoring.h"
#include "domain/servicecontext.h"
#include "storage/database.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace Notifications {

namespace {

Outcome refused(const QString &message)
{
    return {Outcome::Refused, QJsonObject{{QStringLiteral("error"), message}}};
}

Outcome noSuchChannel()
{
    // Another organisation's channel is answered like a missing one.
    return {Outcome::NoSuchChannel, QJsonObject{{QStringLiteral("error"), QStringLiteral("no such notification channel")}}};
}

// Index 0 is empty so a rank indexes its own name; any rank outside 1 to 3, including 0 for an
// unknown severity, gives an empty string.
QString severityOfRank(int rank)
{
    static const QString names[] = {QString(), QStringLiteral("info"), QStringLiteral("warning"),
                                    QStringLiteral("critical")};
    return rank >= 1 && rank <= 3 ? names[rank] : QString();
}

// Walks the kinds in a fixed order, so a mask of 5 (Raised|Acknowledged) lists raised then
// acknowledged, whatever order they were requested in.
QJsonArray eventNames(int mask)
{
    QJsonArray names;
    for (const char *kind : {"raised", "cleared", "acknowledged"}) {
        if (mask & eventBit(QLatin1String(kind)))
            names.append(QLatin1String(kind));
    }
    return names;
}

// The target goes under "to" for e-mail and "url" otherwise; the sealed webhook secret is not part
// of the listing.
QJsonObject channelJson(const Store::NotificationChannel &channel)
{
    return QJsonObject{
        {QStringLiteral("id"), channel.id},
        {QStringLiteral("kind"), channel.kind},
        {channel.kind == QLatin1String("email") ? QStringLiteral("to") : QStringLiteral("url"), channel.target},
        {QStringLiteral("min_severity"), severityOfRank(channel.minRank)},
        {QStringLiteral("events"), eventNames(channel.eventMask)},
        {QStringLiteral("created_at"), channel.createdAt},
    };
}

QString newEventUid()
{
    return QStringLiteral("evt_") + QString::fromLatin1(Secrets::randomToken(16));
}

// The events member of a request: absent means raised and cleared; 0 when it names no known kind.
int requestedEvents(const QJsonObject &request)
{
    const QJsonValue events = request.value(QLatin1String("events"));
    if (events.isUndefined())
        return Raised | Cleared;
    if (!events.isArray() || events.toArray().isEmpty())
        return 0;
    int mask = 0;
    // One unknown or non-string entry refuses the whole list: ["raised","acknowledged"] gives 1|4
    // = 5, while ["raised","paged"] gives 0.
    for (const QJsonValue &kind : events.toArray()) {
        const int bit = eventBit(kind.toString());
        if (bit == 0)
            return 0;
        mask |= bit;
    }
    return mask;
}

bool ipv4NonPublic(quint32 a)
{
    struct Range
    {
        quint32 base;
        int bits;
    };
    // Each entry is a network base and a prefix length; an address matches when masking it to that
    // length gives the base.
    static constexpr std::array<Range, 14> ranges{{
        {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16},
        {0xac100000, 12}, {0xc0000000, 24}, {0xc0000200, 24}, {0xc0a80000, 16}, {0xc6120000, 15},
        {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 4},  {0xf0000000, 4},
    }};
    return std::any_of(ranges.begin(), ranges.end(), [a](const Range &r) {
        // A zero length is handled apart because shifting a 32-bit value by 32 is undefined; a
        // length of 12 gives ~0 << 20, the top twelve bits set.
        const quint32 mask = r.bits == 0 ? 0 : ~quint32(0) << (32 - r.bits);
        return (a & mask) == r.base;
    });
}

bool ipv6NonPublic(const unsigned char *b)
{
    const auto allZero = [b](int from, int to) {
        return std::all_of(b + from, b + to, [](unsigned char c) { return c == 0; });
    };
    const auto embeddedV4 = [b] {
        return (quint32(b[12]) << 24) | (quint32(b[13]) << 16) | (quint32(b[14]) << 8) | quint32(b[15]);
    };
    if (allZero(0, 15) && (b[15] == 0 || b[15] == 1))
        return true; // unspecified, loopback
    // A mapped address is judged by the IPv4 address it carries, so a mapped public address passes
    // while a mapped private one does not.
    if (allZero(0, 10) && b[10] == 0xff && b[11] == 0xff)
        return ipv4NonPublic(embeddedV4()); // IPv4-mapped
    if (allZero(0, 12))
        return true; // IPv4-compatible, deprecated
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b)
        return true; // NAT64: reaches whatever IPv4 address it embeds
    if ((b[0] & 0xfe) == 0xfc || b[0] == 0xff)
        return true; // unique local, multicast
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
        return true; // link-local
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8)
        return true; // documentation
    // Only the first eight bytes are compared, so every address under that /64 prefix counts.
    return b[0] == 0x01 && b[1] == 0x00 && allZero(2, 8); // discard
}

QString utcText(double ts)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(ts * 1000), Qt::UTC)
               .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"));
}

QJsonObject eventJson(const Store::NotificationEvent &event)
{
    QJsonObject json{
        {QStringLiteral("id"), event.uid},
        {QStringLiteral("kind"), event.kind},
        {QStringLiteral("severity"), event.severity},
        {QStringLiteral("rule"), event.rule},
        {QStringLiteral("message"), event.message},
        {QStringLiteral("site_name"), event.siteName},
        {QStringLiteral("ts"), event.ts},
        {QStringLiteral("time"), QDateTime::fromMSecsSinceEpoch(qint64(event.ts * 1000), Qt::UTC)
                                     .toString(Qt::ISODate)},
    };
    // Site, alert and actor members are added only when the event has them.
    if (event.siteId)
        json.insert(QStringLiteral("site_id"), *event.siteId);
    if (event.alertId)
        json.insert(QStringLiteral("alert_id"), *event.alertId);
    if (!event.actor.isEmpty())
        json.insert(QStringLiteral("acknowledged_by"), event.actor);
    return json;
}

QString eventLine(const Store::NotificationEvent &event)
{
    // Test events have no site or rule, so they get a fixed sentence; others read as severity,
    // kind, site and message, e.g. "critical raised at North: inverter offline".
    if (event.kind == QLatin1String("test"))
        return QStringLiteral("A test message: this channel receives Korvex Tessary alerts.");
    return QStringLiteral("%1 %2 at %3: %4").arg(event.severity, event.kind, event.siteName, event.message);
}

} // namespace

int severityRank(const QString &severity)
{
    // Compares against the names severityOfRank gives, so the two stay inverse: "warning" gives 2
    // and back; any other text, capitalised forms included, gives 0.
    for (int rank = 1; rank <= 3; ++rank) {
        if (severity == severityOfRank(rank))
            return rank;
    }
    return 0;
}

int eventBit(const QString &kind)
{
    if (kind == QLatin1String("raised"))
        return Raised;
    if (kind == QLatin1String("cleared"))
        return Cleared;
    if (kind == QLatin1String("acknowledged"))
        return Acknowledged;
    return 0;
}

void queue(const Store::Site &site, const AlertChange &change, double now)
{
    // Channels are picked by the change's rank and event bit; when none match, nothing is written,
    // so changes nobody listens to leave no outbox rows.
    const QVector<Store::NotificationChannel> channels =
        Store::channelsWanting(site.orgId, severityRank(change.severity), eventBit(change.kind));
    if (channels.isEmpty())
        return;
    Store::NotificationEvent event;
    event.uid = newEventUid();
    event.orgId = site.orgId;
    event.kind = change.kind;
    event.alertId = change.alertId;
    event.siteId = site.id;
    event.siteName = site.name;
    event.rule = change.rule;
    event.severity = change.severity;
    event.message = change.message;
    event.actor = change.actor;
    event.ts = now;
    // The event is inserted first because the id insertEvent returns ties each delivery to it; the
    // queued count then rises once per channel.
    Store::insertDeliveries(channels, Store::insertEvent(event), now);
    for (const Store::NotificationChannel &channel : channels)
        Monitoring::metrics().recordNotifications(channel.kind, QStringLiteral("queued"));
}

Outcome listChannels(qint64 orgId)
{
    QJsonArray channels;
    for (const Store::NotificationChannel &channel : Store::channelsOfOrg(orgId))
        channels.append(channelJson(channel));
    return {Outcome::Done, QJsonObject{{QStringLiteral("channels"), channels}}};
}

Outcome createChannel(const ServiceContext &context, qint64 orgId, const QJsonObject &request, double now)
{
    Store::NotificationChannel channel;
    channel.orgId = orgId;
    channel.createdAt = now;
    channel.kind = request.value(QLatin1String("kind")).toString();
    // A missing or non-string min_severity falls back to "warning" through toString's default; an
    // unknown string ranks 0 and is refused.
    channel.minRank = severityRank(request.value(QLatin1String("min_severity")).toString(QStringLiteral("warning")));
    if (channel.minRank == 0)
        return refused(QStringLiteral("min_severity must be critical, warning or info"));
    channel.eventMask = requestedEvents(request);
    if (channel.eventMask == 0)
        return refused(QStringLiteral("events lists raised, cleared and/or acknowledged"));

    // Checks run as severity, events, then the kind's target, so a request with several faults is
    // told only the first; an unknown kind is caught last.
    QByteArray secret;
    if (channel.kind == QLatin1String("email")) {
        channel.target = request.value(QLatin1String("to")).toString().trimmed();
        if (!isEmailAddress(channel.target))
            return refused(QStringLiteral("to must be one e-mail address"));
    } else if (channel.kind == QLatin1String("webhook")) {
        channel.target = request.value(QLatin1String("url")).toString().trimmed();
        const QString problem = webhookUrlProblem(channel.target, context.settings.allowPrivateWebhooks,
                                                  context.settings.allowInsecureWebhooks);
        if (!problem.isEmpty())
            return refused(problem);
        // Only webhooks get a secret; the plaintext stays in this call and the store receives it
        // sealed with context.keys.
        secret = Secrets::randomToken(secretBytes);
        channel.secretSealed = context.keys.seal(secret);
    } else {
        return refused(QStringLiteral("kind must be email or webhook"));
    }

    Database::WriteTransaction transaction;
    const qint64 id = Store::createChannel(channel);
    transaction.commit();
    QJsonObject body{{QStringLiteral("id"), id}};
    // The secret is shown this once; only its sealed form is kept.
    if (!secret.isEmpty())
        body.insert(QStringLiteral("secret"), QString::fromLatin1(secret));
    return {Outcome::Created, body};
}

Outcome removeChannel(qint64 orgId, qint64 channelId)
{
    Database::WriteTransaction transaction;
    // deleteChannel is scoped to the organisation, so another organisation's id removes nothing
    // and gets the same answer as an unknown one.
    const bool removed = Store::deleteChannel(orgId, channelId);
    transaction.commit();
    if (!removed)
        return noSuchChannel();
    return {Outcome::Done, QJsonObject{{QStringLiteral("ok"), true}}};
}

Outcome sendTest(qint64 orgId, qint64 channelId, double now)
{
    // The lookup and both inserts share one transaction; returning early for a missing channel
    // leaves it uncommitted.
    Database::WriteTransaction transaction;
    const std::optional<Store::NotificationChannel> channel = Store::channelOfOrg(orgId, channelId);
    if (!channel)
        return noSuchChannel();
    Store::NotificationEvent event;
    event.uid = newEventUid();
    event.orgId = orgId;
    event.kind = QStringLiteral("test");
    event.severity = QStringLiteral("info");
    event.message = QStringLiteral("Test message");
    event.ts = now;
    Store::insertDeliveries({*channel}, Store::insertEvent(event), now);
    transaction.commit();
    // Counted only after the commit, one per channel, as queue counts.
    Monitoring::metrics().recordNotifications(channel->kind, QStringLiteral("queued"));
    return {Outcome::Queued, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("event_id"), event.uid}}};
}

Outcome deliveries(qint64 orgId, qint64 channelId)
{
    // The organisation-scoped lookup comes first because deliveriesOfChannel takes only the
    // channel id.
    if (!Store::channelOfOrg(orgId, channelId))
        return noSuchChannel();
    // States are stored as 0 to 2; the clamp keeps any other value inside the array, so -1 reads
    // as "waiting" and 5 as "failed", and next_try is null unless the delivery still waits.
    static const QString states[] = {QStringLiteral("waiting"), QStringLiteral("sent"), QStringLiteral("failed")};
    QJsonArray list;
    for (const Store::Delivery &delivery : Store::deliveriesOfChannel(channelId, deliveriesListed)) {
        list.append(QJsonObject{
            {QStringLiteral("event_id"), delivery.eventUid},
            {QStringLiteral("event"), delivery.eventKind},
            {QStringLiteral("state"), states[std::clamp(delivery.state, 0, 2)]},
            {QStringLiteral("attempts"), delivery.attempts},
            {QStringLiteral("last_status"), delivery.lastStatus},
            {QStringLiteral("next_try"), delivery.state == 0 ? QJsonValue(delivery.nextTry) : QJsonValue()},
            {QStringLiteral("queued_at"), delivery.createdAt},
        });
    }
    return {Outcome::Done, QJsonObject{{QStringLiteral("deliveries"), list}}};
}

bool isEmailAddress(const QString &address)
{
    // One plain address: no display name, no list, nothing that could end a mail header.
    static const QRegularExpression pattern(QStringLiteral(
        "^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]{1,64}@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
        "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$"));
    return address.size() <= 254 && pattern.match(address).hasMatch();
}

bool isNonPublicAddress(const QString &address)
{
    QString text = address;
    // Bracketed hosts are unwrapped, so "[::1]" is read as ::1.
    if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']')))
        text = text.mid(1, text.size() - 2);
    const QByteArray latin = text.toLatin1();
    in_addr v4{};
    // inet_pton returns 1 only for a complete literal; the IPv4 value is put in host order before
    // ipv4NonPublic masks it.
    if (::inet_pton(AF_INET, latin.constData(), &v4) == 1)
        return ipv4NonPublic(ntohl(v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, latin.constData(), &v6) == 1)
        return ipv6NonPublic(v6.s6_addr);
    // Text that parses as neither family is reported as non-public.
    return true;
}

QString webhookUrlProblem(const QString &text, bool allowPrivate, bool allowInsecure)
{
    const QUrl url(text, QUrl::StrictMode);
    // StrictMode refuses malformed text instead of repairing it; over 2048 characters,
    // credentials, a fragment, a missing host or a scheme other than http or https all get this
    // one message.
    if (text.size() > 2048 || !url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() ||
        url.hasFragment() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return QStringLiteral("url must be an https:// URL without user name or password");
    const QString host = url.host();
    const bool loopback = isLoopbackHost(host) || host == QLatin1String("::1");
    static const QRegularExpression dottedNumbers(QStringLiteral("^[0-9.]+$"));
    // Only a host with a colon, or made solely of digits and dots, is taken as an address literal;
    // named hosts other than loopback ones pass this check.
    const bool literal = host.contains(QLatin1Char(':')) || dottedNumbers.match(host).hasMatch();
    if ((loopback || (literal && isNonPublicAddress(host))) && !allowPrivate)
        return QStringLiteral("url points at a private, loopback or link-local address "
                              "(allowed with --allow-private-webhooks)");
    if (url.scheme() == QLatin1String("http") && !allowInsecure && !(loopback && allowPrivate))
        return QStringLiteral("url must use https:// (http:// only with --allow-insecure-webhooks)");
    return {};
}

QString messageId(const Store::Batch &batch)
{
    // An empty batch gives an empty id.
    return batch.events.isEmpty() ? QString() : batch.events.constFirst().uid;
}

QByteArray webhookBody(const Store::Batch &batch, const QString &consoleOrigin)
{
    QJsonArray events;
    for (const Store::NotificationEvent &event : batch.events)
        events.append(eventJson(event));
    return QJsonDocument(QJsonObject{{QStringLiteral("id"), messageId(batch)},
                                     {QStringLiteral("console"), consoleOrigin},
                                     {QStringLiteral("events"), events}})
        .toJson(QJsonDocument::Compact);
}

QString mailSubject(const Store::Batch &batch)
{
    // One event gets its own subject; a larger batch is named after its highest severity, at least
    // info, so warning, info and critical events give "critical" and a count of 3.
    if (batch.events.size() == 1) {
        const Store::NotificationEvent &event = batch.events.constFirst();
        if (event.kind == QLatin1String("test"))
            return QStringLiteral("[Korvex] Test message");
        return QStringLiteral("[Korvex %1] %2 %3: %4").arg(event.severity, event.siteName, event.kind, event.message);
    }
    int top = 0;
    for (const Store::NotificationEvent &event : batch.events)
        top = std::max(top, severityRank(event.severity));
    return QStringLiteral("[Korvex %1] %2 alert events").arg(severityOfRank(std::max(top, 1))).arg(batch.events.size());
}

QString mailText(const Store::Batch &batch, const QString &consoleOrigin)
{
    QString text;
    for (const Store::NotificationEvent &event : batch.events) {
        text += eventLine(event) + QLatin1Char('\n');
        // Test events carry no site or rule, so those two lines are left out for them.
        if (event.kind != QLatin1String("test")) {
            text += QStringLiteral("  Site: %1\n").arg(event.siteName);
            text += QStringLiteral("  Rule: %1 (%2)\n").arg(event.rule, event.severity);
        }
        // The sites carry no time zone: UTC only.
        text += QStringLiteral("  When: %1\n").arg(utcText(event.ts));
        if (!event.actor.isEmpty())
            text += QStringLiteral("  Acknowledged by: %1\n").arg(event.actor);
        text += QStringLiteral("  Event id: %1\n\n").arg(event.uid);
    }
    text += QStringLiteral("Open the console at %1\n").arg(consoleOrigin);
    return text;
}

QByteArray signature(const QByteArray &secret, qint64 timestamp, const QByteArray &body)
{
    // The timestamp is part of the signed text, so a receiver must hash the same timestamp with
    // the raw body: for timestamp 42 the HMAC covers "42." followed by the body bytes.
    return "v1=" + Secrets::hmacSha256Hex(secret, QByteArray::number(timestamp) + '.' + body);
}

} // namespace Notifications
