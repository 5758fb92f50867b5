#pragma once

// Alert notifications end to end: a real SMTP relay (aiosmtpd with STARTTLS on a throwaway
// certificate), webhook signatures, and the API calls the notification suites share.
#include "serviceprocess.h"
#include "webhookreceiver.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QTcpServer>
#include <QtTest>

namespace NotifyFixture {

inline const QString password = QStringLiteral("notify me please");
inline constexpr int waitMs = 30000;

// How a receiver checks a delivery: the signature over "timestamp.body" under its secret, and
// a timestamp no older than `tolerance` seconds.
inline bool genuine(const QByteArray &secret, const QByteArray &timestamp, const QByteArray &signature,
                    const QByteArray &body, double now, double tolerance = 300)
{
    bool ok = false;
    const qint64 sent = timestamp.toLongLong(&ok);
    if (!ok || qAbs(now - double(sent)) > tolerance || !signature.startsWith("v1="))
        return false;
    const QByteArray expected =
        QMessageAuthenticationCode::hash(timestamp + '.' + body, secret, QCryptographicHash::Sha256).toHex();
    return signature.mid(3) == expected;
}

// The relay alert e-mail goes to: aiosmtpd requiring STARTTLS, on a fixed loopback port so it
// can be stopped and started again where the service expects it.
class SmtpRelay
{
  public:
    bool prepare()
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return false;
        m_port = probe.serverPort();
        probe.close();
        QDir().mkpath(outbox());
        QString certificate, key;
        return makeCertificate(m_dir.path(), &certificate, &key);
    }

    bool start()
    {
        m_process = std::make_unique<QProcess>();
        m_process->start(QStringLiteral("/usr/bin/python3"),
                         {QStringLiteral(KORVEX_SOURCE_DIR "/tests/service/smtp_sink.py"),
                          QString::number(m_port), certificateFile(), keyFile(), outbox()});
        return m_process->waitForReadyRead(30000) && m_process->readAll().startsWith("ready");
    }

    void stop()
    {
        if (!m_process)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(10000))
            m_process->kill();
        m_process.reset();
    }

    ~SmtpRelay() { stop(); }

    QString url() const { return QStringLiteral("smtp://127.0.0.1:%1").arg(m_port); }
    QString certificateFile() const { return m_dir.filePath(QStringLiteral("cert.pem")); }

    // Every message received so far, oldest first.
    QList<QByteArray> messages() const
    {
        QList<QByteArray> all;
        const QDir dir(outbox());
        for (const QString &name : dir.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                all.append(file.readAll());
        }
        return all;
    }

  private:
    QString keyFile() const { return m_dir.filePath(QStringLiteral("key.pem")); }
    QString outbox() const { return m_dir.filePath(QStringLiteral("mail")); }

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_process;
};

// One header of a mail (unfolded), empty when missing.
inline QByteArray mailHeader(const QByteArray &mail, const QByteArray &name)
{
    const QByteArray head = mail.left(mail.indexOf("\r\n\r\n"));
    for (const QByteArray &line : head.split('\n')) {
        if (line.toLower().startsWith(name.toLower() + ':'))
            return line.mid(name.size() + 1).trimmed();
    }
    return {};
}

inline QByteArray mailBody(const QByteArray &mail)
{
    return mail.mid(mail.indexOf("\r\n\r\n") + 4);
}

using Site = CreatedSite;

inline Site createSite(const ApiClient &client, const QString &name)
{
    return client.createSite({{QStringLiteral("name"), name},
                              {QStringLiteral("dc_kw"), 500.0},
                              {QStringLiteral("bess_kwh"), 800.0}});
}

inline HttpReply removeChannel(const ApiClient &client, qint64 id)
{
    return httpRequest(client.origin(), "DELETE", "/api/tessary/notifications/" + QByteArray::number(id), {},
                       {{"Cookie", "korvex_session=" + client.sessionId()}});
}

inline QJsonArray deliveriesOf(const ApiClient &client, qint64 channelId)
{
    return client.get(QStringLiteral("notifications/%1/deliveries").arg(channelId))
        .json()
        .value(QStringLiteral("deliveries"))
        .toArray();
}

inline int mostAttempts(const QJsonArray &deliveries)
{
    int most = 0;
    for (const QJsonValue &d : deliveries)
        most = std::max(most, d.toObject().value(QStringLiteral("attempts")).toInt());
    return most;
}

inline bool allSent(const QJsonArray &deliveries)
{
    return !deliveries.isEmpty() &&
           std::all_of(deliveries.begin(), deliveries.end(), [](const QJsonValue &d) {
               return d.toObject().value(QStringLiteral("state")).toString() == QLatin1String("sent");
           });
}

// The value of one series in a /metrics text; -1 when it is missing.
inline double metricValue(const QByteArray &text, const QByteArray &series)
{
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1).toDouble();
    }
    return -1;
}

inline QJsonObject firstEvent(const WebhookReceiver::Request &request)
{
    return request.json().value(QStringLiteral("events")).toArray().first().toObject();
}

} // namespace NotifyFixture
