#include "fakeservice.h"
#include "modal.h"
#include "testhelpers.h"

#include "ui/loginwindow.h"
#include "ui/mainwindow.h"
#include "ui/rowlist.h"
#include "ui/sitedetaildialog.h"

#include <QDateTime>
#include <QGridLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

QByteArray sitesBody(const QJsonArray &sites)
{
    return compactJson({{"sites", sites}});
}

QByteArray alertsBody(const QJsonArray &alerts)
{
    return compactJson({{"alerts", alerts}});
}

QJsonObject site(int id, const QString &name)
{
    return {{"id", id}, {"name", name}, {"status", "online"}, {"location", "Broken Hill"}, {"dc_kw", 1000}};
}

QJsonObject openAlert(int id, const QString &siteName)
{
    return {{"id", id},
            {"severity", "warning"},
            {"site_name", siteName},
            {"message", "Inverter temperature high"},
            {"ts", double(QDateTime::currentSecsSinceEpoch() - 150)},
            {"acked", 0}};
}

// The widgets a list layout holds, top to bottom; `trailingStretch` tells whether it ends in one.
QList<QWidget *> listWidgets(QLayout *list, bool *trailingStretch = nullptr)
{
    if (trailingStretch)
        *trailingStretch = endsInStretch(list);
    return widgetsInOrder(list);
}

// The site cards that exist (those in or near the view), top to bottom.
QList<QWidget *> listWidgets(const RowList *list)
{
    return list->builtRows();
}

QString labelText(QWidget *parent, const char *objectName)
{
    auto *label = parent->findChild<QLabel *>(QLatin1String(objectName));
    return label ? label->text() : QStringLiteral("<missing>");
}

QString figureColor(const QString &styleSheet)
{
    static const QRegularExpression color(QStringLiteral("^color:(#[0-9A-Fa-f]{6});"));
    return color.match(styleSheet).captured(1);
}

QString backgroundColor(const QString &styleSheet)
{
    static const QRegularExpression background(QStringLiteral("^background:(#[0-9A-Fa-f]{6});"));
    return background.match(styleSheet).captured(1);
}

QPushButton *ackButton(QWidget *row)
{
    return findButton(row, QStringLiteral("Ack"));
}

} // namespace

class FleetPageTest : public QObject
{
    Q_OBJECT

  private:
    std::unique_ptr<FakeService> service;
    std::unique_ptr<ApiBaseOverride> base;

    // A window over the standing replies; the caller owns it.
    MainWindow *openWindow()
    {
        auto *window = new MainWindow;
        window->show();
        return window;
    }

    static QGridLayout *kpiGrid(MainWindow *window) { return window->findChild<QGridLayout *>("fleetKpis"); }
    static RowList *sitesList(MainWindow *window) { return window->findChild<RowList *>("sitesList"); }
    static QVBoxLayout *alertsList(MainWindow *window)
    {
        return window->findChild<QVBoxLayout *>("alertsList");
    }

    // The names of the site cards in the list, top to bottom.
    static QStringList siteNames(MainWindow *window)
    {
        QStringList names;
        for (QWidget *card : listWidgets(sitesList(window)))
            names.append(labelText(card, "siteName"));
        return names;
    }

    // Whether the cards that exist are the sites at their indexes, each starting at or below the
    // previous one's bottom, and whether those that reach into the view are shown.
    static bool cardsInPlace(const RowList *list, const QWidget *viewport)
    {
        const QList<QWidget *> cards = listWidgets(list);
        int previousBottom = -1;
        bool viewCovered = false;
        for (QWidget *card : cards) {
            const int index = list->indexOf(card);
            if (labelText(card, "siteName") != "Site " + QString::number(index + 1)) {
                qWarning("card %d shows %s", index, qPrintable(labelText(card, "siteName")));
                return false;
            }
            if (card->y() <= previousBottom || card->height() <= 0) {
                qWarning("card %d at %d overlaps the card above, which ends at %d", index, card->y(),
                         previousBottom);
                return false;
            }
            previousBottom = card->geometry().bottom();
            const QRect inView(card->mapTo(viewport, QPoint(0, 0)), card->size());
            if (inView.intersects(viewport->rect())) {
                viewCovered = true;
                if (!card->isVisible())
                    return false;
            }
        }
        return viewCovered;
    }

    static QScrollArea *scrollAreaOf(QWidget *list)
    {
        QWidget *widget = list;
        while (widget && !qobject_cast<QScrollArea *>(widget))
            widget = widget->parentWidget();
        return qobject_cast<QScrollArea *>(widget);
    }

    static QStringList alertSites(MainWindow *window)
    {
        QStringList names;
        for (QWidget *row : listWidgets(alertsList(window)))
            names.append(labelText(row, "alertSite"));
        return names;
    }

    static QString liveKpi(MainWindow *window)
    {
        QLayoutItem *item = kpiGrid(window)->itemAtPosition(0, 0);
        const QLabel *value =
            item ? item->widget()->findChild<QLabel *>(QStringLiteral("kpiValue")) : nullptr;
        return value ? value->text() : QString();
    }

  private Q_SLOTS:
    void init()
    {
        service = std::make_unique<FakeService>();
        base = std::make_unique<ApiBaseOverride>(service->apiBase());
        service->reply("GET me", 200, R"({"user":{"org":"Acme Energy"}})");
        service->reply("GET summary", 200, "{}");
        service->reply("GET sites", 200, sitesBody({}));
        service->reply("GET alerts", 200, alertsBody({}));
    }

    void cleanup()
    {
        deleteConsoleWindows();
        settle();
        base.reset();
        service.reset();
    }

    void kpis_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("summary");
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QStringList>("colors");

        const QString green = "#00E58F", neutral = "#E9F1EC", amber = "#FFC24B";
        QTest::newRow("realistic fleet")
            << 200
            << QByteArray(R"({"power_kw":12340,"sites_online":7,"sites_total":8,"active_alerts":3,)"
                          R"("avg_soh":96.44,"energy_today_mwh":41.26,"co2_avoided_t":18.96})")
            << QStringList{"12.34 MW", "7 / 8", "3", "96.4 %", "41.3 MWh", "19.0 t"}
            << QStringList{green, neutral, amber, neutral, neutral, neutral};
        QTest::newRow("one active alert is amber")
            << 200 << QByteArray(R"({"active_alerts":1,"power_kw":999.4})")
            << QStringList{"1.00 MW", "0 / 0", "1", "0.0 %", "0.0 MWh", "0.0 t"}
            << QStringList{green, neutral, amber, neutral, neutral, neutral};
        QTest::newRow("empty summary")
            << 200 << QByteArray("{}") << QStringList{"0.00 MW", "0 / 0", "0", "0.0 %", "0.0 MWh", "0.0 t"}
            << QStringList{green, neutral, neutral, neutral, neutral, neutral};
        QTest::newRow("service error") << 500 << QByteArray(R"({"error":"down"})")
                                       << QStringList{"0.00 MW", "0 / 0", "0", "0.0 %", "0.0 MWh", "0.0 t"}
                                       << QStringList{green, neutral, neutral, neutral, neutral, neutral};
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
        service->reply("GET summary", status, summary);

        std::unique_ptr<MainWindow> window(openWindow());
        QGridLayout *grid = kpiGrid(window.get());
        QCOMPARE(grid->count(), 6);
        const QStringList captions{"Live power", "Sites online", "Active alerts",
                                   "Avg SoH",    "Energy today", "CO2 avoided"};
        for (int i = 0; i < 6; ++i) {
            QLayoutItem *item = grid->itemAtPosition(i / 3, i % 3);
            QVERIFY2(item && item->widget(), qPrintable(captions.at(i)));
            KORVEX_REQUIRE_CHILD(caption, QLabel, item->widget(), QStringLiteral("kpiCaption"));
            KORVEX_REQUIRE_CHILD(value, QLabel, item->widget(), QStringLiteral("kpiValue"));
            QCOMPARE(caption->text(), captions.at(i));
            QCOMPARE(value->text(), values.at(i));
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
        QTest::newRow("online with battery")
            << QByteArray(R"({"id":1,"name":"Kestrel Ridge","status":"online","location":"Alice Springs",)"
                          R"("dc_kw":2500,"bess_kwh":4000,"latest":{"soc":63.6,"ac_kw":1234.4},"soh":97.26})")
            << green << "Kestrel Ridge"
            << "Alice Springs · 2.5 MW · SoC 64%"
            << "1234 kW"
            << "SoH 97.3%";
        QTest::newRow("no battery, soc ignored")
            << QByteArray(
                   R"({"name":"Dune","status":"online","location":"Mildura","dc_kw":4800,"bess_kwh":0,)"
                   R"("latest":{"soc":80,"ac_kw":3100.6},"soh":100})")
            << green << "Dune"
            << "Mildura · 4.8 MW"
            << "3101 kW"
            << "SoH 100.0%";
        QTest::newRow("battery size missing")
            << QByteArray(R"({"name":"Dune","status":"online","location":"Mildura","dc_kw":4800,)"
                          R"("latest":{"soc":80,"ac_kw":10}})")
            << green << "Dune"
            << "Mildura · 4.8 MW"
            << "10 kW"
            << "SoH –";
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
        QTest::newRow("placeholders and markup shown as typed")
            << QByteArray(R"({"name":"<b>Yard</b> %1","status":"online","location":"%2 <i>Depot</i> %3",)"
                          R"("dc_kw":2500,"bess_kwh":10,"latest":{"soc":49.5,"ac_kw":0}})")
            << green << "<b>Yard</b> %1"
            << "%2 <i>Depot</i> %3 · 2.5 MW · SoC 50%"
            << "0 kW"
            << "SoH –";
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
        service->reply("GET sites", 200, "{\"sites\":[" + siteJson + "]}");

        std::unique_ptr<MainWindow> window(openWindow());
        const QList<QWidget *> cards = listWidgets(sitesList(window.get()));
        QCOMPARE(cards.size(), 1);
        // Few cards stay at the top of the list.
        QCOMPARE(cards.first()->y(), 0);
        QWidget *card = cards.first();
        QCOMPARE(card->objectName(), QStringLiteral("cardbtn"));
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

    void siteCardHealth()
    {
        QFETCH(QJsonValue, soh);
        QFETCH(double, bessKwh);
        QFETCH(QString, health);
        QJsonObject record = site(3, "Alentejo Ridge");
        record.insert("bess_kwh", bessKwh);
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
        service->reply("GET sites", 200, sitesBody({site(1, "Hay"), site(2, "Cobar"), site(3, "Bourke")}));
        std::unique_ptr<MainWindow> window(openWindow());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        for (QWidget *card : listWidgets(sitesList(window.get()))) {
            const auto *name = card->findChild<QLabel *>("siteName");
            const auto *info = card->findChild<QLabel *>("siteInfo");
            QVERIFY2(card->height() >= card->layout()->totalMinimumSize().height(),
                     qPrintable(QString("card %1 px for %2 px of content")
                                    .arg(card->height())
                                    .arg(card->layout()->totalMinimumSize().height())));
            QVERIFY(name->geometry().top() >= 0);
            QVERIFY(info->geometry().bottom() < card->height());
            QVERIFY(name->height() >= name->sizeHint().height());
            QVERIFY(info->height() >= info->sizeHint().height());
        }
    }

    void siteCardsInServiceOrder()
    {
        service->reply("GET sites", 200, sitesBody({site(3, "Cobar"), site(1, "Hay"), site(2, "Bourke")}));
        std::unique_ptr<MainWindow> window(openWindow());
        const QList<QWidget *> cards = listWidgets(sitesList(window.get()));
        QCOMPARE(siteNames(window.get()), (QStringList{"Cobar", "Hay", "Bourke"}));
        QCOMPARE(cards.size(), 3);
        QCOMPARE(sitesList(window.get())->count(), 3);
    }

    void alertRow_data()
    {
        QTest::addColumn<QByteArray>("alertJson");
        QTest::addColumn<QString>("bar");
        QTest::addColumn<bool>("hasAck");

        QTest::newRow("critical, open")
            << QByteArray(R"({"id":1,"severity":"critical","acked":0})") << "#FF6B6B" << true;
        QTest::newRow("warning, acknowledged")
            << QByteArray(R"({"id":2,"severity":"warning","acked":1})") << "#FFC24B" << false;
        QTest::newRow("info, acked missing")
            << QByteArray(R"({"id":3,"severity":"info"})") << "#00E58F" << true;
        QTest::newRow("empty severity")
            << QByteArray(R"({"id":4,"severity":"","acked":0})") << "#00E58F" << true;
        QTest::newRow("severity in capitals")
            << QByteArray(R"({"id":5,"severity":"Critical","acked":0})") << "#00E58F" << true;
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
        alert.insert("site_name", "<b>Kestrel</b> Ridge");
        alert.insert("message", "Cell delta %1 > 40 mV & rising");
        alert.insert("ts", double(QDateTime::currentSecsSinceEpoch() - 150) + 0.9);
        service->reply("GET alerts", 200, alertsBody({alert}));

        std::unique_ptr<MainWindow> window(openWindow());
        bool stretch = false;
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
        QPushButton *ack = ackButton(row);
        QCOMPARE(ack != nullptr, hasAck);
        if (ack)
            QCOMPARE(ack->objectName(), QStringLiteral("link"));
    }

    void emptyAlerts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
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
        QVERIFY(window->findChildren<QPushButton *>("link").isEmpty());
    }

    void ackPostsAndRedraws()
    {
        QJsonObject acked = openAlert(9, "Hay");
        acked.insert("acked", 1);
        service->replyOnce("GET alerts", answer(alertsBody({openAlert(7, "Cobar"), openAlert(9, "Hay")})));
        service->reply("GET alerts", 200, alertsBody({openAlert(7, "Cobar"), acked}));
        service->replyOnce("GET summary", answer(R"({"active_alerts":2})"));
        service->reply("GET summary", 200, R"({"active_alerts":1})");
        std::unique_ptr<MainWindow> window(openWindow());

        const QList<QWidget *> rows = listWidgets(alertsList(window.get()));
        QCOMPARE(rows.size(), 2);
        service->clearRequests();
        ackButton(rows.at(1))->click();
        settle();

        QCOMPARE(service->routes(),
                 (QStringList{"POST alerts/9/ack", "GET summary", "GET sites", "GET alerts"}));
        const QList<QWidget *> redrawn = listWidgets(alertsList(window.get()));
        QCOMPARE(redrawn.size(), 2);
        QVERIFY(ackButton(redrawn.at(0)));
        QVERIFY(!ackButton(redrawn.at(1)));
        QLayoutItem *activeAlertsCard = kpiGrid(window.get())->itemAtPosition(0, 2);
        QVERIFY(activeAlertsCard && activeAlertsCard->widget());
        KORVEX_REQUIRE_CHILD(activeAlerts, QLabel, activeAlertsCard->widget(), "kpiValue");
        QCOMPARE(activeAlerts->text(), QStringLiteral("1"));
        // The old rows are gone, not merely taken out of the layout.
        QCOMPARE(window->findChildren<QPushButton *>("link").size(), 1);
    }

    void siteCardOpensItsOwnSite()
    {
        service->replyOnce("GET sites", answer(sitesBody({site(1, "Hay"), site(2, "Cobar")})));
        service->replyOnce("GET sites", answer(sitesBody({site(5, "Bourke"), site(1, "Hay")})));
        service->reply("GET sites", 200, sitesBody({site(8, "Nyngan"), site(5, "Bourke"), site(1, "Hay")}));
        for (const char *id : {"8", "5", "1"})
            service->reply(QString("GET sites/") + id, 200, R"({"site":{}})");
        std::unique_ptr<MainWindow> window(openWindow());
        QPushButton *refresh = findButton(window.get(), "Refresh");
        refresh->click();
        refresh->click();
        settle();
        QCOMPARE(siteNames(window.get()), (QStringList{"Nyngan", "Bourke", "Hay"}));

        const QList<QWidget *> cards = listWidgets(sitesList(window.get()));
        const QList<QPair<int, QString>> expected{{8, "Nyngan"}, {5, "Bourke"}, {1, "Hay"}};
        for (int i = 0; i < cards.size(); ++i) {
            QString title;
            bool isDetail = false;
            ModalDriver modals({[&](QWidget *modal) {
                isDetail = dynamic_cast<SiteDetailDialog *>(modal) != nullptr;
                title = modal->windowTitle();
                modal->close();
            }});
            service->clearRequests();
            static_cast<QPushButton *>(cards.at(i))->click();

            QVERIFY(isDetail);
            QCOMPARE(title, expected.at(i).second);
            const QString route = "GET sites/" + QString::number(expected.at(i).first);
            QVERIFY2(service->routes().contains(route), qPrintable(service->routes().join(", ")));
            // Opening a site redraws nothing.
            QVERIFY(!service->routes().contains("GET summary"));
        }
    }

    // Past what a layout can hold (QLAYOUTSIZE_MAX, some 7,600 cards) every card keeps its own
    // place, the list ends with the last card, and the last site can be scrolled to and opened.
    void manySites_data()
    {
        QTest::addColumn<int>("count");
        for (const int count : {7000, 8000, 10000, 50000})
            QTest::addRow("%d sites", count) << count;
    }

    void manySites()
    {
        QFETCH(int, count);
        QJsonArray sites;
        for (int i = 1; i <= count; ++i)
            sites.append(site(i, "Site " + QString::number(i)));
        service->reply("GET sites", 200, sitesBody(sites));
        service->reply("GET sites/" + QString::number(count), 200, R"({"site":{}})");
        std::unique_ptr<MainWindow> window(openWindow());
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        RowList *list = sitesList(window.get());
        QCOMPARE(list->count(), count);
        QScrollArea *scrollArea = scrollAreaOf(list);
        QVERIFY(scrollArea);
        QScrollBar *bar = scrollArea->verticalScrollBar();

        // Scrolled from top to bottom: the cards near the view are each site's own, one under
        // the other, and the ones in view are shown.
        for (int step = 0; step <= 20; ++step) {
            bar->setValue(int(qint64(bar->maximum()) * step / 20));
            QCoreApplication::processEvents();
            QVERIFY(cardsInPlace(list, scrollArea->viewport()));
        }
        QCOMPARE(bar->value(), bar->maximum());
        QWidget *last = listWidgets(list).last();
        QCOMPARE(labelText(last, "siteName"), "Site " + QString::number(count));
        QCOMPARE(last->geometry().bottom() + 1, list->height());
        const QRect lastInView(last->mapTo(scrollArea->viewport(), QPoint(0, 0)), last->size());
        QVERIFY(scrollArea->viewport()->rect().contains(lastInView));

        // The last card opens its own site.
        QString title;
        ModalDriver modals({[&](QWidget *modal) {
            title = modal->windowTitle();
            modal->close();
        }});
        service->clearRequests();
        static_cast<QPushButton *>(last)->click();
        QCOMPARE(title, "Site " + QString::number(count));
        QVERIFY(service->routes().contains("GET sites/" + QString::number(count)));

        // A Refresh leaves the list where the operator scrolled it.
        const int scrolledTo = bar->maximum() / 3;
        bar->setValue(scrolledTo);
        findButton(window.get(), "Refresh")->click();
        settle();
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), scrolledTo);
        QVERIFY(cardsInPlace(list, scrollArea->viewport()));
    }

    // A Refresh pressed while a redraw waits runs to its end inside that wait; the outer redraw
    // then finishes with its own, later replies. Every list must hold one reply's rows, once.
    void nestedRefreshLastRepliesWin_data()
    {
        QTest::addColumn<QString>("slowRoute");
        QTest::addColumn<int>("kpiRound");
        QTest::addColumn<int>("sitesRound");
        QTest::addColumn<int>("alertsRound");
        // Round 1 of each route is the constructor's; rounds 2 and 3 are numbered in the order the
        // requests arrive. The slow request's reply comes last, and the outer redraw goes on from it.
        QTest::newRow("while fetching the summary") << "GET summary" << 2 << 3 << 3;
        QTest::newRow("while fetching the sites") << "GET sites" << 3 << 2 << 3;
        QTest::newRow("while fetching the alerts") << "GET alerts" << 3 << 3 << 2;
    }

    void nestedRefreshLastRepliesWin()
    {
        QFETCH(QString, slowRoute);
        QFETCH(int, kpiRound);
        QFETCH(int, sitesRound);
        QFETCH(int, alertsRound);

        // Every reply carries the number of its round, per route.
        FakeService rounds;
        ApiBaseOverride roundsBase(rounds.apiBase());
        QMap<QString, int> served;
        bool slowArmed = false;
        rounds.setHandler([&](const FakeRequest &request) {
            const int round = ++served[request.route];
            const QString tag = "round " + QString::number(round);
            FakeResponse response;
            if (request.route == "GET summary")
                response.body = compactJson({{"power_kw", round * 1000}});
            else if (request.route == "GET sites")
                response.body =
                    sitesBody({site(round * 10 + 1, tag + " a"), site(round * 10 + 2, tag + " b")});
            else if (request.route == "GET alerts")
                response.body = alertsBody(
                    {openAlert(round * 10 + 1, tag + " a"), openAlert(round * 10 + 2, tag + " b")});
            else
                response.body = "{}";
            if (slowArmed && request.route == slowRoute) {
                slowArmed = false;
                response.delayMs = 400;
            }
            return response;
        });

        std::unique_ptr<MainWindow> window(openWindow());
        QPushButton *refresh = findButton(window.get(), "Refresh");
        slowArmed = true;
        bool nestedRan = false;
        whenRequested(rounds, slowRoute, [&] {
            nestedRan = true;
            refresh->click();
        });
        refresh->click();
        QVERIFY(nestedRan);
        settle();

        const QString sitesTag = "round " + QString::number(sitesRound);
        const QString alertsTag = "round " + QString::number(alertsRound);
        QCOMPARE(liveKpi(window.get()), QString::number(kpiRound) + ".00 MW");
        QCOMPARE(siteNames(window.get()), (QStringList{sitesTag + " a", sitesTag + " b"}));
        QCOMPARE(alertSites(window.get()), (QStringList{alertsTag + " a", alertsTag + " b"}));
        QCOMPARE(kpiGrid(window.get())->count(), 6);
        // The alert list ends in exactly one stretch, and nothing drawn before survives.
        QCOMPARE(sitesList(window.get())->count(), 2);
        QCOMPARE(alertsList(window.get())->count(), 3);
        QVERIFY(endsInStretch(alertsList(window.get())));
        QCOMPARE(window->findChildren<QPushButton *>("cardbtn").size(), 2);
        QCOMPARE(window->findChildren<QPushButton *>("link").size(), 2);
    }

    // A redraw deletes the old rows of a list as it empties it, before it waits for the new
    // rows' reply, and shows the new rows laid out as soon as it returns.
    void oldRowsGoBeforeNewOnesAreBuilt()
    {
        service->reply("GET sites", 200, sitesBody({site(1, "Hay"), site(2, "Cobar")}));
        service->reply("GET alerts", 200, alertsBody({openAlert(7, "Hay"), openAlert(8, "Cobar")}));
        std::unique_ptr<MainWindow> window(openWindow());
        QList<QPointer<QWidget>> oldCards, oldRows;
        for (QWidget *card : listWidgets(sitesList(window.get())))
            oldCards.append(card);
        for (QWidget *row : listWidgets(alertsList(window.get())))
            oldRows.append(row);
        const auto allGone = [](const QList<QPointer<QWidget>> &widgets) {
            return std::all_of(widgets.cbegin(), widgets.cend(),
                               [](const QPointer<QWidget> &w) { return !w; });
        };

        service->reply("GET sites", 200, sitesBody({site(3, "Bourke")}), 100);
        service->reply("GET alerts", 200, alertsBody({openAlert(9, "Bourke")}), 100);
        bool cardsGoneWhileSitesWait = false;
        bool rowsGoneWhileAlertsWait = false;
        whenRequested(*service, "GET sites", [&] { cardsGoneWhileSitesWait = allGone(oldCards); });
        whenRequested(*service, "GET alerts", [&] { rowsGoneWhileAlertsWait = allGone(oldRows); });
        clickFromEventLoop(findButton(window.get(), "Refresh"));

        QVERIFY(cardsGoneWhileSitesWait);
        QVERIFY(rowsGoneWhileAlertsWait);
        QCOMPARE(siteNames(window.get()), QStringList{"Bourke"});
        QCOMPARE(alertSites(window.get()), QStringList{"Bourke"});
        QCoreApplication::processEvents(); // the layout requests a redraw posts
        for (QWidget *row : {listWidgets(sitesList(window.get())).first(),
                             listWidgets(alertsList(window.get())).first()}) {
            QVERIFY(row->parentWidget()->isVisible());
            QVERIFY(row->isVisible());
            QVERIFY(row->height() >= row->minimumSizeHint().height());
        }
    }

    // A redraw started from inside a row's own handler (its "Ack", or a site card whose detail
    // dialog waits for the site) leaves that row to deleteLater; the other old rows go at once.
    void rowOfRunningHandlerOutlivesRedraw_data()
    {
        QTest::addColumn<bool>("ack");
        QTest::newRow("Ack, redrawn by its own handler") << true;
        QTest::newRow("site card, Refresh while its dialog loads") << false;
    }

    void rowOfRunningHandlerOutlivesRedraw()
    {
        QFETCH(bool, ack);
        service->reply("GET sites", 200, sitesBody({site(1, "Hay"), site(2, "Cobar")}));
        service->reply("GET alerts", 200, alertsBody({openAlert(7, "Hay"), openAlert(8, "Cobar")}));
        service->reply("POST alerts/7/ack", 200, "{}");
        service->reply("GET sites/1", 200, R"({"site":{}})", 200);
        std::unique_ptr<MainWindow> window(openWindow());
        const QList<QWidget *> rows =
            ack ? listWidgets(alertsList(window.get())) : listWidgets(sitesList(window.get()));
        QPointer<QWidget> running = rows.at(0);
        QPointer<QWidget> other = rows.at(1);

        // Looked at while the redraw's last reply is awaited, still inside the row's handler.
        bool runningAliveInRedraw = false;
        bool otherGoneInRedraw = false;
        bool runningTakenOut = false;
        if (ack) {
            service->reply("GET alerts", 200, alertsBody({openAlert(8, "Cobar")}), 100);
            whenRequested(*service, "GET alerts", [&] {
                runningAliveInRedraw = running;
                otherGoneInRedraw = !other;
                runningTakenOut = alertsList(window.get())->indexOf(running) < 0;
            });
            clickFromEventLoop(ackButton(running));
        } else {
            whenRequested(*service, "GET sites/1", [&] {
                findButton(window.get(), "Refresh")->click();
                runningAliveInRedraw = running;
                otherGoneInRedraw = !other;
                runningTakenOut = sitesList(window.get())->indexOf(running) < 0;
            });
            ModalDriver modals({[](QWidget *modal) { modal->close(); }});
            clickFromEventLoop(static_cast<QPushButton *>(running.data()));
        }

        QVERIFY(runningAliveInRedraw);
        QVERIFY(otherGoneInRedraw);
        QVERIFY(runningTakenOut);
        settle();
        QVERIFY(!running);
        QCOMPARE(listWidgets(sitesList(window.get())).size(), 2);
        QCOMPARE(listWidgets(alertsList(window.get())).size(), ack ? 1 : 2);
    }

    // An "Ack" clicked while another "Ack" waits for its reply.
    void ackDuringAck()
    {
        service->reply("GET alerts", 200, alertsBody({openAlert(7, "Cobar"), openAlert(9, "Hay")}));
        service->reply("POST alerts/7/ack", 200, "{}", 400);
        service->reply("POST alerts/9/ack", 200, "{}");
        std::unique_ptr<MainWindow> window(openWindow());
        const QList<QWidget *> rows = listWidgets(alertsList(window.get()));
        QPointer<QPushButton> second = ackButton(rows.at(1));
        service->clearRequests();

        whenRequested(*service, "POST alerts/7/ack", [&] { second->click(); });
        ackButton(rows.at(0))->click();
        settle();

        QCOMPARE(service->routes(),
                 (QStringList{"POST alerts/7/ack", "POST alerts/9/ack", "GET summary", "GET sites",
                              "GET alerts", "GET summary", "GET sites", "GET alerts"}));
        QCOMPARE(alertSites(window.get()), (QStringList{"Cobar", "Hay"}));
        QCOMPARE(window->findChildren<QPushButton *>("link").size(), 2);
        QVERIFY(!second); // drawn over by the redraw
    }

    // Sign out, or close the window, while a redraw or an "Ack" waits for the service.
    void windowGoesDuringWait_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("slowRoute");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("logoutDelayMs");

        for (const QString trigger : {"Refresh", "Ack"}) {
            const QStringList slowRoutes = trigger == "Ack"
                                               ? QStringList{"POST alerts/7/ack", "GET summary", "GET alerts"}
                                               : QStringList{"GET summary", "GET sites", "GET alerts"};
            for (const QString &slowRoute : slowRoutes) {
                const QByteArray row = (trigger + ", slow " + slowRoute).toUtf8();
                QTest::addRow("%s, sign out", row.constData()) << trigger << slowRoute << "sign out" << 0;
                // The page's reply comes in while the logout still waits.
                QTest::addRow("%s, slower sign out", row.constData())
                    << trigger << slowRoute << "sign out" << 700;
                QTest::addRow("%s, close", row.constData()) << trigger << slowRoute << "close" << 0;
            }
        }
    }

    void windowGoesDuringWait()
    {
        QFETCH(QString, trigger);
        QFETCH(QString, slowRoute);
        QFETCH(QString, action);
        QFETCH(int, logoutDelayMs);

        const QMap<QString, QByteArray> bodies{{"GET summary", "{}"},
                                               {"GET sites", sitesBody({site(1, "Hay")})},
                                               {"GET alerts", alertsBody({openAlert(7, "Cobar")})},
                                               {"POST alerts/7/ack", "{}"}};
        for (auto it = bodies.begin(); it != bodies.end(); ++it)
            service->reply(it.key(), 200, it.value());
        service->reply("POST auth/logout", 200, "{}", logoutDelayMs);
        QPointer<MainWindow> window = openWindow();
        window->setAttribute(Qt::WA_DeleteOnClose);
        QPushButton *start = trigger == "Ack" ? ackButton(listWidgets(alertsList(window)).first())
                                              : findButton(window, "Refresh");
        QPushButton *signOutButton = findButton(window, "Sign out");
        int requestsWhenDestroyed = -1;
        connect(window, &QObject::destroyed, this,
                [&] { requestsWhenDestroyed = service->requests().size(); });

        service->reply(slowRoute, 200, bodies.value(slowRoute), 300);
        whenRequested(*service, slowRoute, [&] {
            if (action == "sign out")
                signOutButton->click();
            else
                window->close();
        });
        start->click();
        settle();

        QVERIFY(!window);
        // A closed window lives on until its deferred deletion, which the next wait runs: the
        // request of that wait may reach the service just after. Nothing more may follow.
        QVERIFY(requestsWhenDestroyed > 0);
        QVERIFY2(service->requests().size() - requestsWhenDestroyed <= 1,
                 qPrintable(service->routes().join(", ")));
        QList<LoginWindow *> logins;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *login = dynamic_cast<LoginWindow *>(widget); login && login->isVisible())
                logins.append(login);
        }
        QCOMPARE(logins.size(), action == "sign out" ? 1 : 0);
    }

    // The detail dialog fetches the site while it is built, before it is modal.
    void siteCardWhileWindowGoes_data()
    {
        QTest::addColumn<bool>("signOut");
        QTest::addColumn<int>("logoutDelayMs");
        QTest::newRow("sign out") << true << 0;
        QTest::newRow("sign out answered after the site") << true << 700;
        QTest::newRow("close") << false << 0;
    }

    void siteCardWhileWindowGoes()
    {
        QFETCH(bool, signOut);
        QFETCH(int, logoutDelayMs);
        service->reply("GET sites", 200, sitesBody({site(1, "Hay")}));
        service->reply("GET sites/1", 200, R"({"site":{"location":"Hay"}})", 300);
        service->reply("POST auth/logout", 200, "{}", logoutDelayMs);
        QPointer<MainWindow> window = openWindow();
        window->setAttribute(Qt::WA_DeleteOnClose);
        QPushButton *signOutButton = findButton(window, "Sign out");
        auto *card = static_cast<QPushButton *>(listWidgets(sitesList(window)).first());

        ModalDriver modalWatch({}, [](QWidget *modal) { modal->close(); });
        whenRequested(*service, "GET sites/1", [&] {
            if (signOut)
                signOutButton->click();
            else
                window->close();
        });
        card->click();
        modalWatch.stop();
        settle();

        QVERIFY(!window);
        QCOMPARE(modalWatch.openedCount(), 0);
    }
};

QTEST_MAIN(FleetPageTest)
#include "tst_fleetpage.moc"
