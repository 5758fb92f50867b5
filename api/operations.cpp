/*
 * Implements each service operation as a thin wrapper over a few private helpers. get and post
 * build the request with makeRequest, send it through the shared manager and block in
 * waitForReply; post labels the body as JSON, and postObject serialises an object first. Replies
 * are parsed into an object, or an array is read from one named member of it. Only login and
 * exportData look at the HTTP status. Every other operation returns whatever the body parses to,
 * so an error reply that is a JSON object reaches its caller as that object.
 */
#include "api/api.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>

namespace Api {
namespace {

// A body that is not a JSON object counts as an empty object.
QJsonObject parseObject(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

QByteArray get(const QString &path, int *status = nullptr)
{
    return waitForReply(network()->get(makeRequest(path)), status);
}

QByteArray post(const QString &path, const QByteArray &body, int *status = nullptr)
{
    QNetworkRequest request = makeRequest(path);
    // Every POST carries this header, including the bare "{}" bodies of logout and ackAlert; GET
    // requests carry none.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    return waitForReply(network()->post(request, body), status);
}

QByteArray postObject(const QString &path, const QJsonObject &object, int *status = nullptr)
{
    // Compact form has no whitespace, e.g. {"email":"a@b","password":"x"}.
    return post(path, QJsonDocument(object).toJson(QJsonDocument::Compact), status);
}

QJsonObject getObject(const QString &path)
{
    return parseObject(get(path));
}

QJsonArray getArrayMember(const QString &path, const QString &member)
{
    // A missing member, or one that is not an array, gives an empty array, so a failed request and
    // an empty list look the same to the caller.
    return getObject(path).value(member).toArray();
}

} // namespace

bool login(const QString &email, const QString &password)
{
    int status = 0;
    postObject(QStringLiteral("auth/login"),
               {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}, &status);
    // Only a 2xx status counts; a network failure leaves status at 0 and gives false. The reply
    // body is ignored.
    return status >= 200 && status <= 299;
}

void logout()
{
    // The reply is discarded, so a failed logout goes unnoticed.
    post(QStringLiteral("auth/logout"), QByteArrayLiteral("{}"));
}

QJsonObject me()
{
    return getObject(QStringLiteral("me"));
}

QJsonObject summary()
{
    return getObject(QStringLiteral("summary"));
}

QJsonArray sites()
{
    return getArrayMember(QStringLiteral("sites"), QStringLiteral("sites"));
}

QJsonObject site(int id)
{
    return getObject(QStringLiteral("sites/") + QString::number(id));
}

QJsonArray series(int id, int hours)
{
    // For id 4 and hours 24 this gives "sites/4/series?hours=24"; makeRequest keeps the query as
    // part of the URL.
    return getArrayMember(QStringLiteral("sites/%1/series?hours=%2").arg(id).arg(hours),
                          QStringLiteral("series"));
}

QJsonArray alerts()
{
    return getArrayMember(QStringLiteral("alerts"), QStringLiteral("alerts"));
}

void ackAlert(int id)
{
    // For id 7 this posts to "alerts/7/ack"; the reply and its status are dropped.
    post(QStringLiteral("alerts/") + QString::number(id) + QStringLiteral("/ack"), QByteArrayLiteral("{}"));
}

QJsonObject analytics()
{
    return getObject(QStringLiteral("analytics"));
}

QJsonObject insights()
{
    return getObject(QStringLiteral("ai/insights"));
}

QString ask(const QString &question)
{
    const QJsonObject reply =
        parseObject(postObject(QStringLiteral("ai/ask"), {{QStringLiteral("question"), question}}));
    // The fallback text is used whenever "answer" is missing or not a string, including on a
    // failed request with an empty body.
    return reply.value(QStringLiteral("answer"))
        .toString(QStringLiteral("The AI analyser is unavailable right now."));
}

QJsonObject createSite(const QString &name, const QString &location, const QString &kind, double dcKw,
                       double bessKwh)
{
    // dc_kw and bess_kwh go out as JSON numbers. The reply object is returned as is, or empty if
    // the body is not an object.
    return parseObject(postObject(QStringLiteral("sites"), {{QStringLiteral("name"), name},
                                                            {QStringLiteral("location"), location},
                                                            {QStringLiteral("kind"), kind},
                                                            {QStringLiteral("dc_kw"), dcKw},
                                                            {QStringLiteral("bess_kwh"), bessKwh}}));
}

QByteArray exportData()
{
    // An error status is not data: the caller would otherwise save an error page as the export.
    int status = 0;
    const QByteArray body = get(QStringLiteral("export"), &status);
    // A network failure leaves status at 0, so it also yields an empty array.
    return status >= 200 && status <= 299 ? body : QByteArray();
}

} // namespace Api
