// The Fleet page: KPI tiles, site cards, alert rows and acknowledging an alert.
#include "fleetpage.h"
#include "modal.h"

#include "ui/loginwindow.h"
#include "ui/sitedetaildialog.h"

#include <QDateTime>
#include <QPointer>
#include <QScrollBar>
#include <QtTest>

#include <algorithm>

using namespace FleetPage;

// Each test slot runs against a fake service that init() starts and cleanup() stops, so routes
// registered in one slot never reach the next; QtTest calls both around every slot and every data
// row.
class FleetPageTest : public QObject, protected FleetPage::Fixture
{
    Q_OBJECT

  private Q_SLOTS:
    void init() { startFakeService(); }

    void cleanup() { stopFakeService(); }

    // Each row gives the status and body that GET summary answers with, then the six expected
    // figure texts and colours in grid order. Live power stays green in every row; Active alerts
    // turns amber only when its count is above zero.
    void kpis_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("summary");
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QStringList>("colors");

        const QString green = "#00E58F", neutral = "#E9F1EC", amber = "#FFC24B";
        // Traced: 12340 kW / 1000 = 12.34 MW with two decimals; 96.44 becomes 96.4 %, 41.26
        // becomes 41.3 MWh and 18.96 becomes 19.0 t, each with one decimal; 3 active alerts gives
        // amber.
        QTest::newRow("realistic fleet")
            << 200
            << QByteArray(R"({"power_kw":12340,"sites_online":7,"sites_total":8,"active_alerts":3,)"
                          R"("avg_soh":96.44,"energy_today_mwh":41.26,"co2_avoided_t":18.96})")
            << QStringList{"12.34 MW", "7 / 8", "3", "96.4 %", "41.3 MWh", "19.0 t"}
            << QStringList{green, neutral, amber, neutral, neutral, neutral};
        // 999.4 kW is 0.9994 MW, which rounds to "1.00 MW"; keys missing from the summary read as
        // zero.
        QTest::newRow("one active alert is amber")
            << 200 << QByteArray(R"({"active_alerts":1,"power_kw":999.4})")
            << QStringList{"1.00 MW", "0 / 0", "1", "0.0 %", "0.0 MWh", "0.0 t"}
            << QStringList{green, neutral, amber, neutral, neutral, neutral};
        QTest::newRow("empty summary")
            << 200 << QByteArray("{}") << QStringList{"0.00 MW", "0 / 0", "0", "0.0 %", "0.0 MWh", "0.0 t"}
            << QStringList{green, neutral, neutral, neutral, neutral, neutral};
        // A 500 reply shows the same zeros and colours as an empty summary, so a failed fetch
        // never leaves a figure blank.
        QTest::newRow("service error") << 500 << QByteArray(R"({"error":"down"})")
                                       << QStringList{"0.00 MW", "0 / 0", "0", "0.0 %", "0.0 MWh", "0.0 t"}
                                       << QStringList{green, neutral, neutral, neutral, neutral, neutral};
        // Strings, a boolean and the fractional count 2.5 all read as zero, so a count must be a
        // whole JSON number and power must be a number.
        QTest::newRow("mistyped counts read as zero")
            << 200
            << QByteArray(R"({"active_alerts":"4","sites_online":2.5,"sites_total":true,"power_kw":"9"})")
            << QStringList{"0.00 MW", "0 / 0", "0", "0.0 %", "0.0 MWh", "0.0 t"}
            << QStringList{green, neutral, neutral, neutral, neutral, neutral};
    }

    void kpis()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, summary);
        QFETCH(QStringList, values);
        QFETCH(QStringList, colors);
        // Registered before openWindow(), so the summary the window fetches while it opens already
        // gets this reply.
        service->reply("GET summary", status, summary);

        std::unique_ptr<MainWindow> window(openWindow());
        QGridLayout *grid = kpiGrid(window.get());
        // Exactly six items, so a stale or duplicate tile would fail here before any text is
        // compared.
        QCOMPARE(grid->count(), 6);
        const QStringList captions{"Live power", "Sites online", "Active alerts",
                                   "Avg SoH",    "Energy today", "CO2 avoided"};
        for (int i = 0; i < 6; ++i) {
            // Tiles fill two rows of three in row-major order; for example i = 4 gives row 1,
            // column 1, which is "Energy today".
            QLayoutItem *item = grid->itemAtPosition(i / 3, i % 3);
            QVERIFY2(item && item->widget(), qPrintable(captions.at(i)));
            KORVEX_REQUIRE_CHILD(caption, QLabel, item->widget(), QStringLiteral("kpiCaption"));
            KORVEX_REQUIRE_CHILD(value, QLabel, item->widget(), QStringLiteral("kpiValue"));
            QCOMPARE(caption->text(), captions.at(i));
            QCOMPARE(value->text(), values.at(i));
            // Colours are compared as read back from the value label's style sheet, not from a
            // palette.
            QCOMPARE(figureColor(value->styleSheet()), colors.at(i));
        }
    }

    void siteCard_data()
    {
        QTest::addColumn<QByteArray>("siteJson");
        QTest::addColumn<QString>("dot");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("info");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("health");

        const QString green = "#00E58F", grey = "#6F827A";
        // Traced: dc_kw 2500 becomes "2.5 MW", soc 63.6 rounds to "64%", ac_kw 1234.4 becomes
        // "1234 kW" and soh 97.26 becomes "97.3%".
        QTest::newRow("online with battery")
            << QByteArray(R"({"id":1,"name":"Kestrel Ridge","status":"online","location":"Alice Springs",)"
                          R"("dc_kw":2500,"bess_kwh":4000,"latest":{"soc":63.6,"ac_kw":1234.4},"soh":97.26})")
            << green << "Kestrel Ridge"
            << "Alice Springs · 2.5 MW · SoC 64%"
            << "1234 kW"
            << "SoH 97.3%";
        // With bess_kwh 0 the SoC part is dropped even though latest carries soc 80; 3100.6 kW
        // rounds up to 3101.
        QTest::newRow("no battery, soc ignored")
            << QByteArray(
                   R"({"name":"Dune","status":"online","location":"Mildura","dc_kw":4800,"bess_kwh":0,)"
                   R"("latest":{"soc":80,"ac_kw":3100.6},"soh":100})")
            << green << "Dune"
            << "Mildura · 4.8 MW"
            << "3101 kW"
            << "SoH 100.0%";
        // A missing bess_kwh also drops the SoC, and a missing soh shows a dash rather than 0.
        QTest::newRow("battery size missing")
            << QByteArray(R"({"name":"Dune","status":"online","location":"Mildura","dc_kw":4800,)"
                          R"("latest":{"soc":80,"ac_kw":10}})")
            << green << "Dune"
            << "Mildura · 4.8 MW"
            << "10 kW"
            << "SoH –";
        // A null latest drops the SoC despite a 2000 kWh battery, and output falls back to 0 kW.
        QTest::newRow("battery, latest null")
            << QByteArray(R"({"name":"Quarry","status":"online","location":"Whyalla","dc_kw":1200,)"
                          R"("bess_kwh":2000,"latest":null,"soh":91.04})")
            << green << "Quarry"
            << "Whyalla · 1.2 MW"
            << "0 kW"
            << "SoH 91.0%";
        QTest::newRow("battery, latest missing")
            << QByteArray(
                   R"({"name":"Quarry","status":"online","location":"Whyalla","dc_kw":1200,"bess_kwh":2000})")
            << green << "Quarry"
            << "Whyalla · 1.2 MW"
            << "0 kW"
            << "SoH –";
        // "Online" gives the grey dot: only the exact lowercase "online" makes it green.
        QTest::newRow("status differs in case")
            << QByteArray(R"({"name":"Gum Flat","status":"Online","location":"Dubbo","dc_kw":900})") << grey
            << "Gum Flat"
            << "Dubbo · 0.9 MW"
            << "0 kW"
            << "SoH –";
        QTest::newRow("offline") << QByteArray(R"({"name":"Gum Flat","status":"offline","location":"Dubbo"})")
                                 << grey << "Gum Flat"
                                 << "Dubbo · 0.0 MW"
                                 << "0 kW"
                                 << "SoH –";
        // soc 49.5 rounds to 50%. The %1 to %3 placeholders stay unfilled, and the tags stay
        // literal text.
        QTest::newRow("placeholders and markup shown as typed")
            << QByteArray(R"({"name":"<b>Yard</b> %1","status":"online","location":"%2 <i>Depot</i> %3",)"
                          R"("dc_kw":2500,"bess_kwh":10,"latest":{"soc":49.5,"ac_kw":0}})")
            << green << "<b>Yard</b> %1"
            << "%2 <i>Depot</i> %3 · 2.5 MW · SoC 50%"
            << "0 kW"
            << "SoH –";
        // Empty name and location still keep the separator, so the info line starts with " · ".
        QTest::newRow("empty record") << QByteArray("{}") << grey << ""
                                      << " · 0.0 MW"
                                      << "0 kW"
                                      << "SoH –";
    }

    void siteCard()
    {
        QFETCH(QByteArray, siteJson);
        QFETCH(QString, dot);
        QFETCH(QString, name);
        QFETCH(QString, info);
        QFETCH(QString, output);
        QFETCH(QString, health);
        // The single record is wrapped as the only element of the "sites" array.
        service->reply("GET sites", 200, "{\"sites\":[" + siteJson + "]}");

        std::unique_ptr<MainWindow> window(openWindow());
        const QList<QWidget *> cards = listWidgets(sitesList(window.get()));
        QCOMPARE(cards.size(), 1);
        // Few cards stay at the top of the list.
        QCOMPARE(cards.first()->y(), 0);
        QWidget *card = cards.first();
        QCOMPARE(card->objectName(), QStringLiteral("cardbtn"));
        // The status dot carries its colour as a style sheet background.
        QCOMPARE(backgroundColor(card->findChild<QLabel *>("siteDot")->styleSheet()), dot);
        QCOMPARE(labelText(card, "siteName"), name);
        QCOMPARE(labelText(card, "siteInfo"), info);
        QCOMPARE(labelText(card, "siteOutput"), output);
        QCOMPARE(labelText(card, "siteHealth"), health);
        // Service text never turns into markup.
        for (const char *text : {"siteName", "siteInfo", "siteOutput", "siteHealth"})
            QCOMPARE(card->findChild<QLabel *>(text)->textFormat(), Qt::PlainText);
    }

    // "soh" is shown only when it is a JSON number; anything else is no figure at all, never 0.
    void siteCardHealth_data()
    {
        QTest::addColumn<QJsonValue>("soh");
        QTest::addColumn<double>("bessKwh");
        QTest::addColumn<QString>("health");
        QTest::newRow("number") << QJsonValue(96.84) << 4000.0 << "SoH 96.8%";
        QTest::newRow("whole number") << QJsonValue(100) << 4000.0 << "SoH 100.0%";
        QTest::newRow("zero is a figure") << QJsonValue(0) << 4000.0 << "SoH 0.0%";
        QTest::newRow("null, solar only") << QJsonValue(QJsonValue::Null) << 0.0 << "SoH –";
        QTest::newRow("null, battery without readings") << QJsonValue(QJsonValue::Null) << 4000.0 << "SoH –";
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << 0.0 << "SoH –";
        QTest::newRow("string") << QJsonValue("97.1") << 4000.0 << "SoH –";
        QTest::newRow("boolean") << QJsonValue(true) << 4000.0 << "SoH –";
    }

    // Checks the health label alone, for each JSON type that soh can take.
    void siteCardHealth()
    {
        QFETCH(QJsonValue, soh);
        QFETCH(double, bessKwh);
        QFETCH(QString, health);
        // site() builds a base record; bess_kwh is then overwritten so the rows can vary battery
        // size.
        QJsonObject record = site(3, "Alentejo Ridge");
        record.insert("bess_kwh", bessKwh);
        // The "absent" row leaves the key out entirely instead of inserting an undefined value.
        if (!soh.isUndefined())
            record.insert("soh", soh);
        service->reply("GET sites", 200, sitesBody({record}));

        std::unique_ptr<MainWindow> window(openWindow());
        const QList<QWidget *> cards = listWidgets(sitesList(window.get()));
        QCOMPARE(cards.size(), 1);
        QCOMPARE(labelText(cards.first(), "siteHealth"), health);
    }

    // A button takes its size from its text, and a card has none.
    void siteCardTallEnoughForItsContent()
    {
        // Three cards, so any overlap or squeezing between neighbours is also exercised.
        service->reply("GET sites", 200, sitesBody({site(1, "Hay"), site(2, "Cobar"), site(3, "Bourke")}));
        std::unique_ptr<MainWindow> window(openWindow());
        // Flushes posted layout requests so the cards have real geometry before their heights are
        // measured.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        for (QWidget *card : listWidgets(sitesList(window.get()))) {
            const auto *name = card->findChild<QLabel *>("siteName");
            const auto *info = card->findChild<QLabel *>("siteInfo");
            // The failure message reports both heights so a short card shows how much it is
            // missing.
            QVERIFY2(card->height() >= card->layout()->totalMinimumSize().height(),
                     qPrintable(QString("card %1 px for %2 px of content")
                                    .arg(card->height())
                                    .arg(card->layout()->totalMinimumSize().height())));
            // The name must not start above the card's top, and the info must end inside the card.
            QVERIFY(name->geometry().top() >= 0);
            QVERIFY(info->geometry().bottom() < card->height());
            QVERIFY(name->height() >= name->sizeHint().height());
            QVERIFY(info->height() >= info->sizeHint().height());
        }
    }

    void siteCardsInServiceOrder()
    {
        // Ids 3, 1, 2 and names that are not alphabetical, so any sorting by id or name would
        // change the order.
        service->reply("GET sites", 200, sitesBody({site(3, "Cobar"), site(1, "Hay"), site(2, "Bourke")}));
        std::unique_ptr<MainWindow> window(openWindow());
        const QList<QWidget *> cards = listWidgets(sitesList(window.get()));
        QCOMPARE(siteNames(window.get()), (QStringList{"Cobar", "Hay", "Bourke"}));
        QCOMPARE(cards.size(), 3);
        // The list's item count equals its card count, so the sites list holds no stretch or other
        // extra item.
        QCOMPARE(sitesList(window.get())->count(), 3);
    }

    void alertRow_data()
    {
        QTest::addColumn<QByteArray>("alertJson");
        QTest::addColumn<QString>("bar");
        QTest::addColumn<bool>("hasAck");

        // critical gives the red bar and acked 0 keeps the Ack link.
        QTest::newRow("critical, open")
            << QByteArray(R"({"id":1,"severity":"critical","acked":0})") << "#FF6B6B" << true;
        QTest::newRow("warning, acknowledged")
            << QByteArray(R"({"id":2,"severity":"warning","acked":1})") << "#FFC24B" << false;
        // A missing acked counts as open; severities other than critical and warning fall back to
        // the green bar.
        QTest::newRow("info, acked missing")
            << QByteArray(R"({"id":3,"severity":"info"})") << "#00E58F" << true;
        QTest::newRow("empty severity")
            << QByteArray(R"({"id":4,"severity":"","acked":0})") << "#00E58F" << true;
        // Severity matching is case-sensitive, so "Critical" gets the fallback colour.
        QTest::newRow("severity in capitals")
            << QByteArray(R"({"id":5,"severity":"Critical","acked":0})") << "#00E58F" << true;
        // acked true is not a number and reads as open, while acked 2 below counts as acknowledged
        // like 1.
        QTest::newRow("acked as boolean reads as open")
            << QByteArray(R"({"id":6,"severity":"warning","acked":true})") << "#FFC24B" << true;
        QTest::newRow("acked any other number")
            << QByteArray(R"({"id":7,"severity":"critical","acked":2})") << "#FF6B6B" << false;
    }

    void alertRow()
    {
        QFETCH(QByteArray, alertJson);
        QFETCH(QString, bar);
        QFETCH(bool, hasAck);
        QJsonObject alert = QJsonDocument::fromJson(alertJson).object();
        // The markup, %1 and & in these texts check that alert fields are shown verbatim.
        alert.insert("site_name", "<b>Kestrel</b> Ridge");
        alert.insert("message", "Cell delta %1 > 40 mV & rising");
        // The timestamp is 149.1 s in the past (150 minus 0.9); 149.1 / 60 is about 2.49, shown as
        // whole minutes: "2m ago".
        alert.insert("ts", double(QDateTime::currentSecsSinceEpoch() - 150) + 0.9);
        service->reply("GET alerts", 200, alertsBody({alert}));

        std::unique_ptr<MainWindow> window(openWindow());
        bool stretch = false;
        // The stretch flag reports whether the alert layout ends in a stretch after the rows.
        const QList<QWidget *> rows = listWidgets(alertsList(window.get()), &stretch);
        QCOMPARE(rows.size(), 1);
        QVERIFY(stretch);
        QWidget *row = rows.first();
        QCOMPARE(row->objectName(), QStringLiteral("card"));
        QCOMPARE(backgroundColor(row->findChild<QLabel *>("severityBar")->styleSheet()), bar);
        QCOMPARE(labelText(row, "alertSite"), QStringLiteral("<b>Kestrel</b> Ridge"));
        QCOMPARE(labelText(row, "alertMessage"), QStringLiteral("Cell delta %1 > 40 mV & rising"));
        QCOMPARE(labelText(row, "alertTime"), QStringLiteral("2m ago"));
        for (const char *text : {"alertSite", "alertMessage", "alertTime"})
            QCOMPARE(row->findChild<QLabel *>(text)->textFormat(), Qt::PlainText);
        // The Ack control is a button named "link", present only for open alerts.
        QPushButton *ack = ackButton(row);
        QCOMPARE(ack != nullptr, hasAck);
        if (ack)
            QCOMPARE(ack->objectName(), QStringLiteral("link"));
    }

    void emptyAlerts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // An empty list, a failed fetch and an "alerts" value that is an object, not an array, all
        // yield one placeholder label.
        QTest::newRow("no alerts") << 200 << alertsBody({});
        QTest::newRow("service error") << 500 << QByteArray(R"({"error":"boom"})");
        QTest::newRow("alerts not a list") << 200 << QByteArray(R"({"alerts":{"id":1}})");
    }

    void emptyAlerts()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        service->reply("GET alerts", status, body);

        std::unique_ptr<MainWindow> window(openWindow());
        bool stretch = false;
        const QList<QWidget *> items = listWidgets(alertsList(window.get()), &stretch);
        QCOMPARE(items.size(), 1);
        QVERIFY(stretch);
        auto *line = qobject_cast<QLabel *>(items.first());
        QVERIFY(line);
        QCOMPARE(line->text(), QStringLiteral("No alerts. All systems nominal."));
        // No alert row was built, so the window holds no Ack link at all.
        QVERIFY(window->findChildren<QPushButton *>("link").isEmpty());
    }

    void ackPostsAndRedraws()
    {
        // The second reply's copy of alert 9 is marked acknowledged, so the redraw can show the
        // acknowledgement took effect.
        QJsonObject acked = openAlert(9, "Hay");
        acked.insert("acked", 1);
        // The once-only replies answer the window's opening fetches; every later request gets the
        // persistent reply below.
        service->replyOnce("GET alerts", answer(alertsBody({openAlert(7, "Cobar"), openAlert(9, "Hay")})));
        service->reply("GET alerts", 200, alertsBody({openAlert(7, "Cobar"), acked}));
        service->replyOnce("GET summary", answer(R"({"active_alerts":2})"));
        service->reply("GET summary", 200, R"({"active_alerts":1})");
        std::unique_ptr<MainWindow> window(openWindow());

        const QList<QWidget *> rows = listWidgets(alertsList(window.get()));
        QCOMPARE(rows.size(), 2);
        // Clears the opening fetches so routes() lists only what the click sets off.
        service->clearRequests();
        // Row 1 is alert 9, so the click must post to alerts/9/ack.
        ackButton(rows.at(1))->click();
        settle();

        // After the post, the whole page is fetched again in summary, sites and alerts order, not
        // just the alert list.
        QCOMPARE(service->routes(),
                 (QStringList{"POST alerts/9/ack", "GET summary", "GET sites", "GET alerts"}));
        const QList<QWidget *> redrawn = listWidgets(alertsList(window.get()));
        QCOMPARE(redrawn.size(), 2);
        QVERIFY(ackButton(redrawn.at(0)));
        QVERIFY(!ackButton(redrawn.at(1)));
        // Grid position (0, 2) is index 2, the Active alerts tile, whose count drops from 2 to 1.
        QLayoutItem *activeAlertsCard = kpiGrid(window.get())->itemAtPosition(0, 2);
        QVERIFY(activeAlertsCard && activeAlertsCard->widget());
        KORVEX_REQUIRE_CHILD(activeAlerts, QLabel, activeAlertsCard->widget(), "kpiValue");
        QCOMPARE(activeAlerts->text(), QStringLiteral("1"));
        // The old rows are gone, not merely taken out of the layout.
        QCOMPARE(window->findChildren<QPushButton *>("link").size(), 1);
    }
};

// QTEST_MAIN supplies main() and runs every private slot. The moc include is needed because the
// Q_OBJECT class is declared in this source file.
QTEST_MAIN(FleetPageTest)
#include "tst_fleetpage.moc"
