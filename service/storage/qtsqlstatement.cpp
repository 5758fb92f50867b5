/*
 * Implements Statement over a QSqlQuery. The constructor prepares the text, binds go to QtSql by
 * index, execute runs the statement, and its rows are read forward only. Any failure to prepare or
 * run becomes a storage error that carries the driver's native error code, the backend and whether
 * the connection is still open.
 */
#include "storage/qtsqlstatement.h"

#include "storage/errors.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace Sql {

namespace {

class QtSqlStatement final : public Statement
{
  public:
    QtSqlStatement(const QSqlDatabase &db, const QByteArray &sql, Database::Backend backend)
        : m_query(db)
        , m_backend(backend)
    {
        // Rows are read once, in order, so QtSql need not keep them for stepping back.
        m_query.setForwardOnly(true);
        // A statement that cannot be prepared throws from the constructor, so prepareQtSql never
        // returns a half-made statement.
        if (!m_query.prepare(QString::fromUtf8(sql)))
            fail("cannot prepare a statement");
    }

    // A typed NULL, so that every driver binds it as a number.
    void bindNull(int index) override { m_query.bindValue(index, QVariant(QMetaType::fromType<double>())); }
    void bind(int index, qint64 value) override { m_query.bindValue(index, value); }
    void bind(int index, double value) override { m_query.bindValue(index, value); }
    void bind(int index, const QString &value) override { m_query.bindValue(index, value); }

    void execute() override
    {
        // Rows still held from the previous run are released first, so the same kept statement can
        // run again.
        if (m_query.isActive())
            m_query.finish();
        if (!m_query.exec())
            fail("statement failed");
    }
    bool next() override { return m_query.next(); }
    void finish() override { m_query.finish(); }

    bool isNull(int column) const override { return m_query.isNull(column); }
    qint64 integer(int column) const override { return m_query.value(column).toLongLong(); }
    double real(int column) const override { return m_query.value(column).toDouble(); }
    QString text(int column) const override { return m_query.value(column).toString(); }

    // QtSql answers -1 when the driver cannot tell how many rows changed.
    qint64 changes() const override { return m_query.numRowsAffected(); }
    qint64 lastInsertId() const override { return m_query.lastInsertId().toLongLong(); }

  private:
    [[noreturn]] void fail(const char *what) const
    {
        const QSqlError error = m_query.lastError();
        // QPSQL reports a connection the server ended with no SQLSTATE, and closes it.
        const bool open = m_query.driver() && m_query.driver()->isOpen();
        // The message joins `what` with the driver's text, giving for example "statement failed: "
        // followed by that text.
        Database::throwStorageError(std::string(what) + ": " + error.text().toStdString(),
                                    error.nativeErrorCode(), m_backend, open);
    }

    QSqlQuery m_query;
    Database::Backend m_backend;
};

} // namespace

std::unique_ptr<Statement> prepareQtSql(const QSqlDatabase &db, const QByteArray &sql,
                                        Database::Backend backend)
{
    return std::make_unique<QtSqlStatement>(db, sql, backend);
}

} // namespace Sql
