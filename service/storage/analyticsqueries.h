#pragma once

#include "storage/store.h"

#include <QHash>
#include <QSet>
#include <QVector>

#include <functional>
#include <optional>

// The queries behind the analytics, insights and answers; all values are bound, never spliced.
namespace Store {

struct SohReading
{
    double ts = 0;
    double soh = 0;
};
// The oldest reading with from <= ts <= to that carries a state of health, for every battery
// site of the organisation that has such a reading (one statement for the fleet).
QHash<qint64, SohReading> firstSohOfOrgBetween(qint64 orgId, double from, double to);

// What a stretch of one site's readings adds to its 24-hour window: the facts of the readings
// stamped in it and of the intervals that begin in it. Stored per five-minute bucket and per hour.
struct WindowPiece
{
    double bucket = 0; // start
    double energyKwh = 0;
    double prEnergyKwh = 0;
    double irradiationKwhM2 = 0;
    std::optional<double> maxTempC;
    double hoursHot = 0;
    double surplusKwh = 0;
    std::optional<double> maxSoc;
    std::optional<double> firstSocTs;
    std::optional<double> lastSocTs;
    double hoursEmptyInDark = 0;
};
inline constexpr int windowHourSeconds = 3600;

// Adds newer facts to the five-minute pieces (sums added, maxima raised, the last state of
// charge moved on), then sums their hours again.
void addWindowPieces(qint64 siteId, const QVector<WindowPiece> &pieces);
// Replaces the five-minute pieces of these buckets, then sums their hours again.
void replaceWindowPieces(qint64 siteId, const QVector<WindowPiece> &pieces);

// The organisation's readings with from <= ts < to, site by site, oldest first.
void forEachReadingOfOrgBetween(qint64 orgId, double from, double to,
                                const std::function<void(qint64, const Reading &)> &visit);

// Per site of the organisation, the stored pieces with from <= bucket < to added up in one:
// five-minute pieces when `hourly` is false, hourly ones otherwise.
QHash<qint64, WindowPiece> windowPiecesOfOrg(qint64 orgId, double from, double to, bool hourly);

// Per site of the organisation, its five-minute pieces with from <= bucket < to, one by one,
// oldest first.
QHash<qint64, QVector<WindowPiece>> fiveMinutePiecesOfOrg(qint64 orgId, double from, double to);

// The three above and firstSohOfOrgBetween for some sites of the organisation, however many, in
// one statement each (sites without a battery included).
void forEachReadingOfSitesBetween(qint64 orgId, const QSet<qint64> &sites, double from, double to,
                                  const std::function<void(qint64, const Reading &)> &visit);
QHash<qint64, WindowPiece> windowPiecesOfSites(qint64 orgId, const QSet<qint64> &sites, double from, double to,
                                               bool hourly);
QHash<qint64, SohReading> firstSohOfSitesBetween(qint64 orgId, const QSet<qint64> &sites, double from, double to);
QHash<qint64, QVector<WindowPiece>> fiveMinutePiecesOfSites(qint64 orgId, const QSet<qint64> &sites, double from,
                                                            double to);

} // namespace Store
