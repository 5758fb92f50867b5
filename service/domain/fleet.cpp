#include "domain/fleet.h"

#include "domain/servicecontext.h"
#include "storage/database.h"

#include <QJsonValue>

#include <cmath>
#include <tuple>

namespace Fleet {

namespace {

void insertIfPresent(QJsonObject *object, const char *member, const std::optional<double> &value)
{
    if (value)
        object->insert(QLatin1String(member), *value);
}

QJsonValue numberOrNull(const std::optional<double> &value)
{
    return value ? QJsonValue(*value) : QJsonValue();
}

bool isNonNegativeNumber(const QJsonValue &value)
{
    return value.isDouble() && std::isfinite(value.toDouble()) && value.toDouble() >= 0;
}

} // namespace

bool isOnline(const std::optional<Store::Reading> &latest, double now, int offlineSeconds)
{
    return latest && now - latest->ts <= offlineSeconds;
}

QJsonObject readingJson(const Store::Reading &reading)
{
    QJsonObject object{{QStringLiteral("ts"), reading.ts}, {QStringLiteral("ac_kw"), reading.acKw}};
    insertIfPresent(&object, "load_kw", reading.loadKw);
    insertIfPresent(&object, "soc", reading.soc);
    insertIfPresent(&object, "batt_temp", reading.battTemp);
    insertIfPresent(&object, "soh", reading.soh);
    insertIfPresent(&object, "poa_w_m2", reading.poaWm2);
    insertIfPresent(&object, "pr", reading.pr);
    return object;
}

QJsonObject siteJson(const Store::Site &site, const std::optional<Store::Reading> &latest, double now,
                     int offlineSeconds)
{
    QJsonObject object{
        {QStringLiteral("id"), site.id},
        {QStringLiteral("name"), site.name},
        {QStringLiteral("location"), site.location},
        {QStringLiteral("kind"), site.kind},
        {QStringLiteral("dc_kw"), site.dcKw},
        {QStringLiteral("bess_kwh"), site.bessKwh},
        {QStringLiteral("status"),
         isOnline(latest, now, offlineSeconds) ? QStringLiteral("online") : QStringLiteral("offline")},
        {QStringLiteral("soh"), numberOrNull(latest ? latest->soh : std::nullopt)},
        {QStringLiteral("last_seen"), latest ? QJsonValue(latest->ts) : QJsonValue()},
        {QStringLiteral("created_at"), site.createdAt},
    };
    if (latest)
        object.insert(QStringLiteral("latest"), readingJson(*latest));
    return object;
}

int bucketSeconds(int hours)
{
    static const int steps[] = {60, 120, 300, 600, 900, 1800, 3600, 7200};
    const qint64 window = qint64(hours) * 3600;
    for (int step : steps) {
        if (window / step <= 350)
            return step;
    }
    return steps[std::size(steps) - 1];
}

QJsonArray seriesJson(const QVector<Store::SeriesPoint> &points)
{
    QJsonArray array;
    for (const Store::SeriesPoint &p : points) {
        QJsonObject point{{QStringLiteral("ts"), p.ts}, {QStringLiteral("ac_kw"), p.acKw}};
        insertIfPresent(&point, "load_kw", p.loadKw);
        insertIfPresent(&point, "soc", p.soc);
        array.append(point);
    }
    return array;
}

double utcMidnight(double now)
{
    return std::floor(now / 86400.0) * 86400.0;
}

EnergyToday energyToday(const ServiceContext &context, qint64 orgId, double now)
{
    double energyKwh = 0;
    const QHash<qint64, double> energy =
        Store::energyKwhBySite(orgId, utcMidnight(now), now, context.settings.offlineSeconds);
    for (double kwh : energy)
        energyKwh += kwh;
    const double mwh = energyKwh / 1000.0;
    return {mwh, mwh * context.settings.gridTonnesPerMwh};
}

QJsonObject summary(const ServiceContext &context, qint64 orgId, double now)
{
    const int offline = context.settings.offlineSeconds;
    double powerKw = 0;
    int online = 0;
    double sohSum = 0;
    int sohCount = 0;
    const QVector<Store::Site> sites = Store::sitesOfOrg(orgId);
    for (const Store::Site &site : sites) {
        const std::optional<Store::Reading> latest = Store::latestReading(site.id);
        if (isOnline(latest, now, offline)) {
            ++online;
            powerKw += latest->acKw;
        }
        if (site.hasBattery() && latest && latest->soh) {
            sohSum += *latest->soh;
            ++sohCount;
        }
    }
    const EnergyToday today = energyToday(context, orgId, now);

    return QJsonObject{
        {QStringLiteral("power_kw"), powerKw},
        {QStringLiteral("sites_online"), online},
        {QStringLiteral("sites_total"), int(sites.size())},
        {QStringLiteral("active_alerts"), Store::unackedAlertCount(orgId)},
        {QStringLiteral("avg_soh"), sohCount > 0 ? QJsonValue(sohSum / sohCount) : QJsonValue()},
        {QStringLiteral("energy_today_mwh"), today.mwh},
        {QStringLiteral("co2_avoided_t"), today.co2Tonnes},
        {QStringLiteral("generated_at"), now},
    };
}

namespace {

// Why a site text cannot be stored, empty when it can: at most `maxLength` characters of valid
// Unicode without control characters.
QString textProblem(const char *member, const QString &text, int maxLength)
{
    if (!QStringView(text).isValidUtf16())
        return QStringLiteral("%1 is not valid Unicode").arg(QLatin1String(member));
    const QList<uint> characters = text.toUcs4();
    if (characters.size() > maxLength)
        return QStringLiteral("%1 is too long (at most %2 characters)")
            .arg(QLatin1String(member))
            .arg(maxLength);
    for (const uint c : characters) {
        if (QChar::category(char32_t(c)) == QChar::Other_Control)
            return QStringLiteral("%1 must not hold control characters").arg(QLatin1String(member));
    }
    return {};
}

} // namespace

std::optional<NewSite> parseNewSite(const QJsonObject &body, QString *error)
{
    NewSite site;
    const QJsonValue name = body.value(QLatin1String("name"));
    site.name = name.toString().trimmed();
    if (!name.isString() || site.name.isEmpty()) {
        *error = QStringLiteral("name is required");
        return std::nullopt;
    }
    for (const char *member : {"location", "kind"}) {
        const QJsonValue value = body.value(QLatin1String(member));
        if (!value.isUndefined() && !value.isNull() && !value.isString()) {
            *error = QStringLiteral("%1 must be a string").arg(QLatin1String(member));
            return std::nullopt;
        }
    }
    for (const char *member : {"dc_kw", "bess_kwh"}) {
        const QJsonValue value = body.value(QLatin1String(member));
        if (!value.isUndefined() && !isNonNegativeNumber(value)) {
            *error = QStringLiteral("%1 must be a number of at least 0").arg(QLatin1String(member));
            return std::nullopt;
        }
    }
    site.location = body.value(QLatin1String("location")).toString().trimmed();
    site.dcKw = body.value(QLatin1String("dc_kw")).toDouble();
    site.bessKwh = body.value(QLatin1String("bess_kwh")).toDouble();
    site.kind = body.value(QLatin1String("kind")).toString().trimmed();
    for (const auto &[member, text, maxLength] : {std::tuple{"name", &site.name, maxNameLength},
                                                  std::tuple{"location", &site.location, maxLocationLength},
                                                  std::tuple{"kind", &site.kind, maxKindLength}}) {
        *error = textProblem(member, *text, maxLength);
        if (!error->isEmpty())
            return std::nullopt;
    }
    if (site.kind.isEmpty())
        site.kind = site.bessKwh > 0 ? QStringLiteral("Solar + BESS") : QStringLiteral("Solar");
    return site;
}

QJsonObject createSite(const ServiceContext &context, qint64 orgId, const NewSite &input, double now)
{
    const QByteArray token = Secrets::randomToken(32);
    Store::Site site;
    site.orgId = orgId;
    site.name = input.name;
    site.location = input.location;
    site.kind = input.kind;
    site.dcKw = input.dcKw;
    site.bessKwh = input.bessKwh;
    site.tokenSealed = context.keys.seal(token);
    site.createdAt = now;

    Database::WriteTransaction transaction;
    site.id = Store::createSite(site, context.keys.tokenLookup(token));
    transaction.commit();

    return QJsonObject{
        {QStringLiteral("ok"), true},
        {QStringLiteral("id"), site.id},
        {QStringLiteral("token"), QString::fromLatin1(token)},
        {QStringLiteral("ingest_url"), context.ingestUrl()},
        {QStringLiteral("site"), siteJson(site, std::nullopt, now, context.settings.offlineSeconds)},
    };
}

} // namespace Fleet
