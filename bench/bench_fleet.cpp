// Redraws the Fleet page (six KPI cards, N site cards, 100 alert rows: the service's cap) from a
// fake service on loopback, alternately with a bare-Qt baseline that fetches the same replies
// and builds the same widget tree with the same style sheet the fastest way Qt allows: each row
// created inside its hidden list, which is shown once. Reports the CPU time per redraw until the
// window has painted (median of the runs), the cost per added site, the ratio to the baseline,
// and the resident memory around the console's first Refresh.
//
//   bench_fleet [runs] [sites...]    (default 5 runs of 10 100 1000 sites)

#include "pagebench.h"

#include "fakeservice.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>

using namespace PageBench;

namespace {

constexpr int alertCount = 100;

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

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
    return json({{"sites", sites}});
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
    return json({{"alerts", alerts}});
}

QByteArray summaryBody(int sites)
{
    return json({{"power_kw", 12340.5},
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

// The same page drawn by bare Qt into a second main window's layouts.
class BareFleet
{
  public:
    BareFleet(MainWindow *window, const QString &apiBase)
        : window(window)
        , apiBase(apiBase)
        , kpis(window->findChild<QGridLayout *>(QStringLiteral("fleetKpis")))
        , sites(window->findChild<QVBoxLayout *>(QStringLiteral("sitesList")))
        , alerts(window->findChild<QVBoxLayout *>(QStringLiteral("alertsList")))
    {}

    void redraw()
    {
        drawKpis(parse(fetch(apiBase + QStringLiteral("/summary"))));
        deleteRows(sites);
        drawSites(parse(fetch(apiBase + QStringLiteral("/sites"))).value(QStringLiteral("sites")).toArray());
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

    void drawSites(const QJsonArray &array)
    {
        QWidget *column = sites->parentWidget();
        column->hide();
        for (const QJsonValue &value : array) {
            const QJsonObject site = value.toObject();
            const QJsonValue latestValue = site.value(QStringLiteral("latest"));
            const QJsonObject latest = latestValue.toObject();
            const bool hasSoc =
                site.value(QStringLiteral("bess_kwh")).toDouble() > 0 && latestValue.isObject();

            auto *card = new QPushButton(column);
            card->setObjectName(QStringLiteral("cardbtn"));
            card->setCursor(Qt::PointingHandCursor);
            auto *row = new QHBoxLayout; // set last, so that it posts no layout request
            row->setContentsMargins(14, 12, 14, 12);
            row->setSizeConstraint(QLayout::SetMinimumSize);
            auto *dot = new QLabel(card);
            dot->setObjectName(QStringLiteral("siteDot"));
            dot->setFixedSize(9, 9);
            dot->setStyleSheet(
                QStringLiteral("background:%1;border-radius:4px;")
                    .arg(site.value(QStringLiteral("status")).toString() == QLatin1String("online")
                             ? "#00E58F"
                             : "#6F827A"));
            auto *left = new QVBoxLayout;
            left->setSpacing(3);
            const QString name = site.value(QStringLiteral("name")).toString();
            left->addWidget(label(card, name, "font-weight:600;font-size:14px;", "siteName"));
            const QString info =
                QStringLiteral("%1 · %2 MW%3")
                    .arg(site.value(QStringLiteral("location")).toString(),
                         fixed(site.value(QStringLiteral("dc_kw")).toDouble() / 1000, 1),
                         hasSoc ? QStringLiteral(" · SoC %1%")
                                      .arg(fixed(latest.value(QStringLiteral("soc")).toDouble(), 0))
                                : QString());
            left->addWidget(label(card, info, "color:#93A69D;font-size:12px;", "siteInfo"));
            auto *right = new QVBoxLayout;
            right->setSpacing(3);
            QLabel *output = label(card, fixed(latest.value(QStringLiteral("ac_kw")).toDouble(), 0) + " kW",
                                   "font-weight:600;font-size:15px;", "siteOutput");
            output->setAlignment(Qt::AlignRight);
            right->addWidget(output);
            QLabel *health = label(
                card, "SoH " + fixed(site.value(QStringLiteral("soh")).toDouble(), 1) + QLatin1Char('%'),
                "color:#93A69D;font-size:12px;", "siteHealth");
            health->setAlignment(Qt::AlignRight);
            right->addWidget(health);
            row->addWidget(dot);
            row->addSpacing(4);
            row->addLayout(left, 1);
            row->addLayout(right, 0);

            const int id = site.value(QStringLiteral("id")).toInt();
            QObject::connect(card, &QAbstractButton::clicked, window, [id, name] {
                Q_UNUSED(id)
                Q_UNUSED(name)
            });
            card->setLayout(row);
            sites->addWidget(card);
        }
        sites->addStretch();
        showOnce(column);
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
    QVBoxLayout *sites;
    QVBoxLayout *alerts;
};

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    installTheme();
    const int runs = runsFrom(argc, argv, 5);
    const QList<int> sizes = sizesFrom(argc, argv, {10, 100, 1000});

    FakeService service;
    const ApiBaseOverride api(service.apiBase());
    service.reply(QStringLiteral("GET me"), 200, json({{"user", QJsonObject{{"org", "Bench Energy"}}}}));
    service.reply(QStringLiteral("GET alerts"), 200, alertsBody(alertCount));

    QList<Row> rows;
    QList<double> rssBefore, rssPeak, rssAfter;
    for (int size : sizes) {
        service.reply(QStringLiteral("GET summary"), 200, summaryBody(size));
        service.reply(QStringLiteral("GET sites"), 200, sitesBody(size));

        MainWindow console;
        console.show();
        settleAndPaint(&console);

        // The console's first Refresh: how far memory rises while a redraw replaces its rows.
        rssBefore.append(rssMiB());
        resetPeakRss();
        timeRedraw(&console, [&console] { console.renderFleet(); });
        rssPeak.append(peakRssMiB());
        rssAfter.append(rssMiB());

        MainWindow bareWindow;
        bareWindow.show();
        BareFleet bare(&bareWindow, service.apiBase());
        bare.redraw();
        settleAndPaint(&bareWindow);

        rows.append(timeAlternately(
            size, runs, &console, [&console] { console.renderFleet(); }, &bareWindow,
            [&bare] { bare.redraw(); }));
        std::printf("%d sites: %d runs done\n", size, runs);
        std::fflush(stdout);
    }

    printTable("Fleet page redraw", "sites", rows);
    // Freed memory stays with the allocator, so each size after the first starts from the heap
    // the smaller ones left: run one size alone for its own figures.
    std::printf("\nResident memory around the first Refresh of the console (MiB)\n");
    std::printf("%8s %10s %10s %10s %12s %12s\n", "sites", "before", "peak", "after", "peak/before",
                "peak/after");
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        std::printf("%8d %10.1f %10.1f %10.1f %12.3f %12.3f\n", sizes.at(i), rssBefore.at(i), rssPeak.at(i),
                    rssAfter.at(i), rssBefore.at(i) > 0 ? rssPeak.at(i) / rssBefore.at(i) : 0.0,
                    rssAfter.at(i) > 0 ? rssPeak.at(i) / rssAfter.at(i) : 0.0);
    }
    return 0;
}
