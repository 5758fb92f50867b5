// The Analytics page's figures: KPI tiles, per-site rows, the insights badge and suggestions.
#include "analyticspage.h"

#include <QApplication>
#include <QGridLayout>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

#include <optional>

using namespace AnalyticsPage;

class AnalyticsTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Qt Test calls this after every test function and after each data row, so windows left by one
    // row never reach the next one.
    void cleanup()
    {
        // Sign-out leaves a sign-in window behind, and a failed check may leave a main window.
        deleteConsoleWindows();
    }

    // Each row sets the status and body of the analytics reply, then names one tile and the text
    // and colour that tile must show. Across the rows, a JSON null shows as a dash, a missing key
    // shows as zero, and a string is not read as a number.
    void kpiFigures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("colour");

        // Null and absent differ: null gives "–" where absent gives "0.00". The quoted "0.9" also
        // gives "0.00", so text is never converted.
        QTest::newRow("avg_pr null") << 200 << QByteArray(R"({"avg_pr": null})") << "Avg PR"
                                     << "–" << green;
        QTest::newRow("avg_pr absent") << 200 << QByteArray("{}") << "Avg PR"
                                       << "0.00" << green;
        QTest::newRow("avg_pr present") << 200 << QByteArray(R"({"avg_pr": 0.8234})") << "Avg PR"
                                        << "0.82" << green;
        QTest::newRow("avg_pr a string") << 200 << QByteArray(R"({"avg_pr": "0.9"})") << "Avg PR"
                                         << "0.00" << green;
        QTest::newRow("avg_soh null") << 200 << QByteArray(R"({"avg_soh": null})") << "Avg SoH"
                                      << "– %" << neutral;
        QTest::newRow("avg_soh absent") << 200 << QByteArray("{}") << "Avg SoH"
                                        << "0.0 %" << neutral;
        QTest::newRow("avg_soh present") << 200 << QByteArray(R"({"avg_soh": 97.26})") << "Avg SoH"
                                         << "97.3 %" << neutral;
        // The degradation tile puts a "-" in front of the formatted figure. The threshold is
        // strictly above 0.5: 0.5 stays neutral, 0.51 turns amber. A negative input keeps its own
        // sign after the added one, so -0.2 shows "--0.20 %".
        QTest::newRow("degradation 0.5")
            << 200 << QByteArray(R"({"avg_degradation_7d": 0.5})") << "7d degradation"
            << "-0.50 %" << neutral;
        QTest::newRow("degradation 0.51")
            << 200 << QByteArray(R"({"avg_degradation_7d": 0.51})") << "7d degradation"
            << "-0.51 %" << amber;
        QTest::newRow("degradation -0.2")
            << 200 << QByteArray(R"({"avg_degradation_7d": -0.2})") << "7d degradation"
            << "--0.20 %" << neutral;
        // Energy keeps one decimal and no thousands separator: 12345.67 rounds to "12345.7 MWh",
        // not "12,345.7".
        QTest::newRow("energy, no grouping")
            << 200 << QByteArray(R"({"energy_today_mwh": 12345.67})") << "Energy today"
            << "12345.7 MWh" << neutral;
        QTest::newRow("co2") << 200 << QByteArray(R"({"co2_today_t": 3.14})") << "CO2 today"
                             << "3.1 t" << neutral;
        // The tile adds up all three kinds: 0 + 3 + 2 = 5, and 2 + 4 + 7 = 13. It is amber in the
        // rows where critical is above zero, and neutral when critical is 0.
        QTest::newRow("alerts without critical")
            << 200 << QByteArray(R"({"alerts": {"critical": 0, "warning": 3, "info": 2}})") << "Open alerts"
            << "5" << neutral;
        QTest::newRow("alerts with critical")
            << 200 << QByteArray(R"({"alerts": {"critical": 1, "warning": 0, "info": 0}})") << "Open alerts"
            << "1" << amber;
        QTest::newRow("alerts all kinds")
            << 200 << QByteArray(R"({"alerts": {"critical": 2, "warning": 4, "info": 7}})") << "Open alerts"
            << "13" << amber;
        QTest::newRow("alerts absent") << 200 << QByteArray("{}") << "Open alerts"
                                       << "0" << neutral;
        // A 500 status whose body is still a JSON object is read like a 200: avg_pr 0.9 shows
        // "0.90".
        QTest::newRow("error status with an object") << 500 << QByteArray(R"({"avg_pr": 0.9})") << "Avg PR"
                                                     << "0.90" << green;
    }

    // The caption is compared as well as the value and colour. A lookup that lands on another
    // tile, or on one with an empty caption, then fails at the first check rather than later.
    void kpiFigures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, caption);
        QFETCH(QString, value);
        QFETCH(QString, colour);

        AnalyticsPageOn fixture(QStringLiteral("GET analytics"), body, status);
        MainWindow &window = *fixture.window;

        const ShownKpi kpi = kpiWithCaption(window, caption);
        QCOMPARE(kpi.caption, caption);
        QCOMPARE(kpi.value, value);
        QCOMPARE(kpi.colour, colour);
    }

    // Tiles are placed in reading order: the tile at index i sits at row i / 3, column i % 3. So
    // "Energy today" at index 3 is at row 1, column 0, and "Open alerts" at index 5 is at row 1,
    // column 2.
    void kpisFillTwoRowsOfThree()
    {
        AnalyticsPageOn fixture(QStringLiteral("GET analytics"), fullAnalytics);
        MainWindow &window = *fixture.window;

        const QStringList expected = {QStringLiteral("Avg PR"),         QStringLiteral("Avg SoH"),
                                      QStringLiteral("7d degradation"), QStringLiteral("Energy today"),
                                      QStringLiteral("CO2 today"),      QStringLiteral("Open alerts")};
        auto *grid = window.findChild<QGridLayout *>(QStringLiteral("analyticsKpis"));
        // The grid holds exactly the six tiles. A stray item would shift the positions checked
        // below.
        QCOMPARE(grid->count(), expected.size());
        const QList<ShownKpi> kpis = shownKpis(window);
        for (int i = 0; i < expected.size(); ++i) {
            int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
            grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
            QCOMPARE(row, i / 3);
            QCOMPARE(column, i % 3);
            QCOMPARE(kpis.at(i).caption, expected.at(i));
        }
        // With the full reply, energy and CO2 keep one decimal and the alert count is a whole
        // number.
        QCOMPARE(kpiWithCaption(window, QStringLiteral("Energy today")).value, QStringLiteral("12.3 MWh"));
        QCOMPARE(kpiWithCaption(window, QStringLiteral("CO2 today")).value, QStringLiteral("5.7 t"));
        QCOMPARE(kpiWithCaption(window, QStringLiteral("Open alerts")).value, QStringLiteral("2"));
    }

    // These are four ways a reply can fail: a 500 with no body, truncated JSON, a top-level array
    // instead of an object, and no server at all.
    void failedRepliesShowZeros_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        QTest::newRow("error without a body") << true << 500 << QByteArray();
        QTest::newRow("unparsable body") << true << 200 << QByteArray("{\"avg_pr\": ");
        QTest::newRow("array body") << true << 200 << QByteArray(R"([{"avg_pr": 0.9}])");
        QTest::newRow("no connection") << false << 0 << QByteArray();
    }

    void failedRepliesShowZeros()
    {
        QFETCH(bool, reachable);
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        FakeService service;
        ApiBaseOverride base(service.apiBase());
        // Both routes get the same failing reply, so the KPI tiles, the site list and the insights
        // all have to cope with it at once.
        service.reply(QStringLiteral("GET analytics"), status, body);
        service.reply(QStringLiteral("GET ai/insights"), status, body);
        MainWindow window;
        // This second override is made after the window is built, so the Analytics click uses it.
        // In the no-connection row, the requests go to a closed origin.
        ApiBaseOverride unreachable(reachable ? service.apiBase()
                                              : FakeService::closedOrigin() + QStringLiteral("/api/tessary"));
        click(window, QStringLiteral("Analytics"));

        QStringList values, colours;
        const QList<ShownKpi> kpis = shownKpis(window);
        for (const ShownKpi &kpi : kpis) {
            values.append(kpi.value);
            colours.append(kpi.colour);
        }
        // Every tile falls back to zero. Degradation shows "-0.00 %" because the minus sign is put
        // before the formatted 0.00. Avg PR stays green while the rest are neutral.
        QCOMPARE(values, (QStringList{"0.00", "0.0 %", "-0.00 %", "0.0 MWh", "0.0 t", "0"}));
        QCOMPARE(colours, (QStringList{green, neutral, neutral, neutral, neutral, neutral}));
        QVERIFY(siteRows(window).isEmpty());
        // With no usable insights, the badge reads "auto", the summary is empty and no suggestion
        // labels are made.
        QCOMPARE(labelNamed(window, QStringLiteral("insightsSource"))->text(), QStringLiteral("auto"));
        QCOMPARE(labelNamed(window, QStringLiteral("insightsSummary"))->text(), QString());
        QVERIFY(suggestionLabels(window).isEmpty());
    }

    // Each row gives one site object and the texts and colours of its three figures, in order PR,
    // SoH and temperature. PR keeps two decimals (0.8149 gives "0.81"), and SoH and temperature
    // keep one (98.44 gives "98.4", 51.26 gives "51.3"). Temperature turns amber from 44.0 up,
    // while 43.9 stays neutral. Null gives "–" and a missing key gives zero.
    void siteRowFigures_data()
    {
        QTest::addColumn<QByteArray>("site");
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QStringList>("colours");

        QTest::newRow("44.0 is hot") << QByteArray(
                                            R"({"pr_24h": 0.8149, "soh": 98.44, "max_temp_24h": 44.0})")
                                     << QStringList{"0.81", "98.4", "44.0"}
                                     << QStringList{neutral, neutral, amber};
        QTest::newRow("43.9 is not") << QByteArray(R"({"pr_24h": 0.8, "soh": 97, "max_temp_24h": 43.9})")
                                     << QStringList{"0.80", "97.0", "43.9"}
                                     << QStringList{neutral, neutral, neutral};
        QTest::newRow("well above") << QByteArray(R"({"pr_24h": 0.7, "soh": 90.06, "max_temp_24h": 51.26})")
                                    << QStringList{"0.70", "90.1", "51.3"}
                                    << QStringList{neutral, neutral, amber};
        QTest::newRow("temperature null")
            << QByteArray(R"({"pr_24h": 0.8, "soh": 97, "max_temp_24h": null})")
            << QStringList{"0.80", "97.0", "–"} << QStringList{neutral, neutral, neutral};
        QTest::newRow("all three null")
            << QByteArray(R"({"pr_24h": null, "soh": null, "max_temp_24h": null})")
            << QStringList{"–", "–", "–"} << QStringList{neutral, neutral, neutral};
        QTest::newRow("all three absent") << QByteArray("{}") << QStringList{"0.00", "0.0", "0.0"}
                                          << QStringList{neutral, neutral, neutral};
    }

    void siteRowFigures()
    {
        QFETCH(QByteArray, site);
        QFETCH(QStringList, values);
        QFETCH(QStringList, colours);

        // The site object is wrapped as the only element of "sites", so exactly one row is
        // expected.
        AnalyticsPageOn fixture(QStringLiteral("GET analytics"), "{\"sites\": [" + site + "]}");
        MainWindow &window = *fixture.window;

        const QList<QWidget *> rows = siteRows(window);
        QCOMPARE(rows.size(), 1);
        const QList<ShownFigure> figures = figuresOf(rows.first());
        QCOMPARE(figures.size(), 3);
        for (int i = 0; i < figures.size(); ++i) {
            QCOMPARE(figures.at(i).value, values.at(i));
            QCOMPARE(figures.at(i).colour, colours.at(i));
        }
    }

    // Site names and details are shown as plain text, so markup such as "<b>Dune</b>" appears
    // literally. The details line joins location and kind with " · ".
    void siteRowsShowNamesAsText()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        service.reply(QStringLiteral("GET analytics"), 200, R"({"sites": [
            {"name": "Karoo North", "location": "Beaufort West", "kind": "Solar + BESS"},
            {"name": "<b>Dune</b> & Co", "location": "<i>Upington</i>", "kind": "BESS"}]})");
        MainWindow window;
        // The window is shown and exposed before the rows are checked, because y() below depends
        // on a real layout pass.
        window.show();
        click(window, QStringLiteral("Analytics"));
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        const QList<QWidget *> rows = siteRows(window);
        QCOMPARE(rows.size(), 2);
        // Each site row is a widget named "card", here checked on the first row.
        QCOMPARE(rows.at(0)->objectName(), QStringLiteral("card"));

        const QStringList names = {QStringLiteral("Karoo North"), QStringLiteral("<b>Dune</b> & Co")};
        const QStringList details = {QStringLiteral("Beaufort West · Solar + BESS"),
                                     QStringLiteral("<i>Upington</i> · BESS")};
        for (int i = 0; i < rows.size(); ++i) {
            auto *name = rows.at(i)->findChild<QLabel *>(QStringLiteral("siteName"));
            auto *where = rows.at(i)->findChild<QLabel *>(QStringLiteral("siteDetails"));
            QCOMPARE(name->text(), names.at(i));
            QCOMPARE(name->textFormat(), Qt::PlainText);
            QCOMPARE(where->text(), details.at(i));
            QCOMPARE(where->textFormat(), Qt::PlainText);

            const QList<ShownFigure> figures = figuresOf(rows.at(i));
            QCOMPARE(figures.size(), 3);
            const QStringList captions = {QStringLiteral("PR"), QStringLiteral("SoH"), QStringLiteral("°C")};
            for (int f = 0; f < figures.size(); ++f) {
                QCOMPARE(figures.at(f).caption, captions.at(f));
                // Every figure is a fixed 52 pixels wide, whatever its text, so the columns line
                // up from row to row.
                QCOMPARE(figures.at(f).width, 52);
            }
        }

        // Few rows sit at the top.
        QCOMPARE(perSiteList(window)->count(), 2);
        QCOMPARE(rows.at(0)->y(), 0);
    }

    // Past what a layout can hold (some 7,600 rows) each row keeps its own place, and the list
    // ends with the last site's row; a Refresh leaves the list where it was scrolled.
    void manySiteRows_data()
    {
        // Both counts are past the size named above, and 50000 is far past it, so placing the rows
        // cannot depend on one layout holding them all.
        QTest::addColumn<int>("count");
        QTest::newRow("8000 rows") << 8000;
        QTest::newRow("50000 rows") << 50000;
    }

    // Sites are named "Site 1" to "Site N", so a row at list index i must read "Site i+1". A row
    // showing another site's name means a row was reused with the wrong data.
    void manySiteRows()
    {
        QFETCH(int, count);
        QJsonArray sites;
        for (int i = 1; i <= count; ++i)
            sites.append(QJsonObject{{"name", "Site " + QString::number(i)}, {"pr_24h", 0.8}});
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        service.reply(QStringLiteral("GET analytics"), 200, compactJson({{"sites", sites}}));
        MainWindow window;
        window.show();
        // The window is exposed before the click, so the scroll area has a real viewport and its
        // scroll bar a real maximum.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        click(window, QStringLiteral("Analytics"));
        RowList *list = perSiteList(window);
        QCOMPARE(list->count(), count);
        // The list sits two levels below the scroll area, which this cast checks before the scroll
        // bar is used.
        auto *scrollArea = qobject_cast<QScrollArea *>(list->parentWidget()->parentWidget());
        QVERIFY(scrollArea);
        QScrollBar *bar = scrollArea->verticalScrollBar();

        // The view is scrolled to the middle and then to the end. After each move, every row in
        // siteRows must name its own index and lie wholly below the one before.
        for (const int value : {bar->maximum() / 2, bar->maximum()}) {
            bar->setValue(value);
            QCoreApplication::processEvents();
            const QList<QWidget *> rows = siteRows(window);
            QVERIFY(!rows.isEmpty());
            int previousBottom = -1;
            for (QWidget *row : rows) {
                const int index = list->indexOf(row);
                QCOMPARE(row->findChild<QLabel *>(QStringLiteral("siteName"))->text(),
                         "Site " + QString::number(index + 1));
                // geometry().bottom() is y + height - 1, so y() > previousBottom means the rows
                // touch at most and never overlap.
                QVERIFY(row->y() > previousBottom);
                previousBottom = row->geometry().bottom();
            }
        }
        QCOMPARE(siteRows(window).last()->findChild<QLabel *>(QStringLiteral("siteName"))->text(),
                 "Site " + QString::number(count));
        // The last row ends exactly at the list's height: its bottom + 1 equals list->height(), so
        // there is no gap after the last site.
        QCOMPARE(siteRows(window).last()->geometry().bottom() + 1, list->height());

        // Scrolling to a third and then pressing Refresh must leave the scroll bar at the same
        // value, not jump back to the top.
        const int scrolledTo = bar->maximum() / 3;
        bar->setValue(scrolledTo);
        click(window, QStringLiteral("Refresh"));
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), scrolledTo);
    }

    // These are three reply shapes that hold no site list: the key missing, an empty array, and an
    // object in place of an array.
    void noSiteRows_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("sites absent") << QByteArray(R"({"avg_pr": 0.8})");
        QTest::newRow("sites empty") << QByteArray(R"({"sites": []})");
        QTest::newRow("sites not a list") << QByteArray(R"({"sites": {"name": "Karoo North"}})");
    }

    void noSiteRows()
    {
        QFETCH(QByteArray, body);

        FakeService service;
        ApiBaseOverride base(service.apiBase());
        // The one-time reply serves the first visit, which shows one row. The Refresh then gets
        // the body under test, and it must empty the list rather than keep the earlier row.
        service.replyOnce(QStringLiteral("GET analytics"), answer(fullAnalytics));
        service.reply(QStringLiteral("GET analytics"), 200, body);
        MainWindow window;
        click(window, QStringLiteral("Analytics"));
        QCOMPARE(siteRows(window).size(), 1);

        click(window, QStringLiteral("Refresh"));
        QCOMPARE(perSiteList(window)->count(), 0);
        QVERIFY(siteRows(window).isEmpty());
    }

    // The badge reads "AI powered" only for the exact source "tuvo". "Tuvo", an empty source and a
    // missing source all read "auto". The summary is shown as sent, markup included, and is empty
    // when the key is missing.
    void insightsBadgeAndSummary_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("badge");
        QTest::addColumn<QString>("summary");

        QTest::newRow("tuvo") << QByteArray(R"({"source": "tuvo", "summary": "All sites nominal."})")
                              << "AI powered"
                              << "All sites nominal.";
        QTest::newRow("Tuvo") << QByteArray(R"({"source": "Tuvo", "summary": "All sites nominal."})")
                              << "auto"
                              << "All sites nominal.";
        QTest::newRow("empty source")
            << QByteArray(R"({"source": "", "summary": "Two sites lag."})") << "auto"
            << "Two sites lag.";
        QTest::newRow("source absent") << QByteArray(R"({"summary": "<b>Two</b> sites lag."})") << "auto"
                                       << "<b>Two</b> sites lag.";
        QTest::newRow("summary absent") << QByteArray(R"({"source": "tuvo"})") << "AI powered"
                                        << "";
    }

    void insightsBadgeAndSummary()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, badge);
        QFETCH(QString, summary);

        // Only the insights reply is set here, so the analytics figures play no part in what this
        // checks.
        AnalyticsPageOn fixture(QStringLiteral("GET ai/insights"), body);
        MainWindow &window = *fixture.window;

        QCOMPARE(labelNamed(window, QStringLiteral("insightsSource"))->text(), badge);
        QCOMPARE(labelNamed(window, QStringLiteral("insightsSummary"))->text(), summary);
    }

    void suggestionsReplacedOnRedraw()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        // Two one-time replies are queued in order. The visit gets three suggestions and the
        // Refresh gets two.
        service.replyOnce(
            QStringLiteral("GET ai/insights"),
            answer(R"({"suggestions": ["Clean panels at Karoo North", "Check inverter 3", "Rebalance"]})"));
        service.replyOnce(QStringLiteral("GET ai/insights"),
                          answer(R"({"suggestions": ["Schedule BESS service", "Review curtailment"]})"));
        MainWindow window;

        click(window, QStringLiteral("Analytics"));
        QStringList shown;
        for (QLabel *label : suggestionLabels(window))
            shown.append(label->text());
        QCOMPARE(shown, (QStringList{marker + "Clean panels at Karoo North", marker + "Check inverter 3",
                                     marker + "Rebalance"}));

        click(window, QStringLiteral("Refresh"));
        shown.clear();
        for (QLabel *label : suggestionLabels(window))
            shown.append(label->text());
        // Exactly two labels remain after the Refresh. The new list replaces the old one rather
        // than being added to it.
        QCOMPARE(shown, (QStringList{marker + "Schedule BESS service", marker + "Review curtailment"}));
    }

    // A redraw shows the new reply in the rows in view before it waits for the insights: the
    // same rows, filled anew, an amber figure back to neutral and a neutral one amber. The old
    // suggestions go as it replaces them.
    void redrawFillsTheRowsInViewAnew()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        // This builds an analytics body with two named sites and their temperatures, using arg()
        // to fill in the placeholders %1 to %4.
        const auto twoSites = [](const char *first, double firstTemp, const char *second, double secondTemp) {
            return QStringLiteral(R"({"sites": [{"name": "%1", "max_temp_24h": %2},
                                                {"name": "%3", "max_temp_24h": %4}]})")
                .arg(QLatin1String(first))
                .arg(firstTemp)
                .arg(QLatin1String(second))
                .arg(secondTemp)
                .toUtf8();
        };
        // Before the Refresh, "Hot" at 45 is above the 44.0 threshold and shows amber, while
        // "Cool" at 40 is neutral.
        service.reply(QStringLiteral("GET analytics"), 200, twoSites("Hot", 45, "Cool", 40));
        service.reply(QStringLiteral("GET ai/insights"), 200, R"({"suggestions": ["Check inverter 3"]})");
        MainWindow window;
        window.show();
        click(window, QStringLiteral("Analytics"));
        const QList<QWidget *> oldRows = siteRows(window);
        // A QPointer becomes null when its label is destroyed. This lets the test see later that
        // the Refresh deleted the old suggestion.
        const QPointer<QLabel> oldSuggestion = suggestionLabels(window).value(0);
        QCOMPARE(oldRows.size(), 2);
        QVERIFY(oldSuggestion);
        QCOMPARE(figuresOf(oldRows.at(0)).at(2).colour, amber);
        QCOMPARE(figuresOf(oldRows.at(1)).at(2).colour, neutral);

        // The second replies swap the temperatures: the first row drops to 30 and turns neutral,
        // the second rises to 50 and turns amber.
        service.reply(QStringLiteral("GET analytics"), 200, twoSites("Now cool", 30, "Now hot", 50));
        service.reply(QStringLiteral("GET ai/insights"), 200, R"({"suggestions": ["Rebalance"]})", 100);
        QStringList namesWhileInsightsWait, coloursWhileInsightsWait;
        // This callback takes a snapshot of the row names and temperature colours at the moment
        // the insights request arrives. That is after the analytics reply has been drawn and
        // before the insights are in.
        whenRequested(service, QStringLiteral("GET ai/insights"), [&] {
            for (QWidget *row : siteRows(window)) {
                namesWhileInsightsWait.append(row->findChild<QLabel *>(QStringLiteral("siteName"))->text());
                coloursWhileInsightsWait.append(figuresOf(row).at(2).colour);
            }
        });
        clickFromEventLoop(findButton(&window, QStringLiteral("Refresh")));

        QCOMPARE(namesWhileInsightsWait, (QStringList{"Now cool", "Now hot"}));
        QCOMPARE(coloursWhileInsightsWait, (QStringList{neutral, amber}));
        // The rows after the Refresh are the very same widgets as before, filled again in place
        // rather than rebuilt.
        QCOMPARE(siteRows(window), oldRows);
        QVERIFY(!oldSuggestion);
        // Pending events run here before visibility and sizes are checked.
        QCoreApplication::processEvents();
        QWidget *row = siteRows(window).value(0);
        QLabel *suggestion = suggestionLabels(window).value(0);
        QVERIFY(row && suggestion);
        QVERIFY(row->isVisible() && suggestion->isVisible());
        // A refilled row is never shorter than its minimum size hint, so its new text is not
        // squeezed.
        QVERIFY(row->height() >= row->minimumSizeHint().height());
    }

    // Each row gives one element of "suggestions" and the text the label must render. Markup and
    // entities show literally, and a non-string element gives a label with no suggestion text.
    void suggestionShownAsText_data()
    {
        QTest::addColumn<QByteArray>("element");
        QTest::addColumn<QString>("shown");

        QTest::newRow("plain") << QByteArray(R"("Check inverter 3")") << "Check inverter 3";
        QTest::newRow("markup") << QByteArray(R"("<b>x</b>")") << "<b>x</b>";
        QTest::newRow("entities") << QByteArray("\"Tom & Jerry &amp; &#9650;\"")
                                  << "Tom & Jerry &amp; &#9650;";
        QTest::newRow("not a string") << QByteArray("42") << "";
    }

    void suggestionShownAsText()
    {
        QFETCH(QByteArray, element);
        QFETCH(QString, shown);

        AnalyticsPageOn fixture(QStringLiteral("GET ai/insights"), "{\"suggestions\": [" + element + "]}");
        MainWindow &window = *fixture.window;

        const QList<QLabel *> labels = suggestionLabels(window);
        QCOMPARE(labels.size(), 1);
        QLabel *label = labels.first();
        // The label is rich text only so that the marker can keep its colour. The suggestion
        // inside it must therefore be escaped to stay plain.
        QCOMPARE(label->textFormat(), Qt::RichText);
        QVERIFY(label->wordWrap());
        // The green marker stays markup; the suggestion itself is text.
        QVERIFY(label->text().startsWith(marker));
        // Both sides are trimmed, so the "not a string" row compares "›" with "›" and does not
        // fail on a trailing space.
        QCOMPARE(rendered(label).trimmed(), QString(QStringLiteral("› ") + shown).trimmed());
    }
};

// QTEST_MAIN builds the application and runs every private slot in turn. The moc include is needed
// because a Q_OBJECT class is declared inside this .cpp file.
QTEST_MAIN(AnalyticsTest)
#include "tst_analytics.moc"
