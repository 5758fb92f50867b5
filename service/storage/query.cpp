#include "storage/query.h"

#include "storage/database.h"

#include <atomic>
#include <utility>

namespace Sql {

namespace {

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
{}

Query::Query(std::unique_ptr<Statement> once)
    : m_statement(once.get())
    , m_owned(std::move(once))
{}

Query::Query(Query &&other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr))
    , m_owned(std::move(other.m_owned))
{}

Query::~Query()
{
    if (m_statement && !m_owned) {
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
    cached(text)->execute();
}

} // namespace Sql
