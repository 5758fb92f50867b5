#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

#include <functional>
#include <optional>

// Every SQL statement of the service lives in store.cpp, written in plain SQL that a later
// PostgreSQL backend can share. Functions run on the calling thread's connection and throw
// Database::StorageError on failure; writes belong inside a Database::WriteTransaction.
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
};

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

// Sites.
qint64 createSite(const Site &site, const QByteArray &tokenHash);
QVector<Site> sitesOfOrg(qint64 orgId);
std::optional<Site> siteOfOrg(qint64 orgId, qint64 siteId);
std::optional<Site> siteByTokenHash(const QByteArray &tokenHash);
QVector<Site> allSites();

// Readings.
void insertReadings(qint64 siteId, const QVector<Reading> &readings);
std::optional<Reading> latestReading(qint64 siteId);
// Readings of one site with from <= ts <= to, oldest first.
QVector<Reading> readings(qint64 siteId, double from, double to);
// Calls `visit` for every reading of the organisation's sites since `from`, by site then time.
void forEachReadingOfOrg(qint64 orgId, double from,
                         const std::function<void(qint64 siteId, const Reading &)> &visit);
// Averages of ac_kw, load_kw and soc per bucket of `bucketSeconds`, oldest first.
QVector<SeriesPoint> bucketedSeries(qint64 siteId, double from, double to, int bucketSeconds);
// AC energy in kWh per site between `from` and `to`: trapezoids between consecutive readings,
// leaving out gaps longer than `maxGapSeconds`.
QHash<qint64, double> energyKwhBySite(qint64 orgId, double from, double to, double maxGapSeconds);

// Alerts.
std::optional<Alert> openAlert(qint64 siteId, const QString &rule);
qint64 raiseAlert(qint64 siteId, const QString &rule, const QString &severity, const QString &message,
                  double now);
void clearAlert(qint64 alertId, double now);
QVector<Alert> alertsOfOrg(qint64 orgId, int limit);
// False when no alert of that id belongs to the organisation.
bool ackAlert(qint64 orgId, qint64 alertId);
int unackedAlertCount(qint64 orgId);

// Small key/value facts about this data directory.
std::optional<QString> meta(const QString &key);
void setMeta(const QString &key, const QString &value);

} // namespace Store
