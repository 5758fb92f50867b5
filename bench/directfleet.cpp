/*
 * Fills a service's database with fleet readings straight through the service's own storage code
 * rather than over HTTP. siteJson and readingBatches derive a site's body and its readings from an
 * index alone. openDatabase opens the service's database in this process: either the SQLite file
 * in its data directory, or PostgreSQL from the test database URL and password file. storeReadings
 * then ingests each site's batches through Readings::ingest with the service's key and default
 * settings, reading sites through Store.
 */
#include "directfleet.h"

#include "benchclient.h"
#include "domain/readings.h"
#include "domain/servicecontext.h"
#include "serviceprocess.h"
#include "storage/database.h"
#include "storage/store.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <cmath>

namespace DirectFleet {

// Even indexes get an 800 kWh battery; dc_kw is 500 + (index % 7) × 100. For example, index 9
// gives 700 kW and no battery.
QByteArray siteJson(int index)
{
    const bool battery = index % 2 == 0;
    return "{\"name\":\"Bench " + QByteArray::number(index) + "\",\"dc_kw\":" +
           QByteArray::number(500 + index % 7 * 100) + ",\"bess_kwh\":" + (battery ? "800" : "0") + '}';
}

// Readings run from end − span + step up to end, step apart, with up to 1000 in each JSON array.
// For example, span 3600, step 60 gives 60 readings in one batch.
QList<QByteArray> readingBatches(int index, double spanSeconds, int step, double end)
{
    const bool battery = index % 2 == 0;
    QList<QByteArray> batches;
    QByteArray batch;
    int inBatch = 0;
    for (double ts = end - spanSeconds + step; ts <= end; ts += step) {
        batch += (inBatch == 0 ? "[" : ",") + ServiceBench::readingJson(ts, 500 + index % 7 * 100, battery, index);
        // A batch also closes when the next reading would pass end, so the last batch may be
        // short.
        if (++inBatch == 1000 || ts + step > end) {
            batches.append(batch + ']');
            batch.clear();
            inBatch = 0;
        }
    }
    return batches;
}

namespace {

Result<Database::Location> locationOf(const ServiceProcess &service)
{
    const TestDatabase &database = service.database();
    if (!database.isPostgres()) {
        Database::Location file;
        file.file = service.dataDir() + QStringLiteral("/korvex.db");
        return file;
    }
    // Parsing the URL yields the PostgreSQL location; the password comes from the file, trimmed.
    Result<Database::Location> parsed = Database::parseLocation(database.url(), QDir::tempPath());
    if (!parsed)
        return parsed;
    Database::Location location = parsed.value();
    QFile password(database.passwordFile());
    if (!password.open(QIODevice::ReadOnly))
        return Result<Database::Location>::failure(QStringLiteral("no password file"));
    location.password = QString::fromUtf8(password.readAll()).trimmed();
    return location;
}

} // namespace

Result<void> openDatabase(const ServiceProcess &service)
{
    const Result<Database::Location> location = locationOf(service);
    if (!location)
        return Result<void>::failure(location.error());
    const Result<void> opened = location.value().backend == Database::Backend::Postgres
                                    ? Database::open(location.value())
                                    : Database::openFile(location.value().file);
    if (!opened)
        return opened;
    // The data is made again whenever it is lost: no waiting for the disk at each commit.
    Database::execText(Database::isPostgres() ? QStringLiteral("SET synchronous_commit = off")
                                              : QStringLiteral("PRAGMA synchronous = OFF"));
    return {};
}

// The site at position i of siteIds gets the readings of index i, not of its id. Stops at the
// first missing site, refused batch or storage error; otherwise returns the total count of
// accepted readings.
Result<qint64> storeReadings(const ServiceProcess &service, const QList<int> &siteIds, double spanSeconds, int step,
                             double end, double now)
{
    const Result<Secrets::Keys> keys =
        Secrets::Keys::loadOrCreate(service.dataDir() + QStringLiteral("/service.key"));
    if (!keys)
        return Result<qint64>::failure(keys.error());
    // The service's defaults: the same offline limit judges the same alerts.
    const ServiceContext context{Settings{}, *keys, service.origin(), service.dataDir(), {}, {}, {}};
    QHash<qint64, Store::Site> sites;
    for (const Store::Site &site : Store::allSites())
        sites.insert(site.id, site);
    qint64 stored = 0;
    for (int i = 0; i < siteIds.size(); ++i) {
        const auto site = sites.constFind(siteIds.at(i));
        if (site == sites.cend())
            return Result<qint64>::failure(QStringLiteral("no site %1").arg(siteIds.at(i)));
        for (const QByteArray &body : readingBatches(i, spanSeconds, step, end)) {
            try {
                const Readings::IngestResult result = Readings::ingest(context, *site, body, now);
                if (result.outcome != Readings::IngestOutcome::Stored)
                    return Result<qint64>::failure(QStringLiteral("site %1 refused a batch: %2 %3")
                                                       .arg(site->id)
                                                       .arg(result.error, result.field));
                stored += result.stored.accepted;
            } catch (const Database::StorageError &error) {
                return Result<qint64>::failure(QString::fromUtf8(error.what()));
            }
        }
    }
    return stored;
}

} // namespace DirectFleet
