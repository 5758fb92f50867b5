#include "storage/backup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Backup {

namespace {

// One sqlite3 connection, closed on every way out.
class Connection
{
  public:
    Connection(const QString &file, int flags)
    {
        m_status = sqlite3_open_v2(QFile::encodeName(file).constData(), &m_db, flags, nullptr);
        if (m_status == SQLITE_OK)
            sqlite3_busy_timeout(m_db, 10000);
    }
    ~Connection() { sqlite3_close(m_db); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool isOpen() const { return m_status == SQLITE_OK; }
    sqlite3 *handle() const { return m_db; }
    QString error() const { return QString::fromUtf8(sqlite3_errmsg(m_db)); }

    // The first column of the first row of a fixed statement, or a null string.
    QString value(const char *sql) const
    {
        sqlite3_stmt *statement = nullptr;
        QString result;
        if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char *text = sqlite3_column_text(statement, 0);
            result = text ? QString::fromUtf8(reinterpret_cast<const char *>(text)) : QStringLiteral("");
        }
        sqlite3_finalize(statement);
        return result;
    }

    bool run(const char *sql) const
    {
        return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }

  private:
    sqlite3 *m_db = nullptr;
    int m_status = SQLITE_ERROR;
};

// Copies every page of `from` into `to` in one step, so the copy is one read snapshot of `from`.
Result<void> copyDatabase(const Connection &from, const Connection &to)
{
    sqlite3_backup *copy = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
    if (!copy)
        return Result<void>::failure(to.error());
    const int stepped = sqlite3_backup_step(copy, -1);
    const int finished = sqlite3_backup_finish(copy);
    if (stepped != SQLITE_DONE || finished != SQLITE_OK)
        return Result<void>::failure(
            QString::fromUtf8(sqlite3_errstr(stepped != SQLITE_DONE ? stepped : finished)));
    return {};
}

// The newest migration this build knows.
int knownSchemaVersion()
{
    static const QRegularExpression fileName(QStringLiteral("^([0-9]{3})_[a-z0-9_]+\\.sql$"));
    int newest = 0;
    for (const QString &entry : QDir(QStringLiteral(":/sql")).entryList(QDir::Files)) {
        const QRegularExpressionMatch match = fileName.match(entry);
        if (match.hasMatch())
            newest = std::max(newest, match.captured(1).toInt());
    }
    return newest;
}

// Succeeds when `db` is an intact database of a schema this build can run on.
Result<void> checkSchema(const Connection &db)
{
    if (db.value("PRAGMA quick_check") != QLatin1String("ok"))
        return Result<void>::failure(QStringLiteral("it is not an intact SQLite database"));
    for (const char *table : {"schema_migrations", "organisations", "users", "sites", "readings", "alerts"}) {
        const QString sql = QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '%1'")
                                .arg(QLatin1String(table));
        if (db.value(sql.toUtf8().constData()).isNull())
            return Result<void>::failure(QStringLiteral("it is not a korvex-service database (no %1 table)")
                                             .arg(QLatin1String(table)));
    }
    const int version = db.value("SELECT MAX(version) FROM schema_migrations").toInt();
    if (version < 1 || version > knownSchemaVersion())
        return Result<void>::failure(
            QStringLiteral("its schema version %1 is newer than this korvex-service knows (%2)")
                .arg(version)
                .arg(knownSchemaVersion()));
    return {};
}

// Writes `source` into the new file `partial` and checks the copy.
Result<void> copyInto(const Connection &source, const QString &partial)
{
    Connection copy(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!copy.isOpen())
        return Result<void>::failure(QStringLiteral("cannot create %1: %2").arg(partial, copy.error()));
    if (const Result<void> copied = copyDatabase(source, copy); !copied)
        return copied;
    // One self-contained file: no write-ahead log beside it.
    if (copy.value("PRAGMA journal_mode = DELETE") != QLatin1String("delete"))
        return Result<void>::failure(copy.error());
    return checkSchema(copy);
}

// Copies `source` to a fresh file beside `target`, checks it and renames it over `target`.
Result<void> copyChecked(const Connection &source, const QString &target)
{
    const QString partial = target + QStringLiteral(".partial");
    QFile::remove(partial);
    Result<void> result = copyInto(source, partial);
    if (result &&
        ::rename(QFile::encodeName(partial).constData(), QFile::encodeName(target).constData()) != 0)
        result = Result<void>::failure(QStringLiteral("cannot rename %1 to %2").arg(partial, target));
    if (!result)
        QFile::remove(partial);
    return result;
}

} // namespace

Result<std::unique_ptr<DirectoryLock>> DirectoryLock::acquire(const QString &dataDir)
{
    using Acquired = Result<std::unique_ptr<DirectoryLock>>;
    const QString path = QDir(dataDir).filePath(QStringLiteral("korvex.lock"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return Acquired::failure(QStringLiteral("cannot open %1").arg(path));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return Acquired::failure(
            QStringLiteral("the data directory %1 is in use by another korvex-service").arg(dataDir));
    }
    return std::unique_ptr<DirectoryLock>(new DirectoryLock(fd));
}

DirectoryLock::~DirectoryLock()
{
    ::close(m_fd);
}

Result<void> backup(const QString &databaseFile, const QString &target)
{
    if (!QFileInfo(databaseFile).isFile())
        return Result<void>::failure(QStringLiteral("there is no database at %1").arg(databaseFile));
    // Read-write, as a reader of a database in WAL mode needs its shared-memory index.
    Connection source(databaseFile, SQLITE_OPEN_READWRITE);
    if (!source.isOpen())
        return Result<void>::failure(QStringLiteral("cannot open %1: %2").arg(databaseFile, source.error()));
    if (const Result<void> copied = copyChecked(source, target); !copied)
        return Result<void>::failure(QStringLiteral("backup failed: %1").arg(copied.error()));
    return {};
}

Result<void> restore(const QString &backupFile, const QString &databaseFile, bool replace)
{
    if (!QFileInfo(backupFile).isFile())
        return Result<void>::failure(QStringLiteral("there is no file %1").arg(backupFile));
    if (QFileInfo::exists(databaseFile) && !replace)
        return Result<void>::failure(
            QStringLiteral("%1 exists; pass --replace to overwrite it").arg(databaseFile));
    Connection source(backupFile, SQLITE_OPEN_READONLY);
    if (!source.isOpen())
        return Result<void>::failure(QStringLiteral("cannot open %1: %2").arg(backupFile, source.error()));
    if (const Result<void> schema = checkSchema(source); !schema)
        return Result<void>::failure(
            QStringLiteral("%1 is not a backup of this service: %2").arg(backupFile, schema.error()));
    // A log left by the replaced database would be replayed into the restored one. A service that
    // stopped cleanly has folded its log into the database already.
    QFile::remove(databaseFile + QStringLiteral("-wal"));
    QFile::remove(databaseFile + QStringLiteral("-shm"));
    if (const Result<void> copied = copyChecked(source, databaseFile); !copied)
        return Result<void>::failure(QStringLiteral("restore failed: %1").arg(copied.error()));
    return {};
}

} // namespace Backup
