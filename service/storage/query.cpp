/*
 * Gives each statement text a process-wide slot number from an atomic counter, and the
 * connection's cache of prepared statements is looked up by it. Query wraps a cached statement or
 * one it owns. It records the connection id when it is made, and it checks that id again on every
 * use and in its destructor.
 */
#include "storage/query.h"

#include "storage/database.h"

#include <atomic>
#include <utility>

namespace Sql {

namespace {

// Atomic, so Texts made at the same time on different threads still get distinct slots.
std::atomic<int> nextSlot{0};

} // namespace

Text::Text(QByteArray both)
    : m_sqlite(both)
    , m_postgres(std::move(both))
    , m_slot(nextSlot++)
{}

Text::Text(QByteArray sqlite, QByteArray postgres)
    : m_sqlite(std::move(sqlite))
    , m_postgres(std::move(postgres))
    , m_slot(nextSlot++)
{}

const QByteArray &Text::sql() const
{
    return Database::isPostgres() ? m_postgres : m_sqlite;
}

Query::Query(Statement &kept)
    : m_statement(&kept)
    , m_connection(Database::connectionId())
{}

Query::Query(std::unique_ptr<Statement> once)
    : m_statement(once.get())
    , m_connection(Database::connectionId())
    , m_owned(std::move(once))
{}

// The moved-from query keeps a null statement, so its destructor does nothing.
Query::Query(Query &&other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr))
    , m_connection(other.m_connection)
    , m_owned(std::move(other.m_owned))
{}

bool Query::connectionKept() const
{
    return m_connection == Database::connectionId();
}

Statement &Query::statement() const
{
    if (!connectionKept())
        throw Database::StorageUnavailable("the database connection was replaced under a statement");
    return *m_statement;
}

Query::~Query()
{
    // Only kept statements are finished here, since an owned one goes away with m_owned. On a
    // replaced connection the statement is not touched.
    if (m_statement && !m_owned && connectionKept()) {
        try {
            m_statement->finish();
        } catch (...) {
            // Finishing only lets go of rows; nothing is lost when it fails.
        }
    }
}

Query cached(const Text &text)
{
    return Query(Database::keptStatement(text.slot(), text.sql()));
}

Query once(const QByteArray &sql)
{
    return Query(Database::prepareStatement(sql));
}

void run(const Text &text)
{
    // The Query is a temporary, so the kept statement is finished when this line ends.
    cached(text)->execute();
}

} // namespace Sql
