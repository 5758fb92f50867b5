#pragma once

// A main window on its Analytics page against a fake service, and readers of what the page shows:
// shared by the Analytics page suites.
#include "fakeservice.h"
#include "testhelpers.h"

#include "ui/mainwindow.h"
#include "ui/rowlist.h"
#include "ui/siterow.h"

#include <QGridLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QtTest>

namespace AnalyticsPage {

inline const QString green = QStringLiteral("#00E58F");
inline const QString neutral = QStringLiteral("#E9F1EC");
inline const QString amber = QStringLiteral("#FFC24B");
inline const QString unavailable = QStringLiteral("The AI analyser is unavailable right now.");
inline const QString marker = QStringLiteral("<span style='color:#00E58F'>&#8250;</span>  ");

inline void click(QWidget &window, const QString &text)
{
    QPushButton *button = findButton(&window, text);
    QVERIFY2(button, qPrintable(text));
    button->click();
}

// The colour a label's own style sheet gives its text ("color:#RRGGBB;"), or else the one it
// paints with, as "#RRGGBB" (a site row's labels take theirs from their list's style sheet).
inline QString colourOf(const QLabel *label)
{
    static const QRegularExpression colour(QStringLiteral("(?:^|;)color:(#[0-9A-Fa-f]{6});"));
    const QString own = colour.match(label->styleSheet()).captured(1);
    if (!own.isEmpty() || !label->testAttribute(Qt::WA_WState_Polished))
        return own;
    return label->palette().color(label->foregroundRole()).name().toUpper();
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
inline QList<ShownKpi> shownKpis(MainWindow &window)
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

inline ShownKpi kpiWithCaption(MainWindow &window, const QString &caption)
{
    const QList<ShownKpi> kpis = shownKpis(window);
    for (const ShownKpi &kpi : kpis) {
        if (kpi.caption == caption)
            return kpi;
    }
    return {};
}

inline RowList *perSiteList(MainWindow &window)
{
    return window.findChild<RowList *>(QStringLiteral("perSiteList"));
}

// The site row cards that exist (those in or near the view), in list order.
inline QList<QWidget *> siteRows(MainWindow &window)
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

// A site row's figure columns, left to right: the caption as screen readers get it (the name of
// the value label; the row paints the caption), the value label and the column's width.
inline QList<ShownFigure> figuresOf(QWidget *row)
{
    QList<ShownFigure> figures;
    if (auto *siteRow = dynamic_cast<SiteRow *>(row)) {
        for (int i = 0; i < SiteRow::figureCount; ++i) {
            const QLabel *value = siteRow->figureValue(i);
            figures.append(
                {value->accessibleName(), value->text(), colourOf(value), siteRow->figureColumn(i).width()});
        }
    }
    return figures;
}

inline QList<QLabel *> suggestionLabels(MainWindow &window)
{
    QList<QLabel *> labels;
    auto *list = window.findChild<QVBoxLayout *>(QStringLiteral("insightsList"));
    for (int i = 0; i < list->count(); ++i)
        labels.append(qobject_cast<QLabel *>(list->itemAt(i)->widget()));
    return labels;
}

// What a rich-text label shows, as text.
inline QString rendered(const QLabel *label)
{
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

inline QLabel *labelNamed(MainWindow &window, const QString &name)
{
    return window.findChild<QLabel *>(name);
}

inline QLineEdit *questionEdit(MainWindow &window)
{
    return window.findChild<QLineEdit *>(QStringLiteral("questionEdit"));
}

inline QStringList analyticsRoutes(const FakeService &service)
{
    QStringList routes = service.routes();
    routes.removeIf([](const QString &route) {
        return route != QLatin1String("GET analytics") && route != QLatin1String("GET ai/insights");
    });
    return routes;
}

inline QString questionSent(const FakeRequest &request)
{
    return QJsonDocument::fromJson(request.body).object().value(QStringLiteral("question")).toString();
}

inline QList<FakeRequest> askRequests(const FakeService &service)
{
    QList<FakeRequest> result;
    const QList<FakeRequest> requests = service.requests();
    for (const FakeRequest &request : requests) {
        if (request.route == QLatin1String("POST ai/ask"))
            result.append(request);
    }
    return result;
}

inline const QString askRoute = QStringLiteral("POST ai/ask");
inline const QString typedQuestion = QStringLiteral("Which site lags?");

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

inline const QByteArray fullAnalytics = R"({
    "alerts": {"critical": 0, "warning": 1, "info": 1},
    "avg_pr": 0.8234, "avg_soh": 97.26, "avg_degradation_7d": 0.31,
    "energy_today_mwh": 12.34, "co2_today_t": 5.66,
    "sites": [{"name": "Karoo North", "location": "Beaufort West", "kind": "Solar + BESS",
               "pr_24h": 0.81, "soh": 98.0, "max_temp_24h": 39.5}]
})";

enum class Gone { Close, Delete, SignOut };

} // namespace AnalyticsPage

Q_DECLARE_METATYPE(AnalyticsPage::Gone)
