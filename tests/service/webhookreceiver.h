#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QThread>

class QTcpSocket;

// A webhook receiver on a free loopback port, on a thread of its own so that it answers while
// the test waits on its own requests. Each request is answered with the next status of the
// plan (0: never answered, the connection is held open), 200 once the plan is used up.
class WebhookReceiver : public QTcpServer
{
  public:
    struct Request
    {
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        qint64 receivedAtNs = 0; // std::chrono::steady_clock, in ns

        QByteArray header(const char *name) const { return headers.value(QByteArray(name).toLower()); }
        QJsonObject json() const;
    };

    WebhookReceiver();
    ~WebhookReceiver() override;

    bool start();
    QString url() const;

    QList<Request> received() const;
    int count() const { return int(received().size()); }
    void reset(const QList<int> &plan = {});
    // Requests whose connection is still held open.
    int held() const;

  protected:
    void incomingConnection(qintptr descriptor) override;

  private:
    void take(QTcpSocket *socket, QByteArray *buffer);

    QThread m_thread;
    quint16 m_port = 0;
    mutable QMutex m_mutex;
    QList<Request> m_received;
    QList<int> m_plan;
    QSet<QTcpSocket *> m_held;
};
