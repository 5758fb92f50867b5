// The alert rules: what a reading raises or clears, and when a site is offline.
#include "domain/alerts.h"

#include <QtTest>

Q_DECLARE_METATYPE(std::optional<double>)

namespace {

QString verdictText(Alerts::Verdict verdict)
{
    switch (verdict) {
    case Alerts::Verdict::Holds:
        return QStringLiteral("holds");
    case Alerts::Verdict::Clear:
        return QStringLiteral("clear");
    case Alerts::Verdict::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

} // namespace

class AlertRulesTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void readingRules_data()
    {
        QTest::addColumn<std::optional<double>>("temp");
        QTest::addColumn<std::optional<double>>("soc");
        QTest::addColumn<bool>("battery");
        QTest::addColumn<QStringList>("verdicts"); // warm, hot, low
        QTest::newRow("nothing known") << std::optional<double>() << std::optional<double>() << true
                                       << QStringList{"unknown", "unknown", "unknown"};
        QTest::newRow("cool, full") << std::optional<double>(25) << std::optional<double>(80) << true
                                    << QStringList{"clear", "clear", "clear"};
        QTest::newRow("45 is warm") << std::optional<double>(45) << std::optional<double>() << true
                                    << QStringList{"holds", "clear", "unknown"};
        QTest::newRow("54.9 is warm") << std::optional<double>(54.9) << std::optional<double>() << true
                                      << QStringList{"holds", "clear", "unknown"};
        QTest::newRow("55 is critical only") << std::optional<double>(55) << std::optional<double>() << true
                                             << QStringList{"clear", "holds", "unknown"};
        QTest::newRow("9.9 is low") << std::optional<double>() << std::optional<double>(9.9) << true
                                    << QStringList{"unknown", "unknown", "holds"};
        QTest::newRow("10 is not") << std::optional<double>() << std::optional<double>(10) << true
                                   << QStringList{"unknown", "unknown", "clear"};
        QTest::newRow("no battery, no charge rule") << std::optional<double>() << std::optional<double>(1)
                                                    << false << QStringList{"unknown", "unknown", "unknown"};
    }

    void readingRules()
    {
        QFETCH(std::optional<double>, temp);
        QFETCH(std::optional<double>, soc);
        QFETCH(bool, battery);
        QFETCH(QStringList, verdicts);
        Store::Reading reading;
        reading.battTemp = temp;
        reading.soc = soc;
        const QVector<Alerts::RuleCheck> checks = Alerts::readingRules(reading, battery);
        QCOMPARE(checks.size(), 3);
        QCOMPARE(checks.at(0).rule, QStringLiteral("batt_temp_high"));
        QCOMPARE(checks.at(0).severity, QStringLiteral("warning"));
        QCOMPARE(checks.at(1).rule, QStringLiteral("batt_temp_critical"));
        QCOMPARE(checks.at(1).severity, QStringLiteral("critical"));
        QCOMPARE(checks.at(2).rule, QStringLiteral("soc_low"));
        QCOMPARE(checks.at(2).severity, QStringLiteral("info"));
        QStringList actual;
        for (const Alerts::RuleCheck &check : checks) {
            actual.append(verdictText(check.verdict));
            if (check.verdict == Alerts::Verdict::Holds)
                QVERIFY(!check.message.isEmpty());
        }
        QCOMPARE(actual, verdicts);
    }

    void offlineRule_data()
    {
        QTest::addColumn<std::optional<double>>("last");
        QTest::addColumn<double>("created");
        QTest::addColumn<QString>("verdict");
        const double now = 1000000;
        QTest::newRow("fresh reading") << std::optional<double>(now - 60) << now - 86400 << "clear";
        QTest::newRow("exactly the period") << std::optional<double>(now - 900) << now - 86400 << "clear";
        QTest::newRow("just past") << std::optional<double>(now - 901) << now - 86400 << "holds";
        QTest::newRow("new site, no readings yet") << std::optional<double>() << now - 60 << "clear";
        QTest::newRow("old site, never a reading") << std::optional<double>() << now - 3600 << "holds";
    }

    void offlineRule()
    {
        QFETCH(std::optional<double>, last);
        QFETCH(double, created);
        QFETCH(QString, verdict);
        const Alerts::RuleCheck check = Alerts::offlineRule(last, created, 1000000, 900);
        QCOMPARE(check.rule, QStringLiteral("offline"));
        QCOMPARE(check.severity, QStringLiteral("critical"));
        QCOMPARE(verdictText(check.verdict), verdict);
    }
};

QTEST_GUILESS_MAIN(AlertRulesTest)
#include "tst_service_alert_rules.moc"
