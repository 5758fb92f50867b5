// Redraws the Analytics page (six KPI cards, N per-site rows, five insight rows) from a fake
// service on loopback, alternately with a bare-Qt baseline that fetches the same replies and
// builds the same widget tree with the same style sheet the fastest way Qt allows: each row
// created inside its hidden list, which is shown once. Reports the CPU time per redraw until the
// window has painted (median of the runs), the cost per added row and the ratio to the baseline.
//
//   bench_analytics [runs] [rows...]    (default 5 runs of 10 100 1000 rows)

#include "pagebench.h"

#include "fakeservice.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QVBoxLayout>

#include <cstdio>

using namespace PageBench;

namespace {

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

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
    return json({{"avg_pr", 0.8234},
                 {"avg_soh", 94.2},
                 {"avg_degradation_7d", 0.61},
                 {"energy_today_mwh", 81.4},
                 {"co2_today_t", 32.6},
                 {"alerts", QJsonObject{{"critical", 1}, {"warning", 4}, {"info", 2}}},
                 {"sites", sites}});
}

QByteArray insightsBody()
{
    return json({{"source", "auto"},
                 {"summary", "41 of 42 sites online, 12.3 MW now, 81.4 MWh today."},
                 {"suggestions", QJsonArray{"Site 7 is offline: check its link.", "Site 3 reached 55 °C.",
                                            "Site 9 performs 12 % below the fleet.", "Site 2 lost 0.8 % SoH.",
                                            "Site 5 sits at 8 % SoC."}}});
}

QLabel *label(QWidget *parent, const QString &text, const QString &style, const char *name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setStyleSheet(style);
    return label;
}

QString figure(const QJsonValue &value, int decimals)
{
    return value.isNull() ? QStringLiteral("–") : QString::number(value.toDouble(), 'f', decimals);
}

// The same page drawn by bare Qt into a second main window's layouts.
class BareAnalytics
{
  public:
    BareAnalytics(MainWindow *window, const QString &apiBase)
        : apiBase(apiBase)
        , kpis(window->findChild<QGridLayout *>(QStringLiteral("analyticsKpis")))
        , rows(window->findChild<QVBoxLayout *>(QStringLiteral("perSiteList")))
        , suggestions(window->findChild<QVBoxLayout *>(QStringLiteral("insightsList")))
        , summary(window->findChild<QLabel *>(QStringLiteral("insightsSummary")))
        , source(window->findChild<QLabel *>(QStringLiteral("insightsSource")))
    {}

    void redraw()
    {
        const QJsonObject a = parse(fetch(apiBase + QStringLiteral("/analytics")));
        drawKpis(a);
        deleteRows(rows);
        drawRows(a.value(QStringLiteral("sites")).toArray());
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

    static void addFigure(QFrame *card, QHBoxLayout *row, const QString &caption, const QString &value,
                          const QString &color)
    {
        auto *column = new QWidget(card);
        column->setFixedWidth(52);
        auto *layout = new QVBoxLayout; // set last, so that it posts no layout request
        layout->setSpacing(1);
        layout->setAlignment(Qt::AlignCenter);
        QLabel *top =
            label(column, caption, QStringLiteral("color:#6F827A;font-size:10px;"), "figureCaption");
        top->setAlignment(Qt::AlignCenter);
        layout->addWidget(top);
        QLabel *bottom =
            label(column, value, QStringLiteral("color:%1;font-weight:600;font-size:14px;").arg(color),
                  "figureValue");
        bottom->setAlignment(Qt::AlignCenter);
        layout->addWidget(bottom);
        column->setLayout(layout);
        row->addWidget(column);
    }

    void drawRows(const QJsonArray &sites)
    {
        QWidget *list = rows->parentWidget();
        list->hide();
        for (const QJsonValue &value : sites) {
            const QJsonObject site = value.toObject();
            auto *card = new QFrame(list);
            card->setObjectName(QStringLiteral("card"));
            auto *row = new QHBoxLayout;
            row->setContentsMargins(12, 12, 12, 12);
            auto *names = new QVBoxLayout;
            names->setSpacing(2);
            names->addWidget(label(card, site.value(QStringLiteral("name")).toString(),
                                   QStringLiteral("font-weight:600;font-size:13px;"), "siteName"));
            names->addWidget(
                label(card,
                      QStringLiteral("%1 · %2").arg(site.value(QStringLiteral("location")).toString(),
                                                    site.value(QStringLiteral("kind")).toString()),
                      QStringLiteral("color:#93A69D;font-size:11px;"), "siteDetails"));
            row->addLayout(names, 1);
            const QJsonValue temperature = site.value(QStringLiteral("max_temp_24h"));
            addFigure(card, row, QStringLiteral("PR"), figure(site.value(QStringLiteral("pr_24h")), 2),
                      QStringLiteral("#E9F1EC"));
            addFigure(card, row, QStringLiteral("SoH"), figure(site.value(QStringLiteral("soh")), 1),
                      QStringLiteral("#E9F1EC"));
            addFigure(card, row, QStringLiteral("°C"), figure(temperature, 1),
                      temperature.toDouble() >= 44.0 ? QStringLiteral("#FFC24B") : QStringLiteral("#E9F1EC"));
            card->setLayout(row);
            rows->addWidget(card);
        }
        rows->addStretch(0);
        showOnce(list);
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
    QVBoxLayout *rows;
    QVBoxLayout *suggestions;
    QLabel *summary;
    QLabel *source;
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
    service.reply(QStringLiteral("GET summary"), 200, json({{"sites_total", 0}}));
    service.reply(QStringLiteral("GET sites"), 200, json({{"sites", QJsonArray()}}));
    service.reply(QStringLiteral("GET alerts"), 200, json({{"alerts", QJsonArray()}}));
    service.reply(QStringLiteral("GET ai/insights"), 200, insightsBody());

    QList<Row> table;
    for (int size : sizes) {
        service.reply(QStringLiteral("GET analytics"), 200, analyticsBody(size));

        MainWindow console;
        console.show();
        console.setTab(1);
        settleAndPaint(&console);
        MainWindow bareWindow;
        bareWindow.show();
        bareWindow.setTab(1);
        BareAnalytics bare(&bareWindow, service.apiBase());
        bare.redraw();
        settleAndPaint(&bareWindow);

        table.append(timeAlternately(
            size, runs, &console, [&console] { console.renderAnalytics(); }, &bareWindow,
            [&bare] { bare.redraw(); }));
        std::printf("%d rows: %d runs done\n", size, runs);
        std::fflush(stdout);
    }
    printTable("Analytics page redraw", "rows", table);
    return 0;
}
