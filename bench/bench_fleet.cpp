// The Fleet page (six KPI cards, N site cards, 100 alert rows: the service's cap) against a fake
// service on loopback, alternately with a bare-Qt baseline that fetches the same replies and fills
// the same window frame the fastest plain way Qt allows: KPI cards and alert rows built into their
// hidden layouts and shown once, the site cards painted by a QListView's delegate straight from
// the reply (nothing built per site). Measures, as CPU time until the window has painted:
//   - the first show of the main window after sign-in (building it fetches its four replies),
//   - a Refresh,
// with medians and fastest runs, the cost per added site and the ratio to the baseline; then the
// CPU time of each step of scrolling the site list from top to bottom in 100 steps, and the
// resident memory after the first show and around the console's first Refresh.
//
//   bench_fleet [runs] [sites...]    (default 5 runs of 10 100 1000 10000 50000 sites)

#include "pagebench.h"

#include "compactjson.h"
#include "fakeservice.h"
#include "ui/mainwindow.h"
#include "ui/rowlist.h"

#include <QApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>

using namespace PageBench;

namespace {

constexpr int alertCount = 100;

QJsonObject parse(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

// A fleet of `count` sites shaped like the service's: two in three with a battery, most online.
QByteArray sitesBody(int count)
{
    QJsonArray sites;
    for (int i = 0; i < count; ++i) {
        const bool battery = i % 3 != 0;
        QJsonObject site{{"id", i + 1},
                         {"name", QStringLiteral("Site %1").arg(i + 1)},
                         {"status", i % 11 ? "online" : "offline"},
                         {"location", QStringLiteral("Town %1").arg(i % 97)},
                         {"kind", battery ? "Solar + BESS" : "Solar"},
                         {"dc_kw", 1500 + 10 * (i % 50)},
                         {"bess_kwh", battery ? 4000 : 0},
                         {"soh", battery ? 95.5 - (i % 7) * 0.3 : 0}};
        site.insert("latest", QJsonObject{{"ac_kw", 900 + i % 400}, {"soc", 40 + i % 50}});
        sites.append(site);
    }
    return compactJson({{"sites", sites}});
}

QByteArray alertsBody(int count)
{
    static const char *const severities[] = {"critical", "warning", "info"};
    const double now = double(QDateTime::currentSecsSinceEpoch());
    QJsonArray alerts;
    for (int i = 0; i < count; ++i) {
        alerts.append(QJsonObject{{"id", i + 1},
                                  {"severity", severities[i % 3]},
                                  {"site_name", QStringLiteral("Site %1").arg(i + 1)},
                                  {"message", "Battery temperature 47.2 °C is above the warning level"},
                                  {"ts", now - 60.0 * i},
                                  {"acked", i % 4 == 0 ? 1 : 0}});
    }
    return compactJson({{"alerts", alerts}});
}

QByteArray summaryBody(int sites)
{
    return compactJson({{"power_kw", 12340.5},
                 {"sites_online", sites - sites / 11},
                 {"sites_total", sites},
                 {"active_alerts", alertCount},
                 {"avg_soh", 94.2},
                 {"energy_today_mwh", 81.4},
                 {"co2_avoided_t", 32.6}});
}

QLabel *label(QWidget *parent, const QString &text, const char *style, const char *name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setStyleSheet(QLatin1String(style));
    return label;
}

QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

// Paints a site card the way the console's card widget looks, straight onto the list view.
void paintSiteCard(QPainter *painter, const QRect &rect, const QJsonObject &site)
{
    const QJsonValue latestValue = site.value(QStringLiteral("latest"));
    const QJsonObject latest = latestValue.toObject();
    const bool hasSoc = site.value(QStringLiteral("bess_kwh")).toDouble() > 0 && latestValue.isObject();
    paintCardPanel(painter, rect);
    const QRect inner = rect.adjusted(15, 13, -15, -13);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor::fromString(
        site.value(QStringLiteral("status")).toString() == QLatin1String("online") ? "#00E58F" : "#6F827A"));
    painter->drawEllipse(QRect(inner.left(), inner.center().y() - 4, 9, 9));
    painter->restore();
    const int half = inner.height() / 2;
    const QRect left(inner.left() + 19, inner.top(), inner.width() - 140, half);
    const QRect right(inner.right() - 120, inner.top(), 120, half);
    paintText(painter, left, site.value(QStringLiteral("name")).toString(), 14, true, QStringLiteral("#E9F1EC"),
              Qt::AlignLeft | Qt::AlignVCenter);
    const QString info =
        QStringLiteral("%1 · %2 MW%3")
            .arg(site.value(QStringLiteral("location")).toString(),
                 fixed(site.value(QStringLiteral("dc_kw")).toDouble() / 1000, 1),
                 hasSoc ? QStringLiteral(" · SoC %1%").arg(fixed(latest.value(QStringLiteral("soc")).toDouble(), 0))
                        : QString());
    paintText(painter, left.translated(0, half), info, 12, false, QStringLiteral("#93A69D"),
              Qt::AlignLeft | Qt::AlignVCenter);
    paintText(painter, right, fixed(latest.value(QStringLiteral("ac_kw")).toDouble(), 0) + " kW", 15, true,
              QStringLiteral("#E9F1EC"), Qt::AlignRight | Qt::AlignVCenter);
    paintText(painter, right.translated(0, half),
              "SoH " + fixed(site.value(QStringLiteral("soh")).toDouble(), 1) + QLatin1Char('%'), 12, false,
              QStringLiteral("#93A69D"), Qt::AlignRight | Qt::AlignVCenter);
}

// The same page drawn by bare Qt into a second main window: the KPI cards and alert rows built
// into its layouts, the site cards painted by a QListView's delegate from the reply itself.
class BareFleet
{
  public:
    BareFleet(MainWindow *window, const QString &apiBase, int cardHeight)
        : window(window)
        , apiBase(apiBase)
        , kpis(window->findChild<QGridLayout *>(QStringLiteral("fleetKpis")))
        , alerts(window->findChild<QVBoxLayout *>(QStringLiteral("alertsList")))
        , sites(std::make_shared<QJsonArray>())
    {
        sitesView = listViewInPlaceOf(window->findChild<QWidget *>(QStringLiteral("sitesList")), cardHeight, 8,
                                      [sites = sites](QPainter *painter, const QRect &rect, int row) {
                                          paintSiteCard(painter, rect, sites->at(row).toObject());
                                      });
        QObject::connect(sitesView, &QAbstractItemView::clicked, window, [sites = sites](const QModelIndex &index) {
            const QJsonObject site = sites->at(index.row()).toObject();
            Q_UNUSED(site)
        });
    }

    QListView *siteView() const { return sitesView; }

    void redraw()
    {
        drawKpis(parse(fetch(apiBase + QStringLiteral("/summary"))));
        *sites = parse(fetch(apiBase + QStringLiteral("/sites"))).value(QStringLiteral("sites")).toArray();
        setListRows(sitesView, int(sites->size()));
        deleteRows(alerts);
        drawAlerts(
            parse(fetch(apiBase + QStringLiteral("/alerts"))).value(QStringLiteral("alerts")).toArray());
    }

  private:
    void drawKpis(const QJsonObject &s)
    {
        deleteItems(kpis);
        const int active = s.value(QStringLiteral("active_alerts")).toInt();
        const QString cards[6][3] = {
            {"Live power", fixed(s.value(QStringLiteral("power_kw")).toDouble() / 1000, 2) + " MW",
             "#00E58F"},
            {"Sites online",
             QStringLiteral("%1 / %2")
                 .arg(s.value(QStringLiteral("sites_online")).toInt())
                 .arg(s.value(QStringLiteral("sites_total")).toInt()),
             "#E9F1EC"},
            {"Active alerts", QString::number(active), active > 0 ? "#FFC24B" : "#E9F1EC"},
            {"Avg SoH", fixed(s.value(QStringLiteral("avg_soh")).toDouble(), 1) + " %", "#E9F1EC"},
            {"Energy today", fixed(s.value(QStringLiteral("energy_today_mwh")).toDouble(), 1) + " MWh",
             "#E9F1EC"},
            {"CO2 avoided", fixed(s.value(QStringLiteral("co2_avoided_t")).toDouble(), 1) + " t", "#E9F1EC"},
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

    void drawAlerts(const QJsonArray &array)
    {
        QWidget *column = alerts->parentWidget();
        column->hide();
        if (array.isEmpty()) {
            alerts->addWidget(label(column, QStringLiteral("No alerts. All systems nominal."),
                                    "color:#6F827A;font-size:13px;", "noAlerts"));
        }
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        for (const QJsonValue &value : array) {
            const QJsonObject alert = value.toObject();
            const QString severity = alert.value(QStringLiteral("severity")).toString();
            const char *color = severity == QLatin1String("critical")  ? "#FF6B6B"
                                : severity == QLatin1String("warning") ? "#FFC24B"
                                                                       : "#00E58F";
            auto *frame = new QFrame(column);
            frame->setObjectName(QStringLiteral("card"));
            auto *layout = new QHBoxLayout;
            layout->setContentsMargins(12, 12, 12, 12);
            auto *bar = new QLabel(frame);
            bar->setObjectName(QStringLiteral("severityBar"));
            bar->setFixedWidth(4);
            bar->setStyleSheet(QStringLiteral("background:%1;border-radius:2px;").arg(QLatin1String(color)));
            auto *text = new QVBoxLayout;
            text->setSpacing(2);
            text->addWidget(label(frame, alert.value(QStringLiteral("site_name")).toString(),
                                  "font-weight:600;font-size:13px;", "alertSite"));
            QLabel *message = label(frame, alert.value(QStringLiteral("message")).toString(),
                                    "color:#93A69D;font-size:12px;", "alertMessage");
            message->setWordWrap(true);
            text->addWidget(message);
            const qint64 ago = now - qint64(alert.value(QStringLiteral("ts")).toDouble());
            text->addWidget(label(frame, QStringLiteral("%1m ago").arg(ago / 60),
                                  "color:#6F827A;font-size:11px;", "alertTime"));
            layout->addWidget(bar);
            layout->addSpacing(8);
            layout->addLayout(text, 1);
            if (alert.value(QStringLiteral("acked")).toInt() == 0) {
                auto *ack = new QPushButton(QStringLiteral("Ack"), frame);
                ack->setObjectName(QStringLiteral("link"));
                ack->setCursor(Qt::PointingHandCursor);
                const int id = alert.value(QStringLiteral("id")).toInt();
                QObject::connect(ack, &QAbstractButton::clicked, window, [id] { Q_UNUSED(id) });
                layout->addWidget(ack);
            }
            frame->setLayout(layout);
            alerts->addWidget(frame);
        }
        alerts->addStretch();
        showOnce(column);
    }

    MainWindow *window;
    QString apiBase;
    QGridLayout *kpis;
    QVBoxLayout *alerts;
    std::shared_ptr<QJsonArray> sites; // the last reply, which the view paints from
    QListView *sitesView = nullptr;
};

// A main window's frame with empty pages: built against `empty`, a service with no sites and no
// alerts, so that bare Qt fills the same window as the console.
std::unique_ptr<MainWindow> emptyWindow(const FakeService &empty)
{
    const ApiBaseOverride api(empty.apiBase());
    return std::make_unique<MainWindow>();
}

QAbstractScrollArea *sitesScrollArea(MainWindow &window)
{
    QWidget *widget = window.findChild<QWidget *>(QStringLiteral("sitesList"));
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
    const QByteArray me = compactJson({{"user", QJsonObject{{"org", "Bench Energy"}}}});
    service.reply(QStringLiteral("GET me"), 200, me);
    service.reply(QStringLiteral("GET alerts"), 200, alertsBody(alertCount));
    FakeService empty;
    empty.reply(QStringLiteral("GET me"), 200, me);
    empty.reply(QStringLiteral("GET summary"), 200, summaryBody(0));
    empty.reply(QStringLiteral("GET sites"), 200, sitesBody(0));
    empty.reply(QStringLiteral("GET alerts"), 200, alertsBody(0));

    // The baseline paints its cards as tall as the console's. Shown and painted once, untimed, as
    // the sign-in window is before the first timed show: the fonts are loaded by then.
    service.reply(QStringLiteral("GET sites"), 200, sitesBody(1));
    int cardHeight = 0;
    {
        MainWindow probe;
        probe.show();
        settleAndPaint(&probe);
        cardHeight = probe.findChild<RowList *>(QStringLiteral("sitesList"))->rowRect(0).height();
    }

    QList<Row> firstShows, refreshes;
    QList<double> rssShown, rssBefore, rssPeak, rssAfter;
    QList<ScrollSteps> consoleScrolls, bareScrolls;
    QList<QByteArray> loads;
    for (int size : sizes) {
        service.reply(QStringLiteral("GET summary"), 200, summaryBody(size));
        service.reply(QStringLiteral("GET sites"), 200, sitesBody(size));

        // From sign-in to a painted window: the console builds its window, which fetches its
        // four replies; bare Qt builds the same frame, then fetches and fills the page.
        firstShows.append(timeFreshAlternately(
            size, runs,
            [](double &ms) -> std::unique_ptr<QWidget> {
                const double start = cpuMs();
                auto window = std::make_unique<MainWindow>();
                window->show();
                settleAndPaint(window.get());
                ms = cpuMs() - start;
                return window;
            },
            [&](double &ms) -> std::unique_ptr<QWidget> {
                const double start = cpuMs();
                std::unique_ptr<MainWindow> window = emptyWindow(empty);
                BareFleet(window.get(), service.apiBase(), cardHeight).redraw();
                window->show();
                settleAndPaint(window.get());
                ms = cpuMs() - start;
                return window;
            }));

        MainWindow console;
        console.show();
        settleAndPaint(&console);
        rssShown.append(rssMiB());

        // The console's first Refresh: how far memory rises while a redraw replaces its rows.
        rssBefore.append(rssMiB());
        resetPeakRss();
        timeRedraw(&console, [&console] { console.renderFleet(); });
        rssPeak.append(peakRssMiB());
        rssAfter.append(rssMiB());

        std::unique_ptr<MainWindow> bareWindow = emptyWindow(empty);
        BareFleet bare(bareWindow.get(), service.apiBase(), cardHeight);
        bareWindow->show();
        bare.redraw();
        settleAndPaint(bareWindow.get());

        consoleScrolls.append(scrollThrough(&console, sitesScrollArea(console), scrollSteps));
        bareScrolls.append(scrollThrough(bareWindow.get(), bare.siteView(), scrollSteps));

        refreshes.append(timeAlternately(
            size, runs, &console, [&console] { console.renderFleet(); }, bareWindow.get(),
            [&bare] { bare.redraw(); }));
        loads.append(loadAverage());
        std::printf("%d sites: %d runs done, load average %s\n", size, runs, loads.last().constData());
        std::fflush(stdout);
    }

    printTable("Fleet page: first show of the main window after sign-in, until painted", "sites", firstShows);
    printTable("Fleet page: Refresh", "sites", refreshes);

    printScrollTable("the site list", "sites", scrollSteps, sizes, consoleScrolls, bareScrolls, loads);

    // Freed memory stays with the allocator, so each size after the first starts from the heap
    // the smaller ones left: run one size alone for its own figures.
    std::printf("\nResident memory of the console (MiB): after its first show, and around its first Refresh\n");
    std::printf("%8s %10s %10s %10s %10s %12s %12s\n", "sites", "shown", "before", "peak", "after",
                "peak/before", "peak/after");
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        std::printf("%8d %10.1f %10.1f %10.1f %10.1f %12.3f %12.3f\n", sizes.at(i), rssShown.at(i),
                    rssBefore.at(i), rssPeak.at(i), rssAfter.at(i),
                    rssBefore.at(i) > 0 ? rssPeak.at(i) / rssBefore.at(i) : 0.0,
                    rssAfter.at(i) > 0 ? rssPeak.at(i) / rssAfter.at(i) : 0.0);
    }
    return 0;
}
