#pragma once

// A fake service with standing replies for the Fleet page, a main window over it, and readers of
// the page's KPIs, site cards and alert rows: shared by the Fleet page suites.
#include "fakeservice.h"
#include "testhelpers.h"

#include "ui/mainwindow.h"
#include "ui/rowlist.h"

#include <QGridLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

namespace FleetPage {

inline QByteArray sitesBody(const QJsonArray &sites)
{
    return compactJson({{"sites", sites}});
}

inline QByteArray alertsBody(const QJsonArray &alerts)
{
    return compactJson({{"alerts", alerts}});
}

inline QJsonObject site(int id, const QString &name)
{
    return {{"id", id}, {"name", name}, {"status", "online"}, {"location", "Broken Hill"}, {"dc_kw", 1000}};
}

inline QJsonObject openAlert(int id, const QString &siteName)
{
    return {{"id", id},
            {"severity", "warning"},
            {"site_name", siteName},
            {"message", "Inverter temperature high"},
            {"ts", double(QDateTime::currentSecsSinceEpoch() - 150)},
            {"acked", 0}};
}

// The widgets a list layout holds, top to bottom; `trailingStretch` tells whether it ends in one.
inline QList<QWidget *> listWidgets(QLayout *list, bool *trailingStretch = nullptr)
{
    if (trailingStretch)
        *trailingStretch = endsInStretch(list);
    return widgetsInOrder(list);
}

// The site cards that exist (those in or near the view), top to bottom.
inline QList<QWidget *> listWidgets(const RowList *list)
{
    return list->builtRows();
}

inline QString labelText(QWidget *parent, const char *objectName)
{
    auto *label = parent->findChild<QLabel *>(QLatin1String(objectName));
    return label ? label->text() : QStringLiteral("<missing>");
}

inline QString figureColor(const QString &styleSheet)
{
    static const QRegularExpression color(QStringLiteral("^color:(#[0-9A-Fa-f]{6});"));
    return color.match(styleSheet).captured(1);
}

inline QString backgroundColor(const QString &styleSheet)
{
    static const QRegularExpression background(QStringLiteral("^background:(#[0-9A-Fa-f]{6});"));
    return background.match(styleSheet).captured(1);
}

inline QPushButton *ackButton(QWidget *row)
{
    return findButton(row, QStringLiteral("Ack"));
}

class Fixture
{
  protected:
    // From a test's init and cleanup.
    void startFakeService()
    {
        service = std::make_unique<FakeService>();
        base = std::make_unique<ApiBaseOverride>(service->apiBase());
        service->reply("GET me", 200, R"({"user":{"org":"Acme Energy"}})");
        service->reply("GET summary", 200, "{}");
        service->reply("GET sites", 200, sitesBody({}));
        service->reply("GET alerts", 200, alertsBody({}));
    }

    void stopFakeService()
    {
        deleteConsoleWindows();
        settle();
        base.reset();
        service.reset();
    }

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
};

} // namespace FleetPage
