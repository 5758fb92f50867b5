/*
 * Runs a small HTTP/1.1 server for webhook tests on its own QThread: the test thread starts it and
 * reads what arrived, while sockets, parsing and replies run on that thread. A mutex guards the
 * received list, the status plan and the held sockets, the state both threads touch. start must
 * come before requests arrive; the destructor closes the server on its thread before stopping it.
 */
#include "webhookreceiver.h"

#include <QJsonDocument>
#include <QTcpSocket>

#include <chrono>

QJsonObject WebhookReceiver::Request::json() const
{
    return QJsonDocument::fromJson(body).object();
}

WebhookReceiver::WebhookReceiver()
{
    m_thread.start();
}

// close runs on the receiver's thread, blocking until done, because after start the server belongs
// to it; only then is the thread stopped.
WebhookReceiver::~WebhookReceiver()
{
    if (thread() == &m_thread)
        QMetaObject::invokeMethod(this, [this] { close(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

// Listening happens on the receiver's thread after the move; port 0 picks a free port, read once
// the blocking call has returned.
bool WebhookReceiver::start()
{
    moveToThread(&m_thread);
    bool listening = false;
    QMetaObject::invokeMethod(
        this, [this, &listening] { listening = listen(QHostAddress::LocalHost, 0); }, Qt::BlockingQueuedConnection);
    m_port = serverPort();
    return listening;
}

QString WebhookReceiver::url() const
{
    return QStringLiteral("http://127.0.0.1:%1/hook").arg(m_port);
}

QList<WebhookReceiver::Request> WebhookReceiver::received() const
{
    QMutexLocker lock(&m_mutex);
    return m_received;
}

void WebhookReceiver::reset(const QList<int> &plan)
{
    QMutexLocker lock(&m_mutex);
    m_received.clear();
    m_plan = plan;
}

int WebhookReceiver::held() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_held.size());
}

void WebhookReceiver::incomingConnection(qintptr descriptor)
{
    auto *socket = new QTcpSocket(this);
    socket->setSocketDescriptor(descriptor);
    auto *buffer = new QByteArray;
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        take(socket, buffer);
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket, buffer] {
        QMutexLocker lock(&m_mutex);
        m_held.remove(socket);
        delete buffer;
        socket->deleteLater();
    });
}

// Waits until a blank line ends the headers and the whole body, by Content-Length (0 when absent),
// has arrived; the request line is skipped. A planned status of 0 keeps the socket open and
// unanswered.
void WebhookReceiver::take(QTcpSocket *socket, QByteArray *buffer)
{
    const qsizetype end = buffer->indexOf("\r\n\r\n");
    if (end < 0)
        return;
    Request request;
    const QList<QByteArray> lines = buffer->left(end).split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = request.headers.value("content-length").toLongLong();
    if (buffer->size() < end + 4 + length)
        return;
    request.body = buffer->mid(end + 4, length);
    request.receivedAtNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    buffer->clear();
    QMutexLocker lock(&m_mutex);
    m_received.append(request);
    const int status = m_plan.isEmpty() ? 200 : m_plan.takeFirst();
    if (status == 0) {
        m_held.insert(socket);
        return;
    }
    socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    socket->disconnectFromHost();
}
