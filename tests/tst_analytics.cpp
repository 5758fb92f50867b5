#include "fakeservice.h"
#include "testhelpers.h"

#include "ui/mainwindow.h"
#include "ui/rowlist.h"

#include <QtTest>

#include <optional>

#include <QApplication>
#include <QGridLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>

namespace {

const QString green = QStringLiteral("#00E58F");
const QString neutral = QStringLiteral("#E9F1EC");
const QString amber = QStringLiteral("#FFC24B");
const QString unavailable = QStringLiteral("The AI analyser is unavailable right now.");
const QString marker = QStringLiteral("<span style='color:#00E58F'>&#8250;</span>  ");

void click(QWidget &window, const QString &text)
{
    QPushButton *button = findButton(&window, text);
    QVERIFY2(button, qPrintable(text));
    button->click();
}

// The colour a label's style sheet gives its text ("color:#RRGGBB;").
QString colourOf(const QLabel *label)
{
    static const QRegularExpression colour(QStringLiteral("(?:^|;)color:(#[0-9A-Fa-f]{6});"));
    return colour.match(label->styleSheet()).captured(1);
}

// A main window switched to its Analytics page, against a fake service that answers `route`
// with `status` and `body`.
struct AnalyticsPageOn
{
    AnalyticsPageOn(const QString &route, const QByteArray &body, int status = 200)
        : base(service.apiBase())
    {
        service.reply(route, status, body);
        window.emplace();
        click(*window, QStringLiteral("Analytics"));
    }

    FakeService service;
    ApiBaseOverride base;
    std::optional<MainWindow> window;
};

struct ShownKpi
{
    QString caption;
    QString value;
    QString colour;
};

// The KPI cards as the grid holds them now, in the order they were placed.
QList<ShownKpi> shownKpis(MainWindow &window)
{
    QList<ShownKpi> result;
    auto *grid = window.findChild<QGridLayout *>(QStringLiteral("analyticsKpis"));
    for (int i = 0; i < grid->count(); ++i) {
        const QWidget *card = grid->itemAt(i)->widget();
        const auto *caption = card->findChild<QLabel *>(QStringLiteral("kpiCaption"));
        const auto *value = card->findChild<QLabel *>(QStringLiteral("kpiValue"));
        if (!caption || !value) {
            result.append({QStringLiteral("a card without its caption or value"), QString(), QString()});
            continue;
        }
        result.append({caption->text(), value->text(), colourOf(value)});
    }
    return result;
}

ShownKpi kpiWithCaption(MainWindow &window, const QString &caption)
{
    const QList<ShownKpi> kpis = shownKpis(window);
    for (const ShownKpi &kpi : kpis) {
        if (kpi.caption == caption)
            return kpi;
    }
    return {};
}

RowList *perSiteList(MainWindow &window)
{
    return window.findChild<RowList *>(QStringLiteral("perSiteList"));
}

// The site row cards that exist (those in or near the view), in list order.
QList<QWidget *> siteRows(MainWindow &window)
{
    return perSiteList(window)->builtRows();
}

struct ShownFigure
{
    QString caption;
    QString value;
    QString colour;
    int width = 0;
};

// A site row's figure columns, left to right.
QList<ShownFigure> figuresOf(QWidget *row)
{
    QList<ShownFigure> figures;
    QLayout *layout = row->layout();
    for (int i = 0; i < layout->count(); ++i) {
        QWidget *column = layout->itemAt(i)->widget();
        if (!column)
            continue;
        auto *caption = column->findChild<QLabel *>(QStringLiteral("figureCaption"));
        auto *value = column->findChild<QLabel *>(QStringLiteral("figureValue"));
        figures.append({caption->text(), value->text(), colourOf(value), column->width()});
    }
    return figures;
}

QList<QLabel *> suggestionLabels(MainWindow &window)
{
    QList<QLabel *> labels;
    auto *list = window.findChild<QVBoxLayout *>(QStringLiteral("insightsList"));
    for (int i = 0; i < list->count(); ++i)
        labels.append(qobject_cast<QLabel *>(list->itemAt(i)->widget()));
    return labels;
}

// What a rich-text label shows, as text.
QString rendered(const QLabel *label)
{
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

QLabel *labelNamed(MainWindow &window, const QString &name)
{
    return window.findChild<QLabel *>(name);
}

QLineEdit *questionEdit(MainWindow &window)
{
    return window.findChild<QLineEdit *>(QStringLiteral("questionEdit"));
}

QStringList analyticsRoutes(const FakeService &service)
{
    QStringList routes = service.routes();
    routes.removeIf([](const QString &route) {
        return route != QLatin1String("GET analytics") && route != QLatin1String("GET ai/insights");
    });
    return routes;
}

QString questionSent(const FakeRequest &request)
{
    return QJsonDocument::fromJson(request.body).object().value(QStringLiteral("question")).toString();
}

QList<FakeRequest> askRequests(const FakeService &service)
{
    QList<FakeRequest> result;
    const QList<FakeRequest> requests = service.requests();
    for (const FakeRequest &request : requests) {
        if (request.route == QLatin1String("POST ai/ask"))
            result.append(request);
    }
    return result;
}

const QString askRoute = QStringLiteral("POST ai/ask");
const QString typedQuestion = QStringLiteral("Which site lags?");

// A main window on its Analytics page with "Which site lags?" typed into the question field.
// The fake service has no answer yet: each test sets its own.
struct QuestionTyped
{
    QuestionTyped()
        : base(service.apiBase())
    {
        click(window, QStringLiteral("Analytics"));
        if (QLineEdit *edit = questionEdit(window))
            edit->setText(typedQuestion);
    }

    // Whether the page has its question field and answer label; tests check it first.
    bool ready() { return questionEdit(window) && answerLabel(); }
    QLabel *answerLabel() { return labelNamed(window, QStringLiteral("answerLabel")); }
    void ask() { click(window, QStringLiteral("Ask")); }

    FakeService service;
    ApiBaseOverride base;
    MainWindow window;
};

#define REQUIRE_QUESTION_TYPED(page)                                                                         \
    QVERIFY2((page).ready(), "the Analytics page lacks its question or answer")

const QByteArray fullAnalytics = R"({
    "alerts": {"critical": 0, "warning": 1, "info": 1},
    "avg_pr": 0.8234, "avg_soh": 97.26, "avg_degradation_7d": 0.31,
    "energy_today_mwh": 12.34, "co2_today_t": 5.66,
    "sites": [{"name": "Karoo North", "location": "Beaufort West", "kind": "Solar + BESS",
               "pr_24h": 0.81, "soh": 98.0, "max_temp_24h": 39.5}]
})";

enum class Gone { Close, Delete, SignOut };

} // namespace

Q_DECLARE_METATYPE(Gone)

class AnalyticsTest : public QObject
{
    Q_OBJECT
  private Q_SLOTS:
    void cleanup()
    {
        // Sign-out leaves a sign-in window behind, and a failed check may leave a main window.
        deleteConsoleWindows();
    }

    void kpiFigures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("colour");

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
        QTest::newRow("degradation 0.5")
            << 200 << QByteArray(R"({"avg_degradation_7d": 0.5})") << "7d degradation"
            << "-0.50 %" << neutral;
        QTest::newRow("degradation 0.51")
            << 200 << QByteArray(R"({"avg_degradation_7d": 0.51})") << "7d degradation"
            << "-0.51 %" << amber;
        QTest::newRow("degradation -0.2")
            << 200 << QByteArray(R"({"avg_degradation_7d": -0.2})") << "7d degradation"
            << "--0.20 %" << neutral;
        QTest::newRow("energy, no grouping")
            << 200 << QByteArray(R"({"energy_today_mwh": 12345.67})") << "Energy today"
            << "12345.7 MWh" << neutral;
        QTest::newRow("co2") << 200 << QByteArray(R"({"co2_today_t": 3.14})") << "CO2 today"
                             << "3.1 t" << neutral;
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
        QTest::newRow("error status with an object") << 500 << QByteArray(R"({"avg_pr": 0.9})") << "Avg PR"
                                                     << "0.90" << green;
    }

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

    void kpisFillTwoRowsOfThree()
    {
        AnalyticsPageOn fixture(QStringLiteral("GET analytics"), fullAnalytics);
        MainWindow &window = *fixture.window;

        const QStringList expected = {QStringLiteral("Avg PR"),         QStringLiteral("Avg SoH"),
                                      QStringLiteral("7d degradation"), QStringLiteral("Energy today"),
                                      QStringLiteral("CO2 today"),      QStringLiteral("Open alerts")};
        auto *grid = window.findChild<QGridLayout *>(QStringLiteral("analyticsKpis"));
        QCOMPARE(grid->count(), expected.size());
        const QList<ShownKpi> kpis = shownKpis(window);
        for (int i = 0; i < expected.size(); ++i) {
            int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
            grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
            QCOMPARE(row, i / 3);
            QCOMPARE(column, i % 3);
            QCOMPARE(kpis.at(i).caption, expected.at(i));
        }
        QCOMPARE(kpiWithCaption(window, QStringLiteral("Energy today")).value, QStringLiteral("12.3 MWh"));
        QCOMPARE(kpiWithCaption(window, QStringLiteral("CO2 today")).value, QStringLiteral("5.7 t"));
        QCOMPARE(kpiWithCaption(window, QStringLiteral("Open alerts")).value, QStringLiteral("2"));
    }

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
        service.reply(QStringLiteral("GET analytics"), status, body);
        service.reply(QStringLiteral("GET ai/insights"), status, body);
        MainWindow window;
        ApiBaseOverride unreachable(reachable ? service.apiBase()
                                              : FakeService::closedOrigin() + QStringLiteral("/api/tessary"));
        click(window, QStringLiteral("Analytics"));

        QStringList values, colours;
        const QList<ShownKpi> kpis = shownKpis(window);
        for (const ShownKpi &kpi : kpis) {
            values.append(kpi.value);
            colours.append(kpi.colour);
        }
        QCOMPARE(values, (QStringList{"0.00", "0.0 %", "-0.00 %", "0.0 MWh", "0.0 t", "0"}));
        QCOMPARE(colours, (QStringList{green, neutral, neutral, neutral, neutral, neutral}));
        QVERIFY(siteRows(window).isEmpty());
        QCOMPARE(labelNamed(window, QStringLiteral("insightsSource"))->text(), QStringLiteral("auto"));
        QCOMPARE(labelNamed(window, QStringLiteral("insightsSummary"))->text(), QString());
        QVERIFY(suggestionLabels(window).isEmpty());
    }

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

    void siteRowsShowNamesAsText()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        service.reply(QStringLiteral("GET analytics"), 200, R"({"sites": [
            {"name": "Karoo North", "location": "Beaufort West", "kind": "Solar + BESS"},
            {"name": "<b>Dune</b> & Co", "location": "<i>Upington</i>", "kind": "BESS"}]})");
        MainWindow window;
        window.show();
        click(window, QStringLiteral("Analytics"));
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        const QList<QWidget *> rows = siteRows(window);
        QCOMPARE(rows.size(), 2);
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
        QTest::addColumn<int>("count");
        QTest::newRow("8000 rows") << 8000;
        QTest::newRow("50000 rows") << 50000;
    }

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
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        click(window, QStringLiteral("Analytics"));
        RowList *list = perSiteList(window);
        QCOMPARE(list->count(), count);
        auto *scrollArea = qobject_cast<QScrollArea *>(list->parentWidget()->parentWidget());
        QVERIFY(scrollArea);
        QScrollBar *bar = scrollArea->verticalScrollBar();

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
                QVERIFY(row->y() > previousBottom);
                previousBottom = row->geometry().bottom();
            }
        }
        QCOMPARE(siteRows(window).last()->findChild<QLabel *>(QStringLiteral("siteName"))->text(),
                 "Site " + QString::number(count));
        QCOMPARE(siteRows(window).last()->geometry().bottom() + 1, list->height());

        const int scrolledTo = bar->maximum() / 3;
        bar->setValue(scrolledTo);
        click(window, QStringLiteral("Refresh"));
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), scrolledTo);
    }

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
        service.replyOnce(QStringLiteral("GET analytics"), answer(fullAnalytics));
        service.reply(QStringLiteral("GET analytics"), 200, body);
        MainWindow window;
        click(window, QStringLiteral("Analytics"));
        QCOMPARE(siteRows(window).size(), 1);

        click(window, QStringLiteral("Refresh"));
        QCOMPARE(perSiteList(window)->count(), 0);
        QVERIFY(siteRows(window).isEmpty());
    }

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

        AnalyticsPageOn fixture(QStringLiteral("GET ai/insights"), body);
        MainWindow &window = *fixture.window;

        QCOMPARE(labelNamed(window, QStringLiteral("insightsSource"))->text(), badge);
        QCOMPARE(labelNamed(window, QStringLiteral("insightsSummary"))->text(), summary);
    }

    void suggestionsReplacedOnRedraw()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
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
        QCOMPARE(shown, (QStringList{marker + "Schedule BESS service", marker + "Review curtailment"}));
    }

    // A redraw deletes the old site rows before it waits for the insights, and the old
    // suggestions as it replaces them; the new rows are shown as soon as it returns.
    void oldRowsGoBeforeNewOnesAreBuilt()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        service.reply(QStringLiteral("GET analytics"), 200, fullAnalytics);
        service.reply(QStringLiteral("GET ai/insights"), 200, R"({"suggestions": ["Check inverter 3"]})");
        MainWindow window;
        window.show();
        click(window, QStringLiteral("Analytics"));
        const QPointer<QWidget> oldRow = siteRows(window).value(0);
        const QPointer<QLabel> oldSuggestion = suggestionLabels(window).value(0);
        QVERIFY(oldRow && oldSuggestion);

        service.reply(QStringLiteral("GET ai/insights"), 200, R"({"suggestions": ["Rebalance"]})", 100);
        bool rowGoneWhileInsightsWait = false;
        whenRequested(service, QStringLiteral("GET ai/insights"),
                      [&] { rowGoneWhileInsightsWait = !oldRow; });
        clickFromEventLoop(findButton(&window, QStringLiteral("Refresh")));

        QVERIFY(rowGoneWhileInsightsWait);
        QVERIFY(!oldSuggestion);
        QCoreApplication::processEvents();
        QWidget *row = siteRows(window).value(0);
        QLabel *suggestion = suggestionLabels(window).value(0);
        QVERIFY(row && suggestion);
        QVERIFY(row->isVisible() && suggestion->isVisible());
        QVERIFY(row->height() >= row->minimumSizeHint().height());
    }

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
        QCOMPARE(label->textFormat(), Qt::RichText);
        QVERIFY(label->wordWrap());
        // The green marker stays markup; the suggestion itself is text.
        QVERIFY(label->text().startsWith(marker));
        QCOMPARE(rendered(label).trimmed(), QString(QStringLiteral("› ") + shown).trimmed());
    }

    void firstVisitOnlyAsksAnalyticsThenInsights()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        MainWindow window;
        service.clearRequests();

        click(window, QStringLiteral("Analytics"));
        QCOMPARE(service.routes(), (QStringList{"GET analytics", "GET ai/insights"}));

        click(window, QStringLiteral("Fleet"));
        click(window, QStringLiteral("Analytics"));
        QCOMPARE(service.routes(), (QStringList{"GET analytics", "GET ai/insights"}));
    }

    void refreshAfterVisitRedrawsFleetThenAnalytics()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        MainWindow window;
        click(window, QStringLiteral("Analytics"));
        service.clearRequests();

        click(window, QStringLiteral("Refresh"));
        QCOMPARE(service.routes(),
                 (QStringList{"GET summary", "GET sites", "GET alerts", "GET analytics", "GET ai/insights"}));
    }

    void insightsStayUntilTheirReplyIsIn()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        service.reply(QStringLiteral("GET analytics"), 200, fullAnalytics);
        MainWindow window;

        // Between the two waits the figures are new and the insights are still the old ones.
        QString avgPr, summary, badge;
        int rows = -1;
        service.setHandler([&](const FakeRequest &request) {
            if (request.route == QLatin1String("GET ai/insights")) {
                avgPr = kpiWithCaption(window, QStringLiteral("Avg PR")).value;
                rows = siteRows(window).size();
                summary = labelNamed(window, QStringLiteral("insightsSummary"))->text();
                badge = labelNamed(window, QStringLiteral("insightsSource"))->text();
            }
            return answer(R"({"source": "tuvo", "summary": "Fine."})");
        });
        click(window, QStringLiteral("Analytics"));

        QCOMPARE(avgPr, QStringLiteral("0.82"));
        QCOMPARE(rows, 1);
        QCOMPARE(summary, QStringLiteral("Analysing your fleet…"));
        QCOMPARE(badge, QString());
        QCOMPARE(labelNamed(window, QStringLiteral("insightsSummary"))->text(), QStringLiteral("Fine."));
    }

    void refreshDuringWaitEndsWithLastReplies()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        MainWindow window;

        int analyticsAsked = 0;
        int insightsAsked = 0;
        service.setHandler([&](const FakeRequest &request) {
            if (request.route == QLatin1String("GET analytics")) {
                if (++analyticsAsked == 1) {
                    // Refresh pressed while the first reply is still on its way.
                    QTimer::singleShot(0, &window, [&window] { click(window, QStringLiteral("Refresh")); });
                    return answer(R"({"avg_pr": 0.71, "sites": [{"name": "Outer"}]})", 300);
                }
                return answer(R"({"avg_pr": 0.92, "sites": [{"name": "Inner A"}, {"name": "Inner B"}]})");
            }
            if (request.route == QLatin1String("GET ai/insights")) {
                if (++insightsAsked == 1)
                    return answer(R"({"summary": "Inner", "suggestions": ["i1", "i2", "i3"]})");
                return answer(R"({"summary": "Outer", "suggestions": ["o1"]})");
            }
            return answer("{}");
        });
        click(window, QStringLiteral("Analytics"));

        QCOMPARE(analyticsRoutes(service),
                 (QStringList{"GET analytics", "GET analytics", "GET ai/insights", "GET ai/insights"}));
        QCOMPARE(shownKpis(window).size(), 6);
        QCOMPARE(kpiWithCaption(window, QStringLiteral("Avg PR")).value, QStringLiteral("0.71"));
        const QList<QWidget *> rows = siteRows(window);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first()->findChild<QLabel *>(QStringLiteral("siteName"))->text(),
                 QStringLiteral("Outer"));
        QCOMPARE(perSiteList(window)->count(), 1);
        QCOMPARE(labelNamed(window, QStringLiteral("insightsSummary"))->text(), QStringLiteral("Outer"));
        const QList<QLabel *> suggestions = suggestionLabels(window);
        QCOMPARE(suggestions.size(), 1);
        QCOMPARE(suggestions.first()->text(), marker + "o1");
    }

    void windowGoneDuringWait_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<Gone>("gone");

        const QStringList routes = {"GET analytics", "GET ai/insights", "POST ai/ask"};
        for (const QString &route : routes) {
            QTest::newRow(qPrintable(route + " / closed")) << route << Gone::Close;
            QTest::newRow(qPrintable(route + " / deleted")) << route << Gone::Delete;
            QTest::newRow(qPrintable(route + " / signed out")) << route << Gone::SignOut;
        }
    }

    void windowGoneDuringWait()
    {
        QFETCH(QString, route);
        QFETCH(Gone, gone);

        FakeService service;
        ApiBaseOverride base(service.apiBase());
        service.reply(QStringLiteral("POST auth/logout"), 200, "{}");
        if (route != QLatin1String("GET analytics"))
            service.reply(QStringLiteral("GET analytics"), 200, fullAnalytics);
        if (route != QLatin1String("GET ai/insights"))
            service.reply(QStringLiteral("GET ai/insights"), 200, R"({"source": "tuvo"})");

        QPointer<MainWindow> window = new MainWindow;
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
        if (route == QLatin1String("POST ai/ask")) {
            click(*window, QStringLiteral("Analytics"));
            questionEdit(*window)->setText(QStringLiteral("Which site lags?"));
        }

        bool goneBeforeReply = false;
        service.setHandler([&](const FakeRequest &request) {
            if (request.route == route) {
                QTimer::singleShot(0, &service, [&] {
                    switch (gone) {
                    case Gone::Close:
                        window->close();
                        break;
                    case Gone::Delete:
                        delete window;
                        break;
                    case Gone::SignOut:
                        click(*window, QStringLiteral("Sign out"));
                        break;
                    }
                });
                QTimer::singleShot(150, &service, [&] { goneBeforeReply = window.isNull(); });
            }
            return answer(R"({"answer": "Karoo North", "avg_pr": 0.5})", 300);
        });

        click(*window,
              route == QLatin1String("POST ai/ask") ? QStringLiteral("Ask") : QStringLiteral("Analytics"));

        QVERIFY(goneBeforeReply);
        QVERIFY(window.isNull());
        // Nothing more was asked for the window that is gone (signing out asks only for the logout).
        const QStringList routes = service.routes();
        const QStringList afterwards = routes.mid(routes.lastIndexOf(route) + 1);
        QCOMPARE(afterwards, gone == Gone::SignOut ? QStringList{"POST auth/logout"} : QStringList());
    }

    void windowGoneWhileThinkingIsPainted()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        service.reply(QStringLiteral("POST ai/ask"), 200, R"({"answer": "Karoo North"})");
        QPointer<MainWindow> window = new MainWindow;
        window->show();
        questionEdit(*window)->setText(QStringLiteral("Which site lags?"));

        QTimer::singleShot(0, &service, [&] { delete window; });
        click(*window, QStringLiteral("Ask"));

        QVERIFY(window.isNull());
        QVERIFY(askRequests(service).isEmpty());
    }

    void blankQuestionSendsNothing_data()
    {
        QTest::addColumn<QString>("question");
        QTest::newRow("empty") << "";
        QTest::newRow("spaces") << "    ";
        QTest::newRow("tabs and spaces") << " \t  \t";
    }

    void blankQuestionSendsNothing()
    {
        QFETCH(QString, question);
        QuestionTyped page;
        REQUIRE_QUESTION_TYPED(page);
        page.service.reply(askRoute, 200, R"({"answer": "Karoo North lags."})");
        page.ask();
        QCOMPARE(page.answerLabel()->text(), QStringLiteral("Karoo North lags."));

        questionEdit(page.window)->setText(question);
        page.ask();

        QCOMPARE(askRequests(page.service).size(), 1);
        QCOMPARE(page.answerLabel()->text(), QStringLiteral("Karoo North lags."));
    }

    void questionIsTrimmedAndKept()
    {
        QuestionTyped page;
        REQUIRE_QUESTION_TYPED(page);
        page.service.reply(askRoute, 200, R"({"answer": "About 12 MWh."})");
        const QString typed = QStringLiteral("  How much energy today? \t");
        questionEdit(page.window)->setText(typed);

        page.ask();
        page.ask();

        const QList<FakeRequest> asked = askRequests(page.service);
        QCOMPARE(asked.size(), 2);
        for (const FakeRequest &request : asked)
            QCOMPARE(questionSent(request), QStringLiteral("How much energy today?"));
        QCOMPARE(questionEdit(page.window)->text(), typed);
        QCOMPARE(page.answerLabel()->text(), QStringLiteral("About 12 MWh."));
    }

    void thinkingWhileWaiting()
    {
        QuestionTyped page;
        REQUIRE_QUESTION_TYPED(page);
        QString whileWaiting;
        page.service.setHandler([&](const FakeRequest &) {
            whileWaiting = page.answerLabel()->text();
            return answer(R"({"answer": "Karoo North lags."})", 50);
        });

        page.ask();

        QCOMPARE(whileWaiting, QStringLiteral("Thinking…"));
        QCOMPARE(page.answerLabel()->text(), QStringLiteral("Karoo North lags."));
    }

    void answerShown_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("shown");

        QTest::newRow("a sentence") << true << 200 << QByteArray(R"({"answer": "Karoo North lags by 4 %."})")
                                    << "Karoo North lags by 4 %.";
        QTest::newRow("markup stays text")
            << true << 200 << QByteArray(R"({"answer": "<b>x</b> &amp; y"})") << "<b>x</b> &amp; y";
        QTest::newRow("empty answer") << true << 200 << QByteArray(R"({"answer": ""})") << "";
        QTest::newRow("a number") << true << 200 << QByteArray(R"({"answer": 42})") << unavailable;
        QTest::newRow("no answer") << true << 200 << QByteArray("{}") << unavailable;
        QTest::newRow("not an object") << true << 200 << QByteArray(R"(["answer"])") << unavailable;
        QTest::newRow("error without a body") << true << 500 << QByteArray() << unavailable;
        QTest::newRow("no connection") << false << 0 << QByteArray() << unavailable;
    }

    void answerShown()
    {
        QFETCH(bool, reachable);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, shown);
        QuestionTyped page;
        REQUIRE_QUESTION_TYPED(page);
        page.service.replyOnce(askRoute, answer(R"({"answer": "Earlier answer."})"));
        page.service.reply(askRoute, status, body);
        page.ask();
        QCOMPARE(page.answerLabel()->text(), QStringLiteral("Earlier answer."));

        ApiBaseOverride unreachable(reachable ? page.service.apiBase()
                                              : FakeService::closedOrigin() + QStringLiteral("/api/tessary"));
        page.ask();

        QCOMPARE(page.answerLabel()->text(), shown);
        QCOMPARE(page.answerLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(askRequests(page.service).size(), reachable ? 2 : 1);
    }

    void nestedClicksEndWithFirstAnswer()
    {
        QuestionTyped page;
        REQUIRE_QUESTION_TYPED(page);
        QStringList shownWhenAsked;
        page.service.setHandler([&](const FakeRequest &) {
            shownWhenAsked.append(page.answerLabel()->text());
            if (shownWhenAsked.size() == 1) {
                // Second click while the first answer is still on its way.
                QTimer::singleShot(0, &page.window, [&page] { page.ask(); });
                return answer(R"({"answer": "First answer."})", 300);
            }
            return answer(R"({"answer": "Second answer."})");
        });

        page.ask();

        QCOMPARE(askRequests(page.service).size(), 2);
        QCOMPARE(shownWhenAsked, (QStringList{"Thinking…", "Thinking…"}));
        QCOMPARE(page.answerLabel()->text(), QStringLiteral("First answer."));
    }

    void enterSendsNothing()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        service.reply(QStringLiteral("POST ai/ask"), 200, R"({"answer": "Karoo North lags."})");
        MainWindow window;
        window.show();
        click(window, QStringLiteral("Analytics"));
        QLineEdit *edit = questionEdit(window);
        edit->setFocus();
        QTest::keyClicks(edit, QStringLiteral("Which site lags?"));
        QCOMPARE(edit->text(), QStringLiteral("Which site lags?"));

        QTest::keyClick(edit, Qt::Key_Return);
        QTest::keyClick(edit, Qt::Key_Enter);
        QTest::qWait(50);

        QVERIFY(askRequests(service).isEmpty());
        QCOMPARE(labelNamed(window, QStringLiteral("answerLabel"))->text(), QString());
    }

    void redrawKeepsQuestionAndAnswer()
    {
        QuestionTyped page;
        REQUIRE_QUESTION_TYPED(page);
        page.service.reply(askRoute, 200, R"({"answer": "Karoo North lags."})");
        page.ask();

        click(page.window, QStringLiteral("Refresh"));

        QCOMPARE(page.service.routes().last(), QStringLiteral("GET ai/insights"));
        QCOMPARE(questionEdit(page.window)->text(), typedQuestion);
        QCOMPARE(page.answerLabel()->text(), QStringLiteral("Karoo North lags."));
    }
};

QTEST_MAIN(AnalyticsTest)
#include "tst_analytics.moc"
