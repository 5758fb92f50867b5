#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// The console's one road to its JSON service. Every operation blocks its caller in a nested
// event loop until the reply is in, and hands back a plain value: a failure is an empty value,
// never an error.
namespace Api {

// The service origin fixed at build time followed by "/api/tessary", without a trailing slash.
// The console never changes it; tests point it at their fake service.
extern QString baseUrl;

// The shared manager every service request goes through; its in-memory cookie store carries
// the signed-in state.
QNetworkAccessManager *network();

// A request for `path` (relative to baseUrl, no leading slash, may carry a query).
QNetworkRequest makeRequest(const QString &path);

// Waits in a nested event loop until `reply` has finished; returns its body and, when `status`
// is given, its HTTP status (0 without one). The reply is handed to deleteLater.
QByteArray waitForReply(QNetworkReply *reply, int *status = nullptr);

bool login(const QString &email, const QString &password);
void logout();
QJsonObject me();
QJsonObject summary();
QJsonArray sites();
QJsonObject site(int id);
QJsonArray series(int id, int hours);
QJsonArray alerts();
void ackAlert(int id);
QJsonObject analytics();
QJsonObject insights();
QString ask(const QString &question);
QJsonObject createSite(const QString &name, const QString &location, const QString &kind, double dcKw,
                       double bessKwh);
QByteArray exportData();

} // namespace Api
