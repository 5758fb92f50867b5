/*
 * Runs the notification outbox on a thread of its own. start() spawns run(), which wakes every
 * poll interval and, only while this instance leads, calls deliverDue. deliverDue claims one batch
 * per due channel in a write transaction, sends it with deliver, and then stores the result
 * through recordOutcome in a second transaction, so no database transaction stays open across the
 * network call. Mail goes through the SMTP relay read from the settings at construction, and
 * webhooks are signed with the channel's sealed secret. stop() sets the flag under the mutex and
 * wakes the thread, so the thread quits at the end of the current channel.
 */
#include "notify/outboxsender.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/secrets.h"
#include "domain/monitoring.h"
#include "domain/notifications.h"
#include "domain/servicecontext.h"
#include "storage/database.h"

#include <QDateTime>
#include <QFile>

#include <cmath>

namespace {

// How often the outbox is looked at; events queued by any instance wait at most this long.
constexpr auto pollInterval = std::chrono::milliseconds(200);
// The most events one message lists.
constexpr int maxEventsPerMessage = 5000;

// RFC 2047: a subject with any non-ASCII character goes as UTF-8 base64.
QByteArray encodedHeader(const QString &text)
{
    // The check runs on the UTF-8 bytes. Bytes of 0x80 and above are negative as signed char and
    // fail `c >= 0x20`, so "Störung" is encoded, while plain "Alarm" goes through unchanged.
    // Control characters such as tab also force the encoded form.
    const QByteArray utf8 = text.toUtf8();
    const bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    return ascii ? utf8 : "=?UTF-8?B?" + utf8.toBase64() + "?=";
}

QByteArray mailMessage(const Transport::MailRelay &relay, const Store::NotificationChannel &channel,
                       const Store::Batch &batch, const QString &origin, double now)
{
    const QString id = Notifications::messageId(batch);
    QByteArray message;
    const auto header = [&message](const char *name, const QByteArray &value) {
        message += name + QByteArray(": ") + value + "\r\n";
    };
    // `now` is in seconds as a double; for example, 1700000000.5 becomes 1700000000500 ms before
    // formatting.
    header("Date", QDateTime::fromMSecsSinceEpoch(qint64(now * 1000), Qt::UTC)
                       .toString(Qt::RFC2822Date)
                       .toLatin1());
    header("From", relay.from.toUtf8());
    header("To", channel.target.toUtf8());
    header("Subject", encodedHeader(Notifications::mailSubject(batch)));
    // One id per message and channel, made from the event id: a repeat carries the same one.
    header("Message-ID", QStringLiteral("<%1.%2@korvex-service>").arg(id).arg(channel.id).toUtf8());
    header("Korvex-Event-Id", id.toUtf8());
    header("MIME-Version", "1.0");
    header("Content-Type", "text/plain; charset=utf-8");
    header("Content-Transfer-Encoding", "8bit");
    header("Auto-Submitted", "auto-generated");
    message += "\r\n";
    const QString text = Notifications::mailText(batch, origin);
    // CRs are removed before each LF becomes CRLF, so "a\r\nb" ends as "a\r\nb" and never as
    // "a\r\r\nb". A lone "\r" is dropped.
    message += text.toUtf8().replace("\r", "").replace("\n", "\r\n");
    return message;
}

// User on the first line, password on the second.
void readRelayCredentials(const QString &file, Transport::MailRelay *relay)
{
    if (file.isEmpty())
        return;
    QFile credentials(file);
    if (!credentials.open(QIODevice::ReadOnly)) {
        Log::line(QStringLiteral("cannot read the SMTP password file %1").arg(file));
        return;
    }
    const QList<QByteArray> lines = credentials.readAll().split('\n');
    relay->user = QString::fromUtf8(lines.value(0)).trimmed();
    relay->password = QString::fromUtf8(lines.value(1)).remove(QLatin1Char('\r'));
}

} // namespace

OutboxSender::OutboxSender(const ServiceContext &context)
    : m_context(context)
    , m_random(std::random_device{}())
{
    // Transport::init must run before any other thread starts, and the sender's thread does not
    // exist yet at this point.
    Transport::init();
    const Settings &settings = context.settings;
    m_relay.url = settings.smtpUrl;
    m_relay.from = settings.smtpFrom;
    m_relay.caFile = settings.notifyCaFile;
    m_relay.timeoutSeconds = settings.notifyTimeoutSeconds;
    readRelayCredentials(settings.smtpPasswordFile, &m_relay);
}

OutboxSender::~OutboxSender()
{
    stop();
}

void OutboxSender::start()
{
    // Calling start() twice assigns over a joinable std::thread, which calls std::terminate.
    m_thread = std::thread([this] { run(); });
}

// The flag is set under the mutex so that run() cannot check the predicate, miss the notify, and
// then sleep a full interval. Repeat calls are harmless because join happens only while the thread
// is joinable.
void OutboxSender::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void OutboxSender::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        // The lock is held only around the flag check and the wait, so stop() can set the flag
        // while a pass is sending.
        lock.unlock();
        if (m_leading) {
            try {
                deliverDue(nowSeconds());
            } catch (const Database::StorageUnavailable &) {
                // Storage logs the outage once; the next pass tries again.
            } catch (const std::exception &error) {
                Log::line(QStringLiteral("notification sender: %1").arg(QString::fromUtf8(error.what())));
            }
        }
        lock.lock();
        // The predicate makes the wait return at once when stop() has already set the flag or sets
        // it during the wait.
        m_wake.wait_for(lock, pollInterval, [this] { return m_stopping; });
    }
    lock.unlock();
    // Each thread has its own database connection, and this one closes the sender thread's
    // connection.
    Database::closeThreadConnection();
}

void OutboxSender::deliverDue(double now)
{
    const double window = m_context.settings.notifyWindowSeconds;
    // The second argument is `now` minus the window; with a 60 s window at t=1000 it is 940.
    for (const qint64 channelId : Store::channelsDue(now, now - window)) {
        std::optional<Store::NotificationChannel> channel;
        std::optional<Store::Batch> batch;
        {
            // The batch is fixed before the first attempt, so a repeat after a crash sends the
            // same events under the same id.
            Database::WriteTransaction transaction;
            channel = Store::channelById(channelId);
            if (channel)
                batch = Store::claimBatch(channelId, now, maxEventsPerMessage);
            transaction.commit();
        }
        // A channel deleted after it was listed, or one with nothing to claim, is skipped without
        // recording any attempt.
        if (!channel || !batch || batch->events.isEmpty())
            continue;
        const Transport::Outcome outcome = deliver(*channel, *batch, now);
        // A fresh time is taken because sending can last up to the timeout, so back-off and
        // give-up age count from the end of the attempt.
        recordOutcome(*channel, *batch, outcome, nowSeconds());
        {
            std::lock_guard lock(m_mutex);
            // Stopping is checked after every channel, so stop() waits for at most one delivery.
            if (m_stopping)
                return;
        }
    }
}

Transport::Outcome OutboxSender::deliver(const Store::NotificationChannel &channel, const Store::Batch &batch,
                                         double now)
{
    const Settings &settings = m_context.settings;
    // Any kind other than "email" is treated as a webhook.
    if (channel.kind == QLatin1String("email")) {
        // A missing relay is a failed outcome, so it goes through retry and give-up like a network
        // error.
        if (m_relay.url.isEmpty())
            return {false, QStringLiteral("no SMTP relay configured (--smtp-url)")};
        return Transport::sendMail(m_relay, channel.target,
                                   mailMessage(m_relay, channel, batch, m_context.publicOrigin, now));
    }
    const std::optional<QByteArray> secret = m_context.keys.open(channel.secretSealed);
    if (!secret)
        return {false, QStringLiteral("cannot open the channel's secret")};
    const QByteArray body = Notifications::webhookBody(batch, m_context.publicOrigin);
    // Whole seconds are used, and the same value is both sent in the header and signed together
    // with the body.
    const qint64 timestamp = qint64(std::floor(now));
    const QList<QPair<QByteArray, QByteArray>> headers{
        {"Korvex-Event-Id", Notifications::messageId(batch).toUtf8()},
        {"Korvex-Timestamp", QByteArray::number(timestamp)},
        {"Korvex-Signature", Notifications::signature(*secret, timestamp, body)},
    };
    return Transport::postWebhook(channel.target, body, headers,
                                  {settings.notifyTimeoutSeconds, settings.notifyCaFile, settings.allowPrivateWebhooks});
}

void OutboxSender::recordOutcome(const Store::NotificationChannel &channel, const Store::Batch &batch,
                                 const Transport::Outcome &outcome, double now)
{
    // Give-up depends on the age since first queueing, not on the attempt count. The state is 0
    // for retry, 1 for sent and 2 for given up, and it indexes `outcomes` below.
    const bool givingUp = !outcome.delivered && now - batch.firstQueuedAt >= m_context.settings.notifyGiveUpSeconds;
    const int state = outcome.delivered ? 1 : givingUp ? 2 : 0;
    // A sent or given-up batch gets `now` as its next-try time, and only state 0 waits for a
    // back-off.
    const double nextTry = state == 0 ? now + retryDelay(batch.attempts) : now;
    Database::WriteTransaction transaction;
    Store::recordAttempt(batch.id, state, outcome.status, nextTry);
    transaction.commit();
    static const char *outcomes[] = {"retried", "sent", "failed"};
    Monitoring::metrics().recordNotifications(channel.kind, QLatin1String(outcomes[state]), int(batch.events.size()));
    if (!outcome.delivered)
        Log::line(QStringLiteral("notification %1 to channel %2 not delivered: %3%4")
                      .arg(Notifications::messageId(batch))
                      .arg(channel.id)
                      .arg(outcome.status, givingUp ? QStringLiteral("; given up") : QString()));
}

// Example: base 30 s with attempts=2 gives 30·4 = 120 s, capped at the maximum and then scaled
// into 60–120 s. Counts above 30 are treated as 30.
double OutboxSender::retryDelay(int attempts)
{
    const Settings &settings = m_context.settings;
    const double full = std::min(settings.notifyRetryMaxSeconds,
                                 settings.notifyRetrySeconds * std::pow(2.0, std::min(attempts, 30)));
    // Jitter keeps many channels that failed together from retrying together.
    return full * std::uniform_real_distribution<double>(0.5, 1.0)(m_random);
}
