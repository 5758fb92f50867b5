/*
 * Builds the fleet replies of the console from stored sites and readings, and checks and stores
 * new sites. Site records come out in two ways that must match. siteJson() builds a QJsonObject
 * for single-site replies. writeSite() streams through JsonWriter for the cached sites list, whose
 * caching and totals live in FleetReplies and FleetTotals, reached through the ServiceContext. The
 * series path picks a bucket width from the window, gathers raw readings and stored rollups into
 * per-bucket sums, and averages them. A new site passes parseNewSite() before createSite() commits
 * it and then notifies the cached replies and figures.
 */
#include "domain/fleet.h"

#include "domain/exactsum.h"
#include "domain/jsonwriter.h"
#include "domain/servicecontext.h"
#include "storage/database.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <tuple>

namespace Fleet {

namespace {

// Leaves the member out entirely when the value is absent, so readers see no key rather than null.
void insertIfPresent(QJsonObject *object, const char *member, const std::optional<double> &value)
{
    if (value)
        object->insert(QLatin1String(member), *value);
}

// An absent value becomes JSON null, so the member is present either way.
QJsonValue numberOrNull(const std::optional<double> &value)
{
    return value ? QJsonValue(*value) : QJsonValue();
}

// Only a finite number at or above zero passes. Strings, booleans and null fail, so a body with
// "dc_kw": null is refused rather than read as 0.
bool isNonNegativeNumber(const QJsonValue &value)
{
    return value.isDouble() && std::isfinite(value.toDouble()) && value.toDouble() >= 0;
}

} // namespace

// Online when a newest reading exists and is at most offlineSeconds old, boundary included. With
// offlineSeconds 600 and a reading at ts 1000, now 1600 is online and 1601 is offline. A site with
// no readings is always offline.
bool isOnline(const std::optional<Store::Reading> &latest, double now, int offlineSeconds)
{
    return latest && now - latest->ts <= offlineSeconds;
}

// Always carries ts and ac_kw; each other measurement appears only when the reading has it.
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
    // Status is derived from `now`, so the same site can read online in one reply and offline in a
    // later one with no stored change. soh and last_seen are null when the site has no reading.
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

// Walks the widths from finest to coarsest and takes the first that keeps the window within 350
// buckets, using integer division. For 24 hours the window is 86400 s, giving 1440 buckets at 60
// s, 720 at 120 s and 288 at 300 s, so 300 is chosen. A window of 702 hours or more still gets
// 7200 and yields more than 350 points.
int bucketSeconds(int hours)
{
    static const int steps[] = {60, 120, 300, 600, 900, 1800, 3600, 7200};
    // Taken in 64 bits so a large hour count cannot overflow int.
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
    // Points keep their given order; load_kw and soc are left out of a point whose bucket had
    // none.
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
    // Floors to a multiple of 86400 seconds: now 90000 gives 86400.
    return std::floor(now / 86400.0) * 86400.0;
}

double energyTodayKwh(const Store::SiteState &state, double now)
{
    // The state holds the energy of the day of the site's newest reading; a site silent since
    // an earlier day produced nothing today.
    return state.dayStart && *state.dayStart == utcMidnight(now) ? state.dayEnergyKwh : 0;
}

EnergyToday energyToday(const ServiceContext &context, const QVector<Store::SiteWithState> &sites, double now)
{
    // Summed exactly, as the summary's running sums are, so both give the same figure.
    ExactSum energyKwh;
    for (const Store::SiteWithState &entry : sites)
        energyKwh.add(energyTodayKwh(entry.state, now));
    const double mwh = energyKwh.value() / 1000.0;
    // CO2 is the MWh times the configured tonnes per MWh: 12.5 MWh at 0.4 gives 5 t.
    return {mwh, mwh * context.settings.gridTonnesPerMwh};
}

QJsonObject summary(const ServiceContext &context, qint64 orgId, double now)
{
    catchUpWithStoredChanges(context);
    // Figures come from the running totals, whose at() moves the online boundary to `now`. A later
    // `now` can therefore change sites_online with no stored change.
    const FleetTotals::Figures figures =
        context.fleetReplies.summary(orgId, now, context.settings.offlineSeconds);
    // Derived the same way as energyToday(), so both routes report the same MWh and tonnes.
    const double mwh = figures.energyTodayKwh / 1000.0;
    return QJsonObject{
        {QStringLiteral("power_kw"), figures.powerKw},
        {QStringLiteral("sites_online"), figures.sitesOnline},
        {QStringLiteral("sites_total"), figures.sitesTotal},
        {QStringLiteral("active_alerts"), figures.activeAlerts},
        {QStringLiteral("avg_soh"), figures.avgSoh ? QJsonValue(*figures.avgSoh) : QJsonValue()},
        {QStringLiteral("energy_today_mwh"), mwh},
        {QStringLiteral("co2_avoided_t"), mwh * context.settings.gridTonnesPerMwh},
        {QStringLiteral("generated_at"), now},
    };
}

namespace {

// Why a site text cannot be stored, empty when it can: at most `maxLength` characters of valid
// Unicode without control characters.
bool isBidiControl(uint c)
{
    return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Whether a character leaves a mark on screen: spaces, format characters (U+200B and the
// like), lone combining marks and the letters that draw as blanks do not.
bool isVisible(uint c)
{
    // Anything in these categories is invisible; every other category is checked once more against
    // the blanks list below.
    switch (QChar::category(char32_t(c))) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_NotAssigned:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
        return false;
    default:
        break;
    }
    static constexpr uint blanks[] = {0x115f, 0x1160, 0x2800, 0x3164, 0xffa0};
    return std::find(std::begin(blanks), std::end(blanks), c) == std::end(blanks);
}

// Empty is left to the caller: a required text says so itself.
QString textProblem(const char *member, const QString &text, int maxLength)
{
    // Checked first, so the counting and category checks below only see well-formed surrogate
    // pairs.
    if (!QStringView(text).isValidUtf16())
        return QStringLiteral("%1 is not valid Unicode").arg(QLatin1String(member));
    // Length is counted in code points, not UTF-16 units. A character outside the Basic
    // Multilingual Plane takes two QChars but counts as one, so 200 such characters pass a limit
    // of 200.
    const QList<uint> characters = text.toUcs4();
    if (characters.size() > maxLength)
        return QStringLiteral("%1 is too long (at most %2 characters)")
            .arg(QLatin1String(member))
            .arg(maxLength);
    // Characters are checked in turn, and the first one that fails gives the message.
    for (const uint c : characters) {
        if (QChar::category(char32_t(c)) == QChar::Other_Control)
            return QStringLiteral("%1 must not hold control characters").arg(QLatin1String(member));
        // They would turn the text shown after this one around, or break a line in a list.
        if (isBidiControl(c))
            return QStringLiteral("%1 must not hold bidirectional controls").arg(QLatin1String(member));
        if (c == 0x2028 || c == 0x2029)
            return QStringLiteral("%1 must not hold line or paragraph separators").arg(QLatin1String(member));
    }
    // Only a non-empty text can fail here. A name made of a single zero-width space is refused,
    // while an empty location passes.
    if (!characters.isEmpty() && std::none_of(characters.begin(), characters.end(), isVisible))
        return QStringLiteral("%1 needs at least one visible character").arg(QLatin1String(member));
    return {};
}

void writeOptional(JsonWriter *json, const char *name, const std::optional<double> &value)
{
    // Writes nothing, not even the key, when the value is absent, as insertIfPresent() does.
    if (value) {
        json->key(name);
        json->value(*value);
    }
}

// The same members and values as siteJson().
void writeSite(JsonWriter *json, const Store::Site &site, const std::optional<Store::Reading> &latest,
               double now, int offlineSeconds)
{
    // Keys go out in alphabetical order, the order in which QJsonObject holds and serializes its
    // keys, so a piece has the same member order as a siteJson() object.
    json->beginObject();
    json->key("bess_kwh");
    json->value(site.bessKwh);
    json->key("created_at");
    json->value(site.createdAt);
    json->key("dc_kw");
    json->value(site.dcKw);
    json->key("id");
    json->value(double(site.id));
    json->key("kind");
    json->value(site.kind);
    json->key("last_seen");
    json->value(latest ? std::optional<double>(latest->ts) : std::nullopt);
    if (latest) {
        json->key("latest");
        json->beginObject();
        json->key("ac_kw");
        json->value(latest->acKw);
        writeOptional(json, "batt_temp", latest->battTemp);
        writeOptional(json, "load_kw", latest->loadKw);
        writeOptional(json, "poa_w_m2", latest->poaWm2);
        writeOptional(json, "pr", latest->pr);
        writeOptional(json, "soc", latest->soc);
        writeOptional(json, "soh", latest->soh);
        json->key("ts");
        json->value(latest->ts);
        json->endObject();
    }
    json->key("location");
    json->value(site.location);
    json->key("name");
    json->value(site.name);
    json->key("soh");
    json->value(latest ? latest->soh : std::nullopt);
    json->key("status");
    json->value(isOnline(latest, now, offlineSeconds) ? QStringLiteral("online") : QStringLiteral("offline"));
    json->endObject();
}

} // namespace

QByteArray sitesReply(const ServiceContext &context, qint64 orgId, double now)
{
    catchUpWithStoredChanges(context);
    // The offline period is captured by value in both lambdas, which FleetReplies calls during the
    // reply. The first lambda decides when a cached piece must be rewritten. It agrees with the
    // status writeSite() prints because both call isOnline() with the same period.
    const int offline = context.settings.offlineSeconds;
    return context.fleetReplies.sitesReply(
        orgId, now,
        [offline](const Store::SiteWithState &entry, double at) { return isOnline(entry.state.latest, at, offline); },
        [offline](const Store::SiteWithState &entry, double at) {
            JsonWriter json;
            writeSite(&json, entry.site, entry.state.latest, at, offline);
            return json.take();
        });
}

std::optional<QJsonObject> siteDetailJson(const ServiceContext &context, qint64 orgId, qint64 siteId,
                                          double now)
{
    // Looked up by organisation and site together, so a site id of another organisation yields
    // none, as an unknown id does.
    const std::optional<Store::SiteWithState> entry = Store::siteWithStateOfOrg(orgId, siteId);
    if (!entry)
        return std::nullopt;
    const std::optional<Store::Reading> &latest = entry->state.latest;
    QJsonObject record = siteJson(entry->site, latest, now, context.settings.offlineSeconds);
    // The token is stored sealed. If it cannot be opened, the record carries an empty token string
    // rather than failing the request.
    const std::optional<QByteArray> token = context.keys.open(entry->site.tokenSealed);
    record.insert(QStringLiteral("token"), token ? QString::fromLatin1(*token) : QString());
    QJsonObject reply{{QStringLiteral("site"), record}};
    // The newest reading appears twice: nested in the site record and again at the top of the
    // reply.
    if (latest)
        reply.insert(QStringLiteral("latest"), readingJson(*latest));
    return reply;
}

namespace {

// Averages of the sums in each bucket of `step` seconds (keyed by ts / step).
QVector<Store::SeriesPoint> averages(const std::map<qint64, Store::Rollup> &buckets, int step)
{
    QVector<Store::SeriesPoint> points;
    // Buckets come out in ascending key order, that is oldest first, because std::map iterates
    // that way.
    for (const auto &[bucket, sums] : buckets) {
        // A bucket with no samples is skipped, which also avoids a division by zero.
        if (sums.n == 0)
            continue;
        Store::SeriesPoint p;
        // Keys are floor(ts / step), so the point's time is the bucket start: ts 1000 with step
        // 300 lands in bucket 3, shown at ts 900.
        p.ts = double(bucket) * step;
        p.acKw = sums.acKwSum / sums.n;
        // Load and state of charge are averaged only over the samples that had them, and stay
        // absent when none did.
        if (sums.loadKwN > 0)
            p.loadKw = sums.loadKwSum / sums.loadKwN;
        if (sums.socN > 0)
            p.soc = sums.socSum / sums.socN;
        points.append(p);
    }
    return points;
}

} // namespace

QVector<Store::SeriesPoint> series(qint64 siteId, int hours, double now)
{
    const int step = bucketSeconds(hours);
    const double from = now - hours * 3600.0;
    const int rollup = Store::rollupSeconds;
    // Whole five-minute buckets inside the window come from the sums; the ragged ends, and
    // windows with finer buckets, from the readings.
    const double wholeFrom = std::ceil(from / rollup) * rollup;
    // Rounds the window inward to rollup boundaries. With 300-second rollups, from 913650 and now
    // 1000050 give wholeFrom 913800 and wholeTo 999900.
    const double wholeTo = std::floor(now / rollup) * rollup;
    std::map<qint64, Store::Rollup> buckets;
    const auto bucketOf = [step](double ts) { return qint64(std::floor(ts / step)); };
    // Falls back to raw readings when a bucket would split a rollup, because the step is not a
    // multiple of the rollup width, or when the window holds no whole rollup.
    if (step % rollup != 0 || wholeFrom >= wholeTo) {
        for (const Store::Reading &r : Store::readings(siteId, from, now))
            buckets[bucketOf(r.ts)].add(r);
        return averages(buckets, step);
    }
    for (const Store::Reading &r : Store::readings(siteId, from, wholeFrom)) {
        // A reading at exactly wholeFrom belongs to the first rollup, so only earlier ones are
        // added here.
        if (r.ts < wholeFrom)
            buckets[bucketOf(r.ts)].add(r);
    }
    // Rollups and readings add into the same bucket sums, so a bucket that straddles both sources
    // gets a single average.
    for (const Store::Rollup &r : Store::rollups(siteId, wholeFrom, wholeTo))
        buckets[bucketOf(r.bucket)].add(r);
    for (const Store::Reading &r : Store::readings(siteId, wholeTo, now))
        buckets[bucketOf(r.ts)].add(r);
    return averages(buckets, step);
}

bool hasSite(qint64 orgId, qint64 siteId)
{
    // Also false for a site that exists under another organisation.
    return Store::siteOfOrg(orgId, siteId).has_value();
}

QJsonObject seriesJson(qint64 siteId, int hours, double now)
{
    // bucket_s is computed from the same hours as series() uses, so it matches the spacing of the
    // returned points.
    return QJsonObject{{QStringLiteral("series"), seriesJson(series(siteId, hours, now))},
                       {QStringLiteral("bucket_s"), bucketSeconds(hours)}};
}

std::optional<NewSite> parseNewSite(const QJsonObject &body, QString *error)
{
    NewSite site;
    const QJsonValue name = body.value(QLatin1String("name"));
    site.name = name.toString().trimmed();
    // The name is trimmed before the emptiness check, so a name of only spaces counts as missing;
    // a non-string name fails the same way.
    if (!name.isString() || site.name.isEmpty()) {
        *error = QStringLiteral("name is required");
        return std::nullopt;
    }
    for (const char *member : {"location", "kind"}) {
        const QJsonValue value = body.value(QLatin1String(member));
        // An absent or null location or kind is accepted and becomes empty; any other type is
        // refused.
        if (!value.isUndefined() && !value.isNull() && !value.isString()) {
            *error = QStringLiteral("%1 must be a string").arg(QLatin1String(member));
            return std::nullopt;
        }
    }
    for (const char *member : {"dc_kw", "bess_kwh"}) {
        const QJsonValue value = body.value(QLatin1String(member));
        // An absent number becomes 0 below. An explicit null is refused here, unlike for the
        // texts.
        if (!value.isUndefined() && !isNonNegativeNumber(value)) {
            *error = QStringLiteral("%1 must be a number of at least 0").arg(QLatin1String(member));
            return std::nullopt;
        }
    }
    site.location = body.value(QLatin1String("location")).toString().trimmed();
    site.dcKw = body.value(QLatin1String("dc_kw")).toDouble();
    site.bessKwh = body.value(QLatin1String("bess_kwh")).toDouble();
    site.kind = body.value(QLatin1String("kind")).toString().trimmed();
    // Texts are checked after trimming, so length and visibility apply to what is stored. error is
    // overwritten each round and ends empty when all three pass.
    for (const auto &[member, text, maxLength] : {std::tuple{"name", &site.name, maxNameLength},
                                                  std::tuple{"location", &site.location, maxLocationLength},
                                                  std::tuple{"kind", &site.kind, maxKindLength}}) {
        *error = textProblem(member, *text, maxLength);
        if (!error->isEmpty())
            return std::nullopt;
    }
    // The kind defaults only after checking, from the battery size: bess_kwh 0 gives "Solar",
    // anything above 0 gives "Solar + BESS".
    if (site.kind.isEmpty())
        site.kind = site.bessKwh > 0 ? QStringLiteral("Solar + BESS") : QStringLiteral("Solar");
    return site;
}

QJsonObject createSite(const ServiceContext &context, qint64 orgId, const NewSite &input, double now)
{
    // The plain token stays in memory only. The row stores it sealed, plus a lookup value derived
    // from it, and the reply returns it to the caller.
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
    // The cached replies are marked only after the commit, so their next read finds the new row.
    // The organisation's figures are invalidated as well.
    context.fleetReplies.siteChanged(orgId, site.id);
    context.figures.invalidate(orgId);
    // The hook is optional and receives the plain token.
    if (context.siteCreated)
        context.siteCreated(site, token);

    return QJsonObject{
        {QStringLiteral("ok"), true},
        {QStringLiteral("id"), site.id},
        {QStringLiteral("token"), QString::fromLatin1(token)},
        {QStringLiteral("ingest_url"), context.ingestUrl()},
        {QStringLiteral("site"), siteJson(site, std::nullopt, now, context.settings.offlineSeconds)},
    };
}

} // namespace Fleet
