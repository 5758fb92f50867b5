#pragma once

#include "domain/fleettotals.h"
#include "storage/store.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QVector>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

// What the fleet replies (GET sites, GET summary) are made of, kept per organisation: each
// site's record and running state, and the bytes of its piece of the sites reply. A notice after
// each committed write marks the site it touched (or the whole organisation); the next reply
// reads only the marked sites again and writes only their pieces. A piece also depends on the
// time (a site's status turns offline when its newest reading grows old): each records the
// status it was written with and is written again once the status at `now` differs. The whole
// sites reply is kept as well, while no site is marked and no piece is out of date. The summary's
// figures are kept as running sums beside them (FleetTotals).
class FleetReplies
{
  public:
    // A site's piece of the sites reply at `now`.
    using WritePiece = std::function<QByteArray(const Store::SiteWithState &entry, double now)>;
    // Whether the site counts as online at `now` (the only time-dependent member of a piece).
    using IsOnline = std::function<bool(const Store::SiteWithState &entry, double now)>;
    using ReadSites = std::function<void(const QVector<Store::SiteWithState> &sites)>;

    // Marked sites beyond this many are read with the whole organisation in one statement.
    static constexpr int wholeReadFrom = 64;

    // Something of the site changed: its record, its running state or its alerts (after commit).
    void siteChanged(qint64 orgId, qint64 siteId);
    // Something of the organisation changed that no single site names.
    void organisationChanged(qint64 orgId);

    // The sites reply, {"sites":[piece,...]} in site id order.
    QByteArray sitesReply(qint64 orgId, double now, const IsOnline &isOnline, const WritePiece &write);
    // The summary's figures at `now`, current as of the notices received so far.
    FleetTotals::Figures summary(qint64 orgId, double now, int offlineSeconds);
    // Calls `read` with the organisation's sites and states (in site id order), current as of
    // the notices received so far.
    void readSites(qint64 orgId, const ReadSites &read);

  private:
    struct Piece
    {
        QByteArray json;
        bool online = false; // the status it was written with
    };
    struct Entry
    {
        std::mutex mutex; // guards the members below; held while they are brought up to date
        bool loaded = false;
        QVector<Store::SiteWithState> sites; // by site id
        std::vector<Piece> pieces;           // one per site, same order; empty json: to write
        QByteArray reply;                    // the whole reply, while `replyCurrent`
        bool replyCurrent = false;
        FleetTotals totals; // of `sites`
    };
    struct Marks
    {
        bool whole = true; // read every site again
        QSet<qint64> sites;
    };

    std::shared_ptr<Entry> entryFor(qint64 orgId);
    // Brings the entry's sites up to the notices received so far (under the entry's mutex).
    void update(qint64 orgId, Entry *entry);
    static void replaceSite(Entry *entry, qint64 siteId, const std::optional<Store::SiteWithState> &fresh);

    std::mutex m_mutex; // guards the maps; never held while reading the database
    std::unordered_map<qint64, std::shared_ptr<Entry>> m_entries;
    std::unordered_map<qint64, Marks> m_marks;
};
