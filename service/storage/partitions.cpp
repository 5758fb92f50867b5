#include "storage/partitions.h"

#include "core/clock.h"
#include "storage/database.h"

#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>

#include <cmath>
#include <mutex>

namespace Partitions {

namespace {

// Months known to have a partition, and when that was last checked: another instance's
// retention may drop a partition, so an entry is trusted for a minute only.
std::mutex knownMutex;
// Held while a missing partition is made: writers of different sites (and instances) store
// readings side by side, and only one of them may create a month's partition.
constexpr qint64 partitionLockKey = 0x4b6f727665780004;
QHash<double, double> knownMonths;
constexpr double trustSeconds = 60;

QDateTime utc(double ts)
{
    return QDateTime::fromSecsSinceEpoch(qint64(std::floor(ts)), QTimeZone::utc());
}

bool exists(const QString &name)
{
    QSqlQuery q = Database::prepare(QStringLiteral("SELECT to_regclass(?) IS NOT NULL"));
    q.addBindValue(name);
    Database::exec(q);
    return q.next() && q.value(0).toBool();
}

void create(double start)
{
    const QString name = partitionName(start);
    if (exists(name))
        return;
    Database::execText(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(partitionLockKey));
    if (exists(name))
        return; // made by the writer we waited for
    // Names and bounds are made here from numbers, never from outside input.
    Database::execText(QStringLiteral("CREATE TABLE %1 PARTITION OF readings FOR VALUES FROM (%2) TO (%3)")
                           .arg(name)
                           .arg(qint64(start))
                           .arg(qint64(nextMonthStart(start))));
}

} // namespace

double monthStart(double ts)
{
    const QDate day = utc(ts).date();
    return double(
        QDateTime(QDate(day.year(), day.month(), 1), QTime(0, 0), QTimeZone::utc()).toSecsSinceEpoch());
}

double nextMonthStart(double ts)
{
    const QDate first = utc(monthStart(ts)).date().addMonths(1);
    return double(QDateTime(first, QTime(0, 0), QTimeZone::utc()).toSecsSinceEpoch());
}

QString partitionName(double start)
{
    const QDate day = utc(start).date();
    return QStringLiteral("readings_p%1_%2")
        .arg(day.year(), 4, 10, QLatin1Char('0'))
        .arg(day.month(), 2, 10, QLatin1Char('0'));
}

void ensureFor(const QVector<double> &timeStamps)
{
    if (!Database::isPostgres())
        return; // SQLite keeps its readings in one table
    const double now = nowSeconds();
    QSet<double> months{monthStart(now), nextMonthStart(now)};
    // A batch's readings mostly share one month: its bounds are worked out again only for a
    // time stamp outside the last month met, not for every reading.
    double from = 0;
    double to = 0;
    for (double ts : timeStamps) {
        if (ts >= from && ts < to)
            continue;
        from = monthStart(ts);
        to = nextMonthStart(from);
        months.insert(from);
    }
    std::lock_guard<std::mutex> lock(knownMutex);
    for (double start : months) {
        const auto known = knownMonths.constFind(start);
        if (known != knownMonths.cend() && now - *known < trustSeconds)
            continue;
        create(start);
        knownMonths.insert(start, now);
    }
}

int dropBefore(double before)
{
    if (!Database::isPostgres())
        return 0;
    QSqlQuery q = Database::prepare(
        QStringLiteral("SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                       "WHERE i.inhparent = 'readings'::regclass ORDER BY c.relname"));
    Database::exec(q);
    // Read whole before dropping: a statement may replace a lost connection, and its rows with it.
    QStringList names;
    while (q.next())
        names.append(q.value(0).toString());
    static const QRegularExpression pattern(QStringLiteral("^readings_p([0-9]{4})_([0-9]{2})$"));
    int dropped = 0;
    for (const QString &name : std::as_const(names)) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch())
            continue;
        const QDate first(match.captured(1).toInt(), match.captured(2).toInt(), 1);
        const double start = double(QDateTime(first, QTime(0, 0), QTimeZone::utc()).toSecsSinceEpoch());
        if (nextMonthStart(start) > before)
            continue;
        Database::execText(QStringLiteral("DROP TABLE %1").arg(name));
        std::lock_guard<std::mutex> lock(knownMutex);
        knownMonths.remove(start);
        ++dropped;
    }
    return dropped;
}

} // namespace Partitions
