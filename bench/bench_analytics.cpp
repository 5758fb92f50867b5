// The Analytics page (six KPI cards, N per-site rows, five insight rows) against a fake service on
// loopback, alternately with a bare-Qt baseline that fetches the same replies and fills the same
// window frame the fastest plain way Qt allows: KPI cards and suggestions built into their hidden
// layouts and shown once, the per-site rows painted by a QListView's delegate straight from the
// reply. Measures, as CPU time until the window has painted, the first switch to the page's tab
// (which draws it) and a redraw as Refresh does it, with medians and fastest runs, the cost per
// added row and the ratio to the baseline; then the CPU time of each step of scrolling the
// per-site list from top to bottom in 100 steps.
//
//   bench_analytics [runs] [rows...]    (default 5 runs of 10 100 1000 10000 50000 rows)

#include "pagebench.h"

#include "compactjson.h"
#include "fakeservice.h"
#include "ui/mainwindow.h"
#include "ui/rowlist.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>

using namespace PageBench;

namespace {

QJsonObject parse(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

// Per-site figures shaped like the service's: solar-only sites have no SoH, a few no irradiance.
QByteArray analyticsBody(int count)
{
    QJsonArray sites;
    for (int i = 0; i < count; ++i) {
        const bool battery = i % 3 != 0;
        sites.append(QJsonObject{{"name", QStringLiteral("Site %1").arg(i + 1)},
                                 {"kind", battery ? "Solar + BESS" : "Solar"},
                                 {"location", QStringLiteral("Town %1").arg(i % 97)},
                                 {"pr_24h", i % 13 ? QJsonValue(0.78 + (i % 10) * 0.01) : QJsonValue()},
                                 {"soh", battery ? QJsonValue(95.5 - (i % 7) * 0.3) : QJsonValue()},
                                 {"max_temp_24h", battery ? QJsonValue(38.0 + i % 9) : QJsonValue()}});
    }
    return compactJson({{"avg_pr", 0.8234},
                 {"avg_soh", 94.2},
                 {"avg_degradation_7d", 0.61},
                 {"energy_today_mwh", 81.4},
                 {"co2_today_t", 32.6},
                 {"alerts", QJsonObject{{"critical", 1}, {"warning", 4}, {"info", 2}}},
                 {"sites", sites}});
}

QByteArray insightsBody()
{
    return compactJson({{"source", "auto"},
                 {"summary", "41 of 42 sites online, 12.3 MW now, 81.4 MWh today."},
                 {"suggestions", QJsonArray{"Site 7 is offline: check its link.", "Site 3 reached 55 °C.",
                                            "Site 9 performs 12 % below the fleet.", "Site 2 lost 0.8 % SoH.",
                                            "Site 5 sits at 8 % SoC."}}});
}

QString figure(const QJsonValue &value, int decimals)
{
    return value.isNull() ? QStringLiteral("–") : QString::number(value.toDouble(), 'f', decimals);
}

// Paints a per-site row the way the console's row widget looks, straight onto the list view.
void paintSiteRow(QPainter *painter, const QRect &rect, const QJsonObject &site)
{
    paintCardPanel(painter, rect);
    const QRect inner = rect.adjusted(13, 13, -13, -13);
    const int half = inner.height() / 2;
    const QRect names(inner.left(), inner.top(), inner.width() - 3 * 58, half);
    paintText(painter, names, site.value(QStringLiteral("name")).toString(), 13, true, QStringLiteral("#E9F1EC"),
              Qt::AlignLeft | Qt::AlignVCenter);
    paintText(painter, names.translated(0, half),
              QStringLiteral("%1 · %2").arg(site.value(QStringLiteral("location")).toString(),
                                            site.value(QStringLiteral("kind")).toString()),
              11, false, QStringLiteral("#93A69D"), Qt::AlignLeft | Qt::AlignVCenter);
    const QJsonValue temperature = site.value(QStringLiteral("max_temp_24h"));
    const QString figures[3][3] = {
        {"PR", figure(site.value(QStringLiteral("pr_24h")), 2), "#E9F1EC"},
        {"SoH", figure(site.value(QStringLiteral("soh")), 1), "#E9F1EC"},
        {"°C", figure(temperature, 1), temperature.toDouble() >= 44.0 ? "#FFC24B" : "#E9F1EC"},
    };
    for (int i = 0; i < 3; ++i) {
        const QRect column(inner.right() - (3 - i) * 58 + 6, inner.top(), 52, half);
        paintText(painter, column, figures[i][0], 10, false, QStringLiteral("#6F827A"), Qt::AlignCenter);
        paintText(painter, column.translated(0, half), figures[i][1], 14, true, figures[i][2], Qt::AlignCenter);
    }
}

// The same page drawn by bare Qt into a second main window: KPI cards and suggestions built into
// its layouts, the per-site rows painted by a QListView's delegate from the reply itself.
class BareAnalytics
{
  public:
    BareAnalytics(MainWindow *window, const QString &apiBase, int rowHeight)
        : apiBase(apiBase)
        , kpis(window->findChild<QGridLayout *>(QStringLiteral("analyticsKpis")))
        , suggestions(window->findChild<QVBoxLayout *>(QStringLiteral("insightsList")))
        , summary(window->findChild<QLabel *>(QStringLiteral("insightsSummary")))
        , source(window->findChild<QLabel *>(QStringLiteral("insightsSource")))
        , pages(window->findChild<QStackedWidget *>(QStringLiteral("pages")))
        , sites(std::make_shared<QJsonArray>())
    {
        rows = listViewInPlaceOf(window->findChild<QWidget *>(QStringLiteral("perSiteList")), rowHeight, 8,
                                 [sites = sites](QPainter *painter, const QRect &rect, int row) {
                                     paintSiteRow(painter, rect, sites->at(row).toObject());
                                 });
        for (QPushButton *tab : window->findChildren<QPushButton *>()) {
            if (tab->objectName() == QLatin1String("tab") || tab->objectName() == QLatin1String("tabActive"))
                tabs.append(tab);
        }
    }

    QListView *rowView() const { return rows; }

    // The first visit of the page: shown, its tabs restyled, then drawn.
    void showAndDraw()
    {
        pages->setCurrentIndex(1);
        for (QPushButton *tab : std::as_const(tabs)) {
            tab->setObjectName(tab->text() == QLatin1String("Analytics") ? QStringLiteral("tabActive")
                                                                        : QStringLiteral("tab"));
            tab->style()->unpolish(tab);
            tab->style()->polish(tab);
        }
        redraw();
    }

    void redraw()
    {
        const QJsonObject a = parse(fetch(apiBase + QStringLiteral("/analytics")));
        drawKpis(a);
        *sites = a.value(QStringLiteral("sites")).toArray();
        setListRows(rows, int(sites->size()));
        const QJsonObject ins = parse(fetch(apiBase + QStringLiteral("/ai/insights")));
        source->setText(ins.value(QStringLiteral("source")).toString() == QLatin1String("tuvo")
                            ? QStringLiteral("AI powered")
                            : QStringLiteral("auto"));
        summary->setText(ins.value(QStringLiteral("summary")).toString());
        deleteRows(suggestions);
        drawSuggestions(ins.value(QStringLiteral("suggestions")).toArray());
    }

  private:
    void drawKpis(const QJsonObject &a)
    {
        deleteItems(kpis);
        const QJsonObject alerts = a.value(QStringLiteral("alerts")).toObject();
        const int critical = alerts.value(QStringLiteral("critical")).toInt();
        const int open = alerts.value(QStringLiteral("info")).toInt() +
                         alerts.value(QStringLiteral("warning")).toInt() + critical;
        const double degradation = a.value(QStringLiteral("avg_degradation_7d")).toDouble();
        const QString cards[6][3] = {
            {"Avg PR", figure(a.value(QStringLiteral("avg_pr")), 2), "#00E58F"},
            {"Avg SoH", figure(a.value(QStringLiteral("avg_soh")), 1) + " %", "#E9F1EC"},
            {"7d degradation", "-" + QString::number(degradation, 'f', 2) + " %",
             degradation > 0.5 ? "#FFC24B" : "#E9F1EC"},
            {"Energy today",
             QString::number(a.value(QStringLiteral("energy_today_mwh")).toDouble(), 'f', 1) + " MWh",
             "#E9F1EC"},
            {"CO2 today", QString::number(a.value(QStringLiteral("co2_today_t")).toDouble(), 'f', 1) + " t",
             "#E9F1EC"},
            {"Open alerts", QString::number(open), critical > 0 ? "#FFC24B" : "#E9F1EC"},
        };
        QWidget *page = kpis->parentWidget();
        for (int i = 0; i < 6; ++i) {
            auto *card = new QFrame(page);
            card->setObjectName(QStringLiteral("card"));
            auto *layout = new QVBoxLayout(card);
            layout->setContentsMargins(14, 12, 14, 12);
            layout->setSpacing(6);
            auto *caption = new QLabel(cards[i][0], card);
            caption->setStyleSheet(QStringLiteral("color:#6F827A;font-size:11px;"));
            layout->addWidget(caption);
            auto *value = new QLabel(cards[i][1], card);
            value->setStyleSheet(QStringLiteral("color:%1;font-size:22px;font-weight:600;").arg(cards[i][2]));
            layout->addWidget(value);
            kpis->addWidget(card, i / 3, i % 3);
        }
    }

    void drawSuggestions(const QJsonArray &texts)
    {
        QWidget *list = suggestions->parentWidget();
        list->hide();
        for (const QJsonValue &text : texts) {
            auto *row = new QLabel(QStringLiteral("<span style='color:#00E58F'>&#8250;</span>  ") +
                                       text.toString().toHtmlEscaped(),
                                   list);
            row->setObjectName(QStringLiteral("suggestion"));
            row->setTextFormat(Qt::RichText);
            row->setWordWrap(true);
            row->setStyleSheet(QStringLiteral("font-size:13px;"));
            suggestions->addWidget(row);
        }
        showOnce(list);
    }

    QString apiBase;
    QGridLayout *kpis;
    QVBoxLayout *suggestions;
    QLabel *summary;
    QLabel *source;
    QStackedWidget *pages;
    QList<QPushButton *> tabs;
    std::shared_ptr<QJsonArray> sites; // the last reply, which the view paints from
    QListView *rows = nullptr;
};

QAbstractScrollArea *perSiteScrollArea(MainWindow &window)
{
    QWidget *widget = window.findChild<QWidget *>(QStringLiteral("perSiteList"));
    while (widget && !qobject_cast<QAbstractScrollArea *>(widget))
        widget = widget->parentWidget();
    return qobject_cast<QAbstractScrollArea *>(widget);
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    installTheme();
    const int runs = runsFrom(argc, argv, 5);
    const QList<int> sizes = sizesFrom(argc, argv, {10, 100, 1000, 10000, 50000});
    constexpr int scrollSteps = 100;

    FakeService service;
    const ApiBaseOverride api(service.apiBase());
    service.reply(QStringLiteral("GET me"), 200, compactJson({{"user", QJsonObject{{"org", "Bench Energy"}}}}));
    service.reply(QStringLiteral("GET summary"), 200, compactJson({{"sites_total", 0}}));
    service.reply(QStringLiteral("GET sites"), 200, compactJson({{"sites", QJsonArray()}}));
    service.reply(QStringLiteral("GET alerts"), 200, compactJson({{"alerts", QJsonArray()}}));
    service.reply(QStringLiteral("GET ai/insights"), 200, insightsBody());

    // The baseline paints its rows as tall as the console's. Shown and painted once, untimed: the
    // fonts are loaded before the first timed switch, as they are in the console by then.
    service.reply(QStringLiteral("GET analytics"), 200, analyticsBody(1));
    int rowHeight = 0;
    {
        MainWindow probe;
        probe.show();
        probe.setTab(1);
        settleAndPaint(&probe);
        rowHeight = probe.findChild<RowList *>(QStringLiteral("perSiteList"))->rowRect(0).height();
    }

    QList<Row> firstSwitches, table;
    QList<ScrollSteps> consoleScrolls, bareScrolls;
    QList<QByteArray> loads;
    for (int size : sizes) {
        service.reply(QStringLiteral("GET analytics"), 200, analyticsBody(size));

        // The first switch to the Analytics tab of a shown window, which draws the page.
        firstSwitches.append(timeFreshAlternately(
            size, runs,
            [](double &ms) -> std::unique_ptr<QWidget> {
                auto window = std::make_unique<MainWindow>();
                window->show();
                settleAndPaint(window.get());
                const double start = cpuMs();
                window->setTab(1);
                settleAndPaint(window.get());
                ms = cpuMs() - start;
                return window;
            },
            [&](double &ms) -> std::unique_ptr<QWidget> {
                auto window = std::make_unique<MainWindow>();
                BareAnalytics bare(window.get(), service.apiBase(), rowHeight);
                window->show();
                settleAndPaint(window.get());
                const double start = cpuMs();
                bare.showAndDraw();
                settleAndPaint(window.get());
                ms = cpuMs() - start;
                return window;
            }));

        MainWindow console;
        console.show();
        console.setTab(1);
        settleAndPaint(&console);
        MainWindow bareWindow;
        BareAnalytics bare(&bareWindow, service.apiBase(), rowHeight);
        bareWindow.show();
        bare.showAndDraw();
        settleAndPaint(&bareWindow);

        consoleScrolls.append(scrollThrough(&console, perSiteScrollArea(console), scrollSteps));
        bareScrolls.append(scrollThrough(&bareWindow, bare.rowView(), scrollSteps));

        table.append(timeAlternately(
            size, runs, &console, [&console] { console.renderAnalytics(); }, &bareWindow,
            [&bare] { bare.redraw(); }));
        loads.append(loadAverage());
        std::printf("%d rows: %d runs done, load average %s\n", size, runs, loads.last().constData());
        std::fflush(stdout);
    }
    printTable("Analytics page: first switch to its tab, until painted", "rows", firstSwitches);
    printTable("Analytics page: redraw (Refresh)", "rows", table);

    printScrollTable("the per-site list", "rows", scrollSteps, sizes, consoleScrolls, bareScrolls, loads);
    return 0;
}
