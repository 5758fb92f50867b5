/*
 * Reads and writes facts about the whole database through one-off Sql::once statements: the
 * unacknowledged alert totals summed over site_state, the database's size in bytes, and string
 * values in the meta table by key.
 */
#include "storage/store.h"

#include "storage/query.h"

// Facts of the whole database: its size, the fleet's alert counts, and small key/value facts.
namespace Store {

AlertCounts unackedAlertCounts()
{
    // An aggregate with no GROUP BY returns one row even when site_state is empty, and COALESCE
    // turns its NULL sums into 0.
    Sql::Query q = Sql::once("SELECT COALESCE(SUM(unacked_critical), 0), COALESCE(SUM(unacked_warning), 0), "
                             "COALESCE(SUM(unacked_info), 0) FROM site_state");
    q->execute();
    AlertCounts counts;
    if (q->next()) {
        counts.critical = q->integer(0);
        counts.warning = q->integer(1);
        counts.info = q->integer(2);
    }
    return counts;
}

qint64 databaseBytes()
{
    // On SQLite the size is the page count times the page size; for example, 1000 pages of 4096
    // bytes give 4096000.
    static const Sql::Text sql("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()",
                               "SELECT pg_database_size(current_database())");
    Sql::Query q = Sql::once(sql.sql());
    q->execute();
    return q->next() ? q->integer(0) : 0;
}

std::optional<QString> meta(const QString &key)
{
    Sql::Query q = Sql::once("SELECT value FROM meta WHERE key = ?");
    q->bind(0, key);
    q->execute();
    // A missing key gives nullopt, unlike a stored empty value.
    if (!q->next())
        return std::nullopt;
    return q->text(0);
}

void setMeta(const QString &key, const QString &value)
{
    // The upsert keeps one row per key, so setting an existing key overwrites its value.
    Sql::Query q = Sql::once("INSERT INTO meta (key, value) VALUES (?, ?) "
                             "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    q->bind(0, key);
    q->bind(1, value);
    q->execute();
}

} // namespace Store
