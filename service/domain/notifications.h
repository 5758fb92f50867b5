#pragma once

#include "storage/store.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

struct ServiceContext;

// Alert notifications: the channels an organisation sends its alerts to (an e-mail address or
// a signed webhook), the outbox events written with each alert change, and the text of the
// messages that carry them. The sender (notify/outboxsender.h) delivers them.
namespace Notifications {

inline constexpr int deliveriesListed = 100;
inline constexpr int secretBytes = 32;

enum EventBit { Raised = 1, Cleared = 2, Acknowledged = 4, AllEvents = 7 };

// 1 info, 2 warning, 3 critical; 0 for anything else.
int severityRank(const QString &severity);
// The bit of "raised", "cleared" or "acknowledged"; 0 for anything else.
int eventBit(const QString &kind);

// Inside the caller's write transaction: one outbox event for the alert change, with a
// delivery for each of the organisation's channels that wants it; nothing when none does.
struct AlertChange
{
    QString kind; // "raised", "cleared" or "acknowledged"
    qint64 alertId = 0;
    QString rule;
    QString severity;
    QString message;
    QString actor; // who acknowledged
};
void queue(const Store::Site &site, const AlertChange &change, double now);

// The management calls, as the routes and the command line answer them.
struct Outcome
{
    enum Kind {
        Done,          // listed, removed: the body is the answer
        Created,       // a new channel: its id (and a webhook's secret, shown this once)
        Queued,        // a test event, for the sender to deliver
        Refused,       // the request is not a valid channel: the body's "error" says why
        NoSuchChannel, // the organisation has no channel of that id
    };
    Kind kind = Done;
    QJsonObject body;

    bool succeeded() const { return kind == Done || kind == Created || kind == Queued; }
};
Outcome listChannels(qint64 orgId);
Outcome createChannel(const ServiceContext &context, qint64 orgId, const QJsonObject &request, double now);
Outcome removeChannel(qint64 orgId, qint64 channelId);
// Queues a test event for this channel alone.
Outcome sendTest(qint64 orgId, qint64 channelId, double now);
Outcome deliveries(qint64 orgId, qint64 channelId);

// What a channel may point at.
bool isEmailAddress(const QString &address);
// Loopback, private, link-local, shared, multicast and other addresses that are not on the
// public internet; `address` is a literal IPv4 or IPv6 address (true when it is not one).
bool isNonPublicAddress(const QString &address);
// Why a webhook URL is refused, empty when it is fine. Host names are checked again when sent.
QString webhookUrlProblem(const QString &url, bool allowPrivate, bool allowInsecure);

// The messages. A batch lists every event of one message, oldest first.
QByteArray webhookBody(const Store::Batch &batch, const QString &consoleOrigin);
QString mailSubject(const Store::Batch &batch);
QString mailText(const Store::Batch &batch, const QString &consoleOrigin);
// The id a message goes under (its first event's), the same on every repeat.
QString messageId(const Store::Batch &batch);
// "v1=" and the hex HMAC-SHA256 of "TIMESTAMP.BODY" under the channel's secret.
QByteArray signature(const QByteArray &secret, qint64 timestamp, const QByteArray &body);

} // namespace Notifications
