// What the Fleet and Analytics pages paint, pixel for pixel, against pictures of the same pages
// taken from the console as it looked when the site lists were still plain layouts of widgets.
// The windows run with the application's theme, at a fixed size, over a fixed fleet.
//
// To take the pictures anew: KORVEX_WRITE_LOOKS=1 tst_pagelook (writes them into tests/looks/).

#include "fakeservice.h"
#include "testhelpers.h"

#include "app/theme.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

#include <memory>

namespace {

// One hundred sites of every kind the card draws: online and not, with and without a battery.
QByteArray sitesBody(int count)
{
    QJsonArray sites;
    for (int i = 0; i < count; ++i) {
        // Every third site, starting with i = 0, has no battery. Those sites get kind "Solar",
        // bess_kwh 0 and soh 0. The others get soh from 95.5 down in steps of 0.3, e.g. i = 1
        // gives 95.5 and i = 8 gives 95.2.
        const bool battery = i % 3 != 0;
        QJsonObject site{{"id", i + 1},
                         {"name", QStringLiteral("Site %1").arg(i + 1)},
                         {"status", i % 11 ? "online" : "offline"},
                         {"location", QStringLiteral("Town %1").arg(i % 97)},
                         {"kind", battery ? "Solar + BESS" : "Solar"},
                         {"dc_kw", 1500 + 10 * (i % 50)},
                         {"bess_kwh", battery ? 4000 : 0},
                         {"soh", battery ? 95.5 - (i % 7) * 0.3 : 0},
                         {"pr_24h", 0.8 + (i % 10) * 0.01},
                         {"max_temp_24h", 38 + i % 9}};
        // For i below 400 the AC power is simply 900 + i (Site 1 shows 900), and soc cycles
        // through 40 to 89.
        site.insert("latest", QJsonObject{{"ac_kw", 900 + i % 400}, {"soc", 40 + i % 50}});
        sites.append(site);
    }
    return compactJson({{"sites", sites}});
}

QByteArray alertsBody()
{
    // The timestamp follows the clock at the moment init builds the body, always 300 seconds
    // earlier, rather than a fixed instant.
    const double fiveMinutesAgo = double(QDateTime::currentSecsSinceEpoch() - 300);
    QJsonArray alerts;
    const char *const severities[] = {"critical", "warning", "info"};
    // One alert per severity; only the third ("info") is marked acked.
    for (int i = 0; i < 3; ++i) {
        alerts.append(QJsonObject{{"id", i + 1},
                                  {"severity", severities[i]},
                                  {"site_name", QStringLiteral("Site %1").arg(i + 1)},
                                  {"message", "Battery temperature 47.2 °C is above the warning level"},
                                  {"ts", fiveMinutesAgo},
                                  {"acked", i == 2 ? 1 : 0}});
    }
    return compactJson({{"alerts", alerts}});
}

// The scroll area around the list named `name` (a layout or a widget).
QScrollArea *scrollAreaOf(QWidget *window, const char *name)
{
    // The name may belong to a layout, which is no widget, so the search starts at its parent
    // widget and climbs until a QScrollArea. It yields null if the name is not found or no scroll
    // area encloses it.
    QObject *list = window->findChild<QObject *>(QLatin1String(name));
    auto *layout = qobject_cast<QLayout *>(list);
    QWidget *widget = layout ? layout->parentWidget() : qobject_cast<QWidget *>(list);
    while (widget && !qobject_cast<QScrollArea *>(widget))
        widget = widget->parentWidget();
    return qobject_cast<QScrollArea *>(widget);
}

QString looksDir()
{
    // KORVEX_LOOKS_DIR is a preprocessor macro, so the folder is fixed when the test is built.
    return QStringLiteral(KORVEX_LOOKS_DIR);
}

} // namespace

class PageLookTest : public QObject
{
    Q_OBJECT

  private:
    // Both are rebuilt for every data row in init and released in cleanup. base is made from the
    // service's API base.
    std::unique_ptr<FakeService> service;
    std::unique_ptr<ApiBaseOverride> base;

    // Paints the window as the screen would show it now.
    static QImage picture(QWidget *window)
    {
        // Posted events and deferred deletions are flushed before the grab, so the picture shows
        // widgets already laid out or replaced. Converting to RGB32 makes every picture use the
        // same pixel format as the stored ones.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    // Compares `actual` with the stored picture `name`, or stores it when asked to.
    static void compareWithLook(const QImage &actual, const QString &name)
    {
        const QString path = looksDir() + QLatin1Char('/') + name + QStringLiteral(".png");
        // In write mode the picture is stored and nothing is compared, so such a run passes
        // whenever saving succeeds.
        if (qEnvironmentVariableIsSet("KORVEX_WRITE_LOOKS")) {
            QDir().mkpath(looksDir());
            QVERIFY(actual.save(path));
            return;
        }
        const QImage expected = QImage(path).convertToFormat(QImage::Format_RGB32);
        QVERIFY2(!expected.isNull(), qPrintable("no picture " + path));
        // The pixel loop below reads both images at the same coordinates, so it relies on the
        // sizes having been checked equal here.
        QCOMPARE(actual.size(), expected.size());
        // There is no tolerance: a single differing pixel fails the row. This run's picture is
        // left in the temp folder for inspection.
        int differing = 0;
        for (int y = 0; y < actual.height(); ++y) {
            for (int x = 0; x < actual.width(); ++x)
                differing += actual.pixel(x, y) != expected.pixel(x, y);
        }
        if (differing > 0) {
            const QString saved = QDir::temp().filePath(name + QStringLiteral("-actual.png"));
            actual.save(saved);
            QFAIL(qPrintable(QStringLiteral("%1 pixels differ from %2 (this run's picture: %3)")
                                 .arg(differing)
                                 .arg(path, saved)));
        }
    }

  private Q_SLOTS:
    void initTestCase()
    {
        installFontFallback();
        // The style sheet is set once for the whole run, so every window paints with the
        // application's theme.
        qApp->setStyleSheet(appStyleSheet());
    }

    void init()
    {
        // Each data row gets a fresh service and fresh canned replies.
        service = std::make_unique<FakeService>();
        base = std::make_unique<ApiBaseOverride>(service->apiBase());
        service->reply("GET me", 200, R"({"user":{"org":"Acme Energy"}})");
        service->reply("GET summary", 200,
                       R"({"power_kw":91234,"sites_online":91,"sites_total":100,"active_alerts":2,)"
                       R"("avg_soh":94.4,"energy_today_mwh":512.3,"co2_avoided_t":210.9})");
        service->reply("GET sites", 200, sitesBody(100));
        service->reply("GET alerts", 200, alertsBody());
        QJsonObject analytics{{"alerts", QJsonObject{{"critical", 1}, {"warning", 1}}},
                              {"avg_pr", 0.84},
                              {"avg_soh", 94.4},
                              {"avg_degradation_7d", 0.3},
                              {"energy_today_mwh", 512.3},
                              {"co2_today_t", 210.9}};
        // The per-site analytics list is the same 100 sites, parsed back from sitesBody.
        analytics.insert("sites", QJsonDocument::fromJson(sitesBody(100)).object().value("sites"));
        service->reply("GET analytics", 200, compactJson(analytics));
        service->reply("GET ai/insights", 200,
                       R"({"source":"auto","summary":"The fleet runs well.","suggestions":["Check Site 3."]})");
    }

    void cleanup()
    {
        // Windows are deleted before the override and the service, so no window outlives the
        // service it talks to.
        deleteConsoleWindows();
        base.reset();
        service.reset();
    }

    // Each page at the top of its list and scrolled into it by a part of a card.
    void looksAsBefore_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QByteArray>("list");
        // A scrolledBy of -1 means the bottom of the list; 0 means the top.
        QTest::addColumn<int>("scrolledBy");
        QTest::newRow("fleet, top") << 0 << QByteArray("sitesList") << 0;
        QTest::newRow("fleet, scrolled") << 0 << QByteArray("sitesList") << 2345;
        QTest::newRow("fleet, end") << 0 << QByteArray("sitesList") << -1;
        QTest::newRow("analytics, top") << 1 << QByteArray("perSiteList") << 0;
        QTest::newRow("analytics, scrolled") << 1 << QByteArray("perSiteList") << 2345;
        QTest::newRow("analytics, end") << 1 << QByteArray("perSiteList") << -1;
    }

    void looksAsBefore()
    {
        QFETCH(int, tab);
        QFETCH(QByteArray, list);
        QFETCH(int, scrolledBy);

        auto *window = new MainWindow;
        // A fixed size keeps the grabbed pictures the same size as the stored ones.
        window->resize(1180, 760);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        if (tab == 1) {
            KORVEX_REQUIRE_BUTTON(analyticsTab, window, "Analytics");
            analyticsTab->click();
        }
        // This grab's image is thrown away; flushing and painting once gives the scroll bar its
        // real range before setValue.
        picture(window); // lets the scroll areas take their size
        QScrollArea *scrollArea = scrollAreaOf(window, list.constData());
        QVERIFY(scrollArea);
        QScrollBar *bar = scrollArea->verticalScrollBar();
        // QScrollBar clamps any value to its range, so a row asking for 2345 would silently land
        // lower on a short list.
        bar->setValue(scrolledBy < 0 ? bar->maximum() : scrolledBy);
        // This check guards against that clamping: the "scrolled" rows really sit 2345 pixels
        // down, and "end" differs from them.
        QVERIFY(bar->maximum() > 2345);
        // The data tag names the picture, e.g. "fleet, top" becomes "fleet-top.png" in the looks
        // folder.
        compareWithLook(picture(window), QString::fromLatin1(QTest::currentDataTag()).replace(", ", "-"));
    }
};

QTEST_MAIN(PageLookTest)
#include "tst_pagelook.moc"
