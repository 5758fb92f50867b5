#include "storage/sitechanges.h"

#include "storage/query.h"

namespace Store {

SiteChanges siteChangesSince(qint64 since)
{
    // One statement, so the horizon and the rows come from the same snapshot; the horizon
    // comes with a row even when no site changed.
    static const Sql::Text sql(
        "SELECT h.horizon, st.site_id, s.org_id, st.change_xact "
        "FROM (SELECT CAST(CAST(pg_snapshot_xmin(pg_current_snapshot()) AS text) AS bigint) AS horizon) h "
        "LEFT JOIN site_state st ON st.change_xact >= ? "
        "LEFT JOIN sites s ON s.id = st.site_id");
    Sql::Query q = Sql::cached(sql);
    q->bind(0, since);
    q->execute();
    SiteChanges changes;
    while (q->next()) {
        changes.horizon = q->integer(0);
        if (!q->isNull(1) && !q->isNull(2))
            changes.sites.append({q->integer(1), q->integer(2), q->integer(3)});
    }
    return changes;
}

} // namespace Store
