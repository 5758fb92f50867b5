#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <functional>

// One request as it went over the wire.
struct FakeRequest
{
    QByteArray method;
    QByteArray target;                    // path with query, as sent ("/api/tessary/me")
    QString route;                        // "GET me": method + target relative to the API base
    QMap<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

// A scripted answer.
struct FakeResponse
{
    int status = 200;
    QByteArray body;
    QList<QByteArray> setCookies; // values of Set-Cookie headers
    int delayMs = 0;              // answer only after this long, to show what happens meanwhile
    QByteArray contentType = QByteArrayLiteral("application/json");
};

// A scriptable JSON service on an ephemeral loopback port. It records every request and
// answers each from its script: a one-shot answer queued for the route, else the standing
// answer for the route, else the handler, else 404 with "{}".
//
// Routes are "METHOD path", the path relative to the API base without its leading slash
// ("GET sites/3/series?hours=24"); a path outside the API base keeps its leading slash
// ("GET /downloads/linux-qt.json").
class FakeService : public QObject
{
    Q_OBJECT
  public:
    explicit FakeService(QObject *parent = nullptr);
    ~FakeService() override;

    QString origin() const;  // "http://127.0.0.1:<port>"
    QString apiBase() const; // origin() + "/api/tessary"

    void reply(const QString &route, const FakeResponse &response);
    void reply(const QString &route, int status, const QByteArray &body, int delayMs = 0);
    void replyOnce(const QString &route, const FakeResponse &response);
    void setHandler(std::function<FakeResponse(const FakeRequest &)> handler);

    QList<FakeRequest> requests() const { return m_requests; }
    QStringList routes() const; // routes of all requests so far, in order
    void clearRequests() { m_requests.clear(); }

    // An origin on which nothing listens: a request to it fails to connect.
    static QString closedOrigin();

  private:
    void onNewConnection();
    void handle(class QTcpSocket *socket, const FakeRequest &request);
    FakeResponse answerFor(const FakeRequest &request);

    QTcpServer m_server;
    QMap<QString, FakeResponse> m_standing;
    QMap<QString, QList<FakeResponse>> m_once;
    std::function<FakeResponse(const FakeRequest &)> m_handler;
    QList<FakeRequest> m_requests;
};

// Points the service client at `service` for the lifetime of this object.
class ApiBaseOverride
{
  public:
    explicit ApiBaseOverride(const QString &base);
    ~ApiBaseOverride();

  private:
    QString m_previous;
};

// Runs `action` once, from the event loop, as soon as `service` has received one more request
// for `route` than it had when this was called: to act while the code under test waits for that
// request's (delayed) reply. Warns if no such request arrives within `timeoutMs`.
void whenRequested(FakeService &service, const QString &route, std::function<void()> action,
                   int timeoutMs = 5000);
