/*
 * Holds the shared manager and the base URL, builds requests from them, and turns an asynchronous
 * reply into a blocking call by running a local event loop.
 */
#include "api/api.h"

#include "buildconfig.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

namespace Api {

QString baseUrl = QLatin1String(BuildConfig::serviceOrigin) + QLatin1String("/api/tessary");

QNetworkAccessManager *network()
{
    // The function-local static is built on first use and lives until exit, so its cookies persist
    // across all requests.
    static QNetworkAccessManager manager;
    return &manager;
}

QNetworkRequest makeRequest(const QString &path)
{
    QNetworkRequest request(QUrl(baseUrl + QLatin1Char('/') + path, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("KorvexTessary-Qt/1.0"));
    return request;
}

QByteArray waitForReply(QNetworkReply *reply, int *status)
{
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Other events, including UI input, are still processed while this waits.
    loop.exec();
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
}

} // namespace Api
