#include "domain/exportdata.h"

#include "domain/alerts.h"
#include "domain/fleet.h"
#include "domain/servicecontext.h"
#include "storage/store.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <limits>

namespace ExportData {

namespace {

// `object` printed as an element of a top-level array: every line indented by eight spaces.
QByteArray indentedElement(const QJsonObject &object)
{
    QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);
    text.chop(1); // the final line break
    QByteArray out = "        ";
    out.reserve(text.size() * 2);
    for (char c : text) {
        out.append(c);
        if (c == '\n')
            out.append("        ");
    }
    return out;
}

} // namespace

QByteArray build(const ServiceContext &context, qint64 orgId, double now)
{
    QJsonArray sites;
    for (const Store::Site &site : Store::sitesOfOrg(orgId))
        sites.append(
            Fleet::siteJson(site, Store::latestReading(site.id), now, context.settings.offlineSeconds));
    QJsonArray alerts;
    for (const Store::Alert &alert : Store::alertsOfOrg(orgId, std::numeric_limits<int>::max()))
        alerts.append(Alerts::alertJson(alert));

    const QJsonObject head{
        {QStringLiteral("exported_at"), now},
        {QStringLiteral("readings_since"), now - readingDays * 86400.0},
        {QStringLiteral("sites"), sites},
        {QStringLiteral("alerts"), alerts},
    };
    // The readings can run to hundreds of thousands, so they are written one by one instead
    // of being built as one JSON tree.
    QByteArray text = QJsonDocument(head).toJson(QJsonDocument::Indented);
    text.chop(3); // "\n}\n"
    text.append(",\n    \"readings\": [");
    bool first = true;
    Store::forEachReadingOfOrg(orgId, now - readingDays * 86400.0,
                               [&](qint64 siteId, const Store::Reading &r) {
                                   QJsonObject reading = Fleet::readingJson(r);
                                   reading.insert(QStringLiteral("site_id"), siteId);
                                   text.append(first ? "\n" : ",\n");
                                   text.append(indentedElement(reading));
                                   first = false;
                               });
    text.append(first ? "]\n}\n" : "\n    ]\n}\n");
    return text;
}

} // namespace ExportData
