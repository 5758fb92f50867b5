#include "storage/database.h"

#include "storage/sqlitefast.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSqlError>

#include <atomic>

namespace Database {

namespace {

QString databaseFile;
std::mutex writeMutex;
std::atomic<int> connectionCounter{0};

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
    throw StorageError(QString(what + QStringLiteral(": ") + error.text()).toStdString());
}

void execText(QSqlDatabase db, const QString &sql)
{
    QSqlQuery query(db);
    if (!query.exec(sql))
        fail(QStringLiteral("statement failed"), query.lastError());
}

// The statements of one migration file: comment lines dropped, split at ';'.
QStringList statementsOf(const QString &script)
{
    QStringList lines;
    for (const QString &line : script.split(QLatin1Char('\n'))) {
        if (!line.trimmed().startsWith(QLatin1String("--")))
            lines.append(line);
    }
    QStringList statements;
    for (const QString &part : lines.join(QLatin1Char('\n')).split(QLatin1Char(';'))) {
        if (!part.trimmed().isEmpty())
            statements.append(part.trimmed());
    }
    return statements;
}

void migrate(QSqlDatabase db)
{
    execText(db, QStringLiteral("CREATE TABLE IF NOT EXISTS schema_migrations ("
                                "version INTEGER PRIMARY KEY, name TEXT NOT NULL)"));
    QSqlQuery current(db);
    if (!current.exec(QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM schema_migrations")) ||
        !current.next())
        fail(QStringLiteral("cannot read the schema version"), current.lastError());
    const int applied = current.value(0).toInt();
    current.finish();

    static const QRegularExpression fileName(QStringLiteral("^([0-9]{3})_[a-z0-9_]+\\.sql$"));
    const QDir dir(QStringLiteral(":/sql"));
    for (const QString &entry : dir.entryList(QDir::Files, QDir::Name)) {
        const QRegularExpressionMatch match = fileName.match(entry);
        if (!match.hasMatch())
            continue;
        const int version = match.captured(1).toInt();
        if (version <= applied)
            continue;
        QFile file(dir.filePath(entry));
        if (!file.open(QIODevice::ReadOnly))
            throw StorageError("cannot read migration " + entry.toStdString());
        if (!db.transaction())
            fail(QStringLiteral("cannot start migration"), db.lastError());
        try {
            for (const QString &statement : statementsOf(QString::fromUtf8(file.readAll())))
                execText(db, statement);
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
}

} // namespace

QSqlDatabase connection()
{
    if (!threadConnection.name.isEmpty())
        return QSqlDatabase::database(threadConnection.name, false);

    const QString name = QStringLiteral("korvex-%1").arg(++connectionCounter);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(databaseFile);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    if (!db.open()) {
        const QSqlError error = db.lastError();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        fail(QStringLiteral("cannot open the database"), error);
    }
    threadConnection.name = name;
    execText(db, QStringLiteral("PRAGMA foreign_keys = ON"));
    // A reply that says "stored" must survive a crash right after it.
    execText(db, QStringLiteral("PRAGMA synchronous = FULL"));
    return db;
}

void closeThreadConnection()
{
    threadConnection.close();
}

QString open(const QString &file)
{
    databaseFile = file;
    try {
        QSqlDatabase db = connection();
        QSqlQuery mode(db);
        if (!mode.exec(QStringLiteral("PRAGMA journal_mode = WAL")) || !mode.next() ||
            mode.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
            return QStringLiteral("cannot switch %1 to WAL mode").arg(file);
        }
        mode.finish();
        migrate(db);
    } catch (const StorageError &error) {
        return QString::fromStdString(error.what());
    }
    return {};
}

QSqlQuery prepare(const QString &sql)
{
    QSqlQuery query(connection());
    if (!query.prepare(sql))
        fail(QStringLiteral("cannot prepare a statement"), query.lastError());
    return query;
}

bool ping()
{
    try {
        QSqlQuery query = prepare(QStringLiteral("SELECT 1"));
        exec(query);
        return query.next() && query.value(0).toInt() == 1;
    } catch (const StorageError &) {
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
    QSqlQuery query = prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql);
    for (int i = 0; i < sql.count(QLatin1Char('?')); ++i)
        query.bindValue(i, QVariant());
    exec(query);
    QStringList steps;
    while (query.next())
        steps.append(query.value(3).toString());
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
    execText(connection(), QStringLiteral("BEGIN IMMEDIATE"));
    m_open = true;
}

WriteTransaction::~WriteTransaction()
{
    if (!m_open)
        return;
    QSqlQuery rollback(connection());
    rollback.exec(QStringLiteral("ROLLBACK"));
}

void WriteTransaction::commit()
{
    execText(connection(), QStringLiteral("COMMIT"));
    m_open = false;
}

} // namespace Database
