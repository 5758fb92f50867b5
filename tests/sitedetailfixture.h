#pragma once

// A site detail window against a fake service, and readers of its tiles and charts.
#include "fakeservice.h"
#include "modal.h"
#include "testhelpers.h"

#include "chart/chartwidget.h"
#include "ui/loginwindow.h"
#include "ui/mainwindow.h"
#include "ui/sitedetaildialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QtTest>

namespace SiteDetailFixture {

inline const QString siteRoute = QStringLiteral("GET sites/7");

inline QString seriesRoute(int hours)
{
    return QStringLiteral("GET sites/7/series?hours=%1").arg(hours);
}

inline QJsonObject batterySite()
{
    return {{"id", 7},
            {"name", "Name from the service"},
            {"location", "Évora"},
            {"kind", "Solar + BESS"},
            {"dc_kw", 2500},
            {"bess_kwh", 4000},
            {"token", "tok_7f3a9c"},
            {"soh", 97.3}};
}

inline QJsonObject latestReadings()
{
    return {{"ac_kw", 812.4}, {"load_kw", 301.6}, {"soc", 61.7}, {"batt_temp", 24.56}, {"pr", 0.8}};
}

inline QJsonObject siteReply(const QJsonObject &site, const QJsonObject &latest = latestReadings())
{
    return {{"site", site}, {"latest", latest}};
}

inline QJsonArray seriesOf(int samples)
{
    QJsonArray series;
    for (int i = 0; i < samples; ++i)
        series.append(
            QJsonObject{{"ts", 1700000000 + i * 300}, {"ac_kw", 10 * i}, {"load_kw", 5}, {"soc", 40 + i}});
    return series;
}

inline QByteArray seriesReply(const QJsonArray &series)
{
    return compactJson({{"series", series}});
}

// The fake service answering for site 7: its record and a distinct series per window.
struct Fixture
{
    FakeService service;
    ApiBaseOverride base{service.apiBase()};
    QJsonArray daySeries = seriesOf(3);
    QJsonArray weekSeries = seriesOf(5);

    explicit Fixture(const QJsonObject &reply = siteReply(batterySite()))
    {
        service.reply(siteRoute, 200, compactJson(reply));
        service.reply(seriesRoute(24), 200, seriesReply(daySeries));
        service.reply(seriesRoute(168), 200, seriesReply(weekSeries));
    }
};

// The dialog's parts by object name; a test checks REQUIRE_DETAIL_PARTS first, so none is missing.
template <typename T> T *part(const QObject *dialog, const char *objectName)
{
    return dialog->findChild<T *>(QLatin1String(objectName));
}

// Whether `dialog` holds every part the tests reach by name or text.
inline bool hasDetailParts(const QWidget *dialog)
{
    for (const char *name : {"heading", "metaLabel", "tokenLabel", "socTitle"}) {
        if (!part<QLabel>(dialog, name))
            return false;
    }
    return part<ChartWidget>(dialog, "powerChart") && part<ChartWidget>(dialog, "socChart") &&
           part<QHBoxLayout>(dialog, "statsRow") && findButton(dialog, QStringLiteral("24h")) &&
           findButton(dialog, QStringLiteral("7 days"));
}

// Fails the current test when the dialog lacks a part, before any lookup could come back empty.
#define REQUIRE_DETAIL_PARTS(dialog) QVERIFY2(hasDetailParts(dialog), "the dialog lacks one of its parts")

inline QString labelText(const QObject &dialog, const char *objectName)
{
    return part<QLabel>(&dialog, objectName)->text();
}

// The stat tiles in their row, each as its caption and value.
inline QList<QStringList> tiles(const SiteDetailDialog &dialog)
{
    QHBoxLayout *row = part<QHBoxLayout>(&dialog, "statsRow");
    QList<QStringList> result;
    for (QWidget *tile : widgetsInOrder(row)) {
        QStringList texts;
        for (QLabel *label : tile->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly))
            texts << label->text();
        result << texts;
    }
    return result;
}

inline QStringList captions(const SiteDetailDialog &dialog)
{
    QStringList result;
    for (const QStringList &tile : tiles(dialog))
        result << tile.value(0);
    return result;
}

inline QStringList values(const SiteDetailDialog &dialog)
{
    QStringList result;
    for (const QStringList &tile : tiles(dialog))
        result << tile.value(1);
    return result;
}

inline const QStringList batteryCaptions{"Generating", "Load", "SoC", "Batt temp", "SoH", "PR"};
inline const QStringList solarCaptions{"Generating", "Load", "SoH", "PR"};

} // namespace SiteDetailFixture
