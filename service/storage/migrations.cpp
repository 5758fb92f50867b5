/*
 * Brings a database's schema up to date from numbered SQL scripts in the resource directory :/sql.
 * migrate ensures schema_migrations exists and reads the highest version recorded. It then
 * applies, in name order, each well-named script numbered above that version. Each script's
 * statements, split by migrationStatements, run together with the row recording its version in one
 * transaction, rolled back on any failure. Failures go through throwStorageError, so they are
 * classified like any other statement's.
 */
#include "storage/migrations.h"

#include "storage/errors.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

namespace Database {

namespace {

[[noreturn]] void fail(const QString &what, const QSqlError &error, Backend backend)
{
    throwStorageError(QString(what + QStringLiteral(": ") + error.text()).toStdString(),
                      error.nativeErrorCode(), backend);
}

void run(QSqlDatabase db, const QString &sql, Backend backend)
{
    QSqlQuery query(db);
    if (!query.exec(sql))
        fail(QStringLiteral("statement failed"), query.lastError(), backend);
}

int appliedVersion(QSqlDatabase db, Backend backend)
{
    QSqlQuery current(db);
    if (!current.exec(QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM schema_migrations")) ||
        !current.next())
        fail(QStringLiteral("cannot read the schema version"), current.lastError(), backend);
    // COALESCE gives 0 on an empty table, so a new database receives every numbered script.
    return current.value(0).toInt();
}

void applyMigration(QSqlDatabase db, const QString &path, const QString &entry, int version, Backend backend)
{
    QFile file(path);
    // The file is read before the transaction begins, so an unreadable script throws with nothing
    // begun.
    if (!file.open(QIODevice::ReadOnly))
        throw StorageError("cannot read migration " + entry.toStdString());
    if (!db.transaction())
        fail(QStringLiteral("cannot start migration"), db.lastError(), backend);
    try {
        for (const QString &statement : migrationStatements(QString::fromUtf8(file.readAll()), backend))
            run(db, statement, backend);
        // The version row is written in the same transaction as the script, so both commit or
        // neither does, and a failed script is tried again at the next start.
        QSqlQuery record(db);
        record.prepare(QStringLiteral("INSERT INTO schema_migrations (version, name) VALUES (?, ?)"));
        record.addBindValue(version);
        record.addBindValue(entry);
        if (!record.exec())
            fail(QStringLiteral("cannot record migration"), record.lastError(), backend);
    } catch (...) {
        db.rollback();
        throw;
    }
    if (!db.commit())
        fail(QStringLiteral("cannot commit migration"), db.lastError(), backend);
}

} // namespace

void migrate(QSqlDatabase db, Backend backend)
{
    run(db,
        QStringLiteral("CREATE TABLE IF NOT EXISTS schema_migrations ("
                       "version INTEGER PRIMARY KEY, name TEXT NOT NULL)"),
        backend);
    const int applied = appliedVersion(db, backend);
    // Only names with a three-digit prefix and a lowercase name count; anything else in the
    // directory is skipped. Zero-padded prefixes make name order numeric order ("009_" before
    // "010_").
    static const QRegularExpression fileName(QStringLiteral("^([0-9]{3})_[a-z0-9_]+\\.sql$"));
    const QDir dir(QStringLiteral(":/sql"));
    for (const QString &entry : dir.entryList(QDir::Files, QDir::Name)) {
        const QRegularExpressionMatch match = fileName.match(entry);
        if (match.hasMatch() && match.captured(1).toInt() > applied)
            applyMigration(db, dir.filePath(entry), entry, match.captured(1).toInt(), backend);
    }
}

QStringList migrationStatements(const QString &script, Backend backend)
{
    const QString otherOnly = backend == Backend::Postgres ? QStringLiteral("-- sqlite only")
                                                           : QStringLiteral("-- postgresql only");
    QStringList statements;
    QString statement;
    bool skip = false;
    bool inBody = false; // inside a $$-quoted function body, whose semicolons end no statement
    const auto finish = [&] {
        if (!skip && !statement.trimmed().isEmpty())
            statements.append(statement.trimmed());
        statement.clear();
        skip = false;
    };
    for (const QString &line : script.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        // A marker line for the other back end marks the statement being built, which is dropped
        // when it ends at ';'. skip resets at each statement, so a marker covers only its own
        // statement.
        if (!inBody && trimmed.startsWith(QLatin1String("--"))) {
            skip = skip || trimmed == otherOnly;
            continue;
        }
        qsizetype from = 0;
        for (qsizetype i = 0; i < line.size(); ++i) {
            // Each "$$" flips inBody, and ++i steps over its second '$'. In "AS $$ BEGIN x; END;
            // $$;" the inner semicolons stay in the text, and only the final one ends the
            // statement.
            if (line.at(i) == QLatin1Char('$') && line.mid(i, 2) == QLatin1String("$$")) {
                inBody = !inBody;
                ++i;
            } else if (line.at(i) == QLatin1Char(';') && !inBody) {
                statement += line.mid(from, i - from);
                finish();
                from = i + 1;
            }
        }
        // Text after the line's last ';' opens the next statement.
        statement += line.mid(from) + QLatin1Char('\n');
    }
    // A last statement without a closing ';' is still kept.
    finish();
    return statements;
}

} // namespace Database
