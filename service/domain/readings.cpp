#include "domain/readings.h"

#include "domain/alerts.h"
#include "domain/analytics.h"
#include "domain/fleet.h"
#include "domain/servicecontext.h"
#include "storage/database.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>

namespace Readings {

namespace {

struct Range
{
    std::string_view member;
    double minimum;
    double maximum;
    bool required;
    std::optional<double> Store::Reading::*target; // null for the required ac_kw
};

// The members a device may send, in the order they are checked.
const Range ranges[] = {
    {"ac_kw", 0, 1e7, true, nullptr},
    {"load_kw", 0, 1e7, false, &Store::Reading::loadKw},
    {"soc", 0, 100, false, &Store::Reading::soc},
    {"batt_temp", -50, 120, false, &Store::Reading::battTemp},
    {"soh", 0, 100, false, &Store::Reading::soh},
    {"poa_w_m2", 0, 2000, false, &Store::Reading::poaWm2},
    {"pr", 0, 2, false, &Store::Reading::pr},
};

QString numberText(double value)
{
    return QString::number(value, 'g', 12);
}

// Fills `reading` from `object`; returns the bad member and what is wrong with it.
std::optional<std::pair<QString, QString>> readOne(const QJsonObject &object, double now,
                                                   Store::Reading *reading)
{
    const QJsonValue ts = object.value(QLatin1String("ts"));
    if (ts.isUndefined() || ts.isNull()) {
        reading->ts = now;
    } else if (!ts.isDouble() || !std::isfinite(ts.toDouble()) || ts.toDouble() < earliestTs ||
               ts.toDouble() > now + clockSkewSeconds) {
        return std::make_pair(QStringLiteral("ts"),
                              QStringLiteral("must be seconds since 1970, from 2000 up to the present"));
    } else {
        reading->ts = ts.toDouble();
    }

    for (const Range &range : ranges) {
        const QString member = QLatin1String(range.member.data(), qsizetype(range.member.size()));
        const QJsonValue value = object.value(member);
        if (value.isUndefined() || value.isNull()) {
            if (range.required)
                return std::make_pair(member, QStringLiteral("is required"));
            continue;
        }
        const double number = value.toDouble();
        if (!value.isDouble() || !std::isfinite(number) || number < range.minimum || number > range.maximum) {
            return std::make_pair(member, QStringLiteral("must be a number from %1 to %2")
                                              .arg(numberText(range.minimum), numberText(range.maximum)));
        }
        if (range.target)
            reading->*range.target = number;
        else
            reading->acKw = number;
    }
    return std::nullopt;
}

// Reads the plain form devices send, a reading object or an array of them whose members are
// the known ones, each once, with a number or null, straight into readings without building a
// document. Anything else, and any value out of range, leaves the body to the general parser,
// which gives the same readings for what this accepts and names what is wrong otherwise.
class PlainBatchReader
{
  public:
    PlainBatchReader(const QByteArray &body, double now)
        : m_p(body.constData())
        , m_end(body.constData() + body.size())
        , m_now(now)
    {}

    bool read(QVector<Store::Reading> *readings)
    {
        skipSpace();
        if (*m_p == '{') {
            if (!readReading(readings))
                return false;
        } else if (consume('[')) {
            do {
                skipSpace();
                if (!readReading(readings))
                    return false;
                skipSpace();
            } while (consume(','));
            if (!consume(']'))
                return false;
        } else {
            return false;
        }
        skipSpace();
        return m_p == m_end && !readings->isEmpty(); // the whole body, a NUL in it included
    }

  private:
    // The members in the order of `ranges`, after the time stamp.
    static constexpr int memberCount = 1 + int(std::size(ranges));

    void skipSpace()
    {
        while (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')
            ++m_p;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool consume(char c)
    {
        if (*m_p != c)
            return false;
        ++m_p;
        return true;
    }

    // The member a key names (0 for "ts", then the index in `ranges` + 1), or -1.
    int readKey()
    {
        if (*m_p != '"')
            return -1;
        const char *start = ++m_p;
        while ((*m_p >= 'a' && *m_p <= 'z') || *m_p == '_' || isDigit(*m_p))
            ++m_p;
        if (*m_p != '"')
            return -1;
        const std::string_view key(start, size_t(m_p - start));
        ++m_p;
        if (key == "ts")
            return 0;
        for (int i = 0; i < int(std::size(ranges)); ++i) {
            if (key == ranges[i].member)
                return i + 1;
        }
        return -1;
    }

    // A JSON number (strict grammar) or null; false for anything else.
    bool readValue(std::optional<double> *value)
    {
        if (m_p[0] == 'n' && m_p[1] == 'u' && m_p[2] == 'l' && m_p[3] == 'l') { // the NUL at the end stops it
            m_p += 4;
            value->reset();
            return true;
        }
        const char *start = m_p;
        if (*m_p == '-')
            ++m_p;
        if (*m_p == '0') {
            ++m_p;
        } else if (isDigit(*m_p)) {
            while (isDigit(*m_p))
                ++m_p;
        } else {
            return false;
        }
        if (*m_p == '.') {
            if (!isDigit(*++m_p))
                return false;
            while (isDigit(*m_p))
                ++m_p;
        }
        if (*m_p == 'e' || *m_p == 'E') {
            ++m_p;
            if (*m_p == '+' || *m_p == '-')
                ++m_p;
            if (!isDigit(*m_p))
                return false;
            while (isDigit(*m_p))
                ++m_p;
        }
        double number = 0;
        const std::from_chars_result result = std::from_chars(start, m_p, number);
        // A negative zero is left to the general parser, which may read it as an integer.
        if (result.ec != std::errc() || result.ptr != m_p || !std::isfinite(number) ||
            (number == 0 && *start == '-'))
            return false;
        *value = number;
        return true;
    }

    bool readReading(QVector<Store::Reading> *readings)
    {
        if (!consume('{'))
            return false;
        std::optional<double> values[memberCount];
        int seen = 0;
        skipSpace();
        if (!consume('}')) {
            do {
                skipSpace();
                const int member = readKey();
                if (member < 0 || (seen & (1 << member)))
                    return false;
                seen |= 1 << member;
                skipSpace();
                if (!consume(':'))
                    return false;
                skipSpace();
                if (!readValue(&values[member]))
                    return false;
                skipSpace();
            } while (consume(','));
            if (!consume('}'))
                return false;
        }

        Store::Reading reading;
        if (!values[0]) {
            reading.ts = m_now;
        } else if (*values[0] < earliestTs || *values[0] > m_now + clockSkewSeconds) {
            return false;
        } else {
            reading.ts = *values[0];
        }
        for (int i = 0; i < int(std::size(ranges)); ++i) {
            const Range &range = ranges[i];
            const std::optional<double> &value = values[i + 1];
            if (!value) {
                if (range.required)
                    return false;
                continue;
            }
            if (*value < range.minimum || *value > range.maximum)
                return false;
            if (range.target)
                reading.*range.target = value;
            else
                reading.acKw = *value;
        }
        readings->append(reading);
        return true;
    }

    const char *m_p; // the body ends with a NUL, which no rule matches
    const char *m_end;
    double m_now;
};

Outcome failure(int status, const QString &message)
{
    return {status, QJsonObject{{QStringLiteral("error"), message}}};
}

} // namespace

Parsed parse(const QByteArray &body, double now)
{
    Parsed parsed;
    // A device's reading takes well over 64 bytes; a batch of shorter ones grows the list.
    parsed.readings.reserve(body.size() / 64 + 1);
    if (PlainBatchReader(body, now).read(&parsed.readings))
        return parsed;
    parsed.readings.clear();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    QJsonArray items;
    if (error.error == QJsonParseError::NoError && document.isObject()) {
        items.append(document.object());
    } else if (error.error == QJsonParseError::NoError && document.isArray()) {
        items = document.array();
    } else {
        parsed.error = QStringLiteral("the body must be a reading object or an array of them");
        return parsed;
    }
    if (items.isEmpty()) {
        parsed.error = QStringLiteral("the batch holds no readings");
        return parsed;
    }

    parsed.readings.reserve(items.size());
    for (int i = 0; i < items.size(); ++i) {
        if (!items.at(i).isObject()) {
            parsed.readings.clear();
            parsed.index = i;
            parsed.error = QStringLiteral("reading %1 is not an object").arg(i);
            return parsed;
        }
        Store::Reading reading;
        if (const auto bad = readOne(items.at(i).toObject(), now, &reading)) {
            parsed.readings.clear();
            parsed.index = i;
            parsed.field = bad->first;
            parsed.error = QStringLiteral("reading %1: %2 %3").arg(i).arg(bad->first, bad->second);
            return parsed;
        }
        parsed.readings.append(reading);
    }
    return parsed;
}

std::optional<double> performanceRatio(double acKw, double dcKw, std::optional<double> poaWm2)
{
    if (!poaWm2 || *poaWm2 < 50 || dcKw <= 0)
        return std::nullopt;
    const double expectedKw = dcKw * *poaWm2 / 1000.0;
    return std::round(acKw / expectedKw * 1000.0) / 1000.0;
}

void fold(Store::SiteState *state, const Store::Reading &reading, double maxGapSeconds)
{
    const double day = Fleet::utcMidnight(reading.ts);
    if (!state->dayStart || day > *state->dayStart) {
        state->dayStart = day;
        state->dayEnergyKwh = 0;
    } else if (state->latest) {
        const double dt = reading.ts - state->latest->ts;
        if (dt > 0 && dt <= maxGapSeconds)
            state->dayEnergyKwh += dt * (state->latest->acKw + reading.acKw) / 2 / 3600.0;
    }
    state->latest = reading;
    if (reading.soh) {
        state->soh = reading.soh;
        state->sohTs = reading.ts;
    }
}

void rebuildReadingState(qint64 siteId, double maxGapSeconds, Store::SiteState *state)
{
    Store::SiteState rebuilt;
    rebuilt.openRules = state->openRules;
    rebuilt.unackedCritical = state->unackedCritical;
    rebuilt.unackedWarning = state->unackedWarning;
    rebuilt.unackedInfo = state->unackedInfo;
    if (const std::optional<Store::Reading> newest = Store::latestReading(siteId)) {
        const double day = Fleet::utcMidnight(newest->ts);
        for (const Store::Reading &r : Store::readings(siteId, day, newest->ts))
            fold(&rebuilt, r, maxGapSeconds);
        // The newest state of health may be older than the day.
        if (const std::optional<Store::Reading> withSoh = Store::latestReadingWithSoh(siteId)) {
            rebuilt.soh = withSoh->soh;
            rebuilt.sohTs = withSoh->ts;
        }
    }
    *state = rebuilt;
}

QVector<Store::Rollup> rollupsOf(const QVector<Store::Reading> &readings)
{
    QVector<Store::Rollup> rollups;
    for (const Store::Reading &r : readings) {
        const double bucket = std::floor(r.ts / Store::rollupSeconds) * Store::rollupSeconds;
        if (rollups.isEmpty() || rollups.constLast().bucket != bucket) {
            // Readings arrive sorted, so a bucket seen before is the last one.
            rollups.append(Store::Rollup{bucket, 0, 0, 0, 0, 0, 0});
        }
        rollups.last().add(r);
    }
    return rollups;
}

namespace {

double bucketOf(double ts)
{
    return std::floor(ts / Store::rollupSeconds) * Store::rollupSeconds;
}

// The window pieces of these buckets summed again from the stored readings: each needs its own
// readings and those up to the offline gap later, where its last interval may end.
void rebuildWindowPieces(qint64 siteId, const QSet<double> &buckets, int offlineSeconds)
{
    QVector<Store::WindowPiece> rebuilt;
    for (double bucket : buckets) {
        Store::WindowPiece piece;
        piece.bucket = bucket;
        const QVector<Store::Reading> readings =
            Store::readings(siteId, bucket, bucket + Store::rollupSeconds + offlineSeconds);
        for (const Store::WindowPiece &p : Analytics::windowPieces(readings, offlineSeconds)) {
            if (p.bucket == bucket)
                piece = p;
        }
        rebuilt.append(piece);
    }
    Store::replaceWindowPieces(siteId, rebuilt);
}

// Keeps the window pieces up to date with readings just added. Newer readings add to them;
// a late one changes the intervals around it, so the buckets it may touch are summed again.
void updateWindowPieces(qint64 siteId, const std::optional<Store::Reading> &newestBefore,
                        const QVector<Store::Reading> &added, bool inOrder, int offlineSeconds)
{
    if (added.isEmpty())
        return;
    if (inOrder) {
        QVector<Store::Reading> chain;
        chain.reserve(added.size() + 1);
        if (newestBefore)
            chain.append(*newestBefore);
        chain.append(added);
        Store::addWindowPieces(siteId, Analytics::windowPieces(chain, offlineSeconds, newestBefore ? 1 : 0));
        return;
    }
    QSet<double> buckets;
    for (const Store::Reading &r : added) {
        for (double b = bucketOf(r.ts - offlineSeconds); b <= r.ts; b += Store::rollupSeconds)
            buckets.insert(b);
    }
    rebuildWindowPieces(siteId, buckets, offlineSeconds);
}

void rebuildAllWindowPieces(qint64 siteId, int offlineSeconds)
{
    const QVector<Store::Reading> all = Store::readings(siteId, -1e300, 1e300);
    Store::replaceWindowPieces(siteId, Analytics::windowPieces(all, offlineSeconds));
}

} // namespace

Result<void> buildMissingStates(const ServiceContext &context)
{
    try {
        for (qint64 siteId : Store::sitesWithoutState()) {
            Database::WriteTransaction transaction;
            Store::SiteState state;
            Store::countAlerts(siteId, Alerts::ruleBit, &state);
            rebuildReadingState(siteId, context.settings.offlineSeconds, &state);
            rebuildAllWindowPieces(siteId, context.settings.offlineSeconds);
            Store::saveSiteState(siteId, state);
            transaction.commit();
        }
    } catch (const std::exception &error) {
        return Result<void>::failure(QString::fromUtf8(error.what()));
    }
    return {};
}

int removeExpired(const ServiceContext &context, double now, int stepRows, int maxSteps)
{
    const double before = now - context.settings.retentionDays * 86400.0;
    int removed = 0;
    for (int step = 0; step < maxSteps; ++step) {
        Database::WriteTransaction transaction;
        const int rows = Store::deleteReadingsBefore(before, stepRows);
        transaction.commit();
        removed += rows;
        if (rows < stepRows)
            break;
    }
    return removed;
}

namespace {

// Oldest first; a time stamp that comes twice in one batch keeps its first reading. A batch
// already in strict time order, as devices send it, is returned as it is (shared, not copied).
QVector<Store::Reading> sortedUnique(QVector<Store::Reading> readings, int *repeats)
{
    *repeats = 0;
    if (std::adjacent_find(readings.cbegin(), readings.cend(),
                           [](const Store::Reading &a, const Store::Reading &b) { return a.ts >= b.ts; }) ==
        readings.cend())
        return readings;
    std::stable_sort(readings.begin(), readings.end(),
                     [](const Store::Reading &a, const Store::Reading &b) { return a.ts < b.ts; });
    const auto end =
        std::unique(readings.begin(), readings.end(),
                    [](const Store::Reading &a, const Store::Reading &b) { return a.ts == b.ts; });
    *repeats = int(readings.end() - end);
    readings.erase(end, readings.end());
    return readings;
}

} // namespace

Stored store(const ServiceContext &context, const Store::Site &site, const QVector<Store::Reading> &batch,
             double now)
{
    const int offlineSeconds = context.settings.offlineSeconds;
    int repeatsInBatch = 0;
    const QVector<Store::Reading> readings = sortedUnique(batch, &repeatsInBatch);

    Database::WriteTransaction transaction;
    Store::SiteState state = Store::siteState(site.id);
    const QVector<Store::Reading> added = Store::insertNewReadings(site.id, readings);
    Store::addToRollups(site.id, rollupsOf(added));
    const bool inOrder = added.isEmpty() || !state.latest || added.constFirst().ts > state.latest->ts;
    updateWindowPieces(site.id, state.latest, added, inOrder, offlineSeconds);
    if (inOrder) {
        for (const Store::Reading &r : added)
            fold(&state, r, offlineSeconds);
    } else {
        // A late reading lands inside the day's sequence: the day is summed again from the
        // stored readings of this one site.
        rebuildReadingState(site.id, offlineSeconds, &state);
    }
    Alerts::apply(site, Alerts::rulesForNewest(site, state, offlineSeconds, now), now, &state);
    Store::saveSiteState(site.id, state);
    transaction.commit();
    context.figures.readingsChanged(site.orgId, site.id);
    return {int(added.size()), int(batch.size() - added.size())};
}

bool writesOneAtATime()
{
    return !Database::isPostgres();
}

Outcome ingest(const ServiceContext &context, const QByteArray &token, const QByteArray &body, double now)
{
    const Outcome unauthorised = failure(401, QStringLiteral("missing or unknown device token"));
    if (token.isEmpty())
        return unauthorised;
    const std::optional<Store::Site> site = context.deviceSites.find(context.keys.tokenLookup(token));
    if (!site)
        return unauthorised;
    const std::optional<QByteArray> stored = context.keys.open(site->tokenSealed);
    if (!stored || !Secrets::equal(*stored, token))
        return unauthorised;

    Parsed parsed = parse(body, now);
    if (!parsed.error.isEmpty()) {
        Outcome refused = failure(400, parsed.error);
        if (!parsed.field.isEmpty())
            refused.body.insert(QStringLiteral("field"), parsed.field);
        if (parsed.index >= 0)
            refused.body.insert(QStringLiteral("index"), parsed.index);
        return refused;
    }
    for (Store::Reading &reading : parsed.readings) {
        if (!reading.pr)
            reading.pr = performanceRatio(reading.acKw, site->dcKw, reading.poaWm2);
    }

    const Stored result = store(context, *site, parsed.readings, now);
    return {200, QJsonObject{{QStringLiteral("ok"), true},
                             {QStringLiteral("accepted"), result.accepted},
                             {QStringLiteral("duplicates"), result.duplicates}}};
}

} // namespace Readings
