/*
 * Keeps per-organisation caches of the sites list and summary figures and brings them up to date
 * from change marks. Writers call siteChanged() or organisationChanged(), which only record marks
 * under the map mutex. Readers take the organisation's entry, lock its own mutex and call
 * update(), which swaps the marks out and rereads either every site or only the marked ones.
 * sitesReply() then rewrites only pieces that are empty or whose online status flipped, and
 * rebuilds the joined reply only when something changed.
 */
#include "domain/fleetreplies.h"

#include <algorithm>

std::shared_ptr<FleetReplies::Entry> FleetReplies::entryFor(qint64 orgId)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Entries are created on first use and handed out as shared pointers. The caller keeps its
    // entry after m_mutex is released and works on it under the entry's own mutex.
    std::shared_ptr<Entry> &entry = m_entries[orgId];
    if (!entry)
        entry = std::make_shared<Entry>();
    return entry;
}

void FleetReplies::siteChanged(qint64 orgId, qint64 siteId)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    Marks &marks = m_marks[orgId];
    // A new Marks starts with whole set, so an organisation never read before is read whole; once
    // whole is set, single sites need no listing.
    if (!marks.whole)
        marks.sites.insert(siteId);
}

void FleetReplies::organisationChanged(qint64 orgId)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    Marks &marks = m_marks[orgId];
    marks.whole = true;
    marks.sites.clear();
}

void FleetReplies::replaceSite(Entry *entry, qint64 siteId, const std::optional<Store::SiteWithState> &fresh)
{
    QVector<Store::SiteWithState> &sites = entry->sites;
    // Sites stay sorted by id, so a binary search finds the slot: the site itself when it is
    // known, or else where it must be inserted to keep the order.
    const auto at = std::lower_bound(sites.begin(), sites.end(), siteId,
                                     [](const Store::SiteWithState &e, qint64 id) { return e.site.id < id; });
    const qsizetype index = at - sites.begin();
    const bool known = at != sites.end() && at->site.id == siteId;
    // The old parts leave the totals before the new ones enter, so the totals always match the
    // sites kept.
    if (known)
        entry->totals.remove(*at);
    if (fresh)
        entry->totals.add(*fresh);
    // No fresh state means the site is gone for this organisation; pieces is kept parallel to
    // sites.
    if (!fresh) {
        if (known) {
            sites.remove(index);
            entry->pieces.erase(entry->pieces.begin() + index);
        }
        return;
    }
    if (known) {
        sites[index] = *fresh;
        // An empty piece makes sitesReply() write it again.
        entry->pieces[size_t(index)] = Piece{};
    } else {
        sites.insert(index, *fresh);
        entry->pieces.insert(entry->pieces.begin() + index, Piece{});
    }
}

void FleetReplies::update(qint64 orgId, Entry *entry)
{
    Marks marks{false, {}};
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Taken before reading: a notice that arrives during the read marks its site again, so
        // the next reply reads it once more.
        std::swap(marks, m_marks[orgId]);
    }
    try {
        // Reads whole when asked to, on first use, or when more than wholeReadFrom (64) sites are
        // marked.
        if (marks.whole || !entry->loaded || marks.sites.size() > wholeReadFrom) {
            // loaded is cleared first so that a read that throws leaves the entry due for a whole
            // read.
            entry->loaded = false;
            entry->replyCurrent = false;
            entry->sites = Store::sitesWithStateOfOrg(orgId);
            entry->pieces.assign(size_t(entry->sites.size()), Piece{});
            entry->totals.clear();
            for (const Store::SiteWithState &site : std::as_const(entry->sites))
                entry->totals.add(site);
            entry->loaded = true;
            return;
        }
        for (const qint64 siteId : std::as_const(marks.sites)) {
            // Every marked site invalidates the joined reply, even one whose fresh state turns out
            // unchanged.
            entry->replyCurrent = false;
            replaceSite(entry, siteId, Store::siteWithStateOfOrg(orgId, siteId));
        }
    } catch (...) {
        organisationChanged(orgId); // what was read is incomplete: read it all next time
        throw;
    }
}

QByteArray FleetReplies::sitesReply(qint64 orgId, double now, const IsOnline &isOnline, const WritePiece &write)
{
    const std::shared_ptr<Entry> entry = entryFor(orgId);
    // The entry mutex is held across the update and the rewrites, so two requests for one
    // organisation take turns while other organisations proceed.
    const std::lock_guard<std::mutex> lock(entry->mutex);
    update(orgId, entry.get());
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < entry->sites.size(); ++i) {
        Piece &piece = entry->pieces[size_t(i)];
        const Store::SiteWithState &site = entry->sites.at(i);
        const bool online = isOnline(site, now);
        // A piece is rewritten when it is new, or when time alone has moved its site across the
        // offline boundary.
        if (piece.json.isEmpty() || piece.online != online) {
            piece.json = write(site, now);
            piece.online = online;
            entry->replyCurrent = false;
        }
        // One extra byte per piece for its comma. With three 100-byte pieces, bytes is 303, and 16
        // more covers the 10-byte head and 2-byte tail of the 314-byte reply.
        bytes += piece.json.size() + 1;
    }
    if (!entry->replyCurrent) {
        QByteArray reply;
        reply.reserve(bytes + 16);
        reply += "{\"sites\":[";
        for (size_t i = 0; i < entry->pieces.size(); ++i) {
            if (i > 0)
                reply += ',';
            reply += entry->pieces[i].json;
        }
        reply += "]}";
        entry->reply = reply;
        entry->replyCurrent = true;
    }
    return entry->reply;
}

void FleetReplies::readSites(qint64 orgId, const ReadSites &read)
{
    const std::shared_ptr<Entry> entry = entryFor(orgId);
    const std::lock_guard<std::mutex> lock(entry->mutex);
    update(orgId, entry.get());
    // read runs while the entry mutex is held, so it must not call back into this object for the
    // same organisation.
    read(entry->sites);
}

FleetTotals::Figures FleetReplies::summary(qint64 orgId, double now, int offlineSeconds)
{
    const std::shared_ptr<Entry> entry = entryFor(orgId);
    const std::lock_guard<std::mutex> lock(entry->mutex);
    update(orgId, entry.get());
    // at() moves the online boundary, which is why it runs under the entry mutex.
    return entry->totals.at(now, offlineSeconds);
}
