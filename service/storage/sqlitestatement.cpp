/*
 * Implements Sql::Statement straight on sqlite3. prepareSqlite takes the raw handle out of the
 * QSQLITE driver, prepares the text on it and returns a SqliteStatement that owns the prepared
 * statement. Values are bound by 0-based index and shifted to sqlite3's 1-based parameters.
 * execute() steps once and holds any first row back for next(); a run that ends without a row
 * records its change count and last rowid. A step that fails resets the statement and throws
 * Database::StorageError with sqlite3's message and code.
 */
#include "storage/sqlitestatement.h"

#include "storage/errors.h"

#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

namespace Sql {

namespace {

// Never returns: throws StorageError with the connection's current sqlite3 error message and its
// numeric code as text, tagged as the SQLite back end.
[[noreturn]] void fail(sqlite3 *db)
{
    Database::throwStorageError(std::string("statement failed: ") + sqlite3_errmsg(db),
                                QString::number(sqlite3_errcode(db)), Database::Backend::Sqlite);
}

sqlite3 *handle(const QSqlDatabase &connection)
{
    // The driver hands its connection out as a QVariant holding a sqlite3*. The type-name check
    // refuses any other driver, and a null pointer means the connection is not open.
    const QVariant value = connection.driver()->handle();
    if (!value.isValid() || qstrcmp(value.typeName(), "sqlite3*") != 0)
        throw Database::StorageError("the database connection is not SQLite");
    sqlite3 *db = *static_cast<sqlite3 *const *>(value.constData());
    if (!db)
        throw Database::StorageError("the database connection is closed");
    return db;
}

class SqliteStatement final : public Statement
{
  public:
    SqliteStatement(sqlite3 *db, const QByteArray &sql, bool kept)
        : m_db(db)
    {
        // A persistent prepare tells SQLite the statement will be run many times. On failure the
        // partial statement is finalised here, because the destructor does not run for a
        // constructor that throws.
        if (sqlite3_prepare_v3(db, sql.constData(), int(sql.size()), kept ? SQLITE_PREPARE_PERSISTENT : 0,
                               &m_statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(m_statement);
            fail(db);
        }
    }
    ~SqliteStatement() override { sqlite3_finalize(m_statement); }
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    // Parameters are 0-based for callers and 1-based in sqlite3, hence index + 1.
    void bindNull(int index) override { sqlite3_bind_null(m_statement, index + 1); }
    void bind(int index, qint64 value) override { sqlite3_bind_int64(m_statement, index + 1, value); }
    void bind(int index, double value) override { sqlite3_bind_double(m_statement, index + 1, value); }
    void bind(int index, const QString &value) override
    {
        const QByteArray utf8 = value.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because utf8 is destroyed
        // when this method returns.
        sqlite3_bind_text(m_statement, index + 1, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }

    void execute() override
    {
        // Resetting first lets a run whose rows were left unread start over; the bound values
        // survive the reset. A run that yields a row leaves changes() and lastInsertId() at their
        // values from an earlier run.
        sqlite3_reset(m_statement);
        m_firstRowWaiting = step();
        if (!m_firstRowWaiting) {
            m_changes = sqlite3_changes(m_db);
            m_lastInsertId = sqlite3_last_insert_rowid(m_db);
        }
    }

    bool next() override
    {
        // The first call after execute() hands out the row already stepped to; later calls step
        // on.
        if (m_firstRowWaiting) {
            m_firstRowWaiting = false;
            return true;
        }
        return step();
    }

    void finish() override
    {
        m_firstRowWaiting = false;
        // The reset ends the run, so the statement holds no read snapshot while it waits to run
        // again.
        sqlite3_reset(m_statement);
    }

    // Column indexes are 0-based in sqlite3, unlike parameters, so they are passed through
    // unshifted.
    bool isNull(int column) const override { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }
    qint64 integer(int column) const override { return sqlite3_column_int64(m_statement, column); }
    double real(int column) const override { return sqlite3_column_double(m_statement, column); }
    QString text(int column) const override
    {
        return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column)),
                                 sqlite3_column_bytes(m_statement, column));
    }

    qint64 changes() const override { return m_changes; }
    qint64 lastInsertId() const override { return m_lastInsertId; }

  private:
    // One step: true on a row; at the end the statement is reset at once, so that it holds
    // no read snapshot between runs.
    bool step()
    {
        const int result = sqlite3_step(m_statement);
        if (result == SQLITE_ROW)
            return true;
        sqlite3_reset(m_statement);
        // Any result other than ROW or DONE throws, and the statement has already been reset.
        if (result != SQLITE_DONE)
            fail(m_db);
        return false;
    }

    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_statement = nullptr;
    // True from an execute() whose first step found a row until the next() that hands that row
    // out.
    bool m_firstRowWaiting = false;
    qint64 m_changes = 0;
    qint64 m_lastInsertId = 0;
};

} // namespace

std::unique_ptr<Statement> prepareSqlite(const QSqlDatabase &db, const QByteArray &sql, bool kept)
{
    // The statement keeps the raw handle, so it must not outlive the connection it was prepared
    // on.
    return std::make_unique<SqliteStatement>(handle(db), sql, kept);
}

qint64 sqliteTotalChanges(const QSqlDatabase &db)
{
    // Counts every row inserted, updated or deleted on the connection, so two readings taken
    // around a batch differ by the rows that batch changed.
    return sqlite3_total_changes(handle(db));
}

} // namespace Sql
