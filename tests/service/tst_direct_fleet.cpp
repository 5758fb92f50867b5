// The bench's fleet stored straight into the database (bench/directfleet.h, data set D) against
// the same fleet posted through the API: the service must answer both alike, or the figures
// measured on the one say nothing of the other. On SQLite, and on PostgreSQL in the _pg run.
#include "directfleet.h"
#include "serviceprocess.h"
#include "storage/database.h"

#include <QJsonArray>
#include <QtTest>

#include <algorithm>
#include <cmath>

namespace {

// More than one batch of 1000 readings per site, across day boundaries, every other site with a
// battery (whose temperature raises alerts in the afternoon).
constexpr int siteCount = 3;
constexpr double spanSeconds = 4 * 86400.0;
constexpr int stepSeconds = 300;

const QStringList compared = {QStringLiteral("summary"), QStringLiteral("sites"), QStringLiteral("analytics")};

struct Fleet
{
    explicit Fleet(double clockOffset)
    {
        service.environment().insert(QStringLiteral("KORVEX_CLOCK_OFFSET_S"), QString::number(clockOffset, 'f', 3));
    }
    ServiceProcess service;
    std::unique_ptr<ApiClient> client;
    QList<int> siteIds;
    QList<QByteArray> tokens;
};

// A started service with a signed-in client and the bench's sites made through the API.
bool startWithSites(Fleet *fleet)
{
    const QString email = QStringLiteral("bench@example.com");
    const QString password = QStringLiteral("bench password 1");
    if (!fleet->service.addUser(email, QStringLiteral("Bench"), QStringLiteral("Bench Org"), password) ||
        !fleet->service.start())
        return false;
    fleet->client = std::make_unique<ApiClient>(fleet->service.origin());
    if (fleet->client->login(email, password) != 200)
        return false;
    for (int i = 0; i < siteCount; ++i) {
        const CreatedSite site =
            fleet->client->createSite(QJsonDocument::fromJson(DirectFleet::siteJson(i)).object());
        if (site.id == 0)
            return false;
        fleet->siteIds.append(site.id);
        fleet->tokens.append(site.token);
    }
    return true;
}

// A reply without the times that differ between the two services whatever their readings: when
// it was made (generated_at) and when each site was made through the API (created_at).
QByteArray withoutClockTimes(QJsonObject reply)
{
    reply.remove(QStringLiteral("generated_at"));
    QJsonArray sites = reply.value(QStringLiteral("sites")).toArray();
    for (QJsonValueRef site : sites) {
        QJsonObject fields = site.toObject();
        fields.remove(QStringLiteral("created_at"));
        site = fields;
    }
    if (!sites.isEmpty())
        reply.insert(QStringLiteral("sites"), sites);
    return compactJson(reply);
}

// Whether two replies hold the same values. Numbers may differ in their last bits: PostgreSQL
// sums a column in the order its plan reads the rows, and the plan follows the table's
// statistics, which its background analysis gathers at its own times.
bool sameValues(const QJsonValue &a, const QJsonValue &b)
{
    if (a.isDouble() && b.isDouble())
        return std::fabs(a.toDouble() - b.toDouble()) <= 1e-12 * std::max(1.0, std::fabs(a.toDouble()));
    if (a.isArray() && b.isArray()) {
        const QJsonArray x = a.toArray();
        const QJsonArray y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i) {
            if (!sameValues(x.at(i), y.at(i)))
                return false;
        }
        return true;
    }
    if (a.isObject() && b.isObject()) {
        const QJsonObject x = a.toObject();
        const QJsonObject y = b.toObject();
        if (x.keys() != y.keys())
            return false;
        for (auto it = x.begin(); it != x.end(); ++it) {
            if (!sameValues(it.value(), y.value(it.key())))
                return false;
        }
        return true;
    }
    return a == b;
}

QMap<QString, QByteArray> repliesOf(const Fleet &fleet)
{
    QMap<QString, QByteArray> replies;
    for (const QString &path : compared) {
        const HttpReply reply = fleet.client->get(path);
        replies.insert(path, QByteArray::number(reply.status) + ' ' + withoutClockTimes(reply.json()));
    }
    return replies;
}

// From the machine's clock to 14:02:30 UTC of the day before: the sun is up and batteries warm,
// and the next five-minute step is minutes away.
double afternoonOffset()
{
    const double real = wallClockSeconds();
    return std::floor(real / 86400.0) * 86400.0 - 86400.0 + 14 * 3600 + 150 - real;
}

} // namespace

class DirectFleetTest : public QObject
{
    Q_OBJECT

  private slots:
    void sameRepliesAsThroughTheApi()
    {
        const double offset = afternoonOffset();
        const double now = wallClockSeconds() + offset;
        const double end = std::floor(now / stepSeconds) * stepSeconds;

        Fleet posted(offset);
        QVERIFY2(startWithSites(&posted), posted.service.output().constData());
        for (int i = 0; i < siteCount; ++i) {
            for (const QByteArray &batch : DirectFleet::readingBatches(i, spanSeconds, stepSeconds, end))
                QCOMPARE(postReadings(posted.service.origin(), posted.tokens.at(i), batch).status, 200);
        }

        Fleet direct(offset);
        QVERIFY2(startWithSites(&direct), direct.service.output().constData());
        QCOMPARE(direct.siteIds, posted.siteIds);
        direct.service.stop();
        const Result<void> opened = DirectFleet::openDatabase(direct.service);
        QVERIFY2(opened, qPrintable(opened ? QString() : opened.error()));
        const Result<qint64> stored =
            DirectFleet::storeReadings(direct.service, direct.siteIds, spanSeconds, stepSeconds, end, now);
        QVERIFY2(stored, qPrintable(stored ? QString() : stored.error()));
        QCOMPARE(stored.value(), qint64(siteCount * spanSeconds / stepSeconds));
        Database::closeThreadConnection();
        QVERIFY2(direct.service.start(), direct.service.output().constData());
        const QByteArray session = direct.client->sessionId();
        direct.client = std::make_unique<ApiClient>(direct.service.origin()); // a new port
        direct.client->setSessionId(session);

        // The replies follow the clock (the day's energy, the analysis window): both are read
        // within one five-minute step, again if a step began meanwhile.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const double step = std::floor((wallClockSeconds() + offset) / stepSeconds);
            const QMap<QString, QByteArray> throughApi = repliesOf(posted);
            const QMap<QString, QByteArray> stored = repliesOf(direct);
            if (std::floor((wallClockSeconds() + offset) / stepSeconds) != step)
                continue;
            for (const QString &path : compared) {
                QVERIFY2(throughApi.value(path).startsWith("200 "), throughApi.value(path).constData());
                const QByteArray made = stored.value(path);
                const QByteArray expected = throughApi.value(path);
                if (!sameValues(QJsonDocument::fromJson(made.mid(4)).object(),
                                QJsonDocument::fromJson(expected.mid(4)).object()))
                    QCOMPARE(made, expected); // shows where they differ
            }
            return;
        }
        QFAIL("no five-minute step was long enough to read the replies");
    }
};

QTEST_GUILESS_MAIN(DirectFleetTest)
#include "tst_direct_fleet.moc"
