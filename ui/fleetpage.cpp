#include "ui/mainwindow.h"

#include "api/api.h"
#include "ui/rowlist.h"
#include "ui/sitedetaildialog.h"
#include "ui/waitguard.h"
#include "ui/widgets.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QList<Kpi> fleetKpiList(const QJsonObject &summary)
{
    const int activeAlerts = jsonInt(summary, "active_alerts");
    return {
        {QStringLiteral("Live power"),
         fixed(jsonNumber(summary, "power_kw") / 1000, 2) + QStringLiteral(" MW"), Palette::green},
        {QStringLiteral("Sites online"),
         QStringLiteral("%1 / %2").arg(jsonInt(summary, "sites_online")).arg(jsonInt(summary, "sites_total")),
         Palette::neutral},
        {QStringLiteral("Active alerts"), QString::number(activeAlerts),
         activeAlerts > 0 ? Palette::amber : Palette::neutral},
        {QStringLiteral("Avg SoH"), fixed(jsonNumber(summary, "avg_soh"), 1) + QStringLiteral(" %"),
         Palette::neutral},
        {QStringLiteral("Energy today"),
         fixed(jsonNumber(summary, "energy_today_mwh"), 1) + QStringLiteral(" MWh"), Palette::neutral},
        {QStringLiteral("CO2 avoided"), fixed(jsonNumber(summary, "co2_avoided_t"), 1) + QStringLiteral(" t"),
         Palette::neutral},
    };
}

QLabel *makeRightLabel(const QString &content, const QString &style, const QString &objectName, QWidget *card)
{
    QLabel *label = makePlainLabel(content, style, objectName, card);
    label->setAlignment(Qt::AlignRight);
    return label;
}

// One clickable site card, built inside `list`; the caller wires its click.
QPushButton *makeSiteCard(const QJsonObject &site, QWidget *list)
{
    const QJsonValue latestValue = site.value(QStringLiteral("latest"));
    const QJsonObject latest = latestValue.toObject();
    const bool hasSoc = jsonNumber(site, "bess_kwh") > 0 && latestValue.isObject();
    const QString socSuffix =
        hasSoc ? QStringLiteral(" · SoC %1%").arg(fixed(jsonNumber(latest, "soc"), 0)) : QString();
    const bool online = jsonText(site, "status") == QLatin1String("online");

    QPushButton *card = makeButton(QString(), QStringLiteral("cardbtn"), Qt::PointingHandCursor, list);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(14, 12, 14, 12);
    // A button sizes itself by its text, which a card has none of: without this the list
    // squeezes every card to an empty button's height and crops its content.
    row->setSizeConstraint(QLayout::SetMinimumSize);

    auto *dot = new QLabel(card);
    dot->setObjectName(QStringLiteral("siteDot"));
    dot->setFixedSize(9, 9);
    dot->setStyleSheet(
        QStringLiteral("background:%1;border-radius:4px;").arg(online ? Palette::green : Palette::faint));

    auto *left = new QVBoxLayout;
    left->setSpacing(3);
    left->addWidget(makePlainLabel(jsonText(site, "name"), boldStyle(14), QStringLiteral("siteName"), card));
    // One multi-arg pass, so a "%2" typed into a location stays as typed.
    const QString info =
        QStringLiteral("%1 · %2 MW%3")
            .arg(jsonText(site, "location"), fixed(jsonNumber(site, "dc_kw") / 1000, 1), socSuffix);
    left->addWidget(
        makePlainLabel(info, textStyle(Palette::secondary, 12), QStringLiteral("siteInfo"), card));

    auto *right = new QVBoxLayout;
    right->setSpacing(3);
    right->addWidget(makeRightLabel(fixed(jsonNumber(latest, "ac_kw"), 0) + QStringLiteral(" kW"),
                                    boldStyle(15), QStringLiteral("siteOutput"), card));
    right->addWidget(makeRightLabel(
        QStringLiteral("SoH ") + numberOrDash(site.value(QStringLiteral("soh")), 1, QStringLiteral("%")),
        textStyle(Palette::secondary, 12), QStringLiteral("siteHealth"), card));

    row->addWidget(dot);
    row->addSpacing(4);
    row->addLayout(left, 1);
    row->addLayout(right, 0);
    setRowLayout(card, row);
    return card;
}

// A site with every field a card shows, none empty: its card is as tall as any site's.
QJsonObject sampleSite()
{
    return {{QStringLiteral("name"), QStringLiteral("Site")},
            {QStringLiteral("status"), QStringLiteral("online")},
            {QStringLiteral("location"), QStringLiteral("Town")},
            {QStringLiteral("bess_kwh"), 1},
            {QStringLiteral("soh"), 1},
            {QStringLiteral("latest"), QJsonObject{{QStringLiteral("soc"), 1}, {QStringLiteral("ac_kw"), 1}}}};
}

QString severityColor(const QString &severity)
{
    if (severity == QLatin1String("critical"))
        return Palette::red;
    if (severity == QLatin1String("warning"))
        return Palette::amber;
    return Palette::green;
}

// One alert row, built inside `list`; makeAckButton adds its button.
QFrame *makeAlertRow(const QJsonObject &alert, QWidget *list)
{
    QFrame *row = makeCard();
    row->setParent(list);
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(12, 12, 12, 12);

    auto *bar = new QLabel(row);
    bar->setObjectName(QStringLiteral("severityBar"));
    bar->setFixedWidth(4);
    bar->setStyleSheet(
        QStringLiteral("background:%1;border-radius:2px;").arg(severityColor(jsonText(alert, "severity"))));

    auto *textColumn = new QVBoxLayout;
    textColumn->setSpacing(2);
    textColumn->addWidget(
        makePlainLabel(jsonText(alert, "site_name"), boldStyle(13), QStringLiteral("alertSite"), row));
    QLabel *message = makePlainLabel(jsonText(alert, "message"), textStyle(Palette::secondary, 12),
                                     QStringLiteral("alertMessage"), row);
    message->setWordWrap(true);
    textColumn->addWidget(message);
    textColumn->addWidget(makePlainLabel(timeAgo(jsonNumber(alert, "ts")), textStyle(Palette::faint, 11),
                                         QStringLiteral("alertTime"), row));

    layout->addWidget(bar);
    layout->addSpacing(8);
    layout->addLayout(textColumn, 1);
    setRowLayout(row, layout);
    return row;
}

// The "Ack" button at the right end of an open alert's row.
QPushButton *makeAckButton(QFrame *row)
{
    QPushButton *ack = makeButton(QStringLiteral("Ack"), QStringLiteral("link"), Qt::PointingHandCursor, row);
    row->layout()->addWidget(ack);
    return ack;
}

} // namespace

// Each wait below runs a nested event loop that keeps taking input: the window may be closed
// and deleted meanwhile, or a Refresh or "Ack" may redraw the page from inside this one. Each
// list is emptied again when its reply is in, so the page shows the last replies, once.
void MainWindow::renderFleet()
{
    QPointer<MainWindow> self(this);

    const QJsonObject summary = Api::summary();
    if (!stillOpen(self))
        return;
    fillKpiGrid(fleetKpis, fleetKpiList(summary));

    sitesList->clear();
    const QJsonArray sites = Api::sites();
    if (!stillOpen(self))
        return;
    fillSites(sites);

    clearRows(alertsList);
    const QJsonArray alerts = Api::alerts();
    if (!stillOpen(self))
        return;
    clearRows(alertsList);
    fillAlerts(alerts);
}

void MainWindow::fillSites(const QJsonArray &sites)
{
    // One card per site as the operator sees it; the list builds a site's card when it comes
    // into view, so a card exists only while it is in view. Every card is as
    // tall as the sample's, measured once: the theme is set before any window exists.
    if (sitesList->rowHeight() == 0)
        sitesList->setRowHeight(rowHeightOf(makeSiteCard(sampleSite(), sitesList)));
    sitesList->setRows(int(sites.size()), [this, sites](int index, QWidget *list) {
        const QJsonObject site = sites.at(index).toObject();
        QPushButton *card = makeSiteCard(site, list);
        const int id = jsonInt(site, "id");
        const QString name = jsonText(site, "name");
        connect(card, &QAbstractButton::clicked, this, [this, card, id, name] {
            // The dialog's waits may redraw the page, which must leave this card to deleteLater.
            const RowInUse inUse(card);
            QPointer<MainWindow> self(this);
            SiteDetailDialog dialog(id, name, this); // fetches the site while it is built
            if (stillOpen(self))
                dialog.exec();
        });
        return card;
    });
}

void MainWindow::fillAlerts(const QJsonArray &alerts)
{
    const ListFill fill(alertsList);
    if (alerts.isEmpty()) {
        alertsList->addWidget(makePlainLabel(QStringLiteral("No alerts. All systems nominal."),
                                             textStyle(Palette::faint, 13), QStringLiteral("noAlerts"),
                                             fill.column()));
    }
    for (const QJsonValue &value : alerts) {
        const QJsonObject alert = value.toObject();
        QFrame *row = makeAlertRow(alert, fill.column());
        if (jsonInt(alert, "acked") == 0) {
            QPushButton *ack = makeAckButton(row);
            const int id = jsonInt(alert, "id");
            connect(ack, &QAbstractButton::clicked, this, [this, row, id] {
                // The redraw below takes this row away while its button's click is still running.
                const RowInUse inUse(row);
                QPointer<MainWindow> self(this);
                Api::ackAlert(id);
                if (stillOpen(self))
                    renderFleet();
            });
        }
        alertsList->addWidget(row);
    }
    alertsList->addStretch();
}
