/*
 * Keeps a site's stored window pieces in step with its readings. Readings newer than the stored
 * newest are chained onto that reading and their pieces added; late readings have every bucket
 * they can affect summed again from storage; a full rebuild replaces all pieces at once.
 */
#include "domain/readingwindows.h"

#include "domain/analytics.h"

#include <QSet>

#include <cmath>

namespace Readings {

namespace {

double bucketOf(double ts)
{
    // With five-minute buckets, a time stamp of 1000 gives floor(1000/300)*300 = 900.
    return std::floor(ts / Store::rollupSeconds) * Store::rollupSeconds;
}

// The window pieces of these buckets summed again from the stored readings: each needs its own
// readings and those up to the offline gap later, where its last interval may end.
void rebuildWindowPieces(qint64 siteId, const QSet<double> &buckets, int offlineSeconds)
{
    QVector<Store::WindowPiece> rebuilt;
    for (double bucket : buckets) {
        // The piece starts empty with its bucket set, so a bucket left with no readings is
        // replaced by an empty piece instead of keeping its old sums.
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

} // namespace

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
        // The chain opens with the previously newest stored reading when there is one, so the
        // interval from it to the first added reading is counted too.
        Store::addWindowPieces(siteId, Analytics::windowPieces(chain, offlineSeconds, newestBefore ? 1 : 0));
        return;
    }
    QSet<double> buckets;
    for (const Store::Reading &r : added) {
        // A reading can close an interval that began up to offlineSeconds earlier: with 300-second
        // buckets, offlineSeconds 600 and ts 1000, buckets 300, 600 and 900 are rebuilt.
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

} // namespace Readings
