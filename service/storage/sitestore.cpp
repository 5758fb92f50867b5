/*
 * Reads and writes sites and their site_state rows through the Sql::Query wrappers, turning rows
 * into Site and SiteWithState values with siteFrom and stateFrom. Plain site queries use the nine
 * columns of siteSelect, while the joined queries put the same site columns first, so the running
 * state starts at column 9. createSite also inserts the site's state row, already marked built.
 * countAlerts rebuilds the alert fields of a SiteState from the alerts table for the caller to
 * store with saveSiteState.
 */
#include "storage/query.h"
#include "storage/rows.h"
#include "storage/sqltext.h"
#include "storage/store.h"

// Sites and their running state.
namespace Store {

namespace {

// The nine columns siteFrom reads, in its order; the trailing space lets each caller append its
// WHERE or ORDER BY directly.
const QByteArray siteSelect =
    "SELECT id, org_id, name, location, kind, dc_kw, bess_kwh, token_sealed, created_at FROM sites ";

// Executes the already bound query and turns every row into a Site; no rows gives an empty vector.
QVector<Site> sitesFrom(Sql::Query &q)
{
    q->execute();
    QVector<Site> sites;
    while (q->next())
        sites.append(siteFrom(*q));
    return sites;
}

// Reads every row and keeps the first; no rows gives nullopt.
std::optional<Site> firstSiteFrom(Sql::Query &q)
{
    const QVector<Site> sites = sitesFrom(q);
    if (sites.isEmpty())
        return std::nullopt;
    return sites.constFirst();
}

// Each row holds the site in columns 0 to 8 and its running state from column 9 on, the offset
// stateFrom is given.
QVector<SiteWithState> sitesWithStateFrom(Sql::Query &q)
{
    q->execute();
    QVector<SiteWithState> sites;
    while (q->next())
        sites.append({siteFrom(*q), stateFrom(*q, 9)});
    return sites;
}

} // namespace

qint64 createSite(const Site &site, const QByteArray &tokenHash)
{
    Sql::Query q = Sql::once("INSERT INTO sites (org_id, name, location, kind, dc_kw, bess_kwh, token_hash, "
                             "token_sealed, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q->bind(0, site.orgId);
    q->bind(1, text(site.name));
    q->bind(2, text(site.location));
    q->bind(3, text(site.kind));
    q->bind(4, site.dcKw);
    q->bind(5, site.bessKwh);
    q->bind(6, QString::fromLatin1(tokenHash));
    q->bind(7, QString::fromLatin1(site.tokenSealed));
    q->bind(8, site.createdAt);
    q->execute();
    // Read before the second statement runs, while it still names the row just inserted into
    // sites.
    const qint64 id = q->lastInsertId();
    // The state row starts with built = 1, so sitesWithoutState does not return a new site; its
    // other columns take the table's defaults.
    Sql::Query state = Sql::once("INSERT INTO site_state (site_id, built) VALUES (?, 1)");
    state->bind(0, id);
    state->execute();
    return id;
}

QVector<Site> sitesOfOrg(qint64 orgId)
{
    Sql::Query q = Sql::once(siteSelect + "WHERE org_id = ? ORDER BY id");
    q->bind(0, orgId);
    return sitesFrom(q);
}

std::optional<Site> siteOfOrg(qint64 orgId, qint64 siteId)
{
    Sql::Query q = Sql::once(siteSelect + "WHERE org_id = ? AND id = ?");
    q->bind(0, orgId);
    q->bind(1, siteId);
    return firstSiteFrom(q);
}

std::optional<Site> siteByTokenHash(const QByteArray &tokenHash)
{
    static const Sql::Text sql(siteSelect + "WHERE token_hash = ?");
    Sql::Query q = Sql::cached(sql);
    q->bind(0, QString::fromLatin1(tokenHash));
    return firstSiteFrom(q);
}

QVector<Site> allSites()
{
    Sql::Query q = Sql::once(siteSelect + "ORDER BY id");
    return sitesFrom(q);
}

QVector<SiteWithState> sitesWithStateOfOrg(qint64 orgId)
{
    static const Sql::Text sql(SqlText::sitesOfOrgSql());
    Sql::Query q = Sql::cached(sql);
    q->bind(0, orgId);
    return sitesWithStateFrom(q);
}

std::optional<SiteWithState> siteWithStateOfOrg(qint64 orgId, qint64 siteId)
{
    static const Sql::Text sql(QByteArray(SqlText::siteStateSelectSql) + "WHERE s.org_id = ? AND s.id = ?");
    Sql::Query q = Sql::cached(sql);
    q->bind(0, orgId);
    q->bind(1, siteId);
    const QVector<SiteWithState> sites = sitesWithStateFrom(q);
    if (sites.isEmpty())
        return std::nullopt;
    return sites.constFirst();
}

QVector<SiteWithState> allSitesWithState()
{
    Sql::Query q = Sql::once(QByteArray(SqlText::siteStateSelectSql) + "ORDER BY s.id");
    return sitesWithStateFrom(q);
}

QVector<qint64> sitesWithoutState()
{
    // The LEFT JOIN gives a NULL built for a site with no state row, so sites lacking the row and
    // sites with built = 0 are both returned, ordered by id.
    Sql::Query q = Sql::once("SELECT s.id FROM sites s LEFT JOIN site_state st ON st.site_id = s.id "
                             "WHERE st.built IS NULL OR st.built = 0 ORDER BY s.id");
    q->execute();
    QVector<qint64> ids;
    while (q->next())
        ids.append(q->integer(0));
    return ids;
}

SiteState siteState(qint64 siteId)
{
    static const Sql::Text sql(SqlText::siteStateOfSiteSql());
    Sql::Query q = Sql::cached(sql);
    q->bind(0, siteId);
    const QVector<SiteWithState> sites = sitesWithStateFrom(q);
    // A site with no matching row gives a default-constructed SiteState.
    return sites.isEmpty() ? SiteState() : sites.constFirst().state;
}

void saveSiteState(qint64 siteId, const SiteState &state)
{
    static const Sql::Text sql(SqlText::saveSiteStateSql);
    Sql::Query q = Sql::cached(sql);
    // bindSiteState binds site_id and the state in saveSiteStateSql's order.
    bindSiteState(*q, siteId, state);
    q->executeDeferred();
}

void addUnacked(qint64 siteId, const QString &severity, int delta)
{
    static const Sql::Text sql(
        "UPDATE site_state SET "
        "unacked_critical = unacked_critical + CASE WHEN ? = 'critical' THEN ? ELSE 0 END, "
        "unacked_warning = unacked_warning + CASE WHEN ? = 'warning' THEN ? ELSE 0 END, "
        "unacked_info = unacked_info + CASE WHEN ? = 'info' THEN ? ELSE 0 END WHERE site_id = ?");
    Sql::Query q = Sql::cached(sql);
    // Each severity's CASE takes the severity and then the delta, so the pairs go to parameters
    // 0-1, 2-3 and 4-5, and the site to 6. For "warning" with delta -1, only unacked_warning drops
    // by one; a severity outside the three changes no column.
    for (int i = 0; i < 3; ++i) {
        q->bind(2 * i, severity);
        q->bind(2 * i + 1, delta);
    }
    q->bind(6, siteId);
    q->execute();
}

void countAlerts(qint64 siteId, const std::function<int(const QString &rule)> &ruleBit, SiteState *state)
{
    Sql::Query q = Sql::once("SELECT rule, severity, acked, cleared_ts FROM alerts "
                             "WHERE site_id = ? AND (acked = 0 OR cleared_ts IS NULL)");
    q->bind(0, siteId);
    q->execute();
    // The rule bits and counts are rebuilt from zero, not adjusted, so whatever the state held
    // before is replaced.
    state->openRules = 0;
    state->unackedCritical = state->unackedWarning = state->unackedInfo = 0;
    while (q->next()) {
        // Only alerts not yet cleared mark their rule open. An acknowledged but uncleared alert
        // sets its rule bit and is then skipped below.
        if (q->isNull(3))
            state->openRules |= ruleBit(q->text(0));
        // Acknowledged alerts are not counted. A cleared but unacknowledged alert is counted by
        // severity but sets no rule bit.
        if (q->integer(2) != 0)
            continue;
        const QString severity = q->text(1);
        if (severity == QLatin1String("critical"))
            ++state->unackedCritical;
        else if (severity == QLatin1String("warning"))
            ++state->unackedWarning;
        else if (severity == QLatin1String("info"))
            ++state->unackedInfo;
    }
}

} // namespace Store
