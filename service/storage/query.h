#pragma once

#include "storage/statement.h"

#include <QByteArray>
#include <QStringList>

#include <memory>

// Running statements on this thread's connection through the one statement interface, whichever
// database it is: the store's files write each statement and each row type once, against this.
namespace Sql {

// The text of one statement: the same for both databases, or one for each side by side where
// their dialects differ. Made once (a static), it also names the statement's slot in every
// connection's cache of prepared statements.
class Text
{
  public:
    explicit Text(QByteArray both);
    Text(QByteArray sqlite, QByteArray postgres);

    // The text for the database in use.
    const QByteArray &sql() const;
    int slot() const { return m_slot; }

  private:
    QByteArray m_sqlite;
    QByteArray m_postgres;
    int m_slot = 0;
};

// A statement in use: finished when it goes, so a loop that stops early leaves nothing open.
// A kept statement goes with its connection: once that was replaced (it was lost), using the
// query throws Database::StorageUnavailable, and it is not finished.
class Query
{
  public:
    explicit Query(Statement &kept);
    explicit Query(std::unique_ptr<Statement> once);
    ~Query();
    Query(Query &&other) noexcept;
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;
    Query &operator=(Query &&) = delete;

    Statement *operator->() const { return &statement(); }
    Statement &operator*() const { return statement(); }

  private:
    Statement &statement() const;
    bool connectionKept() const;

    Statement *m_statement = nullptr;
    int m_connection = 0;
    std::unique_ptr<Statement> m_owned;
};

// A statement prepared once per connection and kept for reuse: the statements of requests
// and of the ingest.
Query cached(const Text &text);
// A statement prepared for this one run: the rare ones (start-up, maintenance).
Query once(const QByteArray &sql);

// Runs a statement without rows.
void run(const Text &text);

} // namespace Sql
