#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Puts one message on the wire through libcurl: a webhook POST or a mail handed to the SMTP
// relay. Blocking: only the outbox sender's thread calls these.
namespace Transport {

// Once, before any other thread starts.
void init();

struct Outcome
{
    bool delivered = false;
    QString status; // "HTTP 200", "SMTP 250", or what went wrong
};

struct WebhookOptions
{
    double timeoutSeconds = 10;
    QString caFile;
    bool allowPrivate = false;
};

// POSTs `body` as JSON. The host is resolved here and every address checked, and the request
// is pinned to the checked address, so a name cannot point elsewhere between check and use.
// No redirects are followed; the reply's body is read up to 64 KiB and dropped.
Outcome postWebhook(const QString &url, const QByteArray &body, const QList<QPair<QByteArray, QByteArray>> &headers,
                    const WebhookOptions &options);

struct MailRelay
{
    QString url; // smtp://HOST:PORT or smtps://HOST:PORT
    QString from;
    QString user;
    QString password;
    QString caFile;
    double timeoutSeconds = 10;
};

// Hands one message (headers and body, CRLF lines) to the relay. STARTTLS is required unless
// the relay is on loopback.
Outcome sendMail(const MailRelay &relay, const QString &to, const QByteArray &message);

} // namespace Transport
