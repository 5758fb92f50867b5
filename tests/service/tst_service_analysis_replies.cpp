// What the replies keep of one shared analysis (the insights reply, the site names the answers
// look for) and the site states it reads from the fleet replies: each follows the stored data to
// the next analysis, on a real SQLite database in a temporary folder.
#include "figuresfixture.h"

#include "domain/analytics.h"
#include "domain/answers.h"
#include "domain/fleet.h"
#include "domain/insights.h"
#include "domain/readings.h"

#include <QJsonDocument>
#include <QtTest>

class AnalysisRepliesTest : public QObject, protected FiguresFixture
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { openDatabase(); }

    // The kept insights bytes are the reply insightsJson gives; a question naming a site finds
    // it, also a site created after an earlier analysis had kept its names.
    void keptRepliesFollowTheSites()
    {
        const qint64 org = newOrg();
        const Store::Site first = newSite(org, 50);
        const double now = day + 12 * 3600.0;
        Readings::store(*m_context, first, {reading(now - 600, 40), reading(now - 300, 42)}, now);

        const FiguresCache::Figures before = Analytics::shared(*m_context, org, now);
        QVERIFY(before->derived);
        checkKeptInsights(*before);
        QVERIFY(
            Answers::answer(*before, QStringLiteral("How is %1?").arg(first.name)).startsWith(first.name));
        const QString newName = QStringLiteral("Zephyr Hill");
        QVERIFY(!Answers::answer(*before, QStringLiteral("How is Zephyr Hill?")).startsWith(newName));

        const QJsonObject created = Fleet::createSite(
            *m_context, org, {newName, QStringLiteral("Coast"), QStringLiteral("Solar"), 80, 0}, now - 60);
        QVERIFY(created.contains(QStringLiteral("id")));
        const FiguresCache::Figures after = Analytics::shared(*m_context, org, now);
        QVERIFY(after != before);
        QCOMPARE(after->sites.size(), 2);
        checkKeptInsights(*after);
        QVERIFY(after->derived->insightsReply.get({}) != before->derived->insightsReply.get({}));
        const QString question = QStringLiteral("How is Zephyr Hill doing?");
        QCOMPARE(Answers::answer(*after, question), QStringLiteral("Zephyr Hill has sent no readings yet."));
        // A copy without kept names answers the same.
        Analytics::FleetFigures copy = *after;
        copy.derived.reset();
        QCOMPARE(Answers::answer(copy, question), Answers::answer(*after, question));
    }

    void siteStatesFollowTheWrites_data()
    {
        // Two readings five minutes apart from `from` (seconds before now), after one reading
        // three hours ago.
        QTest::addColumn<double>("from");
        QTest::addColumn<double>("latest");
        QTest::addColumn<bool>("online");
        QTest::newRow("newer readings") << -400.0 << -100.0 << true;
        QTest::newRow("late readings") << -3 * 3600.0 - 600 << -3 * 3600.0 << false;
        QTest::newRow("newer, still offline") << -3 * 3600.0 + 300 << -3 * 3600.0 + 600 << false;
    }

    // The analysis made right after a write reads the site's new running state (taken from the
    // fleet replies, which hear of the write first) and its new window.
    void siteStatesFollowTheWrites()
    {
        QFETCH(double, from);
        QFETCH(double, latest);
        QFETCH(bool, online);
        const qint64 org = newOrg();
        const Store::Site site = newSite(org, 50);
        const double now = day + 15 * 3600.0;
        Readings::store(*m_context, site, {reading(now - 3 * 3600.0, 10)}, now);
        const FiguresCache::Figures before = Analytics::shared(*m_context, org, now);
        QVERIFY(!before->sites.at(0).online);
        QCOMPARE(before->sites.at(0).day.energyKwh, 0.0);

        Readings::store(*m_context, site, {reading(now + from, 20), reading(now + from + 300, 30)}, now);
        const FiguresCache::Figures after = Analytics::shared(*m_context, org, now);
        const Analytics::SiteFigures &s = after->sites.at(0);
        QVERIFY(s.latest);
        QCOMPARE(s.latest->ts, now + latest);
        QCOMPARE(s.online, online);
        QCOMPARE(after->online, online ? 1 : 0);
        // The day's energy has the new readings, as an analysis read from nothing says.
        const Analytics::FleetFigures fresh = Analytics::collect(*m_context, org, now);
        QVERIFY(s.day.energyKwh > 0);
        QVERIFY(close(s.day.energyKwh, fresh.sites.at(0).day.energyKwh));
    }

  private:
    // Made by the first reader as the insights route makes it, then kept: a later maker is not
    // asked.
    static void checkKeptInsights(const Analytics::FleetFigures &fleet)
    {
        const QByteArray expected =
            QJsonDocument(Insights::insightsJson(fleet)).toJson(QJsonDocument::Compact);
        QCOMPARE(fleet.derived->insightsReply.get([&expected] { return expected; }), expected);
        QCOMPARE(fleet.derived->insightsReply.get([] { return QByteArray("made again"); }), expected);
    }
};

QTEST_GUILESS_MAIN(AnalysisRepliesTest)
#include "tst_service_analysis_replies.moc"
