#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

#include <functional>
#include <optional>

// The service's data as rows: every SQL statement of the service is written once for both
// databases in the store's files (README.md in this folder says which file holds what).
// Functions run on the calling thread's connection and throw Database::StorageError on failure;
// writes belong inside a Database::WriteTransaction.
namespace Store {

struct User
{
    qint64 id = 0;
    qint64 orgId = 0;
    QString email;
    QString name;
    QString orgName;
    QByteArray passwordHash;
};

struct Session
{
    qint64 userId = 0;
    qint64 orgId = 0;
    double createdAt = 0;
    double lastSeen = 0;
};

struct Site
{
    qint64 id = 0;
    qint64 orgId = 0;
    QString name;
    QString location;
    QString kind;
    double dcKw = 0;
    double bessKwh = 0;
    QByteArray tokenSealed;
    double createdAt = 0;

    bool hasBattery() const { return bessKwh > 0; }
};

// One device reading; optional members may be absent (NULL).
struct Reading
{
    double ts = 0;
    double acKw = 0;
    std::optional<double> loadKw;
    std::optional<double> soc;
    std::optional<double> battTemp;
    std::optional<double> soh;
    std::optional<double> poaWm2;
    std::optional<double> pr;
};

struct SeriesPoint
{
    double ts = 0; // bucket start
    double acKw = 0;
    std::optional<double> loadKw;
    std::optional<double> soc;
};

struct Alert
{
    qint64 id = 0;
    qint64 siteId = 0;
    QString siteName;
    QString rule;
    QString severity;
    QString message;
    double ts = 0;
    bool acked = false;
    std::optional<double> clearedTs;
    std::optional<qint64> ackedBy; // the user who acknowledged it, when known
    QString ackedByName;
    std::optional<double> ackedAt;
};

// A site's running state: kept up to date by the ingest, so that the fleet figures read one
// row per site instead of its readings.
struct SiteState
{
    std::optional<Reading> latest;  // the newest reading
    std::optional<double> soh;      // of the newest reading that carries one
    std::optional<double> sohTs;    // and its time
    std::optional<double> dayStart; // start of the UTC day of the newest reading
    double dayEnergyKwh = 0;        // AC energy since dayStart
    int openRules = 0;              // one bit per alert rule with an open alert
    int unackedCritical = 0;        // alerts nobody has acknowledged, by severity
    int unackedWarning = 0;
    int unackedInfo = 0;
};

struct SiteWithState
{
    Site site;
    SiteState state;
};

// Sums of one five-minute bucket of a site's readings.
struct Rollup
{
    double bucket = 0; // start
    qint64 n = 0;
    double acKwSum = 0;
    qint64 loadKwN = 0;
    double loadKwSum = 0;
    qint64 socN = 0;
    double socSum = 0;

    void add(const Reading &r)
    {
        ++n;
        acKwSum += r.acKw;
        if (r.loadKw) {
            ++loadKwN;
            loadKwSum += *r.loadKw;
        }
        if (r.soc) {
            ++socN;
            socSum += *r.soc;
        }
    }
    void add(const Rollup &other)
    {
        n += other.n;
        acKwSum += other.acKwSum;
        loadKwN += other.loadKwN;
        loadKwSum += other.loadKwSum;
        socN += other.socN;
        socSum += other.socSum;
    }
};
inline constexpr int rollupSeconds = 300;

// Organisations and users.
std::optional<qint64> organisationByName(const QString &name);
qint64 createOrganisation(const QString &name, double now);
qint64 createUser(qint64 orgId, const QString &email, const QString &name, const QByteArray &passwordHash,
                  double now);
std::optional<User> userByEmail(const QString &email);
std::optional<User> userById(qint64 id);
void setPasswordHash(qint64 userId, const QByteArray &passwordHash);
bool hasAnyUser();

// Sessions, by the keyed hash of their id.
void createSession(const QByteArray &idHash, qint64 userId, double now);
std::optional<Session> sessionByHash(const QByteArray &idHash);
void touchSession(const QByteArray &idHash, double now);
void deleteSession(const QByteArray &idHash);
void deleteSessionsBefore(double lastSeenBefore, double createdBefore);
// Sessions still valid: used since `lastSeenAfter` and created since `createdAfter`.
qint64 liveSessionCount(double lastSeenAfter, double createdAfter);

// Failed sign-ins of instances that share a database, by keyed hash of the account or address.
struct LoginFailures
{
    int failures = 0;
    double last = 0;
};
std::optional<LoginFailures> loginFailures(const QByteArray &keyHash);
// One more failure, counted from zero again when the last one is older than `forgetBefore`.
void addLoginFailure(const QByteArray &keyHash, double now, double forgetBefore);
void clearLoginFailures(const QByteArray &keyHash);
void deleteLoginFailuresBefore(double before);

// Sites.
qint64 createSite(const Site &site, const QByteArray &tokenHash);
QVector<Site> sitesOfOrg(qint64 orgId);
std::optional<Site> siteOfOrg(qint64 orgId, qint64 siteId);
std::optional<Site> siteByTokenHash(const QByteArray &tokenHash);
QVector<Site> allSites();

// Every site with its running state, in one statement.
QVector<SiteWithState> sitesWithStateOfOrg(qint64 orgId);
std::optional<SiteWithState> siteWithStateOfOrg(qint64 orgId, qint64 siteId);
QVector<SiteWithState> allSitesWithState();
// Sites whose running state still has to be filled from their readings (after an upgrade).
QVector<qint64> sitesWithoutState();
SiteState siteState(qint64 siteId);
// Writes the whole state and marks it built.
void saveSiteState(qint64 siteId, const SiteState &state);
// Adds `delta` to the site's count of unacknowledged alerts of that severity.
void addUnacked(qint64 siteId, const QString &severity, int delta);
// Unacknowledged alert counts by severity and open alert rules (`ruleBit` of each rule),
// counted from the stored alerts.
// Unacknowledged alerts of every organisation, by severity (from the running state).
struct AlertCounts
{
    qint64 critical = 0;
    qint64 warning = 0;
    qint64 info = 0;
};
AlertCounts unackedAlertCounts();
// Bytes the database occupies on disk (pages in use and free), for monitoring.
qint64 databaseBytes();
void countAlerts(qint64 siteId, const std::function<int(const QString &rule)> &ruleBit, SiteState *state);

// Readings.
// Stores the readings that are new (one per site and time stamp) and returns them; repeats
// of stored ones are left out. The readings' time stamps differ from each other.
QVector<Reading> insertNewReadings(qint64 siteId, const QVector<Reading> &readings);
// The same for readings all newer than every stored reading of the site (its running state
// says so, read under the site's write lock), so that none can be a repeat: on PostgreSQL they
// are sent without waiting, and a repeat all the same fails the transaction on the unique key
// (on SQLite too). `sums`, the readings' five-minute sums, are added to the site's with them: on
// PostgreSQL in the same statement, which spares the server one statement per batch.
QVector<Reading> insertReadingsNewerThanStored(qint64 siteId, const QVector<Reading> &readings,
                                               const QVector<Rollup> &sums = {});
void insertReadings(qint64 siteId, const QVector<Reading> &readings);
std::optional<Reading> latestReading(qint64 siteId);
std::optional<Reading> latestReadingWithSoh(qint64 siteId);
// Adds readings (new ones only) to the five-minute sums of the site.
void addToRollups(qint64 siteId, const QVector<Rollup> &rollups);
// The site's five-minute sums with from <= bucket < to, oldest first.
QVector<Rollup> rollups(qint64 siteId, double from, double to);
// Removes up to `limit` readings older than `before`; how many it removed.
int deleteReadingsBefore(double before, int limit);
// Readings of one site with from <= ts <= to, oldest first.
QVector<Reading> readings(qint64 siteId, double from, double to);
// Calls `visit` for every reading of the organisation's sites since `from`, by site then time,
// until it returns false.
void forEachReadingOfOrg(qint64 orgId, double from,
                         const std::function<bool(qint64 siteId, const Reading &)> &visit);
// Averages of ac_kw, load_kw and soc per bucket of `bucketSeconds`, oldest first.
QVector<SeriesPoint> bucketedSeries(qint64 siteId, double from, double to, int bucketSeconds);

// Alerts.
qint64 raiseAlert(qint64 siteId, const QString &rule, const QString &severity, const QString &message,
                  double now);
// The id of the alert it cleared, if one was open.
std::optional<qint64> clearOpenAlert(qint64 siteId, const QString &rule, double now);
QVector<Alert> alertsOfOrg(qint64 orgId, int limit);
// Calls `visit` for the organisation's alerts, newest first, until it returns false.
void forEachAlertOfOrg(qint64 orgId, const std::function<bool(const Alert &)> &visit);
// The organisation's alert of that id, if any.
std::optional<Alert> alertOfOrg(qint64 orgId, qint64 alertId);
void ackAlert(qint64 alertId, qint64 userId, double now);

// Alert notifications (notificationstore.cpp).
struct NotificationChannel
{
    qint64 id = 0;
    qint64 orgId = 0;
    QString kind;   // "email" or "webhook"
    QString target; // the address or the URL
    int minRank = 0;   // 1 info, 2 warning, 3 critical
    int eventMask = 0; // 1 raised, 2 cleared, 4 acknowledged
    QByteArray secretSealed; // webhooks only
    double createdAt = 0;
};

struct NotificationEvent
{
    qint64 id = 0;
    QString uid; // what receivers see, the same on every repeat
    qint64 orgId = 0;
    QString kind; // "raised", "cleared", "acknowledged" or "test"
    std::optional<qint64> alertId;
    std::optional<qint64> siteId;
    QString siteName;
    QString rule;
    QString severity;
    QString message;
    QString actor; // who acknowledged
    double ts = 0;
};

struct Delivery
{
    qint64 id = 0;
    QString eventUid;
    QString eventKind;
    int state = 0; // 0 waiting, 1 sent, 2 given up
    int attempts = 0;
    QString lastStatus;
    double nextTry = 0;
    double createdAt = 0;
};

// The deliveries of one message: its events, oldest first, and when the first was queued.
struct Batch
{
    qint64 id = 0;
    qint64 channelId = 0;
    int attempts = 0;
    double firstQueuedAt = 0;
    QVector<NotificationEvent> events;
};

qint64 createChannel(const NotificationChannel &channel);
QVector<NotificationChannel> channelsOfOrg(qint64 orgId);
std::optional<NotificationChannel> channelOfOrg(qint64 orgId, qint64 channelId);
std::optional<NotificationChannel> channelById(qint64 channelId);
// False when the organisation has no channel of that id.
bool deleteChannel(qint64 orgId, qint64 channelId);
// The organisation's channels that want an event of this rank and kind bit (id and kind only).
QVector<NotificationChannel> channelsWanting(qint64 orgId, int rank, int eventBit);
qint64 insertEvent(const NotificationEvent &event);
void insertDeliveries(const QVector<NotificationChannel> &channels, qint64 eventId, double now);
// The channel's newest deliveries first.
QVector<Delivery> deliveriesOfChannel(qint64 channelId, int limit);
// Channels with a delivery due by `now` whose last attempt was at or before `lastAttemptBefore`.
QVector<qint64> channelsDue(double now, double lastAttemptBefore);
// Inside a write transaction: the channel's next message. A batch tried before comes first
// (none while it waits for its next try); else every delivery due now, up to `limit`, becomes
// a new batch. Marks the channel attempted at `now`.
std::optional<Batch> claimBatch(qint64 channelId, double now, int limit);
// The outcome of one attempt at a batch: state 1 sent, 2 given up, 0 tried again at nextTry.
void recordAttempt(qint64 batchId, int state, const QString &status, double nextTry);
// When the oldest delivery still waiting was queued; none when nothing waits.
std::optional<double> oldestWaitingDelivery();

// Small key/value facts about this data directory.
std::optional<QString> meta(const QString &key);
void setMeta(const QString &key, const QString &value);

} // namespace Store
