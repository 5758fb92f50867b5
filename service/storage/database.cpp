#include "storage/database.h"

#include "core/log.h"
#include "storage/sqlitefast.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSqlError>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <chrono>

#include <sqlite3.h>

namespace Database {

namespace {

Location current;

std::mutex writeMutex;
std::atomic<int> connectionCounter{0};

// Advisory lock keys of this service on a shared PostgreSQL database.
constexpr qint64 writeLockKey = 0x4b6f727665780001;
constexpr qint64 migrationLockKey = 0x4b6f727665780002;
constexpr qint64 leaderLockKey = 0x4b6f727665780003;

struct ThreadConnection
{
    QString name;
    QHash<QString, QSqlQuery> statements;

    ~ThreadConnection() { close(); }

    void close()
    {
        statements.clear();
        SqliteFast::releaseThreadStatements();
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

[[noreturn]] void fail(const QString &what, const QSqlError &error)
{
    throwStorageError(QString(what + QStringLiteral(": ") + error.text()).toStdString(),
                      error.nativeErrorCode());
}

// Seconds on the steady clock: the write state must not jump with the wall clock.
double steadySeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::atomic<double> lastUnwritable{0};
std::atomic<double> lastCommitted{0};

void noteCommitted()
{
    lastCommitted = steadySeconds();
    if (lastUnwritable.load() > 0 && lastUnwritable.load() < lastCommitted.load() &&
        lastUnwritable.exchange(0) > 0) {
        Log::line(QStringLiteral("storage takes writes again"));
    }
}

bool isUnwritableCode(Backend backend, const QString &code)
{
    if (backend == Backend::Postgres) {
        // Class 53: disk full, out of memory; 25006: a read-only transaction (a standby, or
        // default_transaction_read_only); 58030: an I/O error of the server.
        return code.startsWith(QLatin1String("53")) || code == QLatin1String("25006") ||
               code == QLatin1String("58030");
    }
    bool ok = false;
    const int primary = code.toInt(&ok) & 0xff;
    return ok && (primary == SQLITE_FULL || primary == SQLITE_READONLY || primary == SQLITE_IOERR ||
                  primary == SQLITE_CANTOPEN);
}

void run(QSqlDatabase db, const QString &sql)
{
    QSqlQuery query(db);
    if (!query.exec(sql))
        fail(QStringLiteral("statement failed"), query.lastError());
}

int appliedVersion(QSqlDatabase db)
{
    QSqlQuery current(db);
    if (!current.exec(QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM schema_migrations")) ||
        !current.next())
        fail(QStringLiteral("cannot read the schema version"), current.lastError());
    return current.value(0).toInt();
}

void applyMigration(QSqlDatabase db, const QString &path, const QString &entry, int version)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StorageError("cannot read migration " + entry.toStdString());
    if (!db.transaction())
        fail(QStringLiteral("cannot start migration"), db.lastError());
    try {
        for (const QString &statement :
             migrationStatements(QString::fromUtf8(file.readAll()), current.backend))
            run(db, statement);
        QSqlQuery record(db);
        record.prepare(QStringLiteral("INSERT INTO schema_migrations (version, name) VALUES (?, ?)"));
        record.addBindValue(version);
        record.addBindValue(entry);
        if (!record.exec())
            fail(QStringLiteral("cannot record migration"), record.lastError());
    } catch (...) {
        db.rollback();
        throw;
    }
    if (!db.commit())
        fail(QStringLiteral("cannot commit migration"), db.lastError());
}

void migrate(QSqlDatabase db)
{
    run(db, QStringLiteral("CREATE TABLE IF NOT EXISTS schema_migrations ("
                           "version INTEGER PRIMARY KEY, name TEXT NOT NULL)"));
    const int applied = appliedVersion(db);
    static const QRegularExpression fileName(QStringLiteral("^([0-9]{3})_[a-z0-9_]+\\.sql$"));
    const QDir dir(QStringLiteral(":/sql"));
    for (const QString &entry : dir.entryList(QDir::Files, QDir::Name)) {
        const QRegularExpressionMatch match = fileName.match(entry);
        if (match.hasMatch() && match.captured(1).toInt() > applied)
            applyMigration(db, dir.filePath(entry), entry, match.captured(1).toInt());
    }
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
    db.setConnectOptions(location.options);
    return db;
}

QSqlDatabase addConnection(const Location &location, const QString &name)
{
    return location.backend == Backend::Postgres ? openPostgres(location, name) : openSqlite(location, name);
}

thread_local bool leading = false;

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

// libpq keywords a URL may carry; anything else is refused rather than passed on.
bool allowedOption(const QString &key, const QString &value)
{
    static const QStringList keys = {QStringLiteral("sslmode"), QStringLiteral("sslrootcert"),
                                     QStringLiteral("connect_timeout"), QStringLiteral("application_name")};
    static const QRegularExpression safeValue(QStringLiteral("^[A-Za-z0-9_./-]+$"));
    return keys.contains(key) && safeValue.match(value).hasMatch();
}

Result<Location> parsePostgresUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    const auto bad = [&](const QString &why) {
        return Result<Location>::failure(QStringLiteral("database URL: %1").arg(why));
    };
    if (!url.isValid() || url.host().isEmpty())
        return bad(QStringLiteral("expected postgresql://USER@HOST[:PORT]/DATABASE"));
    if (!url.password().isEmpty())
        return bad(QStringLiteral("give the password in KORVEX_DATABASE_PASSWORD or "
                                  "--database-password-file, never in the URL"));
    Location location;
    location.backend = Backend::Postgres;
    location.host = url.host();
    location.port = url.port(5432);
    location.user = url.userName();
    location.name = url.path().mid(1);
    if (location.user.isEmpty() || location.name.isEmpty() || location.name.contains(QLatin1Char('/')))
        return bad(QStringLiteral("expected postgresql://USER@HOST[:PORT]/DATABASE"));
    QStringList options;
    for (const auto &[key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (!allowedOption(key, value))
            return bad(QStringLiteral("unsupported option %1").arg(key));
        options.append(key + QLatin1Char('=') + value);
    }
    location.options = options.join(QLatin1Char(';'));
    return location;
}

} // namespace

QString Location::display() const
{
    if (backend == Backend::Sqlite)
        return QStringLiteral("sqlite:") + file;
    return QStringLiteral("postgresql://%1@%2:%3/%4").arg(user, host).arg(port).arg(name);
}

Result<Location> parseLocation(const QString &url, const QString &dataDir)
{
    if (url.isEmpty() || url.startsWith(QLatin1String("sqlite:"))) {
        QString path = url.mid(int(qstrlen("sqlite:")));
        if (path.isEmpty())
            path = QStringLiteral("korvex.db");
        Location location;
        location.file = QDir(dataDir).absoluteFilePath(path);
        return location;
    }
    if (url.startsWith(QLatin1String("postgresql://")) || url.startsWith(QLatin1String("postgres://")))
        return parsePostgresUrl(url);
    return Result<Location>::failure(
        QStringLiteral("database URL: expected sqlite:PATH or postgresql://USER@HOST[:PORT]/DATABASE"));
}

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
    if (!threadConnection.name.isEmpty())
        return QSqlDatabase::database(threadConnection.name, false);

    const QString name = QStringLiteral("korvex-%1").arg(++connectionCounter);
    QSqlDatabase db = openSeparate(current, name);
    threadConnection.name = name;
    setUp(db);
    return db;
}

void closeThreadConnection()
{
    threadConnection.close();
    leading = false;
}

QSqlDatabase openSeparate(const Location &location, const QString &name)
{
    QSqlDatabase db = addConnection(location, name);
    if (!db.open()) {
        const QSqlError error = db.lastError();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        fail(QStringLiteral("cannot open the database %1").arg(location.display()), error);
    }
    return db;
}

bool leads()
{
    if (current.backend == Backend::Sqlite)
        return true;
    try {
        if (leading) {
            // The lock lives as long as the connection: a live connection still holds it.
            execText(QStringLiteral("SELECT 1"));
            return true;
        }
        QSqlQuery q = prepare(QStringLiteral("SELECT pg_try_advisory_lock(%1)").arg(leaderLockKey));
        exec(q);
        leading = q.next() && q.value(0).toBool();
    } catch (const StorageError &) {
        closeThreadConnection();
    }
    return leading;
}

Result<void> open(const Location &location)
{
    closeThreadConnection();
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
            migrate(db);
            return {};
        }
        run(db, QStringLiteral("SELECT pg_advisory_lock(%1)").arg(migrationLockKey));
        try {
            migrate(db);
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
    QSqlQuery query(connection());
    if (!query.prepare(sql))
        fail(QStringLiteral("cannot prepare a statement"), query.lastError());
    return query;
}

void execText(const QString &sql)
{
    run(connection(), sql);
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

QSqlQuery &cached(const QString &sql)
{
    auto found = threadConnection.statements.find(sql);
    if (found == threadConnection.statements.end()) {
        QSqlQuery query = prepare(sql);
        query.setForwardOnly(true);
        found = threadConnection.statements.insert(sql, query);
    }
    return *found;
}

QStringList cachedStatements()
{
    return threadConnection.statements.keys();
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
    if (!query.exec())
        fail(QStringLiteral("statement failed"), query.lastError());
}

WriteTransaction::WriteTransaction()
    : m_lock(writeMutex)
{
    if (current.backend == Backend::Postgres) {
        execText(QStringLiteral("BEGIN"));
        m_open = true;
        execText(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(writeLockKey));
        return;
    }
    SqliteFast::begin();
    m_open = true;
    m_changesAtStart = SqliteFast::totalChanges();
}

WriteTransaction::~WriteTransaction()
{
    if (!m_open)
        return;
    if (current.backend == Backend::Sqlite) {
        try {
            SqliteFast::rollback();
        } catch (const StorageError &) {
            // No connection left to roll back on: SQLite drops the open transaction with it.
        }
        return;
    }
    QSqlQuery rollback(connection());
    rollback.exec(QStringLiteral("ROLLBACK"));
}

void WriteTransaction::commit()
{
    // Only a write that changed something shows that storage takes writes again: an empty
    // transaction commits even on a full disk.
    const bool proves = lastUnwritable.load() == 0 || changedSomething();
    if (current.backend == Backend::Sqlite)
        SqliteFast::commit();
    else
        execText(QStringLiteral("COMMIT"));
    m_open = false;
    if (proves)
        noteCommitted();
}

bool WriteTransaction::changedSomething()
{
    if (current.backend == Backend::Sqlite)
        return SqliteFast::totalChanges() != m_changesAtStart;
    QSqlQuery query = prepare(QStringLiteral("SELECT txid_current_if_assigned() IS NOT NULL"));
    exec(query);
    return query.next() && query.value(0).toBool();
}

void throwStorageError(const std::string &what, const QString &nativeCode)
{
    if (!isUnwritableCode(current.backend, nativeCode))
        throw StorageError(what);
    // Logged once when writes start failing; every refused write in between stays quiet.
    if (lastUnwritable.exchange(steadySeconds()) == 0)
        Log::line(QStringLiteral("storage takes no writes: %1").arg(QString::fromStdString(what)));
    throw StorageUnwritable(what);
}

bool writesFailing()
{
    const double failed = lastUnwritable.load();
    return failed > 0 && failed > lastCommitted.load() &&
           steadySeconds() - failed < writeFailureMemorySeconds;
}

QStringList migrationStatements(const QString &script, Backend backend)
{
    const QString otherOnly = backend == Backend::Postgres ? QStringLiteral("-- sqlite only")
                                                           : QStringLiteral("-- postgresql only");
    QStringList statements;
    QString statement;
    bool skip = false;
    const auto finish = [&] {
        if (!skip && !statement.trimmed().isEmpty())
            statements.append(statement.trimmed());
        statement.clear();
        skip = false;
    };
    for (const QString &line : script.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1String("--"))) {
            skip = skip || trimmed == otherOnly;
            continue;
        }
        const QStringList parts = line.split(QLatin1Char(';'));
        for (int i = 0; i < parts.size(); ++i) {
            if (i > 0)
                finish();
            statement += parts.at(i) + (i + 1 == parts.size() ? QStringLiteral("\n") : QString());
        }
    }
    finish();
    return statements;
}

} // namespace Database
