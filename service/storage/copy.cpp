/*
 * Brings both databases to the current schema, then copies every table from a separate source
 * connection into this thread's connection to the target. The copy runs inside one write
 * transaction, in the fixed parent-first order of the table list. On PostgreSQL it first creates
 * the monthly reading partitions and afterwards moves each id sequence past the copied ids. It
 * then hashes each table on both sides in key order and compares row counts and checksums. Every
 * storage error is thrown as a StorageError and turned into a failed Result in copy, and the
 * source connection is removed on every path.
 */
#include "storage/copy.h"

#include "storage/partitions.h"

#include <QCryptographicHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>

#include <cmath>

namespace Copy {

namespace {

// The same column list is used for the SELECT and the INSERT, so source and target columns pair up
// by position.
struct Table
{
    const char *name;
    const char *columns; // the first ones order the rows
    // Used only when the rows are hashed; the copy itself reads them in whatever order the source
    // gives.
    const char *orderBy;
    // On PostgreSQL, the sequence behind the table's id, moved past the copied ids; or nullptr.
    const char *sequence;
};

// Parents before children, so that foreign keys hold at every row.
const Table tables[] = {
    {"organisations", "id, name, created_at", "id", "pg_get_serial_sequence('organisations', 'id')"},
    {"users", "id, org_id, email, name, password_hash, created_at", "id",
     "pg_get_serial_sequence('users', 'id')"},
    {"sessions", "id_hash, user_id, created_at, last_seen", "id_hash", nullptr},
    {"sites", "id, org_id, name, location, kind, dc_kw, bess_kwh, token_hash, token_sealed, created_at", "id",
     "pg_get_serial_sequence('sites', 'id')"},
    {"site_state",
     "site_id, built, latest_ts, latest_ac_kw, latest_load_kw, latest_soc, latest_batt_temp, latest_soh, "
     "latest_poa_w_m2, latest_pr, soh, soh_ts, day_start, day_energy_kwh, open_rules, unacked_critical, "
     "unacked_warning, unacked_info",
     "site_id", nullptr},
    {"readings", "id, site_id, ts, ac_kw, load_kw, soc, batt_temp, soh, poa_w_m2, pr", "site_id, ts",
     nullptr},
    {"readings_5m", "site_id, bucket, n, ac_kw_sum, load_kw_n, load_kw_sum, soc_n, soc_sum",
     "site_id, bucket", nullptr},
    {"window_5m",
     "site_id, bucket, energy_kwh, pr_energy_kwh, irradiation_kwh_m2, max_batt_temp, hours_hot, surplus_kwh, "
     "max_soc, first_soc_ts, last_soc_ts, hours_empty_dark",
     "site_id, bucket", nullptr},
    {"window_1h",
     "site_id, bucket, energy_kwh, pr_energy_kwh, irradiation_kwh_m2, max_batt_temp, hours_hot, surplus_kwh, "
     "max_soc, first_soc_ts, last_soc_ts, hours_empty_dark",
     "site_id, bucket", nullptr},
    {"alerts", "id, site_id, rule, severity, message, ts, acked, cleared_ts", "id",
     "pg_get_serial_sequence('alerts', 'id')"},
    {"meta", "key, value", "key", nullptr},
};

// Throws the driver's error text with context; copy catches it and turns it into a failure.
[[noreturn]] void fail(const QString &what, const QSqlError &error)
{
    throw Database::StorageError(QString(what + QStringLiteral(": ") + error.text()).toStdString());
}

// Forward-only, as every result here is read once from first row to last.
QSqlQuery run(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(sql))
        fail(QStringLiteral("statement failed"), q.lastError());
    return q;
}

// A value as both back ends give it back: numbers by their value, whatever the column type.
QByteArray canonical(const QVariant &value)
{
    // A null gets a marker of its own, so it hashes apart from any value.
    if (value.isNull())
        return QByteArrayLiteral("\\N");
    switch (value.metaType().id()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: {
        const double number = value.toDouble();
        // One back end may give 42 for a column and the other 42.0: both become "42". 0.1 becomes
        // its 17-digit form. Below 9e15 a whole double is an exact integer, so casting it to
        // qint64 loses nothing.
        if (number == std::floor(number) && std::fabs(number) < 9e15)
            return QByteArray::number(qint64(number));
        return QByteArray::number(number, 'g', 17);
    }
    default:
        return value.toString().toUtf8();
    }
}

TableReport summarise(QSqlDatabase db, const Table &table)
{
    QSqlQuery q = run(
        db, QStringLiteral("SELECT %1 FROM %2 ORDER BY %3")
                .arg(QLatin1String(table.columns), QLatin1String(table.name), QLatin1String(table.orderBy)));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    TableReport report;
    report.name = QLatin1String(table.name);
    while (q.next()) {
        const int columns = q.record().count();
        for (int i = 0; i < columns; ++i) {
            hash.addData(canonical(q.value(i)));
            // A tab between columns and a newline after the last put row and column boundaries
            // into the hash: a row (1, x) adds "1\tx\n".
            hash.addData(QByteArrayView(i + 1 == columns ? "\n" : "\t"));
        }
        ++report.rows;
    }
    report.checksum = hash.result().toHex();
    return report;
}

// Readings land in monthly partitions on PostgreSQL: make the ones the source needs.
void preparePartitions(QSqlDatabase source, QSqlDatabase target)
{
    if (target.driverName() != QLatin1String("QPSQL"))
        return;
    QSqlQuery range = run(source, QStringLiteral("SELECT MIN(ts), MAX(ts) FROM readings"));
    // MIN is null when readings is empty, so no partitions are needed.
    if (!range.next() || range.value(0).isNull())
        return;
    // For readings from mid-January to early March, the month starts of January, February and
    // March are collected. The loop runs while a month's start is not after the newest ts.
    QVector<double> firsts;
    for (double month = Partitions::monthStart(range.value(0).toDouble()); month <= range.value(1).toDouble();
         month = Partitions::nextMonthStart(month))
        firsts.append(month);
    Partitions::ensureFor(firsts);
}

void copyTable(QSqlDatabase source, QSqlDatabase target, const Table &table)
{
    const QString columns = QLatin1String(table.columns);
    // The number of placeholders is one more than the commas in the column list: "key, value"
    // gives 2.
    const int count = int(columns.count(QLatin1Char(',')) + 1);
    QStringList marks;
    for (int i = 0; i < count; ++i)
        marks.append(QStringLiteral("?"));
    QSqlQuery insert(target);
    if (!insert.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                            .arg(QLatin1String(table.name), columns, marks.join(QStringLiteral(", ")))))
        fail(QStringLiteral("cannot prepare the copy of %1").arg(QLatin1String(table.name)),
             insert.lastError());
    QSqlQuery rows = run(source, QStringLiteral("SELECT %1 FROM %2").arg(columns, QLatin1String(table.name)));
    while (rows.next()) {
        for (int i = 0; i < count; ++i)
            insert.bindValue(i, rows.value(i));
        if (!insert.exec())
            fail(QStringLiteral("cannot copy a row of %1").arg(QLatin1String(table.name)),
                 insert.lastError());
    }
    if (table.sequence && target.driverName() == QLatin1String("QPSQL")) {
        // With is_called false, the next id drawn is MAX(id) + 1, or 1 for an empty table. Without
        // this, new rows would take ids that were already copied.
        run(target, QStringLiteral("SELECT setval(%1, COALESCE((SELECT MAX(id) FROM %2), 0) + 1, false)")
                        .arg(QLatin1String(table.sequence), QLatin1String(table.name)));
    }
}

bool isEmpty(QSqlDatabase db)
{
    // Only these three tables are counted; data in the others does not make the target count as
    // holding data.
    for (const char *name : {"organisations", "sites", "readings"}) {
        QSqlQuery q = run(db, QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(name)));
        if (q.next() && q.value(0).toLongLong() > 0)
            return false;
    }
    return true;
}

} // namespace

Result<Report> copy(const Database::Location &from, const Database::Location &to)
{
    // Both at the current schema: the source is migrated first, then the target.
    if (const Result<void> migrated = Database::open(from); !migrated)
        return Result<Report>::failure(migrated.error());
    // The source is open only while it is migrated. From here the thread's connection is the
    // target's, which Database::connection returns below.
    Database::closeThreadConnection();
    if (const Result<void> migrated = Database::open(to); !migrated)
        return Result<Report>::failure(migrated.error());

    const QString sourceName = QStringLiteral("korvex-copy-source");
    Report report;
    QString problem;
    try {
        // The source needs a named connection of its own, because the thread's connection now
        // points at the target.
        QSqlDatabase source = Database::openSeparate(from, sourceName);
        QSqlDatabase target = Database::connection();
        if (!isEmpty(target)) {
            problem =
                QStringLiteral("%1 already holds data; copy only into an empty database").arg(to.display());
        } else {
            // Every table is copied before commit, and any failed row throws before commit is
            // reached.
            Database::WriteTransaction transaction;
            preparePartitions(source, target);
            for (const Table &table : tables)
                copyTable(source, target, table);
            transaction.commit();
            // Runs after the commit, so a difference is reported while the copied rows stay in the
            // target.
            for (const Table &table : tables) {
                const TableReport there = summarise(source, table);
                const TableReport here = summarise(target, table);
                if (there.rows != here.rows || there.checksum != here.checksum) {
                    problem = QStringLiteral("the copy of %1 differs: %2 rows became %3")
                                  .arg(there.name)
                                  .arg(there.rows)
                                  .arg(here.rows);
                    break;
                }
                report.tables.append(here);
            }
        }
        // The source handle goes out of scope when the try block ends, on either path, before
        // removeDatabase runs below.
        source.close();
    } catch (const Database::StorageError &error) {
        problem = QString::fromUtf8(error.what());
    }
    QSqlDatabase::removeDatabase(sourceName);
    if (!problem.isEmpty())
        return Result<Report>::failure(problem);
    return report;
}

} // namespace Copy
