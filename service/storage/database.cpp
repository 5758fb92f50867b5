#include "storage/database.h"

#include "storage/pgstatement.h"
#include "storage/sqlitestatement.h"

#include "core/log.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QVariant>

#include <atomic>
#include <vector>

namespace Database {

namespace {

Location current;

std::atomic<int> connectionCounter{0};

// Raised each time a connection is found lost, and when the database is opened again. A server
// restart ends every connection at once, so a connection opened before the last loss is
// replaced before its next use rather than left to fail one more request first.
std::atomic<quint64> lossEpoch{0};
// Whether the database was last found away: logged once when it goes, once when it is back.
std::atomic<bool> unreachable{false};

// Advisory lock keys of this service on a shared PostgreSQL database (the write lock's is in
// writetransaction.cpp).
constexpr qint64 migrationLockKey = 0x4b6f727665780002;
constexpr qint64 leaderLockKey = 0x4b6f727665780003;

struct ThreadConnection
{
    QString name;
    int id = 0;            // which one: a new connection gets a new id (Sql::Query checks it)
    quint64 epoch = 0;     // lossEpoch when it opened
    bool lost = false;     // a statement on it failed for want of a connection
    bool leading = false;  // it holds the leader's session lock, which goes with it
    bool inTransaction = false;
    // The kept statements by their slot (Sql::Text::slot), and their texts; finalised before
    // the connection closes.
    std::vector<std::unique_ptr<Sql::Statement>> statements;
    QStringList texts;

    ~ThreadConnection() { close(); }

    bool stale() const { return lost || epoch != lossEpoch.load(); }

    void close()
    {
        statements.clear();
        texts.clear();
        id = 0;
        lost = false;
        leading = false;
        inTransaction = false;
        if (name.isEmpty())
            return;
        {
            QSqlDatabase db = QSqlDatabase::database(name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        name.clear();
    }
};

thread_local ThreadConnection threadConnection;

bool isOpen(const QSqlQuery &query)
{
    return query.driver() && query.driver()->isOpen();
}

[[noreturn]] void fail(const QString &what, const QSqlQuery &query)
{
    const QSqlError error = query.lastError();
    throwStorageError(QString(what + QStringLiteral(": ") + error.text()).toStdString(),
                      error.nativeErrorCode(), current.backend, isOpen(query));
}

// What the thread's connection sent without waiting is read before QtSql uses it (libpq runs
// nothing else while statements are in its pipeline).
void settleSent(const QSqlDatabase &db)
{
    if (current.backend == Backend::Postgres)
        Sql::settlePostgres(db, true);
}

void run(QSqlDatabase db, const QString &sql)
{
    settleSent(db);
    QSqlQuery query(db);
    if (!query.exec(sql))
        fail(QStringLiteral("statement failed"), query);
}

QSqlDatabase openSqlite(const Location &location, const QString &name)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(location.file);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    return db;
}

QSqlDatabase openPostgres(const Location &location, const QString &name)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(location.host);
    db.setPort(location.port);
    db.setUserName(location.user);
    db.setDatabaseName(location.name);
    if (!location.password.isEmpty())
        db.setPassword(location.password);
    db.setConnectOptions(connectOptions(location));
    return db;
}

QSqlDatabase addConnection(const Location &location, const QString &name)
{
    return location.backend == Backend::Postgres ? openPostgres(location, name) : openSqlite(location, name);
}

// The settings every new connection gets.
void setUp(QSqlDatabase db)
{
    if (current.backend == Backend::Postgres) {
        run(db, QStringLiteral("SET TIME ZONE 'UTC'"));
        // "already exists, skipping" and the like are not worth a line in the log.
        run(db, QStringLiteral("SET client_min_messages = warning"));
        return;
    }
    run(db, QStringLiteral("PRAGMA foreign_keys = ON"));
    // A reply that says "stored" must survive a crash right after it.
    run(db, QStringLiteral("PRAGMA synchronous = FULL"));
}

// Closes this thread's connection when it was lost, or may have been (another thread lost its
// own since it opened), so that the next use opens a new one. Inside a transaction a lost one is
// not replaced: what follows would run outside the transaction, so it fails instead.
void dropStaleConnection()
{
    ThreadConnection &held = threadConnection;
    if (held.name.isEmpty() || !held.stale())
        return;
    if (held.inTransaction) {
        if (held.lost)
            throw StorageUnavailable("the database connection was lost during a transaction");
        return; // maybe alive: if not, its next statement says so
    }
    held.close();
}

} // namespace

Backend backend()
{
    return current.backend;
}

const Location &location()
{
    return current;
}

QSqlDatabase connection()
{
    dropStaleConnection();
    if (!threadConnection.name.isEmpty())
        return QSqlDatabase::database(threadConnection.name, false);

    const int id = ++connectionCounter;
    const QString name = QStringLiteral("korvex-%1").arg(id);
    const quint64 epoch = lossEpoch.load();
    QSqlDatabase db = openSeparate(current, name);
    threadConnection.name = name;
    threadConnection.id = id;
    threadConnection.epoch = epoch;
    setUp(db);
    if (unreachable.exchange(false))
        Log::line(QStringLiteral("the database answers again"));
    return db;
}

int connectionId()
{
    return threadConnection.id;
}

void closeThreadConnection()
{
    threadConnection.close();
}

void noteConnectionLost(const std::string &what)
{
    ThreadConnection &held = threadConnection;
    // The first thread to find connections lost says so; the others' go with the epoch.
    if (!held.name.isEmpty() && !held.stale()) {
        ++lossEpoch;
        if (!unreachable.exchange(true))
            Log::line(QStringLiteral("the database connection was lost: %1").arg(QString::fromStdString(what)));
    }
    held.lost = true;
}

void holdConnection(bool inTransaction)
{
    threadConnection.inTransaction = inTransaction;
}

bool connectionLost()
{
    return threadConnection.lost;
}

QSqlDatabase openSeparate(const Location &location, const QString &name)
{
    QSqlDatabase db = addConnection(location, name);
    if (db.open())
        return db;
    const QSqlError error = db.lastError();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
    const QString what =
        QStringLiteral("cannot open the database %1: %2").arg(location.display(), error.text());
    if (location.backend == Backend::Sqlite)
        throwStorageError(what.toStdString(), error.nativeErrorCode(), location.backend);
    // A server that is down, restarting or out of connections: the next request tries again.
    if (!unreachable.exchange(true))
        Log::line(what);
    throw StorageUnavailable(what.toStdString());
}

bool leads()
{
    if (current.backend == Backend::Sqlite)
        return true;
    ThreadConnection &held = threadConnection;
    try {
        // A lost connection is replaced here, and the lock went with it.
        connection();
        if (held.leading) {
            // The lock lives as long as the connection: a live connection still holds it.
            execText(QStringLiteral("SELECT 1"));
            return true;
        }
        QSqlQuery q = prepare(QStringLiteral("SELECT pg_try_advisory_lock(%1)").arg(leaderLockKey));
        exec(q);
        held.leading = q.next() && q.value(0).toBool();
    } catch (const StorageError &) {
        closeThreadConnection();
    }
    return held.leading;
}

Result<void> open(const Location &location)
{
    closeThreadConnection();
    ++lossEpoch; // the other threads' connections are to the database opened before
    current = location;
    try {
        QSqlDatabase db = connection();
        if (location.backend == Backend::Sqlite) {
            QSqlQuery mode(db);
            if (!mode.exec(QStringLiteral("PRAGMA journal_mode = WAL")) || !mode.next() ||
                mode.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
                return Result<void>::failure(
                    QStringLiteral("cannot switch %1 to WAL mode").arg(location.file));
            }
            mode.finish();
            migrate(db, current.backend);
            return {};
        }
        run(db, QStringLiteral("SELECT pg_advisory_lock(%1)").arg(migrationLockKey));
        try {
            migrate(db, current.backend);
        } catch (...) {
            run(db, QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(migrationLockKey));
            throw;
        }
        run(db, QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(migrationLockKey));
    } catch (const StorageError &error) {
        return Result<void>::failure(QString::fromStdString(error.what()));
    }
    return {};
}

Result<void> openFile(const QString &sqliteFile)
{
    Location location;
    location.file = sqliteFile;
    return open(location);
}

QSqlQuery prepare(const QString &sql)
{
    settleSent(connection());
    QSqlQuery query(connection());
    if (!query.prepare(sql))
        fail(QStringLiteral("cannot prepare a statement"), query);
    return query;
}

void execText(const QString &sql)
{
    run(connection(), sql);
}

void settleDeferred(bool report)
{
    if (current.backend == Backend::Postgres && !threadConnection.name.isEmpty())
        Sql::settlePostgres(QSqlDatabase::database(threadConnection.name, false), report);
}

bool ping()
{
    try {
        QSqlQuery query = prepare(QStringLiteral("SELECT 1"));
        exec(query);
        return query.next() && query.value(0).toInt() == 1;
    } catch (const StorageError &) {
        // A server that went away: the next request opens a new connection.
        closeThreadConnection();
        return false;
    }
}

std::unique_ptr<Sql::Statement> prepareStatement(const QByteArray &sql)
{
    if (current.backend == Backend::Sqlite)
        return Sql::prepareSqlite(connection(), sql, false);
    return Sql::preparePostgres(connection(), sql, false);
}

Sql::Statement &keptStatement(int slot, const QByteArray &sql)
{
    dropStaleConnection();
    std::vector<std::unique_ptr<Sql::Statement>> &kept = threadConnection.statements;
    if (size_t(slot) < kept.size() && kept[size_t(slot)])
        return *kept[size_t(slot)];
    std::unique_ptr<Sql::Statement> statement = current.backend == Backend::Sqlite
                                                    ? Sql::prepareSqlite(connection(), sql, true)
                                                    : Sql::preparePostgres(connection(), sql, true);
    if (size_t(slot) >= kept.size())
        kept.resize(size_t(slot) + 1);
    kept[size_t(slot)] = std::move(statement);
    threadConnection.texts.append(QString::fromUtf8(sql));
    return *kept[size_t(slot)];
}

qint64 sqliteTotalChanges()
{
    return Sql::sqliteTotalChanges(connection());
}

QStringList cachedStatements()
{
    return threadConnection.texts;
}

QString queryPlan(const QString &sql)
{
    const bool postgres = current.backend == Backend::Postgres;
    QString text = sql;
    if (postgres) {
        // EXPLAIN cannot take parameters: NULLs in their place plan the same access paths.
        text.replace(QLatin1Char('?'), QStringLiteral("NULL"));
    }
    QSqlQuery query =
        prepare((postgres ? QStringLiteral("EXPLAIN ") : QStringLiteral("EXPLAIN QUERY PLAN ")) + text);
    for (int i = 0; !postgres && i < sql.count(QLatin1Char('?')); ++i)
        query.bindValue(i, QVariant());
    exec(query);
    QStringList steps;
    while (query.next())
        steps.append(query.value(postgres ? 0 : 3).toString());
    return steps.join(QLatin1Char('\n'));
}

void exec(QSqlQuery &query)
{
    settleSent(connection());
    if (!query.exec())
        fail(QStringLiteral("statement failed"), query);
}

} // namespace Database
