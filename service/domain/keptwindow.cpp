#include "domain/keptwindow.h"

#include "domain/sidereader.h"
#include "storage/analyticsqueries.h"

#include <cmath>
#include <iterator>
#include <optional>

namespace Analytics {

namespace {

double roundedUp(double ts, int step)
{
    return std::ceil(ts / step) * step;
}

// Up to this many changed sites are read again on their own (one statement per part for all
// of them); beyond it, the whole fleet is read again in one statement per part.
constexpr int changedSitesReadApart = 250;

// Puts what was read again for the changed sites in place of what was kept of them.
template <class Value>
void replaceChanged(QHash<qint64, Value> *kept, const QSet<qint64> &changed, const QHash<qint64, Value> &read)
{
    for (qint64 siteId : changed)
        kept->remove(siteId);
    kept->insert(read);
}

// Adds what was read for the fleet to the kept lists of the sites that did not change (the
// changed ones were read whole).
template <class Item>
void appendUnchanged(QHash<qint64, QVector<Item>> *kept, const QSet<qint64> &changed,
                     const QHash<qint64, QVector<Item>> &read)
{
    for (auto it = read.cbegin(); it != read.cend(); ++it) {
        if (!changed.contains(it.key()))
            (*kept)[it.key()].append(it.value());
    }
}

// Drops the items older than `from` from every kept list (each oldest first), and the lists
// left empty.
template <class Item, class Time>
void dropBefore(QHash<qint64, QVector<Item>> *kept, double from, Time timeOf)
{
    for (auto it = kept->begin(); it != kept->end();) {
        QVector<Item> &items = it.value();
        qsizetype old = 0;
        while (old < items.size() && timeOf(items.at(old)) < from)
            ++old;
        items.remove(0, old);
        it = items.isEmpty() ? kept->erase(it) : std::next(it);
    }
}

QHash<qint64, QVector<Store::Reading>> readingsOfOrgBetween(qint64 orgId, double from, double to)
{
    QHash<qint64, QVector<Store::Reading>> readings;
    Store::forEachReadingOfOrgBetween(orgId, from, to,
                                      [&readings](qint64 siteId, const Store::Reading &r) { readings[siteId].append(r); });
    return readings;
}

QHash<qint64, QVector<Store::Reading>> readingsOfSitesBetween(qint64 orgId, const QSet<qint64> &sites, double from,
                                                              double to)
{
    QHash<qint64, QVector<Store::Reading>> readings;
    if (!sites.isEmpty()) {
        Store::forEachReadingOfSitesBetween(
            orgId, sites, from, to, [&readings](qint64 siteId, const Store::Reading &r) { readings[siteId].append(r); });
    }
    return readings;
}

// The readings of the window's first five minutes, and up to the offline gap after them, where
// the last interval that begins there ends: [whole buckets - five minutes, whole buckets + gap).
void bringHeadUpToDate(qint64 orgId, double wholeBuckets, int offlineSeconds, bool moving, DayPieces *kept,
                       const QSet<qint64> &changed)
{
    const double from = wholeBuckets - Store::rollupSeconds;
    const double to = wholeBuckets + offlineSeconds;
    const double keptTo = kept->bucketsFrom + offlineSeconds;
    if (!moving || keptTo < from) {
        kept->head = readingsOfOrgBetween(orgId, from, to);
        return;
    }
    replaceChanged(&kept->head, changed, readingsOfSitesBetween(orgId, changed, from, to));
    if (to > keptTo)
        appendUnchanged(&kept->head, changed, readingsOfOrgBetween(orgId, keptTo, to));
    dropBefore(&kept->head, from, [](const Store::Reading &r) { return r.ts; });
}

// The five-minute pieces from the whole five minutes up to the whole hour, one by one.
void bringBucketsUpToDate(qint64 orgId, double wholeBuckets, double wholeHours, bool moving, DayPieces *kept,
                          const QSet<qint64> &changed)
{
    if (!moving) {
        kept->buckets = Store::fiveMinutePiecesOfOrg(orgId, wholeBuckets, wholeHours);
        return;
    }
    if (!changed.isEmpty())
        replaceChanged(&kept->buckets, changed,
                       Store::fiveMinutePiecesOfSites(orgId, changed, wholeBuckets, wholeHours));
    // The hour that left the hourly sums comes in as five-minute pieces.
    if (wholeHours > kept->hoursFrom)
        appendUnchanged(&kept->buckets, changed, Store::fiveMinutePiecesOfOrg(orgId, kept->hoursFrom, wholeHours));
    dropBefore(&kept->buckets, wholeBuckets, [](const Store::WindowPiece &p) { return p.bucket; });
}

// The hourly sums from the whole hour on. They cannot lose an hour: they are read again for the
// fleet when the hour moves.
void bringHoursUpToDate(qint64 orgId, double wholeHours, bool moving, DayPieces *kept, const QSet<qint64> &changed)
{
    if (moving && kept->hoursFrom == wholeHours) {
        if (!changed.isEmpty())
            replaceChanged(&kept->hours, changed,
                           Store::windowPiecesOfSites(orgId, changed, wholeHours, 1e300, true));
    } else {
        kept->hours = Store::windowPiecesOfOrg(orgId, wholeHours, 1e300, true);
    }
}

} // namespace

void bringUpToDate(qint64 orgId, double start, int offlineSeconds, DayPieces *kept, const QSet<qint64> &changed,
                   SideReader &side)
{
    const double wholeBuckets = roundedUp(start, Store::rollupSeconds);
    const double wholeHours = roundedUp(start, Store::windowHourSeconds);
    const bool fewChanged = changed.size() <= changedSitesReadApart;
    // The window moved on from the kept one (or stayed) by at most an hour.
    const bool moving = fewChanged && kept->bucketsFrom >= 0 && wholeBuckets >= kept->bucketsFrom &&
                        wholeBuckets - kept->bucketsFrom <= Store::windowHourSeconds;
    // Each part writes its own member of `kept`; the positions are set once all are read.
    SideReader::Read buckets =
        side.start([=] { bringBucketsUpToDate(orgId, wholeBuckets, wholeHours, moving, kept, changed); });
    bringHeadUpToDate(orgId, wholeBuckets, offlineSeconds, moving, kept, changed);
    bringHoursUpToDate(orgId, wholeHours, moving, kept, changed);
    buckets.wait();
    kept->bucketsFrom = wholeBuckets;
    kept->hoursFrom = wholeHours;
}

// Kept from the last analysis while the week has not moved more than five minutes past it,
// read again for the sites that changed or whose kept reading the week has left behind.
QHash<qint64, double> weekStartSoh(qint64 orgId, double from, DayPieces *kept, const QSet<qint64> &changed)
{
    const double margin = Store::rollupSeconds;
    if (changed.size() > changedSitesReadApart || kept->sohFrom < 0 || from < kept->sohFrom ||
        from > kept->sohFrom + margin) {
        kept->sohFrom = from;
        kept->firstSoh = Store::firstSohOfOrgBetween(orgId, from, from + daySeconds + margin);
    } else {
        QSet<qint64> stale = changed;
        for (auto it = kept->firstSoh.cbegin(); it != kept->firstSoh.cend(); ++it) {
            if (it.value().ts < from)
                stale.insert(it.key());
        }
        // A site without a kept reading had none in the whole kept range, which holds this week's
        // first day.
        if (!stale.isEmpty())
            replaceChanged(
                &kept->firstSoh, stale,
                Store::firstSohOfSitesBetween(orgId, stale, from, kept->sohFrom + daySeconds + margin));
    }
    QHash<qint64, double> soh;
    for (auto it = kept->firstSoh.cbegin(); it != kept->firstSoh.cend(); ++it) {
        if (it.value().ts <= from + daySeconds)
            soh.insert(it.key(), it.value().soh);
    }
    return soh;
}

// From its pieces oldest first: its readings up to the first whole five minutes, then its
// stored five-minute pieces up to the first whole hour, then its hours.
Window lastDay(qint64 siteId, double start, int offlineSeconds, const DayPieces &kept)
{
    QVector<Store::WindowPiece> pieces;
    const auto head = kept.head.constFind(siteId);
    if (head != kept.head.cend()) {
        QVector<Store::Reading> readings;
        for (const Store::Reading &r : *head) {
            if (r.ts >= start)
                readings.append(r);
        }
        for (const Store::WindowPiece &p : windowPieces(readings, offlineSeconds)) {
            if (p.bucket < kept.bucketsFrom)
                pieces.append(p);
        }
    }
    const auto buckets = kept.buckets.constFind(siteId);
    if (buckets != kept.buckets.cend())
        pieces.append(addedUp(*buckets));
    const auto hours = kept.hours.constFind(siteId);
    if (hours != kept.hours.cend())
        pieces.append(*hours);
    return windowOf(pieces);
}

namespace {

void lowerTo(std::optional<double> *lowest, const std::optional<double> &value)
{
    if (value && (!*lowest || *value < **lowest))
        *lowest = value;
}

} // namespace

Store::WindowPiece addedUp(const QVector<Store::WindowPiece> &pieces)
{
    // Summed one after the other from zero, as SUM does over a site's pieces in key order.
    Store::WindowPiece sum;
    sum.bucket = pieces.isEmpty() ? 0 : pieces.constFirst().bucket;
    for (const Store::WindowPiece &p : pieces) {
        sum.energyKwh += p.energyKwh;
        sum.prEnergyKwh += p.prEnergyKwh;
        sum.irradiationKwhM2 += p.irradiationKwhM2;
        raiseTo(&sum.maxTempC, p.maxTempC);
        sum.hoursHot += p.hoursHot;
        sum.surplusKwh += p.surplusKwh;
        raiseTo(&sum.maxSoc, p.maxSoc);
        lowerTo(&sum.firstSocTs, p.firstSocTs);
        raiseTo(&sum.lastSocTs, p.lastSocTs);
        sum.hoursEmptyInDark += p.hoursEmptyInDark;
    }
    return sum;
}

} // namespace Analytics

